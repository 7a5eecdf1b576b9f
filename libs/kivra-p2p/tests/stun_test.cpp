#include <kivra_p2p/stun.hpp>

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <kivra_p2p/relay.hpp>

#include "relay_test_hilfe.hpp"

namespace kivra_p2p {
namespace {

const std::array<uint8_t, 12> tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

asio::ip::udp::endpoint ep(const char* ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(Stun, antwort_nennt_den_absender_ipv4_und_ipv6) {
  for (auto absender : {ep("203.0.113.7", 40000), ep("2001:db8::1234", 3478), ep("::ffff:198.51.100.2", 1)}) {
    SCOPED_TRACE(absender.address().to_string());
    const auto anfrage = stun_anfrage(tx);
    ASSERT_EQ(anfrage.size(), 20u);
    EXPECT_TRUE(ist_stun(anfrage));
    auto antwort = beantworte_stun(anfrage, absender);
    ASSERT_TRUE(antwort);
    EXPECT_TRUE(ist_stun(*antwort));
    auto gelesen = lies_stun_antwort(*antwort, tx);
    ASSERT_TRUE(gelesen);
    if (absender.address().is_v6() && absender.address().to_v6().is_v4_mapped())
      EXPECT_EQ(*gelesen, ep("198.51.100.2", 1));  // answered as the IPv4 address it is
    else
      EXPECT_EQ(*gelesen, absender);
  }
}

TEST(Stun, fremde_transaktion_und_kaputte_pakete_werden_ignoriert) {
  auto antwort = *beantworte_stun(stun_anfrage(tx), ep("192.0.2.1", 5000));
  auto andere = tx;
  andere[11] ^= 1;
  EXPECT_FALSE(lies_stun_antwort(antwort, andere));
  // Only MAPPED-ADDRESS left (the XOR one renamed to an unknown attribute): still read.
  auto nur_mapped = antwort;
  nur_mapped[20] = 0x80;
  nur_mapped[21] = 0x22;
  EXPECT_EQ(lies_stun_antwort(nur_mapped, tx), ep("192.0.2.1", 5000));

  struct Fall {
    const char* name;
    std::vector<uint8_t> paket;
  };
  auto mit = [&](size_t i, uint8_t wert) {
    auto p = antwort;
    p[i] = wert;
    return p;
  };
  auto gekuerzt = antwort;
  gekuerzt.resize(30);
  const std::vector<Fall> faelle = {
      {"falsches Magic Cookie", mit(4, 0)},
      {"Länge zu groß", mit(3, 200)},
      {"Länge nicht durch 4 teilbar", mit(3, 23)},
      {"abgeschnitten", gekuerzt},
      {"Attributlänge über das Ende", mit(23, 250)},
      {"Anfrage statt Antwort", stun_anfrage(tx)},
      {"QUIC-artiges erstes Byte", mit(0, 0xc1)},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(lies_stun_antwort(f.paket, tx));
  }
  // The server answers binding requests only.
  EXPECT_FALSE(beantworte_stun(antwort, ep("192.0.2.1", 1)));
  auto mit_laenge = stun_anfrage(tx);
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
    asio::ip::udp::socket sock(ioc, asio::ip::udp::endpoint((*server)->echo_adresse().address(), 0));
    sock.send_to(asio::buffer(stun_anfrage(tx)), (*server)->echo_adresse());
    std::array<uint8_t, 256> puffer;
    asio::ip::udp::endpoint von;
    const size_t n = sock.receive_from(asio::buffer(puffer), von);
    EXPECT_EQ(lies_stun_antwort(std::span<const uint8_t>(puffer.data(), n), tx), sock.local_endpoint());
  }
}

}  // namespace
}  // namespace kivra_p2p
