#pragma once
// The mixer: one Jitterpuffer and one Opus decoder per remote speaker, one soft-limited
// 960-sample frame per call. Thread-safe: receive tasks push, the speaker feeder mixes.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <kivra_core/jitterpuffer.hpp>
#include <kivra_core/tonpaket.hpp>
#include <kivra_ton/rahmenpuffer.hpp>

namespace kivra_ton {

// The soft limiter: unchanged up to |s| = 0.8, then 0.8 + 0.2 × tanh((|s| − 0.8) / 0.2) with the
// sign of s, in 32-bit float. Large sums round to exactly ±1.0 (tanh reaches 1.0f near 9.0);
// NaN stays NaN.
float begrenze(float summe);

class Mischpult {
 public:
  Mischpult();
  ~Mischpult();
  Mischpult(const Mischpult&) = delete;
  Mischpult& operator=(const Mischpult&) = delete;

  // Arrival time: microseconds since the first packet this mixer received.
  void empfange_tonpaket(const kivra_core::Tonpaket& paket);
  // The same with the arrival time given (µs on the caller's monotonic clock).
  void empfange_tonpaket(const kivra_core::Tonpaket& paket, uint64_t ankunft_us);
  // Removes a sender with its queued packets and its decoder; an unknown id changes nothing.
  void entferne_sprecher(uint16_t id);
  // The next mixed frame; without senders every sample is −0.0.
  void mische(std::span<float, rahmen_werte> out);

  size_t sprecherzahl() const;

 private:
  struct Sprecher;
  std::mutex beginn_lock_;
  std::optional<std::chrono::steady_clock::time_point> beginn_;
  mutable std::mutex lock_;
  std::map<uint16_t, std::unique_ptr<Sprecher>> sprecher_;
};

}  // namespace kivra_ton
