#pragma once
// The screen encoder's rate on a host whose uplink carries less than the guests want. One encoder
// serves every guest, so the rate follows what the guests' paths share: the host's uplink. It
// follows the upper median of the guests, not the slowest: a guest whose own path is the
// bottleneck (a slow downlink, a stopped process, a peer that grants no credit) loses its own
// units and gets its own keyframes in its send loop, and the others keep their rate.
//
// A guest's signal is the queue its connection holds beyond one round trip, in time at what its
// path delivered (acknowledged bytes per second), not at the rate the encoder has now, so a cut
// does not make the same bytes look longer. A spike (a lost packet's repair) is no queue: only
// the least backlog over the last second counts. After a cut the next one waits until the cut
// could have acted, and then needs the queue grown beyond what it was at the cut; a queue that
// only stands does not cut again and again. A quiet path raises the rate quickly up to the rate
// of the last queue, probes slowly around it, and quickly again above it, so a lifted limit is
// back at the encoder's rate within seconds. Never below the floor.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace kivra {

// What one guest's connection reports at a tick.
struct Gastpfad {
  uint16_t id = 0;                 // the guest, so its path is followed over the ticks
  uint64_t gepuffert_bytes = 0;    // written to its streams, not yet acknowledged
  uint64_t rtt_us = 0;             // its smoothed round trip
  uint64_t geschrieben_bytes = 0;  // written in all, since the connection began
  uint64_t bestaetigt_bytes = 0;   // acknowledged in all
};

class Ratenregler {
 public:
  using Uhr = std::chrono::steady_clock;
  // The floor: with the sharpening repeats, a page of dense 12 px text on a 1920 × 1080 screen
  // still reads at 1 Mbit/s one second after it appears (bench-schaerfe: SSIM 0.95 against
  // x264's 0.94); below it a still picture would serve the guests better than a smeared one.
  static constexpr uint32_t boden_bit_s = 1'000'000;
  static constexpr std::chrono::milliseconds takt{500};

  explicit Ratenregler(uint32_t decke_bit_s, uint32_t boden_bit_s = Ratenregler::boden_bit_s)
      : decke_(decke_bit_s), boden_(std::min(boden_bit_s, decke_bit_s)), rate_(decke_bit_s) {}

  // The rate for the next tick, from every guest's state now.
  uint32_t schritt(const std::vector<Gastpfad>& gaeste, Uhr::time_point jetzt);
  uint32_t rate() const { return rate_; }

  // Queued longer than this (the least over `fenster`): the path does not carry what is sent.
  static constexpr double stau_s = 0.25;
  // Under this, and grown by less than `zuwachs_s` since the last tick, the path is quiet and
  // the rate may rise.
  static constexpr double frei_s = 0.08;
  static constexpr double zuwachs_s = 0.02;
  // What a guest's path delivered and its least backlog are judged over this span.
  static constexpr std::chrono::milliseconds fenster{1000};
  // After a cut: its effect shows only once the window holds none of the time before it.
  static constexpr std::chrono::milliseconds halt{1500};

 private:
  struct Probe {
    Uhr::time_point zeit;
    uint64_t gepuffert, geschrieben, bestaetigt;
  };
  struct Verlauf {
    std::deque<Probe> proben;
    uint64_t bei_senkung = 0;  // the backlog at the last cut, until the path was quiet again
  };
  // One guest's judgement at this tick.
  struct Urteil {
    double warte_s = 0;  // least backlog over the window, beyond one round trip, in time
    double jetzt_s = 0;  // the same for the backlog now
    double anteil = 1;   // what its path delivered over what was written, while it queues
    bool stau = false;   // it queues, and more than at the last cut
    bool ruhig = false;  // no queue, none building
    uint16_t id = 0;
  };
  Urteil beurteile(const Gastpfad& g, Verlauf& v, Uhr::time_point jetzt) const;
  uint32_t anstieg();

  uint32_t decke_, boden_;
  uint32_t rate_;
  std::map<uint16_t, Verlauf> verlauf_;
  std::optional<Uhr::time_point> letzte_senkung_;
  std::optional<uint32_t> staurate_;   // what the path carried of the screen when a queue last built
  unsigned proben_an_der_grenze_ = 0;  // rises since then at or above it
};

// The host's own camera goes over the same uplink to every guest, so it follows the same rule: the
// screen's share of its ceiling, times the camera's full rate, never below a rate at which a
// small face still moves (at the screen's floor of 1 of 6 Mbit/s the camera is there too).
inline constexpr uint32_t kamera_boden_bit_s = 150'000;
constexpr uint32_t kamerarate_fuer(uint32_t bildschirmrate, uint32_t decke, uint32_t kamera_voll) {
  if (decke == 0 || bildschirmrate >= decke) return kamera_voll;
  const auto anteil = uint32_t(uint64_t{kamera_voll} * bildschirmrate / decke);
  return std::clamp(anteil, std::min(kamera_boden_bit_s, kamera_voll), kamera_voll);
}

}  // namespace kivra
