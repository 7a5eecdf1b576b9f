/*
 * Turns blob requests into bytes and back, and translates their chunk ranges into the group ranges
 * that the sending walk uses. Decoding runs through one cursor with a sticky error flag, so
 * several numbers can be read before the flag is tested. Counts are held against the bytes left
 * before memory is sized by them.
 */
#include "kivra_blobs/anfrage.hpp"

#include <cstring>

#include "kivra_blobs/sammlung.hpp"

namespace kivra_blobs {

using kivra_laufzeit::fehler;

// Steps add up to blob indices: steps 0, 2, 1 address blobs 0, 2 and 3, so index 1 stops at 2 and
// yields null. The pointer refers into `eintraege` and lasts only as long as that vector is
// unchanged.
const Bereichsmenge* Bereichsfolge::fuer(uint64_t index) const {
  uint64_t pos = 0;
  for (auto& [schritt, menge] : eintraege) {
    pos += schritt;
    if (pos == index) return &menge;
    if (pos > index) break;
  }
  return nullptr;
}

Bereichsmenge ab_chunk(uint64_t chunk) { return {chunk}; }

Gruppenwahl als_gruppen(const Bereichsmenge& menge) {
  Gruppenwahl w;
  for (size_t i = 0; i < menge.size(); i += 2) {
    uint64_t von = menge[i] / gruppe_chunks;
    uint64_t bis = UINT64_MAX;
    // Start rounds down and end rounds up, so partly touched groups count whole: {5, 20} becomes
    // groups [0, 2).
    if (i + 1 < menge.size()) bis = menge[i + 1] / gruppe_chunks + (menge[i + 1] % gruppe_chunks ? 1 : 0);
    w.bereiche.emplace_back(von, bis);
  }
  return w;
}

namespace {

void schreibe_menge(std::vector<uint8_t>& aus, const Bereichsmenge& m) {
  schreibe_varint(aus, m.size());
  for (uint64_t g : m) schreibe_varint(aus, g);
}

struct Leser {
  std::span<const uint8_t> d;
  size_t pos = 0;
  bool kaputt = false;
  uint64_t zahl() {
    auto v = lies_varint(d.subspan(pos));
    if (!v) {
      kaputt = true;
      // This 0 is no value; callers must check `kaputt` before using it.
      return 0;
    }
    pos += v->laenge;
    return v->wert;
  }
  bool hash(Hash& h) {
    if (d.size() - pos < 32) return kaputt = true, false;
    std::memcpy(h.data(), d.data() + pos, 32);
    pos += 32;
    return true;
  }
  size_t rest() const { return d.size() - pos; }
};

Ergebnis<Bereichsfolge> lies_folge(Leser& l) {
  Bereichsfolge f;
  uint64_t n = l.zahl();
  // every entry takes at least two bytes, so a larger count cannot be true
  if (l.kaputt || n > l.rest() / 2 + 1) return fehler("Bereichsfolge unlesbar");
  uint64_t pos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t schritt = l.zahl();
    uint64_t k = l.zahl();
    if (l.kaputt || k > l.rest()) return fehler("Bereichsfolge unlesbar");
    // Rejects a wrapping index, and a zero step after the first entry, which would name the same
    // blob twice.
    if (pos + schritt < pos || (i > 0 && schritt == 0)) return fehler("Bereichsfolge ungültig");
    pos += schritt;
    Bereichsmenge m;
    m.reserve(k);
    for (uint64_t j = 0; j < k; ++j) {
      uint64_t g = l.zahl();
      if (l.kaputt) return fehler("Bereichsfolge unlesbar");
      if (!m.empty() && g <= m.back()) return fehler("Bereichsgrenzen nicht aufsteigend");
      m.push_back(g);
    }
    f.eintraege.emplace_back(schritt, std::move(m));
  }
  return f;
}

}  // namespace

std::vector<uint8_t> kodiere_anfrage(const Anfrage& a) {
  std::vector<uint8_t> aus;
  aus.push_back(static_cast<uint8_t>(a.art));
  // A Get carries no count, so `hashes` must hold exactly one. A whole-blob Get takes 37 bytes:
  // type, 32 for the hash, then 1, 0, 1, 0.
  if (a.art == Anfrageart::GetMany) schreibe_varint(aus, a.hashes.size());
  for (auto& h : a.hashes) aus.insert(aus.end(), h.begin(), h.end());
  schreibe_varint(aus, a.bereiche.eintraege.size());
  for (auto& [schritt, menge] : a.bereiche.eintraege) {
    schreibe_varint(aus, schritt);
    schreibe_menge(aus, menge);
  }
  return aus;
}

bool ist_abgelehnte_art(uint8_t art) { return art != 0 && art != 9; }

Ergebnis<Anfrage> dekodiere_anfrage(uint8_t art, std::span<const uint8_t> koerper) {
  if (ist_abgelehnte_art(art)) return fehler(fmt::format("Anfrageart {} wird nicht bedient", art));
  if (koerper.size() > hoechste_anfrage_bytes) return fehler("Anfrage zu gross");
  Leser l{koerper};
  Anfrage a;
  a.art = static_cast<Anfrageart>(art);
  uint64_t n = 1;
  if (a.art == Anfrageart::GetMany) {
    n = l.zahl();
    // Bounds the resize below by the body's real length.
    if (l.kaputt || n > l.rest() / 32) return fehler("Hashliste unlesbar");
  }
  a.hashes.resize(n);
  for (auto& h : a.hashes)
    if (!l.hash(h)) return fehler("Hash unvollständig");
  auto f = lies_folge(l);
  if (!f) return fehler(std::move(f.error()));
  a.bereiche = std::move(*f);
  if (l.rest() != 0) return fehler("Bytes nach dem Ende der Anfrage");
  return a;
}

}  // namespace kivra_blobs
