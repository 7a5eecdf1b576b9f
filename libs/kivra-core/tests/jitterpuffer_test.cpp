#include <kivra_core/jitterpuffer.hpp>

#include <gtest/gtest.h>

namespace kivra_core {
namespace {

using Art = Entnahme::Art;

std::vector<uint8_t> nutzlast(uint32_t folge) { return {uint8_t(folge), uint8_t(folge >> 8), 0xAB}; }

void lege(Jitterpuffer& p, uint32_t folge, uint64_t ankunft = 0) { p.lege_paket_ab(folge, nutzlast(folge), ankunft); }

// The packet number a Paket result carries, -1 for Verloren, -2 for Warten.
int64_t nimm(Jitterpuffer& p) {
  auto e = p.entnimm_paket();
  if (e.art == Art::Verloren) return -1;
  if (e.art == Art::Warten) return -2;
  EXPECT_EQ(e.daten.size(), 3u);
  return e.daten[0] | (e.daten[1] << 8);
}

TEST(Jitterpuffer, wartet_bis_zwei_pakete_dann_ab_dem_kleinsten) {
  Jitterpuffer p;
  EXPECT_EQ(nimm(p), -2);
  lege(p, 11);
  EXPECT_EQ(nimm(p), -2);
  lege(p, 10);
  EXPECT_EQ(nimm(p), 10);
  EXPECT_EQ(nimm(p), 11);
}

TEST(Jitterpuffer, luecke_wird_verdeckt) {
  Jitterpuffer p;
  for (uint32_t f : {10u, 11u, 13u}) lege(p, f);
  EXPECT_EQ(nimm(p), 10);
  EXPECT_EQ(nimm(p), 11);
  EXPECT_EQ(nimm(p), -1);
  EXPECT_EQ(nimm(p), 13);
  EXPECT_EQ(p.verloren(), 1u);
}

TEST(Jitterpuffer, spaetes_paket_und_neustart_des_senders) {
  Jitterpuffer p;
  for (uint32_t f : {6u, 7u}) lege(p, f);
  EXPECT_EQ(nimm(p), 6);
  EXPECT_EQ(nimm(p), 7);
  lege(p, 5);
  EXPECT_EQ(p.spaet(), 1u);
  EXPECT_EQ(p.wartende(), 0u);

  Jitterpuffer q;
  lege(q, 398);
  lege(q, 399, 20'000);
  EXPECT_EQ(nimm(q), 398);
  EXPECT_EQ(nimm(q), 399);  // naechste is now 400
  lege(q, 402, 5'000'000);  // a big arrival gap raises the jitter
  EXPECT_GT(q.jitter_us(), 0.0);
  lege(q, 5);
  EXPECT_FALSE(q.gestartet());
  EXPECT_EQ(q.jitter_us(), 0.0);
  EXPECT_EQ(q.wartende(), 1u);  // only packet 5; 402 went with the restart
  EXPECT_EQ(q.spaet(), 0u);
  lege(q, 6);
  EXPECT_EQ(nimm(q), 5);
}

TEST(Jitterpuffer, doppeltes_paket_behaelt_das_erste) {
  Jitterpuffer p;
  p.lege_paket_ab(1, std::vector<uint8_t>{1, 0, 1}, 0);
  p.lege_paket_ab(1, std::vector<uint8_t>{9, 9, 9}, 0);
  lege(p, 2);
  auto e = p.entnimm_paket();
  EXPECT_EQ(e.daten, (std::vector<uint8_t>{1, 0, 1}));
}

TEST(Jitterpuffer, ueberlauf_auf_zieltiefe) {
  // Playing at depth 2 with naechste 101: six queued packets are trimmed to two, five are not.
  for (auto [bis, erwartet, verworfen] : {std::tuple{106u, 105, 4u}, {105u, 101, 0u}}) {
    Jitterpuffer p;
    lege(p, 100);
    lege(p, 101);
    EXPECT_EQ(nimm(p), 100);
    for (uint32_t f = 102; f <= bis; ++f) lege(p, f);
    EXPECT_EQ(nimm(p), erwartet) << bis;
    EXPECT_EQ(p.ueberlauf(), verworfen);
    EXPECT_EQ(p.wartende(), bis - erwartet);
  }
}

TEST(Jitterpuffer, stiller_sender_fuenf_verdeckt_dann_warten) {
  Jitterpuffer p;
  lege(p, 1, 0);
  lege(p, 2, 20'000);
  EXPECT_EQ(nimm(p), 1);
  EXPECT_EQ(nimm(p), 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(nimm(p), -1) << i;
  EXPECT_EQ(nimm(p), -2);
  EXPECT_FALSE(p.gestartet());
  EXPECT_EQ(p.verloren(), 0u);  // concealing into an empty queue is not a loss
  lege(p, 20, 18 * 20'000);     // on time, so the depth stays 2
  EXPECT_EQ(nimm(p), -2);
  lege(p, 21, 19 * 20'000);
  EXPECT_EQ(nimm(p), 20);
}

TEST(Jitterpuffer, sprung_nach_vorn) {
  Jitterpuffer p;
  lege(p, 98);
  lege(p, 99);
  EXPECT_EQ(nimm(p), 98);
  EXPECT_EQ(nimm(p), 99);
  lege(p, 400);
  EXPECT_EQ(p.naechste(), 100u);
  EXPECT_EQ(nimm(p), 400);
}

TEST(Jitterpuffer, jitter_und_zieltiefe) {
  Jitterpuffer p;
  for (uint32_t f = 0; f < 50; ++f) lege(p, f, uint64_t{f} * 20'000);
  EXPECT_EQ(p.jitter_us(), 0.0);
  EXPECT_EQ(p.zieltiefe(), 2u);
  lege(p, 50, 50 * 20'000 + 1'000'000);  // 1 s late: counted as 200 ms
  EXPECT_DOUBLE_EQ(p.jitter_us(), 200'000.0 / 16);
  EXPECT_EQ(p.zieltiefe(), 3u);  // ceil(12,500 × 3 / 20,000) + 1
  // The estimate settles at 20 ms (depth 4) and at 60 ms or more (depth 10).
  Jitterpuffer q;
  for (uint32_t f = 0; f < 400; ++f) lege(q, f, uint64_t{f} * 20'000 + (f % 2) * 20'000);
  EXPECT_NEAR(q.jitter_us(), 20'000.0, 1.0);
  EXPECT_EQ(q.zieltiefe(), 4u);
  Jitterpuffer r;
  for (uint32_t f = 0; f < 400; ++f) lege(r, f, uint64_t{f} * 20'000 + (f % 2) * 70'000);
  EXPECT_EQ(r.zieltiefe(), 10u);
}

TEST(Jitterpuffer, flut_von_nummern_bleibt_begrenzt) {
  Jitterpuffer p;
  for (uint32_t f = 0; f < 10'000; ++f) lege(p, f * 3, uint64_t{f} * 3 * 20'000);
  EXPECT_EQ(p.wartende(), Jitterpuffer::pakete_max);
  EXPECT_EQ(nimm(p), 9'999 * 3 - 3);  // started, trimmed to the two newest
  EXPECT_EQ(p.wartende(), 1u);
}

}  // namespace
}  // namespace kivra_core
