#include <kivra_core/wahl.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

using namespace kivra_core;

namespace {

constexpr uint64_t T = 1'000'000;
constexpr uint64_t letzte = std::numeric_limits<uint64_t>::max();

Einheit E(uint64_t zeit, bool key = false, size_t bytes = 1) {
  return Einheit{{std::vector<uint8_t>(bytes, 1)}, zeit, key};
}

// "E<zeit>" per delivered unit, "V<folge>" per discard, space separated.
std::string kurz(const std::vector<Lieferung>& l) {
  std::string s;
  for (const auto& x : l) {
    if (!s.empty()) s += ' ';
    if (auto* e = std::get_if<Einheit>(&x.inhalt)) s += "E" + std::to_string(e->zeit);
    else s += "V" + std::to_string(std::get<Verworfen>(x.inhalt).folge);
  }
  return s;
}

struct Spurtest : ::testing::Test {
  Wahl w;
  std::string ein(uint64_t f, Einheit e) { return kurz(w.reihe_einheit_ein(7, Spur::Kamera, f, std::move(e))); }
  std::string ende(uint64_t f) { return kurz(w.ueberspringe_einheit(7, Spur::Kamera, f)); }
  const Spurstand& s() { return *w.stand(7, Spur::Kamera); }
};

}  // namespace

TEST_F(Spurtest, ohne_keyframe_wird_verworfen_bis_zum_naechsten_strom) {
  EXPECT_EQ(ein(0, E(1)), "V0");
  EXPECT_EQ(s().naechste, 1u);
  EXPECT_EQ(ein(0, E(2, true)), "V0");
  EXPECT_EQ(ein(1, E(3, true)), "E3");
}

TEST_F(Spurtest, keyframe_im_leerlauf_wird_geliefert) {
  EXPECT_EQ(ein(3, E(T, true)), "E1000000");
  EXPECT_EQ(s().naechste, 3u);
  ASSERT_TRUE(s().aktuell);
  EXPECT_EQ(s().aktuell->folge, 3u);
  EXPECT_EQ(ein(3, E(T + 5)), "E1000005");
  EXPECT_EQ(s().aktuell->zeit, T + 5);
  // Every item carries the call's source and track.
  auto l = w.reihe_einheit_ein(7, Spur::Kamera, 3, E(T + 6));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].quelle, 7);
  EXPECT_EQ(l[0].spur, Spur::Kamera);
}

TEST_F(Spurtest, gehaltener_strom_loest_den_aktuellen_ab_wenn_er_zu_weit_vorn_ist) {
  ein(3, E(T, true));
  EXPECT_EQ(ein(4, E(T + 200'000, true)), "");
  EXPECT_EQ(ein(4, E(T + 310'000)), "V3 E1200000 E1310000");
  EXPECT_EQ(s().aktuell->folge, 4u);
  EXPECT_EQ(s().aktuell->zeit, T + 310'000);
  EXPECT_TRUE(s().wartend.empty());
  EXPECT_EQ(ein(3, E(T + 1)), "V3");  // a late unit of the given-up stream
  EXPECT_EQ(s().aktuell->folge, 4u);
}

TEST_F(Spurtest, wartegrenze_ist_strikt) {
  for (auto [vorsprung, erwartet] : {std::pair<uint64_t, const char*>{300'000, ""}, {300'001, "V3 E1300001"}}) {
    w.entferne_spur(7, Spur::Kamera);
    ein(3, E(T, true));
    EXPECT_EQ(ein(4, E(T + vorsprung, true)), erwartet) << vorsprung;
  }
  // Held data behind the current stream never counts as ahead.
  w.entferne_spur(7, Spur::Kamera);
  ein(3, E(T, true));
  EXPECT_EQ(ein(4, E(0, true)), "");
}

TEST_F(Spurtest, spaeterer_strom_ohne_keyframe_am_anfang_wird_verworfen) {
  ein(3, E(T, true));
  EXPECT_EQ(ein(5, E(T + 1)), "V5");
  EXPECT_FALSE(s().wartend.contains(5));
  EXPECT_EQ(ein(5, E(T + 2, true)), "");  // a keyframe may still open it
  EXPECT_EQ(ein(5, E(T + 3)), "");
  EXPECT_EQ(s().wartend.at(5).einheiten.size(), 2u);
}

TEST_F(Spurtest, ende_des_aktuellen_leert_die_gehaltenen_aus) {
  struct Fall {
    bool fuenf_fertig, sieben_fertig;
    const char* erwartet;
    std::optional<uint64_t> aktuell;
    uint64_t naechste;
  };
  const Fall faelle[] = {
      {false, false, "E11 E12", 5, 5},
      {true, false, "E11 E12 E21", 7, 7},
      {true, true, "E11 E12 E21", std::nullopt, 8},
  };
  for (const auto& c : faelle) {
    w.entferne_spur(7, Spur::Kamera);
    ein(3, E(10, true));
    ein(5, E(11, true));
    ein(5, E(12));
    ein(7, E(21, true));
    if (c.fuenf_fertig) {
      EXPECT_EQ(ende(5), "");
    }
    if (c.sieben_fertig) {
      EXPECT_EQ(ende(7), "");
    }
    EXPECT_EQ(ende(3), c.erwartet);
    EXPECT_EQ(s().aktuell ? std::optional(s().aktuell->folge) : std::nullopt, c.aktuell);
    EXPECT_EQ(s().naechste, c.naechste);
    if (c.aktuell == 5u) {
      EXPECT_EQ(s().aktuell->zeit, 12u);
    }
  }
}

TEST_F(Spurtest, aufgeben_verwirft_alle_gehaltenen_unter_dem_hoechsten) {
  ein(3, E(T, true));
  ein(5, E(T + 1, true));
  ein(6, E(T + 2, true));
  ein(9, E(T + 3, true));
  EXPECT_EQ(ein(9, E(T + 400'000)), "V3 V5 V6 E1000003 E1400000");
  EXPECT_EQ(s().aktuell->folge, 9u);
  EXPECT_EQ(ein(6, E(T + 5)), "V6");
  EXPECT_EQ(s().gehaltene_einheiten, 0u);
  EXPECT_EQ(s().gehaltene_bytes, 0u);
}

TEST_F(Spurtest, ende_unbekannter_stroeme_aendert_nichts) {
  EXPECT_EQ(ende(0), "");
  EXPECT_EQ(w.stand(7, Spur::Kamera), nullptr);  // no state is created
  ein(3, E(T, true));
  EXPECT_EQ(ende(2), "");
  EXPECT_EQ(ende(8), "");
  EXPECT_EQ(s().aktuell->folge, 3u);
  EXPECT_TRUE(s().wartend.empty());
}

TEST_F(Spurtest, spuren_sind_getrennt_und_entfernen_vergisst_alles) {
  ein(3, E(T, true));
  EXPECT_EQ(kurz(w.reihe_einheit_ein(7, Spur::Bildschirm, 0, E(1))), "V0");
  EXPECT_EQ(kurz(w.reihe_einheit_ein(8, Spur::Kamera, 0, E(2, true))), "E2");
  EXPECT_EQ(s().aktuell->folge, 3u);
  ein(4, E(T + 1, true));
  w.entferne_spur(7, Spur::Kamera);
  EXPECT_EQ(w.stand(7, Spur::Kamera), nullptr);
  EXPECT_EQ(ein(0, E(5, true)), "E5");  // starts afresh from stream 0
}

// naechste = f + 1 must not wrap to 0 at the last stream number.
TEST_F(Spurtest, letzte_stromnummer_oeffnet_keine_alten_wieder) {
  EXPECT_EQ(ein(letzte, E(1, true)), "E1");
  EXPECT_EQ(ende(letzte), "");
  EXPECT_FALSE(s().aktuell);
  EXPECT_TRUE(s().erschoepft);
  EXPECT_EQ(ein(0, E(2, true)), "V0");
  EXPECT_EQ(ein(letzte, E(3, true)), "V18446744073709551615");

  w.entferne_spur(7, Spur::Kamera);
  EXPECT_EQ(ein(letzte, E(1)), "V18446744073709551615");  // idle, no keyframe
  EXPECT_EQ(ein(5, E(1, true)), "V5");

  w.entferne_spur(7, Spur::Kamera);
  ein(letzte - 1, E(1, true));
  ein(letzte, E(2, true));
  ende(letzte);
  EXPECT_EQ(ende(letzte - 1), "E2");  // the drain passes the finished last stream
  EXPECT_TRUE(s().erschoepft);
  EXPECT_EQ(ein(0, E(3, true)), "V0");
}

// A peer whose later streams never run ahead in time must not make Wahl hold without bound.
TEST(Wahl, gehaltene_einheiten_und_bytes_sind_begrenzt) {
  struct Fall {
    Wahlgrenzen grenzen;
    size_t bytes_je_einheit;
  };
  for (const auto& c : {Fall{{8, 1 << 20}, 1}, Fall{{1000, 1000}, 300}}) {
    Wahl w(c.grenzen);
    w.reihe_einheit_ein(1, Spur::Bildschirm, 0, E(T, true));
    size_t aufgegeben = 0;
    for (uint64_t i = 1; i <= 200; ++i) {
      auto l = w.reihe_einheit_ein(1, Spur::Bildschirm, i, E(T, true, c.bytes_je_einheit));
      const Spurstand& s = *w.stand(1, Spur::Bildschirm);
      ASSERT_LE(s.gehaltene_einheiten, c.grenzen.einheiten);
      ASSERT_LE(s.gehaltene_bytes, c.grenzen.bytes);
      if (!l.empty()) {
        ++aufgegeben;
        // Given up as by the time rule: the current stream and all held below the highest.
        EXPECT_EQ(std::get<Verworfen>(l.front().inhalt).folge, s.aktuell->folge - (l.size() - 1));
        EXPECT_TRUE(s.wartend.empty());
      }
    }
    EXPECT_GT(aufgegeben, 0u);
  }
}

// Random interleavings of units and stream ends keep the documented invariants and counters.
TEST(Wahl, invarianten_unter_zufaelligen_folgen) {
  std::mt19937_64 zufall(42);
  Wahl w(Wahlgrenzen{16, 1 << 16});
  uint64_t zeit = 0;
  for (int schritt = 0; schritt < 20000; ++schritt) {
    uint16_t quelle = zufall() % 2;
    uint64_t f = zufall() % 12;
    if (zufall() % 5 == 0) {
      w.ueberspringe_einheit(quelle, Spur::Kamera, f);
    } else if (zufall() % 500 == 0) {
      w.entferne_spur(quelle, Spur::Kamera);
    } else {
      zeit += zufall() % 50'000;
      w.reihe_einheit_ein(quelle, Spur::Kamera, f,
                          E(zeit - zufall() % 100'000 % (zeit + 1), zufall() % 3 == 0, 1 + zufall() % 100));
    }
    const Spurstand* s = w.stand(quelle, Spur::Kamera);
    if (!s) continue;
    size_t einheiten = 0, bytes = 0;
    for (const auto& [k, g] : s->wartend) {
      ASSERT_FALSE(g.einheiten.empty());
      ASSERT_TRUE(g.einheiten.front().keyframe);
      einheiten += g.einheiten.size();
      for (const auto& e : g.einheiten) bytes += e.nalus[0].size();
      ASSERT_TRUE(s->aktuell);
      ASSERT_GT(k, s->aktuell->folge);
    }
    if (s->aktuell) {
      ASSERT_EQ(s->naechste, s->aktuell->folge);
    }
    ASSERT_EQ(s->gehaltene_einheiten, einheiten);
    ASSERT_EQ(s->gehaltene_bytes, bytes);
    ASSERT_LE(einheiten, 16u);
  }
}

// Tracks each within their own limits may not together hold more than the shared budget (a host
// can name thousands of sources): past it, the track holding the most gives up its current
// stream for its newest held one, also when the unit that tipped it belongs to another track.
TEST(Wahl, alle_spuren_zusammen_bleiben_im_gemeinsamen_budget) {
  struct Fall {
    size_t gesamt_einheiten, gesamt_bytes, bytes_je_einheit;
  };
  for (const auto& c : {Fall{1000, 6000, 300}, Fall{40, 1 << 20, 1}}) {
    Wahlgrenzen g;
    g.gesamt_einheiten = c.gesamt_einheiten;
    g.gesamt_bytes = c.gesamt_bytes;
    Wahl w(g);
    auto halten = [&] {
      size_t einheiten = 0, bytes = 0;
      for (uint16_t q = 0; q < 200; ++q)
        if (const Spurstand* s = w.stand(q, Spur::Kamera)) {
          einheiten += s->gehaltene_einheiten;
          bytes += s->gehaltene_bytes;
        }
      EXPECT_EQ(einheiten, w.gehaltene_einheiten());
      EXPECT_EQ(bytes, w.gehaltene_bytes());
      return std::pair(einheiten, bytes);
    };
    // Source 0 holds a long later stream first, so it is the largest when the budget runs out.
    w.reihe_einheit_ein(0, Spur::Kamera, 0, E(T, true));
    for (int i = 0; i < 10; ++i) w.reihe_einheit_ein(0, Spur::Kamera, 1, E(T, i == 0, c.bytes_je_einheit));
    bool erster = true;
    size_t aufgegeben = 0;
    for (uint16_t q = 1; q < 200; ++q) {
      w.reihe_einheit_ein(q, Spur::Kamera, 0, E(T, true));
      auto l = w.reihe_einheit_ein(q, Spur::Kamera, 1, E(T, true, c.bytes_je_einheit));
      auto [einheiten, bytes] = halten();
      ASSERT_LE(einheiten, c.gesamt_einheiten);
      ASSERT_LE(bytes, c.gesamt_bytes);
      if (l.empty()) continue;
      ++aufgegeben;
      if (erster) {
        // Source 0 stops stream 0 and goes on with stream 1, whose units come out now.
        ASSERT_EQ(l.front().quelle, 0);
        EXPECT_EQ(std::get<Verworfen>(l.front().inhalt).folge, 0u);
        EXPECT_EQ(l.size(), 11u);
        EXPECT_EQ(w.stand(0, Spur::Kamera)->aktuell->folge, 1u);
        erster = false;
      }
      for (const auto& x : l) {
        const Spurstand* s = w.stand(x.quelle, Spur::Kamera);
        EXPECT_TRUE(s->wartend.empty());
      }
    }
    EXPECT_GT(aufgegeben, 1u);
    w.entferne_spur(0, Spur::Kamera);
    halten();
  }
}
