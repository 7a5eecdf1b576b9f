#pragma once
// The H.264 encoder: NV12 pictures in, access units (Einheit) out, for the meeting's media
// streams. Main profile, no B pictures, constant bit rate, a fixed keyframe distance, keyframes
// on request; every keyframe carries its parameter sets; unit times count from the first output.
// All encoding runs on the caller's thread under the encoder's own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <kivra_core/bild.hpp>
#include <kivra_core/einheit.hpp>
#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/kanal.hpp>

namespace kivra_win {

struct Kodiereinstellung {
  double keyframe_abstand_s = 2.0;
  uint32_t breite = 0;
  uint32_t hoehe = 0;
  uint32_t fps = 30;
  uint32_t bitrate = 0;  // mean bit rate in bit/s
};

// One item of the encoder's output: a unit, or an error item "Kodieren fehlgeschlagen: {}".
using Kodierergebnis = kivra_laufzeit::Ergebnis<kivra_core::Einheit>;
// The sending end of the caller's unbounded channel the encoder delivers to. Owned by the encoder
// and released with it, so the receiver learns of the encoder's end when its channel closes.
using Einheitensender = kivra_laufzeit::SchlangeSender<Kodierergebnis>;

// Pictures between two keyframes: fps × keyframe_abstand_s, rounded half away from zero and
// clamped to 0 … 4,294,967,295 (30 × 2.0 gives 60).
uint32_t gop_groesse(uint32_t fps, double keyframe_abstand_s);

class Kodierer {
 public:
  ~Kodierer();
  Kodierer(const Kodierer&) = delete;
  Kodierer& operator=(const Kodierer&) = delete;

  const Kodiereinstellung& einstellung() const { return einstellung_; }
  // SPS and PPS from the encoder's stream header at creation (without start codes).
  const std::vector<std::vector<uint8_t>>& parametersaetze() const { return parametersaetze_; }

  struct Innen;

 private:
  friend kivra_laufzeit::Ergebnis<std::shared_ptr<Kodierer>> erzeuge_kodierer(const Kodiereinstellung&,
                                                                              Einheitensender);
  friend kivra_laufzeit::Ergebnis<bool> kodiere_bild(Kodierer&, const kivra_core::Nv12Bild&, uint64_t);
  friend void fordere_schluesselbild_an(Kodierer&);
  friend bool schluesselbild_faellig(const Kodierer&);
  friend std::optional<uint64_t> laufzeit_us(Kodierer&);
  friend void setze_bitrate(Kodierer&, uint32_t);
  friend uint32_t bitrate(const Kodierer&);
  Kodierer() = default;

  std::mutex sperre_;  // serialises all use of the codec
  std::unique_ptr<Innen> innen_;
  Einheitensender sender_;
  Kodiereinstellung einstellung_;
  std::vector<std::vector<uint8_t>> parametersaetze_;
  std::mutex zeit_sperre_;
  std::optional<uint64_t> erste_zeit_;
  std::atomic<bool> schluesselbild_angefordert_{false};
  std::atomic<uint32_t> bitrate_{0};  // wanted; the encoding call takes it over
};

// Errors: "Encoder lehnt das Format ab" (size, rate or bit rate refused),
// "Encoder lehnt das Bildformat ab" (odd or zero size). On failure the sender is released.
kivra_laufzeit::Ergebnis<std::shared_ptr<Kodierer>> erzeuge_kodierer(const Kodiereinstellung& einstellung,
                                                                     Einheitensender sender);

// Encodes one picture of the encoder's size, stamped zeit_us (a jetzt_us capture time), and
// delivers everything the encoder has ready before returning. A picture of another size, or
// with planes shorter than its size, fails with "Encoder nimmt das Bild nicht" and nothing is
// read from it. A failure inside the codec is delivered as an error item; the call succeeds.
// True when the picture came out as a keyframe (requested or by the distance).
kivra_laufzeit::Ergebnis<bool> kodiere_bild(Kodierer& kodierer, const kivra_core::Nv12Bild& bild, uint64_t zeit_us);

// The next kodiere_bild makes a keyframe. Any thread, any time.
void fordere_schluesselbild_an(Kodierer& kodierer);
// Whether a keyframe request is pending (not cleared by reading).
bool schluesselbild_faellig(const Kodierer& kodierer);
// Changes the mean bit rate (bit/s, at least 1000) from the next picture on, keyframe distance
// and everything else unchanged. Any thread, any time.
void setze_bitrate(Kodierer& kodierer, uint32_t bit_s);
// The mean bit rate last set (the creation's until then).
uint32_t bitrate(const Kodierer& kodierer);
// Microseconds since the first output; nothing before it.
std::optional<uint64_t> laufzeit_us(Kodierer& kodierer);

}  // namespace kivra_win
