/*
 * Exercises devices over real sockets on loopback: relay choice, invitations, connecting,
 * accepting, extra protocols and finding a host through the DHT. Most tests start a host and a
 * guest from the fixture, put an accept in a task of its own, connect from the guest inside a
 * coroutine, then collect the accept's result. Settings reach a device through environment
 * variables, so they are set before starte() and put back afterwards for the next device. Inside
 * the coroutines EXPECT is used with explicit co_return, since a fatal ASSERT contains a plain
 * return, which a coroutine can't have.
 */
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

#include <asio/experimental/awaitable_operators.hpp>

#include "net_test_hilfe.hpp"

using namespace kivra_net;
using kivra_laufzeit::Aufgabe;
namespace protokoll = kivra_laufzeit::protokoll;

using Geraete = test::Geraete;

namespace {

using namespace asio::experimental::awaitable_operators;

// Holds the endpoint by shared_ptr because it runs detached. The outcome is dropped: the target
// never answers, so no connection is expected.
Aufgabe<void> versuche_zu_verbinden(std::shared_ptr<kivra_p2p::Endpunkt> e, kivra_p2p::Knotenadresse ziel) {
  (void)co_await e->verbinde(std::move(ziel), "kivra/2");
}

// The first Initial a real client sends towards `ziel`, caught on `falle`, which never answers.
Aufgabe<std::vector<uint8_t>> fange_initial(const kivra_p2p::KnotenId& ziel, asio::ip::udp::socket& falle) {
  kivra_p2p::Endpunktoptionen o;
  o.alpns = {"kivra/2"};
  o.bind_adresse = "127.0.0.1";
  auto klient = kivra_p2p::Endpunkt::binde(std::move(o));
  if (!klient) throw std::runtime_error(klient.error().voll());
  auto ex = co_await asio::this_coro::executor;
  // The trap is the only address given, with no relay, so the client's handshake packets go to
  // this socket.
  asio::co_spawn(ex, versuche_zu_verbinden(*klient, {ziel, std::nullopt, {falle.local_endpoint()}}), asio::detached);
  std::vector<uint8_t> p(65536);
  // Up to 50 datagrams are looked at, each with its own 10 second timer. One timeout ends the
  // search, and the function throws after closing the client.
  for (int i = 0; i < 50; ++i) {
    asio::ip::udp::endpoint von;
    asio::steady_timer uhr(ex, std::chrono::seconds(10));
    // Whichever finishes first cancels the other; index 0 is the datagram, index 1 the timer.
    auto r = co_await (falle.async_receive_from(asio::buffer(p), von, asio::use_awaitable) ||
                       uhr.async_wait(asio::use_awaitable));
    if (r.index() != 0) break;
    const size_t n = std::get<0>(r);
    // A long header of type Initial (QUIC v1), padded as a client's first datagram must be.
    if (n >= 1200 && (p[0] & 0xf0) == 0xc0) {
      // Shrunk only on success: until then the buffer must keep its full size for the next
      // receive.
      p.resize(n);
      co_await (*klient)->schliesse();
      co_return p;
    }
  }
  co_await (*klient)->schliesse();
  throw std::runtime_error("kein Initial gefangen");
}

}  // namespace

// An unset variable falls back to the built-in relay silently, an unusable value does so with a
// warning.
TEST(Relaywahl, fehlend_leer_kaputt_und_gueltig) {
  protokoll::Mitschnitt m;
  EXPECT_EQ(waehle_relay(std::nullopt), eingebautes_relay);
  EXPECT_TRUE(m.suche("kivra_net", "KIVRA_RELAY ist keine gültige Adresse, nehme das eigene Relay").empty());
  EXPECT_EQ(waehle_relay(""), eingebautes_relay);
  EXPECT_EQ(waehle_relay("kein url"), eingebautes_relay);
  // The capture covers the whole test: no entry from the unset value, one from each of the two bad
  // strings, so 2.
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
  // One entry for two devices: only the first was started with the variable set.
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
  // The counterpart with a working relay: the same call has to yield id and relay, and no direct
  // address.
  auto mit = starte();
  auto e_mit = test::erfolg(*lz, erstelle_einladung(mit));
  EXPECT_FALSE(e_mit.ohne_relay);
  EXPECT_EQ(schreibe_ticket(e_mit.ticket), "kivra1:" + kivra_p2p::als_hex(mit.id()) + ",relay:" + relay->url());
  schliesse(mit);

  ::setenv("KIVRA_RELAY", "http://127.0.0.1:9/", 1);  // nothing listens on the discard port
  auto host = starte();
  ::setenv("KIVRA_RELAY", relay->url().c_str(), 1);
  const auto beginn = std::chrono::steady_clock::now();
  // Returns once the failure count has reached the limit in erstelle_einladung; volle_adresse
  // would keep waiting here.
  auto e = test::erfolg(*lz, erstelle_einladung(host));
  EXPECT_LT(std::chrono::steady_clock::now() - beginn, std::chrono::seconds(15))
      << "a refusing relay is not waited for";
  EXPECT_TRUE(e.ohne_relay);
  // Bound to loopback (KIVRA_BIND), that is the one address there is.
  ASSERT_EQ(e.ticket.adressen.size(), 1u) << schreibe_ticket(e.ticket);
  const auto& ip = std::get<Ipadresse>(e.ticket.adressen.front()).adresse;
  // direkte_einladung normally drops loopback and keeps it here because no other address exists.
  EXPECT_TRUE(ip.address().is_loopback());
  EXPECT_EQ(ip.port(), host.endpunkt->gebundene_adressen().front().port());
  // The guest uses the ticket as read back from text, so writing and parsing direct addresses is
  // covered too.
  auto gelesen = lies_ticket(schreibe_ticket(e.ticket));
  ASSERT_TRUE(std::holds_alternative<Ticket>(gelesen));

  auto gast = starte();
  auto ablauf = [&]() -> Aufgabe<void> {
    auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(co_await asio::this_coro::executor,
                                                                                 naechste_verbindung(host));
    auto v = co_await stelle_verbindung_her(gast, std::get<Ticket>(gelesen));
    EXPECT_TRUE(v) << (v ? "" : v.error().voll());
    co_await annahme.ende();
    auto angenommen = annahme.nimm();
    EXPECT_TRUE(angenommen && *angenommen && **angenommen);
    if (v) {
      // The ticket names no relay, only the host's socket address.
      EXPECT_EQ(aktueller_weg(**v), Verbindungsweg::Direkt);
    }
  };
  test::fuehre_aus(*lz, ablauf());
  schliesse(gast);
  schliesse(host);
}

// The guest gets the short ticket; volle_adresse is checked beside it to show what erstelle_ticket
// leaves out.
TEST_F(Geraete, einladung_verbinden_nur_mit_id_und_abschied) {
  auto host = starte();
  auto gast = starte();
  auto ticket = test::erfolg(*lz, erstelle_ticket(host));
  // The id and the host's relay (a guest elsewhere could not find the host otherwise).
  EXPECT_EQ(schreibe_ticket(ticket), "kivra1:" + kivra_p2p::als_hex(host.id()) + ",relay:" + relay->url());
  auto voll = test::erfolg(*lz, volle_adresse(host));
  ASSERT_FALSE(voll.adressen.empty());
  // The relay has to come first in the sorted list, before the direct addresses.
  EXPECT_EQ(std::get<Relayadresse>(voll.adressen.front()).url, relay->url());

  auto ablauf = [&]() -> Aufgabe<void> {
    auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(co_await asio::this_coro::executor,
                                                                                 naechste_verbindung(host));
    auto v = co_await stelle_verbindung_her(gast, ticket);
    EXPECT_TRUE(v) << (v ? "" : v.error().voll());
    co_await annahme.ende();
    auto angenommen = annahme.nimm();
    // Three layers: the task delivered a result, that result is no error, and the optional in it
    // holds a connection. The empty optional would mean a closed endpoint.
    EXPECT_TRUE(angenommen && *angenommen && **angenommen);
    // The lines below dereference all of these layers, and the failed EXPECTs above don't stop the
    // coroutine.
    if (!v || !angenommen || !*angenommen || !**angenommen) co_return;
    // Relay or direct are both fine here, as the ticket carries the relay and the path in use
    // depends on timing.
    EXPECT_NE(aktueller_weg(**v), Verbindungsweg::Unklar);
    EXPECT_EQ((***angenommen)->gegenseite(), gast.id());
    verabschiede(**v);
    // The host must see the guest's goodbye as a close by the application, with code and reason
    // intact, and not as a timeout or transport error.
    auto ende = co_await (***angenommen)->geschlossen();
    EXPECT_EQ(ende.art, kivra_p2p::Verbindungsende::Art::Anwendung);
    EXPECT_EQ(ende.code, 0u);
    EXPECT_EQ(ende.grund, "tschuess");
  };
  test::fuehre_aus(*lz, ablauf());
  schliesse(gast);
  schliesse(host);
}

// Anyone can send one Initial to the host's address and never go on; the guest after it is
// accepted as soon as its own handshake is through.
TEST_F(Geraete, ein_stehender_handshake_haelt_den_naechsten_gast_nicht_auf) {
  auto host = starte();
  auto gast = starte();
  auto ticket = test::erfolg(*lz, erstelle_ticket(host));
  auto ablauf = [&]() -> Aufgabe<void> {
    // Port 0 lets the system pick a free one; fange_initial hands the resulting address to its
    // client.
    asio::ip::udp::socket falle(co_await asio::this_coro::executor,
                                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The Initial is made for the host's id but caught before it reaches the host. Sent on from
    // the trap, it starts a handshake that nobody continues.
    auto initial = co_await fange_initial(host.id(), falle);
    auto ziel = host.endpunkt->direkte_adressen();
    EXPECT_FALSE(ziel.empty());
    if (ziel.empty()) co_return;
    co_await falle.async_send_to(asio::buffer(initial), ziel.front(), asio::use_awaitable);
    // Polls for at most 500 x 10 ms = 5 s. The guest must not start before the host has counted
    // the stuck attempt, or the test would prove nothing about their order.
    for (int i = 0; i < 500 && host.endpunkt->anzahl_verbindungen() == 0; ++i)
      co_await kivra_laufzeit::schlafe(std::chrono::milliseconds(10));
    EXPECT_EQ(host.endpunkt->anzahl_verbindungen(), 1u) << "der Gastgeber sah den Versuch nicht";

    auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(co_await asio::this_coro::executor,
                                                                                 naechste_verbindung(host));
    auto v = co_await stelle_verbindung_her(gast, ticket);
    EXPECT_TRUE(v) << (v ? "" : v.error().voll());
    // The 2 seconds start after the guest's own handshake is through, so they measure only how
    // long the host takes to hand the connection out.
    auto r = co_await kivra_laufzeit::waehle(annahme, kivra_laufzeit::Frist(std::chrono::seconds(2)));
    if (r.index() != 0) {
      ADD_FAILURE() << "der Gast wurde nicht binnen 2 s angenommen";
      // Cancelling alone isn't the end: the task is awaited before the coroutine leaves and
      // destroys it.
      annahme.abbrechen();
      co_await annahme.ende();
      co_return;
    }
    // One layer fewer than with nimm(): the alternative is the Ergebnis itself.
    auto& angenommen = std::get<0>(r);
    EXPECT_TRUE(angenommen && *angenommen) << (angenommen ? "" : angenommen.error().voll());
    if (angenommen && *angenommen) {
      EXPECT_EQ((**angenommen)->gegenseite(), gast.id());
    }
  };
  test::fuehre_aus(*lz, ablauf());
  schliesse(gast);
  schliesse(host);
}

TEST_F(Geraete, zuschauer_weist_meeting_ab_und_reicht_zusatzprotokoll_weiter) {
  auto zuschauer = starte();
  auto fremder = starte();
  // Atomic because the handlers run on the runtime while the test's own thread reads the counts.
  std::atomic<int> erster{0}, zweiter{0};
  registriere_protokoll(zuschauer, "kivra-test/1", [&](Verbindung) { ++erster; });
  // Takes the single slot from kivra-test/1, so the endpoint offers the meeting ALPN and this one.
  registriere_protokoll(zuschauer, "kivra-test/2", [&](Verbindung v) {
    ++zweiter;
    v->schliesse(0, "danke");
  });
  EXPECT_EQ(zuschauer.endpunkt->alpns(), (std::vector<std::string>{"kivra/2", "kivra-test/2"}));
  // Runs detached until the device is closed at the end of the test.
  starte_annahme(lz->executor(), zuschauer);
  auto ziel = kivra_p2p::Knotenadresse{zuschauer.id(), std::nullopt, zuschauer.endpunkt->direkte_adressen()};

  auto ablauf = [&]() -> Aufgabe<void> {
    auto meeting = co_await fremder.endpunkt->verbinde(ziel, "kivra/2");
    EXPECT_TRUE(meeting) << (meeting ? "" : meeting.error().voll());
    if (meeting) {
      // The handshake succeeds although nobody hosts a meeting; the refusal comes afterwards, as a
      // close with a reason from annahme_schleife.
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
  // Settled by now: the handler counts before it closes, and the coroutine ended only after it saw
  // that close.
  EXPECT_EQ(zweiter.load(), 1);
  schliesse(fremder);
  schliesse(zuschauer);
}

TEST_F(Geraete, unbekanntes_protokoll_wird_geschlossen) {
  auto host = starte();
  auto gast = starte();
  // Set on the endpoint directly, past registriere_protokoll. The handshake accepts fremd/1, but
  // no handler is stored, which leads naechste_verbindung to its last branch.
  host.endpunkt->setze_alpns({"kivra/2", "fremd/1"});
  auto ziel = kivra_p2p::Knotenadresse{host.id(), std::nullopt, host.endpunkt->direkte_adressen()};
  auto ablauf = [&]() -> Aufgabe<void> {
    auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(co_await asio::this_coro::executor,
                                                                                 naechste_verbindung(host));
    auto fremd = co_await gast.endpunkt->verbinde(ziel, "fremd/1");
    EXPECT_TRUE(fremd) << (fremd ? "" : fremd.error().voll());
    if (fremd) {
      auto ende = co_await (*fremd)->geschlossen();
      EXPECT_EQ(ende.code, 0u);
      EXPECT_EQ(ende.grund, "unbekanntes Protokoll");
    }
    // The pending accept is still waiting for a meeting connection.
    EXPECT_FALSE(annahme.fertig());
    // Closing the host is what ends the pending accept, so it happens inside the coroutine and the
    // host isn't closed again below.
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
  // Each node learns the other seven, 8 x 7 = 56 entries, so the swarm needs no discovery of its
  // own before the devices use it.
  for (auto& a : schwarm)
    for (auto& b : schwarm)
      if (a != b) a->fuege_knoten_hinzu(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), b->port()));
  ::setenv("KIVRA_DHT_BOOTSTRAP", bootstrap.c_str(), 1);
  ::setenv("KIVRA_NUR_DHT", "", 1);
  // Started with the swarm as bootstrap and without the DNS directory; the guest shares both
  // settings.
  auto host = starte();
  // The guest's relay is unreachable: only the DHT can tell it where the host is.
  ::setenv("KIVRA_RELAY", "http://127.0.0.1:9/", 1);
  auto gast = starte();
  ::setenv("KIVRA_RELAY", relay->url().c_str(), 1);
  ::setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
  ::unsetenv("KIVRA_NUR_DHT");

  // The short invitation (the id alone), which stays valid: the DHT has to find the host.
  test::erfolg(*lz, erstelle_ticket(host));
  // Built by hand, since erstelle_ticket would add the relay and give the lookup away.
  const Ticket ticket{host.id(), {}};
  auto ablauf = [&]() -> Aufgabe<void> {
    auto annahme = kivra_laufzeit::Vorhaben<Ergebnis<std::optional<Verbindung>>>(co_await asio::this_coro::executor,
                                                                                 naechste_verbindung(host));
    auto v = co_await stelle_verbindung_her(gast, ticket);
    EXPECT_TRUE(v) << (v ? "" : v.error().voll());
    if (v) {
      // The guest has no working relay, so a direct path is the only one possible.
      EXPECT_EQ(aktueller_weg(**v), Verbindungsweg::Direkt);
    }
    co_await annahme.ende();
    auto angenommen = annahme.nimm();
    EXPECT_TRUE(angenommen && *angenommen && **angenommen);
  };
  // Twice the default limit, as the lookup in the DHT comes before the handshake.
  test::fuehre_aus(*lz, ablauf(), std::chrono::seconds(60));
  schliesse(gast);
  schliesse(host);
}
