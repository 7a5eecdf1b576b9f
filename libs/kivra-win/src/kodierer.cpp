#include <kivra_win/kodierer.hpp>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <string>

extern "C" {
#include <x264.h>
}

#include <kivra_core/h264.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_win/dienste.hpp>

namespace kivra_win {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;
namespace protokoll = kivra_laufzeit::protokoll;

namespace {

constexpr const char* kodierer_ziel = "kivra_win::kodierer";

// x264's own warnings go to our log; a C callback, so nothing may escape.
void x264_meldung(void*, int stufe, const char* format, va_list argumente) {
  if (!protokoll::aktiv()) return;
  try {
    char zeile[512];
    std::vsnprintf(zeile, sizeof zeile, format, argumente);
    std::string text(zeile);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (stufe <= X264_LOG_ERROR) protokoll::warn(kodierer_ziel, "x264: " + text);
    else protokoll::debug(kodierer_ziel, "x264: " + text);
  } catch (...) {
  }
}

uint8_t nal_typ(const std::vector<uint8_t>& nal) { return nal.empty() ? 0 : (nal[0] & 0x1F); }

}  // namespace

uint32_t gop_groesse(uint32_t fps, double keyframe_abstand_s) {
  double g = std::round(static_cast<double>(fps) * keyframe_abstand_s);  // halves away from zero
  if (!(g > 0)) return 0;
  if (g >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(g);
}

struct Kodierer::Innen {
  x264_t* x264 = nullptr;
  int64_t letzte_pts = INT64_MIN;
  uint32_t bitrate = 0;  // the rate x264 runs at
  ~Innen() {
    if (x264) x264_encoder_close(x264);
  }
};

Kodierer::~Kodierer() {
  std::lock_guard sperre(sperre_);
  innen_.reset();  // outputs still inside the codec are lost, as a closing stream may
  sender_ = {};
}

Ergebnis<std::shared_ptr<Kodierer>> erzeuge_kodierer(const Kodiereinstellung& e, Einheitensender sender) {
  sichere_codecs();
  if (e.breite == 0 || e.hoehe == 0 || e.breite % 2 || e.hoehe % 2 || e.breite > 16384 || e.hoehe > 16384)
    return kivra_laufzeit::fehler(Fehler(fmt::format("ungeeignete Bildgrösse {}×{}", e.breite, e.hoehe))
                                      .mit_kontext("Encoder lehnt das Bildformat ab"));
  if (e.bitrate < 1000)
    return kivra_laufzeit::fehler(
        Fehler(fmt::format("Bitrate {} bit/s zu klein", e.bitrate)).mit_kontext("Encoder lehnt das Format ab"));

  x264_param_t p;
  // "superfast": measured on scrolling text at 6 Mbit/s against "veryfast", 1.4 times the pictures per
  // second with better quality (SSIM 0.9964 against 0.9956, its keyframes at QP 23 against 26).
  if (x264_param_default_preset(&p, "superfast", "zerolatency") < 0)
    return kivra_laufzeit::fehler(
        Fehler("x264 kennt die Voreinstellung nicht").mit_kontext("Encoder lehnt das Format ab"));
  p.pf_log = x264_meldung;
  p.i_log_level = X264_LOG_WARNING;
  p.i_csp = X264_CSP_NV12;
  p.i_width = static_cast<int>(e.breite);
  p.i_height = static_cast<int>(e.hoehe);
  // Input times are capture stamps in µs; rate control goes by the nominal rate, not the stamps.
  // With the stamps (b_vfr_input) a page after a still second came out worse and scrolling lost
  // 0.12 SSIM; the screen path repeats a changed picture instead (bildschirm.hpp).
  p.i_fps_num = e.fps ? e.fps : 30;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1'000'000;
  p.b_vfr_input = 0;
  p.i_bframe = 0;
  uint32_t gop = gop_groesse(e.fps, e.keyframe_abstand_s);
  if (gop > 0) {
    p.i_keyint_max = static_cast<int>(std::min<uint32_t>(gop, X264_KEYINT_MAX_INFINITE));
    p.i_keyint_min = p.i_keyint_max;
  }
  // Keyframes come from the distance or a request only, so a receiver can plan its streams.
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  // Constant bit rate: mean rate and VBV maximum equal, half a second of buffer.
  uint32_t kbit = e.bitrate / 1000;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(kbit);
  p.rc.i_vbv_max_bitrate = static_cast<int>(kbit);
  p.rc.i_vbv_buffer_size = static_cast<int>(std::max<uint32_t>(kbit / 2, 1));
  p.b_annexb = 1;
  p.b_repeat_headers = 1;  // SPS and PPS in front of every keyframe
  p.b_aud = 0;
  if (x264_param_apply_profile(&p, "main") < 0)
    return kivra_laufzeit::fehler(Fehler("x264 ohne Main-Profil").mit_kontext("Encoder lehnt das Format ab"));

  auto innen = std::make_unique<Kodierer::Innen>();
  innen->x264 = x264_encoder_open(&p);
  if (!innen->x264)
    return kivra_laufzeit::fehler(Fehler("x264 lässt sich nicht öffnen").mit_kontext("Encoder lehnt das Format ab"));

  std::shared_ptr<Kodierer> k(new Kodierer());
  k->einstellung_ = e;
  k->bitrate_ = e.bitrate;
  x264_nal_t* nals = nullptr;
  int anzahl = 0;
  if (int bytes = x264_encoder_headers(innen->x264, &nals, &anzahl); bytes > 0 && anzahl > 0) {
    // The header also carries x264's version SEI; only the parameter sets are kept.
    for (auto& n : kivra_core::zerlege_annexb(std::span<const uint8_t>(nals[0].p_payload, static_cast<size_t>(bytes))))
      if (nal_typ(n) == 7 || nal_typ(n) == 8) k->parametersaetze_.push_back(std::move(n));
  }
  innen->bitrate = e.bitrate;
  k->innen_ = std::move(innen);
  k->sender_ = std::move(sender);
  return k;
}

Ergebnis<bool> kodiere_bild(Kodierer& k, const kivra_core::Nv12Bild& bild, uint64_t zeit_us) {
  sichere_codecs();
  std::lock_guard sperre(k.sperre_);
  const auto& e = k.einstellung_;
  if (bild.breite != e.breite || bild.hoehe != e.hoehe)
    return kivra_laufzeit::fehler(
        Fehler(fmt::format("Bild hat {}×{} statt {}×{}", bild.breite, bild.hoehe, e.breite, e.hoehe))
            .mit_kontext("Encoder nimmt das Bild nicht"));
  const size_t flaeche = static_cast<size_t>(e.breite) * e.hoehe;
  if (bild.y.size() < flaeche || bild.uv.size() < flaeche / 2)
    return kivra_laufzeit::fehler(Fehler("Bildebenen zu kurz").mit_kontext("Encoder nimmt das Bild nicht"));

  if (const uint32_t soll = k.bitrate_.load(); soll != 0 && soll != k.innen_->bitrate) {
    x264_param_t p;
    x264_encoder_parameters(k.innen_->x264, &p);
    const uint32_t kbit = soll / 1000;
    p.rc.i_bitrate = static_cast<int>(kbit);
    p.rc.i_vbv_max_bitrate = static_cast<int>(kbit);
    p.rc.i_vbv_buffer_size = static_cast<int>(std::max<uint32_t>(kbit / 2, 1));
    // A refused change keeps the old rate; the next request tries again.
    if (x264_encoder_reconfig(k.innen_->x264, &p) == 0) k.innen_->bitrate = soll;
  }
  bool erzwingen = k.schluesselbild_angefordert_.exchange(false);

  x264_picture_t ein;
  x264_picture_init(&ein);
  ein.img.i_csp = X264_CSP_NV12;
  ein.img.i_plane = 2;
  // x264 only reads the planes; they stay the caller's.
  ein.img.plane[0] = const_cast<uint8_t*>(bild.y.data());
  ein.img.i_stride[0] = static_cast<int>(e.breite);
  ein.img.plane[1] = const_cast<uint8_t*>(bild.uv.data());
  ein.img.i_stride[1] = static_cast<int>(e.breite);
  ein.i_type = erzwingen ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // x264 wants strictly rising times; a repeated stamp moves on by one microsecond.
  int64_t pts = static_cast<int64_t>(std::min<uint64_t>(zeit_us, INT64_MAX / 2));
  if (pts <= k.innen_->letzte_pts) pts = k.innen_->letzte_pts + 1;
  k.innen_->letzte_pts = pts;
  ein.i_pts = pts;

  x264_nal_t* nals = nullptr;
  int anzahl = 0;
  x264_picture_t aus;
  int bytes = x264_encoder_encode(k.innen_->x264, &nals, &anzahl, &ein, &aus);
  if (bytes < 0) {
    k.sender_.sende(kivra_laufzeit::fehler(fmt::format("Kodieren fehlgeschlagen: x264 meldet {}", bytes)));
    return false;
  }
  if (bytes == 0 || anzahl == 0) return false;  // nothing ready for this picture

  kivra_core::Einheit einheit;
  // x264 hands the NAL units of one picture back to back in one buffer.
  einheit.nalus = kivra_core::zerlege_annexb(std::span<const uint8_t>(nals[0].p_payload, static_cast<size_t>(bytes)));
  for (auto& n : einheit.nalus)
    if (nal_typ(n) == 5) einheit.keyframe = true;
  if (einheit.keyframe) {
    bool hat_sps = false;
    for (auto& n : einheit.nalus)
      if (nal_typ(n) == 7) hat_sps = true;
    if (!hat_sps && !k.parametersaetze_.empty()) {
      auto liste = k.parametersaetze_;
      for (auto& n : einheit.nalus) liste.push_back(std::move(n));
      einheit.nalus = std::move(liste);
    }
  }
  uint64_t ausgabe_zeit = aus.i_pts > 0 ? static_cast<uint64_t>(aus.i_pts) : 0;
  {
    std::lock_guard zeit(k.zeit_sperre_);
    if (!k.erste_zeit_) {
      k.erste_zeit_ = ausgabe_zeit;
      einheit.zeit = 0;
    } else {
      einheit.zeit = ausgabe_zeit > *k.erste_zeit_ ? ausgabe_zeit - *k.erste_zeit_ : 0;
    }
  }
  const bool schluessel = einheit.keyframe;
  k.sender_.sende(std::move(einheit));  // a receiver that has gone away is no failure
  return schluessel;
}

void fordere_schluesselbild_an(Kodierer& k) { k.schluesselbild_angefordert_.store(true); }

bool schluesselbild_faellig(const Kodierer& k) { return k.schluesselbild_angefordert_.load(); }

std::optional<uint64_t> laufzeit_us(Kodierer& k) {
  std::optional<uint64_t> erste;
  {
    std::lock_guard zeit(k.zeit_sperre_);
    erste = k.erste_zeit_;
  }
  if (!erste) return std::nullopt;
  uint64_t jetzt = jetzt_us();
  return jetzt > *erste ? jetzt - *erste : 0;
}

void setze_bitrate(Kodierer& k, uint32_t bit_s) { k.bitrate_.store(std::max<uint32_t>(bit_s, 1000)); }

uint32_t bitrate(const Kodierer& k) { return k.bitrate_.load(); }

}  // namespace kivra_win
