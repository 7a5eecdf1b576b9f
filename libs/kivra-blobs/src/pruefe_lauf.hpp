#pragma once
// Checking a run of a received walk, shared by the single fetch and GetMany.

#include <span>

#include "kivra_blobs/baum.hpp"
#include "kivra_laufzeit/fehler.hpp"

namespace kivra_blobs {

// Checks the pieces of `bytes` in the walk's order against their place in the tree and hands each
// checked group to `bei_gruppe(schritt, bytes, chaining value)`, which may refuse it. Returns how
// many bytes were used. `bis_zum_ende`: the run must hold the rest of the walk exactly; otherwise
// it stops where the bytes run out, before a piece cut off at the end (the stream broke), leaving
// that piece for nobody.
template <class BeiGruppe>
Ergebnis<size_t> pruefe_lauf(Pruefer& pruefer, std::span<const uint8_t> bytes, bool bis_zum_ende,
                             BeiGruppe&& bei_gruppe) {
  size_t pos = 0;
  for (;;) {
    if (!bis_zum_ende && pos == bytes.size()) return pos;
    Schritt s = pruefer.naechster();
    if (s.art == Schritt::Art::Ende) {
      if (pos != bytes.size()) return kivra_laufzeit::fehler("Mehr Daten als der Baum fasst");
      return pos;
    }
    size_t n = s.art == Schritt::Art::Paar ? 64 : s.laenge;
    if (bytes.size() - pos < n) {
      if (bis_zum_ende) return kivra_laufzeit::fehler("Antwort unvollständig");
      return pos;
    }
    auto stueck = bytes.subspan(pos, n);
    pos += n;
    if (s.art == Schritt::Art::Paar) {
      if (auto r = pruefer.paar(stueck.template first<64>()); !r) return kivra_laufzeit::fehler(std::move(r.error()));
      continue;
    }
    auto cv = pruefer.gruppe(stueck);
    if (!cv) return kivra_laufzeit::fehler(std::move(cv.error()));
    if (auto r = bei_gruppe(s, stueck, *cv); !r) return kivra_laufzeit::fehler(std::move(r.error()));
  }
}

}  // namespace kivra_blobs
