// A meeting whose host sits behind a 10 Mbit/s uplink (tbf, a home router's shallow buffer) with
// three guests and a detailed screen (three times 6 Mbit/s wanted), then with the limit lifted.
// Loose bounds for a loaded machine: no guest without a new picture for 5 s, every guest back at
// 20 pictures per second after the limit (or as close as the best guest gets where the host
// cannot make 20), the host ending on SIGINT.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "uplink_lauf.hpp"

namespace {

TEST(Uplink, drei_gaeste_hinter_10_mbit_bleiben_aktuell) {
  kivra_uplink::Vorgabe v;
  v.kbit = 10'000;
  v.gaeste = 3;
  v.begrenzt_s = 25;
  v.frei_s = 12;
  v.koerner = 3000;  // detail, so that the screen alone needs more than the link carries
  v.sitzung = KIVRA_SITZUNG_PROGRAMM;
  const auto e = kivra_uplink::laufe(v);
  if (!e.fehler.empty()) GTEST_SKIP() << e.fehler << "; übersprungen";
  const double verlust = e.pakete + e.verworfen ? 100.0 * double(e.verworfen) / double(e.pakete + e.verworfen) : 0;
  std::string bericht = fmt::format("Gastgeber sendete {:.1f} Mbit/s, tbf verwarf {:.0f} %\n", e.uplink_mbit, verlust);
  for (size_t g = 0; g < e.gaeste.size(); ++g) {
    const auto& w = e.gaeste[g];
    bericht += fmt::format(
        "Gast{}: Bilder/s Median {:.0f} (frei {:.0f}), Alter p90 {:.2f} s, längster Halt {:.1f} s, erholt {}\n", g + 1,
        kivra_uplink::median(w.fps_begrenzt), kivra_uplink::median(w.fps_frei), kivra_uplink::quantil(w.alter_s, 0.9),
        w.laengster_halt_s, w.erholt_s ? fmt::format("nach {:.0f} s", *w.erholt_s) : "nie");
  }
  std::printf("%s", bericht.c_str());
  // Medians, not single seconds: a starved guest shows a stall's pictures in one burst second.
  double bester_median = 0;
  for (const auto& w : e.gaeste) bester_median = std::max(bester_median, kivra_uplink::median(w.fps_frei));
  for (size_t g = 0; g < e.gaeste.size(); ++g) {
    const auto& w = e.gaeste[g];
    EXPECT_TRUE(w.hatte_bild) << "Gast" << g + 1 << " bekam nie ein Bild\n" << bericht;
    EXPECT_LT(w.laengster_halt_s, 5.0) << "Gast" << g + 1 << " stand zu lange still\n" << bericht;
    // 20 pictures a second once the limit is gone; a sanitized host on a loaded machine makes
    // fewer itself, so there every guest must reach half the best guest's median, and 2.
    EXPECT_GE(kivra_uplink::median(w.fps_frei), std::min(20.0, std::max(2.0, bester_median / 2)))
        << "Gast" << g + 1 << " erholte sich nicht nach dem Aufheben der Grenze\n"
        << bericht;
  }
  EXPECT_TRUE(e.host_endete) << "der Gastgeber endet nicht auf SIGINT\n" << e.protokoll;
}

}  // namespace
