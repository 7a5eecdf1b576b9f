// The endpoint's address lookup: publishing its record and finding those of peers.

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

// Well within the directory's record lifetime of 10 minutes.
constexpr uint64_t veroeffentlichung_abstand_us = 240'000'000;

}  // namespace

// ---- address lookup ----

void EndpunktKern::veroeffentliche(bool dht_auch) {
  if (geschlossen) return;
  Knotenadresse a;
  a.id = schluessel.oeffentlich;
  if (relay) a.relay = relay->url();
  if (opt.direkte_pfade) a.direkt = eigene_kandidaten();
  naechste_veroeffentlichung_us = jetzt_us_aus(jetzt_ns()) + veroeffentlichung_abstand_us;
  if (opt.dht && dht_auch) opt.dht->veroeffentliche(schluessel, a);  // the DHT renews its items itself
  if (opt.verzeichnis && relay && !geschlossen) {
    // On our own I/O thread; the frame holds copies, so nothing refers back to the endpoint.
    asio::co_spawn(
        io,
        [](asio::any_io_executor ex, std::string url, Schluesselpaar s, Knotenadresse a) -> asio::awaitable<void> {
          auto r = co_await kivra_p2p::veroeffentliche(ex, url, s, a);
          if (!r) pk::warn(ziel_log, "Eintrag im Verzeichnis fehlt", {{"fehler", r.error().voll()}});
        }(io.get_executor(), relay->url(), schluessel, a),
        asio::detached);
  }
}

asio::awaitable<Suchergebnis> suche_adressen(std::shared_ptr<EndpunktKern> k, KnotenId id,
                                             std::vector<std::string> relays) {
  Suchergebnis aus;
  std::vector<std::string> verzeichnisse;
  std::shared_ptr<Dht> dht;
  {
    std::lock_guard l(k->m);
    if (k->opt.verzeichnis) {
      // Ours first; a peer on another relay publishes to that relay's directory.
      if (k->relay) verzeichnisse.push_back(k->relay->url());
      for (auto& r : relays)
        if (verzeichnisse.size() < 4 && std::find(verzeichnisse.begin(), verzeichnisse.end(), r) == verzeichnisse.end())
          verzeichnisse.push_back(r);
    }
    dht = k->opt.dht;
  }
  const auto ex = co_await asio::this_coro::executor;
  for (auto& url : verzeichnisse) {
    auto r = co_await loese_auf(ex, url, id);
    if (r && *r) {
      aus.direkt = (*r)->direkt;
      aus.relay = (*r)->relay;
      if (!aus.direkt.empty()) break;
    }
  }
  if (aus.direkt.empty() && dht) {
    // The DHT answers on its own thread: hand the result over through the endpoint lock.
    struct Antwort {
      std::optional<Knotenadresse> a;
      bool fertig = false;
      Warteliste w;
    };
    auto antwort = std::make_shared<Antwort>();
    dht->loese_auf(id, std::chrono::milliseconds(5000), [k, antwort](std::optional<Knotenadresse> a) {
      std::lock_guard l(k->m);
      antwort->a = std::move(a);
      antwort->fertig = true;
      antwort->w.wecke_alle();
    });
    co_await schlafe(k->m, antwort->w, [&] { return antwort->fertig; });
    std::lock_guard l(k->m);
    if (antwort->a) {
      aus.direkt = antwort->a->direkt;
      if (!aus.relay) aus.relay = antwort->a->relay;
    }
  }
  co_return aus;
}

}  // namespace kivra_p2p
