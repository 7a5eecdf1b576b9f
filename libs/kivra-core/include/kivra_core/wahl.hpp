#pragma once
// The receiver's in-order delivery buffer. A sender carries the units of one source and track on
// a series of streams numbered by Kopf.folge; Wahl delivers the current stream's units at once,
// holds later streams that begin with a keyframe, continues with them when the current stream
// ends, gives the current stream up when the held data runs more than 0.3 s ahead of it, and
// reports every discard. Owned by one receive task; no lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <kivra_core/einheit.hpp>

namespace kivra_core {

// A unit or a whole stream of this number was discarded.
struct Verworfen {
  uint64_t folge = 0;
  bool operator==(const Verworfen&) const = default;
};

struct Lieferung {
  uint16_t quelle = 0;
  Spur spur = Spur::Bildschirm;
  std::variant<Einheit, Verworfen> inhalt;  // the unit to decode now, moved out of Wahl
  bool operator==(const Lieferung&) const = default;
};

struct Gehalten {
  std::vector<Einheit> einheiten;  // arrival order; the first is a keyframe
  bool fertig = false;             // the stream has already ended
};

struct Spurstand {
  struct Aktuell {
    uint64_t folge = 0;
    uint64_t zeit = 0;  // µs, sender's clock, of the latest delivered unit
  };
  std::optional<Aktuell> aktuell;  // absent: idle
  uint64_t wartegrenze = 300000;   // µs the held data may run ahead of the current stream
  uint64_t naechste = 0;           // the lowest stream number still accepted
  // Stream 2^64−1 is behind us: naechste would be 2^64, which u64 cannot hold (and wrapping to
  // 0 would reopen every stream), so this flag stands for it and nothing is accepted any more.
  bool erschoepft = false;
  std::map<uint64_t, Gehalten> wartend;
  size_t gehaltene_einheiten = 0;
  size_t gehaltene_bytes = 0;  // NAL bytes of all held units
};

// What one source and track may hold back, and what all of them together may. A peer that sends
// later streams whose time stamps never run ahead would otherwise make Wahl hold units without
// bound, and a host may name up to 2^16 sources; past a track's limit its current stream is given
// up exactly as when the held data runs too far ahead, past the shared one that of the track
// holding the most. Far above what 0.3 s of real video needs (a 6 Mbit/s screen: about 225 KB,
// a keyframe a few hundred KB): the shared budget is two tracks at their own limit.
struct Wahlgrenzen {
  size_t einheiten = 512;
  size_t bytes = 32 * 1024 * 1024;
  size_t gesamt_einheiten = 2048;
  size_t gesamt_bytes = 64 * 1024 * 1024;
};

class Wahl {
 public:
  explicit Wahl(Wahlgrenzen grenzen = {}) : grenzen_(grenzen) {}

  // A unit of stream `folge` arrived. Creates the state on first use.
  std::vector<Lieferung> reihe_einheit_ein(uint16_t quelle, Spur spur, uint64_t folge, Einheit einheit);
  // Stream `folge` has ended. Without a state for the key nothing happens.
  std::vector<Lieferung> ueberspringe_einheit(uint16_t quelle, Spur spur, uint64_t folge);
  // The source and track are gone: their state and held units are dropped.
  void entferne_spur(uint16_t quelle, Spur spur);

  const Spurstand* stand(uint16_t quelle, Spur spur) const;
  // Units and NAL bytes held across every source and track.
  size_t gehaltene_einheiten() const { return gehaltene_einheiten_; }
  size_t gehaltene_bytes() const { return gehaltene_bytes_; }

 private:
  void verbuche(const Spurstand& s, size_t einheiten_vorher, size_t bytes_vorher);
  void bleibe_im_budget(std::vector<Lieferung>& liste);

  Wahlgrenzen grenzen_;
  std::map<std::pair<uint16_t, Spur>, Spurstand> staende_;
  size_t gehaltene_einheiten_ = 0;
  size_t gehaltene_bytes_ = 0;
};

}  // namespace kivra_core
