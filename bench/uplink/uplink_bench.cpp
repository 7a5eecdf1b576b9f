// The uplink table: a host whose uplink is limited (tbf, 32 kbit burst, 50 ms latency) for a
// while, then free, with 1 or 3 guests. Per guest: pictures per second in the limited phase
// (median, minimum), the age of the shown picture (median, 90th percentile), the longest time
// without a new picture, the time from lifting the limit to a second of 20 pictures or more. Per
// run: the host's CPU and resident memory, what it sent (mean, and the lowest mean of two seconds
// in a row), and what tbf dropped. The anchor is an
// unlimited run with 3 guests; the goals (3 guests at 10 Mbit/s): median ≥ 10 pictures per
// second, p90 age ≤ 1 s, no still stretch ≥ 3 s, no guest below half another's rate, ≥ 20
// pictures per second within 5 s after the limit, host CPU and memory ≤ 1.5 × the anchor's.
//
//   bench-uplink [--raten 50,20,10,6,3] [--gaeste 1,3] [--begrenzt 60] [--frei 30] [--ohne-anker]
//                [--koerner N] [--verlust PROZENT] [--sitzung PROGRAMM]
// --sitzung: the session driver of another build, for before and after; --verlust: that share of
// the host's packets dropped at random in the limited phase (nftables), for a lossy path that the
// rate must not take for a full one.
// Needs root (network namespaces).

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <kivra_testhilfe/zahlen.hpp>

#include "uplink_lauf.hpp"

namespace {

void zeile(const std::string& rate, int gaeste, const kivra_uplink::Ergebnis& e, const kivra_uplink::Ergebnis* anker) {
  using kivra_uplink::median;
  using kivra_uplink::quantil;
  const double verlust = e.pakete + e.verworfen ? 100.0 * double(e.verworfen) / double(e.pakete + e.verworfen) : 0;
  // The sent rate's lowest mean over two seconds in a row, the first 5 s (the start) left out.
  double tiefste_2s = 0;
  for (size_t i = 5; i + 1 < e.gesendet_mbit.size(); ++i) {
    const double m = (e.gesendet_mbit[i] + e.gesendet_mbit[i + 1]) / 2;
    tiefste_2s = i == 5 ? m : std::min(tiefste_2s, m);
  }
  std::string cpu = fmt::format("{:.0f} %", 100 * e.host_cpu), rss = fmt::format("{:.0f} MB", e.host_rss_mb);
  if (anker && anker->host_cpu > 0) cpu += fmt::format(" ({:.2f}x)", e.host_cpu / anker->host_cpu);
  if (anker && anker->host_rss_mb > 0) rss += fmt::format(" ({:.2f}x)", e.host_rss_mb / anker->host_rss_mb);
  std::printf(
      "%-9s %d Gäste  Gastgeber: CPU %s, RSS %s (Anfang %.0f MB), gesendet %.1f Mbit/s (2 s tiefstens %.1f), tbf "
      "verworfen %llu von %llu (%.0f %%), zufällig verloren %llu%s\n",
      rate.c_str(), gaeste, cpu.c_str(), rss.c_str(), e.host_rss_start_mb, e.uplink_mbit, tiefste_2s,
      (unsigned long long)e.verworfen, (unsigned long long)(e.pakete + e.verworfen), verlust,
      (unsigned long long)e.verloren, e.host_endete ? "" : ", ENDET NICHT auf SIGINT");
  for (size_t g = 0; g < e.gaeste.size(); ++g) {
    const auto& w = e.gaeste[g];
    const double kleinste =
        w.fps_begrenzt.empty() ? 0 : *std::min_element(w.fps_begrenzt.begin(), w.fps_begrenzt.end());
    std::printf(
        "    Gast%zu: Bilder/s Median %4.1f min %4.1f | Alter Median %4.2f s p90 %5.2f s | längster Halt %5.1f s | "
        "erholt %s | frei Median %4.1f\n",
        g + 1, median(w.fps_begrenzt), kleinste, median(w.alter_s), quantil(w.alter_s, 0.9), w.laengster_halt_s,
        w.erholt_s ? fmt::format("{:.0f} s", *w.erholt_s).c_str() : "nie", median(w.fps_frei));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<int> raten{50, 20, 10, 6, 3}, gaeste{1, 3};
  int begrenzt = 60, frei = 30, koerner = 3000, verlust = 0;
  bool anker = true;
  std::string sitzung = KIVRA_SITZUNG_PROGRAMM;  // another build's driver, for before and after
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool wert = i + 1 < argc;
    if (a == "--raten" && wert) raten = kivra_testhilfe::zahlenliste(argv[++i]);
    else if (a == "--gaeste" && wert) gaeste = kivra_testhilfe::zahlenliste(argv[++i]);
    else if (a == "--begrenzt" && wert) begrenzt = std::max(5, std::atoi(argv[++i]));
    else if (a == "--frei" && wert) frei = std::max(3, std::atoi(argv[++i]));
    else if (a == "--ohne-anker") anker = false;
    else if (a == "--koerner" && wert) koerner = std::max(0, std::atoi(argv[++i]));
    else if (a == "--sitzung" && wert) sitzung = argv[++i];
    else if (a == "--verlust" && wert) verlust = std::clamp(std::atoi(argv[++i]), 0, 100);
    else {
      std::fprintf(stderr,
                   "Aufruf: bench-uplink [--raten 50,20,10,6,3] [--gaeste 1,3] [--begrenzt S] [--frei S] "
                   "[--ohne-anker] [--koerner N] [--verlust PROZENT] [--sitzung PROGRAMM]\n");
      return 2;
    }
  }
  kivra_uplink::Vorgabe v;
  v.sitzung = sitzung;
  v.begrenzt_s = begrenzt;
  v.frei_s = frei;
  v.koerner = koerner;
  v.verlust_prozent = verlust;
  double last[3] = {0, 0, 0};
  ::getloadavg(last, 3);
  std::printf(
      "Uplink des Gastgebers begrenzt (tbf, burst 32 kbit, latency 50 ms) %d s, dann %d s frei; Bildschirm 1920×1080, "
      "30 Änderungen je Sekunde mit je %d feinen Zellen; %d %% Zufallsverlust; Last der Maschine %.1f\n\n",
      begrenzt, frei, koerner, verlust, last[0]);
  std::optional<kivra_uplink::Ergebnis> basis;
  if (anker) {
    v.kbit = 0;
    v.gaeste = 3;
    basis = kivra_uplink::laufe(v);
    if (!basis->fehler.empty()) {
      std::printf("übersprungen: %s\n", basis->fehler.c_str());
      return 77;
    }
    zeile("frei", 3, *basis, nullptr);
  }
  for (int r : raten)
    for (int g : gaeste) {
      v.kbit = r * 1000;
      v.gaeste = g;
      auto e = kivra_uplink::laufe(v);
      if (!e.fehler.empty()) {
        std::printf("übersprungen: %s\n", e.fehler.c_str());
        return 77;
      }
      zeile(fmt::format("{} Mbit/s", r), g, e, basis && g == 3 ? &*basis : nullptr);
    }
  return 0;
}
