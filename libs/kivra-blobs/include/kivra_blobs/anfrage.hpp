#pragma once
// Requests of the blob transfer protocol: one type byte, then the body in the compact
// serialisation (varints, raw 32-byte hashes, sequences as count + items), then the end of
// the fetcher's sending half.
//
// Ranges count 1 KiB chunks: a range set is a list of ascending boundaries, read in pairs
// as half-open intervals; an odd last boundary runs to the end of the blob. A range
// sequence assigns range sets to blobs: each entry advances the blob index by its varint
// (starting at index 0) and gives that blob its set. In a Get, index 0 is the named blob;
// in a GetMany, index i is the i-th hash. Blobs without an entry are not sent.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kivra_blobs/baum.hpp"
#include "kivra_blobs/blake3.hpp"
#include "kivra_laufzeit/fehler.hpp"

namespace kivra_blobs {

enum class Anfrageart : uint8_t { Get = 0, Observe = 1, Push = 8, GetMany = 9 };

inline constexpr size_t hoechste_anfrage_bytes = 1'048'576;  // body limit of Get, Observe, GetMany

using Bereichsmenge = std::vector<uint64_t>;  // chunk boundaries
struct Bereichsfolge {
  std::vector<std::pair<uint64_t, Bereichsmenge>> eintraege;  // (index step, set)
  // The set for blob `index`, or none.
  const Bereichsmenge* fuer(uint64_t index) const;
};

struct Anfrage {
  Anfrageart art = Anfrageart::Get;
  std::vector<Hash> hashes;  // Get: exactly one
  Bereichsfolge bereiche;
};

// A whole blob from chunk `ab_chunk` on (0: all of it).
Bereichsmenge ab_chunk(uint64_t chunk);
// The groups a range set touches.
Gruppenwahl als_gruppen(const Bereichsmenge& menge);

// Get and GetMany only (the fetcher sends nothing else).
std::vector<uint8_t> kodiere_anfrage(const Anfrage& a);
// A type byte the provider serves nothing for: reserved (2..7, above 9), Observe, Push.
bool ist_abgelehnte_art(uint8_t art);
// Body of a Get or GetMany (everything after the type byte).
Ergebnis<Anfrage> dekodiere_anfrage(uint8_t art, std::span<const uint8_t> koerper);

}  // namespace kivra_blobs
