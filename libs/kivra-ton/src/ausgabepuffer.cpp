/*
 * A ring whose size stays a power of two, so that masking with size - 1 wraps an index. Every
 * method takes the same lock, so front index and count change together.
 */
#include <kivra_ton/ausgabepuffer.hpp>

#include <algorithm>
#include <bit>

namespace kivra_ton {

// Rounds up to a power of two, at least 1024; the default 48,000 becomes 65,536.
Ausgabepuffer::Ausgabepuffer(size_t anfangs_kapazitaet)
    : ring_(std::bit_ceil(std::max<size_t>(anfangs_kapazitaet, 1024))) {}

void Ausgabepuffer::fuelle_ausgabe(std::span<const float> samples) {
  std::lock_guard l(lock_);
  if (anzahl_ + samples.size() > ring_.size()) {
    std::vector<float> neu(std::bit_ceil(anzahl_ + samples.size()));
    const size_t maske = ring_.size() - 1;
    // Copies in queue order, so the front lands at index 0 and kopf_ can be reset.
    for (size_t i = 0; i < anzahl_; ++i) neu[i] = ring_[(kopf_ + i) & maske];
    ring_.swap(neu);
    kopf_ = 0;
  }
  const size_t maske = ring_.size() - 1;
  size_t ende = (kopf_ + anzahl_) & maske;
  // The part that fits before the end of the ring: with size 1024, ende 1000 and 100 samples, 24
  // go there and 76 wrap to the start.
  const size_t erster = std::min(samples.size(), ring_.size() - ende);
  std::copy_n(samples.begin(), erster, ring_.begin() + ende);
  std::copy(samples.begin() + erster, samples.end(), ring_.begin());
  anzahl_ += samples.size();
}

void Ausgabepuffer::entnimm_ausgabe(std::span<float> out) {
  std::lock_guard l(lock_);
  const size_t n = std::min(out.size(), anzahl_);
  const size_t erster = std::min(n, ring_.size() - kopf_);
  std::copy_n(ring_.begin() + kopf_, erster, out.begin());
  std::copy_n(ring_.begin(), n - erster, out.begin() + erster);
  kopf_ = (kopf_ + n) & (ring_.size() - 1);
  anzahl_ -= n;
  std::fill(out.begin() + n, out.end(), 0.0f);
  fehlend_ += out.size() - n;
}

uint64_t Ausgabepuffer::fehlend() const {
  std::lock_guard l(lock_);
  return fehlend_;
}

size_t Ausgabepuffer::wartende() const {
  std::lock_guard l(lock_);
  return anzahl_;
}

}  // namespace kivra_ton
