// The host's screen encoding and forwarding threads with the real H.264 encoder.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <kivra_laufzeit/zeit.hpp>

#include "bildschirm.hpp"

namespace kivra {
namespace {

using namespace std::chrono_literals;
using kivra_laufzeit::jetzt_us;

struct Strecke {
  kivra_laufzeit::SchlangeSender<kivra_win::Rohbild> bilder;
  kivra_laufzeit::SchlangeEmpfaenger<kivra_win::Kodierergebnis> einheiten;
  std::shared_ptr<kivra_win::Kodierer> kodierer;
  std::thread faden;

  explicit Strecke(std::chrono::milliseconds wiederholung) {
    auto [tx, rx] = kivra_laufzeit::schlange<kivra_win::Rohbild>();
    auto [etx, erx] = kivra_laufzeit::schlange<kivra_win::Kodierergebnis>();
    bilder = std::move(tx);
    einheiten = std::move(erx);
    auto k = kivra_win::erzeuge_kodierer(kivra_win::Kodiereinstellung{2.0, 64, 64, 30, 300'000}, std::move(etx));
    EXPECT_TRUE(k) << (k ? "" : k.error().voll());
    kodierer = *k;
    faden = std::thread(kodiere_bildschirm, std::move(rx), kodierer, wiederholung);
  }
  ~Strecke() {
    bilder = {};
    if (faden.joinable()) faden.join();
  }
  void zeige(uint8_t helligkeit) {
    auto b = std::make_shared<kivra_core::Nv12Bild>(kivra_core::erzeuge_nv12_bild(64, 64));
    std::fill(b->y.begin(), b->y.end(), helligkeit);
    bilder.sende(kivra_win::Rohbild{b, jetzt_us()});
  }
  std::optional<kivra_core::Einheit> naechste(std::chrono::milliseconds d) {
    auto r = einheiten.empfange_hoechstens(d);
    if (!r.hat_wert() || !*r) return std::nullopt;
    return std::move(**r);
  }
};

TEST(Bildschirm, stiller_schirm_wird_wiederholt_mit_spaeterer_zeit) {
  Strecke s(300ms);
  EXPECT_FALSE(s.naechste(400ms)) << "ohne Bild wird nichts kodiert";
  // The repeat time runs from the first encoding, which starts after the picture is handed over;
  // when the first unit reaches the test says nothing on a loaded machine.
  const auto gezeigt = std::chrono::steady_clock::now();
  s.zeige(100);
  auto erste = s.naechste(5s);
  ASSERT_TRUE(erste);
  EXPECT_TRUE(erste->keyframe);
  auto zweite = s.naechste(5s);
  ASSERT_TRUE(zweite) << "der stille Schirm wird wiederholt";
  EXPECT_GE(std::chrono::steady_clock::now() - gezeigt, 300ms) << "erst nach der Wiederholzeit";
  EXPECT_GT(zweite->zeit, erste->zeit);
  auto dritte = s.naechste(5s);
  ASSERT_TRUE(dritte);
  EXPECT_GT(dritte->zeit, zweite->zeit);
}

TEST(Bildschirm, schluesselbild_auf_wunsch_vom_stillen_schirm) {
  // No repeat by stillness during the test: only the request can make a new unit.
  Strecke s(60s);
  kivra_win::fordere_schluesselbild_an(*s.kodierer);  // before any picture: stays pending
  EXPECT_FALSE(s.naechste(300ms));
  s.zeige(50);
  auto erste = s.naechste(5s);
  ASSERT_TRUE(erste);
  EXPECT_TRUE(erste->keyframe);
  s.zeige(60);
  auto zweite = s.naechste(5s);
  ASSERT_TRUE(zweite);
  EXPECT_FALSE(zweite->keyframe);
  EXPECT_FALSE(s.naechste(300ms)) << "ein neues Bild, sonst nichts";
  kivra_win::fordere_schluesselbild_an(*s.kodierer);
  auto wiederholt = s.naechste(5s);
  ASSERT_TRUE(wiederholt) << "der Wunsch wird ohne neues Bild bedient";
  EXPECT_TRUE(wiederholt->keyframe);
  EXPECT_GT(wiederholt->zeit, zweite->zeit);
}

TEST(Bildschirm, hinter_der_aufnahme_wird_nur_das_neueste_bild_kodiert) {
  // A burst far faster than the encoder, as a loaded machine gives: the pictures queued behind
  // the one being encoded must not all be encoded (nor kept), the newest one must.
  Strecke s(60s);
  constexpr int bilder = 200;
  for (int i = 0; i < bilder; ++i) s.zeige(uint8_t(i));
  int einheiten = 0;
  while (s.naechste(1s)) ++einheiten;
  EXPECT_GE(einheiten, 1);
  EXPECT_LT(einheiten, bilder / 2) << "veraltete Bilder wurden kodiert";
  EXPECT_EQ(s.bilder.laenge(), 0u) << "nichts bleibt in der Schlange";
}

TEST(Bildschirm, weiterreichen_teilt_einheiten_und_endet_mit_dem_kanal) {
  auto [tx, rx] = kivra_laufzeit::schlange<kivra_win::Kodierergebnis>();
  kivra_laufzeit::Rundruf<Einheitszeiger> rundruf(bildschirm_rundruf_groesse);
  auto abo = rundruf.abonniere();
  std::thread faden(reiche_bildschirm_weiter, std::move(rx), rundruf);
  tx.sende(kivra_win::Kodierergebnis(kivra_laufzeit::fehler("Kodieren fehlgeschlagen: kaputt")));
  tx.sende(kivra_core::Einheit{{{1, 2, 3}}, 7, true});
  auto r = abo.empfange_hoechstens(5s);
  ASSERT_TRUE(r.hat_wert());
  auto* e = std::get_if<Einheitszeiger>(&*r);
  ASSERT_TRUE(e && *e) << "ein Fehler beendet das Weiterreichen nicht";
  EXPECT_EQ((*e)->zeit, 7u);
  tx = {};
  faden.join();  // the unit channel closed: the thread ends
  rundruf = {};
  EXPECT_TRUE(abo.empfange_hoechstens(5s).geschlossen()) << "der Faden gab seine Seite ab";
}

}  // namespace
}  // namespace kivra
