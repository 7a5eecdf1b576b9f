// The endpoint's relays: the home relay and those of other peers.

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

// Relays of other peers (how many one connection tries: endpunkt_intern.hpp): how many are open
// at once, how long one may take to log in before its connections stop counting on it, how long
// an unused one stays open (a reconnect right after a close finds it still there), how much waits
// for the login.
constexpr size_t max_fremde_relays = 32;
// In relay_erreichbar this is the grace period: a relay opened at 0 s counts as reachable at 9.9 s
// without a login, and from 10 s on only if it is logged in.
constexpr uint64_t fremdrelay_anmeldung_ns = 10'000'000'000ULL;
constexpr uint64_t fremdrelay_nachlauf_ns = 2'000'000'000ULL;
constexpr size_t max_wartende_pakete = 64;

}  // namespace

// ---- relays: the home relay and those of other peers ----

void EndpunktKern::sende_relay(VerbindungsKern& v, std::span<const uint8_t> paket) {
  // An empty list stands for the home relay. With several relays named, the packet goes out on
  // each of them, so the peer may get it more than once; QUIC drops repeated packet numbers.
  if (v.relays.empty()) {
    if (relay) relay->sende(v.gegen, paket);
    return;
  }
  for (auto& url : v.relays) {
    if (url == heim_url) {
      if (relay) relay->sende(v.gegen, paket);
      continue;
    }
    auto it = fremde_relays.find(url);
    // A listed relay can be gone from the table already. Only its copy is lost, the other relays
    // still get theirs.
    if (it == fremde_relays.end()) continue;
    auto& f = it->second;
    if (f.verbunden) f.t->sende(v.gegen, paket);
    else if (f.wartend.size() < max_wartende_pakete)
      f.wartend.emplace_back(v.gegen, std::vector<uint8_t>(paket.begin(), paket.end()));
  }
}

bool EndpunktKern::relay_erreichbar(const VerbindungsKern& v) const {
  // The home relay gets no grace period: until its login is through it does not count.
  if (v.relays.empty()) return relay && relay_verbunden;
  const uint64_t jetzt = jetzt_ns();
  for (auto& url : v.relays) {
    if (url == heim_url) {
      if (relay && relay_verbunden) return true;
      continue;
    }
    auto it = fremde_relays.find(url);
    // One still logging in counts: what is sent meanwhile waits for it.
    if (it != fremde_relays.end() &&
        (it->second.verbunden || jetzt - it->second.geoeffnet_ns < fremdrelay_anmeldung_ns))
      return true;
  }
  return false;
}

void EndpunktKern::nutze_relays(VerbindungsKern& v, const std::vector<std::string>& urls) {
  std::vector<std::string> neu;
  for (auto& u : urls) {
    if (neu.size() >= max_relays_pro_verbindung) break;
    // heim_url and the keys of fremde_relays are normal URLs. Comparing the raw spelling could
    // open a second client for a relay that is already in use.
    const std::string n = normale_url(u);
    if (std::find(neu.begin(), neu.end(), n) != neu.end()) continue;
    if (n != heim_url && !oeffne_fremdrelay(n)) continue;
    neu.push_back(n);
  }
  // Only the home relay: the plain case.
  if (neu.size() == 1 && neu.front() == heim_url) neu.clear();
  // With nothing usable and no home relay, the connection keeps its previous list. The return also
  // guards relay->url() below, which is reached only with an empty list and therefore needs a home
  // relay.
  if (neu.empty() && !relay) return;
  v.relays = std::move(neu);
  // The path list knows one relay, the first named, while sende_relay sends through all of them.
  v.pfade.setze_relay(v.relays.empty() ? relay->url() : v.relays.front());
  if (v.gegen_bekannt) v.pfade.relay_nutzbar(relay_erreichbar(v));
}

void EndpunktKern::gehoert_ueber_relay(VerbindungsKern& v, const std::string* ueber) {
  // Narrows the list to the relay the peer really spoke on: with {A, B} and a packet through B it
  // becomes {B}, and later packets are sent once instead of twice. A stays open until
  // raeume_fremdrelays finds it unused.
  if (!ueber || *ueber == heim_url) {
    if (!v.relays.empty()) {
      v.relays.clear();
      if (relay) v.pfade.setze_relay(relay->url());
    }
  } else if (v.relays.size() != 1 || v.relays.front() != *ueber) {
    v.relays = {*ueber};
    v.pfade.setze_relay(*ueber);
  }
  v.pfade.relay_nutzbar(relay_erreichbar(v));
}

EndpunktKern::Fremdrelay* EndpunktKern::oeffne_fremdrelay(const std::string& url) {
  // An open relay is reused, and clearing the mark cancels a running idle period. The returned
  // pointer refers to a map node: further insertions leave it valid, erasing the entry does not.
  if (auto it = fremde_relays.find(url); it != fremde_relays.end()) {
    it->second.unbenutzt_seit_ns = 0;
    return &it->second;
  }
  // Idle relays that are not yet cleared away count towards the limit too.
  if (schliessend || geschlossen || fremde_relays.size() >= max_fremde_relays) return nullptr;
  if (!std::holds_alternative<RelayUrl>(lies_relay_url(url))) return nullptr;
  EndpunktKern* roh = this;
  auto bei_empfang = [roh, url](const KnotenId& von, std::span<const uint8_t> p) {
    // The bytes are copied because the posted handler runs after this callback has returned.
    // Posting also keeps empfange from running inside the relay client's own callback.
    std::vector<uint8_t> kopie(p.begin(), p.end());
    asio::post(roh->io, [roh, url, von, kopie = std::move(kopie)] {
      std::lock_guard l(roh->m);
      // The relay may have been removed between posting and running; its late packets are dropped.
      if (!roh->fremde_relays.contains(url)) return;
      roh->empfange(kopie, std::nullopt, von, &url);
      if (roh->geschlossen) return;
      roh->schreibe_alle();
      roh->stelle_zeitgeber();
    });
  };
  auto klient = RelayKlient::starte(io.get_executor(), url, schluessel, bei_empfang);
  // The callback locks m, which is held while this function runs. A call from another thread
  // therefore waits until the table entry below is complete.
  klient->bei_zustand([roh, url](bool verbunden) {
    std::lock_guard l(roh->m);
    auto it = roh->fremde_relays.find(url);
    if (it == roh->fremde_relays.end()) return;
    auto& f = it->second;
    f.verbunden = verbunden;
    if (verbunden) {
      // What waited goes out in its old order, before anything newer, because m is held
      // throughout.
      for (auto& [an, paket] : f.wartend) f.t->sende(an, paket);
      f.wartend.clear();
    }
    // Login and loss both change what relay_erreichbar answers, so the connections listing this
    // relay are told again.
    for (auto& v : roh->alle)
      if (v->gegen_bekannt && std::find(v->relays.begin(), v->relays.end(), url) != v->relays.end())
        v->pfade.relay_nutzbar(roh->relay_erreichbar(*v));
    if (!roh->geschlossen) {
      roh->schreibe_alle();
      roh->stelle_zeitgeber();
    }
  });
  pk::info(ziel_log, "Relay der Gegenseite", {{"relay", url}});
  auto& f = fremde_relays[url];
  f.t = std::make_shared<RelayKlientTransport>(std::move(klient));
  f.geoeffnet_ns = jetzt_ns();
  return &f;
}

void EndpunktKern::raeume_fremdrelays(uint64_t jetzt) {
  for (auto it = fremde_relays.begin(); it != fremde_relays.end();) {
    const std::string& url = it->first;
    // A connection in Schliessend still needs its relay, since its CONNECTION_CLOSE may be sent
    // again; only Beendet releases it.
    const bool gebraucht = std::any_of(alle.begin(), alle.end(), [&](auto& v) {
      return v->phase != VerbindungsKern::Phase::Beendet &&
             std::find(v->relays.begin(), v->relays.end(), url) != v->relays.end();
    });
    auto& f = it->second;
    if (gebraucht) {
      f.unbenutzt_seit_ns = 0;
    } else if (f.unbenutzt_seit_ns == 0) {
      // The first pass that finds the relay unused only notes the time. Noted at 5 s, it is closed
      // by the first pass at 7 s or later, unless a connection takes it up again before.
      f.unbenutzt_seit_ns = jetzt;
    } else if (jetzt - f.unbenutzt_seit_ns >= fremdrelay_nachlauf_ns) {
      pk::info(ziel_log, "Relay der Gegenseite nicht mehr gebraucht", {{"relay", url}});
      f.t->schliesse();
      // `url` refers to the key inside this entry, so it must not be used after the erase.
      it = fremde_relays.erase(it);
      continue;
    }
    ++it;
  }
}

}  // namespace kivra_p2p
