// The stage between decoder feeding and the window.
#include <kivra_win/buehne.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <kivra_laufzeit/protokoll.hpp>

#include "testbilder.hpp"

using namespace kivra_win;

namespace {

// One short stream shared by the tests: a keyframe then predicted pictures.
const testbilder::Kodiert& folge() {
  // Built on the first call and then shared by all tests, so it stays const: a test that needs
  // another time stamp copies a unit and alters the copy.
  static const auto k = testbilder::kodiere_folge(64, 36, 8);
  return k;
}

}  // namespace

TEST(Buehne, neue_buehne_ist_leer) {
  auto b = neue_buehne();
  EXPECT_TRUE(kachel_ids(*b).empty());
  EXPECT_TRUE(kachelrechtecke(*b, 1280, 720).empty());
  EXPECT_TRUE(kacheln_sichtbar(*b));
  // The reader owns this counter and starts it at 0. neues_bild moves it on when it hands out a
  // picture, so each reader follows a track independently.
  uint64_t zuletzt = 0;
  EXPECT_EQ(neues_bild(b->bildschirm, zuletzt), nullptr);
  EXPECT_DOUBLE_EQ(seitenverhaeltnis(b->bildschirm), 16.0 / 9.0);
}

TEST(Buehne, bildzaehler_meldet_jedes_neue_bild_einmal) {
  auto b = neue_buehne();
  ASSERT_EQ(folge().einheiten.size(), 8u);
  auto r = dekodiere_bildschirm(*b, folge().einheiten[0]);
  // Two answers in one: has_value() says decoding met no error, the inner bool says a picture came
  // out.
  ASSERT_TRUE(r.has_value() && *r);
  uint64_t zuletzt = 0;
  auto bild = neues_bild(b->bildschirm, zuletzt);
  ASSERT_NE(bild, nullptr);
  EXPECT_EQ(zuletzt, 1u);
  EXPECT_EQ(bild->breite, 64u);
  EXPECT_EQ(bild->hoehe, 36u);
  EXPECT_EQ(bild->pixel.size(), 64u * 36 * 4);
  EXPECT_EQ(neues_bild(b->bildschirm, zuletzt), nullptr);
  EXPECT_DOUBLE_EQ(seitenverhaeltnis(b->bildschirm), 64.0 / 36.0);
  ASSERT_TRUE(dekodiere_bildschirm(*b, folge().einheiten[1]).value());
  auto zweites = neues_bild(b->bildschirm, zuletzt);
  ASSERT_NE(zweites, nullptr);
  EXPECT_NE(zweites, bild) << "a new picture, the old one stays valid for its holder";
  EXPECT_EQ(bild->pixel.size(), 64u * 36 * 4);
}

TEST(Buehne, kachel_vor_dem_ersten_schluesselbild_existiert_ohne_bild) {
  auto b = neue_buehne();
  // Unit 1 is a predicted picture and cannot be decoded without its keyframe. That counts as "no
  // picture yet", not as an error, and the tile is registered all the same.
  auto r = dekodiere_kachel(*b, 7, folge().einheiten[1]);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(kachel_ids(*b), std::vector<uint16_t>{7});
  EXPECT_EQ(kachel_seitenverhaeltnisse(*b), std::vector<double>{16.0 / 9.0});
  auto spur = finde_kachel(*b, 7);
  ASSERT_NE(spur, nullptr);
  EXPECT_FALSE(spur->dekoder.laeuft()) << "no decoder before the first keyframe";
  uint64_t zuletzt = 0;
  EXPECT_EQ(neues_bild(*spur, zuletzt), nullptr);
  EXPECT_EQ(finde_kachel(*b, 8), nullptr);
}

TEST(Buehne, tasten_und_tastenruf) {
  auto b = neue_buehne();
  nimm_taste(*b, 'm');  // no callback: nothing happens
  std::vector<char> gesehen;
  setze_tastenruf(*b, [&](char c) { gesehen.push_back(c); });
  // 'b' is handled by the stage itself and toggles the tiles, so two presses restore the starting
  // state.
  nimm_taste(*b, 'b');
  EXPECT_FALSE(kacheln_sichtbar(*b));
  nimm_taste(*b, 'b');
  EXPECT_TRUE(kacheln_sichtbar(*b));
  nimm_taste(*b, 'm');
  nimm_taste(*b, 'k');
  EXPECT_EQ(gesehen, (std::vector<char>{'m', 'k'})) << "'b' never reaches the callback";
  loese_tastenruf(*b);
  nimm_taste(*b, 'm');
  EXPECT_EQ(gesehen.size(), 2u);
}

TEST(Buehne, loese_tastenruf_waehrend_der_ruf_laeuft) {
  auto b = neue_buehne();
  std::atomic<bool> drin{false}, weiter{false}, fertig{false};
  auto daten = std::make_shared<int>(5);
  // daten is captured by value, so the closure shares ownership of the int. The flags are captured
  // by reference and force the order: the call is inside before the callback is removed, and it
  // leaves only afterwards. If removal waited for the call, weiter would never be set and the test
  // would hang.
  setze_tastenruf(*b, [&, daten](char) {
    drin = true;
    while (!weiter) std::this_thread::yield();
    EXPECT_EQ(*daten, 5) << "the running call keeps its own handle";
    fertig = true;
  });
  std::thread t([&] { nimm_taste(*b, 'k'); });
  while (!drin) std::this_thread::yield();
  loese_tastenruf(*b);  // must not wait for the running call
  weiter = true;
  t.join();
  EXPECT_TRUE(fertig);
}

TEST(Buehne, kachelrechtecke_von_oben_gemessen_und_nach_id_geordnet) {
  auto b = neue_buehne();
  // Tiles without pictures count as 16:9.
  for (uint16_t id : {9, 3}) dekodiere_kachel(*b, id, folge().einheiten[1]).value();
  auto r = kachelrechtecke(*b, 1280, 720);
  ASSERT_EQ(r.size(), 2u);
  // 1280 × 720, two 16:9 tiles: width 256, height 144; lowest id at the bottom, 16 from it.
  EXPECT_EQ(r[0], (Rechteck{1008, 720 - 16 - 144, 256, 144}));
  // Id 9 sits one tile and a gap of 8 higher: 16 + 144 + 8 = 168 from the bottom, so y = 720 - 168
  // - 144 = 408. Id 9 was added first, so the order comes from the id and not from arrival.
  EXPECT_EQ(r[1], (Rechteck{1008, 720 - (16 + 144 + 8) - 144, 256, 144}));
  EXPECT_EQ(kachel_ids(*b), (std::vector<uint16_t>{3, 9}));

  // Dragging far right and down pins the column at the margins; dragging up moves it up.
  schiebe_kachelspalte(*b, 5000, 5000, 1280, 720);
  EXPECT_EQ(kachelrechtecke(*b, 1280, 720)[0].x, 1008);
  // The excess of the drag before is not stored, so this one takes effect at once: x = 1008 - 100
  // = 908, and the bottom distance grows from 16 to 66.
  schiebe_kachelspalte(*b, -100, -50, 1280, 720);
  auto v = kachelrechtecke(*b, 1280, 720);
  EXPECT_EQ(v[0].x, 908);
  EXPECT_EQ(v[0].y, 720 - 66 - 144);
  schiebe_kachelspalte(*b, 0, -5000, 1280, 720);
  EXPECT_EQ(kachelrechtecke(*b, 1280, 720)[1].y, 16) << "the top tile stops at the top margin";
}

TEST(Buehne, entfernte_kachel_kommt_durch_verspaetete_einheiten_nicht_zurueck) {
  auto b = neue_buehne();
  const auto& e = folge().einheiten;
  // Units 0 to 5 are consumed before the removal; 6 and 7 are kept back to play the late arrivals.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(dekodiere_kachel(*b, 4, e[i]).value());
  entferne_kachel(*b, 4);
  entferne_kachel(*b, 5);  // no tile: nothing happens
  EXPECT_TRUE(kachel_ids(*b).empty());

  // Units of the old stream still on their way: the predicted ones, and a late keyframe.
  auto spaet = e[0];
  // Later than the last unit decoded before the removal. Being a keyframe is therefore not enough
  // to bring the tile back; its time must also show a restarted encoder.
  spaet.zeit = e[5].zeit + 33'333;
  // The braced list needs one element type, and &spaet alone would be a pointer to non-const.
  for (const kivra_core::Einheit* u : {&e[6], &e[7], static_cast<const kivra_core::Einheit*>(&spaet)}) {
    auto r = dekodiere_kachel(*b, 4, *u);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(kachel_ids(*b).empty());
  }
  // The camera switched on again: a new encoder starts at time 0 with a keyframe.
  ASSERT_TRUE(dekodiere_kachel(*b, 4, e[0]).value());
  EXPECT_EQ(kachel_ids(*b), std::vector<uint16_t>{4});
  ASSERT_TRUE(dekodiere_kachel(*b, 4, e[1]).value());
}

TEST(Buehne, entfernte_kachel_mit_einem_bild_nimmt_den_neuen_kodierer_sofort) {
  auto b = neue_buehne();
  const auto& e = folge().einheiten;
  // The edge case depends on this: the removed tile's last time is 0, equal to the new encoder's
  // first, so an equal time must count as a restart.
  ASSERT_EQ(e[0].zeit, 0u);
  ASSERT_TRUE(dekodiere_kachel(*b, 4, e[0]).value());
  entferne_kachel(*b, 4);
  auto spaet = e[0];
  spaet.zeit = 33'333;  // a later keyframe of the old encoder
  EXPECT_FALSE(dekodiere_kachel(*b, 4, spaet).value());
  EXPECT_TRUE(kachel_ids(*b).empty());
  // The new encoder's first keyframe, also at time 0.
  ASSERT_TRUE(dekodiere_kachel(*b, 4, e[0]).value());
  ASSERT_TRUE(dekodiere_kachel(*b, 4, e[1]).value());
  // The returned tile counts from zero again; the picture decoded before the removal is not
  // included.
  EXPECT_EQ(finde_kachel(*b, 4)->bildzaehler.load(), 2u);
}

TEST(Buehne, nebenlaeufige_schreiber_und_leser) {
  auto b = neue_buehne();
  const auto& e = folge().einheiten;
  std::atomic<bool> halt{false};
  std::atomic<uint64_t> gelesen{0};
  std::vector<std::thread> faeden;
  // Writers: the screen and three tiles, tiles removed and brought back now and then.
  for (uint16_t id = 0; id < 4; ++id)
    faeden.emplace_back([&, id] {
      for (int runde = 0; runde < 6; ++runde) {
        for (const auto& u : e) {
          auto r = id == 0 ? dekodiere_bildschirm(*b, u) : dekodiere_kachel(*b, id, u);
          EXPECT_TRUE(r.has_value());
        }
        // The next round begins with the keyframe at time 0, which lets the tile return.
        if (id == 3) entferne_kachel(*b, id);
      }
    });
  // Readers: the window's timer and its handlers.
  for (int n = 0; n < 2; ++n)
    faeden.emplace_back([&] {
      uint64_t zuletzt = 0;
      // One counter per tile id, created as 0 on first use.
      std::map<uint16_t, uint64_t> kachel_zuletzt;
      while (!halt) {
        if (neues_bild(b->bildschirm, zuletzt)) ++gelesen;
        // A tile may be removed between listing the ids and looking it up, hence the null check
        // below.
        for (auto id : kachel_ids(*b))
          if (auto s = finde_kachel(*b, id)) neues_bild(*s, kachel_zuletzt[id]);
        kachelrechtecke(*b, 1280, 720);
        schiebe_kachelspalte(*b, 1, -1, 1280, 720);
        nimm_taste(*b, 'x');
      }
    });
  faeden.emplace_back([&] {
    for (int i = 0; i < 200 && !halt; ++i) {
      setze_tastenruf(*b, [](char) {});
      loese_tastenruf(*b);
    }
  });
  // The first four threads are the writers, which end by themselves. The readers run until halt is
  // set, so joining them earlier would block forever.
  for (int i = 0; i < 4; ++i) faeden[i].join();
  halt = true;
  for (size_t i = 4; i < faeden.size(); ++i) faeden[i].join();
  // The screen is never removed, so its counter holds every picture: 6 rounds of 8 units make 48.
  // Readers may skip pictures, so for them only a lower bound holds.
  EXPECT_EQ(b->bildschirm.bildzaehler.load(), 6u * e.size());
  EXPECT_GT(gelesen.load(), 0u);
}
