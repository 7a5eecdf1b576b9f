// bench-sitzung: the guest sessions of the host-cost run (mode "gaeste").
#include "gemeinsam.hpp"

namespace bench_sitzung {

// Returns 2 for an invitation that cannot be read, 1 if a session does not start, 0 once standard
// input has ended.
int gaeste(int anzahl, const std::string& einladung) {
  behalte_ausgabe_fuer_mich();
  zeige_warnungen("gaeste");
  auto ticket = kivra_net::finde_ticket(einladung);
  if (!ticket) return 2;
  std::vector<std::unique_ptr<Sitzung>> sitzungen;
  for (int i = 0; i < anzahl; ++i) {
    auto s = Sitzung::starte(fmt::format("Gast {}", i + 1), ticket, 2);
    if (!s) return 1;
    sitzungen.push_back(std::move(s));
  }
  std::atomic<bool> stopp{false};
  // The reader thread holds a reference to `stopp`; the loop below leaves only after that thread
  // has set it, so the reference stays valid.
  stoppe_bei_eingabeende([&stopp] { stopp.store(true); });
  std::vector<bool> bild(sitzungen.size(), false);
  std::vector<std::string> weg(sitzungen.size());
  while (!stopp.load()) {
    for (size_t i = 0; i < sitzungen.size(); ++i) {
      auto& s = *sitzungen[i];
      if (!bild[i] && s.buehne->bildschirm.bildzaehler.load() > 0) {
        bild[i] = true;
        schreibe(fmt::format("BILD {}\n", i));
      }
      if (const std::string w = s.beobachtung->weg_jetzt(); w != weg[i]) {
        weg[i] = w;
        schreibe(fmt::format("WEG {} {}\n", i, w));
      }
      // `bild` also marks a failure as reported, so FEHLER comes once, and only for a guest that
      // ended before its first picture.
      if (s.fertig() && !bild[i]) {
        schreibe(fmt::format("FEHLER {}\n", s.fehlschlag().value_or("beendet")));
        bild[i] = true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  // All are told first and then waited for one by one, so they wind down together.
  for (auto& s : sitzungen) s->stoppe();
  for (auto& s : sitzungen) s->beende();
  return 0;
}

}  // namespace bench_sitzung
