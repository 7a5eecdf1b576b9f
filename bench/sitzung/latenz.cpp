// bench-sitzung: glass to glass in one process (mode "latenz").
#include "gemeinsam.hpp"

namespace bench_sitzung {

// Mode "latenz": host and guest here, colour changes until 100+ have been seen at the guest.

int latenz(const std::string& weg_soll) {
  // Has to come before either session starts, since their console lines would otherwise mix with
  // the results.
  behalte_ausgabe_fuer_mich();
  zeige_warnungen("latenz " + weg_soll);
  const char* anzeige = std::getenv("DISPLAY");
  Maler maler(anzeige ? anzeige : "");
  if (!maler.bereit()) {
    schreibe("latenz: keine Verbindung zum X-Server\n");
    return 1;
  }
  maler.flaeche(0x000000);

  auto host = Sitzung::starte("Gastgeberin", std::nullopt, 4);
  if (!host) return 1;
  // Also holds once the host has ended, so a failed start does not sit out the 30 s; the caller
  // must therefore ask `fertig()` again to tell the two apart. The event sink fills `einladung` on
  // other threads, hence the lock.
  auto eingeladen = [&] {
    std::lock_guard l(host->beobachtung->sperre);
    return host->fertig() || host->beobachtung->einladung.has_value();
  };
  if (!warte_bis(eingeladen, 30s) || host->fertig()) {
    schreibe(fmt::format("latenz {}: der Gastgeber startet nicht: {}\n", weg_soll, host->fehlschlag().value_or("-")));
    return 1;
  }
  std::optional<kivra_net::Ticket> ticket;
  {
    std::lock_guard l(host->beobachtung->sperre);
    // The dereference relies on the wait above: it held and the host was still running, so the
    // invitation is set.
    ticket = kivra_net::finde_ticket(*host->beobachtung->einladung);
  }
  if (!ticket) return 1;
  auto gast = Sitzung::starte("Anna", ticket, 4);
  if (!gast) return 1;
  auto& buehne = *gast->buehne;

  // The first picture, then the path this run is about.
  uint64_t zuletzt = 0;
  if (!warte_bis([&] { return gast->fertig() || buehne.bildschirm.bildzaehler.load() > 0; }, 30s) || gast->fertig()) {
    schreibe(fmt::format("latenz {}: kein Bild beim Gast: {}\n", weg_soll, gast->fehlschlag().value_or("-")));
    return 1;
  }
  // Any mode other than "direkt" is measured as relay; the text must match the guest's report
  // letter for letter.
  const std::string weg_text = weg_soll == "direkt" ? "direkt" : "Relay";
  if (!warte_bis([&] { return gast->beobachtung->weg_jetzt() == weg_text; }, 20s)) {
    schreibe(fmt::format("latenz {}: der Gast meldet den Weg {:?}, nicht {:?}\n", weg_soll,
                         gast->beobachtung->weg_jetzt(), weg_text));
    return 1;
  }

  auto [werte_ms, verfehlt] = miss_farbwechsel(
      maler,
      [&](uint32_t farbe) {
        // `zuletzt` carries over between calls, so without a newer picture there is no probe and
        // the colour counts as not yet visible.
        auto p = neue_probe(buehne, zuletzt);
        return p && gleiche_farbe(*p, farbe);
      },
      [&] {
        std::lock_guard l(gast->beobachtung->sperre);
        gast->beobachtung->zaehle = true;
      },
      [&] { return gast->fertig(); });

  // Only the pointer moves, 60 steps a second for 3 s over the still screen: the pictures the
  // guest gets meanwhile.
  double zeiger_bilder_s = NAN;
  if (weg_soll == "direkt") {
    {
      // Late pictures of the colour changes would otherwise be counted as the pointer's.
      std::this_thread::sleep_for(1500ms);  // past the last colour change
      const uint64_t vorher = buehne.bildschirm.bildzaehler.load();
      const auto beginn = Uhr::now();
      for (int i = 0; i < 180; ++i) {
        // x runs from 200 to 1095; y reaches 498 at step 99 and starts again at 300.
        maler.zeiger_nach(int16_t(200 + 5 * (i % 200)), int16_t(300 + 2 * (i % 100)));
        // Each deadline counts from `beginn`, so delays do not add up: step 180 ends at 180 ×
        // 16,667 µs, about 3 s.
        std::this_thread::sleep_until(beginn + std::chrono::microseconds(16'667 * (i + 1)));
      }
      const double s = std::chrono::duration<double>(Uhr::now() - beginn).count();
      zeiger_bilder_s = static_cast<double>(buehne.bildschirm.bildzaehler.load() - vorher) / s;
    }
    schreibe(
        fmt::format("Nur der Zeiger bewegt sich (60 Schritte/s, 3 s): {:.1f} Bilder/s beim Gast, "
                    "Aufnahmerate 30: {:.2f}\n",
                    zeiger_bilder_s, zeiger_bilder_s / 30.0));
  }

  std::string wege;
  {
    std::lock_guard l(gast->beobachtung->sperre);
    // The map sorts by path name, giving for example "Relay ×2, direkt ×9".
    for (const auto& [w, n] : gast->beobachtung->wege) wege += fmt::format("{}{} ×{}", wege.empty() ? "" : ", ", w, n);
  }
  const double med = median(werte_ms);
  schreibe(fmt::format(
      "Glas zu Glas ({:6}): {} Änderungen, Median {:.1f} ms, 95 % {:.1f} ms, min {:.1f}, max {:.1f}, verfehlt {}; "
      "Median/Ziel {:.0f} ms = {:.2f}; Weg laut Gast: {}\n",
      weg_soll, werte_ms.size(), med, quantil(werte_ms, 0.95),
      werte_ms.empty() ? NAN : *std::min_element(werte_ms.begin(), werte_ms.end()),
      werte_ms.empty() ? NAN : *std::max_element(werte_ms.begin(), werte_ms.end()), verfehlt, ziel_median_ms,
      med / ziel_median_ms, wege.empty() ? "keine Meldung" : wege));
  gast->beende();
  host->beende();
  // Only the number of changes seen decides the exit code; a median above the goal shows in the
  // printed ratio alone.
  return werte_ms.size() >= 100 ? 0 : 1;
}

}  // namespace bench_sitzung
