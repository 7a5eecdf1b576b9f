#include <gtest/gtest.h>

#include <kivra_laufzeit/stoppsignal.hpp>

#include "test_hilfe.hpp"

#include <thread>

using namespace kivra_laufzeit;
using namespace std::chrono_literals;
using test::fuehre_aus;
using test::neue_laufzeit;

TEST(Stoppsignal, meldung_ohne_wartenden_bleibt_als_eine_erlaubnis) {
  auto lz = neue_laufzeit();
  Stoppsignal s;
  s.melde();
  s.melde();
  // Kept while nobody waited: the next wait returns at once, and only one permit was kept.
  fuehre_aus(*lz, s.warte());
  EXPECT_FALSE(s.bereit());
  EXPECT_FALSE(s.warte_hoechstens(20ms));
}

TEST(Stoppsignal, weckt_eine_wartende_aufgabe_aus_einem_anderen_faden) {
  auto lz = neue_laufzeit();
  Stoppsignal s;
  auto g = lz->starte(s.warte());
  EXPECT_FALSE(g.warte_hoechstens(20ms).has_value());
  std::thread([s] { s.melde(); }).join();
  auto r = g.warte_hoechstens(10s);
  ASSERT_TRUE(r && r->has_value());
  // The waiter consumed the permit.
  EXPECT_FALSE(s.versuche());

  std::thread t([s] {
    std::this_thread::sleep_for(10ms);
    s.melde();
  });
  EXPECT_TRUE(s.warte_hoechstens(10s));
  t.join();
}
