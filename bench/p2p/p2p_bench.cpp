// Stream and datagram throughput of the QUIC endpoint over loopback, against iperf3 started by this
// program on 127.0.0.1: TCP (one stream) and UDP with 1,350-byte datagrams, one send call per
// datagram (the unbatched anchor at our packet size). Prints the figures and the ratios.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <kivra_p2p/endpunkt.hpp>

using namespace kivra_p2p;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Sums user and system time over every thread of this process. Both endpoints live here, so a
// difference of two readings covers both sides; child processes such as iperf3 are not counted.
double cpu_s() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Ends the process with status 1 when binding fails, so callers get a bound endpoint and need no
// check of their own.
std::shared_ptr<Endpunkt> endpunkt() {
  Endpunktoptionen o;
  o.alpns = {"bench/1"};
  o.bind_adresse = "127.0.0.1";
  auto e = Endpunkt::binde(o);
  if (!e) {
    std::fprintf(stderr, "%s\n", e.error().voll().c_str());
    std::exit(1);
  }
  return *e;
}

// Runs side by side with verbinden in messe, so that both halves of the handshake can progress on
// one thread.
asio::awaitable<std::shared_ptr<Verbindung>> annehmen(std::shared_ptr<Endpunkt> b) {
  auto v = co_await b->naechster_versuch();
  auto r = co_await v->annehmen();
  co_return *r;
}

asio::awaitable<std::shared_ptr<Verbindung>> verbinden(std::shared_ptr<Endpunkt> a, std::shared_ptr<Endpunkt> b) {
  // Named locals: g++ 12 mishandles brace-initialised temporaries inside co_await arguments.
  Knotenadresse ziel;
  ziel.id = b->id();
  ziel.direkt = b->gebundene_adressen();
  std::string alpn = "bench/1";
  auto v = co_await a->verbinde(ziel, alpn);
  co_return *v;
}

// One iperf3 run on 127.0.0.1 (server and client started here); the receiver's rate in Gbit/s.
double iperf3(const std::string& optionen) {
  pid_t server = fork();
  if (server == 0) {
    // -1 lets the server exit after one client, which is what allows the waitpid below to return.
    execlp("iperf3", "iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", "5299", (char*)nullptr);
    // Reached only if execlp failed; _exit leaves the stdio buffers copied from the parent
    // unflushed.
    _exit(127);
  }
  // Gives the server time to listen before the client connects.
  std::this_thread::sleep_for(500ms);
  const std::string befehl = "iperf3 -c 127.0.0.1 -p 5299 -t 5 -f g " + optionen + " 2>&1 | grep receiver";
  FILE* f = popen(befehl.c_str(), "r");
  char zeile[512] = {};
  double gbit = 0;
  if (f && std::fgets(zeile, sizeof zeile, f)) {
    const char* g = std::strstr(zeile, "Gbits/sec");
    if (g) {
      // Steps over the blank before the unit to the last digit, then walks back to the blank
      // before the number: in " 9.41 Gbits/sec" it starts at the 1 and atof reads 9.41.
      const char* s = g - 2;
      while (s > zeile && *s != ' ') --s;
      gbit = std::atof(s);
    }
  }
  if (f) pclose(f);
  int status;
  waitpid(server, &status, 0);
  // Stays 0 when no receiver line could be read; messe then leaves out the ratio.
  return gbit;
}

asio::awaitable<void> messe(uint64_t strom_bytes, size_t datagramme) {
  auto a = endpunkt(), b = endpunkt();
  auto [x, y] = co_await (verbinden(a, b) && annehmen(b));

  // Stream.
  double c0 = cpu_s();
  auto t0 = std::chrono::steady_clock::now();
  // The connection comes in as a parameter, not a capture, because parameters are kept in the
  // coroutine's own frame.
  auto schreiber = [](std::shared_ptr<Verbindung> x, uint64_t n) -> asio::awaitable<void> {
    auto s = *(co_await x->oeffne_uni());
    std::vector<uint8_t> block(256 * 1024, 0x5a);
    // Sends whole blocks, rounding up; main passes whole MiB, so each MiB is exactly four blocks.
    for (uint64_t i = 0; i < n; i += block.size()) (void)co_await s.schreibe_alles(block);
    (void)s.beende();
    (void)co_await s.warte_bestaetigt();
  };
  auto leser = [](std::shared_ptr<Verbindung> y) -> asio::awaitable<uint64_t> {
    auto r = *(co_await y->nimm_uni());
    std::vector<uint8_t> p(256 * 1024);
    uint64_t summe = 0;
    for (;;) {
      auto n = co_await r.lies(p);
      // An error ends the count just as the end of the stream does, so the rate rests on bytes
      // that arrived.
      if (!n || *n == 0) co_return summe;
      summe += *n;
    }
  };
  auto gelesen = co_await (schreiber(x, strom_bytes) && leser(y));
  double dauer = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_s() - c0;
  // Volume is in MiB but rates are decimal: 1024 MiB in 2 s is 4.29 Gbit/s.
  std::printf("p2p Strom:      %.0f MiB in %.2f s = %.2f Gbit/s, CPU %.2f s (beide Endpunkte) = %.2f CPU-s je GB\n",
              double(gelesen) / 1048576, dauer, double(gelesen) * 8 / dauer / 1e9, cpu, cpu / (double(gelesen) / 1e9));
  double strom_gbit = double(gelesen) * 8 / dauer / 1e9;
  double strom_cpu_gb = cpu / (double(gelesen) / 1e9);

  // Datagrams: paced in bursts so the send queue is not what limits.
  c0 = cpu_s();
  t0 = std::chrono::steady_clock::now();
  // The reader takes every datagram as it comes; one watchdog ends it once nothing more arrives.
  struct Zaehlung {
    size_t angekommen = 0;
    bool gesendet = false;
    std::chrono::steady_clock::time_point letzte;
  } z;
  auto dg_leser = [](std::shared_ptr<Verbindung> y, size_t n, Zaehlung& z) -> asio::awaitable<void> {
    while (z.angekommen < n) {
      auto r = co_await y->empfange_datagramm();
      if (!r) co_return;
      ++z.angekommen;
      z.letzte = std::chrono::steady_clock::now();
    }
  };
  auto waechter = [](Zaehlung& z) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // No real count equals this, so the first tick can't end the wait, even if nothing has
    // arrived.
    size_t vorher = SIZE_MAX;
    for (;;) {
      t.expires_after(200ms);
      co_await t.async_wait(asio::use_awaitable);
      // Needs all sends done and a full 200 ms interval without a new arrival.
      if (z.gesendet && z.angekommen == vorher) co_return;  // the rest was lost or dropped
      vorher = z.angekommen;
    }
  };
  auto dg_schreiber = [](std::shared_ptr<Verbindung> x, size_t n, Zaehlung& z) -> asio::awaitable<void> {
    std::vector<uint8_t> d(1200 - 40, 0x33);
    d.resize(std::min(d.size(), x->max_datagramm()));
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (size_t i = 0; i < n; ++i) {
      (void)x->sende_datagramm(d);
      // A pause after every 32 sends also hands the thread to the reader, since sending itself
      // never suspends here.
      if (i % 32 == 31) {
        t.expires_after(50us);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    z.gesendet = true;
  };
  // Reader or watchdog, whichever finishes first, cancels the other; the writer must finish as
  // well.
  co_await ((dg_leser(y, datagramme, z) || waechter(z)) && dg_schreiber(x, datagramme, z));
  const size_t empfangen = z.angekommen;
  // Stops at the last arrival, so the watchdog's idle wait doesn't lower the rate.
  dauer = std::chrono::duration<double>((empfangen ? z.letzte : std::chrono::steady_clock::now()) - t0).count();
  cpu = cpu_s() - c0;
  size_t groesse = x->max_datagramm() < 1160 ? x->max_datagramm() : 1160;
  std::printf(
      "p2p Datagramme: %zu von %zu angekommen (%zu B) in %.2f s = %.2f Gbit/s, CPU %.2f s;"
      " verworfen beim Sender %llu, beim Empfänger %llu\n",
      empfangen, datagramme, groesse, dauer, double(empfangen * groesse) * 8 / dauer / 1e9, cpu,
      (unsigned long long)x->statistik().datagramme_verworfen_aus,
      (unsigned long long)y->statistik().datagramme_verworfen_ein);

  x->schliesse(0, "");
  co_await (a->schliesse() && b->schliesse());

  // Anchors: iperf3 on loopback, same machine, same run: TCP, then UDP datagrams of our packet size.
  const double iperf_gbit = iperf3("");
  // -b 0 lifts iperf3's rate limit for UDP.
  const double iperf_udp_gbit = iperf3("-u -b 0 -l 1350");
  std::printf("iperf3 (TCP):   %.2f Gbit/s\n", iperf_gbit);
  std::printf("iperf3 (UDP, 1350 B, ein sendto je Datagramm): %.2f Gbit/s\n", iperf_udp_gbit);
  if (iperf_gbit > 0) std::printf("Verhältnis p2p-Strom / iperf3 TCP: %.3f\n", strom_gbit / iperf_gbit);
  if (iperf_udp_gbit > 0) std::printf("Verhältnis p2p-Strom / iperf3 UDP: %.2f\n", strom_gbit / iperf_udp_gbit);
  // The first figure meets its target at 1 or more, the second at 1 or less: 5 Gbit/s prints 2.00,
  // 2 CPU-s per GB prints 0.50.
  std::printf("Ziel ein Strom >= 2.5 Gbit/s: %.2f; <= 4 CPU-s je GB: %.2f\n", strom_gbit / 2.5, strom_cpu_gb / 4);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  size_t datagramme = 200'000;
  // The argument is in MiB; the default equals 1024.
  if (argc > 1) bytes = std::stoull(argv[1]) << 20;
  asio::io_context io;
  asio::co_spawn(io, messe(bytes, datagramme), [](std::exception_ptr e) {
    // Rethrowing carries a failure in messe out of io.run, so the program can't end as if it had
    // succeeded.
    if (e) std::rethrow_exception(e);
  });
  io.run();
}
