#pragma once
// The adaptive per-sender audio buffer: Opus packets of 20 ms in, one entry per 20 ms playout
// tick out, in packet-number order, at a depth of 2 to 10 packets that follows the measured
// arrival jitter. Not thread-safe: the mixer calls it under its own lock.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace kivra_core {

// The result of one pop.
struct Entnahme {
  enum class Art : uint8_t {
    Paket,     // decode `daten`
    Verloren,  // decode nothing, conceal one 20 ms frame
    Warten,    // not playing: output silence
  };
  Art art = Art::Warten;
  std::vector<uint8_t> daten;
};

class Jitterpuffer {
 public:
  static constexpr uint64_t paket_us = 20'000;
  static constexpr uint32_t fenster = 250;  // packets (5 s): farther is a restart or a jump
  static constexpr uint64_t jitter_grenze_us = 200'000;
  static constexpr uint32_t tiefe_min = 2, tiefe_max = 10;
  static constexpr uint32_t fehlend_grenze = 5;  // empty pops before playout stops
  // Far above the deepest target plus slack; a sender flooding numbers between two pops
  // cannot grow the queue beyond it.
  static constexpr size_t pakete_max = 256;

  // ankunft_us: the caller's monotonic clock.
  void lege_paket_ab(uint32_t folge, std::span<const uint8_t> paket, uint64_t ankunft_us);
  Entnahme entnimm_paket();

  // ceil(jitter × 3 / 20,000) + 1, clamped to 2..10.
  uint32_t zieltiefe() const;

  double jitter_us() const { return jitter_; }
  bool gestartet() const { return gestartet_; }
  uint32_t naechste() const { return naechste_; }
  size_t wartende() const { return pakete_.size(); }
  uint32_t verloren() const { return verloren_; }
  uint32_t spaet() const { return spaet_; }
  uint32_t ueberlauf() const { return ueberlauf_; }

 private:
  struct Letzte {
    uint32_t folge;
    uint64_t ankunft;
  };
  std::optional<Letzte> letzte_;
  bool gestartet_ = false;
  uint32_t naechste_ = 0;
  std::map<uint32_t, std::vector<uint8_t>> pakete_;
  double jitter_ = 0.0;
  uint32_t fehlend_in_folge_ = 0;
  uint32_t verloren_ = 0;
  uint32_t spaet_ = 0;
  uint32_t ueberlauf_ = 0;
};

}  // namespace kivra_core
