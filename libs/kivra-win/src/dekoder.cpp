#include <kivra_win/dekoder.hpp>

#include <algorithm>
#include <cstring>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <kivra_core/bild.hpp>
#include <kivra_core/h264.hpp>
#include <kivra_core/vorrat.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_win/dienste.hpp>

#include "dekoder_intern.hpp"

namespace kivra_win {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;
namespace protokoll = kivra_laufzeit::protokoll;

namespace detail {
std::atomic<bool> dekoder_fehlt_probeweise{false};
}

namespace {

constexpr const char* dekoder_ziel = "kivra_win::buehne";

// A peer decides the picture size it sends; 4096 × 4096 covers every screen and camera this
// program produces and keeps one hostile stream from asking for gigabytes per picture.
constexpr int64_t groesste_pixelzahl = 4096 * 4096;

std::string av_text(int code) {
  char puffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, puffer, sizeof puffer);
  return puffer;
}

}  // namespace

struct Dekoder::Codec {
  AVCodecContext* kontext = nullptr;
  AVPacket* paket = nullptr;
  AVFrame* rahmen = nullptr;
  std::vector<uint8_t> eingabe;         // Annex-B bytes plus the padding libavcodec reads past the end
  std::vector<uint8_t> uv;              // the decoder's U and V planes interleaved as NV12
  std::vector<uint8_t> y;               // only for an odd width whose rows leave no room for the pairs
  kivra_core::Vorrat<BgraBild> bilder;  // the conversion writes every pixel of a reused one

  ~Codec() {
    av_frame_free(&rahmen);
    av_packet_free(&paket);
    avcodec_free_context(&kontext);
  }

  static Ergebnis<std::unique_ptr<Codec>> richte_ein() {
    sichere_codecs();
    const AVCodec* h264 = detail::dekoder_fehlt_probeweise ? nullptr : avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!h264)
      return kivra_laufzeit::fehler(Fehler("libavcodec ohne H.264-Decoder").mit_kontext("H.264-Decoder fehlt"));
    auto c = std::make_unique<Codec>();
    c->kontext = avcodec_alloc_context3(h264);
    c->paket = av_packet_alloc();
    c->rahmen = av_frame_alloc();
    if (!c->kontext || !c->paket || !c->rahmen)
      return kivra_laufzeit::fehler(Fehler("kein Speicher").mit_kontext("Decoder lehnt H.264 ab"));
    // Pictures leave as soon as they are decoded: no frame threads, no reorder delay.
    c->kontext->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->kontext->thread_count = 1;
    c->kontext->max_pixels = groesste_pixelzahl;
    if (int r = avcodec_open2(c->kontext, h264, nullptr); r < 0)
      return kivra_laufzeit::fehler(Fehler(av_text(r)).mit_kontext("Decoder lehnt H.264 ab"));
    return c;
  }

  // Sends one Annex-B access unit and converts every picture that comes out; the last one wins.
  Ergebnis<void> dekodiere(const kivra_core::Einheit& einheit, std::shared_ptr<const BgraBild>& bild) {
    eingabe = kivra_core::verbinde_annexb(bereite_nalus_vor(einheit.nalus));
    if (eingabe.empty()) return {};  // an empty packet would tell the decoder the stream ended
    size_t laenge = eingabe.size();
    eingabe.resize(laenge + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    paket->data = eingabe.data();
    paket->size = static_cast<int>(laenge);
    paket->pts = static_cast<int64_t>(einheit.zeit);
    paket->flags = einheit.keyframe ? AV_PKT_FLAG_KEY : 0;
    int r = avcodec_send_packet(kontext, paket);
    av_packet_unref(paket);
    if (r < 0) {
      // libavcodec calls a unit without any slice invalid; parameter sets alone are stored all
      // the same, and such a unit simply yields no picture.
      bool hat_schnitt = false;
      for (auto& n : einheit.nalus)
        if (!n.empty() && (n[0] & 0x1F) >= 1 && (n[0] & 0x1F) <= 5) hat_schnitt = true;
      if (!hat_schnitt && r == AVERROR_INVALIDDATA) return {};
      return kivra_laufzeit::fehler(av_text(r));
    }
    for (;;) {
      r = avcodec_receive_frame(kontext, rahmen);
      if (r == AVERROR(EAGAIN)) return {};
      if (r < 0) return kivra_laufzeit::fehler(av_text(r));
      auto neu = wandle(*rahmen);
      av_frame_unref(rahmen);
      if (!neu) return kivra_laufzeit::fehler(std::move(neu.error()));
      bild = std::move(*neu);
    }
  }

  // Display pixels through our NV12 conversion, at the visible size (libavcodec applies the
  // SPS cropping: a 1088-row coded picture comes out 1080 rows high).
  Ergebnis<std::shared_ptr<const BgraBild>> wandle(const AVFrame& f) {
    auto format = static_cast<AVPixelFormat>(f.format);
    bool planar = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
    if (!planar && format != AV_PIX_FMT_NV12) return kivra_laufzeit::fehler("Decoder bietet kein NV12");
    if (f.width <= 0 || f.height <= 0 || !f.data[0] || !f.data[1] || f.linesize[0] < f.width || f.linesize[1] <= 0 ||
        (planar && (!f.data[2] || f.linesize[2] <= 0)))
      return kivra_laufzeit::fehler("Decoder liefert zu wenig Daten");
    const auto breite = static_cast<uint32_t>(f.width);
    const auto hoehe = static_cast<uint32_t>(f.height);
    const size_t chroma_breite = (breite + 1) / 2;
    const size_t chroma_zeilen = (hoehe + 1) / 2;

    std::span<const uint8_t> y_ebene;
    std::span<const uint8_t> uv_ebene;
    size_t schritt = static_cast<size_t>(f.linesize[0]);
    if (format == AV_PIX_FMT_NV12) {
      if (f.linesize[1] != f.linesize[0] || schritt < 2 * chroma_breite)
        return kivra_laufzeit::fehler("Decoder liefert zu wenig Daten");
      y_ebene = {f.data[0], schritt * hoehe};
      uv_ebene = {f.data[1], schritt * chroma_zeilen};
    } else {
      schritt = std::max(schritt, 2 * chroma_breite);
      if (schritt != static_cast<size_t>(f.linesize[0])) {
        y.assign(schritt * hoehe, 0);
        for (uint32_t z = 0; z < hoehe; ++z)
          std::memcpy(y.data() + z * schritt, f.data[0] + static_cast<size_t>(z) * f.linesize[0], breite);
        y_ebene = y;
      } else {
        y_ebene = {f.data[0], schritt * hoehe};
      }
      uv.resize(schritt * chroma_zeilen);
      for (size_t z = 0; z < chroma_zeilen; ++z) {
        const uint8_t* u = f.data[1] + z * f.linesize[1];
        const uint8_t* v = f.data[2] + z * f.linesize[2];
        uint8_t* ziel_zeile = uv.data() + z * schritt;
        for (size_t s = 0; s < chroma_breite; ++s) {
          ziel_zeile[2 * s] = u[s];
          ziel_zeile[2 * s + 1] = v[s];
        }
      }
      uv_ebene = uv;
    }
    auto neu = bilder.nimm();
    neu->breite = breite;
    neu->hoehe = hoehe;
    if (auto r = kivra_core::nv12_zu_bgra(y_ebene, uv_ebene, static_cast<uint32_t>(schritt), breite, hoehe, neu->pixel);
        !r)
      return kivra_laufzeit::fehler(std::move(r.error()));
    return std::shared_ptr<const BgraBild>(std::move(neu));
  }
};

Dekoder::Dekoder() = default;
Dekoder::~Dekoder() = default;

bool Dekoder::laeuft() const { return codec_ != nullptr; }

Ergebnis<bool> Dekoder::dekodiere(const kivra_core::Einheit& einheit, std::shared_ptr<const BgraBild>& bild) {
  bild.reset();
  sichere_codecs();
  if (einheit.keyframe) hat_keyframe_ = true;
  else if (!hat_keyframe_) return false;

  if (!codec_) {
    auto neu = Codec::richte_ein();
    if (!neu) {
      protokoll::warn(dekoder_ziel, fmt::format("Decoder startet nicht: {:#}", neu.error()));
      // A fresh decoder fed a predicted picture only shows garbage: wait for the next keyframe.
      hat_keyframe_ = false;
      return kivra_laufzeit::fehler(std::move(neu.error()));
    }
    codec_ = std::move(*neu);
  }

  if (auto r = codec_->dekodiere(einheit, bild); !r) {
    protokoll::warn(dekoder_ziel, fmt::format("Decoder: {:#}", r.error()));
    codec_.reset();
    hat_keyframe_ = false;
    bild.reset();
    return kivra_laufzeit::fehler(std::move(r.error()));
  }

  if (protokoll::aktiv()) {
    size_t bytes = 0;
    for (auto& n : einheit.nalus) bytes += n.size();
    unsigned typ = einheit.nalus.empty() || einheit.nalus.back().empty() ? 0u : einheit.nalus.back()[0];
    protokoll::trace(dekoder_ziel, "Frame dekodiert",
                     {{"keyframe", einheit.keyframe},
                      {"bild", bild != nullptr},
                      {"nalus", einheit.nalus.size()},
                      {"bytes", bytes},
                      {"typ", typ}});
  }
  return true;
}

std::vector<std::vector<uint8_t>> bereite_nalus_vor(const std::vector<std::vector<uint8_t>>& nalus) {
  std::vector<std::vector<uint8_t>> aus;
  aus.reserve(nalus.size());
  for (const auto& n : nalus) {
    if (!n.empty() && (n[0] & 0x1F) == 7) {
      if (auto neu = kivra_core::schreibe_sps_um(n)) {
        aus.push_back(std::move(*neu));
        continue;
      }
      protokoll::warn(dekoder_ziel, "SPS nicht lesbar");
    }
    aus.push_back(n);
  }
  return aus;
}

}  // namespace kivra_win
