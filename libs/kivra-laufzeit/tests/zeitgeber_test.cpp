/*
 * Checks periodic ticks, deadlines around a wait, and plain sleeping against the real clock. Waits
 * that must not finish last an hour and deadlines that must not expire last ten seconds, so a slow
 * machine does not change the outcome.
 */
#include <gtest/gtest.h>

#include <kivra_laufzeit/stoppsignal.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>

#include "test_hilfe.hpp"

#include <thread>

using namespace kivra_laufzeit;
using namespace std::chrono_literals;
using test::fuehre_aus;
using test::neue_laufzeit;

TEST(Takt, erster_tick_sofort_der_naechste_nach_einer_periode) {
  auto lz = neue_laufzeit();
  auto index = fuehre_aus(*lz, []() -> Aufgabe<size_t> {
    Takt takt(1h);
    auto erster = co_await mit_frist(10s, takt.tick());
    // 99 matches neither index of the choice below, so a missing first tick fails the test
    // distinctly.
    if (!erster) co_return 99;
    auto r = co_await waehle(takt, Frist(20ms));
    co_return r.index();
  }());
  EXPECT_EQ(index, 1u);  // the deadline, not a second tick
}

TEST(Takt, verpasste_ticks_kommen_einmal_und_ohne_nachholschwall) {
  Takt takt(50ms);
  auto erster = takt.nimm();
  ASSERT_TRUE(erster.has_value());
  std::this_thread::sleep_for(130ms);  // two ticks missed
  auto spaet = takt.nimm();
  ASSERT_TRUE(spaet.has_value());
  // The late tick carries its due time, not the current time. With ticks due at 50 and 100 ms, a
  // call at 130 ms returns the 50 one and drops the other.
  EXPECT_EQ(*spaet, *erster + 50ms);
  EXPECT_FALSE(takt.nimm().has_value());
  EXPECT_GT(takt.naechster(), Uhr::now());
}

TEST(MitFrist, wert_in_der_zeit_und_abbruch_bei_ablauf) {
  auto lz = neue_laufzeit();
  auto schnell = fuehre_aus(*lz, []() -> Aufgabe<std::optional<int>> {
    co_return co_await mit_frist(10s, []() -> Aufgabe<int> {
      co_await schlafe(1ms);
      co_return 4;
    }());
  }());
  EXPECT_EQ(schnell, std::optional<int>(4));

  // The inner wait is cancelled at the deadline, so it does not take a permit that comes later.
  Stoppsignal stopp;
  auto abgelaufen = fuehre_aus(*lz, [](Stoppsignal s) -> Aufgabe<bool> {
    auto r = co_await mit_frist(20ms, s.warte());
    auto lang = co_await mit_frist(20ms, schlafe(1h));
    co_return !r.has_value() && !lang.has_value();
  }(stopp));
  EXPECT_TRUE(abgelaufen);
  stopp.melde();
  std::this_thread::sleep_for(10ms);
  // A wait left behind by the deadline would have taken this permit during the pause.
  EXPECT_TRUE(stopp.versuche());
}

TEST(Schlafe, wartet_mindestens_die_dauer) {
  auto lz = neue_laufzeit();
  auto vorher = Uhr::now();
  fuehre_aus(*lz, schlafe(15ms));
  EXPECT_GE(Uhr::now() - vorher, 15ms);
}
