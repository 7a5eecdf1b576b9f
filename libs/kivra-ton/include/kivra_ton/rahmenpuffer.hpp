#pragma once
// Framing and resampling of microphone input into 20 ms frames at 48 kHz.

#include <array>
#include <span>
#include <vector>

#include <kivra_laufzeit/fehler.hpp>

namespace kivra_ton {

inline constexpr size_t rahmen_werte = 960;  // 20 ms at 48,000 Hz
inline constexpr double ausgaberate = 48'000.0;

// 960 mono 32-bit float samples at 48,000 Hz.
using Tonrahmen = std::array<float, rahmen_werte>;

class Rahmenpuffer {
 public:
  // Samples at 48 kHz not yet cut into frames (fewer than 960 between calls).
  size_t gepuffert() const { return werte_.size(); }
  double eingangsrate() const { return eingangsrate_; }

 private:
  friend kivra_laufzeit::Ergebnis<Rahmenpuffer> erzeuge_rahmenpuffer(double eingangsrate);
  friend std::vector<Tonrahmen> fuelle_rahmenpuffer(Rahmenpuffer& puffer, std::span<const float> samples);
  explicit Rahmenpuffer(double eingangsrate);

  std::vector<float> werte_;
  double eingangsrate_;
  double position_ = 0.0;  // next output sample, in input samples from the start of the next block
  float letzter_wert_ = 0.0f;
};

// Refuses rates outside 1,000 to 1,000,000 Hz and rates that are not finite numbers.
kivra_laufzeit::Ergebnis<Rahmenpuffer> erzeuge_rahmenpuffer(double eingangsrate);

// Appends the input converted to 48 kHz (linear interpolation, carried across blocks) and returns
// every whole frame now available, oldest first.
std::vector<Tonrahmen> fuelle_rahmenpuffer(Rahmenpuffer& puffer, std::span<const float> samples);

}  // namespace kivra_ton
