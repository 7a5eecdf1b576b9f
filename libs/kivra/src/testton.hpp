#pragma once
// A sound device for machines without a sound card, driven at real time: every 20 ms a thread
// hands 960 samples of a sine (or silence) to the input as a microphone would and takes 960
// samples from the output as a speaker would. What the speaker played in the last second is
// measured per frequency, so a test can tell whose tone reached it.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <kivra_win/ton.hpp>

namespace kivra {

class Testton {
 public:
  // Mono 48 kHz devices on both sides; `ton_hz` 0 is silence.
  Testton(std::vector<int> messfrequenzen_hz, int ton_hz, float amplitude = 0.3f);
  // Stops and joins the pump thread.
  ~Testton();
  Testton(const Testton&) = delete;
  Testton& operator=(const Testton&) = delete;

  // Hand this to setze_medienquellen; it lives as long as the Testton. Its device settings
  // (eingabe, ausgabe) may be changed before a Medien opens the devices.
  kivra_win::SynthetischerTonwirt& wirt() { return wirt_; }

  void setze_ton(int ton_hz);
  // Mean power of the output at each measured frequency over the last second (a sine of
  // amplitude A gives A²/2); fewer samples before the first second has passed.
  std::map<int, double> pegel() const;
  // Whether the last step found a running input (microphone) and output (speaker) stream.
  bool eingabe_offen() const { return eingabe_offen_.load(); }
  bool ausgabe_offen() const { return ausgabe_offen_.load(); }
  // Steps done so far (one per 20 ms).
  uint64_t schritte() const { return schritte_.load(); }

 private:
  void pumpe();

  kivra_win::SynthetischerTonwirt wirt_;
  std::vector<int> frequenzen_;
  float amplitude_;
  std::atomic<int> ton_hz_;
  std::atomic<bool> halt_{false};
  std::atomic<bool> eingabe_offen_{false};
  std::atomic<bool> ausgabe_offen_{false};
  std::atomic<uint64_t> schritte_{0};

  mutable std::mutex sperre_;
  std::vector<float> gehoert_;  // ring of the last second of output
  size_t schreibstelle_ = 0;
  size_t gefuellt_ = 0;

  std::thread faden_;
};

}  // namespace kivra
