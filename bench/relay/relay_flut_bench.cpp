// Latency of a well-behaved device pair through a kivra-relay process while strangers flood it
// with logins carrying bad signatures. The relay runs as its own process, the flooders as their
// own processes from 127.20.<n>.x (one /24 each, as an attacker with several networks), the pair
// (two RelayKlient in this process) sends small timestamped packets A→B. Anchor: the same pair's
// latency without the flood, in the same run. Run it under `taskset -c 6,7` (children inherit).
//
//   bench-relay-flut [FLUTER] [RATE_PRO_S]    (defaults: 4 processes, 3000 logins/s in the paced phase)
//   KIVRA_BENCH_RELAY=/pfad/kivra-relay bench-relay-flut    another relay build, to compare

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <kivra_p2p/relay.hpp>

#include <kivra_testhilfe/relay.hpp>

using namespace kivra_p2p;
using Uhr = std::chrono::steady_clock;

namespace {
constexpr int faeden_pro_fluter = 4;
constexpr auto phase_dauer = std::chrono::seconds(6);
constexpr auto takt = std::chrono::microseconds(2000);  // one pair packet every 2 ms

// Shared with the flooder processes (mapped before fork).
struct Gemeinsam {
  std::atomic<int> phase;  // 0 wait, 1 as fast as possible, 2 paced, 3 end
  std::atomic<double> rate_pro_faden;
  std::atomic<int> nice;  // of the flooders' threads
  std::atomic<uint64_t> versuche, geprueft, gedrosselt, sonst;
};

Gemeinsam* gem = nullptr;
uint16_t relay_port = 0;

int64_t ns_seit_start() {
  static const auto t0 = Uhr::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Uhr::now() - t0).count();
}

// One login attempt: connect from `quelle`, send the upgrade and a login with a random signature
// in one write, read until the relay closes.
void ein_versuch(uint32_t quelle) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in von{};
  von.sin_family = AF_INET;
  von.sin_addr.s_addr = htonl(quelle);
  sockaddr_in an{};
  an.sin_family = AF_INET;
  an.sin_port = htons(relay_port);
  an.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval frist{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&von), sizeof von) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&an), sizeof an) != 0) {
    ::close(fd);
    gem->sonst.fetch_add(1);
    return;
  }
  std::string anfrage = "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: kivra-relay\r\n\r\n";
  anfrage += char(2);  // Anmeldung, 96 bytes: an id and a signature that fits nothing
  anfrage += std::string("\0\0\0\x60", 4);
  for (int i = 0; i < 96; ++i) anfrage += char(std::rand());
  gem->versuche.fetch_add(1);
  if (::send(fd, anfrage.data(), anfrage.size(), MSG_NOSIGNAL) != ssize_t(anfrage.size())) {
    ::close(fd);
    gem->sonst.fetch_add(1);
    return;
  }
  char puffer[512];
  std::string anfang;
  for (;;) {
    const ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
    if (n <= 0) break;
    if (anfang.size() < 16) anfang.append(puffer, size_t(n));
  }
  ::close(fd);
  if (anfang.starts_with("HTTP/1.1 101")) gem->geprueft.fetch_add(1);
  else if (anfang.starts_with("HTTP/1.1 429")) gem->gedrosselt.fetch_add(1);
  else gem->sonst.fetch_add(1);
}

[[noreturn]] void fluter(int nr) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::thread> faeden;
  for (int f = 0; f < faeden_pro_fluter; ++f)
    faeden.emplace_back([nr, f] {
      std::srand(unsigned(nr * 131 + f));
      uint32_t host = uint32_t(f * 60);
      auto naechster = Uhr::now();
      int nice = 0;
      const auto ende = Uhr::now() + std::chrono::seconds(120);
      while (Uhr::now() < ende) {
        const int p = gem->phase.load();
        if (p == 3) break;
        if (const int n = gem->nice.load(); n != nice) {
          setpriority(PRIO_PROCESS, 0, n);  // this thread only, on Linux
          nice = n;
        }
        if (p == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          naechster = Uhr::now();
          continue;
        }
        if (p == 2) {
          const auto abstand = std::chrono::duration<double>(1.0 / gem->rate_pro_faden.load());
          naechster += std::chrono::duration_cast<Uhr::duration>(abstand);
          std::this_thread::sleep_until(naechster);
        }
        // Every address of its own /24 in turn: the limits per address alone would not hold it.
        host = host % 254 + 1;
        ein_versuch((127u << 24) | (20u << 16) | (uint32_t(nr) << 8) | host);
      }
    });
  for (auto& t : faeden) t.join();
  std::_Exit(0);
}

struct Zahlen {
  double median_ms, p90_ms;
  size_t proben;
};

Zahlen auswerten(std::vector<int64_t> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {double(v[v.size() / 2]) / 1e6, double(v[v.size() * 9 / 10]) / 1e6, v.size()};
}

std::string kerne() {
  cpu_set_t s;
  CPU_ZERO(&s);
  sched_getaffinity(0, sizeof s, &s);
  std::string t;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &s)) {
      if (!t.empty()) t += ',';
      t += std::to_string(i);
    }
  return t;
}

uint64_t cpu_ticks(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char zeile[1024] = {};
  const size_t n = std::fread(zeile, 1, sizeof zeile - 1, f);
  std::fclose(f);
  zeile[n] = 0;
  const char* p = std::strrchr(zeile, ')');
  if (!p) return 0;
  unsigned long ut = 0, st = 0;
  std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
  return ut + st;
}
}  // namespace

int main(int argc, char** argv) {
  const int anzahl_fluter = argc > 1 ? std::atoi(argv[1]) : 4;
  const double rate = argc > 2 ? std::atof(argv[2]) : 3000;
  setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
  std::signal(SIGPIPE, SIG_IGN);

  auto relay_p = kivra_testhilfe::starte_bench_relay();
  if (!relay_p) return 1;
  const pid_t relay = relay_p->pid();
  relay_port = *relay_p->port();
  const std::string url = "http://127.0.0.1:" + std::to_string(relay_port) + "/";
  setenv("KIVRA_RELAY", url.c_str(), 1);

  gem = static_cast<Gemeinsam*>(
      ::mmap(nullptr, sizeof(Gemeinsam), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (gem) Gemeinsam{};
  std::vector<pid_t> fluter_pids;
  for (int i = 0; i < anzahl_fluter; ++i) {
    const pid_t p = ::fork();
    if (p == 0) fluter(i);
    fluter_pids.push_back(p);
  }

  asio::io_context ioc;
  auto arbeit = asio::make_work_guard(ioc);
  std::thread faden([&] { ioc.run(); });
  const auto sa = Schluesselpaar::neu(), sb = Schluesselpaar::neu();
  std::mutex sperre;
  std::vector<int64_t> proben;
  auto a = RelayKlient::starte(ioc.get_executor(), url, sa, {});
  auto b = RelayKlient::starte(ioc.get_executor(), url, sb, [&](const KnotenId&, std::span<const uint8_t> p) {
    if (p.size() < 8) return;
    int64_t t;
    std::memcpy(&t, p.data(), 8);
    std::lock_guard l(sperre);
    proben.push_back(ns_seit_start() - t);
  });
  const auto bereit_bis = Uhr::now() + std::chrono::seconds(10);
  while ((!a->verbunden() || !b->verbunden()) && Uhr::now() < bereit_bis)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!a->verbunden() || !b->verbunden()) {
    std::fprintf(stderr, "Paar meldet sich nicht an\n");
    return 1;
  }

  std::printf("kerne: %s (relay, paar und fluter teilen sie)\n", kerne().c_str());
  std::printf("fluter: %d prozesse zu %d faeden, je eine /24 (127.20.N.x)\n", anzahl_fluter, faeden_pro_fluter);
  const auto messe = [&](const char* name, int phase, int nice = 0) {
    gem->nice = nice;
    gem->versuche = gem->geprueft = gem->gedrosselt = gem->sonst = 0;
    gem->rate_pro_faden = rate / (anzahl_fluter * faeden_pro_fluter);
    gem->phase = phase;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the flood settle
    {
      std::lock_guard l(sperre);
      proben.clear();
    }
    const uint64_t v0 = gem->versuche, g0 = gem->geprueft, d0 = gem->gedrosselt, cpu0 = cpu_ticks(relay);
    std::vector<uint8_t> paket(64, 0x42);
    const auto start = Uhr::now();
    size_t gesendet = 0;
    for (auto naechster = start; Uhr::now() - start < phase_dauer; naechster += takt) {
      std::this_thread::sleep_until(naechster);
      const int64_t t = ns_seit_start();
      std::memcpy(paket.data(), &t, 8);
      a->sende(sb.oeffentlich, paket);
      ++gesendet;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double s = std::chrono::duration<double>(Uhr::now() - start).count();
    const double cpu = double(cpu_ticks(relay) - cpu0) / double(sysconf(_SC_CLK_TCK)) / s;
    std::vector<int64_t> kopie;
    {
      std::lock_guard l(sperre);
      kopie = proben;
    }
    const Zahlen z = auswerten(kopie);
    std::printf(
        "%-22s median %.3f ms  p90 %.3f ms  (%zu von %zu paketen)  anmeldungen %.0f/s (geprueft %.0f/s, "
        "429 %.0f/s)  relay-cpu %.0f %%\n",
        name, z.median_ms, z.p90_ms, z.proben, gesendet, double(gem->versuche - v0) / s, double(gem->geprueft - g0) / s,
        double(gem->gedrosselt - d0) / s, cpu * 100);
    gem->phase = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return z;
  };
  // The flooders stand for other machines: at nice 19 they get only the CPU that the relay and
  // the pair leave, at nice 0 they also take it from them (what this machine's two cores add).
  char name[64];
  std::snprintf(name, sizeof name, "flut %.0f/s, nice 0:", rate);
  const Zahlen ruhig = messe("ruhig:", 0);
  const Zahlen fest = messe(name, 2);
  const Zahlen voll = messe("flut max, nice 0:", 1);
  std::snprintf(name, sizeof name, "flut %.0f/s, nice 19:", rate);
  const Zahlen fest19 = messe(name, 2, 19);
  const Zahlen voll19 = messe("flut max, nice 19:", 1, 19);
  const Zahlen ruhig2 = messe("ruhig danach:", 0, 19);
  const auto zeige = [&](const char* was, const Zahlen& z) {
    std::printf("verhaeltnis %-20s median %.2f  p90 %.2f\n", was, z.median_ms / ruhig.median_ms,
                z.p90_ms / ruhig.p90_ms);
  };
  std::printf("(flut/ruhig, anker: ruhig vorher)\n");
  std::snprintf(name, sizeof name, "%.0f/s, nice 0:", rate);
  zeige(name, fest);
  zeige("max, nice 0:", voll);
  std::snprintf(name, sizeof name, "%.0f/s, nice 19:", rate);
  zeige(name, fest19);
  zeige("max, nice 19:", voll19);
  zeige("ruhig danach:", ruhig2);

  gem->phase = 3;
  for (pid_t p : fluter_pids) ::waitpid(p, nullptr, 0);
  a->schliesse();
  b->schliesse();
  arbeit.reset();
  ioc.stop();
  faden.join();
  relay_p->stoppe(std::chrono::seconds(5));
  return 0;
}
