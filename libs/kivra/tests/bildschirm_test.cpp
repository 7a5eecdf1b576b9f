// The host's screen encoding and forwarding threads with the real H.264 encoder.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <kivra_laufzeit/zeit.hpp>
#include <kivra_win/dekoder.hpp>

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

  // Without sharpening unless asked, so the repeat alone shows.
  explicit Strecke(std::chrono::milliseconds wiederholung,
                   std::chrono::milliseconds nachschaerfen = std::chrono::milliseconds(0)) {
    auto [tx, rx] = kivra_laufzeit::schlange<kivra_win::Rohbild>();
    auto [etx, erx] = kivra_laufzeit::schlange<kivra_win::Kodierergebnis>();
    bilder = std::move(tx);
    einheiten = std::move(erx);
    auto k = kivra_win::erzeuge_kodierer(kivra_win::Kodiereinstellung{2.0, 64, 64, 30, 300'000}, std::move(etx));
    EXPECT_TRUE(k) << (k ? "" : k.error().voll());
    kodierer = *k;
    Wiederholtakt takt;
    takt.wiederholung_us = static_cast<uint64_t>(std::chrono::microseconds(wiederholung).count());
    takt.nachschaerfen_us = static_cast<uint64_t>(std::chrono::microseconds(nachschaerfen).count());
    takt.nachschaerf_abstand_us = 20'000;
    faden = std::thread(kodiere_bildschirm, std::move(rx), kodierer, takt);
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

TEST(Bildschirm, nur_ein_geaendertes_bild_wird_nachgeschaerft) {
  Strecke s(60s, 300ms);
  s.zeige(100);
  int nach_neuem = 0;
  while (s.naechste(1s)) ++nach_neuem;
  EXPECT_GE(nach_neuem, 3) << "ein neues Bild geht eine Weile wiederholt an den Kodierer";
  // The capture's full copy of the unchanged screen: encoded once, no sharpening again, which
  // would encode a still screen at the capture's rate for good.
  s.zeige(100);
  int nach_kopie = 0;
  while (s.naechste(1s)) ++nach_kopie;
  EXPECT_EQ(nach_kopie, 1);
}

TEST(Bildschirm, schluesselbild_kommt_vor_dem_nachschaerfen_nicht_mitten_hinein) {
  constexpr uint32_t gop = 60;
  auto nach = [](Bildschirmtakt& plan, uint64_t& t, int bilder, uint64_t abstand_us, bool neu) {
    for (int i = 0; i < bilder; ++i) {
      t += abstand_us;
      if (neu) plan.neues_bild(t);
      else plan.wiederholt(t);
      plan.gezaehlt(false);
    }
  };
  {
    // Still long enough: the periodic keyframe would come within the next 30 pictures.
    Bildschirmtakt plan;
    uint64_t t = 1'000'000;
    plan.neues_bild(t);
    plan.gezaehlt(true);
    nach(plan, t, 40, 33'333, false);
    EXPECT_TRUE(plan.schluesselbild_vorziehen(t + 2'000'000, gop));
    // Far from the next one: nothing moves.
    plan.gezaehlt(true);
    EXPECT_FALSE(plan.schluesselbild_vorziehen(t + 2'000'000, gop));
  }
  {
    // Pictures change at the capture rate: the distance stays, or motion got twice the keyframes.
    Bildschirmtakt plan;
    uint64_t t = 1'000'000;
    plan.neues_bild(t);
    plan.gezaehlt(true);
    nach(plan, t, 45, 33'333, true);
    EXPECT_FALSE(plan.schluesselbild_vorziehen(t + 33'333, gop));
    // When the motion stops, the first repeat takes the keyframe that would fall inside the
    // sharpening after it; the next repeat does not.
    auto f = plan.naechste_us();
    ASSERT_TRUE(f);
    EXPECT_TRUE(plan.wiederholung_als_schluesselbild(gop));
    plan.wiederholt(*f);
    plan.gezaehlt(true);
    plan.schluesselbild(*f);
    EXPECT_FALSE(plan.wiederholung_als_schluesselbild(gop));
  }
  {
    // Motion that stops just after a keyframe: the next periodic one lies beyond the sharpening.
    Bildschirmtakt plan;
    uint64_t t = 1'000'000;
    plan.neues_bild(t);
    plan.gezaehlt(true);
    nach(plan, t, 3, 33'333, true);
    EXPECT_FALSE(plan.wiederholung_als_schluesselbild(600));
  }
}

TEST(Bildschirm, bewegung_wird_erst_nachgeschaerft_wenn_der_schirm_ruht) {
  // The encoding thread's rule driving an encoder that counts like x264: a keyframe every
  // `gop` pictures, or on request.
  struct Ablauf {
    Bildschirmtakt plan;
    uint32_t gop = 60, seit = 0;
    void kodiere(uint64_t t, bool neu) {
      bool anfordern = neu ? plan.schluesselbild_vorziehen(t, gop) : plan.wiederholung_als_schluesselbild(gop);
      if (neu) plan.neues_bild(t);
      else plan.wiederholt(t);
      const bool schluessel = anfordern || seit == 0 || seit >= gop;
      seit = schluessel ? 1 : seit + 1;
      plan.gezaehlt(schluessel);
      if (schluessel) plan.schluesselbild(t);
    }
    std::vector<uint64_t> wiederhole_bis(uint64_t bis_us) {
      std::vector<uint64_t> zeiten;
      for (auto f = plan.naechste_us(); f && *f < bis_us; f = plan.naechste_us()) {
        kodiere(*f, false);
        zeiten.push_back(*f);
      }
      return zeiten;
    }
  };
  const Wiederholtakt takt;
  const uint64_t schaerfen = takt.nachschaerfen_us / takt.nachschaerf_abstand_us;
  {
    // A page after a still screen: sharpened at once.
    Ablauf a;
    a.kodiere(1'000'000, true);
    a.wiederhole_bis(5'000'000);
    a.kodiere(5'000'000, true);
    auto z = a.wiederhole_bis(6'100'000);
    ASSERT_FALSE(z.empty());
    EXPECT_EQ(z.front(), 5'000'000 + takt.nachschaerf_abstand_us);
    EXPECT_GE(z.size(), schaerfen);
  }
  for (const int bilder : {20, 150}) {
    // Changes every 60 ms, as an animation or fast typing gives, or a scroll at the capture's
    // rate: a repeat between two of them would be replaced at once and could hold up the next.
    Ablauf a;
    a.kodiere(1'000'000, true);
    a.wiederhole_bis(5'000'000);
    const uint64_t abstand = bilder == 20 ? 60'000 : 33'333;
    uint64_t t = 0;
    for (int i = 0; i < bilder; ++i) {
      t = 5'000'000 + uint64_t(i) * abstand;
      a.kodiere(t, true);
      if (i > 0) EXPECT_TRUE(a.wiederhole_bis(t + abstand).empty()) << "Wiederholung in der Bewegung, Bild " << i;
    }
    // Once it stops, the last picture gets its sharpening after the pause, and then it ends,
    // also when the keyframe distance runs out meanwhile.
    auto z = a.wiederhole_bis(t + 10'000'000);
    ASSERT_FALSE(z.empty());
    EXPECT_EQ(z.front(), t + takt.ruhe_us);
    EXPECT_GE(z.size(), schaerfen);
    EXPECT_LE(z.size(), schaerfen + 12) << "Nachschärfen endet nach " << bilder << " Bildern Bewegung";
  }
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

// Dense light text on a dark screen, as a file list shows it: cells of 7 × 12 pixels holding
// random one-pixel strokes, 16-pixel rows, the same bytes on every run.
kivra_core::Nv12Bild textbild(uint32_t b, uint32_t h) {
  auto bild = kivra_core::erzeuge_nv12_bild(b, h);
  std::fill(bild.y.begin(), bild.y.end(), uint8_t(40));
  std::mt19937 z(35);
  for (uint32_t zeile = 0; zeile + 16 <= h; zeile += 16)
    for (uint32_t zelle = 8; zelle + 7 <= b - 8; zelle += 7) {
      if (z() % 9 == 0) continue;  // a space
      for (int strich = 0; strich < 4; ++strich) {
        const uint32_t x = zelle + z() % 6, y = zeile + 2 + z() % 10;
        const bool senkrecht = z() % 2;
        for (uint32_t i = 0; i < 4; ++i) {
          const uint32_t px = senkrecht ? x : std::min(x + i, zelle + 5),
                         py = senkrecht ? std::min(y + i, zeile + 13) : y;
          bild.y[size_t(py) * b + px] = 220;
        }
      }
    }
  return bild;
}

// PSNR in dB over R, G, B of two display pictures.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double summe = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    summe += d * d;
  }
  const double mse = summe / double(a.size() / 4 * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(Bildschirm, neuer_text_ist_nach_einer_sekunde_scharf) {
  // The encoding thread's rule on a test clock with capture stamps as the thread gives them, the
  // real encoder at 6 Mbit/s and the real decoder: a page of dense text, then what the thread
  // feeds in the second after it.
  constexpr uint32_t b = 1920, h = 1080;
  auto [tx, rx] = kivra_laufzeit::schlange<kivra_win::Kodierergebnis>();
  auto k = kivra_win::erzeuge_kodierer(kivra_win::Kodiereinstellung{2.0, b, h, 30, 6'000'000}, std::move(tx));
  ASSERT_TRUE(k) << k.error().voll();
  kivra_win::Dekoder dekoder;
  std::shared_ptr<const kivra_win::BgraBild> gezeigt;
  Bildschirmtakt plan;
  auto kodiere = [&](const kivra_core::Nv12Bild& bild, uint64_t zeit_us) {
    auto schluessel = kivra_win::kodiere_bild(**k, bild, zeit_us);
    ASSERT_TRUE(schluessel);
    if (*schluessel) plan.schluesselbild(zeit_us);  // as the thread does
    for (auto u = rx.nimm(); u.hat_wert(); u = rx.nimm()) {
      ASSERT_TRUE(*u) << u->error().voll();
      std::shared_ptr<const kivra_win::BgraBild> neu;
      auto r = dekoder.dekodiere(**u, neu);
      ASSERT_TRUE(r) << r.error().voll();
      if (neu) gezeigt = std::move(neu);
    }
  };
  // The repeats due up to `bis_us`, at the times the thread would stamp them.
  auto wiederhole_bis = [&](const kivra_core::Nv12Bild& bild, uint64_t bis_us) {
    for (auto f = plan.naechste_us(); f && *f <= bis_us; f = plan.naechste_us()) {
      plan.wiederholt(*f);
      kodiere(bild, *f);
    }
  };
  const auto text = textbild(b, h);
  const uint64_t t = 7'000'000;
  plan.neues_bild(t);
  kodiere(text, t);
  wiederhole_bis(text, t + 1'000'000);
  ASSERT_TRUE(gezeigt);
  const auto soll = [&] {
    std::vector<uint8_t> rgba;
    EXPECT_TRUE(kivra_core::nv12_zu_bgra(text.y, text.uv, b, b, h, rgba));
    return rgba;
  }();
  EXPECT_GE(psnr(gezeigt->pixel, soll), 30.0) << "der Text ist nach einer Sekunde noch verschmiert";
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
