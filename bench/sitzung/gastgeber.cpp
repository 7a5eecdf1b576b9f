// bench-sitzung: the host session of the host-cost run (mode "gastgeber").
#include "gemeinsam.hpp"

namespace bench_sitzung {

// Modes "gastgeber" and "gaeste": the parts of the host-cost run.

int gastgeber() {
  behalte_ausgabe_fuer_mich();
  zeige_warnungen("gastgeber");
  auto host = Sitzung::starte("Gastgeberin", std::nullopt, 4);
  if (!host) return 1;
  Sitzung* h = host.get();
  stoppe_bei_eingabeende([h] { h->stoppe(); });
  if (!warte_bis(
          [&] {
            std::lock_guard l(h->beobachtung->sperre);
            return h->fertig() || h->beobachtung->einladung.has_value();
          },
          30s) ||
      h->fertig()) {
    schreibe(fmt::format("FEHLER {}\n", h->fehlschlag().value_or("kein Start")));
    return 1;
  }
  {
    std::lock_guard l(h->beobachtung->sperre);
    schreibe("EINLADUNG " + *h->beobachtung->einladung + "\n");
    std::string tids;
    for (long t : h->arbeiter) tids += fmt::format(" {}", t);
    schreibe("ARBEITER" + tids + "\n");
  }
  while (!h->fertig()) std::this_thread::sleep_for(20ms);
  host->beende();
  return 0;
}

}  // namespace bench_sitzung
