// The encoder with the decoder behind it: what one peer sends, the other must see.
#include <kivra_win/kodierer.hpp>

#include <gtest/gtest.h>

#include <random>

#include <kivra_win/dekoder.hpp>
#include <kivra_win/dienste.hpp>

#include "testbilder.hpp"

using namespace kivra_win;
using testbilder::hat_typ;

// The interval is rate times distance, rounded: 30 × 0.05 = 1.5 gives 2 and 25 × 0.02 = 0.5 gives
// 1. A negative product becomes 0, and 8,000,000,000 is held at the largest 32-bit value.
TEST(Kodierer, gop_groesse_rundet_und_klemmt) {
  struct Fall {
    uint32_t fps;
    double abstand;
    uint32_t gop;
  } faelle[] = {{30, 2.0, 60}, {0, 2.0, 0},   {30, 0.05, 2},
                {25, 0.02, 1}, {30, -1.0, 0}, {4'000'000'000u, 2.0, 4294967295u}};
  for (auto f : faelle) EXPECT_EQ(gop_groesse(f.fps, f.abstand), f.gop) << f.fps << " × " << f.abstand;
}

TEST(Kodierer, rundreise_mit_schluesselbildern_und_parametersaetzen) {
  // 1 s keyframe distance at 30/s, one keyframe requested before picture 12: the distance
  // counts from the newest keyframe, so the next comes at 42.
  auto k = testbilder::kodiere_folge(320, 240, 45, {12}, 1.0);
  ASSERT_EQ(k.einheiten.size(), 45u) << "every picture leaves the encoder in its own call";

  for (size_t i = 0; i < k.einheiten.size(); ++i) {
    const auto& e = k.einheiten[i];
    // 1 s at 30/s is an interval of 30 pictures. Were the distance not restarted by the request at
    // 12, a keyframe would fall on 30.
    bool erwartet = i == 0 || i == 12 || i == 42;
    EXPECT_EQ(e.keyframe, erwartet) << "Einheit " << i;
    // Type 5 is an IDR slice, so the flag has to agree with what is in the stream. A decoder can
    // start at an IDR picture without any earlier one.
    EXPECT_EQ(hat_typ(e, 5), erwartet) << "Einheit " << i;
    if (e.keyframe) {
      EXPECT_TRUE(hat_typ(e, 7) && hat_typ(e, 8)) << "parameter sets in front of keyframe " << i;
      // The SPS comes first, as a decoder starting here needs it before the PPS and the slices.
      EXPECT_EQ(e.nalus.front()[0] & 0x1F, 7);
    }
    // Type 1 is a slice of a picture that is not IDR. It must not share a unit with a keyframe.
    EXPECT_FALSE(hat_typ(e, 1) && e.keyframe);
    for (auto& n : e.nalus) EXPECT_FALSE(n.empty());
  }
  EXPECT_EQ(k.einheiten[0].zeit, 0u) << "times count from the first output";
  // The pictures go in with stamps from 1000 on in steps of 33,333. The first stamp is taken off,
  // so unit 3 has 99,999.
  EXPECT_EQ(k.einheiten[3].zeit, 3u * 33'333);

  // One decoder for the whole run, so the repeated parameter sets at 12 and 42 also pass through a
  // decoder that is already running.
  Dekoder dekoder;
  for (size_t i = 0; i < k.einheiten.size(); ++i) {
    std::shared_ptr<const BgraBild> bild;
    auto r = dekoder.dekodiere(k.einheiten[i], bild);
    ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
    ASSERT_TRUE(*r);
    ASSERT_TRUE(bild) << "low delay: the picture of unit " << i << " comes out at once";
    EXPECT_EQ(bild->breite, 320u);
    EXPECT_EQ(bild->hoehe, 240u);
    double p = testbilder::psnr(bild->pixel, testbilder::als_rgba(k.bilder[i]));
    EXPECT_GT(p, 30.0) << "Bild " << i;
  }
}

TEST(Kodierer, anforderung_wird_vom_naechsten_bild_verbraucht_und_laufzeit_beginnt_mit_ausgabe) {
  auto [tx, rx] = kivra_laufzeit::schlange<Kodierergebnis>();
  // The settings are keyframe distance in seconds, width, height, pictures per second and bits per
  // second.
  auto k = erzeuge_kodierer({2.0, 64, 48, 30, 300'000}, std::move(tx));
  ASSERT_TRUE(k.has_value());
  // No running time exists before the first output, while the parameter sets are there as soon as
  // the encoder is.
  EXPECT_FALSE(laufzeit_us(**k).has_value());
  EXPECT_FALSE((*k)->parametersaetze().empty());
  auto bild = testbilder::muster(64, 48, 0);
  ASSERT_TRUE(kodiere_bild(**k, bild, kivra_win::jetzt_us()));
  ASSERT_TRUE(kodiere_bild(**k, bild, kivra_win::jetzt_us()));
  fordere_schluesselbild_an(**k);
  // The request stays pending until a picture is encoded.
  EXPECT_TRUE(schluesselbild_faellig(**k));
  // The same stamp twice (a repeated still picture) must not upset the encoder.
  uint64_t t = kivra_win::jetzt_us();
  ASSERT_TRUE(kodiere_bild(**k, bild, t));
  ASSERT_TRUE(kodiere_bild(**k, bild, t));
  EXPECT_FALSE(schluesselbild_faellig(**k));
  auto l1 = laufzeit_us(**k);
  ASSERT_TRUE(l1.has_value());
  std::vector<bool> schluessel;
  // `nimm` does not wait. It gives no value once the queue is empty, which ends the loop although
  // the encoder still lives.
  for (;;) {
    auto e = rx.nimm();
    if (!e.hat_wert()) break;
    ASSERT_TRUE(*e);
    schluessel.push_back((*e)->keyframe);
  }
  // The third picture carries the requested keyframe. The fourth does not, so one request makes
  // exactly one.
  EXPECT_EQ(schluessel, (std::vector<bool>{true, false, true, false}));
}

TEST(Kodierer, falsche_groesse_ist_ein_fehler_und_der_kodierer_bleibt_brauchbar) {
  auto [tx, rx] = kivra_laufzeit::schlange<Kodierergebnis>();
  auto k = erzeuge_kodierer({2.0, 64, 48, 30, 300'000}, std::move(tx));
  ASSERT_TRUE(k.has_value());
  auto gross = testbilder::muster(128, 96, 0);
  auto r = kodiere_bild(**k, gross, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{:#}", r.error()), "Encoder nimmt das Bild nicht: Bild hat 128×96 statt 64×48");
  kivra_core::Nv12Bild kurz = testbilder::muster(64, 48, 0);
  // Width and height are right, but the chroma plane has 10 bytes where 64 × 24 = 1536 belong. The
  // planes are checked as well as the stated size.
  kurz.uv.resize(10);
  EXPECT_FALSE(kodiere_bild(**k, kurz, 0).has_value());
  EXPECT_TRUE(kodiere_bild(**k, testbilder::muster(64, 48, 1), 0).has_value());
  // The two refused pictures left nothing in the channel, and the good one after them made one
  // unit.
  EXPECT_EQ(rx.laenge(), 1u);
}

TEST(Kodierer, erzeugung_lehnt_ungeeignete_formate_ab) {
  // An odd and a zero width are refused as a picture format. A bitrate of zero gets past that
  // check and fails with a message of its own.
  struct Fall {
    Kodiereinstellung e;
    const char* text;
  } faelle[] = {
      {{2.0, 63, 48, 30, 300'000}, "Encoder lehnt das Bildformat ab"},
      {{2.0, 0, 48, 30, 300'000}, "Encoder lehnt das Bildformat ab"},
      {{2.0, 64, 48, 30, 0}, "Encoder lehnt das Format ab"},
  };
  for (auto& f : faelle) {
    auto [tx, rx] = kivra_laufzeit::schlange<Kodierergebnis>();
    auto k = erzeuge_kodierer(f.e, std::move(tx));
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().text(), f.text);
    // The sender went with the failure, so the receiver sees its channel closed.
    auto e = rx.nimm();
    EXPECT_TRUE(e.geschlossen());
  }
}

TEST(Kodierer, ende_schliesst_den_kanal_und_fehlender_empfaenger_stoert_nicht) {
  auto [tx, rx] = kivra_laufzeit::schlange<Kodierergebnis>();
  auto k = erzeuge_kodierer({2.0, 64, 48, 30, 300'000}, std::move(tx));
  ASSERT_TRUE(k.has_value());
  ASSERT_TRUE(kodiere_bild(**k, testbilder::muster(64, 48, 0), 0));
  {
    auto weg = std::move(rx);  // the receiver goes away
  }
  // The receiver was destroyed at the end of the block above. Encoding must still succeed, since a
  // listener that has gone is no fault of the picture.
  EXPECT_TRUE(kodiere_bild(**k, testbilder::muster(64, 48, 1), 1).has_value());

  auto [tx2, rx2] = kivra_laufzeit::schlange<Kodierergebnis>();
  auto k2 = erzeuge_kodierer({2.0, 64, 48, 30, 300'000}, std::move(tx2));
  ASSERT_TRUE(k2.has_value());
  // No picture was ever encoded here, so the receiver must see a closed channel and not merely an
  // empty one.
  k2->reset();
  auto e = rx2.nimm();
  EXPECT_TRUE(e.geschlossen()) << "the channel closes with the encoder";
}

TEST(Kodierer, neue_bitrate_gilt_ab_dem_naechsten_bild_ohne_schluesselbild) {
  // Noise uses any rate; bytes per picture over one second before and after the change.
  auto [tx, rx] = kivra_laufzeit::schlange<Kodierergebnis>();
  // 10 s at 30/s puts the next regular keyframe at picture 300. The test encodes 120, so a
  // keyframe after the first could come from the rate change alone.
  auto k = erzeuge_kodierer({10.0, 320, 240, 30, 2'000'000}, std::move(tx));
  ASSERT_TRUE(k.has_value());
  // A fixed seed gives the same noise on every run.
  std::mt19937 zufall(3);
  auto rauschen = [&] {
    auto bild = kivra_core::erzeuge_nv12_bild(320, 240);
    for (auto& p : bild.y) p = static_cast<uint8_t>(zufall());
    for (auto& p : bild.uv) p = static_cast<uint8_t>(128 + zufall() % 32);
    return bild;
  };
  uint64_t t = 1'000'000;
  // Encodes 30 pictures 33,333 µs apart, about one second, so `bytes` times 8 reads as bits per
  // second. `bytes` starts again from zero on each call, while `schluessel` is added to and has to
  // be reset by the caller. The ASSERTs leave this lambda and not the test.
  auto sekunde = [&](size_t& bytes, int& schluessel) {
    bytes = 0;
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(kodiere_bild(**k, rauschen(), t += 33'333));
      for (;;) {
        auto e = rx.nimm();
        if (!e.hat_wert()) break;
        ASSERT_TRUE(*e);
        for (auto& n : (*e)->nalus) bytes += n.size();
        schluessel += (*e)->keyframe;
      }
    }
  };
  size_t vorher = 0, nachher = 0;
  int schluessel = 0;
  sekunde(vorher, schluessel);  // the first keyframe and VBV's start
  // Overwrites the count of the first second, which the keyframe distorts.
  sekunde(vorher, schluessel);
  EXPECT_EQ(bitrate(**k), 2'000'000u);
  // Forgets the first keyframe, so that the count below covers the time after the change.
  schluessel = 0;
  setze_bitrate(**k, 500'000);
  EXPECT_EQ(bitrate(**k), 500'000u);
  sekunde(nachher, schluessel);  // the VBV buffer drains
  sekunde(nachher, schluessel);
  EXPECT_EQ(schluessel, 0) << "a new rate starts no keyframe";
  EXPECT_GT(vorher * 8, 1'500'000u) << "noise fills the first rate";
  EXPECT_LT(nachher * 8, 750'000u) << "vorher " << vorher * 8 << " bit/s";
  // The rate falls to a quarter. A factor of 3 leaves room for the control's swings and still
  // tells the two rates apart.
  EXPECT_LT(nachher * 3, vorher);
}
