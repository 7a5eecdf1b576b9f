// bench-sitzung: the whole benchmark: glass to glass, the window, host cost per guest.
#include "gemeinsam.hpp"

namespace bench_sitzung {

// The whole benchmark

struct Prozesskosten {
  // Counted since the process started, so a rate takes the difference of two readings.
  double cpu_s = 0;  // user + system, the whole process
  // Stays 0 when the status text has no VmRSS line.
  double rss_mib = 0;
  // CPU by thread: "Endpunkt" (the endpoint's thread "kivra-p2p": QUIC and the sockets),
  // "Laufzeit" (the runtime's workers: session tasks, per-guest handlers and send loops) and
  // "Rest" (capture, colour conversion, encoder, blocking pool), which no guest should change.
  // Threads started from a worker inherit its name, so the workers are known by their ids.
  std::map<std::string, double> faeden_s;
};

// utime + stime in seconds from the text of a stat file.
std::optional<double> cpu_aus_stat(const std::string& text) {
  // The command name stands in brackets and may itself hold spaces or ')', so only the last
  // bracket marks where the plain fields begin.
  const size_t klammer = text.rfind(')');
  // Empty text ends here too; the size check keeps substr from throwing on text cut off after the
  // bracket.
  if (klammer == std::string::npos || klammer + 2 > text.size()) return std::nullopt;
  std::istringstream felder(text.substr(klammer + 2));
  std::vector<std::string> f;
  for (std::string s; felder >> s;) f.push_back(s);
  // From field 3 (state) on: utime is field 14, stime field 15.
  if (f.size() < 13) return std::nullopt;
  // f[0] is field 3, so field 14 is f[11]. At 100 ticks per second, 250 + 50 ticks make 3.0 s.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Nothing is returned when the process's own stat cannot be parsed. The thread sums may fall short
// of cpu_s: the process total also keeps the time of threads that have ended.
std::optional<Prozesskosten> kosten_von(pid_t pid, const std::vector<long>& arbeiter) {
  const std::filesystem::path proc = fmt::format("/proc/{}", pid);
  auto cpu = cpu_aus_stat(lies_datei(proc / "stat"));
  if (!cpu) return std::nullopt;
  Prozesskosten k;
  k.cpu_s = *cpu;
  std::istringstream status(lies_datei(proc / "status"));
  for (std::string zeile; std::getline(status, zeile);)
    if (zeile.rfind("VmRSS:", 0) == 0) k.rss_mib = std::stod(zeile.substr(6)) / 1024.0;
  // With ec, a task directory that cannot be opened gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& faden : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::string name = lies_datei(faden.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    const long tid = std::atol(faden.path().filename().c_str());
    // The name is tested before the ids, so this thread never counts as a worker, even if its id
    // is in the list.
    if (name == "kivra-p2p") name = "Endpunkt";
    else if (std::find(arbeiter.begin(), arbeiter.end(), tid) != arbeiter.end()) name = "Laufzeit";
    else name = "Rest";
    // Threads of one group add up, starting from 0; one whose stat does not parse is left out.
    if (auto c = cpu_aus_stat(lies_datei(faden.path() / "stat"))) k.faeden_s[name] += *c;
  }
  return k;
}

// Least-squares slope of y over x.
double steigung(const std::vector<double>& x, const std::vector<double>& y) {
  // Both vectors must have the same length; only x is asked for its size.
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  // Zero when x is empty or all its values are equal, which gives NAN. For x = 1, 4, 8 and y = 10,
  // 16, 24 it is 3·81 − 13² = 74, and the slope is (3·266 − 13·50) / 74 = 2.
  const double nenner = n * sxx - sx * sx;
  return nenner == 0 ? NAN : (n * sxy - sx * sy) / nenner;
}

// A network namespace of our own with loopback up; false when the program may not make one.
bool eigenes_netz() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // Nothing is sent over this socket; the interface ioctls just need one to work on.
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first, so that IFF_UP is added to them and does not replace them.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Drops UDP on loopback except to and from the relay's echo port (in our own namespace only).
bool sperre_direkte_pfade(bool an, int relay_port) {
  // Adding and deleting must use the same port, since -D removes only an identical rule. With
  // relay port 4000, packets 50000→4000 and 4000→50000 pass, while 50000→50001 is dropped.
  const std::string befehl =
      fmt::format("iptables -w 10 {} INPUT -i lo -p udp ! --sport {} ! --dport {} -j DROP >/dev/null 2>&1",
                  an ? "-A" : "-D", relay_port, relay_port);
  // A missing iptables or a refused rule both end in a nonzero status, hence false.
  return std::system(befehl.c_str()) == 0;
}

std::string programmpfad() {
  char pfad[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", pfad, sizeof pfad - 1);
  if (n <= 0) return {};
  return std::string(pfad, static_cast<size_t>(n));
}

int alles() {
  // The whole run is bounded; the children die with this process.
  ::alarm(300);
  const auto beginn = Uhr::now();
  const std::string ich = programmpfad();
  // Has to come before the first child starts: processes inherit the network namespace, and relay,
  // host and guests must share one.
  const bool eigenes = eigenes_netz();

  // mkdtemp writes the final name into this array, so it cannot be a constant string.
  char vorlage[] = "/tmp/kivra-bench-sitzung-XXXXXX";
  const char* tmp = ::mkdtemp(vorlage);
  if (!tmp) return 1;
  const std::filesystem::path ordner(tmp);
  for (const char* sub : {"home", "config", "data"}) std::filesystem::create_directories(ordner / sub);
  ::setenv("HOME", (ordner / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (ordner / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (ordner / "data").c_str(), 1);
  ::setenv("KIVRA_BIND", "127.0.0.1", 1);
  ::setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
  ::setenv("KIVRA_OHNE_TON", "1", 1);
  ::unsetenv("KIVRA_NUR_DHT");
  ::unsetenv("KIVRA_LANGE_EINLADUNG");

  // A failed part sets this to 1 and the later parts still run, except where a return ends the
  // run.
  int rc = 0;
  {
    // The block makes sure that relay, screen and children are destroyed before the directory is
    // removed below.
    Relay relay;
    const std::string url = relay.url(10s);
    if (url.empty()) {
      std::fprintf(stderr, "kivra-relay startet nicht\n");
      return 1;
    }
    ::setenv("KIVRA_RELAY", url.c_str(), 1);
    const int relay_port = *relay.port();
    Xvfb xvfb;
    if (!xvfb.starte(fmt::format("{}x{}x24", bild_breite, bild_hoehe))) {
      std::fprintf(stderr, "Xvfb startet nicht\n");
      return 1;
    }
    ::setenv("DISPLAY", xvfb.anzeige().c_str(), 1);
    double last[3] = {0, 0, 0};
    ::getloadavg(last, 3);
    std::printf("Sitzung auf loopback, Bildschirm %d×%d, Relay-Prozess auf 127.0.0.1:%d, %s; Last der Maschine %.1f\n",
                bild_breite, bild_hoehe, relay_port,
                eigenes ? "eigener Netz-Namensraum" : "Loopback der Maschine (kein eigener Namensraum)", last[0]);

    // 1. Glass to glass, direct path first, then the relay alone.
    auto latenzlauf = [&](const std::string& weg) {
      // Each run is a fresh process of this same program, started in another mode.
      Kind k(ich, {"latenz", weg}, false);
      if (k.beende(60s) != 0) rc = 1;
    };
    latenzlauf("direkt");
    {
      Kind k(ich, {"fenster"}, false);
      if (k.beende(120s) != 0) rc = 1;
    }
    // Without our own namespace the rule would drop the whole machine's loopback UDP, so it is not
    // even tried.
    if (!eigenes) {
      std::printf(
          "Glas zu Glas (Relay): übersprungen, ohne eigenen Netz-Namensraum lässt sich der direkte Weg nicht "
          "sperren\n");
    } else if (!sperre_direkte_pfade(true, relay_port)) {
      std::printf("Glas zu Glas (Relay): übersprungen, iptables lässt sich nicht setzen\n");
    } else {
      latenzlauf("relay");
      // Lifted before the cost measurement, whose guests may then use direct paths again.
      sperre_direkte_pfade(false, relay_port);
    }

    // 2. Host cost with 0, 1, 4 and 8 guests while the screen keeps changing.
    Kind host(ich, {"gastgeber"}, true);
    auto einladung = host.warte_zeile("EINLADUNG ", 30s);
    std::vector<long> arbeiter;
    // If this line does not come, the list stays empty and the workers' CPU time lands in "Rest".
    if (auto z = host.warte_zeile("ARBEITER", 5s)) {
      std::istringstream ids(*z);
      for (long t; ids >> t;) arbeiter.push_back(t);
    }
    if (!einladung) {
      std::fprintf(stderr, "der Gastgeber startet nicht\n");
      return 1;
    }
    // Paints from before the stage without guests until after the last one, so all stages see the
    // same load on the screen.
    auto maler = dauermaler(xvfb.anzeige(), 11);

    // One row of the table. The rates are CPU milliseconds per second of wall time, so 1000 is one
    // core fully busy.
    struct Stufe {
      int gaeste;
      double cpu_ms_pro_s;
      // Read at the end of the interval, not averaged over it.
      double rss_mib;
      double endpunkt_ms_pro_s;
      double laufzeit_ms_pro_s;
      double rest_ms_pro_s;

      std::string wege;
    };
    std::vector<Stufe> stufen;
    std::vector<std::unique_ptr<Kind>> gastprozesse;
    // Keyed by process index and the guest's name in it, as "1/0", because names may repeat
    // between processes. It outlives the stages, so a guest that reported once stays counted.
    std::map<std::string, std::string> weg_je_gast;
    // Keeps the cost of joining out of the measured interval.
    constexpr auto einschwingen = 3s;
    constexpr auto intervall = 12s;
    auto miss = [&](int gaeste) -> bool {
      std::this_thread::sleep_for(einschwingen);
      auto k0 = kosten_von(host.pid(), arbeiter);
      const auto t0 = Uhr::now();
      std::this_thread::sleep_for(intervall);
      auto k1 = kosten_von(host.pid(), arbeiter);
      // The rates divide by the time really passed, which is longer than the interval by the
      // second reading and any late wake-up.
      const double s = std::chrono::duration<double>(Uhr::now() - t0).count();
      if (!k0 || !k1) return false;
      // A group missing from a reading counts as 0. 0.6 s more CPU over 12 s gives 50 ms/s.
      auto je_s = [&](const std::string& faeden) { return (k1->faeden_s[faeden] - k0->faeden_s[faeden]) * 1000.0 / s; };
      std::map<std::string, int> wege;
      for (size_t p = 0; p < gastprozesse.size(); ++p) {
        gastprozesse[p]->sammle();
        // All lines so far are gone through again at each stage, so a guest's latest report wins.
        for (const auto& z : gastprozesse[p]->zeilen)
          if (z.rfind("WEG ", 0) == 0) {
            // The guest's name starts after the four characters of "WEG " and ends at the next
            // space; the rest of the line is the path.
            const size_t leer = z.find(' ', 4);
            weg_je_gast[fmt::format("{}/{}", p, z.substr(4, leer - 4))] = z.substr(leer + 1);
          }
      }
      for (const auto& [g, w] : weg_je_gast) ++wege[w];
      std::string text;
      for (const auto& [w, n] : wege) text += fmt::format("{}{} {}", text.empty() ? "" : ", ", n, w);
      stufen.push_back({gaeste, (k1->cpu_s - k0->cpu_s) * 1000.0 / s, k1->rss_mib, je_s("Endpunkt"), je_s("Laufzeit"),
                        je_s("Rest"), text.empty() ? "-" : text});
      return true;
    };

    bool ok = miss(0);
    int gesamt = 0;
    // Each step adds one process with that many guests while the earlier ones stay, so the totals
    // are 1, 4 and 8.
    for (int dazu : {1, 3, 4}) {
      if (!ok) break;
      auto g = std::make_unique<Kind>(ich, std::vector<std::string>{"gaeste", std::to_string(dazu), *einladung}, true);
      // One "BILD " line is awaited per new guest, so measuring starts only when all of them have
      // a picture.
      for (int i = 0; i < dazu && ok; ++i) {
        auto z = g->warte_zeile("BILD ", 40s);
        if (!z) {
          std::fprintf(stderr, "Gast ohne Bild (%d von %d)\n", i, dazu);
          ok = false;
        }
      }
      gesamt += dazu;
      // Stored before measuring, so that its path reports are counted, and also after a failure,
      // so that it is ended with the others.
      gastprozesse.push_back(std::move(g));
      ok = ok && miss(gesamt);
    }
    maler->halte();
    // Guests go before the host, and the relay stops last.
    for (auto& g : gastprozesse) g->beende(15s);
    host.beende(15s);
    if (!ok) rc = 1;

    std::printf(
        "Kosten des Gastgebers (%lld s je Stufe, 30 Bildänderungen je Sekunde, CPU = user + system;\n"
        "  Endpunkt = Faden \"kivra-p2p\" (QUIC, Sockets), Laufzeit = ihre Arbeiter (Sitzungsaufgaben,\n"
        "  Versand je Gast), Rest = Aufnahme, Umwandlung, Kodierer):\n",
        static_cast<long long>(intervall.count()));
    std::printf("  Gäste   CPU ms/s   Endpunkt  Laufzeit    Rest   RSS MiB   Wege der Gäste\n");
    for (const auto& s : stufen)
      std::printf("  %5d %10.1f %10.1f %9.1f %7.1f %9.1f   %s\n", s.gaeste, s.cpu_ms_pro_s, s.endpunkt_ms_pro_s,
                  s.laufzeit_ms_pro_s, s.rest_ms_pro_s, s.rss_mib, s.wege.c_str());
    // Fewer rows mean that a stage failed; the table above still shows those that worked.
    if (stufen.size() >= 4) {
      // Per added guest: the slope over the runs with 1, 4 and 8 guests.
      std::vector<double> x, cpu, endpunkt, laufzeit, rss;
      for (const auto& s : stufen)
        if (s.gaeste >= 1) {
          x.push_back(s.gaeste);
          cpu.push_back(s.cpu_ms_pro_s);
          endpunkt.push_back(s.endpunkt_ms_pro_s);
          laufzeit.push_back(s.laufzeit_ms_pro_s);
          rss.push_back(s.rss_mib);
        }
      // miss(0) ran first, so the front row is the host without guests.
      const Stufe& null = stufen.front();
      const double je_cpu = steigung(x, cpu), je_endpunkt = steigung(x, endpunkt), je_laufzeit = steigung(x, laufzeit),
                   je_rss = steigung(x, rss);
      std::printf(
          "Je weiterem Gast (Steigung über 1, 4, 8 Gäste): CPU %.1f ms/s (Endpunkt %.1f + Laufzeit %.1f = %.1f),"
          " RSS %.2f MiB\n",
          je_cpu, je_endpunkt, je_laufzeit, je_endpunkt + je_laufzeit, je_rss);
      // 20 ms/s per guest on a base of 400 ms/s prints as 0.050.
      std::printf("  im Verhältnis zum Gastgeber ohne Gäste (%.0f ms/s, %.1f MiB): CPU %.3f, RSS %.3f je Gast\n",
                  null.cpu_ms_pro_s, null.rss_mib, je_cpu / null.cpu_ms_pro_s, je_rss / null.rss_mib);
    }
    relay.stoppe(5s);
  }
  std::error_code egal;
  // A failed removal is ignored and does not change the result.
  std::filesystem::remove_all(ordner, egal);
  std::printf("Dauer %.0f s\n", std::chrono::duration<double>(Uhr::now() - beginn).count());
  return rc;
}

}  // namespace bench_sitzung
