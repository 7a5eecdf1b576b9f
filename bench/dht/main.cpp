// Resolve time of Dht::loese_auf in a local swarm (8 nodes, a publisher, a resolver, all on
// 127.0.0.1), against the anchor: libtorrent's own mutable get on the same swarm, from the request
// to its final answer, measured in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/dht.hpp>

#include "dht_eintrag.hpp"
#include "dht_sitzung.hpp"

using namespace kivra_p2p;
using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_seit(Uhr::time_point t) { return std::chrono::duration<double, std::milli>(Uhr::now() - t).count(); }

}  // namespace

int main() {
  constexpr int runden = 30;
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  std::vector<std::shared_ptr<Dht>> schwarm;
  for (int i = 0; i < 9; ++i) {
    auto d = Dht::starte({}, "127.0.0.1");
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().voll().c_str());
      return 1;
    }
    schwarm.push_back(*d);
  }
  auto ep = [](const Dht& d) { return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), d.port()); };
  for (auto& a : schwarm)
    for (auto& b : schwarm)
      if (a != b) a->fuege_knoten_hinzu(ep(*b));

  auto schluessel = Schluesselpaar::neu();
  schwarm[8]->veroeffentliche(schluessel, {schluessel.oeffentlich, "http://127.0.0.1:3340/", {ep(*schwarm[8])}});
  for (auto ende = Uhr::now() + 20s; mitschnitt.suche("kivra_p2p::dht", "DHT-Eintrag veröffentlicht").empty();) {
    if (Uhr::now() > ende) return 1;
    std::this_thread::sleep_for(5ms);
  }

  // Ours: a resolver joining through one node, as a device does.
  auto aufloeser = Dht::starte({}, "127.0.0.1");
  if (!aufloeser) return 1;
  (*aufloeser)->fuege_knoten_hinzu(ep(*schwarm[0]));
  std::this_thread::sleep_for(200ms);
  std::vector<double> unsere;
  for (int i = 0; i < runden; ++i) {
    std::promise<bool> p;
    auto start = Uhr::now();
    (*aufloeser)->loese_auf(schluessel.oeffentlich, 5s, [&](auto a) { p.set_value(a.has_value()); });
    if (!p.get_future().get()) return 1;
    unsere.push_back(ms_seit(start));
  }

  // Anchor: libtorrent's get on a bare session, joined the same way.
  dht_intern::Sitzungseinstellung e{"127.0.0.1:0", "", true};
  auto roh = dht_intern::Sitzung::starte(e);
  if (!roh) return 1;
  (*roh)->fuege_knoten_hinzu("127.0.0.1", schwarm[0]->port());
  std::this_thread::sleep_for(200ms);
  std::vector<double> anker;
  for (int i = 0; i < runden; ++i) {
    auto start = Uhr::now();
    (*roh)->get(schluessel.oeffentlich, dht_intern::salz);
    bool fertig = false;
    while (!fertig && ms_seit(start) < 5000) {
      for (auto& m : (*roh)->hole_meldungen())
        if (auto* item = std::get_if<dht_intern::ItemMeldung>(&m); item && item->endgueltig) fertig = true;
      if (!fertig) std::this_thread::sleep_for(50us);
    }
    if (!fertig) return 1;
    anker.push_back(ms_seit(start));
  }

  double u = median(unsere), a = median(anker);
  std::printf("DHT-Auflösung (Median von %d, lokaler Schwarm aus 11 Knoten): %.2f ms\n", runden, u);
  std::printf("Anker libtorrent-get bis zur endgültigen Antwort: %.2f ms\n", a);
  std::printf("Verhältnis: %.2f\n", u / a);
}
