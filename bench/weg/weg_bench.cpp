// The price of the relay path: stream throughput and round-trip time of one QUIC connection
// between two endpoints on loopback, once over the relay (a relay server in this process, the
// endpoints told to use no direct path) and once on the direct UDP path, measured in the same run.
// Prints both figures and the ratio relay / direct. Then, as root, one direct connection over a long
// path (50 ms round trip through a delaying forwarder between network namespaces of its own),
// beside what a fixed 1 MiB window would allow there.
//   bench-weg [MiB, default 256] [round trips, default 2000] [MiB over the long path, default 512]

// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <kivra_p2p/endpunkt.hpp>
#include <kivra_p2p/relay.hpp>

#include "verzoegerer.hpp"

using namespace kivra_p2p;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

[[noreturn]] void stirb(const std::string& was) {
  std::fprintf(stderr, "bench-weg: %s\n", was.c_str());
  std::exit(1);
}

std::shared_ptr<Endpunkt> endpunkt(const std::string& relay_url, bool direkt) {
  Endpunktoptionen o;
  o.alpns = {"bench/1"};
  o.bind_adresse = "127.0.0.1";
  o.relay_url = relay_url;
  o.direkte_pfade = direkt;
  auto e = Endpunkt::binde(o);
  if (!e) stirb(e.error().voll());
  return *e;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<Verbindung>> annehmen(std::shared_ptr<Endpunkt> b) {
  auto v = co_await b->naechster_versuch();
  if (!v) stirb("kein Verbindungsversuch");
  auto r = co_await v->annehmen();
  if (!r) stirb(r.error().voll());
  co_return *r;
}

asio::awaitable<std::shared_ptr<Verbindung>> verbinden(std::shared_ptr<Endpunkt> a, std::shared_ptr<Endpunkt> b,
                                                       bool direkt) {
  Knotenadresse ziel;  // a named local: g++ 12 mishandles brace temporaries inside co_await
  ziel.id = b->id();
  if (direkt) ziel.direkt = b->gebundene_adressen();
  std::string alpn = "bench/1";
  auto v = co_await a->verbinde(ziel, alpn);
  if (!v) stirb(v.error().voll());
  co_return *v;
}

// Throughput of one unidirectional stream of `bytes` from x to y, in Mbit/s.
asio::awaitable<double> strom_mbit_s(std::shared_ptr<Verbindung> x, std::shared_ptr<Verbindung> y, uint64_t bytes) {
  const auto t0 = std::chrono::steady_clock::now();
  auto schreiber = [](std::shared_ptr<Verbindung> x, uint64_t n) -> asio::awaitable<void> {
    auto s = co_await x->oeffne_uni();
    if (!s) stirb(s.error().voll());
    std::vector<uint8_t> block(256 * 1024, 0x5a);
    for (uint64_t i = 0; i < n; i += block.size())
      if (!co_await s->schreibe_alles(block)) stirb("Schreiben scheitert");
    (void)s->beende();
  };
  auto leser = [](std::shared_ptr<Verbindung> y) -> asio::awaitable<uint64_t> {
    auto r = co_await y->nimm_uni();
    if (!r) stirb(r.error().voll());
    std::vector<uint8_t> p(256 * 1024);
    uint64_t summe = 0;
    for (;;) {
      auto n = co_await r->lies(p);
      if (!n) stirb(n.error().voll());
      if (*n == 0) co_return summe;
      summe += *n;
    }
  };
  auto gelesen = co_await (schreiber(x, bytes) && leser(y));
  const double dauer = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  co_return double(gelesen) * 8 / dauer / 1e6;
}

struct Messung {
  double mbit_s = 0;
  double rtt_median_us = 0;
  double rtt_p99_us = 0;
};

asio::awaitable<Messung> messe(const std::string& relay_url, bool direkt, uint64_t bytes, size_t runden) {
  auto a = endpunkt(relay_url, direkt), b = endpunkt(relay_url, direkt);
  for (auto* e : {&a, &b}) {
    auto s = (*e)->relaystand();
    while (!s.verbunden) s = co_await (*e)->warte_relaystand(s);
  }
  auto [x, y] = co_await (verbinden(a, b, direkt) && annehmen(b));
  if (direkt) {
    for (int i = 0; i < 500 && (x->wegart() != Wegart::Direkt || y->wegart() != Wegart::Direkt); ++i)
      co_await pause(10ms);
    if (x->wegart() != Wegart::Direkt || y->wegart() != Wegart::Direkt) stirb("der direkte Pfad kommt nicht zustande");
  } else if (x->wegart() != Wegart::PerRelay) {
    stirb("die Verbindung läuft nicht über das Relay");
  }
  Messung m;

  // Round trips: 32 bytes there and back on one bidirectional stream, one at a time.
  {
    auto s = co_await x->oeffne_bidi();
    if (!s) stirb(s.error().voll());
    auto echo = [](std::shared_ptr<Verbindung> y, size_t n) -> asio::awaitable<void> {
      auto t = co_await y->nimm_bidi();
      if (!t) stirb(t.error().voll());
      std::array<uint8_t, 32> p{};
      for (size_t i = 0; i < n; ++i) {
        size_t k = 0;
        while (k < p.size()) {
          auto r = co_await t->empfangen.lies(std::span<uint8_t>(p.data() + k, p.size() - k));
          if (!r || *r == 0) stirb("Echo-Strom endet");
          k += *r;
        }
        (void)co_await t->senden.schreibe_alles(p);
      }
    };
    auto frage = [](Bidistrom& s, size_t n) -> asio::awaitable<std::vector<double>> {
      std::vector<double> rtt_us;
      std::array<uint8_t, 32> p{};
      for (size_t i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)co_await s.senden.schreibe_alles(p);
        size_t k = 0;
        while (k < p.size()) {
          auto r = co_await s.empfangen.lies(std::span<uint8_t>(p.data() + k, p.size() - k));
          if (!r || *r == 0) stirb("Antwort-Strom endet");
          k += *r;
        }
        rtt_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      co_return rtt_us;
    };
    auto rtt = co_await (frage(*s, runden) && echo(y, runden));
    std::sort(rtt.begin(), rtt.end());
    m.rtt_median_us = rtt[rtt.size() / 2];
    m.rtt_p99_us = rtt[rtt.size() * 99 / 100];
  }

  // Throughput: one unidirectional stream of `bytes`.
  { m.mbit_s = co_await strom_mbit_s(x, y, bytes); }
  x->schliesse(0, "");
  co_await (a->schliesse() && b->schliesse());
  co_return m;
}

// One stream over the 50 ms path: both devices in their own namespace, no relay.
struct Fernmessung {
  double mbit_s = 0;
  double rtt_ms = 0;
  uint64_t verworfen = 0;
  std::string fehler;
};

asio::awaitable<Fernmessung> messe_fern(uint64_t bytes) {
  Fernmessung f;
  kivra_bench::Netzraeume netz;
  if (!netz.ok) {
    f.fehler = "Netzräume: " + netz.fehler;
    co_return f;
  }
  auto binde = [](const std::string& ns, const char* adresse) {
    std::shared_ptr<Endpunkt> e;
    kivra_bench::Netzraeume::in(ns, [&] {
      Endpunktoptionen o;
      o.alpns = {"bench/1"};
      o.bind_adresse = adresse;
      auto r = Endpunkt::binde(o);
      if (!r) stirb(r.error().voll());
      e = *r;
    });
    return e;
  };
  auto a = binde(netz.a, "10.99.1.2"), b = binde(netz.b, "10.99.2.2");
  if (!a || !b) {
    f.fehler = "Endpunkt im Netzraum";
    co_return f;
  }
  sockaddr_in zu_b{};
  std::memcpy(&zu_b, b->gebundene_adressen().front().data(), sizeof zu_b);
  kivra_bench::Verzoegerer weg(netz.m, 25'000'000, zu_b);
  if (!weg.ok()) {
    f.fehler = "Weiterleiter";
    co_return f;
  }
  Knotenadresse ziel;
  ziel.id = b->id();
  ziel.direkt = {asio::ip::udp::endpoint(asio::ip::make_address("10.99.1.1"), 4000)};
  std::string alpn = "bench/1";
  auto annahme = annehmen(b);
  auto [xr, y] = co_await (a->verbinde(ziel, alpn) && std::move(annahme));
  if (!xr) stirb(xr.error().voll());
  auto x = *xr;
  f.mbit_s = co_await strom_mbit_s(x, y, bytes);
  f.rtt_ms = double(x->statistik().rtt_us) / 1000;
  f.verworfen = weg.verworfen();
  x->schliesse(0, "");
  co_await (a->schliesse() && b->schliesse());
  co_return f;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 256ull << 20;
  size_t runden = 2000;
  if (argc > 1) bytes = std::stoull(argv[1]) << 20;
  if (argc > 2) runden = std::stoul(argv[2]);
  uint64_t fern_bytes = 512ull << 20;
  if (argc > 3) fern_bytes = std::stoull(argv[3]) << 20;

  RelayEinstellungen e;
  e.listen = "127.0.0.1:0";
  // The relay's per-client rate limit would measure itself; lift it for the hop's own cost.
  e.grenzen.rate_bytes_pro_s = uint64_t(1) << 40;
  e.grenzen.rate_stoss_bytes = uint64_t(1) << 30;
  auto relay = RelayServer::starte(e);
  if (!relay) stirb(relay.error().voll());
  const std::string url = (*relay)->url();

  asio::io_context io;
  Messung direkt, ueber_relay;
  Fernmessung fern;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        direkt = co_await messe(url, true, bytes, runden);
        ueber_relay = co_await messe(url, false, bytes, runden);
        if (geteuid() == 0 && fern_bytes > 0) fern = co_await messe_fern(fern_bytes);
        else fern.fehler = "nur als root";
      },
      [](std::exception_ptr ex) {
        if (ex) std::rethrow_exception(ex);
      });
  io.run();
  (*relay)->beende();

  std::printf("direkt:     %8.0f Mbit/s, Umlauf Median %6.0f µs, 99 %% %6.0f µs\n", direkt.mbit_s, direkt.rtt_median_us,
              direkt.rtt_p99_us);
  std::printf("über Relay: %8.0f Mbit/s, Umlauf Median %6.0f µs, 99 %% %6.0f µs\n", ueber_relay.mbit_s,
              ueber_relay.rtt_median_us, ueber_relay.rtt_p99_us);
  std::printf("(Relay ohne seine Grenze je Klient gemessen; eingestellt sind %.0f Mbit/s)\n",
              double(RelayGrenzen{}.rate_bytes_pro_s) * 8 / 1e6);
  std::printf("Verhältnis Relay / direkt: Durchsatz %.3f, Umlauf %.2f (das Relay fügt %.0f µs hinzu)\n",
              ueber_relay.mbit_s / direkt.mbit_s, ueber_relay.rtt_median_us / direkt.rtt_median_us,
              ueber_relay.rtt_median_us - direkt.rtt_median_us);
  if (!fern.fehler.empty()) {
    std::printf("50 ms Umlauf: übersprungen (%s)\n", fern.fehler.c_str());
    return 0;
  }
  // What one stream gets with a fixed 1 MiB window at the path's 50 ms (the old send buffer).
  const double fest_mbit = double(1 << 20) * 8 / 0.050 / 1e6;
  std::printf("50 ms Umlauf: %8.0f Mbit/s ein Strom (QUIC misst %.1f ms, Weiterleiter verwarf %llu Pakete)\n",
              fern.mbit_s, fern.rtt_ms, (unsigned long long)fern.verworfen);
  std::printf("Verhältnis zu einem festen 1-MiB-Fenster (%.0f Mbit/s): %.2f; zum Ziel 300 Mbit/s: %.2f\n", fest_mbit,
              fern.mbit_s / fest_mbit, fern.mbit_s / 300);
}
