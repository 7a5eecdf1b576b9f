#pragma once
// A host behind a limited uplink, built from network namespaces that the run makes and removes:
//
//   host 10.77.1.2 ── eth (tbf) ── r 10.77.1.1 / 10.77.2.1 (relay on 198.18.77.1) ── 10.77.2.2 guests
//
// The host's screen (its own Xvfb) changes 30 times a second with random rectangles, and a block
// at the guests' probe shows the colour of the current 250 ms step (zeitfarbe.hpp), so each
// guest's stage report (every 100 ms) tells how old the shown picture is. The host's uplink is
// limited with tbf for the first phase and free in the second. Used by the meeting e2e test and
// by bench-uplink. Needs root; `Uplinklauf::fehler` says why a run could not start.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <kivra_testhilfe/maler.hpp>
#include <kivra_testhilfe/namensraum.hpp>
#include <kivra_testhilfe/relay.hpp>
#include <kivra_testhilfe/xvfb.hpp>
#include <kivra_testhilfe/zeitfarbe.hpp>

namespace kivra_uplink {

using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;
using kivra_testhilfe::Xvfb;

inline int fuehre(const std::vector<std::string>& argv, std::string* ausgabe = nullptr) {
  std::string befehl;
  for (auto& a : argv) befehl += "'" + a + "' ";
  befehl += ausgabe ? "2>&1" : ">/dev/null 2>&1";
  FILE* f = ::popen(befehl.c_str(), "r");
  if (!f) return -1;
  char puffer[4096];
  for (size_t n; (n = std::fread(puffer, 1, sizeof puffer, f)) > 0;)
    if (ausgabe) ausgabe->append(puffer, n);
  const int rc = ::pclose(f);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline constexpr const char* vorsilbe = "kvu";  // our namespaces: kvu<pid>-<role>

class Netz {
 public:
  Netz() {
    const pid_t p = getpid();
    host = fmt_ns(p, "h");
    router = fmt_ns(p, "r");
    gaeste = fmt_ns(p, "g");
    auto schritt = [&](const std::string& was, std::vector<std::string> argv) {
      if (!fehler.empty()) return;
      std::string aus;
      if (const int rc = fuehre(argv, &aus); rc != 0)
        fehler = was + " (Status " + std::to_string(rc) + ": " + aus + ")";
    };
    for (auto* ns : {&host, &router, &gaeste}) {
      schritt("ip netns add " + *ns, {"ip", "netns", "add", *ns});
      if (!fehler.empty()) return;
      angelegt.push_back(*ns);
      schritt("lo", {"ip", "-n", *ns, "link", "set", "lo", "up"});
    }
    schritt("veth h",
            {"ip", "link", "add", "eth", "netns", host, "type", "veth", "peer", "name", "h", "netns", router});
    schritt("veth g",
            {"ip", "link", "add", "eth", "netns", gaeste, "type", "veth", "peer", "name", "g", "netns", router});
    for (auto [ns, dev] : {std::pair{&host, "eth"}, {&router, "h"}, {&router, "g"}, {&gaeste, "eth"}})
      schritt("up", {"ip", "-n", *ns, "link", "set", "dev", dev, "up"});
    schritt("adr", {"ip", "-n", host, "addr", "add", "10.77.1.2/24", "dev", "eth"});
    schritt("adr", {"ip", "-n", router, "addr", "add", "10.77.1.1/24", "dev", "h"});
    schritt("adr", {"ip", "-n", router, "addr", "add", "10.77.2.1/24", "dev", "g"});
    schritt("adr", {"ip", "-n", router, "addr", "add", relay_adresse + "/32", "dev", "lo"});
    schritt("adr", {"ip", "-n", gaeste, "addr", "add", "10.77.2.2/24", "dev", "eth"});
    schritt("route", {"ip", "-n", host, "route", "add", "default", "via", "10.77.1.1"});
    schritt("route", {"ip", "-n", gaeste, "route", "add", "default", "via", "10.77.2.1"});
    schritt("ip_forward", {"ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
  }
  ~Netz() {
    for (auto& ns : angelegt) fuehre({"ip", "netns", "del", ns});
  }
  Netz(const Netz&) = delete;
  Netz& operator=(const Netz&) = delete;

  // The host's uplink at `kbit` (tbf as a home router's shallow buffer).
  bool begrenze(int kbit) {
    return fuehre({"ip", "netns", "exec", host, "tc", "qdisc", "replace", "dev", "eth", "root", "tbf", "rate",
                   std::to_string(kbit) + "kbit", "burst", "32kbit", "latency", "50ms"}) == 0;
  }
  bool gib_frei() { return fuehre({"ip", "netns", "exec", host, "tc", "qdisc", "del", "dev", "eth", "root"}) == 0; }
  // Drops `prozent` of the host's UDP packets at random, as a lossy radio link does (nftables;
  // netem is missing on this kernel).
  bool verliere(int prozent) {
    auto nft = [&](std::vector<std::string> a) {
      a.insert(a.begin(), {"ip", "netns", "exec", host, "nft"});
      return fuehre(a) == 0;
    };
    return nft({"add", "table", "ip", "kvu"}) &&
           nft({"add", "chain", "ip", "kvu", "aus", "{ type filter hook output priority 0 ; }"}) &&
           nft({"add", "rule", "ip", "kvu", "aus", "meta", "l4proto", "udp", "numgen", "random", "mod", "100", "<",
                std::to_string(prozent), "counter", "drop"});
  }
  // Packets the random loss dropped so far.
  uint64_t verlorene_pakete() {
    std::string aus;
    fuehre({"ip", "netns", "exec", host, "nft", "list", "table", "ip", "kvu"}, &aus);
    const auto i = aus.find("packets ");
    return i == std::string::npos ? 0 : std::strtoull(aus.c_str() + i + 8, nullptr, 10);
  }
  void verliere_nichts() { fuehre({"ip", "netns", "exec", host, "nft", "delete", "table", "ip", "kvu"}); }
  // Packets tbf sent and dropped so far (tc -s).
  std::pair<uint64_t, uint64_t> tbf_zaehler() {
    std::string aus;
    fuehre({"ip", "netns", "exec", host, "tc", "-s", "qdisc", "show", "dev", "eth"}, &aus);
    unsigned long long bytes = 0, pakete = 0, verworfen = 0;
    const auto i = aus.find("Sent ");
    if (i != std::string::npos)
      std::sscanf(aus.c_str() + i, "Sent %llu bytes %llu pkt (dropped %llu", &bytes, &pakete, &verworfen);
    return {pakete, verworfen};
  }
  // Bytes the host sent on its uplink so far.
  uint64_t gesendete_bytes() {
    std::string aus;
    fuehre({"ip", "netns", "exec", host, "cat", "/sys/class/net/eth/statistics/tx_bytes"}, &aus);
    return std::strtoull(aus.c_str(), nullptr, 10);
  }

  static std::string fmt_ns(pid_t p, const char* rolle) {
    return std::string(vorsilbe) + std::to_string(p) + "-" + rolle;
  }

  const std::string relay_adresse = "198.18.77.1";
  std::string host, router, gaeste, fehler;
  std::vector<std::string> angelegt;
};

struct Vorgabe {
  int kbit = 10'000;  // 0: no limit at all
  int gaeste = 3;
  int begrenzt_s = 40;
  int frei_s = 15;
  int koerner = 0;          // fine cells painted per step beside the rectangles (detail that costs bits)
  int verlust_prozent = 0;  // the host's packets dropped at random in the limited phase
  std::string sitzung;      // the program
};

// One guest's figures; pictures per second are counted over whole seconds of a phase.
struct Gastwerte {
  std::vector<double> fps_begrenzt;  // per second of the limited phase
  std::vector<double> alter_s;       // age of the shown picture at each report of the limited phase
  double laengster_halt_s = 0;       // longest time without a new picture in the limited phase
  std::optional<double> erholt_s;    // from lifting the limit to the first second of ≥ 20 pictures
  std::vector<double> fps_frei;
  bool hatte_bild = false;
};

struct Ergebnis {
  std::string fehler;  // why the run could not be made (skip), empty when it ran
  std::vector<Gastwerte> gaeste;
  double host_cpu = 0;     // CPU seconds per second over the limited phase
  double host_rss_mb = 0;  // at the end of the limited phase
  double host_rss_start_mb = 0;
  uint64_t pakete = 0, verworfen = 0;
  uint64_t verloren = 0;              // dropped by the random loss
  double uplink_mbit = 0;             // what the host sent in the limited phase
  std::vector<double> gesendet_mbit;  // the same per second
  bool host_endete = false;           // on SIGINT within 15 s
  std::string protokoll;              // the host's last lines when something went wrong
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
inline double quantil(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

inline std::pair<double, double> cpu_und_rss(pid_t pid) {
  double cpu = 0, rss = 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string zeile;
  if (std::getline(stat, zeile)) {
    const auto zu = zeile.rfind(')');
    std::istringstream rest(zeile.substr(zu + 2));
    std::string feld;
    std::vector<std::string> f;
    while (rest >> feld) f.push_back(feld);
    // fields from 3 on: utime is 14, stime 15 (1-based) → index 11, 12 here
    if (f.size() > 12) cpu = double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, zeile))
    if (zeile.rfind("VmRSS:", 0) == 0) rss = std::strtod(zeile.c_str() + 6, nullptr) / 1024.0;
  return {cpu, rss};
}

// The counter and the probe of a stage line "BUEHNE {"bildschirm":[b,h,n],"probe":[r,g,b],…}".
inline std::optional<std::pair<uint64_t, std::optional<int>>> buehne(const std::string& z) {
  if (!z.starts_with("BUEHNE ")) return std::nullopt;
  unsigned long long b = 0, h = 0, n = 0;
  const auto i = z.find("\"bildschirm\":[");
  if (i == std::string::npos || std::sscanf(z.c_str() + i + 14, "%llu,%llu,%llu", &b, &h, &n) != 3) return std::nullopt;
  std::optional<int> schritt;
  const auto j = z.find("\"probe\":[");
  int r = 0, g = 0, bl = 0;
  if (j != std::string::npos && std::sscanf(z.c_str() + j + 9, "%d,%d,%d", &r, &g, &bl) == 3)
    schritt = kivra_testhilfe::zeitschritt(r, g, bl);
  return std::pair{uint64_t(n), schritt};
}

inline Ergebnis laufe(const Vorgabe& v) {
  Ergebnis e;
  if (geteuid() != 0) {
    e.fehler = "Netz-Namensräume brauchen root";
    return e;
  }
  if (fuehre({"tc", "-V"}) != 0 && fuehre({"tc", "-h"}) > 1) {
    e.fehler = "kein tc (iproute2)";
    return e;
  }
  if (!Xvfb::vorhanden()) {
    e.fehler = "kein Xvfb";
    return e;
  }
  kivra_testhilfe::raeume_verwaiste_namensraeume_auf(vorsilbe);
  Netz netz;
  if (!netz.fehler.empty()) {
    e.fehler = "Netz-Namensräume lassen sich hier nicht bauen: " + netz.fehler;
    return e;
  }
  if (v.kbit > 0 && !netz.begrenze(v.kbit)) {
    e.fehler = "tbf lässt sich nicht einrichten";
    return e;
  }
  if (v.verlust_prozent > 0 && !netz.verliere(v.verlust_prozent)) {
    e.fehler = "nftables lässt sich nicht einrichten (nft fehlt?)";
    return e;
  }
  constexpr int breite = 1920, hoehe = 1080;
  Xvfb xvfb;
  if (!xvfb.starte("1920x1080x24")) {
    e.fehler = "Xvfb startet nicht";
    return e;
  }
  std::string vorlage = "/tmp/kivra-uplink-XXXXXX";
  if (!::mkdtemp(vorlage.data())) {
    e.fehler = "kein Arbeitsordner";
    return e;
  }
  const std::filesystem::path ordner = vorlage;
  for (const char* sub : {"home", "config", "data"}) std::filesystem::create_directories(ordner / sub);
  const std::string relay_url = "http://" + netz.relay_adresse + ":3340/";
  std::vector<std::pair<std::string, std::string>> umgebung{{"HOME", (ordner / "home").string()},
                                                            {"XDG_CONFIG_HOME", (ordner / "config").string()},
                                                            {"XDG_DATA_HOME", (ordner / "data").string()},
                                                            {"KIVRA_RELAY", relay_url},
                                                            {"KIVRA_DHT_BOOTSTRAP", ""},
                                                            {"KIVRA_OHNE_TON", "1"},
                                                            {"DISPLAY", xvfb.anzeige()}};
  auto in_ns_vorsatz = [](const std::string& ns) {
    return std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns};
  };
  auto in_ns = [&](const std::string& ns, std::vector<std::string> argv) {
    auto a = in_ns_vorsatz(ns);
    argv.insert(argv.begin(), a.begin(), a.end());
    kivra_testhilfe::Prozessvorgabe p;
    p.umgebung = umgebung;
    p.abbausignal = SIGKILL;
    return std::make_unique<kivra_testhilfe::Prozess>(std::move(argv), std::move(p));
  };

  // The painter: random rectangles 30 times a second, the dated block around the probe.
  const auto beginn = Uhr::now();
  constexpr auto schritt_dauer = 250ms;
  auto schritt_jetzt = [&] { return uint64_t((Uhr::now() - beginn) / schritt_dauer); };
  const xcb_rectangle_t probe{breite / 4 - 80, hoehe / 4 - 60, 160, 120};
  auto maler = kivra_testhilfe::male_zeitfarben(xvfb.anzeige(), breite, hoehe, probe, schritt_jetzt, 200ms, v.koerner);
  struct Aufraeumen {
    std::function<void()> f;
    ~Aufraeumen() { f(); }
  } aufraeumen{[&] {
    maler->halte();
    std::error_code egal;
    std::filesystem::remove_all(ordner, egal);
  }};

  kivra_testhilfe::Prozessvorgabe relayvorgabe{.umgebung = umgebung, .mitlesen = true, .abbausignal = SIGKILL};
  auto relay = std::make_unique<kivra_testhilfe::Relay>(kivra_testhilfe::Relayvorgabe{
      .listen = netz.relay_adresse + ":3340", .vorsatz = in_ns_vorsatz(netz.router), .prozess = relayvorgabe});
  if (!relay->port(20s)) {
    e.fehler = "kivra-relay startet nicht";
    return e;
  }
  auto host = in_ns(netz.host, {v.sitzung, "teilen", "Gastgeber", "--warnungen"});
  auto einladung = host->warte_zeile("  kivra schauen ", 30s);
  if (!einladung) {
    e.fehler = "keine Einladung vom Gastgeber";
    return e;
  }
  std::vector<std::unique_ptr<kivra_testhilfe::Prozess>> gaeste;
  for (int i = 0; i < v.gaeste; ++i)
    gaeste.push_back(
        in_ns(netz.gaeste, {v.sitzung, "schauen", "Gast" + std::to_string(i + 1), *einladung, "--buehne-ms", "100"}));
  e.gaeste.resize(size_t(v.gaeste));

  // Per guest: the last counter, when it last changed, where its lines were read up to.
  struct Stand {
    uint64_t zaehler = 0;
    Uhr::time_point letzte_aenderung{};
    size_t gelesen = 0;
    uint64_t zaehler_sekunde = 0;  // at the start of the current second
  };
  std::vector<Stand> stand(gaeste.size());
  const auto start_rss = cpu_und_rss(host->pid());
  e.host_rss_start_mb = start_rss.second;

  // Waits until every guest has a picture (bounded), then the limited phase starts its clock.
  const auto bis_bild = Uhr::now() + 60s;
  for (;;) {
    bool alle = true;
    for (size_t g = 0; g < gaeste.size(); ++g) {
      gaeste[g]->sammle();
      for (; stand[g].gelesen < gaeste[g]->zeilen.size(); ++stand[g].gelesen)
        if (auto b = buehne(gaeste[g]->zeilen[stand[g].gelesen]); b && b->first > 0) e.gaeste[g].hatte_bild = true;
      alle &= e.gaeste[g].hatte_bild;
    }
    host->sammle();
    if (alle || Uhr::now() > bis_bild) break;
    std::this_thread::sleep_for(100ms);
  }

  auto phase = [&](bool begrenzt, int sekunden, Uhr::time_point frei_seit) {
    const auto anfang = Uhr::now();
    uint64_t bytes_sekunde = netz.gesendete_bytes();
    auto zeit_sekunde = Uhr::now();
    for (size_t g = 0; g < gaeste.size(); ++g) stand[g].letzte_aenderung = anfang;
    for (int s = 0; s < sekunden; ++s) {
      for (auto& st : stand) st.zaehler_sekunde = st.zaehler;
      const auto sekunde_ende = anfang + std::chrono::seconds(s + 1);
      while (Uhr::now() < sekunde_ende) {
        std::this_thread::sleep_for(50ms);
        host->sammle();
        const auto jetzt = Uhr::now();
        for (size_t g = 0; g < gaeste.size(); ++g) {
          gaeste[g]->sammle();
          auto& st = stand[g];
          auto& w = e.gaeste[g];
          for (; st.gelesen < gaeste[g]->zeilen.size(); ++st.gelesen) {
            auto b = buehne(gaeste[g]->zeilen[st.gelesen]);
            if (!b) continue;
            if (b->first != st.zaehler) {
              st.zaehler = b->first;
              st.letzte_aenderung = jetzt;
            }
            if (begrenzt)
              w.alter_s.push_back(b->second ? kivra_testhilfe::schritte_zurueck(schritt_jetzt(), *b->second) *
                                                  std::chrono::duration<double>(schritt_dauer).count()
                                            : 99.0);
          }
          if (begrenzt)
            w.laengster_halt_s =
                std::max(w.laengster_halt_s, std::chrono::duration<double>(jetzt - st.letzte_aenderung).count());
        }
      }
      if (begrenzt) {
        const uint64_t bytes = netz.gesendete_bytes();
        const auto zeit = Uhr::now();
        e.gesendet_mbit.push_back(double(bytes - bytes_sekunde) * 8 / 1e6 /
                                  std::chrono::duration<double>(zeit - zeit_sekunde).count());
        bytes_sekunde = bytes;
        zeit_sekunde = zeit;
      }
      for (size_t g = 0; g < gaeste.size(); ++g) {
        const double fps = double(stand[g].zaehler - std::min(stand[g].zaehler, stand[g].zaehler_sekunde));
        auto& w = e.gaeste[g];
        (begrenzt ? w.fps_begrenzt : w.fps_frei).push_back(fps);
        if (!begrenzt && !w.erholt_s && fps >= 20)
          w.erholt_s = std::chrono::duration<double>(sekunde_ende - frei_seit).count();
      }
    }
  };

  const auto cpu0 = cpu_und_rss(host->pid()).first;
  const auto bytes0 = netz.gesendete_bytes();
  const auto t0 = Uhr::now();
  phase(true, v.begrenzt_s, {});
  const auto [cpu1, rss1] = cpu_und_rss(host->pid());
  const double dauer = std::chrono::duration<double>(Uhr::now() - t0).count();
  e.host_cpu = (cpu1 - cpu0) / dauer;
  e.host_rss_mb = rss1;
  e.uplink_mbit = double(netz.gesendete_bytes() - bytes0) * 8 / dauer / 1e6;
  if (v.kbit > 0) {
    std::tie(e.pakete, e.verworfen) = netz.tbf_zaehler();
    netz.gib_frei();
  }
  if (v.verlust_prozent > 0) {
    e.verloren = netz.verlorene_pakete();
    netz.verliere_nichts();
  }
  const auto frei_seit = Uhr::now();
  phase(false, v.frei_s, frei_seit);

  for (auto& g : gaeste) g->signal(SIGINT);
  host->signal(SIGINT);
  e.host_endete = host->endet(15s, "Gastgeber");
  for (auto& g : gaeste) g->warte_auf_ende(10s);
  if (!e.host_endete) {
    host->sammle();
    const size_t n = host->zeilen.size();
    for (size_t i = n > 40 ? n - 40 : 0; i < n; ++i) e.protokoll += "  " + host->zeilen[i] + "\n";
  }
  relay->signal(SIGTERM);
  relay->warte_auf_ende(5s);
  return e;
}

}  // namespace kivra_uplink
