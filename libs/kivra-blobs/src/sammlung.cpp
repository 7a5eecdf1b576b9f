/*
 * Converts collections between memory and bytes: a hash sequence is 32-byte hashes back to back,
 * and a names blob is a fixed header, a varint count and then length-prefixed names. lies_sammlung
 * joins both: hash 0 of the sequence is left for the names blob, and name i belongs to hash i + 1.
 * The functions share no state, and the readers report malformed input as an error or nullopt.
 */
#include "kivra_blobs/sammlung.hpp"

#include <cstring>

#include <kivra_laufzeit/utf8.hpp>

namespace kivra_blobs {

using kivra_laufzeit::fehler;

void schreibe_varint(std::vector<uint8_t>& aus, uint64_t wert) {
  while (wert >= 0x80) {
    // The cast keeps the low seven bits, and the set top bit says that more follow: 300 becomes AC
    // 02.
    aus.push_back(static_cast<uint8_t>(wert | 0x80));
    wert >>= 7;
  }
  aus.push_back(static_cast<uint8_t>(wert));
}

std::optional<Varint> lies_varint(std::span<const uint8_t> daten) {
  uint64_t wert = 0;
  // Ten bytes are the limit: nine carry 63 bits, so the tenth may add only bit 63. Input that ends
  // while the top bit is still set gives nullopt.
  for (size_t i = 0; i < daten.size() && i < 10; ++i) {
    uint64_t teil = daten[i] & 0x7F;
    if (i == 9 && teil > 1) return std::nullopt;  // more than 64 bits
    wert |= teil << (7 * i);
    if ((daten[i] & 0x80) == 0) return Varint{wert, i + 1};
  }
  return std::nullopt;
}

std::vector<uint8_t> baue_hashfolge(std::span<const Hash> hashes) {
  std::vector<uint8_t> aus(hashes.size() * 32);
  for (size_t i = 0; i < hashes.size(); ++i) std::memcpy(aus.data() + 32 * i, hashes[i].data(), 32);
  return aus;
}

Ergebnis<std::vector<Hash>> lies_hashfolge(std::span<const uint8_t> daten) {
  if (daten.size() % 32 != 0)
    return fehler(fmt::format("Hashfolge mit {} Bytes ist kein Vielfaches von 32", daten.size()));
  std::vector<Hash> aus(daten.size() / 32);
  for (size_t i = 0; i < aus.size(); ++i) std::memcpy(aus[i].data(), daten.data() + 32 * i, 32);
  return aus;
}

std::vector<uint8_t> baue_namensblob(std::span<const std::string> namen) {
  std::vector<uint8_t> aus(sammlung_kopf.begin(), sammlung_kopf.end());
  schreibe_varint(aus, namen.size());
  for (auto& n : namen) {
    schreibe_varint(aus, n.size());
    aus.insert(aus.end(), n.begin(), n.end());
  }
  return aus;
}

Ergebnis<std::vector<std::string>> lies_namensblob(std::span<const uint8_t> daten) {
  if (daten.size() < sammlung_kopf.size()) return fehler("Namensliste zu kurz");
  size_t pos = sammlung_kopf.size();
  auto anzahl = lies_varint(daten.subspan(pos));
  if (!anzahl) return fehler("Namensliste: Anzahl unlesbar");
  pos += anzahl->laenge;
  // every name takes at least its length byte, so a larger count cannot be true
  if (anzahl->wert > daten.size() - pos) return fehler("Namensliste: Anzahl zu gross");
  std::vector<std::string> namen;
  namen.reserve(anzahl->wert);
  for (uint64_t i = 0; i < anzahl->wert; ++i) {
    auto laenge = lies_varint(daten.subspan(pos));
    if (!laenge) return fehler("Namensliste: Namenslänge unlesbar");
    pos += laenge->laenge;
    // Compared with what is left instead of adding to pos, as a huge length could wrap the sum;
    // pos never passes the end, so the subtraction cannot wrap.
    if (laenge->wert > daten.size() - pos) return fehler("Namensliste: Name reicht über das Ende");
    std::string name(reinterpret_cast<const char*>(daten.data() + pos), laenge->wert);
    if (!kivra_laufzeit::utf8::gueltig(name)) return fehler("Namensliste: Name ist kein UTF-8");
    pos += laenge->wert;
    namen.push_back(std::move(name));
  }
  // bytes after the last name are left alone, as other writers may append fields
  return namen;
}

Ergebnis<Eintraege> lies_sammlung(std::span<const Hash> wurzel, std::span<const uint8_t> namensblob) {
  if (wurzel.empty()) return fehler("empty hash seq");
  auto namen = lies_namensblob(namensblob);
  if (!namen) return fehler(std::move(namen.error()));
  // Two names need three hashes, the extra one being the names blob at index 0.
  if (namen->size() + 1 != wurzel.size()) return fehler("names and links length mismatch");
  Eintraege aus;
  aus.reserve(namen->size());
  for (size_t i = 0; i < namen->size(); ++i) aus.emplace_back(std::move((*namen)[i]), wurzel[i + 1]);
  return aus;
}

}  // namespace kivra_blobs
