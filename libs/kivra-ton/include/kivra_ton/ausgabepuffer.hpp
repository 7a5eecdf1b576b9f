#pragma once
// The playout queue between the mixer and the speaker callback: 48 kHz samples first in,
// first out. Thread-safe; taking samples never allocates and holds the lock only to copy.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kivra_ton {

class Ausgabepuffer {
 public:
  // Room for one second before the queue has to grow.
  explicit Ausgabepuffer(size_t anfangs_kapazitaet = 48'000);

  // Appends at the back; grows the ring when it is full.
  void fuelle_ausgabe(std::span<const float> samples);
  // Fills `out` from the front; positions the queue cannot fill get 0.0 and count in fehlend.
  void entnimm_ausgabe(std::span<float> out);

  uint64_t fehlend() const;
  size_t wartende() const;

 private:
  mutable std::mutex lock_;
  std::vector<float> ring_;  // capacity a power of two
  size_t kopf_ = 0;          // index of the front sample
  size_t anzahl_ = 0;
  uint64_t fehlend_ = 0;
};

}  // namespace kivra_ton
