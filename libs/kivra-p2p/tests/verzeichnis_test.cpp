/*
 * Exercises the signed address directory from the inside out. First come the record functions,
 * where a record encoded with a key pair must check out against the matching id and time. The
 * record store and the write throttle follow, both driven with hand-fed times so that expiry and
 * refill need no waiting. The last tests publish and look up records through a real relay on the
 * loopback interface, send it raw malformed requests, and put the client in front of a server that
 * forges its answer.
 */
#include <kivra_p2p/verzeichnis.hpp>

#include <gtest/gtest.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <kivra_p2p/relay.hpp>

#include "relay_test_hilfe.hpp"
#include "verzeichnis_speicher.hpp"

namespace kivra_p2p {
namespace {

constexpr uint64_t t0 = 1'800'000'000'000;  // a fixed Unix time in ms

// Builds a full address for the key pair, with a relay plus one IPv4 and one IPv6 endpoint, so a
// round trip covers both address families.
Knotenadresse adresse_von(const Schluesselpaar& s) {
  Knotenadresse a;
  a.id = s.oeffentlich;
  a.relay = "http://127.0.0.1:3340/";
  a.direkt = {{asio::ip::make_address("192.0.2.10"), 4000}, {asio::ip::make_address("2001:db8::5"), 4001}};
  return a;
}

TEST(Verzeichnis, eintrag_hin_und_zurueck_und_nur_vom_eigentuemer) {
  const auto s = Schluesselpaar::neu();
  auto e = kodiere_eintrag(s, adresse_von(s), t0);
  ASSERT_TRUE(e);
  EXPECT_LE(e->size(), max_eintrag_bytes);
  auto g = pruefe_eintrag(s.oeffentlich, *e, t0 + 1000);
  ASSERT_TRUE(g) << g.error().voll();
  EXPECT_EQ(g->adresse, adresse_von(s));
  EXPECT_EQ(g->zeit_ms, t0);

  // An address with nothing but an id is valid too and must survive the round trip.
  Knotenadresse leer;
  leer.id = s.oeffentlich;
  auto l = kodiere_eintrag(s, leer, t0);
  EXPECT_EQ(pruefe_eintrag(s.oeffentlich, *l, t0)->adresse, leer);

  // Each case differs from the accepted call above in one respect, so a refusal can be put down to
  // that respect.
  struct Fall {
    const char* name;
    KnotenId id;
    std::vector<uint8_t> eintrag;
    uint64_t jetzt_ms;
  };
  const auto fremd = Schluesselpaar::neu();
  auto veraendert = *e;
  veraendert[12] ^= 1;
  auto ohne_signatur = *e;
  // Cuts the last 64 bytes, the signature, and leaves the content whole.
  ohne_signatur.resize(e->size() - 64);
  // The two time cases sit one millisecond outside the allowed window: one past the lifetime, one
  // beyond the tolerance for clocks that run ahead.
  const std::vector<Fall> faelle = {
      {"fremder Schlüssel", fremd.oeffentlich, *e, t0},
      {"verändertes Byte", s.oeffentlich, veraendert, t0},
      {"ohne Signatur", s.oeffentlich, ohne_signatur, t0},
      {"veraltet", s.oeffentlich, *e, t0 + verzeichnis_lebensdauer_ms + 1},
      {"aus der Zukunft", s.oeffentlich, *e, t0 - verzeichnis_toleranz_ms - 1},
      {"leer", s.oeffentlich, {}, t0},
      {"zu groß", s.oeffentlich, std::vector<uint8_t>(max_eintrag_bytes + 1), t0},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(pruefe_eintrag(f.id, f.eintrag, f.jetzt_ms));
  }
  Knotenadresse viele = adresse_von(s);
  // Seventeen direct endpoints are too many, and the encoder itself must refuse them rather than
  // leave it to the reader.
  viele.direkt.resize(17, viele.direkt[0]);
  EXPECT_FALSE(kodiere_eintrag(s, viele, t0));
}

TEST(Verzeichnis, speicher_lehnt_alte_und_fremde_eintraege_ab_und_vergisst) {
  // Room for two records, so s and t fill the store and u finds it full.
  VerzeichnisSpeicher v(2);
  const auto s = Schluesselpaar::neu(), t = Schluesselpaar::neu(), u = Schluesselpaar::neu();
  // Same key and address, signed one second apart; only the time tells the store which one is
  // newer.
  auto neu = *kodiere_eintrag(s, adresse_von(s), t0 + 1000);
  auto alt = *kodiere_eintrag(s, adresse_von(s), t0);
  EXPECT_EQ(v.lege_ab(s.oeffentlich, neu, t0 + 1000).status, 204);
  EXPECT_EQ(v.lege_ab(s.oeffentlich, neu, t0 + 1000).status, 204);  // a repeat is harmless
  EXPECT_EQ(v.lege_ab(s.oeffentlich, alt, t0 + 1000).status, 409);  // replay of an older record
  EXPECT_EQ(v.lege_ab(t.oeffentlich, neu, t0 + 1000).status, 400);  // signed by someone else
  // The size is judged before the content: 2000 zero bytes give 413, not the 400 of a bad
  // signature.
  EXPECT_EQ(v.lege_ab(s.oeffentlich, std::vector<uint8_t>(2000), t0).status, 413);
  EXPECT_EQ(v.hole(s.oeffentlich, t0 + 2000), neu);
  EXPECT_FALSE(v.hole(t.oeffentlich, t0 + 2000));

  EXPECT_EQ(v.lege_ab(t.oeffentlich, *kodiere_eintrag(t, adresse_von(t), t0 + 1000), t0 + 1000).status, 204);
  EXPECT_EQ(v.lege_ab(u.oeffentlich, *kodiere_eintrag(u, adresse_von(u), t0 + 1000), t0 + 1000).status, 503);
  // Expired records make room and are no longer served.
  const uint64_t spaeter = t0 + 1000 + verzeichnis_lebensdauer_ms + 1;
  // Both stored records carry t0 + 1000, so at this moment they are one millisecond past their
  // lifetime.
  EXPECT_FALSE(v.hole(s.oeffentlich, spaeter));
  EXPECT_EQ(v.lege_ab(u.oeffentlich, *kodiere_eintrag(u, adresse_von(u), spaeter), spaeter).status, 204);
  v.raeume_auf(spaeter);
  // Only u is left; s and t have expired.
  EXPECT_EQ(v.anzahl(), 1u);
}

TEST(Verzeichnis, grenzen_je_quelle_verdraengen_alte_eintraege_vor_neuen_aus_anderen_netzen) {
  auto von = [](const char* a) { return Quelle::von(asio::ip::make_address(a)); };
  std::vector<Schluesselpaar> s;
  for (int i = 0; i < 12; ++i) s.push_back(Schluesselpaar::neu());
  // Record i is dated t0 + i unless zeit is given, so a higher index means a newer record and
  // "oldest" is predictable. The store's clock stands at t0 + 100, later than the records written
  // here.
  auto schreibe = [&](VerzeichnisSpeicher& v, int i, const char* quelle, uint64_t zeit = 0) {
    return v
        .lege_ab(s[i].oeffentlich, *kodiere_eintrag(s[i], adresse_von(s[i]), t0 + (zeit ? zeit : uint64_t(i))),
                 t0 + 100, von(quelle))
        .status;
  };
  auto da = [&](VerzeichnisSpeicher& v, int i) { return v.hole(s[i].oeffentlich, t0 + 100).has_value(); };

  VerzeichnisSpeicher v(6, 2, 4);  // 6 records, 2 per address, 4 per network
  // The third write exceeds the two allowed per address, so record 0 goes and 1 and 2 stay.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(schreibe(v, i, "192.0.2.1"), 204);
  EXPECT_FALSE(da(v, 0)) << "die Adresse ersetzt ihren eigenen ältesten Eintrag";
  for (int i = 3; i < 5; ++i) EXPECT_EQ(schreibe(v, i, "192.0.2.2"), 204);
  // The first network already holds 1, 2, 3 and 4. A fifth record from a fresh address passes the
  // address limit but hits the network limit, which costs record 1.
  EXPECT_EQ(schreibe(v, 5, "192.0.2.3"), 204);
  EXPECT_FALSE(da(v, 1)) << "das Netz ersetzt seinen ältesten Eintrag";
  EXPECT_EQ(v.anzahl(), 4u);
  // Two from a second network bring the total to six: 2, 3, 4 and 5 against 6 and 7.
  for (int i = 6; i < 8; ++i) EXPECT_EQ(schreibe(v, i, "198.51.100.1"), 204);
  EXPECT_EQ(v.anzahl(), 6u);
  // Full: a newcomer from a third network takes the place of the biggest network's oldest.
  EXPECT_EQ(schreibe(v, 8, "2001:db8:5::1"), 204);
  EXPECT_TRUE(da(v, 8));
  EXPECT_FALSE(da(v, 2));
  EXPECT_EQ(v.anzahl(), 6u);
  // One newcomer costs exactly one record; the smaller network loses nothing.
  for (int i : {3, 4, 5, 6, 7}) EXPECT_TRUE(da(v, i)) << i;

  // A network that already holds the most is refused instead of pushing others out.
  VerzeichnisSpeicher w(3, 10, 10);
  EXPECT_EQ(schreibe(w, 0, "192.0.2.1"), 204);
  EXPECT_EQ(schreibe(w, 1, "192.0.2.1"), 204);
  EXPECT_EQ(schreibe(w, 2, "198.51.100.1"), 204);
  // The store is full with two records against one, so the larger network gives up record 0. The
  // shares are now reversed, and the next write from this network gets 503.
  EXPECT_EQ(schreibe(w, 3, "198.51.100.1"), 204);
  EXPECT_FALSE(da(w, 0));
  EXPECT_EQ(schreibe(w, 4, "198.51.100.2"), 503);
  // A device that moved counts for its new network: its update is stored, and the old network's
  // count goes down with it.
  EXPECT_EQ(schreibe(w, 1, "198.51.100.3", 50), 204);
  // The first network now holds nothing and the second all three, so this write is let in at the
  // second one's expense.
  EXPECT_EQ(schreibe(w, 5, "192.0.2.9"), 204);
  EXPECT_EQ(w.anzahl(), 3u);
}

TEST(Verzeichnis, drossel_je_quelle_mit_ipv6_je_64er_netz) {
  auto ip = [](const char* a) { return asio::ip::make_address(a); };
  Schreibdrossel d(2.0, 3, 4);  // 2 per second, bursts of 3, at most 4 sources
  // Times are in microseconds: 500,000 later, at 2 per second, gives back exactly one mark.
  const uint64_t t = 1'000'000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.darf(ip("192.0.2.1"), t));
  EXPECT_FALSE(d.darf(ip("192.0.2.1"), t));
  EXPECT_FALSE(d.darf(ip("::ffff:192.0.2.1"), t)) << "dieselbe Quelle, als IPv6 geschrieben";
  EXPECT_TRUE(d.darf(ip("192.0.2.2"), t)) << "eine andere Quelle hat ihren eigenen Eimer";
  EXPECT_TRUE(d.darf(ip("192.0.2.1"), t + 500'000)) << "nach 0,5 s eine Marke zurück";
  EXPECT_FALSE(d.darf(ip("192.0.2.1"), t + 500'000));

  // One /64 shares a bucket; the next /64 does not.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.darf(ip(fmt::format("2001:db8:0:1::{:x}", i + 1).c_str()), t));
  // Differs from the three before only in the lower 64 bits, so it meets their emptied bucket.
  EXPECT_FALSE(d.darf(ip("2001:db8:0:1:ffff::9"), t));
  EXPECT_TRUE(d.darf(ip("2001:db8:0:2::1"), t));
  // Two IPv4 sources and two /64 networks; the mapped spelling of the first address added no
  // fifth.
  EXPECT_EQ(d.anzahl_quellen(), 4u);

  // Full: a new source waits until an old one is idle (its bucket full again), which frees it.
  EXPECT_FALSE(d.darf(ip("198.51.100.7"), t));
  // Ten seconds would refill 20 marks, far more than the 3 a bucket holds, so the old sources are
  // idle and can be forgotten without giving them anything extra.
  EXPECT_TRUE(d.darf(ip("198.51.100.7"), t + 10'000'000));
  d.raeume_auf(t + 20'000'000);
  EXPECT_EQ(d.anzahl_quellen(), 0u);
}

// Runs a coroutine on ioc and blocks for its result. Another thread must be running ioc, since the
// caller only waits; an exception from the coroutine is rethrown by get().
template <class T>
T warte(asio::io_context& ioc, asio::awaitable<T> a) {
  auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return f.get();
}

// Starts a fresh relay for each test, so no record leaks from one test into the next.
class VerzeichnisUeberHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    RelayEinstellungen e;
    // Port 0 lets the system choose a free port; tests ask the server for the real one.
    e.listen = "127.0.0.1:0";
    auto r = RelayServer::starte(e);
    ASSERT_TRUE(r) << r.error().voll();
    server = std::move(*r);
  }
  // A raw HTTP exchange; returns the status line.
  std::string roh(const std::string& anfrage) {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect(server->adresse());
    asio::write(sock, asio::buffer(anfrage));
    asio::streambuf b;
    // With ec, a connection that ends early yields a short or empty line and a failed comparison
    // instead of an exception.
    std::error_code ec;
    asio::read_until(sock, b, "\r\n", ec);
    std::string zeile{asio::buffers_begin(b.data()), asio::buffers_end(b.data())};
    // read_until may have fetched more than the first line, so the rest is cut off.
    return zeile.substr(0, zeile.find("\r\n"));
  }
  test::Laeufer laeufer;
  std::unique_ptr<RelayServer> server;
};

TEST_F(VerzeichnisUeberHttp, veroeffentlichen_und_aufloesen) {
  const auto s = Schluesselpaar::neu();
  auto nichts = warte(laeufer.ioc(), loese_auf(laeufer.ex(), server->url(), s.oeffentlich));
  ASSERT_TRUE(nichts) << nichts.error().voll();
  // An unknown id is a successful lookup with an empty result, not an error.
  EXPECT_FALSE(*nichts);

  auto r = warte(laeufer.ioc(), veroeffentliche(laeufer.ex(), server->url(), s, adresse_von(s)));
  ASSERT_TRUE(r) << r.error().voll();
  auto gefunden = warte(laeufer.ioc(), loese_auf(laeufer.ex(), server->url(), s.oeffentlich));
  ASSERT_TRUE(gefunden) << gefunden.error().voll();
  ASSERT_TRUE(*gefunden);
  EXPECT_EQ(**gefunden, adresse_von(s));

  // Someone else's key cannot publish for this id.
  auto fremd =
      warte(laeufer.ioc(), veroeffentliche(laeufer.ex(), server->url(), Schluesselpaar::neu(), adresse_von(s)));
  EXPECT_FALSE(fremd);

  // An unreachable relay, by contrast, is an error, so callers can tell it from "not published".
  auto weg = warte(laeufer.ioc(), loese_auf(laeufer.ex(), "http://127.0.0.1:1/", s.oeffentlich));
  EXPECT_FALSE(weg);
}

TEST_F(VerzeichnisUeberHttp, unsignierte_und_kaputte_anfragen_werden_abgelehnt) {
  const auto s = Schluesselpaar::neu();
  const std::string pfad = "/directory/" + als_hex(s.oeffentlich);
  // The relay checks against its own clock, so the record needs the current time instead of t0.
  auto eintrag = *kodiere_eintrag(s, adresse_von(s), unix_ms());
  eintrag[5] ^= 0x40;
  const std::string gefaelscht(eintrag.begin(), eintrag.end());
  EXPECT_EQ(roh("PUT " + pfad + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(gefaelscht.size()) +
                "\r\n\r\n" + gefaelscht),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(roh("PUT " + pfad + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"), "HTTP/1.1 400 Bad Request");
  // Announces 5000 bytes but sends none, so the answer has to come from the header alone.
  EXPECT_EQ(roh("PUT " + pfad + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n"),
            "HTTP/1.1 413 Content Too Large");
  EXPECT_EQ(roh("PUT " + pfad + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(roh("GET /directory/xyz HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(roh("DELETE " + pfad + " HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 405 Method Not Allowed");
  // The id is well formed, so 404 also shows that none of the refused writes above was stored.
  EXPECT_EQ(roh("GET " + pfad + " HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 404 Not Found");
}

TEST(Verzeichnis, relay_drosselt_schreiben_je_absender) {
  RelayEinstellungen e;
  e.listen = "127.0.0.1:0";
  // One mark per 1000 seconds: the bucket of three does not refill while the test runs.
  e.grenzen.verzeichnis_schreiben_pro_s = 0.001;
  e.grenzen.verzeichnis_schreiben_stoss = 3;
  auto server = RelayServer::starte(e);
  ASSERT_TRUE(server) << server.error().voll();
  test::Laeufer laeufer;
  for (int i = 0; i < 3; ++i) {
    // A new key each time shows that the limit counts the sender, not the id.
    const auto s = Schluesselpaar::neu();
    auto r = warte(laeufer.ioc(), veroeffentliche(laeufer.ex(), (*server)->url(), s, adresse_von(s)));
    EXPECT_TRUE(r) << r.error().voll();
  }
  const auto s = Schluesselpaar::neu();
  auto r = warte(laeufer.ioc(), veroeffentliche(laeufer.ex(), (*server)->url(), s, adresse_von(s)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().voll().find("429"), std::string::npos) << r.error().voll();
  // Reading stays open to everyone.
  auto g = warte(laeufer.ioc(), loese_auf(laeufer.ex(), (*server)->url(), s.oeffentlich));
  ASSERT_TRUE(g) << g.error().voll();
  // Empty because the throttled write was not stored.
  EXPECT_FALSE(*g);
}

// A relay that hands out a record it altered: the client must not believe it.
TEST(Verzeichnis, klient_prueft_was_das_relay_liefert) {
  const auto s = Schluesselpaar::neu();
  auto eintrag = *kodiere_eintrag(s, adresse_von(s), unix_ms());
  // Six bytes before the 64-byte signature, so the signed content changes while the signature
  // stays as it was.
  eintrag[eintrag.size() - 70] ^= 1;
  asio::io_context ioc;
  // Already listening before the thread starts, so the client can connect even if accept() has not
  // been reached.
  asio::ip::tcp::acceptor akz(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread boeser([&] {
    auto sock = akz.accept();
    asio::streambuf b;
    asio::read_until(sock, b, "\r\n\r\n");
    const std::string antwort = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(eintrag.size()) + "\r\n\r\n" +
                                std::string(eintrag.begin(), eintrag.end());
    asio::write(sock, asio::buffer(antwort));
  });
  test::Laeufer laeufer;
  auto r = warte(laeufer.ioc(), loese_auf(laeufer.ex(), fmt::format("http://127.0.0.1:{}", akz.local_endpoint().port()),
                                          s.oeffentlich));
  // Joined before the assertion, because a failing ASSERT returns at once and destroying a
  // joinable thread ends the process.
  boeser.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().voll().find("Signatur"), std::string::npos) << r.error().voll();
}

}  // namespace
}  // namespace kivra_p2p
