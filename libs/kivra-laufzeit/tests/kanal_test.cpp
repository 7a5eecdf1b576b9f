#include <gtest/gtest.h>

#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>

#include "test_hilfe.hpp"

#include <optional>
#include <thread>
#include <type_traits>

using namespace kivra_laufzeit;
using namespace std::chrono_literals;
using test::fuehre_aus;
using test::neue_laufzeit;

namespace {
template <class T>
RundrufErgebnis<T> nimm_sofort(RundrufEmpfaenger<T>& e) {
  auto r = e.nimm();
  if (r.leer()) throw std::runtime_error("nichts bereit");
  return *RundrufEmpfaenger<T>::als_wert(std::move(r));
}
}  // namespace

TEST(Rundruf, nachzuegler_erfaehrt_wie_viel_er_verpasst_hat_und_macht_mit_dem_aeltesten_weiter) {
  auto [tx, rx] = rundruf<int>(4);
  auto schnell = tx.abonniere();
  EXPECT_EQ(tx.empfaenger_zahl(), 2u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.sende(i), 2u);

  EXPECT_EQ(nimm_sofort(rx), RundrufErgebnis<int>(Verpasst{6}));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(nimm_sofort(rx), RundrufErgebnis<int>(i));
  EXPECT_TRUE(rx.nimm().leer());  // caught up, sender still there

  // The other receiver lags independently, and a new one sees only what comes after it.
  EXPECT_EQ(nimm_sofort(schnell), RundrufErgebnis<int>(Verpasst{6}));
  auto spaet = tx.abonniere();
  tx.sende(10);
  EXPECT_EQ(nimm_sofort(spaet), RundrufErgebnis<int>(10));

  // Closing with the last sender: the rest first, then Geschlossen.
  auto tx2 = tx;
  tx = Rundruf<int>();
  tx2.sende(11);
  tx2 = Rundruf<int>();
  EXPECT_EQ(nimm_sofort(rx), RundrufErgebnis<int>(10));
  EXPECT_EQ(nimm_sofort(rx), RundrufErgebnis<int>(11));
  EXPECT_EQ(nimm_sofort(rx), RundrufErgebnis<int>(Geschlossen{}));
}

TEST(Rundruf, ohne_empfaenger_wird_verworfen) {
  Rundruf<int> tx(2);
  EXPECT_EQ(tx.sende(1), 0u);
  auto rx = tx.abonniere();
  EXPECT_TRUE(rx.nimm().leer());
  EXPECT_EQ(tx.sende(2), 1u);
  EXPECT_EQ(nimm_sofort(rx), RundrufErgebnis<int>(2));
  { auto weg = std::move(rx); }
  EXPECT_EQ(tx.empfaenger_zahl(), 0u);
}

// A producer thread floods a small broadcast; every item is either received in order or counted
// as missed, never both and never lost.
TEST(Rundruf, schneller_sender_und_langsame_aufgabe_zaehlen_jedes_element) {
  auto lz = neue_laufzeit();
  constexpr int anzahl = 20000;
  auto [tx, rx] = rundruf<int>(16);
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < anzahl; ++i) tx.sende(i);
  });
  auto [erhalten, verpasst, reihenfolge_ok] =
      fuehre_aus(*lz, [](RundrufEmpfaenger<int> r) -> Aufgabe<std::tuple<uint64_t, uint64_t, bool>> {
        uint64_t erhalten = 0, verpasst = 0;
        int zuletzt = -1;
        bool ok = true;
        for (;;) {
          auto e = co_await r.empfange();
          if (auto* v = std::get_if<int>(&e)) {
            // Each item follows the one before it, or the gap is exactly what was reported missed.
            ok = ok && *v > zuletzt;
            zuletzt = *v;
            ++erhalten;
          } else if (auto* m = std::get_if<Verpasst>(&e)) {
            verpasst += m->anzahl;
          } else {
            break;
          }
        }
        co_return std::tuple{erhalten, verpasst, ok};
      }(std::move(rx)));
  sender.join();
  EXPECT_TRUE(reihenfolge_ok);
  EXPECT_EQ(erhalten + verpasst, uint64_t(anzahl));
}

TEST(Wache, gleicher_wert_zaehlt_als_aenderung_und_schliesst_mit_dem_sender) {
  auto lz = neue_laufzeit();
  auto [tx, rx] = wache<int>(5);
  EXPECT_FALSE(rx.hat_neues());
  EXPECT_EQ(rx.aktuell(), 5);
  tx.sende(5);
  EXPECT_TRUE(rx.hat_neues());
  auto kopie = rx;  // keeps the unseen mark
  EXPECT_TRUE(fuehre_aus(*lz, rx.geaendert()));
  EXPECT_FALSE(rx.hat_neues());
  EXPECT_TRUE(kopie.hat_neues());
  EXPECT_EQ(kopie.nimm_aktuell(), 5);
  EXPECT_FALSE(kopie.hat_neues());

  // A task waiting for the next change wakes on a send from a plain thread.
  auto g = lz->starte([](WacheEmpfaenger<int> r) -> Aufgabe<int> {
    bool geaendert = co_await r.geaendert();
    co_return geaendert ? r.aktuell() : -1;
  }(rx));
  std::thread([&tx = tx] {
    std::this_thread::sleep_for(10ms);
    tx.sende(7);
  }).join();
  auto r = g.warte_hoechstens(10s);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 7);

  // Unseen change first, then "closed" once the sender is gone.
  tx.sende(8);
  { auto weg = std::move(tx); }
  EXPECT_TRUE(rx.geaendert_hoechstens(1s).hat_wert());
  EXPECT_EQ(rx.aktuell(), 8);
  EXPECT_TRUE(rx.geaendert_hoechstens(1s).geschlossen());
  EXPECT_TRUE(rx.geschlossen());
}

TEST(BegrenzteSchlange, voll_geschlossen_und_leeren_nach_dem_schliessen) {
  auto [tx, rx] = begrenzte_schlange<int>(2);
  auto tx2 = tx;
  EXPECT_EQ(tx.versuche_sende(1), Senden::Ok);
  EXPECT_EQ(tx2.versuche_sende(2), Senden::Ok);
  EXPECT_EQ(tx.versuche_sende(3), Senden::Voll);
  EXPECT_EQ(rx.nimm(), Abholung<int>::mit(1));
  EXPECT_EQ(tx.versuche_sende(4), Senden::Ok);
  EXPECT_EQ(tx.laenge(), 2u);

  // Senders gone: the receiver drains what is left, then sees the end.
  { auto a = std::move(tx), b = std::move(tx2); }
  EXPECT_EQ(rx.nimm(), Abholung<int>::mit(2));
  EXPECT_EQ(rx.nimm(), Abholung<int>::mit(4));
  EXPECT_TRUE(rx.nimm().geschlossen());

  // Receiver gone: puts report Geschlossen.
  auto [tx3, rx3] = begrenzte_schlange<int>(1);
  { auto weg = std::move(rx3); }
  EXPECT_EQ(tx3.versuche_sende(1), Senden::Geschlossen);
  EXPECT_TRUE(tx3.geschlossen());
}

TEST(BegrenzteSchlange, wartendes_senden_bekommt_platz_oder_erfaehrt_das_ende) {
  auto lz = neue_laufzeit();
  auto [tx, rx] = begrenzte_schlange<int>(1);
  ASSERT_EQ(tx.versuche_sende(1), Senden::Ok);
  auto g = lz->starte([](BegrenztSender<int> s) -> Aufgabe<bool> { co_return co_await s.sende(2); }(tx));
  EXPECT_FALSE(g.warte_hoechstens(20ms).has_value());
  EXPECT_EQ(rx.empfange_blockierend(), std::optional<int>(1));
  auto r = g.warte_hoechstens(10s);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE(**r);
  EXPECT_EQ(rx.empfange_blockierend(), std::optional<int>(2));

  ASSERT_EQ(tx.versuche_sende(3), Senden::Ok);
  auto g2 = lz->starte([](BegrenztSender<int> s) -> Aufgabe<bool> { co_return co_await s.sende(4); }(tx));
  EXPECT_FALSE(g2.warte_hoechstens(20ms).has_value());
  rx.schliesse();
  auto r2 = g2.warte_hoechstens(10s);
  ASSERT_TRUE(r2 && r2->has_value());
  EXPECT_FALSE(**r2);
}

TEST(Schlange, blockierendes_empfangen_mit_zeitgrenze) {
  auto [tx, rx] = schlange<std::string>();
  auto vorher = std::chrono::steady_clock::now();
  EXPECT_TRUE(rx.empfange_hoechstens(30ms).leer());
  EXPECT_GE(std::chrono::steady_clock::now() - vorher, 30ms);

  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(10ms);
    tx.sende("hallo");
  });
  auto r = rx.empfange_hoechstens(10s);
  sender.join();
  ASSERT_TRUE(r.hat_wert());
  EXPECT_EQ(*r, "hallo");

  tx.sende("rest");
  { auto weg = std::move(tx); }
  EXPECT_EQ(rx.empfange_hoechstens(1s), Abholung<std::string>::mit("rest"));
  EXPECT_TRUE(rx.empfange_hoechstens(1s).geschlossen());
}

TEST(Schlange, sender_merkt_den_weggang_des_empfaengers) {
  auto [tx, rx] = schlange<int>();
  EXPECT_TRUE(tx.sende(1));
  { auto weg = std::move(rx); }
  EXPECT_FALSE(tx.sende(2));
  EXPECT_TRUE(tx.geschlossen());
}

TEST(Einmal, empfaenger_wacht_auf_wenn_der_sender_verschwindet) {
  auto lz = neue_laufzeit();
  auto [tx, rx] = einmal<int>();
  auto g = lz->starte([](EinmalEmpfaenger<int> r) -> Aufgabe<bool> {
    auto v = co_await r.empfange();
    co_return !v.has_value();
  }(std::move(rx)));
  EXPECT_FALSE(g.warte_hoechstens(20ms).has_value());
  { auto weg = std::move(tx); }
  auto r = g.warte_hoechstens(10s);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE(**r);

  // The value case, from a plain thread with a time limit (as a start report is awaited).
  auto [tx2, rx2] = einmal<std::string>();
  std::thread t([tx2 = std::move(tx2)]() mutable { EXPECT_TRUE(tx2.sende("bereit")); });
  auto w = rx2.empfange_hoechstens(10s);
  t.join();
  ASSERT_TRUE(w.hat_wert());
  EXPECT_EQ(*w, "bereit");

  // A send to a receiver that is gone fails.
  auto [tx3, rx3] = einmal<int>();
  { auto weg = std::move(rx3); }
  EXPECT_FALSE(tx3.sende(1));
}

namespace {
// Takes until nimm() yields no item; at most `grenze` times, so a drain that never ends shows.
template <class E>
int leere_hoechstens(E& rx, int grenze = 1000) {
  int n = 0;
  while (n < grenze && rx.nimm().hat_wert()) ++n;
  return n;
}
}  // namespace

// "Nothing yet" and "closed" are told apart by name, for every channel, and a drain ends on both.
TEST(Abholung, drain_endet_an_leerer_und_an_geschlossener_schlange) {
  static_assert(!std::is_constructible_v<bool, Abholung<int>>, "eine Abholung ist kein bool");
  static_assert(!std::is_constructible_v<bool, Abholung<std::optional<int>>>);
  {
    auto [tx, rx] = schlange<int>();
    tx.sende(1);
    tx.sende(2);
    EXPECT_EQ(leere_hoechstens(rx), 2);
    EXPECT_TRUE(rx.nimm().leer());
    tx.sende(3);
    { auto weg = std::move(tx); }
    EXPECT_EQ(leere_hoechstens(rx), 1);
    EXPECT_TRUE(rx.nimm().geschlossen());
    EXPECT_FALSE(rx.nimm().leer());
    EXPECT_EQ(leere_hoechstens(rx), 0);
    EXPECT_TRUE(rx.empfange_hoechstens(10s).geschlossen());
  }
  {
    auto [tx, rx] = begrenzte_schlange<std::optional<int>>(4);
    ASSERT_EQ(tx.versuche_sende(std::nullopt), Senden::Ok);  // an empty item is still an item
    { auto weg = std::move(tx); }
    auto e = rx.nimm();
    ASSERT_TRUE(e.hat_wert());
    EXPECT_FALSE(e->has_value());
    EXPECT_EQ(leere_hoechstens(rx), 0);
    EXPECT_TRUE(rx.nimm().geschlossen());
  }
  {
    auto [tx, rx] = rundruf<int>(4);
    tx.sende(1);
    EXPECT_EQ(leere_hoechstens(rx), 1);
    EXPECT_TRUE(rx.nimm().leer());
    { auto weg = std::move(tx); }
    EXPECT_TRUE(rx.nimm().geschlossen());
    EXPECT_TRUE(rx.empfange_hoechstens(10s).geschlossen());
  }
  {
    auto [tx, rx] = wache<int>(0);
    tx.sende(1);
    EXPECT_EQ(leere_hoechstens(rx), 1);
    EXPECT_TRUE(rx.nimm().leer());
    { auto weg = std::move(tx); }
    EXPECT_TRUE(rx.nimm().geschlossen());
    EXPECT_EQ(leere_hoechstens(rx), 0);
  }
  {
    auto [tx, rx] = einmal<int>();
    EXPECT_TRUE(rx.nimm().leer());
    tx.sende(5);
    EXPECT_EQ(rx.nimm(), Abholung<int>::mit(5));
    EXPECT_TRUE(rx.nimm().geschlossen()) << "taken once, then over";
    EXPECT_EQ(leere_hoechstens(rx), 0);
  }
}

// The waits in coroutines and waehle() still yield the end as the channel's Wert.
TEST(Abholung, warten_liefert_das_ende_als_wert) {
  auto lz = neue_laufzeit();
  auto ok = fuehre_aus(*lz, []() -> Aufgabe<bool> {
    auto paar = schlange<int>();
    paar.first.sende(1);
    { auto weg = std::move(paar.first); }
    auto a = co_await paar.second.empfange();
    auto r = co_await waehle(paar.second, Frist(10s));
    co_return a == std::optional<int>(1) && r.index() == 0 && !std::get<0>(r).has_value();
  }());
  EXPECT_TRUE(ok);
}
