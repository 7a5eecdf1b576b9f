// The decoder of one picture stream: keyframe gating, recovery after errors, visible size.
#include <kivra_win/dekoder.hpp>

#include <gtest/gtest.h>

extern "C" {
#include <x264.h>
}

#include <cstring>

#include <kivra_core/h264.hpp>
#include <kivra_laufzeit/protokoll.hpp>

#include "dekoder_intern.hpp"
#include "testbilder.hpp"

using namespace kivra_win;
using kivra_core::Einheit;

namespace {

// Encoded on first use and then shared. At 30 pictures a second and the default 2 s distance the
// keyframe interval is 60, so of the six units unit 0 alone is a keyframe and units 1 to 5 are
// predicted from earlier pictures.
const testbilder::Kodiert& folge() {
  static const auto k = testbilder::kodiere_folge(160, 96, 6);
  return k;
}

// A 4:4:4 keyframe (High 4:4:4 profile): valid H.264 that has no NV12 form.
Einheit einheit_444() {
  x264_param_t p;
  // The preset fills the whole struct, so it has to come before the single settings. Its zero
  // latency tuning lets a picture leave the encoder without waiting for later ones.
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_csp = X264_CSP_I444;
  p.i_width = 64;
  p.i_height = 64;
  p.i_log_level = X264_LOG_NONE;
  p.b_annexb = 1;
  x264_param_apply_profile(&p, "high444");
  x264_t* x = x264_encoder_open(&p);
  x264_picture_t bild, aus;
  x264_picture_alloc(&bild, X264_CSP_I444, 64, 64);
  // Flat planes of 100, 120 and 140. The content does not matter here, the chroma format does.
  for (int e = 0; e < 3; ++e) std::memset(bild.img.plane[e], 100 + 20 * e, 64 * 64);
  x264_nal_t* nals;
  int n;
  int bytes = x264_encoder_encode(x, &nals, &n, &bild, &aus);
  while (bytes == 0 && x264_encoder_delayed_frames(x) > 0) bytes = x264_encoder_encode(x, &nals, &n, nullptr, &aus);
  Einheit e;
  e.keyframe = true;
  // x264 lays the NALs of one picture one behind the other, so the first payload pointer and the
  // total byte count cover them all. They have to be split before the encoder closes, as it owns
  // that memory. A failed or empty encode leaves `nalus` empty, which the caller checks.
  if (bytes > 0) e.nalus = kivra_core::zerlege_annexb({nals[0].p_payload, static_cast<size_t>(bytes)});
  x264_picture_clean(&bild);
  x264_encoder_close(x);
  return e;
}

// Decodes into a fresh pointer, so `*bild` becomes null when no picture came out and never keeps
// the one from an earlier call. The result has three cases: an error, false for a skipped unit,
// true for one the decoder took.
kivra_laufzeit::Ergebnis<bool> dekodiere(Dekoder& d, const Einheit& e,
                                         std::shared_ptr<const BgraBild>* bild = nullptr) {
  std::shared_ptr<const BgraBild> b;
  auto r = d.dekodiere(e, b);
  if (bild) *bild = b;
  return r;
}

}  // namespace

TEST(Dekoder, ueberspringt_bis_zum_ersten_schluesselbild) {
  Dekoder d;
  const auto& e = folge().einheiten;
  ASSERT_EQ(e.size(), 6u);
  // Predicted pictures without their keyframe are skipped, which counts as success with the value
  // false and not as an error.
  for (int i : {1, 2}) {
    auto r = dekodiere(d, e[i]);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
  EXPECT_FALSE(d.laeuft()) << "no decoder before the first keyframe";
  std::shared_ptr<const BgraBild> bild;
  ASSERT_TRUE(dekodiere(d, e[0], &bild).value());
  EXPECT_TRUE(d.laeuft());
  ASSERT_TRUE(bild);
  // A unit with parameter sets only passes the decoder without a picture.
  Einheit nur_pps{{e[0].nalus[1]}, e[0].zeit, false};
  // The low five bits of the first byte are the NAL type. 8 is a PPS, so this confirms that index
  // 1 of the keyframe really holds one.
  ASSERT_EQ(nur_pps.nalus[0][0] & 0x1F, 8);
  {
    auto rr = dekodiere(d, nur_pps, &bild);
    ASSERT_TRUE(rr.has_value()) << fmt::format("{:#}", rr.error());
    ASSERT_TRUE(*rr);
  }
  // `bild` held the keyframe's picture before this call.
  EXPECT_FALSE(bild);
}

TEST(Dekoder, nach_einem_fehler_wird_auf_ein_schluesselbild_gewartet) {
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  Dekoder d;
  const auto& e = folge().einheiten;
  ASSERT_TRUE(dekodiere(d, e[0]).value());
  ASSERT_TRUE(dekodiere(d, e[1]).value());
  // Marked as a keyframe, so it passes the gate and the failure comes from the decoder's output
  // format.
  auto fremd = einheit_444();
  ASSERT_FALSE(fremd.nalus.empty());
  auto r = dekodiere(d, fremd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Decoder bietet kein NV12");
  EXPECT_EQ(mitschnitt.suche("kivra_win::buehne", "Decoder: Decoder bietet kein NV12").size(), 1u);
  EXPECT_FALSE(d.laeuft());
  // Both units are intact, but the pictures they refer to went with the dropped decoder.
  for (int i : {2, 3}) EXPECT_FALSE(dekodiere(d, e[i]).value());
  std::shared_ptr<const BgraBild> bild;
  ASSERT_TRUE(dekodiere(d, e[0], &bild).value());
  ASSERT_TRUE(bild);
  // 30 dB means a mean squared error of about 65, since 255² / 10³ = 65. Garbage from a wrong
  // reference would fall well below that.
  EXPECT_GT(testbilder::psnr(bild->pixel, testbilder::als_rgba(folge().bilder[0])), 30.0);
}

TEST(Dekoder, gescheiterte_einrichtung_wartet_wieder_auf_ein_schluesselbild) {
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  Dekoder d;
  const auto& e = folge().einheiten;
  // A global switch shared by all decoders. It is put back right after the one call and before the
  // first ASSERT, because an early return would otherwise leave it set for the tests that follow.
  detail::dekoder_fehlt_probeweise = true;
  auto r = dekodiere(d, e[0]);
  detail::dekoder_fehlt_probeweise = false;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{:#}", r.error()), "H.264-Decoder fehlt: libavcodec ohne H.264-Decoder");
  EXPECT_EQ(
      mitschnitt.suche("kivra_win::buehne", "Decoder startet nicht: H.264-Decoder fehlt: libavcodec ohne H.264-Decoder")
          .size(),
      1u);
  // The predicted picture behind the lost keyframe would decode to garbage: it is skipped.
  EXPECT_FALSE(dekodiere(d, e[1]).value());
  EXPECT_FALSE(d.laeuft());
  // The failed start does not stick: the same keyframe sets up a decoder on the next try.
  EXPECT_TRUE(dekodiere(d, e[0]).value());
}

TEST(Dekoder, sichtbare_groesse_aus_1088_zeilen) {
  // H.264 codes whole macroblocks of 16 lines. 1080 / 16 = 67.5, so 68 rows or 1088 lines are
  // coded and the SPS crops 8. Those 8 must appear neither in the height nor in the pixel buffer.
  auto k = testbilder::kodiere_folge(1920, 1080, 2, {}, 2.0, 6'000'000);
  ASSERT_EQ(k.einheiten.size(), 2u);
  Dekoder d;
  for (size_t i = 0; i < 2; ++i) {
    std::shared_ptr<const BgraBild> bild;
    ASSERT_TRUE(dekodiere(d, k.einheiten[i], &bild).value());
    ASSERT_TRUE(bild);
    EXPECT_EQ(bild->breite, 1920u);
    EXPECT_EQ(bild->hoehe, 1080u);
    EXPECT_EQ(bild->pixel.size(), 1920u * 1080 * 4);
    EXPECT_GT(testbilder::psnr(bild->pixel, testbilder::als_rgba(k.bilder[i])), 30.0);
  }
}

TEST(Dekoder, unlesbares_sps_geht_unveraendert_weiter) {
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  std::vector<std::vector<uint8_t>> nalus{{0x67, 0x42}, {}, {0x68, 0xCE, 0x38, 0x80}, {0x67, 0x4D}};
  // Types by the low five bits: 0x67 is an SPS, here cut off after two bytes, and 0x68 is a PPS.
  // The empty NAL has no type byte to read and must pass through as well.
  auto aus = bereite_nalus_vor(nalus);
  EXPECT_EQ(aus, nalus);
  EXPECT_EQ(mitschnitt.suche("kivra_win::buehne", "SPS nicht lesbar").size(), 2u) << "one warning per occurrence";

  // A readable SPS is rewritten (no reordering), the rest is left alone.
  const auto& e = folge().einheiten[0];
  auto neu = bereite_nalus_vor(e.nalus);
  ASSERT_EQ(neu.size(), e.nalus.size());
  // The expected value comes from the core function itself, so this checks that the SPS is passed
  // through it, not what the rewriting does.
  EXPECT_EQ(neu[0], *kivra_core::schreibe_sps_um(e.nalus[0]));
  for (size_t i = 1; i < neu.size(); ++i) EXPECT_EQ(neu[i], e.nalus[i]);
}

// A picture someone still holds keeps its pixels while later ones are decoded; one no one holds
// any more lends its storage to the next picture instead of a fresh buffer per picture.
TEST(Dekoder, gehaltene_bilder_bleiben_freigegebene_werden_wiederverwendet) {
  const auto& e = folge().einheiten;
  ASSERT_GE(e.size(), 4u);
  Dekoder d;
  std::shared_ptr<const BgraBild> erstes;
  ASSERT_TRUE(dekodiere(d, e[0], &erstes).value());
  ASSERT_TRUE(erstes);
  // A deep copy, so that a later write into the held picture's storage would show.
  const std::vector<uint8_t> vorher = erstes->pixel;
  std::shared_ptr<const BgraBild> bild;
  for (size_t i = 1; i < e.size(); ++i) {
    ASSERT_TRUE(dekodiere(d, e[i], &bild).value());
    ASSERT_TRUE(bild);
    // `erstes` is still held, so its storage must not be lent out.
    EXPECT_NE(bild.get(), erstes.get());
  }
  EXPECT_EQ(erstes->pixel, vorher);
  EXPECT_NE(bild->pixel, vorher);  // the pattern moves: the last picture differs

  // Addresses noted before the release. They are compared and never dereferenced. Which of the two
  // comes back is left open.
  const BgraBild* frei[] = {erstes.get(), bild.get()};
  bild.reset();
  erstes.reset();
  std::shared_ptr<const BgraBild> naechstes;
  ASSERT_TRUE(dekodiere(d, e[0], &naechstes).value());
  ASSERT_TRUE(naechstes);
  EXPECT_TRUE(naechstes.get() == frei[0] || naechstes.get() == frei[1]);
}
