#pragma once
// The BLAKE3 tree above 16 KiB chunk groups, for verified streaming.
//
// Answer layout on the wire: the blob size (u64, little-endian), then a pre-order walk of
// the group tree limited to the wanted groups: an inner node as 64 bytes (left and right
// chaining value), a leaf as the group's bytes. The root is the blob's hash: for one group
// the data hashes to it directly, otherwise the top pair does (with the root flag).
// Each piece is checked before it is used, so a wrong byte or a wrong size is caught
// before anything is stored.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kivra_blobs/blake3.hpp"
#include "kivra_laufzeit/fehler.hpp"

namespace kivra_blobs {

using kivra_laufzeit::Ergebnis;

// Size of the left subtree of a node over n > 1 groups: the largest power of two below n.
uint64_t linke_gruppen(uint64_t n);

// Hashes a stream and collects the chaining value of every chunk group on the way.
class Baumhasher {
 public:
  void dazu(std::span<const uint8_t> daten);
  struct Baum {
    Hash wurzel;
    uint64_t groesse = 0;
    std::vector<Hash> gruppen;  // one per group; empty for blobs of at most one group
  };
  Baum fertig();

 private:
  std::vector<uint8_t> puffer_;  // the group being filled (never a finished one)
  std::vector<Hash> gruppen_;
  uint64_t groesse_ = 0;
};

// Root hash from the group values (at least two).
Hash wurzel_aus_gruppen(std::span<const Hash> gruppen);

struct Elternpaar {
  Hash links, rechts;
};
// Every inner node of the tree over these groups in pre-order (n - 1 of them).
std::vector<Elternpaar> elternknoten(std::span<const Hash> gruppen);

// Wanted groups as half-open intervals, ascending and disjoint.
struct Gruppenwahl {
  std::vector<std::pair<uint64_t, uint64_t>> bereiche;
  static Gruppenwahl alle() { return {{{0, UINT64_MAX}}}; }
  static Gruppenwahl ab(uint64_t gruppe) { return {{{gruppe, UINT64_MAX}}}; }
  bool trifft(uint64_t von, uint64_t bis) const;
};

// One step of the walk: an inner node (64 bytes) or the group with this index.
struct Schritt {
  enum class Art { Paar, Gruppe, Ende } art;
  uint64_t gruppe = 0;      // Gruppe: its index
  uint64_t laenge = 0;      // Gruppe: its byte count
  size_t eltern_index = 0;  // Paar: position in `elternknoten`
};

// The sender's walk: which pieces to send in which order.
class Sendeplan {
 public:
  Sendeplan(uint64_t groesse, Gruppenwahl wahl);
  Schritt naechster();

 private:
  struct Knoten {
    uint64_t von, bis;
    size_t index;
  };
  uint64_t groesse_;
  Gruppenwahl wahl_;
  std::vector<Knoten> stapel_;
};

// The receiver's walk: checks each piece against the hash of its place in the tree.
class Pruefer {
 public:
  Pruefer(const Hash& wurzel, uint64_t groesse, Gruppenwahl wahl);
  // What must come next.
  Schritt naechster();
  Ergebnis<void> paar(std::span<const uint8_t, 64> bytes);
  // The group's bytes; on success also its chaining value (for the stored outboard).
  Ergebnis<Hash> gruppe(std::span<const uint8_t> bytes);

 private:
  struct Knoten {
    uint64_t von, bis;
    Hash erwartet;
    bool wurzel;
  };
  uint64_t groesse_;
  Gruppenwahl wahl_;
  std::vector<Knoten> stapel_;
};

}  // namespace kivra_blobs
