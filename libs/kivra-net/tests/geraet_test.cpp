#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeitgeber.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_net/strom.hpp>
#include <kivra_net/verbindung.hpp>
#include <kivra_p2p/dht.hpp>

#include "net_test_hilfe.hpp"

using namespace kivra_net;
using kivra_laufzeit::Aufgabe;
namespace protokoll = kivra_laufzeit::protokoll;

using Geraete = test::Geraete;

TEST(Relaywahl, fehlend_leer_kaputt_und_gueltig) {
  protokoll::Mitschnitt m;
  EXPECT_EQ(waehle_relay(std::nullopt), eingebautes_relay);
  EXPECT_TRUE(m.suche("kivra_net", "KIVRA_RELAY ist keine gültige Adresse, nehme das eigene Relay").empty());
  EXPECT_EQ(waehle_relay(""), eingebautes_relay);
  EXPECT_EQ(waehle_relay("kein url"), eingebautes_relay);
  EXPECT_EQ(m.suche("kivra_net", "KIVRA_RELAY ist keine gültige Adresse, nehme das eigene Relay").size(), 2u);
  EXPECT_EQ(waehle_relay("https://relay.example"), "https://relay.example/");
}

TEST_F(Geraete, start_zwei_ids_debugform_alpn_und_nur_dht) {
  protokoll::Mitschnitt m;
  ::setenv("KIVRA_NUR_DHT", "", 1);
  auto a = starte();
  ::unsetenv("KIVRA_NUR_DHT");
  auto b = starte();
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(fmt::format("{}", a), "Geraet { modus: Internet, .. }");
  EXPECT_EQ(a.endpunkt->alpns(), std::vector<std::string>{"kivra/2"});
  EXPECT_FALSE(a.zusatz->inhalt);
  EXPECT_EQ(m.suche("kivra_net", "nur DHT, ohne DNS-Verzeichnis").size(), 1u);
  auto gestartet = m.suche("kivra_net", "Gerät gestartet");
  ASSERT_EQ(gestartet.size(), 2u);
  EXPECT_EQ(*gestartet[0].feld("modus"), "Internet");
  schliesse(a);
  schliesse(b);
}

// A relay that refuses every attempt: the invitation says so and carries the host's direct
// address, with which a guest joins; with the relay up it is erstelle_ticket's, as before.
TEST_F(Geraete, einladung_ohne_antwortendes_relay_traegt_die_direkten_adressen) {
  auto mit = starte();
  auto e_mit = test::erfolg(*lz, erstelle_einladung(mit));
  EXPECT_FALSE(e_mit.ohne_relay);
  EXPECT_EQ(schreibe_ticket(e_mit.ticket), "kivra1:" + kivra_p2p::als_hex(mit.id()) + ",relay:" + relay->url());
  schliesse(mit);

  ::setenv("KIVRA_RELAY", "http://127.0.0.1:9/", 1);  // nothing listens on the discard port
  auto host = starte();
  ::setenv("KIVRA_RELAY", relay->url().c_str(), 1);
  const auto beginn = std::chrono::steady_clock::now();
  auto e = test::erfolg(*lz, erstelle_einladung(host));
  EXPECT_LT(std::chrono::steady_clock::now() - beginn, std::chrono::seconds(15)) << "a refusing relay is not waited for";
  EXPECT_TRUE(e.ohne_relay);
  // Bound to loopback (KIVRA_BIND), that is the one address there is.
  ASSERT_EQ(e.ticket.adressen.size(), 1u) << schreibe_ticket(e.ticket);
  const auto& ip = std::get<Ipadresse>(e.ticket.adressen.front()).adresse;
  EXPECT_TRUE(ip.address().is_loopback());
  EXPECT_EQ(ip.port(), host.endpunkt->gebundene_adressen().front().port());
  auto gelesen = lies_ticket(schreibe_ticket(e.ticket));
  ASSERT_TRUE(std::holds_alternative<Ticket>(gelesen));

  auto gast = starte();
  auto ablauf = [&]() -> Aufgabe<void> {
    auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(
        co_await asio::this_coro::executor, naechste_verbindung(host));
    auto v = co_await stelle_verbindung_her(gast, std::get<Ticket>(gelesen));
    EXPECT_TRUE(v) << (v ? "" : v.error().voll());
    co_await annahme.ende();
    auto angenommen = annahme.nimm();
    EXPECT_TRUE(angenommen && *angenommen && **angenommen);
    if (v) {
      EXPECT_EQ(aktueller_weg(**v), Verbindungsweg::Direkt);
    }
  };
  test::fuehre_aus(*lz, ablauf());
  schliesse(gast);
  schliesse(host);
}

TEST_F(Geraete, einladung_verbinden_nur_mit_id_und_abschied) {
  auto host = starte();
  auto gast = starte();
  auto ticket = test::erfolg(*lz, erstelle_ticket(host));
  // The id and the host's relay (a guest elsewhere could not find the host otherwise).
  EXPECT_EQ(schreibe_ticket(ticket), "kivra1:" + kivra_p2p::als_hex(host.id()) + ",relay:" + relay->url());
  auto voll = test::erfolg(*lz, volle_adresse(host));
  ASSERT_FALSE(voll.adressen.empty());
  EXPECT_EQ(std::get<Relayadresse>(voll.adressen.front()).url, relay->url());

  auto ablauf = [&]() -> Aufgabe<void> {
    auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(
        co_await asio::this_coro::executor, naechste_verbindung(host));
    auto v = co_await stelle_verbindung_her(gast, ticket);
    EXPECT_TRUE(v) << (v ? "" : v.error().voll());
    co_await annahme.ende();
    auto angenommen = annahme.nimm();
    EXPECT_TRUE(angenommen && *angenommen && **angenommen);
    if (!v || !angenommen || !*angenommen || !**angenommen) co_return;
    EXPECT_NE(aktueller_weg(**v), Verbindungsweg::Unklar);
    EXPECT_EQ((***angenommen)->gegenseite(), gast.id());
    verabschiede(**v);
    auto ende = co_await (***angenommen)->geschlossen();
    EXPECT_EQ(ende.art, kivra_p2p::Verbindungsende::Art::Anwendung);
    EXPECT_EQ(ende.code, 0u);
    EXPECT_EQ(ende.grund, "tschuess");
  };
  test::fuehre_aus(*lz, ablauf());
  schliesse(gast);
  schliesse(host);
}

TEST_F(Geraete, zuschauer_weist_meeting_ab_und_reicht_zusatzprotokoll_weiter) {
  auto zuschauer = starte();
  auto fremder = starte();
  std::atomic<int> erster{0}, zweiter{0};
  registriere_protokoll(zuschauer, "kivra-test/1", [&](Verbindung) { ++erster; });
  registriere_protokoll(zuschauer, "kivra-test/2", [&](Verbindung v) {
    ++zweiter;
    v->schliesse(0, "danke");
  });
  EXPECT_EQ(zuschauer.endpunkt->alpns(), (std::vector<std::string>{"kivra/2", "kivra-test/2"}));
  starte_annahme(lz->executor(), zuschauer);
  auto ziel = kivra_p2p::Knotenadresse{zuschauer.id(), std::nullopt, zuschauer.endpunkt->direkte_adressen()};

  auto ablauf = [&]() -> Aufgabe<void> {
    auto meeting = co_await fremder.endpunkt->verbinde(ziel, "kivra/2");
    EXPECT_TRUE(meeting) << (meeting ? "" : meeting.error().voll());
    if (meeting) {
      auto ende = co_await (*meeting)->geschlossen();
      EXPECT_EQ(ende.code, 0u);
      EXPECT_EQ(ende.grund, "kein Gastgeber");
    }
    // The first extra ALPN is no longer offered: the handshake fails, the loop goes on.
    auto alt = co_await fremder.endpunkt->verbinde(ziel, "kivra-test/1");
    EXPECT_FALSE(alt);
    auto neu = co_await fremder.endpunkt->verbinde(ziel, "kivra-test/2");
    EXPECT_TRUE(neu);
    if (neu) {
      auto ende = co_await (*neu)->geschlossen();
      EXPECT_EQ(ende.grund, "danke");
    }
  };
  test::fuehre_aus(*lz, ablauf());
  EXPECT_EQ(erster.load(), 0);
  EXPECT_EQ(zweiter.load(), 1);
  schliesse(fremder);
  schliesse(zuschauer);
}

TEST_F(Geraete, unbekanntes_protokoll_wird_geschlossen) {
  auto host = starte();
  auto gast = starte();
  host.endpunkt->setze_alpns({"kivra/2", "fremd/1"});
  auto ziel = kivra_p2p::Knotenadresse{host.id(), std::nullopt, host.endpunkt->direkte_adressen()};
  auto ablauf = [&]() -> Aufgabe<void> {
    auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(
        co_await asio::this_coro::executor, naechste_verbindung(host));
    auto fremd = co_await gast.endpunkt->verbinde(ziel, "fremd/1");
    EXPECT_TRUE(fremd) << (fremd ? "" : fremd.error().voll());
    if (fremd) {
      auto ende = co_await (*fremd)->geschlossen();
      EXPECT_EQ(ende.code, 0u);
      EXPECT_EQ(ende.grund, "unbekanntes Protokoll");
    }
    // The pending accept is still waiting for a meeting connection.
    EXPECT_FALSE(annahme.fertig());
    co_await schliesse_geraet(host);
    co_await annahme.ende();
    auto r = annahme.nimm();
    EXPECT_TRUE(r && *r && !**r);  // none: the endpoint is closed
  };
  test::fuehre_aus(*lz, ablauf());
  schliesse(gast);
}

TEST_F(Geraete, nur_dht_findet_den_gastgeber_allein_ueber_seine_id) {
  // A local swarm of eight nodes; the devices bootstrap from it.
  std::vector<std::shared_ptr<kivra_p2p::Dht>> schwarm;
  std::string bootstrap;
  for (int i = 0; i < 8; ++i) {
    auto d = kivra_p2p::Dht::starte({}, "127.0.0.1");
    ASSERT_TRUE(d) << d.error().voll();
    schwarm.push_back(*d);
    bootstrap += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string((*d)->port());
  }
  for (auto& a : schwarm)
    for (auto& b : schwarm)
      if (a != b) a->fuege_knoten_hinzu(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), b->port()));
  ::setenv("KIVRA_DHT_BOOTSTRAP", bootstrap.c_str(), 1);
  ::setenv("KIVRA_NUR_DHT", "", 1);
  auto host = starte();
  // The guest's relay is unreachable: only the DHT can tell it where the host is.
  ::setenv("KIVRA_RELAY", "http://127.0.0.1:9/", 1);
  auto gast = starte();
  ::setenv("KIVRA_RELAY", relay->url().c_str(), 1);
  ::setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
  ::unsetenv("KIVRA_NUR_DHT");

  // The short invitation (the id alone), which stays valid: the DHT has to find the host.
  test::erfolg(*lz, erstelle_ticket(host));
  const Ticket ticket{host.id(), {}};
  auto ablauf = [&]() -> Aufgabe<void> {
    auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(
        co_await asio::this_coro::executor, naechste_verbindung(host));
    auto v = co_await stelle_verbindung_her(gast, ticket);
    EXPECT_TRUE(v) << (v ? "" : v.error().voll());
    if (v) {
      EXPECT_EQ(aktueller_weg(**v), Verbindungsweg::Direkt);
    }
    co_await annahme.ende();
    auto angenommen = annahme.nimm();
    EXPECT_TRUE(angenommen && *angenommen && **angenommen);
  };
  test::fuehre_aus(*lz, ablauf(), std::chrono::seconds(60));
  schliesse(gast);
  schliesse(host);
}
