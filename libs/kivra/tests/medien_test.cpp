// Local media with the synthetic camera and the real-time test sound device: microphone
// datagrams, mixing of the others' sound, camera units and preview tile, failures and stop.
#include "medien.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <thread>

#include <kivra/konsole.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_ton/tonkodierer.hpp>

#include "testton.hpp"

using namespace kivra;
using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;
using ::testing::HasSubstr;

namespace {

// The media's events as a shell prints them.
Ereignissenke konsole() {
  auto zeilen = std::make_shared<Konsolenzeilen>();
  return std::make_shared<const std::function<void(Sitzungsereignis)>>([zeilen](Sitzungsereignis e) {
    for (const auto& z : zeilen->zu(e).vor) std::fputs(z.c_str(), stdout);
    std::fflush(stdout);
  });
}

bool warte_bis(const std::function<bool()>& bedingung, Uhr::duration frist = 10s) {
  for (auto bis = Uhr::now() + frist; Uhr::now() < bis; std::this_thread::sleep_for(5ms))
    if (bedingung()) return true;
  return bedingung();
}

// The next item of a broadcast, skipping lag notices; nothing on timeout or close.
template <class T>
std::optional<T> naechstes(kivra_laufzeit::RundrufEmpfaenger<T>& rx, Uhr::duration frist = 10s) {
  for (auto bis = Uhr::now() + frist; Uhr::now() < bis;) {
    auto e = rx.empfange_hoechstens(bis - Uhr::now());
    if (!e.hat_wert()) return std::nullopt;
    if (auto* w = std::get_if<0>(&*e)) return *w;
  }
  return std::nullopt;
}

template <class T>
void leere(kivra_laufzeit::RundrufEmpfaenger<T>& rx) {
  while (rx.nimm().hat_wert()) {
  }
}

kivra_core::Tonpaket entpacke(const Tondatagramm& d) {
  auto p = kivra_core::dekodiere_tonpaket(*d);
  EXPECT_TRUE(p.has_value());
  return p ? *p : kivra_core::Tonpaket{};
}

std::unique_ptr<kivra_win::Kameraquelle> kleine_kamera() {
  kivra_win::SynthetischeKamera v;
  v.breite = 320;
  v.hoehe = 240;
  return kivra_win::synthetische_kamera(v);
}

class MedienTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KIVRA_OHNE_TON");
    quellen.kamera = [this] {
      ++kameras;
      return kamera_vorgabe ? kivra_win::synthetische_kamera(*kamera_vorgabe) : kleine_kamera();
    };
    quellen.tonwirt = &ton.wirt();
    setze_medienquellen(quellen);
  }
  void TearDown() override {
    setze_medienquellen({});
    unsetenv("KIVRA_OHNE_TON");
  }

  // Waits for the sound device's next few steps, so its open flags are fresh.
  void warte_schritte(uint64_t n) {
    const uint64_t ziel = ton.schritte() + n;
    ASSERT_TRUE(warte_bis([&] { return ton.schritte() >= ziel; }));
  }

  Testton ton{{600, 1000}, 440};
  Medienquellen quellen;
  std::atomic<int> kameras{0};
  std::optional<kivra_win::SynthetischeKamera> kamera_vorgabe;  // read by the camera thread only at a start
};

TEST_F(MedienTest, ohne_ton_druckt_die_zeile_und_oeffnet_kein_geraet) {
  setenv("KIVRA_OHNE_TON", "", 1);
  ::testing::internal::CaptureStdout();
  auto m = starte_medien(kivra_win::neue_buehne(), false, true, konsole());
  const std::string aus = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(aus, "Ton aus (KIVRA_OHNE_TON)\n");
  EXPECT_TRUE((*m)->echo_unterdrueckt);
  warte_schritte(3);
  EXPECT_FALSE(ton.eingabe_offen());
  EXPECT_FALSE(ton.ausgabe_offen());
}

TEST_F(MedienTest, mikrofon_sendet_eigene_pakete_lueckenlos_ueber_eine_pause) {
  auto m = starte_medien(kivra_win::neue_buehne(), false, false);
  ASSERT_TRUE(m.has_value()) << fmt::format("{:#}", m.error());
  Medien& medien = **m;
  EXPECT_FALSE(medien.echo_unterdrueckt);
  setze_eigene_id(medien, 3);
  auto rx = medien.tonpakete.abonniere();

  // Switched off from the start: frames are heard but nothing is sent.
  warte_schritte(5);
  EXPECT_TRUE(ton.eingabe_offen());
  EXPECT_TRUE(ton.ausgabe_offen());
  EXPECT_TRUE(rx.nimm().leer());

  std::vector<kivra_core::Tonpaket> pakete;
  auto sammle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto d = naechstes(rx);
      ASSERT_TRUE(d.has_value());
      pakete.push_back(entpacke(*d));
    }
  };
  setze_mikro(medien, true);
  EXPECT_TRUE(mikro_eingeschaltet(medien));
  sammle(8);
  setze_mikro(medien, false);
  // Frames heard before the switch may still come, a burst of them when the thread lagged
  // behind: they belong to the numbering, so they are kept, not drained.
  warte_schritte(5);
  for (auto e = rx.nimm(); e.hat_wert(); e = rx.nimm())
    if (auto* w = std::get_if<0>(&*e)) pakete.push_back(entpacke(*w));
  warte_schritte(8);
  EXPECT_TRUE(rx.nimm().leer()) << "switched-off microphone sent";
  const size_t vor_der_pause = pakete.size();
  setze_mikro(medien, true);
  sammle(8);

  ASSERT_EQ(pakete.front().folge, 0u);
  for (size_t i = 0; i < pakete.size(); ++i) {
    EXPECT_EQ(pakete[i].sender, 3u);
    EXPECT_EQ(pakete[i].folge, i) << "gap or repeat at packet " << i;
    EXPECT_FALSE(pakete[i].daten.empty());
    if (i) {
      EXPECT_GE(pakete[i].zeit, pakete[i - 1].zeit);
    }
  }
  // The pause shows in the send times, not in the numbers.
  EXPECT_GE(pakete[vor_der_pause].zeit - pakete[vor_der_pause - 1].zeit, 100'000u);
}

TEST_F(MedienTest, empfange_ton_mischt_die_anderen_und_nie_die_eigene_id) {
  ton.setze_ton(0);
  auto m = starte_medien(kivra_win::neue_buehne(), false, false);
  ASSERT_TRUE(m.has_value()) << fmt::format("{:#}", m.error());
  Medien& medien = **m;
  setze_eigene_id(medien, 5);

  auto eigener = kivra_ton::erzeuge_tonkodierer();
  auto fremder = kivra_ton::erzeuge_tonkodierer();
  ASSERT_TRUE(eigener && fremder);
  kivra_ton::Tonrahmen a{}, b{};
  uint64_t n = 0;
  auto naechster = Uhr::now();
  for (uint32_t folge = 0; folge < 70; ++folge) {
    for (size_t i = 0; i < a.size(); ++i, ++n) {
      const double t = static_cast<double>(n) / 48'000.0;
      a[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 600 * t));
      b[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * t));
    }
    auto pa = kivra_ton::kodiere_tonrahmen(*eigener, a);
    auto pb = kivra_ton::kodiere_tonrahmen(*fremder, b);
    ASSERT_TRUE(pa && pb);
    // The own id (5) is dropped; sender 0 is another participant here.
    empfange_ton(medien, kivra_core::Tonpaket{5, folge, folge * 20'000ull, *pa});
    empfange_ton(medien, kivra_core::Tonpaket{0, folge, folge * 20'000ull, *pb});
    naechster += 20ms;
    std::this_thread::sleep_until(naechster);
  }
  auto p = ton.pegel();
  EXPECT_EQ(medien.mischpult->sprecherzahl(), 1u);
  // A sine of amplitude 0.3 has 0.045; Opus and the jitter buffer's start leave most of it.
  EXPECT_GT(p[1000], 0.01);
  EXPECT_LT(p[600], p[1000] / 100) << "own sound reached the speaker";

  teilnehmer_gegangen(medien, 0);
  EXPECT_EQ(medien.mischpult->sprecherzahl(), 0u);
}

TEST_F(MedienTest, fehlendes_mikrofon_laesst_den_lautsprecher_spielen) {
  ton.wirt().eingabe.reset();
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  auto m = starte_medien(kivra_win::neue_buehne(), false, true);
  ASSERT_TRUE(m.has_value()) << fmt::format("{:#}", m.error());
  EXPECT_EQ(mitschnitt.suche("kivra_win::ton", "Kein Mikrofon: kein Gerät").size(), 1u);
  warte_schritte(10);
  EXPECT_TRUE(ton.ausgabe_offen()) << "speaker stopped with the missing microphone";
  stoppe_medien(**m);
  EXPECT_TRUE(warte_bis([&] { return !ton.ausgabe_offen(); }, 2s));
}

TEST_F(MedienTest, stoppe_medien_beendet_den_mikrofonfaden_schnell) {
  auto m = starte_medien(kivra_win::neue_buehne(), false, true);
  ASSERT_TRUE(m.has_value()) << fmt::format("{:#}", m.error());
  warte_schritte(3);
  ASSERT_TRUE(ton.eingabe_offen());
  const auto beginn = Uhr::now();
  stoppe_medien(**m);
  EXPECT_FALSE(mikro_eingeschaltet(**m));
  EXPECT_FALSE(kamera_eingeschaltet(**m));
  // About 100 ms plus a device step; the limit is generous for a loaded machine.
  EXPECT_TRUE(warte_bis([&] { return !ton.eingabe_offen() && !ton.ausgabe_offen(); }, 2s));
  EXPECT_LT(Uhr::now() - beginn, 1s);
}

TEST_F(MedienTest, kamera_liefert_einheiten_und_vorschau_bis_zum_ausschalten) {
  setenv("KIVRA_OHNE_TON", "", 1);
  auto buehne = kivra_win::neue_buehne();
  ::testing::internal::CaptureStdout();
  auto m = starte_medien(buehne, false, false);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m.has_value());
  Medien& medien = **m;
  setze_eigene_id(medien, 2);
  auto rx = medien.kamera_einheiten.abonniere();
  fordere_kamera_schluesselbild_an(medien);  // no camera yet: nothing to do

  schalte_kamera(medien, true);
  schalte_kamera(medien, true);  // already running: changes nothing
  EXPECT_TRUE(kamera_eingeschaltet(medien));
  auto erste = naechstes(rx);
  ASSERT_TRUE(erste && *erste);
  EXPECT_TRUE((*erste)->keyframe);
  ASSERT_TRUE(warte_bis([&] {
    auto k = kivra_win::finde_kachel(*buehne, 2);
    return k && k->bildzaehler.load() > 0;
  }));
  {
    std::lock_guard l(medien.kamera_kodierer.sperre);
    ASSERT_TRUE(medien.kamera_kodierer.kodierer);
    EXPECT_EQ(medien.kamera_kodierer.kodierer->einstellung().breite, 320u);
    EXPECT_EQ(medien.kamera_kodierer.kodierer->einstellung().hoehe, 240u);
    EXPECT_EQ(medien.kamera_kodierer.kodierer->einstellung().bitrate, 600'000u);
    EXPECT_EQ(medien.kamera_kodierer.kodierer->einstellung().fps, 30u);
    EXPECT_EQ(medien.kamera_kodierer.kodierer->einstellung().keyframe_abstand_s, 2.0);
  }
  // A keyframe on request, long before the 60-picture distance brings one. What a loaded
  // machine left waiting in the queue was encoded before the request.
  leere(rx);
  fordere_kamera_schluesselbild_an(medien);
  bool keyframe = false;
  for (int i = 0; i < 20 && !keyframe; ++i) {
    auto e = naechstes(rx);
    ASSERT_TRUE(e && *e);
    keyframe = (*e)->keyframe;
  }
  EXPECT_TRUE(keyframe);
  EXPECT_EQ(kameras.load(), 1);
  // The host's rate rule lowers the camera on a thin uplink: the running encoder at once, and
  // the encoder of the next start too.
  // A guest is told its rate by the host, which may ask anything: held within the rule's bounds.
  for (auto [gewuenscht, erwartet] :
       {std::pair<uint32_t, uint32_t>{0, 150'000}, {UINT32_MAX, 600'000}, {200'000, 200'000}}) {
    setze_kamerarate(medien, gewuenscht);
    std::lock_guard l(medien.kamera_kodierer.sperre);
    ASSERT_TRUE(medien.kamera_kodierer.kodierer);
    EXPECT_EQ(kivra_win::bitrate(*medien.kamera_kodierer.kodierer), erwartet) << gewuenscht;
  }

  schalte_kamera(medien, false);
  EXPECT_FALSE(kamera_eingeschaltet(medien));
  EXPECT_TRUE(warte_bis([&] { return kivra_win::finde_kachel(*buehne, 2) == nullptr; }));
  {
    std::lock_guard l(medien.kamera_kodierer.sperre);
    EXPECT_FALSE(medien.kamera_kodierer.kodierer);
  }
  fordere_kamera_schluesselbild_an(medien);

  // On again: a new camera and a new encoder, starting with a keyframe.
  leere(rx);
  schalte_kamera(medien, true);
  auto wieder = naechstes(rx);
  ASSERT_TRUE(wieder && *wieder);
  EXPECT_TRUE((*wieder)->keyframe);
  EXPECT_EQ(kameras.load(), 2);
  EXPECT_TRUE(warte_bis([&] { return kivra_win::finde_kachel(*buehne, 2) != nullptr; }));
  {
    std::lock_guard l(medien.kamera_kodierer.sperre);
    ASSERT_TRUE(medien.kamera_kodierer.kodierer);
    EXPECT_EQ(medien.kamera_kodierer.kodierer->einstellung().bitrate, 200'000u);
  }

  stoppe_medien(medien);
  EXPECT_FALSE(kamera_eingeschaltet(medien));
  EXPECT_TRUE(warte_bis([&] { return kivra_win::finde_kachel(*buehne, 2) == nullptr; }));
  fordere_kamera_schluesselbild_an(medien);
}

TEST_F(MedienTest, kamera_die_nicht_startet_steht_wieder_auf_aus) {
  setenv("KIVRA_OHNE_TON", "", 1);
  struct Fall {
    const char* name;
    kivra_win::SynthetischeKamera kamera;
    const char* zeile;
  };
  kivra_win::SynthetischeKamera zu;
  zu.oeffnungsfehler = "keine Kamera gefunden";
  kivra_win::SynthetischeKamera leer;  // pictures of size 0 × 0: no encoder takes them
  leer.breite = 0;
  leer.hoehe = 0;
  const Fall faelle[] = {
      {"Kamera", zu, "Kamera geht nicht: "},
      {"Kodierer", leer, "Kamera-Kodierer geht nicht: Encoder lehnt das Bildformat ab"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    std::atomic<int> aus_gemeldet{0};  // outlives the Medien, whose camera thread counts it
    auto buehne = kivra_win::neue_buehne();
    ::testing::internal::CaptureStdout();
    auto m = starte_medien(buehne, false, false, konsole());
    ASSERT_TRUE(m.has_value());
    Medien& medien = **m;
    medien.bei_kamera_aus = [&] { ++aus_gemeldet; };
    kamera_vorgabe = f.kamera;
    schalte_kamera(medien, true);
    const bool gemeldet = warte_bis([&] { return aus_gemeldet.load() == 1; });
    const std::string aus = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gemeldet);
    EXPECT_FALSE(kamera_eingeschaltet(medien));
    EXPECT_THAT(aus, HasSubstr(f.zeile));
    if (std::string(f.name) == "Kamera") {
      EXPECT_THAT(aus, HasSubstr("keine Kamera gefunden\n"));
    }
    EXPECT_EQ(kivra_win::finde_kachel(*buehne, 0), nullptr);

    // The camera thread is idle again and takes the next command.
    kamera_vorgabe.reset();
    auto rx = medien.kamera_einheiten.abonniere();
    schalte_kamera(medien, true);
    auto e = naechstes(rx);
    ASSERT_TRUE(e && *e);
    EXPECT_TRUE(kamera_eingeschaltet(medien));
    EXPECT_EQ(aus_gemeldet.load(), 1);
  }
}

}  // namespace
