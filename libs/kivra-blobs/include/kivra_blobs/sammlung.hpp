#pragma once
// What of the store reaches other devices besides the transfer: unsigned varints, hash
// sequences and the `Sammlung` (a collection: a names blob plus a hash sequence).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivra_blobs/blake3.hpp"
#include "kivra_laufzeit/fehler.hpp"

namespace kivra_blobs {

using kivra_laufzeit::Ergebnis;

// Little-endian base 128, at most 10 bytes for 64 bits.
void schreibe_varint(std::vector<uint8_t>& aus, uint64_t wert);
struct Varint {
  uint64_t wert;
  size_t laenge;
};
// None when the bytes end inside the varint or it is longer than 10 bytes / above 64 bits.
std::optional<Varint> lies_varint(std::span<const uint8_t> daten);

std::vector<uint8_t> baue_hashfolge(std::span<const Hash> hashes);
// Refuses a length that is not a multiple of 32.
Ergebnis<std::vector<Hash>> lies_hashfolge(std::span<const uint8_t> daten);

inline constexpr std::string_view sammlung_kopf = "CollectionV0.";

// The names blob: header, count, then each name with its length.
std::vector<uint8_t> baue_namensblob(std::span<const std::string> namen);
// Reads the 13 header bytes without comparing them; names must be UTF-8.
Ergebnis<std::vector<std::string>> lies_namensblob(std::span<const uint8_t> daten);

using Eintraege = std::vector<std::pair<std::string, Hash>>;
// Pairs the names with root entries 1..n. Errors: "empty hash seq",
// "names and links length mismatch", or the names decoder's own text.
Ergebnis<Eintraege> lies_sammlung(std::span<const Hash> wurzel, std::span<const uint8_t> namensblob);

}  // namespace kivra_blobs
