/*
 * Checks the statistics arithmetic and the text built from it with fixed inputs, without devices
 * or a network. Pongs yield a clock offset, the offset turns time stamps into delays in
 * milliseconds, and a list of delays is condensed to a median and a maximum for the report. The
 * remaining tests cover how a guest is rated and printed and which participants get a row. Many
 * cases sit at the limits of the integer types, because such values can arrive from the other side
 * and must be clamped instead of wrapping.
 */
#include <gtest/gtest.h>

#include <limits>

#include <kivra/statistik.hpp>

namespace kivra {
namespace {

using namespace std::chrono_literals;

// With an even count the upper of the two middle values is taken: 10, 20, 30, 40 gives 30, not 25.
// The value 4'000'000'000 does not fit a signed 32-bit integer and so guards the unsigned
// arithmetic.
TEST(Verzoegerungswerte, oberer_median_und_maximum_und_leere_liste) {
  struct Fall {
    std::vector<uint32_t> werte;
    std::optional<std::pair<uint32_t, uint32_t>> erwartet;
  };
  const std::vector<Fall> faelle = {
      {{50, 10, 30}, std::pair{30u, 50u}},
      {{10, 20, 30, 40}, std::pair{30u, 40u}},
      {{7}, std::pair{7u, 7u}},
      {{}, std::nullopt},
      {{4'000'000'000u, 1}, std::pair{4'000'000'000u, 4'000'000'000u}},
  };
  // Copied on purpose: the function empties the list it is given, and the table is const.
  for (auto f : faelle) {
    EXPECT_EQ(verzoegerungswerte(f.werte), f.erwartet);
    EXPECT_TRUE(f.werte.empty()) << "die Liste bleibt leer zurück";
  }
}

TEST(Bericht, zeile_und_werte) {
  struct Fall {
    uint32_t bilder;
    std::chrono::nanoseconds dauer;
    std::vector<uint32_t> verz;
    uint32_t verworfen;
    std::optional<Zeitabgleich> abgleich;
    std::string zeile;
    uint16_t zehntel;
    uint16_t verworfen_gemeldet;
  };
  // 60 pictures in 2 s are 30.0 fps, reported as 300 tenths. A duration of zero counts like 1 ms,
  // so one picture gives 1000.0 fps. The text shows large values in full, while the 16-bit report
  // fields stop at 65535, as with 70000 dropped pictures.
  const std::vector<Fall> faelle = {
      {0,
       2s,
       {},
       0,
       std::nullopt,
       "   – ms · "
       "  0.0 fps · "
       " 0.00 Mbit/s · 0 verworfen · Ping – · Relay\n",
       0,
       0},
      {60,
       2s,
       {50, 10, 30},
       3,
       Zeitabgleich{12'345, 0},
       "  30 ms (max 50) ·  30.0 fps ·  0.00 Mbit/s · 3 verworfen · Ping 12.3 ms · Relay\n",
       300,
       3},
      {1,
       0s,
       {7},
       70'000,
       std::nullopt,
       "   7 ms (max 7) · 1000.0 fps ·  0.00 Mbit/s · 70000 verworfen · Ping – · Relay\n",
       10000,
       65535},
      {7000,
       0s,
       {},
       0,
       std::nullopt,
       "   – ms · 7000000.0 fps ·  0.00 Mbit/s · 0 verworfen · Ping – · Relay\n",
       65535,
       0},
  };
  for (const auto& f : faelle) {
    Berichtsdaten d;
    d.bilder = f.bilder;
    d.dauer = f.dauer;
    d.verzoegerungen = f.verz;
    d.verworfen = f.verworfen;
    d.abgleich = f.abgleich;
    auto e = bilde_bericht(d, "Relay");
    EXPECT_EQ(e.zeile, f.zeile);
    EXPECT_EQ(e.bericht.bildrate_zehntel, f.zehntel);
    EXPECT_EQ(e.bericht.verworfen, f.verworfen_gemeldet);
    EXPECT_EQ(e.bericht.verzoegerung.has_value(), !f.verz.empty());
  }
  Berichtsdaten d;
  d.bilder = 5992;  // 29.96 fps over 200 s rounds to 300 tenths
  d.dauer = 200s;
  EXPECT_EQ(bilde_bericht(d, "").bericht.bildrate_zehntel, 300);
  // 8 pictures in 200 s are 0.4 tenths, which rounds down to 0.
  d.bilder = 8;  // 0.04 fps
  EXPECT_EQ(bilde_bericht(d, "").bericht.bildrate_zehntel, 0);
}

TEST(Zeitabgleich, kleinster_rundlauf_gewinnt_und_werte_vom_draht_laufen_nicht_ueber) {
  std::optional<Zeitabgleich> a;
  // Sent at 100'000 and back at 140'000 is a round trip of 40'000. The host's clock is taken to
  // have been read halfway, at 120'000, so the offset is 380'000.
  nimm_pong(a, 140'000, kivra_core::Pong{100'000, 500'000});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rundlauf, 40'000u);
  EXPECT_EQ(a->versatz, 500'000 - (100'000 + 20'000));
  // A round trip of 30'000 beats 40'000 and replaces both values, since a shorter trip leaves less
  // room for error in the offset.
  nimm_pong(a, 230'000, kivra_core::Pong{200'000, 900'000});
  EXPECT_EQ(a->rundlauf, 30'000u);
  const auto vorher = *a;
  nimm_pong(a, 330'000, kivra_core::Pong{300'000, 1});  // equal round trip: kept
  EXPECT_EQ(*a, vorher);
  // Received at 10 but sent at 20: the unsigned difference would wrap to a huge number, so the
  // pong is ignored.
  nimm_pong(a, 10, kivra_core::Pong{20, 0});  // from the future
  EXPECT_EQ(*a, vorher);

  std::optional<Zeitabgleich> gross;
  nimm_pong(gross, 10, kivra_core::Pong{0, std::numeric_limits<uint64_t>::max()});
  ASSERT_TRUE(gross);
  EXPECT_EQ(gross->versatz, std::numeric_limits<int64_t>::max());

  EXPECT_EQ(verzoegerung_ms(1'000'000, Zeitabgleich{0, 0}, 2'000'000), 0u) << "Einheit aus der Zukunft";
  // Local time plus offset minus the unit's stamp: 1'000'000 + 500'000 - 1'000'000 microseconds
  // are 500 ms.
  EXPECT_EQ(verzoegerung_ms(1'000'000, Zeitabgleich{0, 500'000}, 1'000'000), 500u);
  EXPECT_EQ(
      verzoegerung_ms(std::numeric_limits<uint64_t>::max(), Zeitabgleich{0, std::numeric_limits<int64_t>::max()}, 0),
      std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(
      verzoegerung_ms(0, Zeitabgleich{0, std::numeric_limits<int64_t>::min()}, std::numeric_limits<uint64_t>::max()),
      0u);
}

TEST(Gastzeile, bewertung_und_text) {
  kivra_core::Bericht gut{300, 420, 298, 0};
  kivra_core::Bericht langsam{301, 500, 100, 0};
  kivra_core::Bericht ohne{std::nullopt, std::nullopt, 0, 0};
  EXPECT_EQ(bewertung(0s, std::nullopt), "hinkt");
  EXPECT_EQ(bewertung(5900ms, gut), "a jour");
  EXPECT_EQ(bewertung(1s, langsam), "hinkt");
  EXPECT_EQ(bewertung(1s, ohne), "hinkt");
  EXPECT_EQ(bewertung(6s, gut), "still");
  EXPECT_EQ(gast_zeile("Anna", gut, 1s, true, false, "direkt"),
            "  Anna · 300 ms (max 420) · 29.8 fps · a jour · Kamera an · Mikro aus · direkt");
  EXPECT_EQ(gast_zeile("Bert", std::nullopt, 7s, false, true, "…"),
            "  Bert · – ms · 0.0 fps · still · Kamera aus · Mikro an · …");
}

TEST(Teilnehmerzeilen, ohne_eigene_zeile_aufsteigend) {
  auto liste = kivra_core::neue_teilnehmerliste("Host");
  ASSERT_EQ(liste.nimm_teilnehmer_auf("Anna"), 1);
  ASSERT_EQ(liste.nimm_teilnehmer_auf("Bert"), 2);
  (void)liste.setze_schalter(2, true, false);
  // The host has id 0, Anna 1 and Bert 2. Seen as Anna, the rows are 0 and 2.
  auto zeilen = teilnehmerzeilen(liste, 1);
  ASSERT_EQ(zeilen.size(), 2u);
  EXPECT_EQ(zeilen[0].id, 0);
  EXPECT_EQ(zeilen[0].name, "Host");
  EXPECT_EQ(zeilen[1].id, 2);
  EXPECT_TRUE(zeilen[1].kamera);
  EXPECT_FALSE(zeilen[1].status.has_value());
  kivra_core::Teilnehmerliste nur_ich;
  nur_ich.wende_nachricht_an(kivra_core::Teilnehmer{3, false, false, "Ich"});
  EXPECT_TRUE(teilnehmerzeilen(nur_ich, 3).empty());
}

}  // namespace
}  // namespace kivra
