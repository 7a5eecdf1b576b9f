// bench-sitzung: the soak run (mode "dauer").
#include "gemeinsam.hpp"

namespace bench_sitzung {

// Soak: a host and three guests through the session driver for minutes

struct Stand {
  double rss_mib = 0;
  size_t dateien = 0;
};

// Memory comes from the VmRSS line, which the kernel gives in KiB: 204800 becomes 200.0 MiB. Open
// files are the entries of the fd folder. A process that is gone, or ended but not yet reaped, has
// no such line, so the result is empty and not a row of zeros.
std::optional<Stand> stand_von(pid_t pid) {
  const std::filesystem::path proc = fmt::format("/proc/{}", pid);
  Stand st;
  std::istringstream status(lies_datei(proc / "status"));
  bool gefunden = false;
  for (std::string zeile; std::getline(status, zeile);)
    if (zeile.rfind("VmRSS:", 0) == 0) {
      st.rss_mib = std::stod(zeile.substr(6)) / 1024.0;
      gefunden = true;
    }
  std::error_code ec;
  // The error_code forms matter: if the process ends during the walk, the loop stops with the
  // count so far, where the plain forms would throw.
  for (auto it = std::filesystem::directory_iterator(proc / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++st.dateien;
  if (!gefunden) return std::nullopt;
  return st;
}

// The stage's picture counter from the driver's line "BUEHNE {"bildschirm":[b,h,n],…}".
std::optional<uint64_t> bildzaehler(const std::string& zeile) {
  const std::string anfang = "BUEHNE {\"bildschirm\":[";
  if (zeile.rfind(anfang, 0) != 0) return std::nullopt;
  unsigned long long b = 0, h = 0, n = 0;
  // All three numbers must parse; `[1920,1080,57]` gives 57. Width and height are read only to get
  // to the third.
  if (std::sscanf(zeile.c_str() + anfang.size(), "%llu,%llu,%llu", &b, &h, &n) != 3) return std::nullopt;
  return n;
}

struct Beobachteter {
  Beobachteter(std::string n, std::unique_ptr<Kind> k) : name(std::move(n)), kind(std::move(k)) {}
  std::string name;
  std::unique_ptr<Kind> kind;
  // Index of the first line not yet looked at. It lets `sammle` run again and again while taking
  // each line once, and needs `zeilen` to grow only at its end.
  size_t gelesen = 0;
  std::optional<uint64_t> zaehler;  // the last counter seen
  std::vector<std::string> warnungen;

  // Takes what the driver wrote; the newest picture counter and warnings.
  void sammle() {
    kind->sammle();
    for (; gelesen < kind->zeilen.size(); ++gelesen) {
      const auto& z = kind->zeilen[gelesen];
      // A later counter replaces an earlier one. After 20 warnings further ones are dropped, so a
      // noisy child cannot swamp the report.
      if (auto n = bildzaehler(z)) zaehler = n;
      else if (z.rfind("WARNUNG ", 0) == 0 && warnungen.size() < 20) warnungen.push_back(z);
    }
  }
};

// Goal: every sample at every guest at least 20 pictures a second, no process growing by more
// than 10 % between start and end.
constexpr double ziel_fps = 20.0;
constexpr double ziel_wachstum = 0.10;

int dauerlauf(int sekunden) {
  // Bounded: set-up, the run and the end; the children die with this process.
  ::alarm(static_cast<unsigned>(sekunden + 180));
  auto platz = richte_laufplatz("dauer");
  if (!platz) return 1;
  auto& relay = *platz->relay;
  auto& xvfb = platz->xvfb;
  const auto& ordner = platz->ordner;

  std::vector<Beobachteter> alle;
  const std::vector<std::string> medien{"--kamera", "--mikro", "--testkamera", "--warnungen", "--testton"};
  // The frequency goes in last, right behind `--testton`, which must therefore stay at the end of
  // `medien`.
  auto argumente = [&](std::vector<std::string> a, const std::string& hz) {
    a.insert(a.end(), medien.begin(), medien.end());
    a.push_back(hz);
    return a;
  };
  alle.emplace_back("Gastgeber",
                    std::make_unique<Kind>(KIVRA_SITZUNG_PROGRAMM, argumente({"teilen", "Gastgeber"}, "440"), true));
  auto einladung = alle[0].kind->warte_zeile("  kivra schauen ", 30s);
  if (!einladung) {
    std::fprintf(stderr, "keine Einladung vom Gastgeber\n");
    return 1;
  }
  const std::vector<std::string> toene{"660", "880", "990"};
  for (int i = 0; i < 3; ++i) {
    const std::string name = fmt::format("Gast{}", i + 1);
    alle.emplace_back(name, std::make_unique<Kind>(KIVRA_SITZUNG_PROGRAMM,
                                                   argumente({"schauen", name, *einladung}, toene[size_t(i)]), true));
  }

  // 30 changes a second on the host's screen, in parts, for the whole run.
  auto maler = dauermaler(xvfb.anzeige(), 7);

  // Until every guest shows pictures, then a few seconds to settle.
  const bool alle_da = warte_bis(
      [&] {
        bool da = true;
        // Index 0 is the host, which is left out here and in the picture rates below.
        for (size_t i = 1; i < alle.size(); ++i) {
          alle[i].sammle();
          da = da && alle[i].zaehler && *alle[i].zaehler > 0;
        }
        return da;
      },
      60s);
  // Not fatal: the run goes on, and a guest without a counter scores 0 pictures a second, which
  // fails the goal.
  if (!alle_da) std::fprintf(stderr, "nicht jeder Gast zeigt ein Bild\n");
  // Buffers and caches fill in the first seconds; the start figures are taken after them.
  warte_bis(
      [&] {
        for (auto& b : alle) b.sammle();
        // Never true, so the wait lasts its full 20 s while the children's output keeps being
        // taken in.
        return false;
      },
      20s);
  for (auto& b : alle) b.sammle();

  double last[3] = {0, 0, 0};
  ::getloadavg(last, 3);
  std::printf(
      "Dauerlauf: Gastgeber und 3 Gäste (Testkamera, Testton, Mikrofon an), Bildschirm %d×%d mit 30 Änderungen "
      "je Sekunde, %d s; Last der Maschine am Anfang %.1f\n",
      bild_breite, bild_hoehe, sekunden, last[0]);
  // One entry per process, in the order of `alle`; the end figures are matched to these by index.
  std::vector<std::optional<Stand>> anfang;
  for (auto& b : alle) anfang.push_back(stand_von(b.kind->pid()));

  std::printf("\nBilder je Sekunde bei jedem Gast, je 10 s:\n%8s", "t [s]");
  for (size_t i = 1; i < alle.size(); ++i) std::printf(" %8s", alle[i].name.c_str());
  std::printf("\n");
  std::fflush(stdout);
  std::vector<std::optional<uint64_t>> vorher;
  for (auto& b : alle) vorher.push_back(b.zaehler);
  double kleinste = INFINITY;
  int unter_ziel = 0;
  const auto beginn = Uhr::now();
  auto letzte = beginn;
  for (int t = 10; t <= sekunden; t += 10) {
    // Counted from `beginn`, not from the last sample, so small delays do not add up over a long
    // run.
    const auto bis = beginn + std::chrono::seconds(t);
    while (Uhr::now() < bis) {
      for (auto& b : alle) b.sammle();
      std::this_thread::sleep_for(100ms);
    }
    for (auto& b : alle) b.sammle();
    // The rate divides by the time really passed: 300 new pictures in 10.0 s are 30.0, in 10.5 s
    // only 28.6.
    const double dauer = std::chrono::duration<double>(Uhr::now() - letzte).count();
    letzte = Uhr::now();
    std::printf("%8d", t);
    for (size_t i = 1; i < alle.size(); ++i) {
      const auto& b = alle[i];
      double fps = 0;
      if (b.zaehler && vorher[i]) fps = static_cast<double>(*b.zaehler - *vorher[i]) / dauer;
      vorher[i] = b.zaehler;
      kleinste = std::min(kleinste, fps);
      if (fps < ziel_fps) ++unter_ziel;
      std::printf(" %8.1f", fps);
    }
    ::getloadavg(last, 3);
    std::printf("   (Last %.1f)\n", last[0]);
    std::fflush(stdout);
  }

  std::printf("\n%-10s %14s %12s %9s %15s %13s\n", "Prozess", "RSS Anfang MiB", "RSS Ende MiB", "Zuwachs",
              "Dateien Anfang", "Dateien Ende");
  double groesstes = 0;
  for (size_t i = 0; i < alle.size(); ++i) {
    auto ende = stand_von(alle[i].kind->pid());
    if (!anfang[i] || !ende) {
      std::printf("%-10s läuft nicht mehr\n", alle[i].name.c_str());
      // There is no growth figure for a process that ended; infinity makes sure the run fails.
      groesstes = INFINITY;
      continue;
    }
    // A share of the start value: from 200 to 215 MiB is 0.075 and passes, to 224 MiB is 0.12 and
    // fails.
    const double zuwachs = (ende->rss_mib - anfang[i]->rss_mib) / anfang[i]->rss_mib;
    const double dateien =
        anfang[i]->dateien ? (double(ende->dateien) - double(anfang[i]->dateien)) / double(anfang[i]->dateien) : 0;
    // Open files are held to the same limit as memory: 20 growing to 23 is 0.15. Shrinking does
    // not show here, as the maximum starts at 0.
    groesstes = std::max({groesstes, zuwachs, dateien});
    std::printf("%-10s %14.1f %12.1f %8.1f%% %15zu %13zu\n", alle[i].name.c_str(), anfang[i]->rss_mib, ende->rss_mib,
                100 * zuwachs, anfang[i]->dateien, ende->dateien);
  }
  std::printf(
      "\nkleinster Wert %.1f Bilder/s (Ziel ≥ %.0f, Verhältnis %.2f), %d Werte unter dem Ziel; größter Zuwachs "
      "%.1f %% (Ziel ≤ %.0f %%)\n",
      kleinste, ziel_fps, kleinste / ziel_fps, unter_ziel, 100 * groesstes, 100 * ziel_wachstum);
  for (auto& b : alle)
    for (auto& w : b.warnungen) std::printf("[%s] %s\n", b.name.c_str(), w.c_str());

  maler->halte();
  // Backwards, so the guests are signalled before the host. All get the signal before the first
  // wait, so they can shut down side by side.
  for (size_t i = alle.size(); i-- > 0;) alle[i].kind->signal(SIGINT);
  for (auto& b : alle) b.kind->beende(10s);
  relay.stoppe(5s);
  std::error_code egal;
  std::filesystem::remove_all(ordner, egal);
  // Both goals decide: one slow sample at one guest is enough for 1. The warnings are only
  // printed.
  return kleinste >= ziel_fps && groesstes <= ziel_wachstum ? 0 : 1;
}

}  // namespace bench_sitzung
