// The receive side of one connection against a peer that writes media streams by hand, over a
// real QUIC connection on loopback; the units are real H.264 so the stage really decodes.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/verbindung.hpp>

#include "empfang.hpp"
#include "net_test_hilfe.hpp"
#include "testbilder.hpp"

namespace kivra {
namespace {

using namespace std::chrono_literals;
using kivra_core::Einheit;
using kivra_core::Kopf;
using kivra_core::Medienrahmen;
using kivra_core::Spur;
using kivra_laufzeit::Aufgabe;
namespace protokoll = kivra_laufzeit::protokoll;

// A keyframe, then eleven pictures that depend on it.
const std::vector<Einheit>& einheiten() {
  static const auto k = testbilder::kodiere_folge(64, 48, 12);
  return k.einheiten;
}

size_t nal_bytes(const Einheit& e) {
  size_t n = 0;
  for (auto& x : e.nalus) n += x.size();
  return n;
}

template <class F>
bool bis(F bedingung, std::chrono::milliseconds grenze = 10s) {
  const auto ende = std::chrono::steady_clock::now() + grenze;
  while (!bedingung()) {
    if (std::chrono::steady_clock::now() > ende) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Empfang : kivra_net::test::Geraete {
  kivra_net::Geraet a, b;
  kivra_net::Verbindung ab, ba;  // a sends by hand, b receives
  std::shared_ptr<kivra_win::Buehne> buehne = kivra_win::neue_buehne();
  std::shared_ptr<Empfangsstatistik> statistik = std::make_shared<Empfangsstatistik>();
  std::shared_ptr<Bildstatistik> bilder = std::make_shared<Bildstatistik>();
  kivra_laufzeit::BegrenztSender<kivra_core::Nachricht> steuerung;
  kivra_laufzeit::SchlangeEmpfaenger<kivra_core::Nachricht> gesteuert;
  std::function<bool(uint16_t)> kamera_an;  // empty: every camera counts

  void SetUp() override {
    kivra_net::test::Geraete::SetUp();
    std::tie(steuerung, gesteuert) = kivra_laufzeit::begrenzte_schlange<kivra_core::Nachricht>(1000);
    a = starte();
    b = starte();
    auto ziel = kivra_p2p::Knotenadresse{b.id(), std::nullopt, b.endpunkt->direkte_adressen()};
    auto verbinde = [&]() -> Aufgabe<void> {
      auto annahme = kivra_laufzeit::Vorhaben<kivra_net::Ergebnis<std::optional<kivra_net::Verbindung>>>(
          co_await asio::this_coro::executor, kivra_net::naechste_verbindung(b));
      auto v = co_await a.endpunkt->verbinde(ziel, "kivra/2");
      if (!v) throw std::runtime_error(v.error().voll());
      ab = *v;
      co_await annahme.ende();
      ba = ***annahme.nimm();
    };
    kivra_net::test::fuehre_aus(*lz, verbinde());
  }
  void TearDown() override {
    ab.reset();
    ba.reset();
    if (a.endpunkt) schliesse(a);
    if (b.endpunkt) schliesse(b);
  }

  Empfangsgriff starte_gastgeber(uint16_t gast_id, kivra_laufzeit::Rundruf<Einheitszeiger> weiter) {
    Gastgeberempfang e{ba, gast_id, std::move(weiter), buehne, steuerung, statistik, kamera_an};
    auto ablauf = [&]() -> Aufgabe<Empfangsgriff> { co_return starte_empfang(std::move(e)); };
    return kivra_net::test::fuehre_aus(*lz, ablauf());
  }
  Empfangsgriff starte_gast(uint16_t eigene_id) {
    Gastempfang e{
        ba,        eigene_id, buehne,    bilder, std::make_shared<Abgleich>(), std::chrono::steady_clock::now(),
        steuerung, statistik, kamera_an, nullptr};
    auto ablauf = [&]() -> Aufgabe<Empfangsgriff> { co_return starte_empfang(std::move(e)); };
    return kivra_net::test::fuehre_aus(*lz, ablauf());
  }

  // A new stream whose first frame is `erster`.
  kivra_p2p::Sendestrom oeffne(Medienrahmen erster) {
    auto ablauf = [&]() -> Aufgabe<kivra_p2p::Sendestrom> {
      auto s = co_await ab->oeffne_uni();
      if (!s) throw std::runtime_error(s.error().voll());
      auto w = co_await kivra_net::schreibe_medienrahmen(*s, erster);
      if (!w) throw std::runtime_error(w.error().voll());
      co_return std::move(*s);
    };
    return kivra_net::test::fuehre_aus(*lz, ablauf());
  }
  // false when the peer has stopped the stream already.
  bool versuche_zu_schreiben(kivra_p2p::Sendestrom& s, Medienrahmen r) {
    auto ablauf = [&]() -> Aufgabe<bool> {
      co_return static_cast<bool>(co_await kivra_net::schreibe_medienrahmen(s, r));
    };
    return kivra_net::test::fuehre_aus(*lz, ablauf());
  }
  void schreibe(kivra_p2p::Sendestrom& s, Medienrahmen r) {
    if (!versuche_zu_schreiben(s, std::move(r))) throw std::runtime_error("Schreiben fehlgeschlagen");
  }
  static bool wird_gestoppt(const kivra_p2p::Sendestrom& s) {
    return bis([&] { return s.gestoppt_code().has_value(); }) && *s.gestoppt_code() == 0;
  }

  uint64_t bytes() {
    std::lock_guard l(statistik->sperre);
    return statistik->bytes;
  }
  uint32_t verworfen() {
    std::lock_guard l(statistik->sperre);
    return statistik->verworfen;
  }
  uint64_t bildschirmbilder() { return buehne->bildschirm.bildzaehler.load(); }
  uint64_t kachelbilder(uint16_t id) {
    auto k = kivra_win::finde_kachel(*buehne, id);
    return k ? k->bildzaehler.load() : 0;
  }
  std::vector<kivra_core::SchluesselbildAnfordern> anforderungen() {
    std::vector<kivra_core::SchluesselbildAnfordern> alle;
    for (auto n = gesteuert.nimm(); n.hat_wert(); n = gesteuert.nimm())
      if (auto* s = std::get_if<kivra_core::SchluesselbildAnfordern>(&*n)) alle.push_back(*s);
    return alle;
  }
};

TEST_F(Empfang, gastgeber_nimmt_nur_die_kamera_des_gasts_und_reicht_sie_weiter) {
  protokoll::Mitschnitt mitschnitt;
  kivra_laufzeit::Rundruf<Einheitszeiger> weiter(64);
  auto weitergereicht = weiter.abonniere();
  auto griff = starte_gastgeber(5, weiter);

  // The guest's own id with the screen track, and another participant's camera: both refused.
  auto bildschirm = oeffne(Kopf{0, 5, Spur::Bildschirm});
  EXPECT_TRUE(wird_gestoppt(bildschirm));
  auto fremd = oeffne(Kopf{0, 7, Spur::Kamera});
  EXPECT_TRUE(wird_gestoppt(fremd));
  // A stream that opens with a unit is dropped without a word.
  auto ohne_kopf = oeffne(einheiten()[0]);
  EXPECT_TRUE(wird_gestoppt(ohne_kopf));

  auto kamera = oeffne(Kopf{0, 5, Spur::Kamera});
  size_t summe = 0;
  for (int i = 0; i < 4; ++i) {
    schreibe(kamera, einheiten()[i]);
    summe += nal_bytes(einheiten()[i]);
  }
  ASSERT_TRUE(bis([&] { return kachelbilder(5) == 4; }));
  EXPECT_EQ(bytes(), summe);
  EXPECT_FALSE(kamera.gestoppt_code());
  for (int i = 0; i < 4; ++i) {
    auto r = weitergereicht.nimm();
    ASSERT_TRUE(r.hat_wert() && std::holds_alternative<Einheitszeiger>(*r));
    EXPECT_EQ(*std::get<Einheitszeiger>(*r), einheiten()[i]);
  }
  EXPECT_TRUE(anforderungen().empty());

  auto warnungen = mitschnitt.suche("kivra::empfang", "fremde Quelle abgewiesen");
  ASSERT_EQ(warnungen.size(), 2u);
  EXPECT_EQ(warnungen[0].stufe, protokoll::Stufe::Warn);
  EXPECT_EQ(*warnungen[0].feld("spur"), "Bildschirm");
  EXPECT_EQ(*warnungen[1].feld("spur"), "Kamera");
}

TEST_F(Empfang, einheiten_einer_ausgeschalteten_kamera_bringen_die_kachel_nicht_zurueck) {
  // The table says camera off (or gone) while units are still on their way: the host neither
  // shows nor forwards them, and asks for no keyframe either.
  std::atomic<bool> an{true};
  kamera_an = [&an](uint16_t nr) { return nr == 5 && an.load(); };
  kivra_laufzeit::Rundruf<Einheitszeiger> weiter(64);
  auto weitergereicht = weiter.abonniere();
  auto griff = starte_gastgeber(5, weiter);
  auto kamera = oeffne(Kopf{0, 5, Spur::Kamera});
  schreibe(kamera, einheiten()[0]);
  ASSERT_TRUE(bis([&] { return kachelbilder(5) == 1; }));

  an = false;
  kivra_win::entferne_kachel(*buehne, 5);
  for (int i = 1; i < 4; ++i) schreibe(kamera, einheiten()[i]);
  size_t summe = 0;
  for (int i = 0; i < 4; ++i) summe += nal_bytes(einheiten()[i]);
  ASSERT_TRUE(bis([&] { return bytes() == summe; }));
  EXPECT_FALSE(kivra_win::finde_kachel(*buehne, 5));
  auto erste = weitergereicht.nimm();
  ASSERT_TRUE(erste.hat_wert() && std::holds_alternative<Einheitszeiger>(*erste));
  EXPECT_TRUE(weitergereicht.nimm().leer());
  EXPECT_TRUE(anforderungen().empty());
}

TEST_F(Empfang, gast_weist_nur_die_eigene_id_ab_und_vergisst_eine_spur) {
  protokoll::Mitschnitt mitschnitt;
  auto griff = starte_gast(2);
  auto eigen = oeffne(Kopf{0, 2, Spur::Kamera});
  EXPECT_TRUE(wird_gestoppt(eigen));

  auto schirm = oeffne(Kopf{0, 0, Spur::Bildschirm});
  auto hostkamera = oeffne(Kopf{0, 0, Spur::Kamera});
  auto gastkamera = oeffne(Kopf{0, 3, Spur::Kamera});
  for (int i = 0; i < 3; ++i)
    for (auto* s : {&schirm, &hostkamera, &gastkamera}) schreibe(*s, einheiten()[i]);
  ASSERT_TRUE(bis([&] { return bildschirmbilder() == 3 && kachelbilder(0) == 3 && kachelbilder(3) == 3; }));
  EXPECT_EQ(kivra_win::kachel_ids(*buehne), (std::vector<uint16_t>{0, 3}));
  {
    // Without a clock alignment only the pictures are counted.
    std::lock_guard l(bilder->sperre);
    EXPECT_EQ(bilder->bilder, 3u);
    EXPECT_TRUE(bilder->verzoegerungen.empty());
  }
  EXPECT_EQ(mitschnitt.suche("kivra::empfang", "fremde Quelle abgewiesen").size(), 1u);

  // Guest 3 switches the camera off and on: its new encoder starts over at stream 0, which counts
  // only because the track was forgotten.
  (void)gastkamera.beende();
  EXPECT_TRUE(griff.spur_weg(3, Spur::Kamera));
  EXPECT_TRUE(griff.spur_weg(9, Spur::Kamera));  // never sent anything: changes nothing
  kivra_win::entferne_kachel(*buehne, 3);
  auto neu = oeffne(Kopf{0, 3, Spur::Kamera});
  Einheit erneut = einheiten()[0];
  erneut.zeit = 0;  // a new encoder's first picture
  schreibe(neu, erneut);
  ASSERT_TRUE(bis([&] { return kachelbilder(3) == 1; }));
  EXPECT_EQ(verworfen(), 0u);
  EXPECT_FALSE(neu.gestoppt_code());
}

TEST_F(Empfang, kamera_mit_nur_einem_bild_kommt_sofort_wieder) {
  // The old encoder sent a single picture, so its last time is 0 like the new encoder's first.
  auto griff = starte_gast(2);
  ASSERT_EQ(einheiten()[0].zeit, 0u);
  auto alt = oeffne(Kopf{0, 3, Spur::Kamera});
  schreibe(alt, einheiten()[0]);
  ASSERT_TRUE(bis([&] { return kachelbilder(3) == 1; }));
  (void)alt.beende();
  EXPECT_TRUE(griff.spur_weg(3, Spur::Kamera));
  kivra_win::entferne_kachel(*buehne, 3);

  // The new encoder's keyframe makes the tile again, with nothing dropped and no keyframe asked
  // for. That it does so at once, not a second later, Buehne.entfernte_kachel_mit_einem_bild_…
  // shows without a clock; a sanitized build beside stress-ng may take more than half a second
  // for the two pictures themselves.
  auto neu = oeffne(Kopf{0, 3, Spur::Kamera});
  schreibe(neu, einheiten()[0]);
  schreibe(neu, einheiten()[1]);
  ASSERT_TRUE(bis([&] { return kachelbilder(3) == 2; }, 5s));
  EXPECT_TRUE(anforderungen().empty());
  EXPECT_EQ(verworfen(), 0u);
  EXPECT_FALSE(neu.gestoppt_code());
}

TEST_F(Empfang, zweiter_strom_mit_gleichem_schluessel_ersetzt_den_ersten) {
  auto griff = starte_gast(1);
  auto erster = oeffne(Kopf{0, 0, Spur::Bildschirm});
  schreibe(erster, einheiten()[0]);
  ASSERT_TRUE(bis([&] { return bildschirmbilder() == 1; }));

  // The same stream again: the first reader stops its stream and sends no end, so Wahl still
  // delivers stream 0 from the second one.
  auto zweiter = oeffne(Kopf{0, 0, Spur::Bildschirm});
  EXPECT_TRUE(wird_gestoppt(erster));
  schreibe(zweiter, einheiten()[1]);
  schreibe(zweiter, einheiten()[2]);
  ASSERT_TRUE(bis([&] { return bildschirmbilder() == 3; }));
  EXPECT_EQ(verworfen(), 0u);
  EXPECT_FALSE(zweiter.gestoppt_code());

  // The first reader's end left the second one's stop handle in place: when Wahl gives stream 0
  // up for a later one that runs far ahead, the second stream is stopped.
  Einheit voraus = einheiten()[0];
  voraus.zeit = einheiten()[2].zeit + 300'001;
  auto dritter = oeffne(Kopf{1, 0, Spur::Bildschirm});
  schreibe(dritter, voraus);
  EXPECT_TRUE(wird_gestoppt(zweiter));
  EXPECT_TRUE(bis([&] { return bildschirmbilder() == 4; }));
  EXPECT_EQ(verworfen(), 1u);
  EXPECT_FALSE(dritter.gestoppt_code());
}

TEST_F(Empfang, strom_ohne_keyframe_wird_verworfen_und_gestoppt) {
  auto griff = starte_gast(1);
  auto s = oeffne(Kopf{0, 4, Spur::Kamera});
  schreibe(s, einheiten()[1]);
  EXPECT_TRUE(wird_gestoppt(s));
  EXPECT_EQ(verworfen(), 1u);
  EXPECT_EQ(kachelbilder(4), 0u);
}

TEST_F(Empfang, uebersprungene_einheit_fordert_hoechstens_einmal_je_sekunde_ein_schluesselbild_an) {
  auto griff = starte_gast(1);
  auto s = oeffne(Kopf{0, 3, Spur::Kamera});
  size_t summe = 0;
  auto sende = [&](int i) {
    schreibe(s, einheiten()[i]);
    summe += nal_bytes(einheiten()[i]);
    ASSERT_TRUE(bis([&] { return bytes() == summe; }));
  };
  sende(0);
  sende(1);
  ASSERT_TRUE(bis([&] { return kachelbilder(3) == 2; }));
  EXPECT_TRUE(anforderungen().empty());

  // The tile goes (camera off at the host): the stream's next units find no decoder that has seen
  // a keyframe and are skipped.
  kivra_win::entferne_kachel(*buehne, 3);
  sende(2);
  sende(3);
  sende(4);  // once it is counted, unit 3 has been handled completely
  auto erste = anforderungen();
  ASSERT_EQ(erste.size(), 1u);
  EXPECT_EQ(erste[0], (kivra_core::SchluesselbildAnfordern{3, Spur::Kamera}));

  std::this_thread::sleep_for(1100ms);
  sende(5);
  std::vector<kivra_core::SchluesselbildAnfordern> zweite;
  ASSERT_TRUE(bis([&] {
    auto neu = anforderungen();
    zweite.insert(zweite.end(), neu.begin(), neu.end());
    return !zweite.empty();
  }));
  EXPECT_EQ(zweite.size(), 1u);
  EXPECT_EQ(verworfen(), 0u);
}

TEST_F(Empfang, mehr_gleichzeitige_stroeme_als_erlaubt_werden_sofort_gestoppt) {
  auto griff = starte_gastgeber(5, {});
  // Beyond its store, the host's stream bound lets a new stream in every half second: each stream
  // here waits for room there, so only the cap on readers can stop it.
  const auto strom_abstand = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(1.1 / Strombremse::stroeme_je_s));
  auto oeffne_im_takt = [&](uint64_t f) {
    if (f >= uint64_t(Strombremse::vorrat)) std::this_thread::sleep_for(strom_abstand);
    return oeffne(Kopf{f, 5, Spur::Kamera});
  };
  std::vector<kivra_p2p::Sendestrom> offen;
  for (uint64_t f = 0; f < 8; ++f) offen.push_back(oeffne_im_takt(f));
  auto zuviel = oeffne_im_takt(8);
  EXPECT_TRUE(wird_gestoppt(zuviel));
  for (auto& s : offen) EXPECT_FALSE(s.gestoppt_code());

  // One ends: once its reader is gone a new stream is read again.
  (void)offen[0].beende();
  bool angenommen = false;
  for (uint64_t f = 9; f < 40 && !angenommen; ++f) {
    auto s = oeffne_im_takt(f);
    if (!versuche_zu_schreiben(s, einheiten()[0])) continue;  // still one reader too many
    ASSERT_TRUE(bis([&] { return bytes() > 0 || s.gestoppt_code().has_value(); }));
    angenommen = bytes() > 0;
  }
  EXPECT_TRUE(angenommen);
}

TEST_F(Empfang, einheit_weit_hinter_der_gegenwart_springt_zum_naechsten_schluesselbild) {
  auto griff = starte_gast(1);
  // The sender's clock: microseconds since the test began, so arrival minus time stamp is the
  // path's delay alone while the sender keeps pace.
  const auto beginn = std::chrono::steady_clock::now();
  auto jetzt_us = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - beginn).count());
  };
  auto mit_zeit = [](Einheit e, uint64_t zeit) {
    e.zeit = zeit;
    return e;
  };
  auto alt = oeffne(Kopf{0, 0, Spur::Bildschirm});
  uint64_t zeit = 0;
  for (int i = 0; i < 4; ++i) {
    zeit = jetzt_us();
    schreibe(alt, mit_zeit(einheiten()[size_t(i)], zeit));
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(bis([&] { return bildschirmbilder() == 4; }));
  EXPECT_TRUE(anforderungen().empty());

  // The stream goes on 3 s behind (a receiver that stood still drains what queued meanwhile):
  // its reader stops it, a keyframe is asked for, and nothing of it is decoded any more.
  std::this_thread::sleep_for(3s);
  for (int i = 4; i < 8; ++i) (void)versuche_zu_schreiben(alt, mit_zeit(einheiten()[size_t(i)], zeit += 33'333));
  EXPECT_TRUE(wird_gestoppt(alt));
  std::vector<kivra_core::SchluesselbildAnfordern> bitten;
  ASSERT_TRUE(bis([&] {
    auto neu = anforderungen();
    bitten.insert(bitten.end(), neu.begin(), neu.end());
    return !bitten.empty();
  }));
  EXPECT_EQ(bitten[0], (kivra_core::SchluesselbildAnfordern{0, Spur::Bildschirm}));

  // A later stream that began during the backlog: stopped too.
  auto auch_alt = oeffne(Kopf{1, 0, Spur::Bildschirm});
  (void)versuche_zu_schreiben(auch_alt, mit_zeit(einheiten()[0], zeit + 100'000));
  EXPECT_TRUE(wird_gestoppt(auch_alt));
  // The keyframe of the present is shown, and the pictures after it.
  auto neu = oeffne(Kopf{2, 0, Spur::Bildschirm});
  schreibe(neu, mit_zeit(einheiten()[0], jetzt_us()));
  schreibe(neu, mit_zeit(einheiten()[1], jetzt_us()));
  ASSERT_TRUE(bis([&] { return bildschirmbilder() == 6; }));
  EXPECT_FALSE(neu.gestoppt_code());
  EXPECT_GE(verworfen(), 2u);

  // Once caught up the ordinary rules hold again: a pause with time stamps that keep pace with
  // the sender's clock is no backlog.
  std::this_thread::sleep_for(2s);
  schreibe(neu, mit_zeit(einheiten()[2], jetzt_us()));
  ASSERT_TRUE(bis([&] { return bildschirmbilder() == 7; }));
  EXPECT_FALSE(neu.gestoppt_code());
}

TEST_F(Empfang, spur_die_wiederkommt_fordert_ihr_erstes_schluesselbild_sofort_an) {
  auto griff = starte_gast(1);
  size_t summe = 0;
  // A keyframe makes the tile; with the tile removed the next unit finds no decoder and asks.
  auto bitte_ueber = [&](kivra_p2p::Sendestrom& s) {
    schreibe(s, einheiten()[0]);
    summe += nal_bytes(einheiten()[0]);
    ASSERT_TRUE(bis([&] { return kachelbilder(3) == 1; }));
    kivra_win::entferne_kachel(*buehne, 3);
    schreibe(s, einheiten()[1]);
    summe += nal_bytes(einheiten()[1]);
    ASSERT_TRUE(bis([&] { return bytes() == summe; }));
  };
  auto s = oeffne(Kopf{0, 3, Spur::Kamera});
  bitte_ueber(s);
  ASSERT_TRUE(bis([&] { return anforderungen().size() == 1; }));
  // The camera goes off and comes back within the second: the new track's first request is not
  // swallowed by the old one's limit.
  EXPECT_TRUE(griff.spur_weg(3, Spur::Kamera));
  auto wieder = oeffne(Kopf{0, 3, Spur::Kamera});
  bitte_ueber(wieder);
  EXPECT_TRUE(bis([&] { return anforderungen().size() == 1; }, 900ms)) << "die erste Bitte der neuen Spur fehlt";
}

// The host (true) or a guest (false) receiving a camera.
struct EmpfangRolle : Empfang, ::testing::WithParamInterface<bool> {};

TEST_P(EmpfangRolle, neu_gestartete_kamera_ohne_spurweg_zeigt_sofort_ihr_erstes_bild) {
  // The camera went off and on within the host's switch window, so no SpurWeg came: the new
  // encoder's first keyframe, on the next stream and with its clock back at 0, is shown at once
  // (taken for a backlog it waited out the skipping's 5 s) and reaches the others as a keyframe.
  auto mit_zeit = [](Einheit e, uint64_t zeit) {
    e.zeit = zeit;
    return e;
  };
  const bool gastgeber = GetParam();
  {
    kivra_laufzeit::Rundruf<Einheitszeiger> weiter(64);
    auto weitergereicht = weiter.abonniere();
    const uint16_t id = gastgeber ? 5 : 3;
    auto griff = gastgeber ? starte_gastgeber(id, weiter) : starte_gast(1);
    auto alt = oeffne(Kopf{0, id, Spur::Kamera});
    for (int i = 0; i < 3; ++i) schreibe(alt, mit_zeit(einheiten()[size_t(i)], 20'000'000 + uint64_t(i) * 33'333));
    ASSERT_TRUE(bis([&] { return kachelbilder(id) == 3; }));
    const uint32_t verworfen_vorher = verworfen();

    auto neu = oeffne(Kopf{1, id, Spur::Kamera});
    schreibe(neu, mit_zeit(einheiten()[0], 0));
    schreibe(neu, mit_zeit(einheiten()[1], 33'333));
    ASSERT_TRUE(bis([&] { return kachelbilder(id) == 5; }, 2s));
    EXPECT_EQ(verworfen(), verworfen_vorher);
    EXPECT_TRUE(anforderungen().empty());
    // A late unit of the old encoder's stream is dropped and its stream stopped.
    (void)versuche_zu_schreiben(alt, mit_zeit(einheiten()[3], 20'100'000));
    EXPECT_TRUE(wird_gestoppt(alt));
    EXPECT_FALSE(neu.gestoppt_code());
    if (gastgeber) {
      std::vector<bool> schluessel;
      for (auto r = weitergereicht.nimm(); r.hat_wert(); r = weitergereicht.nimm())
        if (auto* u = std::get_if<Einheitszeiger>(&*r)) schluessel.push_back((*u)->keyframe);
      EXPECT_EQ(schluessel, (std::vector<bool>{true, false, false, true, false}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rollen, EmpfangRolle, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "gastgeber" : "gast"); });

TEST_F(Empfang, gastkamera_weit_ueber_der_rate_wird_beim_gastgeber_gestoppt) {
  // A unit the host's camera bound drops makes the rest of its stream undecodable: the stream is
  // stopped where it comes in instead of read on and dropped, and the next keyframe's stream plays.
  kivra_laufzeit::Rundruf<Einheitszeiger> weiter(64);
  auto weitergereicht = weiter.abonniere();
  auto griff = starte_gastgeber(5, weiter);
  auto s = oeffne(Kopf{0, 5, Spur::Kamera});
  schreibe(s, einheiten()[0]);
  schreibe(s, einheiten()[1]);
  ASSERT_TRUE(bis([&] { return kachelbilder(5) == 2; }));
  Einheit riesig = einheiten()[2];
  std::vector<uint8_t> fueller(Kamerabremse::vorrat + 100'000, 0xff);
  fueller.front() = 12;  // filler data
  fueller.back() = 0x80;
  riesig.nalus.push_back(std::move(fueller));
  schreibe(s, riesig);
  EXPECT_TRUE(wird_gestoppt(s));
  EXPECT_EQ(verworfen(), 1u);

  auto danach = oeffne(Kopf{1, 5, Spur::Kamera});
  schreibe(danach, einheiten()[0]);
  schreibe(danach, einheiten()[1]);
  ASSERT_TRUE(bis([&] { return kachelbilder(5) == 4; }));
  EXPECT_FALSE(danach.gestoppt_code());
  size_t weiter_gegeben = 0;
  for (auto r = weitergereicht.nimm(); r.hat_wert(); r = weitergereicht.nimm()) ++weiter_gegeben;
  EXPECT_EQ(weiter_gegeben, 4u);
}

// A guest camera at the host: nothing but keyframes (true) or a real camera's (false).
struct EmpfangSchluesselbilder : Empfang, ::testing::WithParamInterface<bool> {};

TEST_P(EmpfangSchluesselbilder, gastkamera_aus_lauter_schluesselbildern_wird_beim_gastgeber_gestoppt) {
  // Every keyframe opens a stream. A camera that makes every unit one has the streams beyond the
  // host's bound stopped with nothing but their header read; a real camera's keyframes coming
  // together (its start, a requested one, a restart with a new encoder, the next requested one)
  // are all read.
  const bool flut = GetParam();
  const size_t anzahl = flut ? 30 : 4;
  const std::vector<uint64_t> kamera_ms = {20'000, 20'040, 0, 33};  // the sender's clock
  auto griff = starte_gastgeber(5, {});
  const auto beginn = std::chrono::steady_clock::now();
  auto jetzt_us = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - beginn).count());
  };
  // Each stream is either read (its keyframe decoded) or stopped. It is finished only after that:
  // a stop that comes once the stream is over and acknowledged does not reach the sender.
  size_t gestoppt = 0;
  for (size_t f = 0; f < anzahl; ++f) {
    Einheit e = einheiten()[0];
    e.zeit = flut ? jetzt_us() : kamera_ms[f] * 1000;
    const uint64_t gezeigt = kachelbilder(5);
    auto s = oeffne(Kopf{f, 5, Spur::Kamera});
    (void)versuche_zu_schreiben(s, std::move(e));  // false once stopped
    ASSERT_TRUE(bis([&] { return kachelbilder(5) > gezeigt || s.gestoppt_code().has_value(); })) << f;
    if (s.gestoppt_code()) ++gestoppt;
    (void)s.beende();
  }
  EXPECT_EQ(kachelbilder(5) + gestoppt, anzahl);
  const double sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
  if (!flut) {
    EXPECT_EQ(gestoppt, 0u);
    EXPECT_EQ(kachelbilder(5), anzahl);
    return;
  }
  EXPECT_LE(double(kachelbilder(5)), Strombremse::vorrat + Strombremse::stroeme_je_s * sekunden);
  EXPECT_GE(kachelbilder(5), uint64_t(Strombremse::vorrat));
  EXPECT_GT(gestoppt, 0u);
  // The track goes on with the next keyframe within the bound.
  std::this_thread::sleep_for(std::chrono::duration<double>(1.1 / Strombremse::stroeme_je_s));
  const uint64_t vorher = kachelbilder(5);
  auto danach = oeffne(Kopf{anzahl, 5, Spur::Kamera});
  Einheit e = einheiten()[0];
  e.zeit = jetzt_us();
  schreibe(danach, std::move(e));
  EXPECT_TRUE(bis([&] { return kachelbilder(5) == vorher + 1; }));
  EXPECT_FALSE(danach.gestoppt_code());
}

INSTANTIATE_TEST_SUITE_P(Kameras, EmpfangSchluesselbilder, ::testing::Values(true, false), [](const auto& info) {
  return std::string(info.param ? "nur_schluesselbilder" : "echte_kamera");
});

TEST(Strombremse, neue_stroeme_einer_gastkamera) {
  struct Fall {
    const char* was;
    std::vector<int> ms;  // when each new stream comes
    size_t genommen;
  };
  std::vector<int> jedes_bild, kamera;
  for (int i = 0; i < 150; ++i) jedes_bild.push_back(i * 1000 / 30);
  // 20 s of the real camera: its start, a keyframe every 2 s, one asked for by the host's decoder
  // every second from 5 s on, a restart with a new encoder right after a periodic one.
  for (int ms = 0; ms <= 20'000; ms += 2'000) kamera.push_back(ms);
  for (int ms = 5'000; ms <= 20'000; ms += 1'000) kamera.push_back(ms + 300);
  kamera.push_back(10'050);
  std::sort(kamera.begin(), kamera.end());
  const Fall faelle[] = {
      {"eine echte Kamera mit Anforderungen und Neustart", kamera, kamera.size()},
      // Four at once, then one each half second from 0.5 s to 4.5 s.
      {"jedes Bild ein Schlüsselbild, 5 s lang", jedes_bild, 13},
      {"ein Anfang, ein Neustart, eine Anforderung und ein regelmäßiges in einem Augenblick", {0, 10, 20, 30}, 4},
      {"eines mehr", {0, 10, 20, 30, 40}, 4},
  };
  for (const auto& f : faelle) {
    Strombremse b;
    const auto t0 = std::chrono::steady_clock::now();
    size_t genommen = 0;
    for (int ms : f.ms) genommen += b.nimmt(t0 + std::chrono::milliseconds(ms));
    EXPECT_EQ(genommen, f.genommen) << f.was;
  }
}

TEST(Spurtakt, neuer_kodierer_rueckstand_und_umordnung) {
  using U = Spurtakt::Urteil;
  struct Fall {
    int ms;  // arrival, receiver's clock
    uint64_t folge;
    bool keyframe;
    int zeit_ms;  // time stamp, sender's clock
    U urteil;
    const char* was;
  };
  const Fall faelle[] = {
      {0, 0, true, 10'000, U::Weiter, "das erste Schlüsselbild"},
      {33, 0, false, 10'033, U::Weiter, "ein Bild dazwischen"},
      {2'000, 1, true, 12'000, U::Weiter, "ein gewöhnliches Schlüsselbild im nächsten Strom"},
      {2'020, 2, true, 12'010, U::Weiter, "ein erbetenes gleich danach"},
      {2'030, 1, false, 12'005, U::Weiter, "ein spätes Bild des vorigen Stroms"},
      {2'040, 3, true, 11'900, U::Weiter, "ein neuer Strom ein wenig zurück: Umordnung, kein neuer Kodierer"},
      {2'050, 2, true, 11'000, U::Weiter, "weit zurück, aber kein neuer Strom"},
      {2'100, 4, true, 0, U::Neubeginn, "ein neuer Strom weit zurück: ein neuer Kodierer"},
      {2'133, 4, false, 33, U::Weiter, "seine Bilder zählen von dort an"},
      {2'140, 3, false, 11'950, U::Verwerfen, "ein spätes Bild des alten Kodierers"},
      {4'100, 5, true, 2'000, U::Weiter, "das nächste Schlüsselbild des neuen"},
      {6'000, 5, false, 2'200, U::Rueckstand, "ein Bild weit hinter der Gegenwart ist Rückstand, kein Neubeginn"},
      {6'033, 5, false, 2'233, U::Verwerfen, "danach wird übersprungen"},
      {6'100, 6, true, 6'000, U::Weiter, "bis ein Schlüsselbild der Gegenwart kommt"},
      {6'200, 7, true, 0, U::Neubeginn, "wieder ein neuer Kodierer"},
      {7'000, 7, false, 800, U::Weiter, "seine Bilder"},
      {9'000, 7, false, 1'000, U::Rueckstand, "zurückgefallen"},
      {9'100, 8, true, 0, U::Neubeginn, "ein neuer Kodierer beendet auch das Überspringen"},
  };
  Spurtakt t;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : faelle)
    EXPECT_EQ(t.pruefe(f.folge, f.keyframe, uint64_t(f.zeit_ms) * 1000, t0 + std::chrono::milliseconds(f.ms)), f.urteil)
        << f.was;
}

TEST(Kamerabremse, schluesselbilder_und_luecken_einer_gastkamera) {
  using U = Kamerabremse::Urteil;
  struct Fall {
    int ms;
    bool keyframe;
    size_t bytes;
    U urteil;
    const char* was;
    bool neubeginn = false;  // the receive side found a new encoder just before
  };
  const Fall faelle[] = {
      {0, true, 20'000, U::Weiter, "das erste Schlüsselbild"},
      {33, false, 5'000, U::Weiter, "ein Bild dazwischen"},
      {66, true, 20'000, U::OhneSchluessel, "zu bald nach dem letzten: im selben Strom weiter"},
      {600, true, 20'000, U::Weiter, "nach dem Abstand wieder ein eigener Strom"},
      {633, false, 400'000, U::Weg, "größer als der ganze Vorrat"},
      {666, false, 1'000, U::Weg, "nach einer Lücke nicht dekodierbar"},
      {700, true, 20'000, U::OhneSchluessel, "das Schlüsselbild nach der Lücke, noch im Abstand"},
      {733, false, 1'000, U::Weiter, "danach geht es weiter"},
      {800, true, 20'000, U::Weiter, "ein neuer Kodierer: sein Schlüsselbild bleibt eins", true},
      {900, true, 20'000, U::OhneSchluessel, "ein weiterer zu bald danach", true},
      {1'000, true, 20'000, U::OhneSchluessel, "ein gewöhnliches zu bald danach"},
  };
  Kamerabremse b;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : faelle) {
    const auto jetzt = t0 + std::chrono::milliseconds(f.ms);
    if (f.neubeginn) b.neubeginn(jetzt);
    EXPECT_EQ(b.pruefe(f.keyframe, f.bytes, jetzt), f.urteil) << f.was;
  }
}

TEST(Kamerabremse, weitergegebene_bytes_bleiben_beim_vorrat_und_der_rate) {
  // A camera of 100 kB units at 30 a second (24 Mbit/s), a keyframe every second, for 10 s.
  Kamerabremse b;
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t durch = 0, schluessel = 0;
  for (int i = 0; i < 300; ++i) {
    const bool keyframe = i % 30 == 0;
    const auto u = b.pruefe(keyframe, 100'000, t0 + std::chrono::milliseconds(i * 1000 / 30));
    if (u != Kamerabremse::Urteil::Weg) durch += 100'000;
    if (u == Kamerabremse::Urteil::Weiter && keyframe) ++schluessel;
  }
  EXPECT_LE(durch, Kamerabremse::vorrat + 10 * Kamerabremse::bytes_je_s);
  // Something gets through every second: a unit is dropped, never the whole camera.
  EXPECT_GE(durch, 10 * 100'000u);
  EXPECT_EQ(schluessel, 10u);
}

}  // namespace
}  // namespace kivra
