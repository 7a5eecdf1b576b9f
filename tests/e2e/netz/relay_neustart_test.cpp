// A QUIC connection that runs over the relay alone survives the relay process being killed and
// started again on the same port: both devices log in again and the stream goes on.

// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "endpunkt_hilfe.hpp"

#include <kivra_testhilfe/relay.hpp>

namespace kivra_p2p::test {
namespace {

using kivra_testhilfe::Relay;

asio::awaitable<void> warte_relay(std::shared_ptr<Endpunkt> e, bool verbunden) {
  auto s = e->relaystand();
  while (s.verbunden != verbunden) s = co_await e->warte_relaystand(s);
}

asio::awaitable<void> lies_genau(Empfangsstrom& s, std::vector<uint8_t> erwartet) {
  std::vector<uint8_t> gelesen(erwartet.size());
  size_t n = 0;
  while (n < gelesen.size()) {
    auto r = ok(co_await s.lies(std::span<uint8_t>(gelesen.data() + n, gelesen.size() - n)), "lesen");
    MUSS(r > 0);
    n += r;
  }
  MUSS(gelesen == erwartet);
}

TEST(RelayNeustart, verbindung_nur_ueber_relay_uebersteht_den_neustart) {
  auto relay = std::make_unique<Relay>();
  const auto port = relay->port();
  ASSERT_TRUE(port);
  const std::string url = fmt::format("http://127.0.0.1:{}/", *port);

  lauf(
      [&]() -> asio::awaitable<void> {
        auto nur_relay = [&](Endpunktoptionen& o) {
          o.relay_url = url;
          o.direkte_pfade = false;
        };
        auto a = neuer_endpunkt({"test/1"}, nur_relay);
        auto b = neuer_endpunkt({"test/1"}, nur_relay);
        co_await (warte_relay(a, true) && warte_relay(b, true));

        Knotenadresse nur_id;  // a named local: g++ 12 mishandles brace temporaries inside co_await
        nur_id.id = b->id();
        nur_id.direkt = b->gebundene_adressen();  // a hint the relay-only endpoint must not use
        auto [x, y] = co_await (a->verbinde(nur_id, "test/1") && nimm_an(b));
        auto va = ok(std::move(x), "verbinden");
        MUSS(va->wegart() == Wegart::PerRelay && y->wegart() == Wegart::PerRelay);
        auto s = ok(co_await va->oeffne_bidi());
        auto vorher = muster(20'000, 1);
        ok(co_await s.senden.schreibe_alles(vorher));
        auto t = ok(co_await y->nimm_bidi());
        co_await lies_genau(t.empfangen, vorher);

        relay->toete();
        co_await (warte_relay(a, false) && warte_relay(b, false));
        relay = std::make_unique<Relay>(kivra_testhilfe::Relayvorgabe{.listen = fmt::format("127.0.0.1:{}", *port)});
        MUSS(relay->port() == port);
        co_await (warte_relay(a, true) && warte_relay(b, true));

        // The same stream carries on, both ways, and so does a new one.
        auto nachher = muster(50'000, 2);
        ok(co_await s.senden.schreibe_alles(nachher));
        co_await lies_genau(t.empfangen, nachher);
        ok(co_await t.senden.schreibe_alles(vorher));
        co_await lies_genau(s.empfangen, vorher);
        auto u = ok(co_await y->oeffne_uni());
        ok(co_await u.schreibe_alles(nachher));
        ok(u.beende());
        auto r = ok(co_await va->nimm_uni());
        MUSS(ok(co_await lies_alles(r)) == nachher);
        MUSS(!va->ende() && !y->ende());
        MUSS(va->wegart() == Wegart::PerRelay);
        co_await (a->schliesse() && b->schliesse());
      },
      60s);
  EXPECT_EQ(relay->stoppe(10s), 0);
}

}  // namespace
}  // namespace kivra_p2p::test
