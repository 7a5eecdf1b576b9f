// The host's TCP memory while receivers that never read fill the relay up to its client limit:
// EMPFAENGER relay clients log in (one address each, 200 to a /24, receive buffer 4 KiB so their
// own side holds little) and never read again, SENDER clients push 16 KiB packets at them until
// each was sent `je_empfaenger` bytes. Measured: the peak of /proc/net/sockstat "TCP: mem" (pages,
// host-wide, so the receivers' and senders' own sockets are in it) against the pressure value of
// /proc/sys/net/ipv4/tcp_mem. Run it under `taskset -c 6,7`.
//
//   bench-relay-stau [EMPFAENGER] [SENDER]    (defaults: 4000 and 96, 4,096 clients in all)

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kivra_p2p/identitaet.hpp>
#include <kivra_p2p/relay_protokoll.hpp>

#include <kivra_testhilfe/relay.hpp>

using namespace kivra_p2p;
namespace rp = relay_protokoll;
using Uhr = std::chrono::steady_clock;

namespace {
constexpr size_t paket_bytes = 16 * 1024;
constexpr size_t je_empfaenger = 320 * 1024;  // more than the relay's socket takes (twice its 128 KiB cap)
uint16_t relay_port = 0;

bool lies_genau(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool schreibe_alles(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Connects from `quelle` and logs in with `s`; the socket, or -1.
int melde_an(uint32_t quelle, const Schluesselpaar& s, int empfangspuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (empfangspuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &empfangspuffer, sizeof empfangspuffer);
  timeval frist{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
  sockaddr_in von{}, an{};
  von.sin_family = an.sin_family = AF_INET;
  von.sin_addr.s_addr = htonl(quelle);
  an.sin_port = htons(relay_port);
  an.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string anfrage =
      "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: kivra-relay\r\n\r\n";
  bool gut = ::bind(fd, reinterpret_cast<sockaddr*>(&von), sizeof von) == 0 &&
             ::connect(fd, reinterpret_cast<sockaddr*>(&an), sizeof an) == 0 &&
             schreibe_alles(fd, reinterpret_cast<const uint8_t*>(anfrage.data()), anfrage.size());
  std::string kopf;
  uint8_t c;
  while (gut && !kopf.ends_with("\r\n\r\n") && kopf.size() < 4096) {
    gut = lies_genau(fd, &c, 1);
    kopf += char(c);
  }
  std::vector<uint8_t> challenge(rp::kopf_bytes + rp::challenge_bytes);
  gut = gut && kopf.starts_with("HTTP/1.1 101 ") && lies_genau(fd, challenge.data(), challenge.size()) &&
        challenge[0] == uint8_t(rp::Typ::Challenge);
  if (gut) {
    const auto anmeldung = rp::kodiere_anmeldung(std::span(challenge).subspan(rp::kopf_bytes), s);
    uint8_t ok[rp::kopf_bytes];
    gut = schreibe_alles(fd, anmeldung.data(), anmeldung.size()) && lies_genau(fd, ok, sizeof ok) &&
          ok[0] == uint8_t(rp::Typ::Ok);
  }
  if (!gut) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes the kernel holds for TCP sockets (receive + send queue + reserve, `ss -m`), split into the
// relay's sockets (local port = the relay's) and all others: on a real host the receivers' side is
// elsewhere.
std::pair<uint64_t, uint64_t> speicher_nach_seite() {
  FILE* p = ::popen("ss -tmnH state established 2>/dev/null", "r");
  if (!p) return {0, 0};
  std::string alles;
  char puffer[4096];
  while (size_t n = std::fread(puffer, 1, sizeof puffer, p)) alles.append(puffer, n);
  ::pclose(p);
  uint64_t relay_seite = 0, andere = 0;
  std::string eigen = ":";
  eigen += std::to_string(relay_port);
  std::istringstream zeilen(alles);
  std::string zeile, vorige;
  while (std::getline(zeilen, zeile)) {
    const auto m = zeile.find("skmem:(");
    if (m == std::string::npos) {
      vorige = zeile;
      continue;
    }
    const std::string kopf = m > 0 && zeile.find(':') < m ? zeile.substr(0, m) : vorige;
    unsigned long r = 0, rb = 0, t = 0, tb = 0, f = 0, w = 0;
    std::sscanf(zeile.c_str() + m, "skmem:(r%lu,rb%lu,t%lu,tb%lu,f%lu,w%lu", &r, &rb, &t, &tb, &f, &w);
    // "RECV-Q SEND-Q 127.0.0.1:PORT 127.30.x.y:PORT": the first address is the local one.
    std::istringstream k(kopf);
    std::string lokal;
    while (k >> lokal && lokal.find(':') == std::string::npos) {
    }
    const bool ist_relay = lokal.ends_with(eigen);
    (ist_relay ? relay_seite : andere) += r + w + f;
  }
  return {relay_seite, andere};
}

uint64_t tcp_mem_seiten() {
  std::ifstream f("/proc/net/sockstat");
  std::string zeile;
  while (std::getline(f, zeile))
    if (zeile.starts_with("TCP:")) {
      const auto p = zeile.find(" mem ");
      if (p != std::string::npos) return std::stoull(zeile.substr(p + 5));
    }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const size_t anzahl_empfaenger = argc > 1 ? std::stoul(argv[1]) : 4000;
  const size_t anzahl_sender = argc > 2 ? std::stoul(argv[2]) : 96;
  setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);

  uint64_t tcp_mem[3] = {};
  {
    std::ifstream f("/proc/sys/net/ipv4/tcp_mem");
    f >> tcp_mem[0] >> tcp_mem[1] >> tcp_mem[2];
  }
  const long seite = sysconf(_SC_PAGESIZE);
  auto relay =
      kivra_testhilfe::starte_bench_relay({"--max-klienten", std::to_string(anzahl_empfaenger + anzahl_sender)});
  if (!relay) return 1;
  relay_port = *relay->port();
  setenv("KIVRA_RELAY", relay->url().c_str(), 1);
  const uint64_t vorher = tcp_mem_seiten();

  std::vector<int> empfaenger;
  std::vector<KnotenId> ziele;
  const auto anmelde_start = Uhr::now();
  for (size_t i = 0; i < anzahl_empfaenger; ++i) {
    const auto s = Schluesselpaar::neu();
    const int fd = melde_an((127u << 24) | (30u << 16) | (uint32_t(i / 200) << 8) | uint32_t(i % 200 + 1), s, 4096);
    if (fd < 0) continue;
    empfaenger.push_back(fd);
    ziele.push_back(s.oeffentlich);
  }
  std::vector<int> sender;
  for (size_t j = 0; j < anzahl_sender; ++j) {
    const int fd =
        melde_an((127u << 24) | (31u << 16) | (uint32_t(j / 50) << 8) | uint32_t(j % 50 + 1), Schluesselpaar::neu(), 0);
    if (fd >= 0) sender.push_back(fd);
  }
  std::printf("angemeldet: %zu empfaenger, %zu sender in %.1f s; tcp-speicher davor %lu seiten\n", empfaenger.size(),
              sender.size(), std::chrono::duration<double>(Uhr::now() - anmelde_start).count(), vorher);
  if (empfaenger.empty() || sender.empty()) return 1;

  // Each sender thread serves a share of the receivers, a packet to each in turn.
  std::atomic<uint64_t> gesendet{0};
  std::atomic<bool> stopp{false};
  std::vector<std::thread> faeden;
  const size_t faeden_n = std::min<size_t>(8, sender.size());
  const auto start = Uhr::now();
  for (size_t t = 0; t < faeden_n; ++t)
    faeden.emplace_back([&, t] {
      const std::vector<uint8_t> nutz(paket_bytes, 7);
      std::vector<int> meine;  // senders t, t + faeden_n, …
      for (size_t j = t; j < sender.size(); j += faeden_n) meine.push_back(sender[j]);
      for (size_t runde = 0; runde * paket_bytes < je_empfaenger && !stopp; ++runde)
        for (size_t i = t; i < ziele.size() && !stopp; i += faeden_n) {
          const int fd = meine[(i / faeden_n) % meine.size()];
          const auto rahmen = rp::kodiere_mit_id(rp::Typ::Senden, ziele[i], nutz);
          if (!schreibe_alles(fd, rahmen.data(), rahmen.size())) return;
          gesendet += paket_bytes;
        }
    });
  // Sampled until the senders are through and a little after (within the 10 s stall time, before
  // the relay cuts the first receivers).
  uint64_t spitze = 0;
  double spitze_s = 0;
  const auto grenze = start + std::chrono::seconds(40);
  bool fertig = false;
  std::optional<std::pair<uint64_t, uint64_t>> geteilt;
  uint64_t geteilt_mem = 0;
  auto fertig_seit = Uhr::now();
  while (Uhr::now() < grenze) {
    const uint64_t m = tcp_mem_seiten();
    if (m > spitze) {
      spitze = m;
      spitze_s = std::chrono::duration<double>(Uhr::now() - start).count();
    }
    if (!fertig && gesendet >= ziele.size() * (je_empfaenger / paket_bytes) * paket_bytes) {
      fertig = true;
      fertig_seit = Uhr::now();
    }
    if (fertig && Uhr::now() - fertig_seit > std::chrono::seconds(2)) break;
    if (fertig && !geteilt) {
      geteilt = speicher_nach_seite();
      geteilt_mem = tcp_mem_seiten();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopp = true;
  for (auto& f : faeden) f.join();
  const double mib = double(spitze * seite) / (1024.0 * 1024.0);
  const double druck_mib = double(tcp_mem[1] * seite) / (1024.0 * 1024.0);
  std::printf("gesendet %.0f MiB in %.1f s\n", double(gesendet) / (1024.0 * 1024.0),
              std::chrono::duration<double>(Uhr::now() - start).count());
  std::printf("tcp-speicher spitze: %lu seiten = %.0f MiB nach %.1f s (davor %lu seiten)\n", spitze, mib, spitze_s,
              vorher);
  std::printf("tcp_mem: %lu %lu %lu seiten; druckschwelle %.0f MiB; spitze/druckschwelle %.2f\n", tcp_mem[0],
              tcp_mem[1], tcp_mem[2], druck_mib, double(spitze) / double(tcp_mem[1]));
  std::printf("je empfaenger %.1f KiB (spitze - davor, durch %zu)\n",
              double((spitze - std::min(spitze, vorher)) * seite) / 1024.0 / double(empfaenger.size()),
              empfaenger.size());
  if (geteilt)
    std::printf(
        "nach dem senden (tcp-speicher %lu seiten = %.0f MiB): relay-seite %.0f MiB = %.1f KiB je empfaenger, "
        "gegenseite %.0f MiB (ss -m: r+w+f)\n",
        geteilt_mem, double(geteilt_mem * seite) / (1024.0 * 1024.0), double(geteilt->first) / (1024.0 * 1024.0),
        double(geteilt->first) / 1024.0 / double(empfaenger.size()), double(geteilt->second) / (1024.0 * 1024.0));
  for (int fd : empfaenger) ::close(fd);
  for (int fd : sender) ::close(fd);
  relay->stoppe(std::chrono::seconds(5));
  return 0;
}
