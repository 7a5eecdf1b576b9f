// bench-sitzung: catching up after a stop (mode "aufholen").
#include "gemeinsam.hpp"

namespace bench_sitzung {

// Catching up: a guest stopped for a while, then resumed

// The probe of a driver's stage line "BUEHNE {…,"probe":[r,g,b],…}"; none before a picture.
std::optional<std::array<int, 3>> probe_von(const std::string& zeile) {
  const auto i = zeile.find("\"probe\":[");
  if (i == std::string::npos) return std::nullopt;
  std::array<int, 3> p{};
  if (std::sscanf(zeile.c_str() + i + 9, "%d,%d,%d", &p[0], &p[1], &p[2]) != 3) return std::nullopt;
  return p;
}

constexpr double ziel_aufholen_s = 2.0;

int aufholen(int halt_s) {
  ::alarm(static_cast<unsigned>(4 * halt_s + 300));
  ::setenv("KIVRA_OHNE_TON", "", 1);
  auto platz = richte_laufplatz("aufholen");
  if (!platz) return 1;
  auto& relay = *platz->relay;
  auto& xvfb = platz->xvfb;
  const auto& ordner = platz->ordner;

  // The screen changes in parts 30 times a second; the block around the stage's probe shows
  // the step of 500 ms it was painted in.
  const auto beginn = Uhr::now();
  auto schritt_jetzt = [&] { return static_cast<uint64_t>((Uhr::now() - beginn) / 500ms); };
  const xcb_rectangle_t probe{bild_breite / 4 - 80, bild_hoehe / 4 - 60, 160, 120};
  auto maler = kivra_testhilfe::male_zeitfarben(xvfb.anzeige(), bild_breite, bild_hoehe, probe, schritt_jetzt);
  auto ende = [&](int rc) {
    maler->halte();
    relay.stoppe(5s);
    std::error_code egal;
    std::filesystem::remove_all(ordner, egal);
    return rc;
  };

  // As in the soak run: everybody with test camera, test sound and microphone on.
  auto medien = [](std::vector<std::string> a, const std::string& hz) {
    for (const char* m : {"--kamera", "--mikro", "--testkamera", "--warnungen", "--testton"}) a.push_back(m);
    a.push_back(hz);
    return a;
  };
  Kind host(KIVRA_SITZUNG_PROGRAMM, medien({"teilen", "Gastgeber"}, "440"), true);
  auto einladung = host.warte_zeile("  kivra schauen ", 30s);
  if (!einladung) {
    std::fprintf(stderr, "keine Einladung vom Gastgeber\n");
    return ende(1);
  }
  Kind gast(KIVRA_SITZUNG_PROGRAMM, medien({"schauen", "Gast1", *einladung, "--buehne-ms", "100"}, "660"), true);
  // Two more guests, so the stopped one also holds their cameras' streams.
  std::vector<std::unique_ptr<Kind>> andere;
  for (const char* hz : {"880", "990"})
    andere.push_back(std::make_unique<Kind>(
        KIVRA_SITZUNG_PROGRAMM, medien({"schauen", fmt::format("Gast{}", andere.size() + 2), *einladung}, hz), true));
  // How many steps behind the present the guest's next stage report is; -1 without a dated picture.
  auto naechster_rueckstand = [&](std::chrono::milliseconds frist) -> std::optional<int> {
    auto z = gast.warte_zeile("BUEHNE ", frist);
    if (!z) return std::nullopt;
    host.sammle();
    for (auto& k : andere) k->sammle();
    auto p = probe_von(*z);
    auto gezeigt = p ? kivra_testhilfe::zeitschritt((*p)[0], (*p)[1], (*p)[2]) : std::nullopt;
    return gezeigt ? kivra_testhilfe::schritte_zurueck(schritt_jetzt(), *gezeigt) : -1;
  };
  auto ist_aktuell = [](std::optional<int> r) { return r && *r >= 0 && *r <= 2; };
  const auto bis_bild = Uhr::now() + 60s;
  while (Uhr::now() < bis_bild && !ist_aktuell(naechster_rueckstand(5s))) {
  }
  // The flow control windows grow in the first seconds of a meeting; the stop comes after that.
  const auto eingelaufen = Uhr::now() + 30s;
  while (Uhr::now() < eingelaufen) (void)naechster_rueckstand(1s);

  double last[3] = {0, 0, 0};
  ::getloadavg(last, 3);
  std::printf(
      "Aufholen: Gastgeber und 3 Gäste (Testkamera, Testton, Mikrofon an), Bildschirm %d×%d mit 30 Änderungen "
      "je Sekunde, Gast1 %d s angehalten; Last der Maschine %.1f\n",
      bild_breite, bild_hoehe, halt_s, last[0]);
  std::vector<double> zeiten;
  for (int runde = 1; runde <= 2; ++runde) {
    gast.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(halt_s));
    // Reports written before the stop are no news of the time after it.
    gast.ueberspringe();
    const auto weiter = Uhr::now();
    gast.signal(SIGCONT);
    std::string verlauf;
    std::optional<double> bis_aktuell;
    int in_folge = 0;
    while (Uhr::now() - weiter < std::chrono::seconds(halt_s + 30)) {
      auto r = naechster_rueckstand(5s);
      const double t = std::chrono::duration<double>(Uhr::now() - weiter).count();
      if (!r) break;
      verlauf += *r < 0 ? fmt::format(" {:.1f}:-", t) : fmt::format(" {:.1f}:{}", t, *r);
      if (!ist_aktuell(r)) {
        in_folge = 0;
        continue;
      }
      if (++in_folge == 1) bis_aktuell = t;
      if (in_folge == 2) break;
    }
    if (in_folge < 2) bis_aktuell.reset();
    std::printf(
        "\nRunde %d: Rückstand des gezeigten Bildes in Schritten zu 500 ms (Sekunden nach dem Weiterlaufen: "
        "Schritte)\n %s\n",
        runde, verlauf.c_str());
    if (bis_aktuell) {
      zeiten.push_back(*bis_aktuell);
      std::printf("Runde %d: aktuelle Bilder %.1f s nach dem Weiterlaufen\n", runde, *bis_aktuell);
    } else {
      std::printf("Runde %d: keine aktuellen Bilder\n", runde);
    }
    std::fflush(stdout);
    // Back in step before the next round.
    const auto ruhe = Uhr::now() + 15s;
    while (Uhr::now() < ruhe) (void)naechster_rueckstand(1s);
  }
  gast.sammle();
  host.sammle();
  for (const auto* k : {&host, &gast})
    for (const auto& z : k->zeilen)
      if (z.rfind("WARNUNG ", 0) == 0) std::printf("[%s] %s\n", k == &host ? "Gastgeber" : "Gast", z.c_str());
  const double schlechteste = zeiten.size() == 2 ? std::max(zeiten[0], zeiten[1]) : INFINITY;
  std::printf(
      "\nZeit bis zu aktuellen Bildern nach %d s Halt: schlechteste Runde %.1f s (Ziel ≤ %.0f s, Verhältnis %.2f)\n",
      halt_s, schlechteste, ziel_aufholen_s, schlechteste / ziel_aufholen_s);
  gast.signal(SIGINT);
  for (auto& k : andere) k->signal(SIGINT);
  host.signal(SIGINT);
  gast.beende(10s);
  for (auto& k : andere) k->beende(10s);
  host.beende(10s);
  return ende(schlechteste <= ziel_aufholen_s ? 0 : 1);
}

}  // namespace bench_sitzung
