#pragma once
// The screen encoder's rate on a host whose guests' connections carry less than it makes. One
// encoder serves every guest, so the rate follows the slowest guest's connection: what it holds
// unacknowledged beyond one round trip, measured in time at the current rate, is the signal. A
// queue that builds lowers the rate by a quarter, a quiet path raises it step by step up to the
// encoder's own rate again; never below the floor that keeps text legible.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kivra {

// What one guest's connection reports at a tick.
struct Gastpfad {
  uint64_t gepuffert_bytes = 0;  // written to its streams, not yet acknowledged
  uint64_t rtt_us = 0;           // its smoothed round trip
};

class Ratenregler {
 public:
  using Uhr = std::chrono::steady_clock;
  // The floor, chosen to keep text on a 1920 × 1080 screen readable (not measured yet); below
  // it a still picture would serve the guests better than a smeared one.
  static constexpr uint32_t boden_bit_s = 1'000'000;
  static constexpr std::chrono::milliseconds takt{500};

  explicit Ratenregler(uint32_t decke_bit_s) : decke_(decke_bit_s), rate_(decke_bit_s) {}

  // The rate for the next tick, from every guest's state now.
  uint32_t schritt(const std::vector<Gastpfad>& gaeste, Uhr::time_point jetzt);
  uint32_t rate() const { return rate_; }

  // Queued longer than this at the current rate: the path does not carry it.
  static constexpr double stau_s = 0.25;
  // Raised only after this long without a queue, and after a cut only after `erholung`.
  static constexpr double frei_s = 0.08;
  static constexpr std::chrono::seconds erholung{3};
  static constexpr std::chrono::milliseconds anstieg_abstand{1000};

 private:
  uint32_t decke_;
  uint32_t rate_;
  std::optional<Uhr::time_point> letzte_senkung_, letzter_anstieg_;
};

}  // namespace kivra
