/*
 * Runs the stream and datagram helpers over a real connection between two endpoints on one
 * runtime. The fixture connects a to b and keeps both ends, ab and ba; each test writes raw bytes
 * or whole messages on ab and checks what the readers on ba report. Work happens in coroutines
 * that capture locals by reference, so each is run to its end by fuehre_aus before its results are
 * looked at.
 */
#include <gtest/gtest.h>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/verbindung.hpp>

#include "net_test_hilfe.hpp"

using namespace kivra_net;
using kivra_laufzeit::Aufgabe;
namespace protokoll = kivra_laufzeit::protokoll;
using Bytes = std::vector<uint8_t>;

namespace {

struct Stroeme : test::Geraete {
  Geraet a, b;
  Verbindung ab, ba;  // a's and b's ends of one connection

  void SetUp() override {
    test::Geraete::SetUp();
    a = starte();
    b = starte();
    auto ziel = kivra_p2p::Knotenadresse{b.id(), std::nullopt, b.endpunkt->direkte_adressen()};
    auto verbinde = [&]() -> Aufgabe<void> {
      // Accepting is handed to its own task before a connects. Awaiting it directly would wait for
      // a connection that nobody has opened yet.
      auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(co_await asio::this_coro::executor,
                                                                                   naechste_verbindung(b));
      auto v = co_await a.endpunkt->verbinde(ziel, "kivra/2");
      if (!v) throw std::runtime_error(v.error().voll());
      ab = *v;
      co_await annahme.ende();
      // The stars strip what nimm returns, then the Ergebnis, then the optional around the
      // connection.
      ba = ***annahme.nimm();
    };
    test::fuehre_aus(*lz, verbinde());
  }
  void TearDown() override {
    // Both handles go before their endpoints close. googletest calls TearDown even when SetUp
    // threw, hence the checks for endpoints that never started.
    ab.reset();
    ba.reset();
    if (a.endpunkt) schliesse(a);
    if (b.endpunkt) schliesse(b);
  }

  // Sends the pieces on a fresh stream (finishing it when asked) and reads messages on the other side.
  std::vector<std::string> lies_alle(std::vector<Bytes> stuecke, bool beenden, int hoechstens = 4) {
    std::vector<std::string> ergebnisse;
    auto ablauf = [&]() -> Aufgabe<void> {
      auto s = co_await ab->oeffne_uni();
      if (!s) throw std::runtime_error(s.error().voll());
      for (auto& st : stuecke) {
        auto w = co_await s->schreibe_alles(st);
        if (!w) throw std::runtime_error(w.error().voll());
      }
      if (beenden) (void)s->beende();
      auto e = co_await ba->nimm_uni();
      if (!e) throw std::runtime_error(e.error().voll());
      Leser leser(std::move(*e));
      // The limit matters for a stream left open: after the last message another read would wait
      // without end.
      for (int i = 0; i < hoechstens; ++i) {
        auto n = co_await lies_nachricht(leser);
        if (!n) {
          ergebnisse.push_back("Fehler: " + n.error().voll());
          break;
        }
        // An empty optional is a clean end on a message boundary; an end inside a message arrives
        // as an error above.
        if (!*n) {
          ergebnisse.push_back("Ende");
          break;
        }
        ergebnisse.push_back(std::holds_alternative<kivra_core::Ping>(**n) ? "Ping" : "anders");
      }
      // A stream kept open is finished only after reading, so whatever was read cannot have
      // depended on the end.
      if (!beenden) (void)s->beende();
    };
    test::fuehre_aus(*lz, ablauf());
    return ergebnisse;
  }
};

Bytes ping_bytes(uint64_t t) { return *kivra_core::kodiere_nachricht(kivra_core::Ping{t}); }

}  // namespace

TEST_F(Stroeme, leser_randfaelle) {
  Bytes p = ping_bytes(7);
  Bytes zwei = p;
  zwei.insert(zwei.end(), p.begin(), p.end());
  std::vector<Bytes> einzeln;
  // One write per byte: the reader must join pieces and not take a write for a message.
  for (uint8_t byte : p) einzeln.push_back({byte});
  Bytes halb(p.begin(), p.begin() + 3);

  using V = std::vector<std::string>;
  EXPECT_EQ(lies_alle({p}, true), (V{"Ping", "Ende"}));
  EXPECT_EQ(lies_alle({}, true), (V{"Ende"}));
  EXPECT_EQ(lies_alle({zwei}, true), (V{"Ping", "Ping", "Ende"}));
  EXPECT_EQ(lies_alle(einzeln, true), (V{"Ping", "Ende"}));
  EXPECT_EQ(lies_alle({halb}, true), (V{"Fehler: Stream endet mitten in einer Nachricht"}));
  // A wrong version byte is an error at once, before the rest of the header and without an end.
  auto r = lies_alle({Bytes{3}}, false, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rfind("Fehler: ", 0), 0u);
}

TEST_F(Stroeme, leeres_nalu_schreibt_nichts_und_kaputte_datagramme_werden_uebersprungen) {
  auto ablauf = [&]() -> Aufgabe<void> {
    auto s = co_await ab->oeffne_uni();
    kivra_core::Einheit leer;
    leer.nalus.push_back({});
    // A unit whose only NALU is empty must be refused before any byte reaches the stream, which
    // the send buffer count confirms.
    auto w = co_await schreibe_medienrahmen(*s, kivra_core::Medienrahmen(std::move(leer)));
    EXPECT_FALSE(w);
    EXPECT_EQ(ab->statistik().sende_gepuffert_bytes, 0u);

    Bytes sechzehn = {2, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
    Bytes falsch = sechzehn;
    falsch[0] = 3;
    falsch.push_back(0xAB);
    EXPECT_TRUE(sende_datagramm(*ab, sechzehn));
    EXPECT_TRUE(sende_datagramm(*ab, falsch));
    kivra_core::Tonpaket gut{5, 6, 7, {1, 2, 3}};
    EXPECT_TRUE(sende_tonpaket(*ab, gut));
    // One call has to pass over both broken datagrams and return the good packet behind them.
    auto p = co_await naechstes_tonpaket(*ba);
    EXPECT_TRUE(p);
    if (p) {
      EXPECT_EQ(p->sender, 5);
      EXPECT_EQ(p->daten, (Bytes{1, 2, 3}));
    }
  };
  // Set up before the run so that it catches the log lines; one is expected for each dropped
  // datagram.
  protokoll::Mitschnitt mit;
  test::fuehre_aus(*lz, ablauf());
  int verworfen = 0;
  for (auto& e : mit.ereignisse())
    if (e.ziel == "kivra_net" && e.nachricht.rfind("Datagramm verworfen: ", 0) == 0) ++verworfen;
  EXPECT_EQ(verworfen, 2);
}

TEST_F(Stroeme, waehle_nachricht_meldet_das_ende_der_verbindung) {
  auto ablauf = [&]() -> Aufgabe<void> {
    auto bidi = co_await ab->oeffne_bidi();
    // The peer sees a bidirectional stream only once data flows on it.
    auto w = co_await schreibe_nachricht(bidi->senden, kivra_core::Ping{1});
    EXPECT_TRUE(w);
    auto angenommen = co_await ba->nimm_bidi();
    Leser leser(std::move(angenommen->empfangen));
    auto erste = co_await waehle_nachricht(leser, ba);
    // Index 0 is the stream's result, index 1 the end of the connection.
    EXPECT_EQ(erste.index(), 0u);
    verabschiede(*ab);
    auto zweite = co_await waehle_nachricht(leser, ba);
    // The stream read fails with the connection, or the end wins: either names "tschuess".
    if (zweite.index() == 1) {
      EXPECT_EQ(std::get<1>(zweite).grund, "tschuess");
    } else {
      EXPECT_FALSE(std::get<0>(zweite));
    }
  };
  test::fuehre_aus(*lz, ablauf());
}
