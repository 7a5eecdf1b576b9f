// Under a private Xvfb at 1920 × 1080: per picture the cost of capture (shared-memory grab),
// of the full copy (GetImage), of scaling and of the NV12 conversion; then capture-to-stage
// latency in one process: capture thread → encoder → decoder → stage, 30/s, screen changing.
#include <cstdio>
#include <thread>

#include <kivra_win/aufnahme.hpp>
#include <kivra_win/buehne.hpp>
#include <kivra_win/dienste.hpp>
#include <kivra_win/kodierer.hpp>

#include <kivra_testhilfe/maler.hpp>
#include <kivra_testhilfe/xvfb.hpp>
#include "gemeinsam.hpp"
#include "x11_bildschirm.hpp"

using namespace kivra_win;
using kivra_testhilfe::Xvfb;

// The per-picture costs are taken first, on a screen nobody draws on yet; the latency run then
// adds their medians to its own figure, so the order of the two parts matters.
int main() {
  Xvfb x;
  if (!Xvfb::vorhanden() || !x.starte("1920x1080x24")) {
    std::printf("Xvfb fehlt oder startet nicht\n");
    return 1;
  }
  // The calls that open the screen and start the capture get no display name, so the environment
  // must point to the private server before either runs; the painter is given the name directly.
  setenv("DISPLAY", x.anzeige().c_str(), 1);
  auto s = detail::X11Bildschirm::oeffne();
  if (!s) {
    std::printf("%s\n", s.error().voll().c_str());
    return 1;
  }
  constexpr int anzahl = 100;
  std::vector<double> greifen, voll, skalieren, wandeln;
  std::vector<uint8_t> bgra, klein;
  auto nv12 = kivra_core::erzeuge_nv12_bild(1920, 1080);
  for (int i = 0; i < anzahl; ++i) {
    // All four steps share one buffer: the full copy overwrites the grab, so scaling and
    // conversion both read the full copy's pixels.
    auto t = bank::Uhr::now();
    (*s)->greife(bgra);
    greifen.push_back(bank::ms_seit(t));
    t = bank::Uhr::now();
    (*s)->kopiere_voll(bgra);
    voll.push_back(bank::ms_seit(t));
    t = bank::Uhr::now();
    (void)kivra_core::skaliere_bgra(bgra, 1920, 1080, 1280, 720, klein);
    skalieren.push_back(bank::ms_seit(t));
    t = bank::Uhr::now();
    (void)kivra_core::bgra_zu_nv12(bgra, nv12);
    wandeln.push_back(bank::ms_seit(t));
  }
  s->reset();
  std::printf("Aufnahme 1920x1080 unter Xvfb, Median je Bild (p95):\n");
  std::printf("  Greifen (MIT-SHM)        %.2f ms (%.2f)\n", bank::median(greifen), bank::p95(greifen));
  std::printf("  Vollkopie (GetImage)     %.2f ms (%.2f)\n", bank::median(voll), bank::p95(voll));
  std::printf("  Skalieren auf 1280x720   %.2f ms (%.2f)\n", bank::median(skalieren), bank::p95(skalieren));
  std::printf("  BGRA→NV12                %.2f ms (%.2f)\n", bank::median(wandeln), bank::p95(wandeln));
  // A grab of 2.00 ms and a conversion of 1.33 ms make 3.33 ms, printed as 10 %.
  std::printf("  Greifen + Wandeln        %.2f ms je Bild = %.0f %% eines 33-ms-Takts\n",
              bank::median(greifen) + bank::median(wandeln),
              (bank::median(greifen) + bank::median(wandeln)) / 33.3 * 100);

  // Latency: a client keeps drawing, the capture runs at 30/s, each picture goes through the
  // screen encoder and the stage's decoder.
  kivra_testhilfe::Malfaden maler(
      x.anzeige(), 0, 0, std::chrono::milliseconds(10), [](kivra_testhilfe::Maler& m, uint64_t i) {
        // Position and colour change with each i, so pictures differ. The remainders keep x below
        // 1500 and y below 800, so a 400 × 250 field ends inside 1920 × 1080; i = 41 gives x =
        // 1517 % 1500 = 17.
        m.feld(static_cast<uint32_t>(0x102030 * (i % 7 + 1)), static_cast<int16_t>((i * 37) % 1500),
               static_cast<int16_t>((i * 23) % 800), 400, 250);
      });
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({1920, 1200, 30}, std::move(tx));
  auto [ktx, krx] = kivra_laufzeit::schlange<Kodierergebnis>();
  auto k = erzeuge_kodierer({2.0, 1920, 1080, 30, 6'000'000}, std::move(ktx));
  auto buehne = neue_buehne();
  if (!a || !k) {
    std::printf("Aufnahme oder Kodierer startet nicht\n");
    maler.halte();
    return 1;
  }
  std::vector<double> latenz, kodieren;
  auto ende = bank::Uhr::now() + std::chrono::seconds(6);
  int bilder = 0;
  while (bank::Uhr::now() < ende) {
    // The bounded wait lets the loop look at the deadline again when no picture comes.
    auto e = rx.empfange_hoechstens(std::chrono::seconds(1));
    if (!e.hat_wert()) continue;
    ++bilder;
    uint64_t vor = jetzt_us();
    (void)kodiere_bild(**k, *e->bild, e->zeit_us);
    kodieren.push_back((jetzt_us() - vor) / 1000.0);
    // Empties the queue without waiting, as one picture may yield no unit or several; an error
    // entry ends the draining for this picture.
    for (auto u = krx.nimm(); u.hat_wert() && *u; u = krx.nimm()) {
      (void)dekodiere_bildschirm(*buehne, **u);
      // Counts from the stamp of the picture just encoded: stamped at 1,000,000 µs and decoded at
      // 1,012,500 µs gives 12.5 ms.
      latenz.push_back((jetzt_us() - e->zeit_us) / 1000.0);
    }
  }
  maler.halte();
  std::printf("Aufnahme→Bühne in einem Prozess: %d Bilder in 6 s (%.1f/s)\n", bilder, bilder / 6.0);
  std::printf("  ab Aufnahmestempel bis Bild auf der Bühne: Median %.1f ms, p95 %.1f ms (Kodieren Median %.1f ms)\n",
              bank::median(latenz), bank::p95(latenz), bank::median(kodieren));
  // A sum of medians from separate runs is not the median of the sums, hence only "etwa".
  std::printf("  mit Greifen + Wandeln davor: etwa %.1f ms\n",
              bank::median(latenz) + bank::median(greifen) + bank::median(wandeln));
  return 0;
}
