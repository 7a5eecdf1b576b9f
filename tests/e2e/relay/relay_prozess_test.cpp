// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The built kivra-relay program as a user meets it: started on 127.0.0.1 with port 0, used by two
// devices, restarted under them, stopped by SIGTERM.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/relay_protokoll.hpp>
#include <kivra_p2p/stun.hpp>

#include <kivra_testhilfe/relay.hpp>

#include "relay_test_hilfe.hpp"

namespace kivra_p2p {
namespace {

using namespace std::chrono_literals;
using test::warte_bis;

using kivra_testhilfe::Relay;

struct Gesehen {
  std::mutex m;
  std::vector<bool> zustaende;
  size_t pakete = 0;
};

TEST(RelayProzess, klienten_ueberstehen_einen_neustart_und_sigterm_beendet_sauber) {
  auto relay = std::make_unique<Relay>();
  auto port = relay->port();
  ASSERT_TRUE(port);
  const std::string url = fmt::format("http://127.0.0.1:{}/", *port);

  test::Laeufer laeufer;
  const auto sa = Schluesselpaar::neu(), sb = Schluesselpaar::neu();
  Gesehen ga, gb;
  auto a = RelayKlient::starte(laeufer.ex(), url, sa, {});
  auto b = RelayKlient::starte(laeufer.ex(), url, sb, [&](const KnotenId& von, std::span<const uint8_t>) {
    std::lock_guard l(gb.m);
    if (von == sa.oeffentlich) ++gb.pakete;
  });
  a->bei_zustand([&](bool v) {
    std::lock_guard l(ga.m);
    if (ga.zustaende.empty() || ga.zustaende.back() != v) ga.zustaende.push_back(v);
  });
  auto pakete_b = [&] {
    std::lock_guard l(gb.m);
    return gb.pakete;
  };
  ASSERT_TRUE(warte_bis([&] { return a->verbunden() && b->verbunden(); }));
  ASSERT_TRUE(warte_bis([&] {
    a->sende(sb.oeffentlich, std::vector<uint8_t>{1});
    return pakete_b() > 0;
  }));

  // The address echo answers at the same port number.
  {
    asio::io_context ioc;
    asio::ip::udp::socket sock(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::array<uint8_t, 12> tx{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    sock.send_to(asio::buffer(stun_anfrage(tx)), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), *port));
    std::array<uint8_t, 128> puffer;
    asio::ip::udp::endpoint von;
    const size_t n = sock.receive_from(asio::buffer(puffer), von);
    EXPECT_EQ(lies_stun_antwort(std::span<const uint8_t>(puffer.data(), n), tx), sock.local_endpoint());
  }

  EXPECT_EQ(relay->stoppe(20s), 0);
  relay.reset();
  ASSERT_TRUE(warte_bis([&] { return !a->verbunden() && !b->verbunden(); }));

  relay = std::make_unique<Relay>(kivra_testhilfe::Relayvorgabe{.listen = fmt::format("127.0.0.1:{}", *port)});
  ASSERT_EQ(relay->port(), port);
  ASSERT_TRUE(warte_bis([&] { return a->verbunden() && b->verbunden(); }, 30s));
  const size_t vorher = pakete_b();
  ASSERT_TRUE(warte_bis([&] {
    a->sende(sb.oeffentlich, std::vector<uint8_t>{2});
    return pakete_b() > vorher;
  }));
  {
    std::lock_guard l(ga.m);
    ASSERT_GE(ga.zustaende.size(), 3u);
    const std::vector<bool> ende(ga.zustaende.end() - 3, ga.zustaende.end());
    EXPECT_EQ(ende, (std::vector<bool>{true, false, true}));
  }
  a->schliesse();
  b->schliesse();
  EXPECT_EQ(relay->stoppe(20s), 0);
}

TEST(RelayProzess, grenzen_je_quelle_sind_optionen) {
  Relay relay({.optionen = {"--max-klienten-pro-adresse", "2"}});
  auto port = relay.port();
  ASSERT_TRUE(port);
  const std::string url = fmt::format("http://127.0.0.1:{}/", *port);
  test::Laeufer laeufer;
  auto a = RelayKlient::starte(laeufer.ex(), url, Schluesselpaar::neu(), {});
  auto b = RelayKlient::starte(laeufer.ex(), url, Schluesselpaar::neu(), {});
  ASSERT_TRUE(warte_bis([&] { return a->verbunden() && b->verbunden(); }));
  // A third device from the same address is refused, the two stay.
  auto c = RelayKlient::starte(laeufer.ex(), url, Schluesselpaar::neu(), {});
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(c->verbunden());
  EXPECT_TRUE(a->verbunden() && b->verbunden());
  // Once one leaves, the third gets in on its next try.
  b->schliesse();
  EXPECT_TRUE(warte_bis([&] { return c->verbunden(); }));
  c->schliesse();
  a->schliesse();
  EXPECT_EQ(relay.stoppe(20s), 0);
}

enum class Antwort { Offen, Bedient, Abgewiesen, Stumm };

// One newcomer from `von`: asks for the upgrade and reads the answer, a refusal with its reason
// or the upgrade with the challenge behind it. Served, it logs in and stays until the relay
// closes the connection.
asio::awaitable<void> neuling(asio::ip::tcp::endpoint relay, asio::ip::address von, Antwort& ergebnis) {
  namespace rp = relay_protokoll;
  constexpr auto als_tupel = asio::experimental::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  asio::steady_timer frist(ex, 20s);
  frist.async_wait([&s](std::error_code ec) {
    if (!ec) s.close();
  });
  std::error_code ec;
  s.open(asio::ip::tcp::v4(), ec);
  if (!ec) s.bind({von, 0}, ec);
  if (!ec) std::tie(ec) = co_await s.async_connect(relay, als_tupel);
  const std::string anfrage = "GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: kivra-relay\r\n\r\n";
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(anfrage), als_tupel);
  asio::streambuf puffer;
  size_t kopf_n = 0;
  if (!ec) std::tie(ec, kopf_n) = co_await asio::async_read_until(s, puffer, "\r\n\r\n", als_tupel);
  if (ec) {
    ergebnis = Antwort::Stumm;
    frist.cancel();
    co_return;
  }
  const std::string kopf(asio::buffers_begin(puffer.data()), asio::buffers_begin(puffer.data()) + long(kopf_n));
  puffer.consume(kopf_n);
  if (!kopf.starts_with("HTTP/1.1 101 ")) {
    // The reason is the body; the relay closes after it.
    co_await asio::async_read(s, puffer, asio::transfer_all(), als_tupel);
    const std::string koerper(asio::buffers_begin(puffer.data()), asio::buffers_end(puffer.data()));
    const bool mit_grund = (kopf.starts_with("HTTP/1.1 503 ") && koerper == "Relay voll") ||
                           (kopf.starts_with("HTTP/1.1 429 ") && koerper.starts_with("zu viele Verbindungen"));
    ergebnis = mit_grund ? Antwort::Abgewiesen : Antwort::Stumm;
    frist.cancel();
    co_return;
  }
  if (puffer.size() < rp::kopf_bytes + rp::challenge_bytes)
    std::tie(ec, std::ignore) = co_await asio::async_read(
        s, puffer, asio::transfer_at_least(rp::kopf_bytes + rp::challenge_bytes - puffer.size()), als_tupel);
  std::vector<uint8_t> rahmen(asio::buffers_begin(puffer.data()), asio::buffers_end(puffer.data()));
  if (ec || rahmen.size() < rp::kopf_bytes + rp::challenge_bytes || rahmen[0] != uint8_t(rp::Typ::Challenge)) {
    ergebnis = Antwort::Stumm;
    frist.cancel();
    co_return;
  }
  ergebnis = Antwort::Bedient;
  const auto anmeldung = rp::kodiere_anmeldung(
      std::span<const uint8_t>(rahmen.data() + rp::kopf_bytes, rp::challenge_bytes), Schluesselpaar::neu());
  std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(anmeldung), als_tupel);
  std::array<uint8_t, 4096> b;
  while (!ec) std::tie(ec, std::ignore) = co_await s.async_read_some(asio::buffer(b), als_tupel);
  frist.cancel();
}

// A full relay with newcomers from ever new networks: each pushes the last one out, often while
// that one's upgrade answer is still under way. Every newcomer is either served (the challenge
// comes with the upgrade) or told why.
TEST(RelayProzess, voll_wird_jeder_neuling_bedient_oder_erfaehrt_warum) {
  Relay relay({.optionen = {"--max-klienten", "4"}});
  auto port = relay.port();
  ASSERT_TRUE(port);
  const asio::ip::tcp::endpoint ziel(asio::ip::make_address("127.0.0.1"), *port);
  constexpr size_t runden = 12, je_runde = 24;
  std::vector<Antwort> ergebnisse(runden * je_runde, Antwort::Offen);
  asio::io_context ioc;  // after the results: its coroutines write into them
  for (size_t r = 0; r < runden; ++r) {
    for (size_t i = r * je_runde; i < (r + 1) * je_runde; ++i)
      asio::co_spawn(
          ioc, neuling(ziel, asio::ip::make_address(fmt::format("127.{}.{}.1", 20 + i / 200, i % 200)), ergebnisse[i]),
          asio::detached);
    const auto ende = std::chrono::steady_clock::now() + 30s;
    auto fertig = [&] {
      return std::all_of(ergebnisse.begin() + long(r * je_runde), ergebnisse.begin() + long((r + 1) * je_runde),
                         [](Antwort a) { return a != Antwort::Offen; });
    };
    while (!fertig() && std::chrono::steady_clock::now() < ende) ioc.run_for(10ms);
    ASSERT_TRUE(fertig()) << "Runde " << r << " ohne Antwort";
  }
  size_t bedient = 0, abgewiesen = 0, stumm = 0;
  for (auto a : ergebnisse) {
    bedient += a == Antwort::Bedient;
    abgewiesen += a == Antwort::Abgewiesen;
    stumm += a == Antwort::Stumm;
  }
  EXPECT_EQ(stumm, 0u) << bedient << " bedient, " << abgewiesen << " abgewiesen";
  EXPECT_GT(bedient, 0u);
  // The places the flood held are free for the next device.
  test::Laeufer laeufer;
  auto spaeter =
      RelayKlient::starte(laeufer.ex(), fmt::format("http://127.0.0.1:{}/", *port), Schluesselpaar::neu(), {});
  EXPECT_TRUE(warte_bis([&] { return spaeter->verbunden(); }));
  spaeter->schliesse();
  ioc.stop();
  EXPECT_EQ(relay.stoppe(20s), 0);
}

}  // namespace
}  // namespace kivra_p2p
