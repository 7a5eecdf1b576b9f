#include "ratenregler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace kivra {
namespace {

using namespace std::chrono_literals;
using Uhr = Ratenregler::Uhr;

// One guest's connection as a queue in front of a link: the host writes the screen's rate into
// it, the link carries `kapazitaet` (0: the guest stopped, nothing is acknowledged), what is in
// flight for one round trip counts as unacknowledged too.
struct Strecke {
  double kapazitaet_bit_s = 20e6;
  double rtt_s = 0.02;
  double schlange_bytes = 0;
  double geschrieben = 0, bestaetigt = 0;
  double geliefert_bit = 0;  // carried in the current measurement

  void laufe(double rate_bit_s, double dauer_s) {
    schlange_bytes += rate_bit_s * dauer_s / 8;
    geschrieben += rate_bit_s * dauer_s / 8;
    const double raus = std::min(schlange_bytes, kapazitaet_bit_s * dauer_s / 8);
    schlange_bytes -= raus;
    bestaetigt += raus;
    geliefert_bit += raus * 8;
  }
  Gastpfad pfad(uint16_t id, double rate_bit_s) const {
    const double unterwegs = std::min(rate_bit_s, kapazitaet_bit_s) * rtt_s / 8;
    return {id, uint64_t(schlange_bytes + unterwegs), uint64_t(rtt_s * 1e6), uint64_t(geschrieben + unterwegs),
            uint64_t(bestaetigt)};
  }
};

// Drives the rule and the guests' paths in 10-ms steps for `dauer`; `vor_dem_takt` may change a
// guest's report (a repair in flight). Returns the rate at every tick.
struct Lauf {
  Ratenregler regler{6'000'000};
  std::vector<Strecke> strecken;
  Uhr::time_point t = Uhr::time_point{} + 100s;
  std::vector<uint32_t> raten;

  template <class F = std::nullptr_t>
  void laufe(std::chrono::milliseconds dauer, F vor_dem_takt = nullptr) {
    const int takte = int(dauer / Ratenregler::takt);
    for (int i = 0; i < takte; ++i) {
      for (int s = 0; s < 50; ++s)
        for (auto& st : strecken) st.laufe(regler.rate(), 0.01);
      t += Ratenregler::takt;
      std::vector<Gastpfad> pfade;
      for (size_t g = 0; g < strecken.size(); ++g) pfade.push_back(strecken[g].pfad(uint16_t(g + 1), regler.rate()));
      if constexpr (!std::is_same_v<F, std::nullptr_t>) vor_dem_takt(pfade);
      raten.push_back(regler.schritt(pfade, t));
    }
  }
};

// Cuts straight after a cut, with no rise between: the same queue counted again.
int folgesenkungen(const std::vector<uint32_t>& r) {
  int n = 0;
  std::optional<bool> zuletzt_gesenkt;
  for (size_t i = 1; i < r.size(); ++i) {
    if (r[i] == r[i - 1]) continue;
    const bool gesenkt = r[i] < r[i - 1];
    if (gesenkt && zuletzt_gesenkt.value_or(false)) ++n;
    zuletzt_gesenkt = gesenkt;
  }
  return n;
}

TEST(Ratenregler, begrenzter_uplink_wird_gleichmaessig_genutzt_und_nach_der_freigabe_bald_verlassen) {
  // Three guests behind one 10 Mbit/s uplink: a third of it each.
  Lauf l;
  l.strecken.assign(3, Strecke{.kapazitaet_bit_s = 10e6 / 3});
  l.laufe(60s);
  EXPECT_EQ(folgesenkungen(l.raten), 0) << "eine stehende Schlange senkt nur einmal";
  // After the first queue has settled: the share used, and no deep dips.
  const std::vector<uint32_t> ruhig(l.raten.begin() + 20, l.raten.end());
  const double mittel = std::accumulate(ruhig.begin(), ruhig.end(), 0.0) / double(ruhig.size());
  double tiefste_2s = 1e18;
  for (size_t i = 0; i + 4 <= ruhig.size(); ++i)
    tiefste_2s = std::min(tiefste_2s, (double(ruhig[i]) + ruhig[i + 1] + ruhig[i + 2] + ruhig[i + 3]) / 4);
  EXPECT_GE(mittel, 0.85 * 10e6 / 3) << "Mittel " << mittel;
  EXPECT_GE(tiefste_2s, 0.7 * mittel) << "Mittel " << mittel;
  for (auto& s : l.strecken) s.kapazitaet_bit_s = 100e6;
  l.raten.clear();
  l.laufe(5s);
  EXPECT_EQ(l.raten.back(), 6'000'000u) << "5 s nach der Freigabe";
}

TEST(Ratenregler, ein_weit_langsamerer_gast_bewegt_die_rate_nicht) {
  struct Fall {
    const char* name;
    std::vector<double> kapazitaeten;
  };
  for (const Fall& f : {Fall{"langsamer Downlink", {20e6, 0.4e6, 20e6}}, Fall{"angehalten", {20e6, 0, 20e6}},
                        Fall{"von zweien angehalten", {0, 20e6}}}) {
    Lauf l;
    for (double k : f.kapazitaeten) l.strecken.push_back(Strecke{.kapazitaet_bit_s = k});
    l.laufe(30s);
    EXPECT_EQ(*std::min_element(l.raten.begin(), l.raten.end()), 6'000'000u) << f.name;
  }
  // The same slow path alone is the guests' bottleneck: then the rate follows it.
  Lauf allein;
  allein.strecken.push_back(Strecke{.kapazitaet_bit_s = 2e6});
  allein.laufe(20s);
  EXPECT_LT(allein.raten.back(), 2'500'000u);
}

TEST(Ratenregler, zufaelliger_verlust_ohne_wachsende_schlange_senkt_nicht) {
  // A free 20 Mbit/s path losing 15 % of its packets: at a sixth of the ticks a repair is in
  // flight, up to 0.4 s of the rate held unacknowledged, acknowledged by the next tick; the
  // round trip jitters. The queue never grows.
  Lauf l;
  l.strecken.assign(3, Strecke{.kapazitaet_bit_s = 20e6});
  std::mt19937 zufall(35);
  std::uniform_real_distribution<double> gleich(0, 1);
  l.laufe(60s, [&](std::vector<Gastpfad>& pfade) {
    for (auto& p : pfade) {
      p.rtt_us = uint64_t(p.rtt_us * (1 + 2 * gleich(zufall)));
      if (gleich(zufall) < 0.15) {
        const auto haengt = uint64_t(0.4 * gleich(zufall) * l.regler.rate() / 8);
        p.gepuffert_bytes += haengt;
        p.bestaetigt_bytes -= std::min(p.bestaetigt_bytes, haengt);
      }
    }
  });
  EXPECT_EQ(*std::min_element(l.raten.begin(), l.raten.end()), 6'000'000u);
}

TEST(Ratenregler, nie_unter_dem_boden_mit_jedem_boden) {
  for (uint32_t boden : {300'000u, 1'000'000u, 2'500'000u}) {
    Lauf l;
    l.regler = Ratenregler(6'000'000, boden);
    l.strecken.push_back(Strecke{.kapazitaet_bit_s = 0.1e6});
    l.laufe(30s);
    EXPECT_EQ(l.raten.back(), boden);
    EXPECT_GE(*std::min_element(l.raten.begin(), l.raten.end()), boden);
  }
}

// The host's camera yields with the screen on a thin uplink, down to its own floor, and is back at
// its full rate with the screen's.
TEST(Ratenregler, die_kamera_folgt_dem_bildschirm_bis_zu_ihrem_boden) {
  struct Fall {
    uint32_t bild, voll, kamera;
  };
  for (const Fall f :
       {Fall{6'000'000, 600'000, 600'000}, Fall{3'000'000, 600'000, 300'000}, Fall{1'000'000, 600'000, 150'000},
        Fall{300'000, 600'000, 150'000}, Fall{1'000'000, 100'000, 100'000}})
    EXPECT_EQ(kamerarate_fuer(f.bild, 6'000'000, f.voll), f.kamera) << f.bild << " " << f.voll;
}

TEST(Ratenregler, was_eine_lange_runde_unterwegs_hat_ist_keine_schlange) {
  // 450 KB on a 0.6 s round trip at 6 Mbit/s are what is in flight, again and again.
  Ratenregler r(6'000'000);
  const auto t = Uhr::time_point{} + 100s;
  for (int i = 0; i < 20; ++i) {
    const uint64_t b = uint64_t(i) * 375'000;
    EXPECT_EQ(r.schritt({{1, 450'000, 600'000, b + 450'000, b}}, t + i * 500ms), 6'000'000u);
  }
  EXPECT_EQ(r.schritt({}, t + 20s), 6'000'000u);
}

}  // namespace
}  // namespace kivra
