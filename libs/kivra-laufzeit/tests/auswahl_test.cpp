/*
 * Tests waehle(), which waits on several sources at once and returns a variant whose index names
 * the winner. Queues, a broadcast, stop signals, deadlines and a Vorhaben take part. The shared
 * demand is that losing costs nothing: an item, permit or result that was not chosen must still be
 * there afterwards.
 */
#include <gtest/gtest.h>

#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_laufzeit/stoppsignal.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>

#include "test_hilfe.hpp"

#include <thread>

using namespace kivra_laufzeit;
using namespace std::chrono_literals;
using test::fuehre_aus;
using test::neue_laufzeit;

namespace {

// What zaehle() saw of each branch. The item counters double as the next expected value, since
// each producer sends 0, 1, 2 and so on; a lost or repeated item therefore clears reihenfolge_ok.
struct Zaehlung {
  int schlange = 0;
  int rundruf = 0;
  int frist = 0;
  bool reihenfolge_ok = true;
  uint64_t verpasst = 0;
};

Aufgabe<Zaehlung> zaehle(SchlangeEmpfaenger<int> a, RundrufEmpfaenger<int> b) {
  Zaehlung z;
  bool a_offen = true, b_offen = true;
  // A closed channel stays in the select and may report its end again, so the loop runs until both
  // ends have been seen.
  while (a_offen || b_offen) {
    // A fresh, very short deadline every pass, so the timer wins again and again mid-stream.
    Frist frist(20us);
    auto r = co_await waehle(a, b, frist);
    switch (r.index()) {
      case 0:
        if (auto& v = std::get<0>(r)) {
          z.reihenfolge_ok = z.reihenfolge_ok && *v == z.schlange;
          ++z.schlange;
        } else {
          a_offen = false;
        }
        break;
      case 1:
        if (auto* v = std::get_if<int>(&std::get<1>(r))) {
          z.reihenfolge_ok = z.reihenfolge_ok && *v == z.rundruf;
          ++z.rundruf;
        } else if (auto* m = std::get_if<Verpasst>(&std::get<1>(r))) {
          z.verpasst += m->anzahl;
        } else {
          b_offen = false;
        }
        break;
      case 2: ++z.frist; break;
    }
  }
  co_return z;
}

}  // namespace

// Two producer threads keep a queue and a broadcast busy while each select also races a timer:
// a branch that is not chosen must never have taken an item.
TEST(Waehle, verliert_kein_element_im_wettlauf_mit_dem_timer) {
  auto lz = neue_laufzeit(4);
  constexpr int anzahl = 20000;
  auto [atx, arx] = schlange<int>();
  auto [btx, brx] = rundruf<int>(1 << 15);  // big enough that no item may be overwritten
  auto g = lz->starte(zaehle(std::move(arx), std::move(brx)));
  // The thread's lambda owns the sender, so the channel closes when the thread is done, and only
  // that lets zaehle() finish.
  std::thread a([tx = std::move(atx)] {
    for (int i = 0; i < anzahl; ++i) {
      tx.sende(i);
      if (i % 16 == 0) std::this_thread::sleep_for(20us);
    }
  });
  std::thread b([tx = std::move(btx)] {
    for (int i = 0; i < anzahl; ++i) {
      tx.sende(i);
      if (i % 16 == 0) std::this_thread::sleep_for(20us);
    }
  });
  a.join();
  b.join();
  auto r = g.warte_hoechstens(30s);
  // The outer check means finished in time, the inner one finished without an error.
  ASSERT_TRUE(r && r->has_value());
  const Zaehlung& z = **r;
  EXPECT_EQ(z.schlange, anzahl);
  EXPECT_EQ(z.rundruf, anzahl);
  EXPECT_EQ(z.verpasst, 0u);
  EXPECT_TRUE(z.reihenfolge_ok);
  // Recorded, not checked: how often the timer wins depends on the machine.
  RecordProperty("frist_gewonnen", z.frist);
}

TEST(Waehle, schaut_in_zufaelliger_reihenfolge) {
  auto lz = neue_laufzeit();
  constexpr int runden = 2000;
  auto [tx1, rx1] = schlange<int>();
  auto [tx2, rx2] = schlange<int>();
  // Each queue gets as many items as there are rounds, so neither could run dry even if it won
  // every time.
  for (int i = 0; i < runden; ++i) {
    tx1.sende(i);
    tx2.sende(i);
  }
  auto erster = fuehre_aus(*lz, [](SchlangeEmpfaenger<int> a, SchlangeEmpfaenger<int> b) -> Aufgabe<int> {
    int n = 0;
    for (int i = 0; i < runden; ++i) {
      auto r = co_await waehle(a, b);
      if (r.index() == 0) ++n;
    }
    co_return n;
  }(std::move(rx1), std::move(rx2)));
  // Both always ready: a fixed order would pick one branch every time (expected 1000 each).
  EXPECT_GT(erster, runden / 4);
  // The bounds are 500 and 1500. With a fair choice the standard deviation is about 22, so chance
  // alone practically never crosses them.
  EXPECT_LT(erster, runden * 3 / 4);
}

TEST(Waehle, der_nicht_gewaehlte_zweig_behaelt_sein_element) {
  auto lz = neue_laufzeit();
  auto ok = fuehre_aus(*lz, []() -> Aufgabe<bool> {
    auto paar = schlange<int>();
    Stoppsignal stopp;
    for (int i = 0; i < 200; ++i) {
      paar.first.sende(i);
      stopp.melde();
      auto r = co_await waehle(paar.second, stopp);
      // Whatever lost must still be there, and is taken now for the next round.
      if (r.index() == 0) {
        if (!stopp.versuche()) co_return false;
      } else {
        // It must be this round's i; an older number would mean an item was left behind earlier.
        auto v = paar.second.nimm();
        if (!v.hat_wert() || *v != i) co_return false;
      }
    }
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST(Waehle, vorhaben_behaelt_sein_ergebnis_ueber_verlorene_runden) {
  auto lz = neue_laufzeit();
  auto wert = fuehre_aus(*lz, []() -> Aufgabe<int> {
    auto paar = einmal<int>();
    // Created once outside the selects, while each Frist is new: the receive has to survive losing
    // to the 10 ms deadline and deliver the 9 later.
    Vorhaben<std::optional<int>> v(co_await asio::this_coro::executor, paar.second.empfange());
    auto r1 = co_await waehle(v, Frist(10ms));
    // The negative results tell the failures apart: -1 the first deadline did not win, -2 the
    // second one did, -3 no value came.
    if (r1.index() != 1) co_return -1;
    paar.first.sende(9);
    auto r2 = co_await waehle(v, Frist(10s));
    if (r2.index() != 0) co_return -2;
    co_return std::get<0>(r2).value_or(-3);
  }());
  EXPECT_EQ(wert, 9);
}

TEST(Waehle, abgebrochene_auswahl_nimmt_nichts) {
  auto lz = neue_laufzeit();
  auto [tx, rx] = schlange<int>();
  Stoppsignal stopp;
  // Shared, so the test can still look into the queue after the coroutine is gone.
  auto rx_zeiger = std::make_shared<SchlangeEmpfaenger<int>>(std::move(rx));
  // The lambda captures nothing; its parameters live in the coroutine frame, which outlasts the
  // temporary closure.
  auto g = lz->starte([](std::shared_ptr<SchlangeEmpfaenger<int>> r, Stoppsignal s) -> Aufgabe<int> {
    auto w = co_await waehle(*r, s);
    co_return static_cast<int>(w.index());
  }(rx_zeiger, stopp));
  EXPECT_FALSE(g.warte_hoechstens(20ms).has_value());
  g.abbrechen();
  auto r = g.warte_hoechstens(10s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().voll(), "Aufgabe abgebrochen");
  // Both sources become ready only after the abort. A leftover of the select that still took
  // something would swallow the 3 or the permit.
  tx.sende(3);
  stopp.melde();
  EXPECT_EQ(rx_zeiger->nimm(), Abholung<int>::mit(3));
  EXPECT_TRUE(stopp.versuche());
}
