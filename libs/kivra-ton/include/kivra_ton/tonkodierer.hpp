#pragma once
// The Opus encoder of the own microphone: 48 kHz mono, VoIP, 32,000 bit/s, in-band FEC,
// 5 % expected loss; one 20 ms frame per packet of at most 1,000 bytes.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <kivra_laufzeit/fehler.hpp>

namespace kivra_ton {

class Tonkodierer {
 public:
  Tonkodierer(Tonkodierer&&) noexcept;
  Tonkodierer& operator=(Tonkodierer&&) noexcept;
  ~Tonkodierer();

  struct Kern;

 private:
  friend kivra_laufzeit::Ergebnis<Tonkodierer> erzeuge_tonkodierer();
  friend kivra_laufzeit::Ergebnis<std::vector<uint8_t>> kodiere_tonrahmen(Tonkodierer& kodierer,
                                                                          std::span<const float> samples);
  explicit Tonkodierer(std::unique_ptr<Kern> kern);
  std::unique_ptr<Kern> kern_;
};

kivra_laufzeit::Ergebnis<Tonkodierer> erzeuge_tonkodierer();
// Exactly 960 samples; any other count fails with "Opus: {} Werte statt 960 (20 ms)".
kivra_laufzeit::Ergebnis<std::vector<uint8_t>> kodiere_tonrahmen(Tonkodierer& kodierer, std::span<const float> samples);

}  // namespace kivra_ton
