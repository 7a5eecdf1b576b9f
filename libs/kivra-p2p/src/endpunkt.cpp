// The endpoint's public methods. Its I/O thread, the UDP sockets and the socket layer beneath QUIC
// (direct paths, relay, probes) are in the endpunkt_*.cpp files beside this one.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/dht.hpp>
#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/relay_url.hpp>
#include <kivra_p2p/stun.hpp>
#include <kivra_p2p/verzeichnis.hpp>

#include "endpunkt_intern.hpp"
#include "endpunkt_kern.hpp"
#include "probe.hpp"

namespace kivra_p2p {

using namespace endpunkt_intern;

namespace {

// A record found for a peer named its home relay: while the handshake still waits, try that one
// too (a short invitation from a peer on another relay).
void nimm_gefundenes_relay(EndpunktKern& k, VerbindungsKern& v, const std::optional<std::string>& relay) {
  // The caller holds k.m, since this reads and changes the connection's relay list.
  if (!relay || v.phase != VerbindungsKern::Phase::Handshake) return;
  // Compared in normal form, so two spellings of one relay do not count as two.
  const std::string n = normale_url(*relay);
  // The home relay is already in use when the connection names no relay of its own.
  if (n.empty() || (n == k.heim_url && v.relays.empty()) ||
      std::find(v.relays.begin(), v.relays.end(), n) != v.relays.end())
    return;
  std::vector<std::string> urls = v.relays;
  // An empty list stood for the home relay. Once a list is handed over it has to be named, or the
  // new relay would be the only entry.
  if (urls.empty() && k.relay) urls.push_back(k.heim_url);
  urls.push_back(n);
  k.nutze_relays(v, urls);
}

}  // namespace

// Taken from the steady clock, so changes to the wall clock do not move deadlines. The values
// compare only within one run of the machine; callers divide by 1000 for microseconds.
uint64_t jetzt_ns() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Text that does not parse comes back unchanged, so such a URL equals only its own exact spelling.
std::string endpunkt_intern::normale_url(const std::string& url) {
  auto r = lies_relay_url(url);
  if (auto* u = std::get_if<RelayUrl>(&r)) return u->text();
  return url;
}

// ---- Endpunkt ----

Ergebnis<std::shared_ptr<Endpunkt>> Endpunkt::binde(Endpunktoptionen optionen) {
  // A repeated call returns 1, so only a negative result is a failure. It has to come before the
  // keys and random bytes below.
  if (sodium_init() < 0) return fehler("Endpunkt: libsodium startet nicht");
  for (auto& a : optionen.alpns)
    if (a.empty() || a.size() > 31) return fehler("Endpunkt: ALPN muss 1 bis 31 Bytes lang sein");
  if (optionen.alpns.size() > 8) return fehler("Endpunkt: höchstens 8 ALPNs");
  if (!optionen.direkte_pfade && !optionen.relay_url && !optionen.relay_fabrik)
    return fehler("Endpunkt: ohne direkte Pfade braucht es ein Relay");
  auto k = std::make_shared<EndpunktKern>();
  k->opt = optionen;
  // Without a given key each bind makes a new identity, and with it a new id.
  k->schluessel = optionen.schluessel ? *optionen.schluessel : Schluesselpaar::neu();
  k->alpns = optionen.alpns;
  randombytes_buf(k->reset_geheimnis.data(), k->reset_geheimnis.size());
  auto tls = TlsIdentitaet::aus(k->schluessel);
  if (!tls) return std::unexpected(std::move(tls.error()).mit_kontext("Endpunkt kann nicht starten"));
  k->tls = std::move(*tls);

  std::vector<asio::ip::address> adressen;
  if (optionen.bind_adresse.empty()) {
    // IPv4 comes first: its socket settles the shared port, and only the IPv6 one may be left out.
    adressen = {asio::ip::address_v4::any(), asio::ip::address_v6::any()};
  } else {
    std::error_code ec;
    auto a = asio::ip::make_address(optionen.bind_adresse, ec);
    if (ec) return fehler(fmt::format("Endpunkt kann nicht binden: keine IP-Adresse: {}", optionen.bind_adresse));
    adressen = {a};
  }
  for (auto& a : adressen) {
    auto s = std::make_unique<EndpunktKern::Sockel>(k->io);
    std::error_code ec;
    s->s.open(a.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    // A dual-stack IPv6 wildcard socket would also claim the IPv4 port and collide with the socket
    // bound before it.
    if (!ec && a.is_v6()) s->s.set_option(asio::ip::v6_only(true), ec);
    // With port 0 the kernel picks one for the first socket, say 50000, and the second then asks
    // for 50000 itself.
    uint16_t port = optionen.port;
    if (!ec && port == 0 && !k->sockel.empty())
      port = k->sockel.front()->s.local_endpoint().port();  // same port on both
    if (!ec) s->s.bind({a, port}, ec);
    // This holds only for the wildcard pair; an IPv6 address named in the options fails below
    // instead.
    if (ec && a.is_v6() && optionen.bind_adresse.empty()) continue;  // no IPv6 on this machine
    if (ec) return fehler(Fehler::aus_system(fmt::format("Endpunkt kann nicht binden ({})", a.to_string()), ec));
    // Read after the bind, when a port of 0 has been replaced by the real one.
    s->lokal = s->s.local_endpoint(ec);
    s->s.non_blocking(true, ec);
    // Room for bursts at full rate; the kernel caps these at its maximum.
    s->s.set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
    s->s.set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
    // Coalesced receive where the kernel has it; the segments are split again in lies_bereit.
    int ein = 1;
    ::setsockopt(s->s.native_handle(), SOL_UDP, UDP_GRO, &ein, sizeof ein);
    k->sockel.push_back(std::move(s));
  }

  // The callbacks hold a plain pointer because the kernel object owns the relay, which holds them;
  // a shared_ptr would close a cycle. ~Endpunkt joins the I/O thread before it lets go of the
  // relay.
  EndpunktKern* roh = k.get();
  if (optionen.relay_url || optionen.relay_fabrik) {
    auto bei_empfang = [roh](const KnotenId& von, std::span<const uint8_t> p) {
      // Copied because the span is the caller's and the packet is handled later, on the I/O
      // thread.
      std::vector<uint8_t> kopie(p.begin(), p.end());
      asio::post(roh->io, [roh, von, kopie = std::move(kopie)] {
        std::lock_guard l(roh->m);
        roh->empfange(kopie, std::nullopt, von);
        // Handling the packet may have closed the endpoint; then nothing is written and no timer
        // is set.
        if (roh->geschlossen) return;
        roh->schreibe_alle();
        roh->stelle_zeitgeber();
      });
    };
    auto bei_zustand = [roh](bool verbunden) {
      std::lock_guard l(roh->m);
      // Only the change from disconnected to connected publishes, so the old flag must be tested
      // before it is overwritten below.
      if (verbunden && !roh->relay_verbunden) {
        roh->veroeffentliche(true);
        // Perhaps another relay host or a new NAT mapping: ask the echo again at once.
        roh->stun.naechste_us = 0;
        roh->stun.versuche = 0;
      }
      roh->relay_verbunden = verbunden;
      for (auto& v : roh->alle)
        if (v->gegen_bekannt) v->pfade.relay_nutzbar(verbunden);
      // Woken on loss as well as on connection, since warte_relaystand reports both.
      roh->warte_relay.wecke_alle();
    };
    // A factory takes precedence when the options also hold a relay URL.
    if (optionen.relay_fabrik) {
      k->relay = optionen.relay_fabrik(k->schluessel, bei_empfang, bei_zustand);
    } else {
      auto klient = RelayKlient::starte(k->io.get_executor(), *optionen.relay_url, k->schluessel, bei_empfang);
      // The handler is attached while no thread runs k->io yet, so work queued there cannot report
      // a state before it is in place.
      klient->bei_zustand(bei_zustand);
      k->relay = std::make_shared<RelayKlientTransport>(std::move(klient));
    }
    // Taken from the relay itself, because with a factory the options need not name a URL.
    k->heim_url = normale_url(k->relay->url());
  }

  // Keeps io.run() from returning while nothing is pending; ~Endpunkt resets it.
  k->arbeit.emplace(k->io.get_executor());
  for (auto& s : k->sockel) k->lies_weiter(*s);
  {
    std::lock_guard l(k->m);
    // The first housekeeping time must stand before the timer is set.
    k->naechste_haushalt_ns = jetzt_ns() + haushalt_ns;
    k->stelle_zeitgeber();
  }
  k->faden = std::thread([roh] {
    kivra_laufzeit::benenne_faden("kivra-p2p");
    roh->io.run();
  });
  {
    std::lock_guard l(k->m);
    // Without a relay no connect event would trigger the first publication, so the DHT gets one
    // here.
    if (k->opt.dht) k->veroeffentliche(true);
  }
  pk::info(ziel_log, "Endpunkt gebunden", {{"id", als_hex(k->schluessel.oeffentlich)}});
  return std::make_shared<Endpunkt>(std::move(k));
}

Endpunkt::~Endpunkt() {
  if (!k_) return;
  {
    // The lock ends with this block. The posted handler takes the same mutex, so joining the
    // thread while holding it would deadlock.
    std::lock_guard l(k_->m);
    k_->beginne_schluss();
  }
  // Without the graceful wait: release at once on the I/O thread, then stop it.
  asio::post(k_->io, [k = k_.get()] {
    std::lock_guard l(k->m);
    k->gib_frei();
    k->io.stop();  // the relay client's pending work is dropped with the context
  });
  k_->arbeit.reset();
  if (k_->faden.joinable()) k_->faden.join();
  std::lock_guard l(k_->m);
  // Runs a second time after the handler's call and also covers a handler that never ran, so
  // gib_frei must tolerate repetition.
  k_->gib_frei();
  // Released only after the join, when no handler on the I/O thread can still use the relays.
  k_->relay.reset();
  k_->fremde_relays.clear();
}

// The key is set in binde before the I/O thread starts, so these two read it without the lock.
const KnotenId& Endpunkt::id() const { return k_->schluessel.oeffentlich; }
const Schluesselpaar& Endpunkt::schluessel() const { return k_->schluessel; }

std::vector<asio::ip::udp::endpoint> Endpunkt::gebundene_adressen() const {
  std::lock_guard l(k_->m);
  std::vector<asio::ip::udp::endpoint> v;
  for (auto& s : k_->sockel) {
    std::error_code ec;
    // Closed sockets are left out, so the list can be shorter than the number of sockets bound.
    if (s->s.is_open()) v.push_back(s->s.local_endpoint(ec));
  }
  return v;
}

std::vector<asio::ip::udp::endpoint> Endpunkt::direkte_adressen() const {
  auto gebunden = gebundene_adressen();
  std::vector<asio::ip::udp::endpoint> v;
  for (auto& g : gebunden) {
    if (!g.address().is_unspecified()) {
      v.push_back(g);
      continue;
    }
    ifaddrs* liste = nullptr;
    // Costs only this socket's addresses; those already collected stay.
    if (getifaddrs(&liste) != 0) continue;
    for (auto* i = liste; i; i = i->ifa_next) {
      // getifaddrs also lists interfaces without an address, with a null ifa_addr.
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (g.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        // sin_addr is in network byte order, while this address_v4 constructor expects host order.
        v.emplace_back(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), g.port());
      } else if (g.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::copy(a->sin6_addr.s6_addr, a->sin6_addr.s6_addr + 16, b.begin());
        asio::ip::address_v6 a6(b, a->sin6_scope_id);
        if (a6.is_link_local()) continue;  // needs a scope the peer cannot know
        v.emplace_back(a6, g.port());
      }
    }
    freeifaddrs(liste);
  }
  return v;
}

std::optional<asio::ip::udp::endpoint> Endpunkt::oeffentliche_adresse() const {
  std::lock_guard l(k_->m);
  // The address is given out only when the echo reported it; adresse() uses stun_adresse without
  // this condition.
  if (!k_->stun_vom_echo) return std::nullopt;
  return k_->stun_adresse;
}

Knotenadresse Endpunkt::adresse() const {
  Knotenadresse a;
  a.id = id();
  // Called before the lock is taken, because it locks the same mutex itself.
  a.direkt = direkte_adressen();
  std::lock_guard l(k_->m);
  if (k_->relay) a.relay = k_->relay->url();
  // A machine that holds its public address directly already lists it, so it is not added twice.
  if (k_->stun_adresse && std::find(a.direkt.begin(), a.direkt.end(), *k_->stun_adresse) == a.direkt.end())
    a.direkt.push_back(*k_->stun_adresse);
  return a;
}

void Endpunkt::setze_alpns(std::vector<std::string> alpns) {
  std::lock_guard l(k_->m);
  k_->alpns = std::move(alpns);
}

std::vector<std::string> Endpunkt::alpns() const {
  std::lock_guard l(k_->m);
  return k_->alpns;
}

Relaystand Endpunkt::relaystand() const {
  std::lock_guard l(k_->m);
  Relaystand r;
  if (k_->relay) {
    r.url = k_->relay->url();
    r.fehlversuche = k_->relay->fehlversuche();
  }
  // The flag may still be set after closing, but a closed endpoint counts as disconnected.
  r.verbunden = k_->relay_verbunden && !k_->geschlossen;
  return r;
}

// The caller passes the state it saw last. If the state has changed since then the call returns at
// once, so no difference is missed between two calls.
asio::awaitable<Relaystand> Endpunkt::warte_relaystand(Relaystand bisher) {
  // This copy keeps the kernel object's memory alive while the coroutine is suspended.
  auto k = k_;
  // Must be called with k->m held; relaystand() would take the lock again.
  auto stand = [&] {
    Relaystand r;
    if (k->relay) {
      r.url = k->relay->url();
      r.fehlversuche = k->relay->fehlversuche();
    }
    r.verbunden = k->relay_verbunden && !k->geschlossen;
    return r;
  };
  for (;;) {
    {
      std::lock_guard l(k->m);
      auto r = stand();
      // Closing ends the wait even when the state is unchanged, otherwise a waiter could hang
      // forever.
      if (r != bisher || k->geschlossen) co_return r;
    }
    // The condition goes along because the state can change between the unlock above and the
    // sleep. The loop then reads it afresh under the lock.
    co_await schlafe(k->m, k->warte_relay, [&] { return stand() != bisher || k->geschlossen; });
  }
}

namespace {
// True for failed attempts as well as confirmed ones, so naechster_versuch hands out both.
bool handshake_vorbei(const std::shared_ptr<VerbindungsKern>& v) {
  return v->bestaetigt || v->phase != VerbindungsKern::Phase::Handshake;
}
}  // namespace

asio::awaitable<std::optional<Ankommend>> Endpunkt::naechster_versuch() {
  auto k = k_;
  for (;;) {
    // Checked in each round, since a finished attempt would otherwise be returned without any
    // point at which cancellation shows.
    co_await wirf_wenn_abgebrochen();
    {
      std::lock_guard l(k->m);
      // An empty result tells the accepting loop to stop; attempts still queued are not handed out
      // once closing has begun.
      if (k->schliessend || k->geschlossen) co_return std::nullopt;
      // Takes the first finished attempt, not the oldest. If A still waits and B is confirmed, B
      // is returned and A stays queued, so a slow peer holds up nobody.
      if (auto it = std::find_if(k->versuche.begin(), k->versuche.end(), handshake_vorbei); it != k->versuche.end()) {
        auto v = std::move(*it);
        k->versuche.erase(it);
        co_return Ankommend(std::move(v));
      }
    }
    co_await schlafe(k->m, k->warte_versuch, [&] {
      return k->schliessend || k->geschlossen || std::any_of(k->versuche.begin(), k->versuche.end(), handshake_vorbei);
    });
  }
}

asio::awaitable<Ergebnis<std::shared_ptr<Verbindung>>> Endpunkt::verbinde(Knotenadresse ziel, std::string alpn) {
  auto k = k_;
  if (!ist_gueltiger_schluessel(ziel.id)) co_return fehler("Verbinden: ungültige Geräte-Id");
  if (alpn.empty() || alpn.size() > 31) co_return fehler("Verbinden: ungültiges ALPN");
  std::shared_ptr<VerbindungsKern> v;
  {
    std::lock_guard l(k->m);
    if (k->schliessend || k->geschlossen) co_return fehler("Verbinden: der Endpunkt ist geschlossen");
    std::vector<std::string> relays;
    if (ziel.relay) relays.push_back(*ziel.relay);
    relays.insert(relays.end(), ziel.weitere_relays.begin(), ziel.weitere_relays.end());
    // A hint may be wrong (a stale invitation, a mistyped relay): the home relay stays a candidate,
    // where a peer on the same relay is found.
    if (!relays.empty() && k->relay) {
      // Makes room for the home relay: with a limit of n at most n - 1 hints remain, and the last
      // ones are cut.
      if (relays.size() >= max_relays_pro_verbindung) relays.resize(max_relays_pro_verbindung - 1);
      relays.push_back(k->heim_url);
    }
    bool relay_moeglich = k->relay != nullptr || !relays.empty();
    // The DHT can search by itself, the directory only when this endpoint has a relay.
    bool suche_moeglich = k->opt.direkte_pfade && (k->opt.dht || (k->opt.verzeichnis && k->relay));
    if (!k->opt.direkte_pfade) ziel.direkt.clear();  // only the relay carries this endpoint's packets
    if (ziel.direkt.empty() && !relay_moeglich && !suche_moeglich)
      co_return fehler("Verbinden: keine Adresse für die Gegenseite");
    v = k->neue_verbindung(false);
    k->alle.push_back(v);
    if (auto r = quic_starte_client(*v, ziel.id, alpn); !r) {
      // The connection was entered in k->alle before the start, so a failed start has to take it
      // out again.
      k->vergiss(v);
      co_return std::unexpected(std::move(r.error()).mit_kontext("Verbinden"));
    }
    // The ids are registered under the same lock, before any reply can be handled, so the first
    // answer finds its connection.
    for (auto& c : v->cids) k->nach_cid[c] = v;
    for (auto& d : ziel.direkt) v->pfade.kandidat(d);
    if (!relays.empty()) k->nutze_relays(*v, relays);
    // Comes after nutze_relays, because reachability depends on the relays the connection now has.
    v->pfade.relay_nutzbar(k->relay_erreichbar(*v));
    v->angenommen = true;
    k->sende_probes(*v, jetzt_ns() / 1000);
    k->plane_schreiben(*v);
  }
  // Directory and DHT add direct candidates (and the peer's relay when no hint named it); the
  // connection starts at once on what it has.
  if (ziel.direkt.empty() && k->opt.direkte_pfade) {
    // With no relay and no direct address there is nowhere to send yet, so the search is awaited.
    // Otherwise it runs beside the handshake.
    bool ohne_weg;
    std::vector<std::string> relays;
    {
      std::lock_guard l(k->m);
      ohne_weg = !k->relay && v->relays.empty();
      // Copied under the lock, since the list may change while the search runs.
      relays = v->relays;
    }
    // An asio awaitable is lazy: the search starts only when one of the branches below awaits it.
    auto suche = suche_adressen(k, ziel.id, std::move(relays));
    if (ohne_weg) {
      auto gefunden = co_await std::move(suche);
      std::lock_guard l(k->m);
      for (auto& d : gefunden.direkt) v->pfade.kandidat(d);
      nimm_gefundenes_relay(*k, *v, gefunden.relay);
      // Checked after the found relay was taken over, so a relay alone is enough to go on.
      if (gefunden.direkt.empty() && v->relays.empty()) {
        quic_schliesse(*v, 0, "", jetzt_ns());
        co_return fehler("Verbinden: die Gegenseite ist nicht zu finden");
      }
      k->sende_probes(*v, jetzt_ns() / 1000);
      k->plane_schreiben(*v);
    } else {
      // The lambda captures nothing and gets its values as parameters. Those live in the coroutine
      // frame, whereas captures would die with the temporary lambda while the search still runs.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](std::shared_ptr<VerbindungsKern> v, asio::awaitable<Suchergebnis> suche) -> asio::awaitable<void> {
            auto gefunden = co_await std::move(suche);
            std::lock_guard l(v->ep->m);
            // The connection may have ended during the search; then the results are dropped.
            if (v->phase == VerbindungsKern::Phase::Beendet) co_return;
            nimm_gefundenes_relay(*v->ep, *v, gefunden.relay);
            for (auto& d : gefunden.direkt) v->pfade.kandidat(d);
            v->ep->sende_probes(*v, jetzt_ns() / 1000);
            v->ep->plane_schreiben(*v);
          }(v, std::move(suche)),
          asio::detached);
    }
  }
  // Abandoning the wait abandons the attempt.
  struct Aufgeben {
    std::shared_ptr<VerbindungsKern> v;
    bool fertig = false;
    // Runs when the coroutine is cancelled or destroyed while waiting. It takes the mutex itself,
    // so it must not reach that lock while k->m is held.
    ~Aufgeben() {
      if (fertig) return;
      std::lock_guard l(v->ep->m);
      quic_schliesse(*v, 0, "", jetzt_ns());
      v->ep->plane_schreiben(*v);
    }
  } aufgeben{v};
  for (;;) {
    {
      std::lock_guard l(k->m);
      if (v->bestaetigt) break;  // also when it ended right after the handshake
      if (v->phase == VerbindungsKern::Phase::Beendet || v->phase == VerbindungsKern::Phase::Schliessend) {
        // The connection is already ending, so the guard has nothing left to close.
        aufgeben.fertig = true;
        // The handshake's own error is the most specific and goes first, then the reason the
        // connection ended, then a general text.
        Fehler f = v->handshake_fehler ? *v->handshake_fehler : v->ende ? v->ende->als_fehler() : Fehler("abgebrochen");
        co_return std::unexpected(std::move(f).mit_kontext("Handshake gescheitert"));
      }
    }
    co_await schlafe(k->m, v->warte_zustand,
                     [&] { return v->bestaetigt || v->phase != VerbindungsKern::Phase::Handshake; });
  }
  // Must be set before returning, or the guard would close the connection just handed out.
  aufgeben.fertig = true;
  co_return std::make_shared<Verbindung>(v);
}

asio::awaitable<void> Endpunkt::schliesse() {
  auto k = k_;
  {
    std::lock_guard l(k->m);
    k->beginne_schluss();
    // The flush is posted so that it runs on the I/O thread.
    if (!k->geschlossen) asio::post(k->io, [roh = k.get()] { roh->bei_flush(); });
  }
  // Repeated calls wait for the same end, and on a closed endpoint the condition already holds.
  co_await schlafe(k->m, k->warte_zu, [&] { return k->geschlossen; });
}

size_t Endpunkt::anzahl_verbindungen() const {
  std::lock_guard l(k_->m);
  // Includes connections still in their handshake, since verbinde enters them before it starts.
  return k_->alle.size();
}

bool Endpunkt::ist_geschlossen() const {
  std::lock_guard l(k_->m);
  // Stays false while schliesse() is still waiting for the graceful end.
  return k_->geschlossen;
}

}  // namespace kivra_p2p
