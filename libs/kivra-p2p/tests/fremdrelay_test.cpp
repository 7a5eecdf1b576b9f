// Two endpoints on two relays of their own (real relay servers on loopback): the one that connects
// reaches the other through the other's relay, opened beside its own and closed again after.
#include <gtest/gtest.h>

#include <kivra_p2p/relay.hpp>

#include "endpunkt_hilfe.hpp"

using namespace kivra_p2p;
using namespace kivra_p2p::test;

namespace {

std::unique_ptr<RelayServer> starte_relay() {
  RelayEinstellungen e;
  e.listen = "127.0.0.1:0";
  auto r = RelayServer::starte(e);
  if (!r) throw std::runtime_error(r.error().voll());
  return std::move(*r);
}

std::shared_ptr<Endpunkt> auf_relay(const RelayServer& r, bool direkt) {
  return neuer_endpunkt({"test/1"}, [&](Endpunktoptionen& o) {
    o.relay_url = r.url();
    o.direkte_pfade = direkt;
    o.handshake_frist_ms = 6'000;
  });
}

asio::awaitable<void> warte_auf_relay(Endpunkt& e) {
  for (int i = 0; i < 500 && !e.relaystand().verbunden; ++i) co_await schlafe_ms(10);
  MUSS(e.relaystand().verbunden);
}

std::optional<std::string> relay_pfad(const Verbindung& v) {
  auto s = v.pfade();
  for (auto& p : s.pfade)
    if (auto* url = std::get_if<std::string>(&p.adresse)) return *url;
  return std::nullopt;
}

}  // namespace

TEST(Fremdrelay, erreicht_gegenseite_ueber_deren_relay_und_schliesst_es_danach) {
  auto relay_a = starte_relay();
  auto relay_b = starte_relay();
  lauf([&]() -> asio::awaitable<void> {
    auto a = auf_relay(*relay_a, false);
    auto b = auf_relay(*relay_b, false);
    co_await warte_auf_relay(*a);
    co_await warte_auf_relay(*b);
    MUSS(relay_a->anzahl_klienten() == 1 && relay_b->anzahl_klienten() == 1);

    Knotenadresse ziel;
    ziel.id = a->id();
    ziel.relay = relay_a->url();
    auto [x, y] = co_await (b->verbinde(ziel, "test/1") && nimm_an(a));
    auto vb = ok(std::move(x), "verbinden über das Relay der Gegenseite");
    MUSS(vb->gegenseite() == a->id() && y->gegenseite() == b->id());
    MUSS(vb->wegart() == Wegart::PerRelay && y->wegart() == Wegart::PerRelay);
    MUSS(relay_pfad(*vb) == relay_a->url());
    MUSS(relay_pfad(*y) == relay_a->url());                                    // the answer goes back the way it came
    MUSS(relay_a->anzahl_klienten() == 2);                                     // b beside a on a's relay
    MUSS(b->relaystand().url == relay_b->url() && b->relaystand().verbunden);  // b keeps its home

    auto d = muster(200'000, 3);
    auto s = ok(co_await vb->oeffne_bidi());
    ok(co_await s.senden.schreibe_alles(d));
    ok(s.senden.beende());
    auto r = ok(co_await y->nimm_bidi());
    MUSS(ok(co_await lies_alles(r.empfangen)) == d);
    ok(co_await r.senden.schreibe_alles(std::span<const uint8_t>(d).first(1000)));
    ok(r.senden.beende());
    MUSS(ok(co_await lies_alles(s.empfangen)).size() == 1000);

    // No connection needs a's relay any more: b leaves it, a stays.
    vb->schliesse(0, "fertig");
    co_await y->geschlossen();
    vb.reset();
    s = {};
    for (int i = 0; i < 800 && relay_a->anzahl_klienten() != 1; ++i) co_await schlafe_ms(10);
    MUSS(relay_a->anzahl_klienten() == 1);
    MUSS(relay_b->anzahl_klienten() == 1);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Fremdrelay, jedes_relay_der_adresse_wird_versucht) {
  auto relay_a = starte_relay();
  auto relay_b = starte_relay();
  lauf([&]() -> asio::awaitable<void> {
    auto a = auf_relay(*relay_a, false);
    auto b = auf_relay(*relay_b, false);
    co_await warte_auf_relay(*a);
    co_await warte_auf_relay(*b);
    // The first relay reaches nothing (port 9 on loopback); the second is a's.
    Knotenadresse ziel;
    ziel.id = a->id();
    ziel.relay = "http://127.0.0.1:9/";
    ziel.weitere_relays = {relay_a->url()};
    auto [x, y] = co_await (b->verbinde(ziel, "test/1") && nimm_an(a));
    auto vb = ok(std::move(x), "verbinden über das zweite Relay");
    MUSS(relay_pfad(*vb) == relay_a->url());
    auto dg = muster(300);
    ok(y->sende_datagramm(dg));
    MUSS(ok(co_await vb->empfange_datagramm()) == dg);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Fremdrelay, danach_geht_der_weg_direkt) {
  auto relay_a = starte_relay();
  auto relay_b = starte_relay();
  lauf([&]() -> asio::awaitable<void> {
    auto a = auf_relay(*relay_a, true);
    auto b = auf_relay(*relay_b, true);
    co_await warte_auf_relay(*a);
    co_await warte_auf_relay(*b);
    // No direct hint: the call-me-maybe over a's relay tells each side where to probe.
    Knotenadresse ziel;
    ziel.id = a->id();
    ziel.relay = relay_a->url();
    auto [x, y] = co_await (b->verbinde(ziel, "test/1") && nimm_an(a));
    auto vb = ok(std::move(x));
    for (int i = 0; i < 1000 && (vb->wegart() != Wegart::Direkt || y->wegart() != Wegart::Direkt); ++i)
      co_await schlafe_ms(10);
    MUSS(vb->wegart() == Wegart::Direkt);
    MUSS(y->wegart() == Wegart::Direkt);
    auto s = ok(co_await vb->oeffne_uni());
    auto d = muster(50'000, 9);
    ok(co_await s.schreibe_alles(d));
    ok(s.beende());
    auto r = ok(co_await y->nimm_uni());
    MUSS(ok(co_await lies_alles(r)) == d);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Fremdrelay, ohne_erreichbares_eigenes_relay) {
  auto relay_a = starte_relay();
  lauf([&]() -> asio::awaitable<void> {
    auto a = auf_relay(*relay_a, false);
    // b's own relay reaches nothing (as the built-in one before it is deployed).
    auto b = neuer_endpunkt({"test/1"}, [](Endpunktoptionen& o) {
      o.relay_url = "http://127.0.0.1:9/";
      o.direkte_pfade = false;
      o.handshake_frist_ms = 6'000;
    });
    co_await warte_auf_relay(*a);
    Knotenadresse ziel;
    ziel.id = a->id();
    ziel.relay = relay_a->url();
    auto [x, y] = co_await (b->verbinde(ziel, "test/1") && nimm_an(a));
    auto vb = ok(std::move(x), "verbinden ohne eigenes Relay");
    MUSS(vb->wegart() == Wegart::PerRelay);
    MUSS(!b->relaystand().verbunden);
    auto dg = muster(200);
    ok(vb->sende_datagramm(dg));
    MUSS(ok(co_await y->empfange_datagramm()) == dg);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Fremdrelay, falscher_hinweis_laesst_das_eigene_relay_im_spiel) {
  auto relay_a = starte_relay();
  lauf([&]() -> asio::awaitable<void> {
    auto a = auf_relay(*relay_a, false);
    auto b = auf_relay(*relay_a, false);
    co_await warte_auf_relay(*a);
    co_await warte_auf_relay(*b);
    // The invitation names a relay that is not a's (here one that reaches nothing); both share a
    // home relay, which must still carry the handshake.
    Knotenadresse ziel;
    ziel.id = a->id();
    ziel.relay = "http://127.0.0.1:9/";
    auto [x, y] = co_await (b->verbinde(ziel, "test/1") && nimm_an(a));
    auto vb = ok(std::move(x), "verbinden trotz falschem Relay in der Adresse");
    MUSS(vb->wegart() == Wegart::PerRelay);
    MUSS(relay_pfad(*vb) == relay_a->url());
    auto dg = muster(200);
    ok(vb->sende_datagramm(dg));
    MUSS(ok(co_await y->empfange_datagramm()) == dg);
    co_await (a->schliesse() && b->schliesse());
  });
}
