/*
 * Hashes a stream into one chaining value per group and joins these into a binary tree, then walks
 * that tree to decide what to send and to check what arrives. Sendeplan and Pruefer split ranges
 * with the same linke_gruppen and visit nodes parent first, left before right, so both sides agree
 * on the order without sending positions. Pruefer starts from the root hash alone; each accepted
 * pair supplies the expected hashes for the two nodes below it.
 */
#include "kivra_blobs/baum.hpp"

#include "blake3_intern.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kivra_blobs {

using kivra_laufzeit::fehler;

// Largest power of two strictly below n, so the left subtree is full: 5 gives 4, 4 gives 2. Needs
// n of at least 2.
uint64_t linke_gruppen(uint64_t n) { return std::bit_floor(n - 1); }

void Baumhasher::dazu(std::span<const uint8_t> daten) {
  groesse_ += daten.size();
  size_t pos = 0;
  while (pos < daten.size()) {
    if (puffer_.size() == gruppe_bytes) {
      // more input follows, so the buffered group is not the last one
      gruppen_.push_back(gruppen_cv(puffer_, gruppen_.size()));
      puffer_.clear();
    }
    if (puffer_.empty() && daten.size() - pos > gruppe_bytes) {
      // The -1 keeps at least one byte back: with exactly three groups left, k is 2 and the third
      // goes to the buffer, since it may be the last.
      size_t k = std::min<size_t>((daten.size() - pos - 1) / gruppe_bytes, 16);
      size_t alt = gruppen_.size();
      gruppen_.resize(alt + k);
      intern::volle_gruppen_cvs(daten.data() + pos, k, alt, gruppen_[alt].data());
      pos += k * gruppe_bytes;
      continue;
    }
    size_t nimm = std::min(gruppe_bytes - puffer_.size(), daten.size() - pos);
    puffer_.insert(puffer_.end(), daten.begin() + static_cast<ptrdiff_t>(pos),
                   daten.begin() + static_cast<ptrdiff_t>(pos + nimm));
    pos += nimm;
  }
}

Baumhasher::Baum Baumhasher::fertig() {
  Baum b;
  b.groesse = groesse_;
  // No closed group means all input is still in the buffer. That single group is itself the root,
  // so it takes the plain hash and gruppen stays empty.
  if (gruppen_.empty()) {
    b.wurzel = blake3(puffer_);
    return b;
  }
  gruppen_.push_back(gruppen_cv(puffer_, gruppen_.size()));
  b.wurzel = wurzel_aus_gruppen(gruppen_);
  b.gruppen = std::move(gruppen_);
  return b;
}

namespace {
Hash teilbaum(std::span<const Hash> g, bool wurzel) {
  if (g.size() == 1) return g[0];
  uint64_t links = linke_gruppen(g.size());
  return eltern_cv(teilbaum(g.first(links), false), teilbaum(g.subspan(links), false), wurzel);
}

// Appends the pairs in pre-order. The slot is claimed before the recursion so the parent precedes
// its children, and filled by index once both hashes are known.
Hash sammle(std::span<const Hash> g, std::vector<Elternpaar>& aus) {
  if (g.size() == 1) return g[0];
  size_t index = aus.size();
  aus.emplace_back();
  uint64_t links = linke_gruppen(g.size());
  Hash l = sammle(g.first(links), aus);
  Hash r = sammle(g.subspan(links), aus);
  aus[index] = {l, r};
  return eltern_cv(l, r, false);
}
}  // namespace

Hash wurzel_aus_gruppen(std::span<const Hash> gruppen) { return teilbaum(gruppen, true); }

std::vector<Elternpaar> elternknoten(std::span<const Hash> gruppen) {
  std::vector<Elternpaar> aus;
  if (gruppen.size() < 2) return aus;
  aus.reserve(gruppen.size() - 1);
  sammle(gruppen, aus);
  return aus;
}

bool Gruppenwahl::trifft(uint64_t von, uint64_t bis) const {
  // Half-open ranges: [2,4) does not meet [4,8), because 4 < 4 is false.
  for (auto& [a, b] : bereiche)
    if (a < bis && von < b) return true;
  return false;
}

Sendeplan::Sendeplan(uint64_t groesse, Gruppenwahl wahl) : groesse_(groesse), wahl_(std::move(wahl)) {
  stapel_.push_back({0, gruppen_anzahl(groesse), 0});
}

Schritt Sendeplan::naechster() {
  while (!stapel_.empty()) {
    Knoten k = stapel_.back();
    stapel_.pop_back();
    // Dropping a node here skips its whole subtree, as its children are pushed only further down.
    if (!wahl_.trifft(k.von, k.bis)) continue;
    if (k.bis - k.von == 1) {
      uint64_t start = k.von * gruppe_bytes;
      return {Schritt::Art::Gruppe, k.von, std::min<uint64_t>(gruppe_bytes, groesse_ - start), 0};
    }
    uint64_t mitte = k.von + linke_gruppen(k.bis - k.von);
    // the left subtree's inner nodes follow this one; the right's come after them
    stapel_.push_back({mitte, k.bis, k.index + (mitte - k.von)});
    stapel_.push_back({k.von, mitte, k.index + 1});
    return {Schritt::Art::Paar, 0, 0, k.index};
  }
  return {Schritt::Art::Ende};
}

Pruefer::Pruefer(const Hash& wurzel, uint64_t groesse, Gruppenwahl wahl) : groesse_(groesse), wahl_(std::move(wahl)) {
  stapel_.push_back({0, gruppen_anzahl(groesse), wurzel, true});
}

// Discards unselected subtrees, then only peeks: repeated calls give the same step until paar or
// gruppe consumes the node.
Schritt Pruefer::naechster() {
  while (!stapel_.empty() && !wahl_.trifft(stapel_.back().von, stapel_.back().bis)) stapel_.pop_back();
  if (stapel_.empty()) return {Schritt::Art::Ende};
  const Knoten& k = stapel_.back();
  if (k.bis - k.von == 1) {
    uint64_t start = k.von * gruppe_bytes;
    return {Schritt::Art::Gruppe, k.von, std::min<uint64_t>(gruppe_bytes, groesse_ - start), 0};
  }
  return {Schritt::Art::Paar};
}

Ergebnis<void> Pruefer::paar(std::span<const uint8_t, 64> bytes) {
  if (naechster().art != Schritt::Art::Paar) return fehler("Baumknoten an falscher Stelle");
  Knoten k = stapel_.back();
  // The node is removed before its hash is compared, so a failed pair cannot be retried on this
  // object.
  stapel_.pop_back();
  Hash l, r;
  std::memcpy(l.data(), bytes.data(), 32);
  std::memcpy(r.data(), bytes.data() + 32, 32);
  if (eltern_cv(l, r, k.wurzel) != k.erwartet) return fehler("Baumknoten passt nicht zum Hash");
  uint64_t mitte = k.von + linke_gruppen(k.bis - k.von);
  stapel_.push_back({mitte, k.bis, r, false});
  stapel_.push_back({k.von, mitte, l, false});
  return {};
}

Ergebnis<Hash> Pruefer::gruppe(std::span<const uint8_t> bytes) {
  Schritt s = naechster();
  if (s.art != Schritt::Art::Gruppe || bytes.size() != s.laenge) return fehler("Datenstück an falscher Stelle");
  Knoten k = stapel_.back();
  stapel_.pop_back();
  // A lone group is the root and hashes as such; otherwise its position k.von enters the hash, so
  // equal bytes at another index do not match.
  Hash cv = k.wurzel ? blake3(bytes) : gruppen_cv(bytes, k.von);
  if (cv != k.erwartet) return fehler("Datenstück passt nicht zum Hash");
  return cv;
}

}  // namespace kivra_blobs
