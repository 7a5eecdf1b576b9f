/*
 * Runs a real RelayServer on loopback against two kinds of peer: RelayKlient, whose callbacks fill
 * a Beobachter, and RoherKlient, which speaks the protocol by hand so that it can misbehave. The
 * RelayKlients work on the Laeufer's thread while the test thread sends and checks, so results are
 * awaited by polling with warte_bis instead of being read at once. A RelayKlient has to be
 * connected before it sends, because packets are dropped until then.
 */
#include <kivra_p2p/relay.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <kivra_p2p/relay_protokoll.hpp>

#include "relay_test_hilfe.hpp"

namespace kivra_p2p {
namespace {

namespace rp = relay_protokoll;
using namespace std::chrono_literals;
using test::warte_bis;

// What a RelayKlient saw, filled from its callbacks.
struct Beobachter {
  // Taken by the callbacks when they write and by the test when it reads, since the two run on
  // different threads.
  std::mutex m;
  std::vector<std::pair<KnotenId, std::vector<uint8_t>>> pakete;
  std::vector<bool> zustaende;
  std::vector<KnotenId> weg;

  RelayKlient::Empfang empfang() {
    return [this](const KnotenId& von, std::span<const uint8_t> p) {
      std::lock_guard l(m);
      // The span only views the received bytes, so the record needs its own copy to outlast the
      // callback.
      pakete.emplace_back(von, std::vector<uint8_t>(p.begin(), p.end()));
    };
  }
  // The registered callbacks keep `this`, so the observer must outlive the last of their calls.
  void haenge_an(RelayKlient& k) {
    k.bei_zustand([this](bool v) {
      std::lock_guard l(m);
      zustaende.push_back(v);
    });
    k.bei_weg([this](const KnotenId& id) {
      std::lock_guard l(m);
      weg.push_back(id);
    });
  }
  size_t anzahl() {
    std::lock_guard l(m);
    return pakete.size();
  }
};

std::unique_ptr<RelayServer> starte_relay(RelayGrenzen g = {}) {
  RelayEinstellungen e;
  // Port 0 lets the kernel pick a free one, so tests can run side by side; the chosen port is read
  // back through adresse() or url().
  e.listen = "127.0.0.1:0";
  e.grenzen = g;
  auto r = RelayServer::starte(e);
  // The streamed text is evaluated only when the check fails, so error() is not touched on a good
  // result.
  EXPECT_TRUE(r) << r.error().voll();
  return r ? std::move(*r) : nullptr;
}

// A hand-made relay connection: upgrade and (optionally) login, with blocking socket calls.
struct RoherKlient {
  asio::io_context ioc;
  asio::ip::tcp::socket sock{ioc};

  explicit RoherKlient(const RelayServer& s, int empfangspuffer = 0) {
    sock.open(asio::ip::tcp::v4());
    // Has to come before connect, because the TCP window offered in the handshake depends on the
    // buffer size. 0 keeps the system's default.
    if (empfangspuffer) sock.set_option(asio::socket_base::receive_buffer_size(empfangspuffer));
    sock.connect(s.adresse());
  }
  void schreibe(std::string_view t) { asio::write(sock, asio::buffer(t)); }
  void schreibe(const std::vector<uint8_t>& b) { asio::write(sock, asio::buffer(b)); }
  // Byte by byte, so no frame after the head is swallowed.
  std::string kopf() {
    std::string k;
    char c;
    while (!k.ends_with("\r\n\r\n")) {
      asio::read(sock, asio::buffer(&c, 1));
      k.push_back(c);
    }
    return k;
  }
  rp::Rahmen rahmen() {
    std::array<uint8_t, 5> k;
    asio::read(sock, asio::buffer(k));
    // Reads the low two of the four length bytes, which covers payloads up to 65535: header bytes
    // 0, 0, 1, 4 give 1 * 256 + 4 = 260.
    std::vector<uint8_t> n((size_t{k[3]} << 8) | k[4]);
    asio::read(sock, asio::buffer(n));
    return {static_cast<rp::Typ>(k[0]), n};
  }
  void upgrade() {
    schreibe("GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: kivra-relay\r\n\r\n");
    ASSERT_TRUE(kopf().starts_with("HTTP/1.1 101 "));
  }
  // The order is fixed: upgrade, receive the challenge, sign it, receive Ok. A failed ASSERT
  // leaves only this helper, and the calling test runs on with the failure recorded.
  void melde_an(const Schluesselpaar& s) {
    upgrade();
    auto ch = rahmen();
    ASSERT_EQ(ch.typ, rp::Typ::Challenge);
    schreibe(rp::kodiere_anmeldung(ch.nutzlast, s));
    ASSERT_EQ(rahmen().typ, rp::Typ::Ok);
  }
  // True when the relay closed the connection within the limit (reading until EOF).
  bool wird_geschlossen(std::chrono::milliseconds grenze = 10s) {
    // The socket stays non-blocking afterwards, so the blocking helpers above must be used before
    // this call.
    sock.non_blocking(true);
    return warte_bis(
        [&] {
          std::array<uint8_t, 4096> b;
          std::error_code ec;
          sock.read_some(asio::buffer(b), ec);
          // End of stream and a reset both count as closed. would_block means the connection is
          // still open, and data that arrives is thrown away.
          return ec && ec != asio::error::would_block;
        },
        grenze);
  }
};

TEST(Relay, zwei_klienten_tauschen_pakete_nach_id) {
  auto server = starte_relay();
  ASSERT_TRUE(server);
  test::Laeufer laeufer;
  const auto sa = Schluesselpaar::neu(), sb = Schluesselpaar::neu();
  Beobachter oa, ob;
  auto url = server->url();
  url.pop_back();  // without the final "/": names the same relay
  auto a = RelayKlient::starte(laeufer.ex(), url, sa, oa.empfang());
  auto b = RelayKlient::starte(laeufer.ex(), server->url(), sb, ob.empfang());
  oa.haenge_an(*a);
  ob.haenge_an(*b);
  EXPECT_EQ(a->url(), server->url());
  ASSERT_TRUE(warte_bis([&] { return a->verbunden() && b->verbunden(); }));

  // Before the connection is up nothing is queued; afterwards packets arrive in order.
  for (uint8_t i = 0; i < 50; ++i) a->sende(sb.oeffentlich, std::vector<uint8_t>(1000, i));
  ASSERT_TRUE(warte_bis([&] { return ob.anzahl() == 50; }));
  {
    // Held across the whole loop, as the callback could otherwise append and move the vector's
    // elements during the comparison.
    std::lock_guard l(ob.m);
    for (uint8_t i = 0; i < 50; ++i) {
      EXPECT_EQ(ob.pakete[i].first, sa.oeffentlich);
      EXPECT_EQ(ob.pakete[i].second, std::vector<uint8_t>(1000, i));
    }
  }
  b->sende(sa.oeffentlich, std::vector<uint8_t>{42});
  ASSERT_TRUE(warte_bis([&] { return oa.anzahl() == 1; }));

  // A fresh key that never logged in, so the relay has nobody to deliver to and reports the id as
  // gone.
  const auto niemand = Schluesselpaar::neu().oeffentlich;
  a->sende(niemand, std::vector<uint8_t>{1});
  ASSERT_TRUE(warte_bis([&] {
    std::lock_guard l(oa.m);
    return oa.weg.size() == 1 && oa.weg[0] == niemand;
  }));
  {
    // At registration the current state, then every change: {false, true}, or {true} when the
    // connection was up before the registration took effect.
    std::lock_guard l(oa.m);
    ASSERT_FALSE(oa.zustaende.empty());
    EXPECT_LE(oa.zustaende.size(), 2u);
    EXPECT_TRUE(oa.zustaende.back());
  }
  a->schliesse();
  a->schliesse();
  // Checked without waiting: the state must be down once schliesse returns, and a second close
  // must change nothing.
  EXPECT_FALSE(a->verbunden());
  // b learns that a left (it had sent to a).
  ASSERT_TRUE(warte_bis([&] {
    std::lock_guard l(ob.m);
    return ob.weg.size() == 1 && ob.weg[0] == sa.oeffentlich;
  }));
  ASSERT_TRUE(warte_bis([&] { return server->anzahl_klienten() == 1; }));
}

TEST(Relay, feindliche_verbindungen_halten_den_dienst_nicht_auf) {
  RelayGrenzen g;
  // Deadlines are in microseconds. 300 ms ends the connections that send no head or never log in
  // well within the 10 s that wird_geschlossen waits.
  g.kopf_frist_us = 300'000;
  g.anmelde_frist_us = 300'000;
  auto server = starte_relay(g);
  ASSERT_TRUE(server);

  RoherKlient halboffen(*server);
  RoherKlient unsinn(*server);
  unsinn.schreibe("HALLO\r\n\r\n");
  RoherKlient riesenkopf(*server);
  // The blank line that ends a head never comes, so the relay has to refuse by size instead of
  // collecting on.
  riesenkopf.schreibe("GET /relay HTTP/1.1\r\nX: " + std::string(20000, 'a'));
  RoherKlient ohne_upgrade(*server);
  ohne_upgrade.schreibe("GET /relay HTTP/1.1\r\nHost: x\r\n\r\n");
  RoherKlient stumm(*server);
  stumm.upgrade();
  RoherKlient muell(*server);
  muell.upgrade();
  // Read as a frame header, the five 0xff bytes mean type 255 and a length of 4294967295.
  muell.schreibe(std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3});

  // Meanwhile two devices are served as usual.
  test::Laeufer laeufer;
  const auto sa = Schluesselpaar::neu(), sb = Schluesselpaar::neu();
  Beobachter ob;
  auto a = RelayKlient::starte(laeufer.ex(), server->url(), sa, {});
  auto b = RelayKlient::starte(laeufer.ex(), server->url(), sb, ob.empfang());
  ASSERT_TRUE(warte_bis([&] { return a->verbunden() && b->verbunden(); }));
  a->sende(sb.oeffentlich, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(warte_bis([&] { return ob.anzahl() == 1; }));

  // The replies have been waiting in the sockets' receive buffers, so they can be read this late,
  // and before wird_geschlossen discards what is left.
  EXPECT_TRUE(unsinn.kopf().starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(ohne_upgrade.kopf().starts_with("HTTP/1.1 426 "));
  EXPECT_TRUE(riesenkopf.kopf().starts_with("HTTP/1.1 431 "));
  for (auto* k : {&halboffen, &unsinn, &riesenkopf, &ohne_upgrade, &stumm, &muell}) EXPECT_TRUE(k->wird_geschlossen());
  EXPECT_TRUE(warte_bis([&] { return server->anzahl_klienten() == 2; }));
  EXPECT_TRUE(a->verbunden() && b->verbunden());
}

TEST(Relay, wer_nicht_liest_wird_getrennt_die_anderen_bleiben) {
  RelayGrenzen g;
  g.stau_frist_us = 500'000;
  g.warteschlange_bytes = 64 * 1024;
  // Rate and burst are set far above what is sent, so that the full queue and its deadline cause
  // the disconnect and not the rate limit.
  g.rate_bytes_pro_s = 1'000'000'000;
  g.rate_stoss_bytes = 1'000'000'000;
  auto server = starte_relay(g);
  ASSERT_TRUE(server);
  test::Laeufer laeufer;
  const auto sa = Schluesselpaar::neu(), sb = Schluesselpaar::neu(), sc = Schluesselpaar::neu();
  Beobachter ob;
  auto a = RelayKlient::starte(laeufer.ex(), server->url(), sa, {});
  auto b = RelayKlient::starte(laeufer.ex(), server->url(), sb, ob.empfang());
  // A small receive buffer fills quickly, so the backlog soon reaches the relay's own queue.
  RoherKlient leser_nie(*server, 4096);
  leser_nie.melde_an(sc);
  ASSERT_TRUE(warte_bis([&] { return a->verbunden() && b->verbunden() && server->anzahl_klienten() == 3; }));

  const std::vector<uint8_t> paket(1200, 7);
  const bool getrennt = warte_bis(
      [&] {
        // The condition itself keeps up the pressure: each poll sends another 50 * 1200 = 60000
        // bytes, nearly the whole 64 KiB queue, before it looks at the count.
        for (int i = 0; i < 50; ++i) a->sende(sc.oeffentlich, paket);
        return server->anzahl_klienten() == 2;
      },
      20s);
  EXPECT_TRUE(getrennt);
  a->sende(sb.oeffentlich, std::vector<uint8_t>{9});
  EXPECT_TRUE(warte_bis([&] { return ob.anzahl() == 1; }));
  EXPECT_TRUE(a->verbunden());
}

TEST(Relay, unbrauchbare_url_bleibt_unverbunden) {
  test::Laeufer laeufer;
  auto k = RelayKlient::starte(laeufer.ex(), "ftp://x", Schluesselpaar::neu(), {});
  std::atomic<int> meldungen = 0;
  k->bei_zustand([&](bool v) {
    EXPECT_FALSE(v);
    ++meldungen;
  });
  // The state at registration is reported once, as false; an unusable address must not bring a
  // true later.
  EXPECT_TRUE(warte_bis([&] { return meldungen == 1; }));
  k->sende(KnotenId{}, std::vector<uint8_t>{1});
  EXPECT_EQ(k->verworfene_pakete(), 1u);
  EXPECT_FALSE(k->verbunden());
}

}  // namespace
}  // namespace kivra_p2p
