#pragma once
// H.264 decoding of one picture stream into display pixels (R, G, B, A).
// One Dekoder per stream; the stage (buehne.hpp) holds it behind the stream's decoder lock.

#include <cstdint>
#include <memory>
#include <vector>

#include <kivra_core/einheit.hpp>
#include <kivra_laufzeit/fehler.hpp>

namespace kivra_win {

// A decoded picture for display: R, G, B, A per pixel (alpha 255), rows of exactly breite × 4
// bytes, top row first. Immutable once handed out; shared between the stage and its readers.
struct BgraBild {
  std::vector<uint8_t> pixel;
  uint32_t breite = 0;
  uint32_t hoehe = 0;
};

// The decoder state of one stream: the codec (made on the first keyframe, dropped after any error)
// and whether a keyframe has been seen since the start or the last error. Not thread-safe: the
// owner serialises calls.
class Dekoder {
 public:
  Dekoder();
  ~Dekoder();
  Dekoder(const Dekoder&) = delete;
  Dekoder& operator=(const Dekoder&) = delete;

  // Feeds one access unit.
  //   false  skipped: no keyframe since the start or since the last failure;
  //   true   passed through the decoder; `bild` holds the newest picture if one came out, else null;
  //   error  set-up failed ("H.264-Decoder fehlt: libavcodec ohne H.264-Decoder",
  //          "Decoder lehnt H.264 ab") or decoding failed ("Decoder bietet kein NV12",
  //          "Decoder liefert zu wenig Daten", or the codec's own text). After any error the
  //          stream waits for the next keyframe again.
  kivra_laufzeit::Ergebnis<bool> dekodiere(const kivra_core::Einheit& einheit, std::shared_ptr<const BgraBild>& bild);

  bool hat_keyframe() const { return hat_keyframe_; }
  bool laeuft() const;  // a codec is set up

 private:
  struct Codec;
  std::unique_ptr<Codec> codec_;
  bool hat_keyframe_ = false;
};

// Copies of the unit's NAL units, every SPS (type 7) rewritten for output without reordering;
// an SPS that cannot be read is passed on unchanged after a WARN "SPS nicht lesbar".
std::vector<std::vector<uint8_t>> bereite_nalus_vor(const std::vector<std::vector<uint8_t>>& nalus);

}  // namespace kivra_win
