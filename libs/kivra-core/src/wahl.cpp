/*
 * Puts the streams of each source and track into ascending order. Units of the current stream are
 * delivered at once, and those of later streams wait in wartend until ueberspringe_einheit ends
 * the current one or a limit makes gib_auf drop it. Each Spurstand counts what it holds, and Wahl
 * keeps totals over the tracks, so a change to a track must be followed by verbuche. Held units
 * exist only while a stream is current.
 */
#include <kivra_core/wahl.hpp>

#include <algorithm>
#include <limits>

namespace kivra_core {

namespace {

size_t nal_bytes(const Einheit& e) {
  size_t n = 0;
  for (const auto& nalu : e.nalus) n += nalu.size();
  return n;
}

// Results of one call, each carrying the call's source and track.
struct Ausgabe {
  uint16_t quelle;
  Spur spur;
  std::vector<Lieferung> liste;

  // Built in place: moving a finished Lieferung trips GCC 12's maybe-uninitialized check.
  Lieferung& neu() {
    Lieferung& l = liste.emplace_back();
    l.quelle = quelle;
    l.spur = spur;
    return l;
  }
  void einheit(Einheit e) { neu().inhalt.emplace<Einheit>(std::move(e)); }
  void verworfen(uint64_t f) { neu().inhalt.emplace<Verworfen>(Verworfen{f}); }
};

// naechste = f + 1 without wrapping.
void naechste_nach(Spurstand& s, uint64_t f) {
  // The highest number has no successor, so a flag closes the track and abgelehnt then refuses
  // every stream.
  if (f == std::numeric_limits<uint64_t>::max()) s.erschoepft = true;
  else s.naechste = f + 1;
}

bool abgelehnt(const Spurstand& s, uint64_t f) { return s.erschoepft || f < s.naechste; }

Gehalten nimm_heraus(Spurstand& s, std::map<uint64_t, Gehalten>::iterator it) {
  // Lowers the counters by exactly what leaves wartend. The sizes are taken from g, because the
  // entry is moved from and erased by then.
  Gehalten g = std::move(it->second);
  s.wartend.erase(it);
  s.gehaltene_einheiten -= g.einheiten.size();
  for (const auto& e : g.einheiten) s.gehaltene_bytes -= nal_bytes(e);
  return g;
}

// Runs only while idle: delivers held streams from the lowest number until one has not ended.
void leere_aus(Spurstand& s, Ausgabe& aus) {
  // With 5 (ended), 7 (open) and 9 held, this delivers 5 and 7, makes 7 current and leaves 9
  // waiting.
  while (!s.wartend.empty()) {
    uint64_t k = s.wartend.begin()->first;
    Gehalten g = nimm_heraus(s, s.wartend.begin());
    s.naechste = k;
    uint64_t letzte_zeit = g.einheiten.empty() ? 0 : g.einheiten.back().zeit;
    for (auto& e : g.einheiten) aus.einheit(std::move(e));
    if (g.fertig) {
      naechste_nach(s, k);
      continue;
    }
    s.aktuell = Spurstand::Aktuell{k, letzte_zeit};
    return;
  }
}

void gib_auf(Spurstand& s, Ausgabe& aus) {
  // Needs a current stream and at least one held one. With 4 current and 5, 6 and 8 held, it
  // reports 4, 5 and 6 as dropped and goes on with 8.
  uint64_t a = s.aktuell->folge;
  uint64_t u = s.wartend.rbegin()->first;
  aus.verworfen(a);
  while (s.wartend.begin()->first < u) {
    aus.verworfen(s.wartend.begin()->first);
    nimm_heraus(s, s.wartend.begin());
  }
  s.aktuell.reset();
  s.naechste = u;
  leere_aus(s, aus);
}

std::vector<Lieferung> reihe_ein(Spurstand& s, const Wahlgrenzen& grenzen, uint16_t quelle, Spur spur, uint64_t f,
                                 Einheit e) {
  Ausgabe aus{quelle, spur, {}};
  if (abgelehnt(s, f)) {
    aus.verworfen(f);
    return std::move(aus.liste);
  }
  if (!s.aktuell) {
    if (!e.keyframe) {
      // A stream cannot start without a keyframe. Moving past f also refuses the rest of that
      // stream.
      naechste_nach(s, f);
      aus.verworfen(f);
    } else {
      s.naechste = f;
      s.aktuell = Spurstand::Aktuell{f, e.zeit};
      aus.einheit(std::move(e));
    }
    return std::move(aus.liste);
  }
  if (f == s.aktuell->folge) {
    s.aktuell->zeit = e.zeit;
    aus.einheit(std::move(e));
    return std::move(aus.liste);
  }
  // f > aktuell: a later stream.
  auto it = s.wartend.try_emplace(f).first;
  // An empty entry was created just now, so its first unit must be a keyframe. Removing it again
  // keeps the rule that held streams have at least one unit, which back() below relies on.
  if (it->second.einheiten.empty() && !e.keyframe) {
    s.wartend.erase(it);
    aus.verworfen(f);
    return std::move(aus.liste);
  }
  s.gehaltene_einheiten += 1;
  // Counted before the move, which may leave e without its data.
  s.gehaltene_bytes += nal_bytes(e);
  it->second.einheiten.push_back(std::move(e));

  uint64_t vorne = 0;
  for (const auto& [k, g] : s.wartend) vorne = std::max(vorne, g.einheiten.back().zeit);
  // Unsigned difference, 0 when the held data is behind.
  uint64_t vorsprung = vorne > s.aktuell->zeit ? vorne - s.aktuell->zeit : 0;
  if (vorsprung > s.wartegrenze || s.gehaltene_einheiten > grenzen.einheiten || s.gehaltene_bytes > grenzen.bytes)
    gib_auf(s, aus);
  return std::move(aus.liste);
}

}  // namespace

std::vector<Lieferung> Wahl::reihe_einheit_ein(uint16_t quelle, Spur spur, uint64_t f, Einheit e) {
  Spurstand& s = staende_[{quelle, spur}];
  // The counts from before the change let verbuche replace this track's old share of the totals.
  const size_t einheiten = s.gehaltene_einheiten, bytes = s.gehaltene_bytes;
  auto liste = reihe_ein(s, grenzen_, quelle, spur, f, std::move(e));
  verbuche(s, einheiten, bytes);
  bleibe_im_budget(liste);
  return liste;
}

std::vector<Lieferung> Wahl::ueberspringe_einheit(uint16_t quelle, Spur spur, uint64_t f) {
  auto it = staende_.find({quelle, spur});
  if (it == staende_.end()) return {};
  Spurstand& s = it->second;
  const size_t einheiten = s.gehaltene_einheiten, bytes = s.gehaltene_bytes;
  Ausgabe aus{quelle, spur, {}};
  if (s.aktuell && s.aktuell->folge == f) {
    s.aktuell.reset();
    naechste_nach(s, f);
    leere_aus(s, aus);
  } else if (auto w = s.wartend.find(f); w != s.wartend.end()) {
    // A held stream that has ended stays in place; the mark lets leere_aus go on past it later.
    w->second.fertig = true;
  }
  verbuche(s, einheiten, bytes);
  return std::move(aus.liste);
}

void Wahl::entferne_spur(uint16_t quelle, Spur spur) {
  auto it = staende_.find({quelle, spur});
  if (it == staende_.end()) return;
  // The shares must be deducted while the entry still exists.
  gehaltene_einheiten_ -= it->second.gehaltene_einheiten;
  gehaltene_bytes_ -= it->second.gehaltene_bytes;
  staende_.erase(it);
}

void Wahl::verbuche(const Spurstand& s, size_t einheiten_vorher, size_t bytes_vorher) {
  // Subtracting first cannot go below zero, as the total contains the old share: 10 − 4 + 1 = 7.
  gehaltene_einheiten_ = gehaltene_einheiten_ - einheiten_vorher + s.gehaltene_einheiten;
  gehaltene_bytes_ = gehaltene_bytes_ - bytes_vorher + s.gehaltene_bytes;
}

// Over the shared budget, the track holding the most gives up its current stream for its newest
// held one, as under its own limit: its receiver stops the dropped streams and goes on from a
// keyframe, the others keep playing.
void Wahl::bleibe_im_budget(std::vector<Lieferung>& liste) {
  // gib_auf leaves the chosen track with nothing held, so each round empties one track and the
  // loop ends.
  while (gehaltene_einheiten_ > grenzen_.gesamt_einheiten || gehaltene_bytes_ > grenzen_.gesamt_bytes) {
    auto groesster = staende_.end();
    for (auto it = staende_.begin(); it != staende_.end(); ++it) {
      if (it->second.wartend.empty()) continue;
      // Bytes decide and the unit count breaks ties; on a full tie the earlier track stays chosen.
      if (groesster == staende_.end() ||
          std::pair(it->second.gehaltene_bytes, it->second.gehaltene_einheiten) >
              std::pair(groesster->second.gehaltene_bytes, groesster->second.gehaltene_einheiten))
        groesster = it;
    }
    if (groesster == staende_.end()) return;
    Spurstand& s = groesster->second;
    const size_t einheiten = s.gehaltene_einheiten, bytes = s.gehaltene_bytes;
    // The list is moved in and back out, so these results follow the earlier ones, under their own
    // source and track.
    Ausgabe aus{groesster->first.first, groesster->first.second, std::move(liste)};
    gib_auf(s, aus);
    verbuche(s, einheiten, bytes);
    liste = std::move(aus.liste);
  }
}

const Spurstand* Wahl::stand(uint16_t quelle, Spur spur) const {
  auto it = staende_.find({quelle, spur});
  return it == staende_.end() ? nullptr : &it->second;
}

}  // namespace kivra_core
