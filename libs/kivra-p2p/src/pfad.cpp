/*
 * Keeps a bounded table of the peer's UDP addresses and decides from events and the time passed in
 * which ones to ping and where packets go. Addresses are normalised on entry, so each has one
 * record. A due ping stores its transaction id in the record, and the matching pong confirms it
 * and sets its round trip, which the target choice then uses. Time differences are unsigned, so
 * jetzt_us must come from one clock that does not run backwards.
 */
#include "pfad.hpp"

#include <algorithm>

namespace kivra_p2p {

asio::ip::udp::endpoint normiert(const asio::ip::udp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), e.port()};
  return e;
}

// The variant's type decides: a string is the relay's URL, an endpoint a direct path. No
// selection, or an id that is not in the list, gives Unklar.
Wegart aktuelle_wegart(const Pfadstand& s) {
  if (!s.ausgewaehlt) return Wegart::Unklar;
  for (auto& p : s.pfade)
    if (p.id == *s.ausgewaehlt)
      return std::holds_alternative<std::string>(p.adresse) ? Wegart::PerRelay : Wegart::Direkt;
  return Wegart::Unklar;
}

Pfadliste::Eintrag* Pfadliste::finde(const asio::ip::udp::endpoint& a) {
  for (auto& e : e_)
    if (e.adresse == a) return &e;
  return nullptr;
}

void Pfadliste::kandidat(const asio::ip::udp::endpoint& roh) {
  auto a = normiert(roh);
  if (a.port() == 0 || a.address().is_unspecified() || finde(a)) return;
  if (e_.size() >= max_kandidaten) {
    // Make room by forgetting an unconfirmed candidate that never answered.
    auto it = std::find_if(e_.begin(), e_.end(), [](const Eintrag& e) { return e.bestaetigt_us == 0 && !e.gehoert; });
    // With every record heard from or once confirmed, the newcomer is dropped and the table stays
    // as it is.
    if (it == e_.end()) return;
    e_.erase(it);
  }
  Eintrag e;
  // Ids start at 1 and are not reused after an eviction; 0 belongs to the relay.
  e.id = naechste_id_++;
  e.adresse = a;
  e_.push_back(e);
}

void Pfadliste::gehoert(const asio::ip::udp::endpoint& roh, uint64_t) {
  auto a = normiert(roh);
  kandidat(a);
  // Looked up again because a full table may have refused the address.
  if (auto* e = finde(a)) e->gehoert = true;
}

bool Pfadliste::pong(const asio::ip::udp::endpoint& roh, const std::array<uint8_t, 8>& tx, uint64_t jetzt_us) {
  auto* e = finde(normiert(roh));
  // Only the latest ping's id is kept, so a late pong to an earlier ping is refused, and so is a
  // duplicate, since the first match clears it.
  if (!e || !e->offen || *e->offen != tx) return false;
  e->offen.reset();
  e->rtt_us = jetzt_us - e->letzter_ping_us;
  e->bestaetigt_us = jetzt_us;
  e->pings = 0;
  return true;
}

std::vector<Faelliger_ping> Pfadliste::faellige_pings(uint64_t jetzt_us, std::array<uint8_t, 8> (*zufall)()) {
  std::vector<Faelliger_ping> aus;
  for (auto& e : e_) {
    bool faellig;
    // Polled often enough, a path with its last pong at 10 s is pinged at 12, 13, 14, 15 and 16 s,
    // loses confirmation at 16.5 s, gets its sixth ping at 17 s and then rests until 47 s, when
    // the count restarts. A candidate that never answered gets no such restart.
    if (bestaetigt(e, jetzt_us))
      faellig = jetzt_us - e.bestaetigt_us >= halte_abstand_us && jetzt_us - e.letzter_ping_us >= ping_abstand_us;
    else {
      if (e.bestaetigt_us != 0 && e.pings >= max_pings_unbestaetigt && jetzt_us - e.letzter_ping_us >= wiederversuch_us)
        e.pings = 0;
      faellig = e.pings < max_pings_unbestaetigt && (e.pings == 0 || jetzt_us - e.letzter_ping_us >= ping_abstand_us);
    }
    if (!faellig) continue;
    e.offen = zufall();
    e.letzter_ping_us = jetzt_us;
    ++e.pings;
    aus.push_back({e.adresse, *e.offen});
  }
  return aus;
}

const Pfadliste::Eintrag* Pfadliste::bester(uint64_t jetzt_us) const {
  const Eintrag* b = nullptr;
  for (auto& e : e_)
    if (bestaetigt(e, jetzt_us) && (!b || e.rtt_us < b->rtt_us)) b = &e;
  return b;
}

Pfadziel Pfadliste::ziel(uint64_t jetzt_us) const {
  Pfadziel z;
  ziel(jetzt_us, z);
  return z;
}

void Pfadliste::ziel(uint64_t jetzt_us, Pfadziel& z) const {
  // The caller's object may hold an earlier result, so both fields are reset before any early
  // return.
  z.relay = false;
  z.direkt.clear();
  if (auto* b = bester(jetzt_us)) {
    z.direkt.push_back(b->adresse);
    return;
  }
  if (relay_nutzbar_) {
    z.relay = true;
    return;
  }
  // Heard-from candidates first: they are the peer's source address.
  for (auto& e : e_)
    if (e.gehoert && z.direkt.size() < 4) z.direkt.push_back(e.adresse);
  // Others only fill what is left of the four places: two heard and five unheard candidates give
  // the two heard and the first two unheard.
  for (auto& e : e_)
    if (!e.gehoert && z.direkt.size() < 4) z.direkt.push_back(e.adresse);
}

Pfadstand Pfadliste::stand(uint64_t jetzt_us) const {
  Pfadstand s;
  for (auto& e : e_) {
    Pfad p;
    p.id = e.id;
    p.adresse = e.adresse;
    p.bestaetigt = bestaetigt(e, jetzt_us);
    if (e.bestaetigt_us) p.rtt_us = e.rtt_us;
    s.pfade.push_back(std::move(p));
  }
  if (relay_url_) {
    Pfad p;
    p.id = relay_id;
    p.adresse = *relay_url_;
    s.pfade.push_back(std::move(p));
  }
  auto z = ziel(jetzt_us);
  // A usable relay without a URL leaves direkt empty as well, so nothing is selected and
  // aktuelle_wegart reports Unklar.
  if (z.relay && relay_url_) {
    s.ausgewaehlt = relay_id;
  } else if (!z.direkt.empty()) {
    for (auto& e : e_)
      if (e.adresse == z.direkt.front()) s.ausgewaehlt = e.id;
  }
  return s;
}

std::vector<asio::ip::udp::endpoint> Pfadliste::kandidaten() const {
  std::vector<asio::ip::udp::endpoint> v;
  for (auto& e : e_) v.push_back(e.adresse);
  return v;
}

}  // namespace kivra_p2p
