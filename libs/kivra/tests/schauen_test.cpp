// The viewer session against a host that speaks the meeting protocol by hand, over the real relay.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <kivra/sitzung.hpp>
#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/verbindung.hpp>

#include "net_test_hilfe.hpp"
#include "schauen.hpp"

namespace kivra {
namespace {

using namespace std::chrono_literals;
using kivra_core::Nachricht;
using kivra_laufzeit::Aufgabe;

// The event sink holds a bare pointer to this fixture and is called from the session, so each test
// waits for its session to end before it returns, and ereignisse is accessed under sperre.
struct Schauen : kivra_net::test::Geraete {
  std::mutex sperre;
  std::vector<Sitzungsereignis> ereignisse;

  Sitzungsparameter parameter(const kivra_net::Geraet& host) {
    Sitzungsparameter p;
    p.name = "Gast";
    p.buehne = kivra_win::neue_buehne();
    p.ticket = kivra_net::test::erfolg(*lz, kivra_net::erstelle_ticket(host));
    auto senke = [this](Sitzungsereignis e) {
      std::lock_guard l(sperre);
      ereignisse.push_back(std::move(e));
    };
    p.ereignissenke = std::make_shared<const std::function<void(Sitzungsereignis)>>(std::move(senke));
    return p;
  }
  void SetUp() override {
    Geraete::SetUp();
    ::setenv("KIVRA_OHNE_TON", "", 1);
  }
};

// Accepts one guest, reads its Vorstellung and hands back connection and control stream.
struct Handhost {
  kivra_net::Verbindung v;
  kivra_p2p::Sendestrom senden;
  // Optional because a reader can only be built once the guest's stream has been accepted.
  std::optional<kivra_net::Leser> leser;
  std::string gastname;
};

// The guest opens the control stream, so the host waits first for the connection, then for the
// stream, then for one message. If that message is not a Vorstellung, gastname stays empty and the
// caller's comparison fails.
Aufgabe<Handhost> nimm_gast(const kivra_net::Geraet& host) {
  Handhost h;
  auto v = co_await kivra_net::naechste_verbindung(host);
  h.v = std::move(**v);
  auto b = co_await h.v->nimm_bidi();
  h.senden = std::move(b->senden);
  h.leser.emplace(std::move(b->empfangen));
  auto n = co_await kivra_net::lies_nachricht(*h.leser);
  if (n && *n)
    if (auto* vs = std::get_if<kivra_core::Vorstellung>(&**n)) h.gastname = vs->name;
  co_return h;
}

// The host finishes its sending side without having sent a Willkommen. The session must report
// that as an error, not as a normal end.
TEST_F(Schauen, gastgeber_legt_vor_dem_willkommen_auf) {
  auto host = starte();
  auto gast = lz->starte(schaue_zu(parameter(host)));
  auto ablauf = [&]() -> Aufgabe<void> {
    auto h = co_await nimm_gast(host);
    EXPECT_EQ(h.gastname, "Gast");
    EXPECT_TRUE(h.senden.beende());
    // The host calls no close itself and keeps h alive while it waits, so the end seen here has to
    // come from the guest.
    auto ende = co_await kivra_laufzeit::mit_frist(10s, h.v->geschlossen());
    EXPECT_TRUE(ende);
  };
  kivra_net::test::fuehre_aus(*lz, ablauf());
  auto r = gast.warte_hoechstens(10s);
  // The outer layers must be set before the innermost value, the session's own result, can be
  // read. A timeout therefore fails here and is not mistaken for the expected error.
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((**r).error().voll(), "Gastgeber hat aufgelegt");
  schliesse(host);
}

TEST_F(Schauen, willkommen_nachrichten_und_ende_durch_den_gastgeber) {
  auto host = starte();
  auto gast = lz->starte(schaue_zu(parameter(host)));
  auto ablauf = [&]() -> Aufgabe<void> {
    auto h = co_await nimm_gast(host);
    // The guest is number 4 and its own row is sent too. Of the ids 0, 2 and 4 the tiles may show
    // 0 and 2, and after the Gegangen for 2 just 0 is left.
    const std::vector<Nachricht> willkommen = {
        kivra_core::Vorstellung{"Hanna"},  // either order completes the welcome
        kivra_core::Willkommen{4},
        kivra_core::Bildformat{640, 480, 30},
        kivra_core::Teilnehmer{0, false, true, "Hanna"},
        kivra_core::Teilnehmer{2, true, false, "Xaver"},
        kivra_core::Teilnehmer{4, false, false, "Gast"},
    };
    for (const auto& n : willkommen) {
      auto r = co_await kivra_net::schreibe_nachricht(h.senden, n);
      EXPECT_TRUE(r);
    }
    // Both timers fire at once: a Ping and a first Bericht without values.
    bool ping = false, bericht = false;
    // Ping and Bericht may come in either order with other messages between them, so the loop
    // reads on until both were seen. A timeout, a read error or the end of the stream leaves it
    // early, and the check below then fails.
    while (!(ping && bericht)) {
      auto n = co_await kivra_laufzeit::mit_frist(10s, kivra_net::lies_nachricht(*h.leser));
      if (!n || !*n || !**n) break;
      if (std::holds_alternative<kivra_core::Ping>(***n)) ping = true;
      if (auto* b = std::get_if<kivra_core::Bericht>(&***n)) {
        bericht = true;
        EXPECT_FALSE(b->verzoegerung);
      }
    }
    EXPECT_TRUE(ping && bericht);
    const Nachricht weg = kivra_core::Gegangen{2};
    (void)co_await kivra_net::schreibe_nachricht(h.senden, weg);
    // Gives the guest time to handle Gegangen before the goodbye; the check that the last tiles
    // hold one row depends on it.
    co_await kivra_laufzeit::schlafe(300ms);
    // This goodbye is what separates the orderly end from the hang-up in the test before: the
    // session returns success and its Ende event has beendet set.
    kivra_net::verabschiede(*h.v);
  };
  kivra_net::test::fuehre_aus(*lz, ablauf());
  auto r = gast.warte_hoechstens(10s);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(**r) << (**r ? "" : (**r).error().voll());

  std::lock_guard l(sperre);
  ASSERT_FALSE(ereignisse.empty());
  // Searches by position in the variant, where 1 is Zuschauen and 2 is Bildgroesse, so reordering
  // the alternatives breaks the calls below. The cast gives both returns the same type, which the
  // deduced return type requires.
  auto finde = [&](size_t art) {
    for (auto& e : ereignisse)
      if (e.index() == art) return &e;
    return static_cast<Sitzungsereignis*>(nullptr);
  };
  auto* zu = finde(1);
  ASSERT_TRUE(zu);
  EXPECT_EQ(std::get<ereignis::Zuschauen>(*zu).gastgeber, "Hanna");
  auto* groesse = finde(2);
  ASSERT_TRUE(groesse);
  EXPECT_EQ(std::get<ereignis::Bildgroesse>(*groesse).breite, 640);
  bool xaver_gesehen = false;
  for (auto& e : ereignisse) {
    if (auto* k = std::get_if<ereignis::Kacheln>(&e)) {
      for (auto& z : k->teilnehmer) {
        EXPECT_NE(z.id, 4) << "nie die eigene Zeile";
        EXPECT_FALSE(z.status.has_value());
        if (z.id == 2) xaver_gesehen = true;
      }
    }
  }
  EXPECT_TRUE(xaver_gesehen);
  auto* letzte_kacheln = static_cast<ereignis::Kacheln*>(nullptr);
  // Runs through to the end so that the last list wins, the one from after Xaver left.
  for (auto& e : ereignisse)
    if (auto* k = std::get_if<ereignis::Kacheln>(&e)) letzte_kacheln = k;
  ASSERT_TRUE(letzte_kacheln);
  ASSERT_EQ(letzte_kacheln->teilnehmer.size(), 1u);
  EXPECT_EQ(letzte_kacheln->teilnehmer[0].id, 0);
  // Ende must be the very last event; std::get throws if another one follows it. The count below
  // also rules out an earlier second one.
  auto& ende = std::get<ereignis::Ende>(ereignisse.back());
  EXPECT_TRUE(ende.beendet);
  size_t enden = 0;
  for (auto& e : ereignisse) enden += std::holds_alternative<ereignis::Ende>(e);
  EXPECT_EQ(enden, 1u);
  schliesse(host);
}

// A host that names made-up senders in its sound datagrams gets no mixer channel for them; a
// participant who left keeps none.
TEST_F(Schauen, ton_nur_von_angekuendigten_teilnehmern) {
  auto host = starte();
  auto gast = starte();
  kivra_net::Verbindung zum_gast, zum_host;
  auto verbinde = [&]() -> Aufgabe<void> {
    // Accepting has to be under way while the guest connects. Awaiting it here first would block
    // forever, because the connection is only made further down in the same coroutine.
    auto annahme = kivra_laufzeit::Vorhaben<kivra_net::Ergebnis<std::optional<kivra_net::Verbindung>>>(
        co_await asio::this_coro::executor, kivra_net::naechste_verbindung(host));
    auto ziel = kivra_p2p::Knotenadresse{host.id(), std::nullopt, host.endpunkt->direkte_adressen()};
    auto v = co_await gast.endpunkt->verbinde(ziel, "kivra/2");
    if (!v) throw std::runtime_error(v.error().voll());
    zum_host = *v;
    co_await annahme.ende();
    zum_gast = ***annahme.nimm();
  };
  kivra_net::test::fuehre_aus(*lz, verbinde());

  auto medien = std::make_shared<Medien>();
  medien->mischpult = std::make_shared<kivra_ton::Mischpult>();
  setze_eigene_id(*medien, 4);
  auto spiegel = std::make_shared<Spiegel>();
  // Filled before the receiver starts, so no lock is needed yet. Later changes to the list take
  // the lock, because the receiver is then running.
  for (const Nachricht& n : {Nachricht(kivra_core::Teilnehmer{0, false, true, "Hanna"}),
                             Nachricht(kivra_core::Teilnehmer{2, false, true, "Xaver"}),
                             Nachricht(kivra_core::Teilnehmer{4, false, true, "Gast"})})
    spiegel->liste.wende_nachricht_an(n);
  auto ton = lz->starte(empfange_ton_vom_gastgeber(zum_host, medien, spiegel));

  // One counter for all senders, so no two packets of the test carry the same sequence number.
  uint32_t folge = 0;
  auto sende = [&](uint16_t sender) {
    auto bytes = kivra_core::kodiere_tonpaket(kivra_core::Tonpaket{sender, folge++, 0, {1, 2, 3}});
    // A failed ASSERT leaves just this lambda; the test itself goes on and is marked as failed.
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(kivra_net::sende_datagramm(*zum_gast, std::move(*bytes)));
  };
  auto bis = [&](auto bedingung) {
    for (auto ende = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < ende;) {
      if (bedingung()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // Made-up and own ids first; the announced ones last, so once they are in, the rest was seen.
  for (uint16_t id : {uint16_t{4}, uint16_t{7}, uint16_t{1000}, uint16_t{65535}}) sende(id);
  for (uint16_t id = 100; id < 200; ++id) sende(id);
  // Datagrams can get lost, so both announced senders send again on each poll until the mixer has
  // a channel for each.
  ASSERT_TRUE(bis([&] {
    sende(0);
    sende(2);
    return medien->mischpult->sprecherzahl() >= 2;
  }));
  // Exactly two: the 104 packets sent before under the guest's own id and the unannounced ones
  // have left no channel behind.
  EXPECT_EQ(medien->mischpult->sprecherzahl(), 2u);

  // Xaver leaves, as the viewer handles Gegangen: the table first, then the channel.
  {
    std::lock_guard l(spiegel->sperre);
    spiegel->liste.wende_nachricht_an(kivra_core::Gegangen{2});
  }
  // In the other order, a packet arriving between the two steps would still find Xaver in the
  // table and could open his channel again.
  teilnehmer_gegangen(*medien, 2);
  sende(2);
  // A channel that must not appear cannot be polled for, so the late packet gets a fixed time to
  // arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(medien->mischpult->sprecherzahl(), 1u);

  // Closing from the host's side ends the receiver. It is awaited before the connections are
  // dropped and the devices closed, so it does not run on without them.
  zum_gast->schliesse(0, "tschuess");
  EXPECT_TRUE(ton.warte_hoechstens(10s));
  zum_gast.reset();
  zum_host.reset();
  schliesse(gast);
  schliesse(host);
}

}  // namespace
}  // namespace kivra
