/*
 * Checks the error type with its chain of contexts, the capture of log events and the microsecond
 * clock.
 */
#include <gtest/gtest.h>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeit.hpp>

#include <thread>

using namespace kivra_laufzeit;

TEST(Fehler, kette_aussen_zuerst_und_alternative_form) {
  Fehler f("Verbindung abgerissen");
  // kontext() changes the error in place and mit_kontext() hands it on; both put the new text in
  // front.
  f.kontext("Gast getrennt");
  Fehler g = std::move(f).mit_kontext("Sitzung");
  EXPECT_EQ(fmt::format("{}", g), "Sitzung");
  EXPECT_EQ(fmt::format("{:#}", g), "Sitzung: Gast getrennt: Verbindung abgerissen");
}

TEST(Fehler, plattformfehler_unter_kontext) {
  auto f = Fehler::aus_errno("Datei lesen", ENOENT);
  ASSERT_EQ(f.kette().size(), 2u);
  EXPECT_EQ(f.kette()[0], "Datei lesen");
  // Taken from the standard library, because the wording depends on the platform.
  EXPECT_EQ(f.kette()[1], std::error_code(ENOENT, std::generic_category()).message());
}

TEST(Fehler, ergebnis_mit_kontext_laesst_erfolg_durch) {
  Ergebnis<int> gut = 3;
  EXPECT_EQ(*mit_kontext(gut, "x"), 3);
  Ergebnis<int> schlecht = fehler("innen");
  EXPECT_EQ(mit_kontext(schlecht, "aussen").error().voll(), "aussen: innen");
}

TEST(Protokoll, ohne_abnehmer_geht_nichts_hin_mitschnitt_faengt) {
  // The subscriber slot is global, so this also needs earlier tests in the process to have emptied
  // it.
  EXPECT_FALSE(protokoll::aktiv());
  protokoll::info("kivra_net", "ungehoert");
  {
    protokoll::Mitschnitt m;
    protokoll::warn("kivra_net", "Relay-URL ungültig", {{"url", "x"}, {"zahl", 7}});
    auto t = m.suche("kivra_net", "Relay-URL ungültig");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].stufe, protokoll::Stufe::Warn);
    ASSERT_NE(t[0].feld("zahl"), nullptr);
    // Field values are kept as text, so the number 7 comes back as "7".
    EXPECT_EQ(*t[0].feld("zahl"), "7");
  }
  EXPECT_FALSE(protokoll::aktiv());
}

TEST(Zeit, jetzt_us_monoton_ueber_threads) {
  uint64_t a = jetzt_us();
  uint64_t b = 0;
  std::thread t([&] { b = jetzt_us(); });
  // Joining before the third reading puts b between a and c in time.
  t.join();
  uint64_t c = jetzt_us();
  EXPECT_LE(a, b);
  EXPECT_LE(b, c);
  // The bound is one minute in microseconds.
  EXPECT_LT(a, 60'000'000u);  // first call of the process is near 0
}
