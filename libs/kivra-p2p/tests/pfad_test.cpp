// The socket layer beneath QUIC: sealed probes, path choice, and the relay path with an in-process
// relay transport of the same shape as RelayKlient.

#include <map>

#include <kivra_p2p/relay.hpp>

#include "endpunkt_hilfe.hpp"
#include "pfad.hpp"
#include "probe.hpp"

namespace kivra_p2p::test {
namespace {

asio::ip::udp::endpoint ep(const char* a, uint16_t p) { return {asio::ip::make_address(a), p}; }

TEST(Probe, versiegelt_und_geoeffnet_je_art) {
  auto a = Schluesselpaar::neu(), b = Schluesselpaar::neu(), c = Schluesselpaar::neu();
  std::vector<Probe> faelle(3);
  faelle[0].art = Probeart::Ping;
  faelle[1].art = Probeart::Pong;
  faelle[1].beobachtet = ep("203.0.113.7", 4242);
  faelle[2].art = Probeart::RufMichAn;
  faelle[2].kandidaten = {ep("127.0.0.1", 1), ep("::1", 2)};
  for (auto& p : faelle) {
    p.transaktion = {1, 2, 3, 4, 5, 6, 7, uint8_t(p.art)};
    auto paket = versiegle_probe(a, b.oeffentlich, p);
    ASSERT_TRUE(ist_probe(paket));
    auto r = oeffne_probe(b, paket);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, a.oeffentlich);
    EXPECT_EQ(r->second, p);
    EXPECT_FALSE(oeffne_probe(c, paket)) << "für einen anderen Schlüssel";
    auto gefaelscht = paket;
    std::copy(c.oeffentlich.begin(), c.oeffentlich.end(), gefaelscht.begin() + 4);  // claims another sender
    EXPECT_FALSE(oeffne_probe(b, gefaelscht));
    auto kipp = paket;
    kipp.back() ^= 1;
    EXPECT_FALSE(oeffne_probe(b, kipp));
    for (size_t n : {size_t(0), size_t(3), size_t(40), paket.size() - 1})
      EXPECT_FALSE(oeffne_probe(b, std::span(paket).first(n)));
  }
}

std::array<uint8_t, 8> fester_zufall() { return {9, 9, 9, 9, 9, 9, 9, 9}; }

TEST(Pfadliste, waehlt_bestaetigt_direkt_sonst_relay_sonst_kandidaten) {
  Pfadliste p;
  EXPECT_TRUE(p.ziel(0).direkt.empty());
  EXPECT_FALSE(p.ziel(0).relay);
  EXPECT_EQ(aktuelle_wegart(p.stand(0)), Wegart::Unklar);
  p.kandidat(ep("192.0.2.1", 1000));
  p.kandidat(ep("::ffff:192.0.2.1", 1000));  // the same address, mapped
  p.kandidat(ep("192.0.2.2", 1000));
  EXPECT_EQ(p.kandidaten().size(), 2u);
  EXPECT_EQ(p.ziel(0).direkt.size(), 2u);  // handshake without relay: try both
  p.setze_relay("http://127.0.0.1:1/");
  p.relay_nutzbar(true);
  EXPECT_TRUE(p.ziel(0).relay);
  EXPECT_EQ(aktuelle_wegart(p.stand(0)), Wegart::PerRelay);

  auto pings = p.faellige_pings(1000, fester_zufall);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_TRUE(p.faellige_pings(1500, fester_zufall).empty());               // not again at once
  EXPECT_FALSE(p.pong(ep("192.0.2.9", 1000), pings[0].transaktion, 2000));  // from elsewhere
  EXPECT_FALSE(p.pong(pings[1].an, {1, 1, 1, 1, 1, 1, 1, 1}, 2000));        // wrong transaction
  EXPECT_TRUE(p.pong(pings[1].an, pings[1].transaktion, 3000));
  EXPECT_FALSE(p.pong(pings[1].an, pings[1].transaktion, 3000));  // a replay
  auto z = p.ziel(3000);
  ASSERT_EQ(z.direkt.size(), 1u);
  EXPECT_EQ(z.direkt[0], pings[1].an);
  EXPECT_FALSE(z.relay);
  auto s = p.stand(3000);
  EXPECT_EQ(aktuelle_wegart(s), Wegart::Direkt);
  // Without further pongs the direct path lapses and the relay takes over again.
  EXPECT_TRUE(p.ziel(3000 + Pfadliste::bestaetigung_gilt_us).relay);

  // The lapsed path gets a few more pings, then rests, then is tried again; a candidate that
  // never answered is not.
  uint64_t t = 3000 + Pfadliste::bestaetigung_gilt_us;
  size_t gepingt = 0;
  for (uint64_t ende = t + 20'000'000; t < ende; t += 100'000)
    for (auto& f : p.faellige_pings(t, fester_zufall)) gepingt += f.an == pings[1].an;
  EXPECT_GE(gepingt, 1u);
  EXPECT_LE(gepingt, Pfadliste::max_pings_unbestaetigt);
  std::vector<asio::ip::udp::endpoint> spaeter;
  for (uint64_t ende = t + Pfadliste::wiederversuch_us; t < ende; t += 100'000)
    for (auto& f : p.faellige_pings(t, fester_zufall)) spaeter.push_back(f.an);
  EXPECT_NE(std::find(spaeter.begin(), spaeter.end(), pings[1].an), spaeter.end());
  EXPECT_EQ(std::find(spaeter.begin(), spaeter.end(), pings[0].an), spaeter.end());
  // An answer makes it the direct path again.
  EXPECT_TRUE(p.pong(pings[1].an, fester_zufall(), t));
  EXPECT_EQ(p.ziel(t).direkt, std::vector{pings[1].an});
}

// An in-process relay: forwards by id, like the relay server does.
struct Vermittlung {
  std::mutex m;
  std::map<KnotenId, Relaytransport::Empfang> teilnehmer;
  bool offen = true;
};

class TestRelay final : public Relaytransport {
 public:
  TestRelay(std::shared_ptr<Vermittlung> v, KnotenId ich) : v_(std::move(v)), ich_(ich) {}
  void sende(const KnotenId& an, std::span<const uint8_t> paket) override {
    Empfang ziel;
    {
      std::lock_guard l(v_->m);
      if (!v_->offen) return;
      auto it = v_->teilnehmer.find(an);
      if (it == v_->teilnehmer.end()) return;
      ziel = it->second;
    }
    ziel(ich_, paket);
  }
  bool verbunden() const override { return true; }
  std::string url() const override { return "http://127.0.0.1:9/"; }
  void schliesse() override {
    std::lock_guard l(v_->m);
    v_->teilnehmer.erase(ich_);
  }

 private:
  std::shared_ptr<Vermittlung> v_;
  KnotenId ich_;
};

std::shared_ptr<Endpunkt> mit_relay(std::shared_ptr<Vermittlung> v) {
  return neuer_endpunkt({"test/1"}, [v](Endpunktoptionen& o) {
    o.relay_fabrik = [v](const Schluesselpaar& s, Relaytransport::Empfang e, std::function<void(bool)> zustand) {
      {
        std::lock_guard l(v->m);
        v->teilnehmer[s.oeffentlich] = std::move(e);
      }
      zustand(true);
      return std::make_shared<TestRelay>(v, s.oeffentlich);
    };
  });
}

TEST(Pfad, nur_ueber_relay_und_dann_direkt) {
  lauf([]() -> asio::awaitable<void> {
    auto v = std::make_shared<Vermittlung>();
    auto a = mit_relay(v);
    auto b = mit_relay(v);
    MUSS(a->relaystand().verbunden);
    MUSS(a->adresse().relay == std::optional<std::string>("http://127.0.0.1:9/"));

    // By id alone: the handshake goes over the relay (call-me-maybe may move it to direct after).
    Knotenadresse nur_id;  // a named local: g++ 12 mishandles brace temporaries inside co_await
    nur_id.id = b->id();
    auto [x, y] = co_await (a->verbinde(nur_id, "test/1") && nimm_an(b));
    auto vx = ok(std::move(x));
    MUSS(vx->gegenseite() == b->id() && y->gegenseite() == a->id());
    MUSS(vx->wegart() != Wegart::Unklar);
    auto s = ok(co_await vx->oeffne_uni());
    auto d = muster(100'000, 4);
    ok(co_await s.schreibe_alles(d));
    ok(s.beende());
    auto r = ok(co_await y->nimm_uni());
    MUSS(ok(co_await lies_alles(r)) == d);

    // With a direct hint: it starts on the relay, probes, and moves to the direct path.
    auto [x2, y2] = co_await paar(a, b);
    for (int i = 0; i < 200 && x2->wegart() != Wegart::Direkt; ++i) co_await schlafe_ms(10);
    MUSS(x2->wegart() == Wegart::Direkt);
    for (int i = 0; i < 200 && y2->wegart() != Wegart::Direkt; ++i) co_await schlafe_ms(10);
    MUSS(y2->wegart() == Wegart::Direkt);
    auto st = x2->pfade();
    MUSS(st.pfade.size() >= 2);  // the direct one and the relay
    // Still carrying data after the switch.
    ok(x2->sende_datagramm(d.size() > 500 ? std::span<const uint8_t>(d).first(500) : std::span<const uint8_t>(d)));
    MUSS((ok(co_await y2->empfange_datagramm())).size() == 500);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(Pfad, relay_pakete_eines_fremden_erreichen_keine_verbindung) {
  lauf([]() -> asio::awaitable<void> {
    auto v = std::make_shared<Vermittlung>();
    auto a = mit_relay(v);
    auto b = mit_relay(v);
    auto c = mit_relay(v);
    Knotenadresse nur_id;  // a named local: g++ 12 mishandles brace temporaries inside co_await
    nur_id.id = b->id();
    auto [x, y] = co_await (a->verbinde(nur_id, "test/1") && nimm_an(b));
    auto vx = ok(std::move(x));
    // c replays junk and probe-looking packets at b under its own id: b's connection to a is unaffected.
    Relaytransport::Empfang zu_b;
    {
      std::lock_guard l(v->m);
      zu_b = v->teilnehmer[b->id()];
    }
    auto muell = muster(1200, 6);
    for (int i = 0; i < 200; ++i) zu_b(c->id(), muell);
    auto s = ok(co_await vx->oeffne_uni());
    ok(co_await s.schreibe_alles(muster(1000, 1)));
    ok(s.beende());
    auto r = ok(co_await y->nimm_uni());
    MUSS(ok(co_await lies_alles(r)).size() == 1000);
    co_await (a->schliesse() && b->schliesse() && c->schliesse());
  });
}

TEST(Pfad, ueber_echtes_relay_mit_verzeichnis_nur_per_id) {
  RelayEinstellungen e;
  e.listen = "127.0.0.1:0";
  auto server = ok(RelayServer::starte(e), "Relay");
  const std::string url = server->url();
  lauf([&]() -> asio::awaitable<void> {
    auto mit_relay = [&] {
      return neuer_endpunkt({"test/1"}, [&](Endpunktoptionen& o) {
        o.relay_url = url;
        o.verzeichnis = true;
      });
    };
    auto a = mit_relay();
    auto b = mit_relay();
    for (auto* ep : {&a, &b}) {
      auto s = (*ep)->relaystand();
      while (!s.verbunden) s = co_await (*ep)->warte_relaystand(s);
    }
    co_await schlafe_ms(300);  // b's directory record
    Knotenadresse nur_id;
    nur_id.id = b->id();
    auto [x, y] = co_await (a->verbinde(nur_id, "test/1") && nimm_an(b));
    auto vx = ok(std::move(x));
    MUSS(vx->gegenseite() == b->id());
    auto st = ok(co_await vx->oeffne_uni());
    auto d = muster(20'000, 3);
    ok(co_await st.schreibe_alles(d));
    ok(st.beende());
    auto r = ok(co_await y->nimm_uni());
    MUSS(ok(co_await lies_alles(r)) == d);
    co_await (a->schliesse() && b->schliesse());
  });
  server->beende();
}

// The endpoint asks the relay host's address echo on its own socket and keeps the answer, also
// when the echo listens on another port than the relay (the relay names it on login).
TEST(Pfad, echo_des_relay_hosts_nennt_die_oeffentliche_adresse) {
  for (bool eigener_port : {false, true}) {
    SCOPED_TRACE(eigener_port ? "Echo auf eigenem Port" : "Echo am HTTP-Port");
    RelayEinstellungen e;
    e.listen = "127.0.0.1:0";
    if (eigener_port) e.echo_port = 0;  // any free port
    auto server = ok(RelayServer::starte(e), "Relay");
    if (eigener_port) MUSS(server->echo_adresse().port() != server->adresse().port());
    lauf([&]() -> asio::awaitable<void> {
      auto a = neuer_endpunkt({"test/1"}, [&](Endpunktoptionen& o) { o.relay_url = server->url(); });
      for (int i = 0; i < 500 && !a->oeffentliche_adresse(); ++i) co_await schlafe_ms(10);
      MUSS(a->oeffentliche_adresse() == std::optional(a->gebundene_adressen().at(0)));
      co_await a->schliesse();
    });
    server->beende();
  }
}

}  // namespace
}  // namespace kivra_p2p::test
