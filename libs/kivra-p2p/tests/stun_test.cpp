/*
 * Checks STUN from the byte level up to the running relay, which answers binding requests on the
 * UDP port that matches its TCP port. The first tests pass requests and answers directly between
 * stun_anfrage, beantworte_stun and lies_stun_antwort; later ones send real datagrams to a
 * RelayServer's echo address. The rest covers how answers are rationed: Quelle turns a sender into
 * an address key and a network key, and Markentabelle holds a bounded set of token buckets.
 */
#include <kivra_p2p/stun.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include <kivra_p2p/relay.hpp>

#include "quellen.hpp"
#include "relay_test_hilfe.hpp"

namespace kivra_p2p {
namespace {

// An answer is matched to its request by these 12 bytes, so both sides of each check must use the
// same ones.
const std::array<uint8_t, 12> tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

asio::ip::udp::endpoint ep(const char* ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(Stun, antwort_nennt_den_absender_ipv4_und_ipv6) {
  for (auto absender : {ep("203.0.113.7", 40000), ep("2001:db8::1234", 3478), ep("::ffff:198.51.100.2", 1)}) {
    SCOPED_TRACE(absender.address().to_string());
    const auto anfrage = stun_anfrage(tx);
    // A request is the bare 20-byte STUN header without attributes.
    ASSERT_EQ(anfrage.size(), 20u);
    EXPECT_TRUE(ist_stun(anfrage));
    auto antwort = beantworte_stun(anfrage, absender);
    ASSERT_TRUE(antwort);
    EXPECT_TRUE(ist_stun(*antwort));
    auto gelesen = lies_stun_antwort(*antwort, tx);
    ASSERT_TRUE(gelesen);
    if (absender.address().is_v6() && absender.address().to_v6().is_v4_mapped())
      EXPECT_EQ(*gelesen, ep("198.51.100.2", 1));  // answered as the IPv4 address it is
    else EXPECT_EQ(*gelesen, absender);
  }
}

TEST(Stun, fremde_transaktion_und_kaputte_pakete_werden_ignoriert) {
  auto antwort = *beantworte_stun(stun_anfrage(tx), ep("192.0.2.1", 5000));
  auto andere = tx;
  // Flips one bit of the last byte, 12 becoming 13, so a comparison that stops early would be
  // noticed.
  andere[11] ^= 1;
  EXPECT_FALSE(lies_stun_antwort(antwort, andere));
  // Only MAPPED-ADDRESS left (the XOR one renamed to an unknown attribute): still read.
  auto nur_mapped = antwort;
  // Offset 20 is the type of the first attribute, right behind the header. The parser has to step
  // over it by its length to reach the next one.
  nur_mapped[20] = 0x80;
  nur_mapped[21] = 0x22;
  EXPECT_EQ(lies_stun_antwort(nur_mapped, tx), ep("192.0.2.1", 5000));

  struct Fall {
    const char* name;
    std::vector<uint8_t> paket;
  };
  // Copies the good answer and changes one byte, so each case has a single defect. Index 0 is the
  // start of the message type, 3 the low byte of the message length, 4 the start of the magic
  // cookie and 23 the low byte of the first attribute's length.
  auto mit = [&](size_t i, uint8_t wert) {
    auto p = antwort;
    p[i] = wert;
    return p;
  };
  auto gekuerzt = antwort;
  // 30 bytes end inside the first attribute: 20 of header, 4 of attribute head and 6 of its 8
  // value bytes.
  gekuerzt.resize(30);
  const std::vector<Fall> faelle = {
      {"falsches Magic Cookie", mit(4, 0)},          {"Länge zu groß", mit(3, 200)},
      {"Länge nicht durch 4 teilbar", mit(3, 23)},   {"abgeschnitten", gekuerzt},
      {"Attributlänge über das Ende", mit(23, 250)}, {"Anfrage statt Antwort", stun_anfrage(tx)},
      {"QUIC-artiges erstes Byte", mit(0, 0xc1)},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(lies_stun_antwort(f.paket, tx));
  }
  // The server answers binding requests only.
  EXPECT_FALSE(beantworte_stun(antwort, ep("192.0.2.1", 1)));
  auto mit_laenge = stun_anfrage(tx);
  // The header now announces 4 bytes of attributes, but the datagram still ends after 20.
  mit_laenge[3] = 4;
  EXPECT_FALSE(beantworte_stun(mit_laenge, ep("192.0.2.1", 1)));
  EXPECT_FALSE(ist_stun(std::vector<uint8_t>(19)));
}

TEST(Stun, relay_beantwortet_anfragen_auf_udp) {
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    RelayEinstellungen e;
    e.listen = listen;
    auto server = RelayServer::starte(e);
    if (!server && std::string(listen).starts_with("[")) GTEST_SKIP() << "kein IPv6 auf loopback";
    ASSERT_TRUE(server) << server.error().voll();
    EXPECT_EQ((*server)->echo_adresse().port(), (*server)->adresse().port());
    asio::io_context ioc;
    // Bound to the echo's concrete address, because a wildcard bind would make local_endpoint()
    // report an unspecified address that never equals the answer.
    asio::ip::udp::socket sock(ioc, asio::ip::udp::endpoint((*server)->echo_adresse().address(), 0));
    sock.send_to(asio::buffer(stun_anfrage(tx)), (*server)->echo_adresse());
    std::array<uint8_t, 256> puffer;
    asio::ip::udp::endpoint von;
    const size_t n = sock.receive_from(asio::buffer(puffer), von);
    EXPECT_EQ(lies_stun_antwort(std::span<const uint8_t>(puffer.data(), n), tx), sock.local_endpoint());
  }
}

TEST(Stun, relay_auf_beliebigem_port_findet_einen_der_auch_fuer_udp_frei_ist) {
  // A network namespace of this thread alone, whose ten ports are nearly all taken for UDP: the
  // port the kernel gives the listener has its UDP twin taken more often than not.
  bool ok = false;
  std::string warum;
  // unshare moves only the calling thread, so the rest of the process keeps its network. The
  // immediate join lets `ok` and `warum` be read afterwards without a lock.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      warum = "kein eigenes Netz (nicht root?)";
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP;
    const bool auf = ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    ::close(fd);
    FILE* bereich = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
    // fprintf only fills a buffer, so a range the kernel rejects may first show up in the result
    // of fclose.
    if (!auf || !bereich || std::fprintf(bereich, "40000 40009\n") < 0 || std::fclose(bereich) != 0) {
      warum = "Netz nicht einrichtbar";
      return;
    }
    asio::io_context ioc;
    std::vector<asio::ip::udp::socket> belegt;
    // Takes 40000 to 40006 for UDP and leaves 40007 to 40009, so 7 of the 10 possible ports have
    // no free twin.
    for (uint16_t p = 40000; p < 40007; ++p) belegt.emplace_back(ioc, ep("127.0.0.1", p));
    // If the kernel chose evenly, a server that never looked for another port would pass all five
    // rounds with a chance of 0.3^5, about 0.2 percent.
    for (int lauf = 0; lauf < 5; ++lauf) {
      RelayEinstellungen e;
      e.listen = "127.0.0.1:0";
      auto server = RelayServer::starte(e);
      EXPECT_TRUE(server) << server.error().voll();
      // Leaves only the thread's function; `ok` stays false, so the check after the join fails
      // too.
      if (!server) return;
      EXPECT_GE((*server)->adresse().port(), 40007);
      EXPECT_EQ((*server)->echo_adresse().port(), (*server)->adresse().port());
    }
    ok = true;
  }).join();
  if (!warum.empty()) GTEST_SKIP() << warum;
  EXPECT_TRUE(ok);
}

// Answers a socket bound to `von` gets for `anzahl` requests sent at once, waiting `warten` for them.
size_t antworten(const asio::ip::udp::endpoint& echo, const char* von, size_t anzahl,
                 std::chrono::milliseconds warten) {
  asio::io_context ioc;
  asio::ip::udp::socket sock(ioc, ep(von, 0));
  for (size_t i = 0; i < anzahl; ++i) {
    auto t = tx;
    // Wraps after 256 requests, which does no harm here because answers are counted and not
    // matched to requests.
    t[0] = static_cast<uint8_t>(i);
    sock.send_to(asio::buffer(stun_anfrage(t)), echo);
  }
  // Switched only after the sends, which may block; receiving has to poll so that the deadline
  // holds when no answer comes.
  sock.non_blocking(true);
  size_t n = 0;
  const auto ende = std::chrono::steady_clock::now() + warten;
  // Runs for the full time even when enough answers are in, so that surplus ones are counted as
  // well.
  while (std::chrono::steady_clock::now() < ende) {
    std::array<uint8_t, 256> puffer;
    asio::ip::udp::endpoint absender;
    std::error_code ec;
    sock.receive_from(asio::buffer(puffer), absender, 0, ec);
    if (!ec) ++n;
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return n;
}

TEST(Stun, echo_antwortet_jeder_quelle_hoechstens_im_takt) {
  RelayEinstellungen e;
  e.listen = "127.0.0.1:0";
  // Each address gets a burst of 20 and then 10 a second, its whole network a burst of 40 and then
  // 100 a second.
  e.grenzen.echo_pro_s_adresse = 10;
  e.grenzen.echo_stoss_adresse = 20;
  e.grenzen.echo_pro_s_netz = 100;
  e.grenzen.echo_stoss_netz = 40;
  auto server = RelayServer::starte(e);
  ASSERT_TRUE(server) << server.error().voll();
  const auto echo = (*server)->echo_adresse();

  // A forged flood "from" one address: the burst and then 10 a second, not 500 answers.
  const size_t flut = antworten(echo, "127.0.3.1", 500, std::chrono::milliseconds(300));
  EXPECT_GE(flut, 20u);
  EXPECT_LE(flut, 20u + 10u);
  // The next address in that network still gets its answers, until the network's bucket is dry.
  EXPECT_GE(antworten(echo, "127.0.3.2", 1, std::chrono::milliseconds(300)), 1u);
  EXPECT_LE(antworten(echo, "127.0.3.3", 100, std::chrono::milliseconds(300)), 40u + 10u);
  // Another network is not touched by any of it.
  EXPECT_EQ(antworten(echo, "127.0.4.1", 5, std::chrono::milliseconds(300)), 5u);
}

TEST(Stun, markentabelle_bleibt_begrenzt_und_neue_teilen_den_ueberlauf) {
  Markentabelle t(1.0, 2, 3);  // 1 a second, bursts of 2, at most 3 keys
  // Time is passed in as microseconds, so the test needs no sleeping.
  const uint64_t t0 = 10'000'000;
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(t.darf(k, t0));
  EXPECT_EQ(t.anzahl(), 3u);
  // Full: new keys share one bucket of the same size, so forged sources cost a bounded rate.
  EXPECT_TRUE(t.darf("d", t0));
  EXPECT_TRUE(t.darf("e", t0));
  // d and e used up the two tokens of the shared bucket, so f finds it empty although it has never
  // asked before.
  EXPECT_FALSE(t.darf("f", t0));
  EXPECT_EQ(t.anzahl(), 3u);
  // Once the tracked keys are full again they are forgotten and make room.
  EXPECT_TRUE(t.darf("f", t0 + 5'000'000));
  // a, b and c each lacked one token and were full again after 1 of the 5 seconds, so they are
  // dropped and f alone is tracked.
  EXPECT_EQ(t.anzahl(), 1u);
}

TEST(Stun, quellen_zaehlen_je_adresse_und_netz) {
  auto q = [](const char* a) { return Quelle::von(asio::ip::make_address(a)); };
  struct Fall {
    const char *a, *b;
    bool gleiche_adresse, gleiches_netz;
  };
  // IPv4 counts by full address and /24 network, with mapped addresses treated as IPv4. IPv6
  // counts by /64 and /48: 1:2::1 and 1:2:ffff::1 share the first 64 bits and so one address key,
  // while 1:3::1 shares only the network.
  for (const Fall& f :
       {Fall{"192.0.2.1", "::ffff:192.0.2.1", true, true}, Fall{"192.0.2.1", "192.0.2.200", false, true},
        Fall{"192.0.2.1", "192.0.3.1", false, false}, Fall{"2001:db8:1:2::1", "2001:db8:1:2:ffff::1", true, true},
        Fall{"2001:db8:1:2::1", "2001:db8:1:3::1", false, true},
        Fall{"2001:db8:1:2::1", "2001:db8:2:2::1", false, false}}) {
    SCOPED_TRACE(fmt::format("{} {}", f.a, f.b));
    EXPECT_EQ(q(f.a).adresse == q(f.b).adresse, f.gleiche_adresse);
    EXPECT_EQ(q(f.a).netz == q(f.b).netz, f.gleiches_netz);
  }
  EXPECT_EQ(q("192.0.2.77").text(), "192.0.2.0/24");
  EXPECT_EQ(q("2001:db8:1:2::1").text(), "2001:db8:1::/48");
}

// coturn's client reads the echo's answer as any STUN server's.
TEST(Stun, turnutils_stunclient_liest_die_antwort) {
  if (std::system("command -v turnutils_stunclient >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "turnutils_stunclient fehlt (Paket coturn)";
  RelayEinstellungen e;
  e.listen = "127.0.0.1:0";
  auto server = RelayServer::starte(e);
  ASSERT_TRUE(server) << server.error().voll();
  const std::string befehl = fmt::format("timeout 10 turnutils_stunclient -p {} -L 127.0.3.9 127.0.0.1 2>&1",
                                         (*server)->echo_adresse().port());
  FILE* f = popen(befehl.c_str(), "r");
  ASSERT_TRUE(f);
  std::string aus;
  char puffer[512];
  while (size_t n = fread(puffer, 1, sizeof puffer, f)) aus.append(puffer, n);
  // pclose returns the command's exit status, which is also nonzero when the timeout strikes.
  EXPECT_EQ(pclose(f), 0) << aus;
  // The search stops at the colon because the client's port differs from run to run.
  EXPECT_NE(aus.find("UDP reflexive addr: 127.0.3.9:"), std::string::npos) << aus;
}

}  // namespace
}  // namespace kivra_p2p
