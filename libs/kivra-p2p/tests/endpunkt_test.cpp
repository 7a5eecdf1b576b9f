// Real endpoints over loopback: handshake with key check, ALPN, streams, datagrams, close codes.

#include "endpunkt_hilfe.hpp"

namespace kivra_p2p::test {
namespace {

TEST(Endpunkt, verbindet_und_kennt_beide_schluessel) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    MUSS(x->gegenseite() == b->id());
    MUSS(y->gegenseite() == a->id());
    MUSS(x->alpn() == "test/1");
    MUSS(y->alpn() == "test/1");
    MUSS(x->wegart() == Wegart::Direkt);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Endpunkt, drei_endpunkte_verbinden_sich_untereinander) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt(), b = neuer_endpunkt(), c = neuer_endpunkt();
    auto [ab, ba] = co_await paar(a, b);
    auto [bc, cb] = co_await paar(b, c);
    auto [ca, ac] = co_await paar(c, a);
    MUSS(ab->gegenseite() == b->id() && bc->gegenseite() == c->id() && ca->gegenseite() == a->id());
    MUSS(ba->gegenseite() == a->id() && cb->gegenseite() == b->id() && ac->gegenseite() == c->id());
    // Each carries its own data.
    auto s = ok(co_await ab->oeffne_uni());
    std::vector<uint8_t> text{'a', 'b'};
    ok(co_await s.schreibe_alles(text));
    ok(s.beende());
    auto r = ok(co_await ba->nimm_uni());
    MUSS(ok(co_await lies_alles(r)) == text);
    co_await (a->schliesse() && b->schliesse() && c->schliesse());
  });
}

TEST(Endpunkt, falscher_schluessel_wird_abgelehnt) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto fremd = Schluesselpaar::neu();
    Knotenadresse ziel{fremd.oeffentlich, std::nullopt, b->gebundene_adressen()};
    auto r = co_await a->verbinde(ziel, "test/1");
    MUSS(!r);
    MUSS(fehlertext(r.error()).find("Handshake gescheitert") != std::string::npos);
    // The endpoint goes on serving: the right key still connects. b's side of the refused attempt
    // may still reach its acceptor as a failed attempt first.
    auto verbunden = verbinde(a, *b);
    auto angenommen = [](std::shared_ptr<Endpunkt> e) -> asio::awaitable<std::shared_ptr<Verbindung>> {
      for (int i = 0; i < 4; ++i) {
        auto versuch = co_await e->naechster_versuch();
        MUSS(versuch.has_value());
        if (auto v = co_await versuch->annehmen()) co_return *v;
      }
      throw std::runtime_error("kein gültiger Versuch");
    }(b);
    auto [x, y] = co_await (std::move(verbunden) && std::move(angenommen));
    MUSS(x->gegenseite() == b->id());
    MUSS(y->gegenseite() == a->id());
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Endpunkt, alpn_ohne_treffer_und_zur_laufzeit_ersetzt) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt({"x/1"});
    auto b = neuer_endpunkt({"test/1"});
    // b refuses an ALPN it does not accept; its failed attempt reaches its acceptor as an error.
    auto [r, angenommen] = co_await (a->verbinde(adresse_von(*b), "x/1") && [](auto b) -> asio::awaitable<bool> {
      auto v = co_await b->naechster_versuch();
      MUSS(v.has_value());
      co_return bool(co_await v->annehmen());
    }(b));
    MUSS(!r);
    MUSS(!angenommen);
    b->setze_alpns({"test/1", "x/1"});
    auto [x, y] = co_await paar(a, b, "x/1");
    MUSS(x->alpn() == "x/1" && y->alpn() == "x/1");
    b->setze_alpns({"test/1"});
    auto r2 = co_await (a->verbinde(adresse_von(*b), "x/1") || schlafe_ms(5000));
    MUSS(r2.index() == 0 && !std::get<0>(r2));
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Endpunkt, stroeme_beider_arten_mit_ende_stopp_und_reset) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);

    // Bidirectional: request and answer, each finished.
    auto bi = ok(co_await x->oeffne_bidi());
    auto frage = muster(300'000, 1);
    ok(co_await bi.senden.schreibe_alles(frage));
    ok(bi.senden.beende());
    auto gegen = ok(co_await y->nimm_bidi());
    MUSS(ok(co_await lies_alles(gegen.empfangen)) == frage);
    auto antwort = muster(1000, 2);
    ok(co_await gegen.senden.schreibe_alles(antwort));
    ok(gegen.senden.beende());
    MUSS(ok(co_await lies_alles(bi.empfangen)) == antwort);
    MUSS(!gegen.empfangen.stoppe(1));  // fully read

    // Reset: the reader sees the code after the bytes that arrived.
    auto uni = ok(co_await x->oeffne_uni());
    ok(co_await uni.schreibe_alles(muster(10, 3)));
    auto r = ok(co_await y->nimm_uni());
    std::vector<uint8_t> p(100);
    MUSS(ok(co_await r.lies(p)) == 10);
    ok(uni.setze_zurueck(42));
    auto n = co_await r.lies(p);
    MUSS(!n);
    MUSS(r.reset_code() == 42u);
    MUSS(fehlertext(n.error()).find("Code 42") != std::string::npos);

    // Stop: the writer sees the code. Writing without pause also hits the time between ngtcp2
    // shutting the write side and the stream's close, which carries the code.
    auto uni2 = ok(co_await x->oeffne_uni());
    ok(co_await uni2.schreibe_alles(muster(10, 4)));
    auto r2 = ok(co_await y->nimm_uni());
    MUSS(ok(co_await r2.lies(p)) > 0);
    ok(r2.stoppe(7));
    MUSS(!r2.stoppe(7));
    kivra_laufzeit::Ergebnis<void> w;
    auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((w = co_await uni2.schreibe_alles(muster(1000, 5))) && std::chrono::steady_clock::now() < frist)
      co_await schlafe_ms(0);
    MUSS(!w);
    MUSS(fehlertext(w.error()).find("Code 7") != std::string::npos);
    MUSS(uni2.gestoppt_code() == 7u);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Endpunkt, datagramme_hin_und_her_und_grenzen) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    MUSS(x->max_datagramm() >= 1100);
    std::vector<uint8_t> d = muster(1100, 9);
    ok(x->sende_datagramm(d));
    MUSS(ok(co_await y->empfange_datagramm()) == d);
    // An empty datagram is one too.
    ok(x->sende_datagramm({}));
    MUSS(ok(co_await y->empfange_datagramm()).empty());
    MUSS(!x->sende_datagramm(muster(x->max_datagramm() + 1)));
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Endpunkt, schliessen_mit_code_und_grund_erreicht_die_gegenseite) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    x->schliesse(1, "nicht im Gespraech");
    auto e = co_await y->geschlossen();
    MUSS(e.art == Verbindungsende::Art::Anwendung);
    MUSS(e.code == 1 && e.grund == "nicht im Gespraech");
    MUSS((co_await x->geschlossen()).art == Verbindungsende::Art::LokalGeschlossen);
    MUSS(!(co_await x->oeffne_uni()));

    // Closed and the endpoint closed right after: the close still arrives.
    auto [x2, y2] = co_await paar(a, b);
    x2->schliesse(0, "tschuess");
    co_await a->schliesse();
    auto e2 = co_await y2->geschlossen();
    MUSS(e2.art == Verbindungsende::Art::Anwendung && e2.code == 0 && e2.grund == "tschuess");
    co_await b->schliesse();
  });
}

TEST(Endpunkt, endpunkt_schliessen_gibt_code_null_und_beendet_annahme) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    // A pending accept on b ends with none once b closes.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](auto b) -> asio::awaitable<void> {
          co_await schlafe_ms(50);
          co_await b->schliesse();
        }(b),
        asio::detached);
    auto [e, nichts] = co_await (y->geschlossen() && b->naechster_versuch());
    MUSS(!nichts.has_value());
    (void)e;
    auto ende = co_await x->geschlossen();
    MUSS(ende.art == Verbindungsende::Art::Anwendung && ende.code == 0 && ende.grund.empty());
    MUSS(!(co_await b->naechster_versuch()).has_value());
    co_await a->schliesse();
  });
}

asio::awaitable<void> versuche_zu_verbinden(std::shared_ptr<Endpunkt> e, Knotenadresse ziel) {
  (void)co_await e->verbinde(std::move(ziel), "test/1");
}

// The first Initial a real client sends towards `ziel`, caught on `falle`, which never answers.
asio::awaitable<std::vector<uint8_t>> fange_initial(const KnotenId& ziel, asio::ip::udp::socket& falle) {
  auto klient = neuer_endpunkt();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, versuche_zu_verbinden(klient, {ziel, std::nullopt, {falle.local_endpoint()}}), asio::detached);
  std::vector<uint8_t> p(65536);
  for (int i = 0; i < 50; ++i) {
    asio::ip::udp::endpoint von;
    auto r = co_await (falle.async_receive_from(asio::buffer(p), von, asio::use_awaitable) || schlafe_ms(10'000));
    MUSS(r.index() == 0);
    const size_t n = std::get<0>(r);
    // A long header of type Initial (QUIC v1), padded as a client's first datagram must be.
    if (n >= 1200 && (p[0] & 0xf0) == 0xc0) {
      p.resize(n);
      co_await klient->schliesse();
      co_return p;
    }
  }
  throw std::runtime_error("kein Initial gefangen");
}

// Someone sends one Initial and never goes on: a real client's handshake beside it is accepted at
// once, and the stalled one gives its place back after the accepting side's limit, far below the
// connecting side's.
TEST(Endpunkt, stehender_handshake_haelt_keinen_auf_und_endet_nach_der_annahmefrist) {
  lauf([]() -> asio::awaitable<void> {
    auto b = neuer_endpunkt({"test/1"}, [](Endpunktoptionen& o) {
      o.handshake_frist_ms = 40'000;
      o.annahme_frist_ms = 1'000;
      o.max_handshakes = 2;
    });
    auto a = neuer_endpunkt();
    asio::ip::udp::socket falle(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
    auto initial = co_await fange_initial(b->id(), falle);
    co_await falle.async_send_to(asio::buffer(initial), b->gebundene_adressen().front(), asio::use_awaitable);
    for (int i = 0; i < 500 && b->anzahl_verbindungen() == 0; ++i) co_await schlafe_ms(10);
    MUSS(b->anzahl_verbindungen() == 1);

    auto nebenher = co_await (paar(a, b) || schlafe_ms(2'000));
    MUSS(nebenher.index() == 0);
    auto [x, y] = std::get<0>(nebenher);
    MUSS(y->gegenseite() == a->id());
    // Only the accepted connection stays.
    for (int i = 0; i < 1000 && b->anzahl_verbindungen() > 1; ++i) co_await schlafe_ms(10);
    MUSS(b->anzahl_verbindungen() == 1);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Endpunkt, letzter_griff_schliesst_mit_code_null) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    x.reset();
    auto e = co_await y->geschlossen();
    MUSS(e.art == Verbindungsende::Art::Anwendung && e.code == 0 && e.grund.empty());
    co_await (a->schliesse() && b->schliesse());
  });
}

}  // namespace
}  // namespace kivra_p2p::test
