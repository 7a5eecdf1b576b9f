#include "ratenregler.hpp"

#include <gtest/gtest.h>

namespace kivra {
namespace {

using namespace std::chrono_literals;
using Uhr = Ratenregler::Uhr;

// At 6 Mbit/s one second of pictures is 750,000 bytes.
TEST(Ratenregler, der_langsamste_gast_senkt_die_rate_bis_zum_boden) {
  Ratenregler r(6'000'000);
  const auto t = Uhr::now();
  // Two guests keep up; the third holds 0.5 s beyond its 100 ms round trip.
  EXPECT_EQ(r.schritt({{10'000, 20'000}, {450'000, 100'000}, {1'000, 20'000}}, t), 4'500'000u);
  // The same bytes held on a long path (0.6 s round trip) are only what is in flight.
  Ratenregler lang(6'000'000);
  EXPECT_EQ(lang.schritt({{450'000, 600'000}}, t), 6'000'000u);
  // Never below the floor, however slow.
  for (int i = 0; i < 10; ++i) r.schritt({{10'000'000, 50'000}}, t + 1s + i * 500ms);
  EXPECT_EQ(r.rate(), Ratenregler::boden_bit_s);
}

TEST(Ratenregler, steigt_erst_nach_ruhe_und_schrittweise_bis_zur_decke) {
  Ratenregler r(6'000'000);
  const auto t = Uhr::now();
  r.schritt({{1'000'000, 0}}, t);
  r.schritt({{1'000'000, 0}}, t + 500ms);
  ASSERT_EQ(r.rate(), 3'375'000u);
  // A quiet path right after the cut changes nothing yet.
  EXPECT_EQ(r.schritt({{0, 0}}, t + 1s), 3'375'000u);
  // A little waiting (between quiet and jam: 0.12 s) holds the rate.
  EXPECT_EQ(r.schritt({{50'000, 0}}, t + 4s), 3'375'000u);
  uint32_t vorher = r.rate();
  int anstiege = 0;
  for (int i = 0; i < 60; ++i) {
    const uint32_t jetzt = r.schritt({{0, 0}, {0, 0}}, t + 4s + i * 500ms);
    EXPECT_GE(jetzt, vorher);
    EXPECT_LE(jetzt, uint32_t(double(vorher) * 1.15 + 50'000) + 1);
    if (jetzt > vorher) ++anstiege;
    vorher = jetzt;
  }
  EXPECT_EQ(r.rate(), 6'000'000u);
  EXPECT_GE(anstiege, 3) << "step by step, not at once";
}

TEST(Ratenregler, ohne_gaeste_und_ohne_stau_bleibt_die_decke) {
  Ratenregler r(6'000'000);
  EXPECT_EQ(r.schritt({}, Uhr::now()), 6'000'000u);
  EXPECT_EQ(r.schritt({{100'000, 0}}, Uhr::now()), 6'000'000u);  // 0.13 s: no jam
}

}  // namespace
}  // namespace kivra
