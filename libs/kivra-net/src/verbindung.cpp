/*
 * Turns a device's endpoint into invitations and turns invitations back into connections. On the
 * host side the relay state decides what an invitation carries: the relay's URL once connected,
 * direct addresses after enough failed attempts. On the guest side a ticket's addresses are sorted
 * into relay and direct targets for one connect call. Incoming connections are dispatched by ALPN:
 * meeting connections go to the caller, one registered extra protocol goes to its handler, others
 * are closed. That extra protocol is state shared through the device and guarded by its lock.
 */
#include <kivra_net/verbindung.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/relay_url.hpp>

namespace kivra_net {

namespace protokoll = kivra_laufzeit::protokoll;
using kivra_laufzeit::Fehler;

std::string_view weg_text(Verbindungsweg w) {
  switch (w) {
    case Verbindungsweg::Direkt: return "direkt";
    case Verbindungsweg::PerRelay: return "Relay";
    case Verbindungsweg::Unklar: return "\u2026";
  }
  return "\u2026";
}

// Waits without a limit of its own until the relay is connected, so the result can name it. The
// device is taken by reference and used again after each suspension, so it must outlive the task.
// A relay URL that can't be normalised is left out silently; the ticket then holds the direct
// addresses alone.
Aufgabe<Ergebnis<Ticket>> volle_adresse(const Geraet& geraet) {
  auto stand = geraet.endpunkt->relaystand();
  while (!stand.verbunden) {
    if (geraet.endpunkt->ist_geschlossen()) co_return kivra_laufzeit::fehler("Gerät ist geschlossen");
    stand = co_await geraet.endpunkt->warte_relaystand(stand);
  }
  auto a = geraet.endpunkt->adresse();
  Ticket t;
  t.kennung = a.id;
  if (a.relay) {
    if (auto url = normalisiere_relay_url(*a.relay)) t.adressen.push_back(Relayadresse{*url});
  }
  for (auto& e : a.direkt) t.adressen.push_back(Ipadresse{e});
  // std::unique only drops neighbours, so equal addresses have to be sorted next to each other
  // first.
  std::stable_sort(t.adressen.begin(), t.adressen.end(), [](auto& x, auto& y) { return vergleiche(x, y) < 0; });
  t.adressen.erase(
      std::unique(t.adressen.begin(), t.adressen.end(), [](auto& x, auto& y) { return vergleiche(x, y) == 0; }),
      t.adressen.end());
  co_return t;
}

Aufgabe<Ergebnis<Ticket>> erstelle_ticket(const Geraet& geraet) {
  auto voll = co_await volle_adresse(geraet);
  if (!voll) co_return std::unexpected(std::move(voll.error()));
  // The host's relay goes with the id: a guest on another relay (or on none) has no directory
  // that knows the host, and the DHT may not answer. Direct addresses stay out (they go stale
  // and show the local network to whoever reads the invitation).
  Ticket t{voll->kennung, {}};
  for (auto& a : voll->adressen)
    if (std::holds_alternative<Relayadresse>(a)) t.adressen.push_back(a);
  co_return t;
}

// Needs no waiting: it reads the addresses known now and returns nullopt if none is usable.
std::optional<Ticket> direkte_einladung(const Geraet& geraet) {
  const auto alle = geraet.endpunkt->direkte_adressen();
  const bool nur_lokal = std::all_of(alle.begin(), alle.end(), [](auto& e) { return e.address().is_loopback(); });
  Ticket t{geraet.id(), {}};
  for (auto& e : alle) {
    const auto& a = e.address();
    if (a.is_unspecified() || e.port() == 0 || (a.is_loopback() && !nur_lokal)) continue;
    if (a.is_v6() && a.to_v6().is_link_local()) continue;  // its scope means nothing to the guest
    t.adressen.push_back(Ipadresse{e});
  }
  std::stable_sort(t.adressen.begin(), t.adressen.end(), [](auto& x, auto& y) { return vergleiche(x, y) < 0; });
  t.adressen.erase(
      std::unique(t.adressen.begin(), t.adressen.end(), [](auto& x, auto& y) { return vergleiche(x, y) == 0; }),
      t.adressen.end());
  // A reader takes at most this many; IPv4 comes first in the order.
  if (t.adressen.size() > ticket_max_adressen) t.adressen.resize(ticket_max_adressen);
  if (t.adressen.empty()) return std::nullopt;
  return t;
}

Aufgabe<Ergebnis<Einladung>> erstelle_einladung(const Geraet& geraet) {
  auto stand = geraet.endpunkt->relaystand();
  // Unlike volle_adresse this gives up on the relay: the loop ends on a connection or once the
  // failure count reaches the limit, and the flag in the Einladung tells the caller which of the
  // two it was.
  while (!stand.verbunden && stand.fehlversuche < relay_fehlversuche_bis_direkt) {
    if (geraet.endpunkt->ist_geschlossen()) co_return kivra_laufzeit::fehler("Gerät ist geschlossen");
    stand = co_await geraet.endpunkt->warte_relaystand(stand);
  }
  if (stand.verbunden) {
    auto t = co_await erstelle_ticket(geraet);
    if (!t) co_return std::unexpected(std::move(t.error()));
    co_return Einladung{std::move(*t), false};
  }
  auto direkt = direkte_einladung(geraet);
  if (!direkt) co_return kivra_laufzeit::fehler("Das Kivra-Relay ist nicht erreichbar");
  co_return Einladung{std::move(*direkt), true};
}

Aufgabe<Ergebnis<Verbindung>> stelle_verbindung_her(const Geraet& geraet, const Ticket& ticket) {
  kivra_p2p::Knotenadresse ziel;
  ziel.id = ticket.kennung;
  for (auto& a : ticket.adressen) {
    if (auto* r = std::get_if<Relayadresse>(&a)) {
      // Every relay is tried; the endpoint keeps the one the host answers on.
      if (!ziel.relay) ziel.relay = r->url;
      else ziel.weitere_relays.push_back(r->url);
    } else {
      ziel.direkt.push_back(std::get<Ipadresse>(a).adresse);
    }
  }
  auto v = co_await geraet.endpunkt->verbinde(std::move(ziel), std::string(meeting_alpn));
  if (!v) co_return std::unexpected(std::move(v.error()).mit_kontext("Verbindung kam nicht zustande"));
  protokoll::info("kivra_net", "verbunden");
  co_return std::move(*v);
}

// Three outcomes to keep apart: an error is one failed handshake, after which the caller may call
// again; an empty optional means there will be no more attempts; a value is a meeting connection.
// Other protocols are dealt with inside the loop and don't end it.
Aufgabe<Ergebnis<std::optional<Verbindung>>> naechste_verbindung(const Geraet& geraet) {
  for (;;) {
    auto versuch = co_await geraet.endpunkt->naechster_versuch();
    if (!versuch) co_return std::optional<Verbindung>{};
    auto v = co_await versuch->annehmen();
    if (!v) co_return std::unexpected(std::move(v.error()).mit_kontext("eingehende Verbindung abgebrochen"));
    Verbindung verbindung = std::move(*v);
    if (verbindung->alpn() == meeting_alpn) {
      protokoll::info("kivra_net", "Verbindung angenommen");
      co_return std::optional<Verbindung>(std::move(verbindung));
    }
    std::optional<Zusatzprotokoll> zusatz;
    {
      std::lock_guard l(geraet.zusatz->sperre);
      // Copied under the lock. The shared_ptr keeps the handler alive even if
      // registriere_protokoll replaces it during the call.
      zusatz = geraet.zusatz->inhalt;
    }
    if (zusatz && verbindung->alpn() == zusatz->alpn) {
      // Outside the lock: the handler hands the connection to a task of its own.
      (*zusatz->behandler)(std::move(verbindung));
      continue;
    }
    verbindung->schliesse(0, grund_unbekanntes_protokoll);
  }
}

// There is one slot, so a second call replaces the first protocol. The handler is stored before
// its ALPN is offered; the other way round, an early connection would be closed as unknown.
void registriere_protokoll(const Geraet& geraet, std::string alpn, Behandler behandler) {
  {
    std::lock_guard l(geraet.zusatz->sperre);
    geraet.zusatz->inhalt = Zusatzprotokoll{alpn, std::make_shared<const Behandler>(std::move(behandler))};
  }
  geraet.endpunkt->setze_alpns({std::string(meeting_alpn), std::move(alpn)});
}

// Takes the device by value: the loop runs detached and outlives the caller of starte_annahme. It
// ends when naechste_verbindung reports no further attempts.
Aufgabe<void> annahme_schleife(Geraet geraet) {
  for (;;) {
    auto r = co_await naechste_verbindung(geraet);
    if (!r) continue;  // one failed handshake; the next attempt may be fine
    if (!*r) co_return;
    (**r)->schliesse(0, grund_kein_gastgeber);
  }
}

void starte_annahme(asio::any_io_executor ex, Geraet geraet) {
  asio::co_spawn(ex, annahme_schleife(std::move(geraet)), asio::detached);
}

void verabschiede(kivra_p2p::Verbindung& verbindung) { verbindung.schliesse(0, grund_tschuess); }

Ergebnis<void> stoppe_empfang(kivra_p2p::Empfangsstrom& strom) { return strom.stoppe(0); }

Verbindungsweg aktueller_weg(const kivra_p2p::Verbindung& verbindung) {
  switch (kivra_p2p::aktuelle_wegart(verbindung.pfade())) {
    case kivra_p2p::Wegart::Direkt: return Verbindungsweg::Direkt;
    case kivra_p2p::Wegart::PerRelay: return Verbindungsweg::PerRelay;
    case kivra_p2p::Wegart::Unklar: return Verbindungsweg::Unklar;
  }
  return Verbindungsweg::Unklar;
}

}  // namespace kivra_net
