// The host session against guests that speak the meeting protocol by hand, over the real relay.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include <asio/this_coro.hpp>

#include <kivra/konsole.hpp>
#include <kivra/sitzung.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/verbindung.hpp>

#include "net_test_hilfe.hpp"
#include "teilen.hpp"
#include <kivra_testhilfe/xvfb.hpp>

namespace kivra {
namespace {

using kivra_testhilfe::Xvfb;

using namespace std::chrono_literals;
using kivra_core::Nachricht;
using kivra_laufzeit::Aufgabe;
using kivra_laufzeit::Ergebnis;

struct Handgast {
  kivra_net::Geraet geraet;
  kivra_net::Verbindung v;
  kivra_p2p::Sendestrom senden;
  std::optional<kivra_net::Leser> leser;
};

Aufgabe<Handgast> verbinde(const kivra_net::Ticket& t) {
  Handgast g;
  g.geraet = std::move(*co_await kivra_net::starte_geraet(kivra_net::Modus::Internet));
  auto v = co_await kivra_net::stelle_verbindung_her(g.geraet, t);
  EXPECT_TRUE(v) << (v ? "" : v.error().voll());
  g.v = std::move(*v);
  auto b = co_await g.v->oeffne_bidi();
  g.senden = std::move(b->senden);
  g.leser.emplace(std::move(b->empfangen));
  co_return g;
}

Aufgabe<void> schreibe(Handgast& g, Nachricht n) {
  auto r = co_await kivra_net::schreibe_nachricht(g.senden, n);
  EXPECT_TRUE(r);
}

// The next message other than the media ones (Pong once the screen encoder runs, keyframe
// requests for the guests' cameras); none after 5 s or at the end of the stream.
Aufgabe<std::optional<Nachricht>> lies(Handgast& g) {
  for (;;) {
    auto r = co_await kivra_laufzeit::mit_frist(5s, kivra_net::lies_nachricht(*g.leser));
    if (!r || !*r || !**r) co_return std::nullopt;
    if (std::holds_alternative<kivra_core::Pong>(***r) ||
        std::holds_alternative<kivra_core::SchluesselbildAnfordern>(***r))
      continue;
    co_return std::move(***r);
  }
}

// The next keyframe request the host passes to this guest; none within `frist`.
Aufgabe<std::optional<kivra_core::SchluesselbildAnfordern>> naechste_bitte(Handgast& g,
                                                                           std::chrono::milliseconds frist) {
  const auto ende = std::chrono::steady_clock::now() + frist;
  for (;;) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - std::chrono::steady_clock::now());
    if (rest <= 0ms) co_return std::nullopt;
    auto r = co_await kivra_laufzeit::mit_frist(rest, kivra_net::lies_nachricht(*g.leser));
    if (!r || !*r || !**r) co_return std::nullopt;
    if (auto* b = std::get_if<kivra_core::SchluesselbildAnfordern>(&***r)) co_return *b;
  }
}

struct Teilen : kivra_net::test::Geraete {
  std::mutex sperre;
  std::vector<Sitzungsereignis> ereignisse;
  kivra_laufzeit::Wache<kivra_ordner::Ordnerwahl> ordnerwahl{kivra_ordner::Ordnerwahl{}};
  Sitzungsparameter parameter() {
    Sitzungsparameter p;
    p.name = "Host";
    p.buehne = kivra_win::neue_buehne();
    // The console lines too, as a shell prints them.
    auto senke = [this, konsole = std::make_shared<Konsolenzeilen>()](Sitzungsereignis e) {
      const auto zeilen = konsole->zu(e);
      for (const auto& z : zeilen.vor) std::fputs(z.c_str(), stdout);
      for (const auto& z : zeilen.nach) std::fputs(z.c_str(), stdout);
      std::fflush(stdout);
      std::lock_guard l(sperre);
      ereignisse.push_back(std::move(e));
    };
    p.ereignissenke = std::make_shared<const std::function<void(Sitzungsereignis)>>(std::move(senke));
    // As the shell does: the folder choices' channel, with no folder chosen.
    p.ordnerwahl = ordnerwahl.abonniere();
    return p;
  }
  // The host, sharing a screen server of its own without sound, and the ticket of its invitation.
  Xvfb x;
  kivra_laufzeit::Stoppsignal stopp;
  std::optional<kivra_laufzeit::Griff<kivra_laufzeit::Ergebnis<void>>> host;
  kivra_net::Ticket ticket;
  std::optional<std::chrono::milliseconds> vorstellungsfrist;  // the host's, when set
  void starte_gastgeber() {
    ASSERT_TRUE(x.starte("1280x720x24"));
    ::setenv("DISPLAY", x.anzeige().c_str(), 1);
    ::setenv("KIVRA_OHNE_TON", "", 1);
    auto p = parameter();
    if (vorstellungsfrist) p.vorstellungsfrist = *vorstellungsfrist;
    stopp = p.stoppsignal;
    host.emplace(lz->starte(teile_bildschirm(std::move(p))));
    auto text = einladung();
    ASSERT_TRUE(text);
    ticket = *kivra_net::finde_ticket(*text);
  }
  std::optional<std::string> einladung() {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard l(sperre);
        for (auto& e : ereignisse)
          if (auto* x = std::get_if<ereignis::Einladung>(&e)) return x->text;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
};

TEST_F(Teilen, vorstellung_zuerst_willkommen_in_reihenfolge_angebote_nur_vom_eigenen_geraet) {
  testing::internal::CaptureStdout();
  ASSERT_NO_FATAL_FAILURE(starte_gastgeber());

  auto ablauf = [&]() -> Aufgabe<void> {
    // A peer whose first message is no Vorstellung is cut off and gets no id.
    auto stumm = co_await verbinde(ticket);
    {
      Nachricht n_ = kivra_core::Ping{1};
      co_await schreibe(stumm, std::move(n_));
    }
    auto ende = co_await kivra_laufzeit::mit_frist(10s, stumm.v->geschlossen());
    EXPECT_TRUE(ende);

    auto anna = co_await verbinde(ticket);
    {
      Nachricht n_ = kivra_core::Vorstellung{"Anna"};
      co_await schreibe(anna, std::move(n_));
    }
    std::vector<Nachricht> erwartet = {
        kivra_core::Willkommen{1}, kivra_core::Vorstellung{"Host"}, kivra_core::Bildformat{1280, 720, 30},
        kivra_core::Teilnehmer{0, false, false, "Host"}, kivra_core::Teilnehmer{1, false, false, "Anna"}};
    for (auto& n : erwartet) {
      auto m_ = co_await lies(anna);
      EXPECT_EQ(m_, n);
    }

    auto bert = co_await verbinde(ticket);
    {
      Nachricht n_ = kivra_core::Vorstellung{"Bert"};
      co_await schreibe(bert, std::move(n_));
    }
    for (int i = 0; i < 3; ++i) (void)co_await lies(bert);
    {
      auto m_ = co_await lies(bert);
      EXPECT_EQ(m_, (Nachricht{kivra_core::Teilnehmer{0, false, false, "Host"}}));
    }
    {
      auto m_ = co_await lies(bert);
      EXPECT_EQ(m_, (Nachricht{kivra_core::Teilnehmer{1, false, false, "Anna"}}));
    }
    {
      auto m_ = co_await lies(bert);
      EXPECT_EQ(m_, (Nachricht{kivra_core::Teilnehmer{2, false, false, "Bert"}}));
    }
    {
      auto m_ = co_await lies(anna);
      EXPECT_EQ(m_, (Nachricht{kivra_core::Teilnehmer{2, false, false, "Bert"}}));
    }

    std::array<uint8_t, 32> hash{};
    hash[0] = 7;
    // Anna names Bert's device: refused, so she does not become a folder member either.
    {
      Nachricht n_ = kivra_core::Ordnerangebot{9, bert.geraet.id(), hash};
      co_await schreibe(anna, std::move(n_));
    }
    {
      Nachricht n_ = kivra_core::Ordnerangebot{2, bert.geraet.id(), hash};
      co_await schreibe(bert, std::move(n_));
    }
    // Now Anna with her own device: she learns Bert's stored offer, Bert learns hers.
    {
      Nachricht n_ = kivra_core::Ordnerangebot{1, anna.geraet.id(), hash};
      co_await schreibe(anna, std::move(n_));
    }
    {
      auto m_ = co_await lies(anna);
      EXPECT_EQ(m_, (Nachricht{kivra_core::Ordnerangebot{2, bert.geraet.id(), hash}}));
    }
    {
      auto m_ = co_await lies(bert);
      EXPECT_EQ(m_, (Nachricht{kivra_core::Ordnerangebot{1, anna.geraet.id(), hash}}));
    }

    // Anna leaves: Bert sees her offer withdrawn, then her departure.
    {
      Nachricht n_ = kivra_core::Abschied{};
      co_await schreibe(anna, std::move(n_));
    }
    {
      auto m_ = co_await lies(bert);
      EXPECT_EQ(m_, (Nachricht{kivra_core::Ordnerangebot{1, anna.geraet.id(), std::nullopt}}));
    }
    {
      auto m_ = co_await lies(bert);
      EXPECT_EQ(m_, (Nachricht{kivra_core::Gegangen{1}}));
    }

    // The host ends: Bert's connection closes with the goodbye reason.
    stopp.melde();
    auto bert_ende = co_await kivra_laufzeit::mit_frist(10s, bert.v->geschlossen());
    EXPECT_TRUE(bert_ende);
    if (bert_ende) {
      EXPECT_EQ(bert_ende->art, kivra_p2p::Verbindungsende::Art::Anwendung);
      EXPECT_EQ(bert_ende->grund, "tschuess");
    }
    co_await kivra_net::schliesse_geraet(stumm.geraet);
    co_await kivra_net::schliesse_geraet(anna.geraet);
    co_await kivra_net::schliesse_geraet(bert.geraet);
  };
  kivra_net::test::fuehre_aus(*lz, ablauf(), 60s);
  auto r = host->warte_hoechstens(10s);
  const std::string aus = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_NE(aus.find("Gast getrennt: Gegenseite hat sich nicht vorgestellt\n"), std::string::npos) << aus;
  EXPECT_NE(aus.find("Anna ist da ("), std::string::npos);
  EXPECT_NE(aus.find("Anna ist gegangen\n"), std::string::npos);
  EXPECT_EQ(aus.substr(aus.size() - std::string("\nTeilen beendet\n").size()), "\nTeilen beendet\n");
  std::lock_guard l(sperre);
  for (auto& e : ereignisse) {
    EXPECT_FALSE(std::holds_alternative<ereignis::Ende>(e));
    if (auto* k = std::get_if<ereignis::Kacheln>(&e)) {
      for (auto& z : k->teilnehmer) EXPECT_NE(z.id, 0);
    }
  }
}

TEST_F(Teilen, wer_sich_nicht_vorstellt_wird_nach_der_frist_getrennt) {
  testing::internal::CaptureStdout();
  vorstellungsfrist = 1s;
  ASSERT_NO_FATAL_FAILURE(starte_gastgeber());

  auto ablauf = [&]() -> Aufgabe<void> {
    // No control stream at all: the host never sees a stream of it.
    kivra_net::Geraet ohne = std::move(*co_await kivra_net::starte_geraet(kivra_net::Modus::Internet));
    auto v = co_await kivra_net::stelle_verbindung_her(ohne, ticket);
    EXPECT_TRUE(v);
    if (v) {
      auto ende = co_await kivra_laufzeit::mit_frist(15s, (*v)->geschlossen());
      EXPECT_TRUE(ende) << "ohne Steuerstrom";
    }
    // A control stream with half a message: the same limit, counted from the connection.
    auto halb = co_await verbinde(ticket);
    const std::vector<uint8_t> ein_byte{2};  // the frame's first byte, then nothing
    auto geschrieben = co_await halb.senden.schreibe_alles(ein_byte);
    EXPECT_TRUE(geschrieben);
    auto ende = co_await kivra_laufzeit::mit_frist(15s, halb.v->geschlossen());
    EXPECT_TRUE(ende) << "mit halber Vorstellung";
    stopp.melde();
    co_await kivra_net::schliesse_geraet(ohne);
    co_await kivra_net::schliesse_geraet(halb.geraet);
  };
  kivra_net::test::fuehre_aus(*lz, ablauf(), 60s);
  auto r = host->warte_hoechstens(10s);
  const std::string aus = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_NE(aus.find("Gast getrennt: Gegenseite hat sich nicht vorgestellt\n"), std::string::npos) << aus;
}

// Many guests asking for one source at random moments: the keyframes their requests cause are at
// least a second apart, and every request is served by one within a second.
TEST(Schluesselbildtakt, hoechstens_eines_je_sekunde_und_jede_bitte_bald_bedient) {
  using Zeit = Schluesselbildtakt::Zeit;
  Schluesselbildtakt takt;
  const Medienquelle bildschirm{0, kivra_core::Spur::Bildschirm}, kamera{2, kivra_core::Spur::Kamera};
  const Zeit t0 = std::chrono::steady_clock::now();
  std::mt19937 zufall(35);
  std::uniform_int_distribution<int> abstand_ms(0, 400);
  std::vector<Zeit> geplant;
  Zeit t = t0;
  for (int i = 0; i < 200; ++i) {
    t += std::chrono::milliseconds(abstand_ms(zufall));
    const auto w = takt.plane(bildschirm, t);
    if (w) {
      EXPECT_GE(*w, t);
      if (!geplant.empty()) {
        EXPECT_GE(*w - geplant.back(), Schluesselbildtakt::abstand) << i;
      }
      geplant.push_back(*w);
    } else {
      ASSERT_FALSE(geplant.empty());
      EXPECT_GT(geplant.back(), t) << i << ": keines geplant, das diese Bitte bedient";
    }
    EXPECT_LE(geplant.back() - t, Schluesselbildtakt::abstand) << i;
  }
  // Requests came about five times a second; the keyframes about once (the last one up to a
  // second after the last request).
  const double sekunden = std::chrono::duration<double>(t - t0).count();
  EXPECT_LE(double(geplant.size()), sekunden + 2.0);
  EXPECT_GE(double(geplant.size()), sekunden - 1.0);
  // Each source has its own bound, and one that ended starts at once when it comes back.
  EXPECT_EQ(takt.plane(kamera, t), t);
  EXPECT_EQ(takt.plane(kamera, t + 100ms), t + 1s);
  takt.vergiss(kamera);
  EXPECT_EQ(takt.plane(kamera, t + 200ms), t + 200ms);
}

TEST(Bittenbremse, eine_bitte_je_quelle_und_sekunde_bis_die_quelle_endet) {
  Bittenbremse b;
  const auto t = std::chrono::steady_clock::now();
  const Medienquelle kamera{1, kivra_core::Spur::Kamera}, bildschirm{0, kivra_core::Spur::Bildschirm};
  EXPECT_TRUE(b.darf(kamera, t));
  EXPECT_FALSE(b.darf(kamera, t + 999ms));
  EXPECT_TRUE(b.darf(bildschirm, t + 999ms)) << "jede Quelle für sich";
  // The camera went off and comes back within the second: its first request goes through.
  b.vergiss(kamera);
  EXPECT_TRUE(b.darf(kamera, t + 999ms));
  EXPECT_FALSE(b.darf(kamera, t + 1500ms));
  EXPECT_FALSE(b.darf(bildschirm, t + 1500ms)) << "die andere Quelle behält ihre Grenze";
  EXPECT_TRUE(b.darf(kamera, t + 2s));
}

TEST_F(Teilen, bitte_um_eine_kamera_die_wiederkommt_geht_gleich_durch) {
  ASSERT_NO_FATAL_FAILURE(starte_gastgeber());

  auto ablauf = [&]() -> Aufgabe<void> {
    auto anna = co_await verbinde(ticket);
    {
      Nachricht n_ = kivra_core::Vorstellung{"Anna"};
      co_await schreibe(anna, std::move(n_));
    }
    for (int i = 0; i < 5; ++i) (void)co_await lies(anna);
    {
      Nachricht n_ = kivra_core::Schalter{true, false};
      co_await schreibe(anna, std::move(n_));
    }
    auto bert = co_await verbinde(ticket);
    {
      Nachricht n_ = kivra_core::Vorstellung{"Bert"};
      co_await schreibe(bert, std::move(n_));
    }
    for (int i = 0; i < 6; ++i) (void)co_await lies(bert);
    // The host's own send loop to Bert asks Anna once when it starts; then it is quiet. That
    // request was Bert's: his own waits out its second.
    while (co_await naechste_bitte(anna, 500ms)) {
    }
    co_await kivra_laufzeit::schlafe(Bittenbremse::abstand);
    const kivra_core::SchluesselbildAnfordern bitte{1, kivra_core::Spur::Kamera};
    {
      Nachricht n_ = bitte;
      co_await schreibe(bert, std::move(n_));
    }
    {
      auto b_ = co_await naechste_bitte(anna, 2s);
      EXPECT_EQ(b_, bitte);
    }
    // Anna's camera goes off and on again within the second; Bert asks for its first keyframe.
    {
      Nachricht n_ = kivra_core::Schalter{false, false};
      co_await schreibe(anna, std::move(n_));
    }
    {
      auto m_ = co_await lies(bert);
      EXPECT_EQ(m_, (Nachricht{kivra_core::Teilnehmer{1, false, false, "Anna"}}));
    }
    {
      Nachricht n_ = kivra_core::Schalter{true, false};
      co_await schreibe(anna, std::move(n_));
    }
    {
      auto m_ = co_await lies(bert);
      EXPECT_EQ(m_, (Nachricht{kivra_core::Teilnehmer{1, true, false, "Anna"}}));
    }
    {
      Nachricht n_ = bitte;
      co_await schreibe(bert, std::move(n_));
    }
    {
      auto b_ = co_await naechste_bitte(anna, 2s);
      EXPECT_EQ(b_, bitte) << "die erste Bitte nach dem Wiederkommen fehlt";
    }
    // The limit itself still holds.
    {
      Nachricht n_ = bitte;
      co_await schreibe(bert, std::move(n_));
    }
    {
      auto b_ = co_await naechste_bitte(anna, 300ms);
      EXPECT_FALSE(b_);
    }

    stopp.melde();
    (void)co_await kivra_laufzeit::mit_frist(10s, bert.v->geschlossen());
    co_await kivra_net::schliesse_geraet(anna.geraet);
    co_await kivra_net::schliesse_geraet(bert.geraet);
  };
  kivra_net::test::fuehre_aus(*lz, ablauf(), 60s);
  auto r = host->warte_hoechstens(10s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace kivra
