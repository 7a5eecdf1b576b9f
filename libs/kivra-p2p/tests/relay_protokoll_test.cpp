/*
 * Checks the relay's wire format without a network: encoders write frames into byte vectors, and a
 * RahmenLeser fed in pieces hands them back. A frame is one type byte, a four-byte big-endian
 * length and the payload. The reader's result has two layers: an error when a frame is refused,
 * and within a success an empty value while bytes are still needed.
 */
#include <kivra_p2p/relay_protokoll.hpp>

#include <gtest/gtest.h>

namespace kivra_p2p::relay_protokoll {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int x : l) v.push_back(static_cast<uint8_t>(x));
  return v;
}

TEST(RelayProtokoll, rahmen_kommen_auch_byteweise_zerlegt_heil_an) {
  std::vector<uint8_t> strom;
  kodiere(Typ::Ping, bytes({1, 2, 3, 4, 5, 6, 7, 8}), strom);
  kodiere(Typ::KeepAlive, {}, strom);
  KnotenId id{};
  id[0] = 0xab;
  const std::vector<uint8_t> paket(max_paket_bytes, 0x5a);
  auto senden = kodiere_mit_id(Typ::Senden, id, paket);
  strom.insert(strom.end(), senden.begin(), senden.end());
  EXPECT_EQ(strom[0], 8);
  EXPECT_EQ(std::vector<uint8_t>(strom.begin() + 1, strom.begin() + 5), bytes({0, 0, 0, 8}));

  RahmenLeser leser;
  std::vector<Rahmen> gelesen;
  // Feeding single bytes puts a break at every possible position. The inner loop asks again after
  // each byte until nothing complete is left, so a frame without payload is due as soon as its
  // fifth header byte is in.
  for (uint8_t b : strom) {
    leser.fuettere(std::span<const uint8_t>(&b, 1));
    for (;;) {
      auto r = leser.naechster();
      ASSERT_TRUE(r.has_value());
      if (!*r) break;
      gelesen.push_back(std::move(**r));
    }
  }
  ASSERT_EQ(gelesen.size(), 3u);
  EXPECT_EQ(gelesen[0], (Rahmen{Typ::Ping, bytes({1, 2, 3, 4, 5, 6, 7, 8})}));
  EXPECT_EQ(gelesen[1], (Rahmen{Typ::KeepAlive, {}}));
  auto m = lies_mit_id(gelesen[2].nutzlast);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, id);
  EXPECT_EQ(std::vector<uint8_t>(m->paket.begin(), m->paket.end()), paket);
  EXPECT_EQ(leser.gepuffert(), 0u);
}

TEST(RelayProtokoll, zu_grosser_rahmen_wird_am_kopf_erkannt) {
  RahmenLeser leser;
  // Header announces 64 KiB + 1; refused before a single payload byte arrives.
  leser.fuettere(bytes({4, 0, 1, 0, 1}));
  auto r = leser.naechster();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("Rahmen zu groß"));

  RahmenLeser vor_anmeldung(anmeldung_bytes);
  // This reader's limit is the login size: 32 bytes of id plus 64 of signature make 96, so a
  // header announcing 97 is already too long.
  vor_anmeldung.fuettere(bytes({2, 0, 0, 0, 97}));
  EXPECT_FALSE(vor_anmeldung.naechster().has_value());

  EXPECT_THROW(kodiere(Typ::Senden, std::vector<uint8_t>(max_nutzlast_bytes + 1)), std::length_error);
}

TEST(RelayProtokoll, abgeschnittener_rahmen_bleibt_unvollstaendig) {
  RahmenLeser leser;
  auto f = kodiere(Typ::Ping, bytes({9, 9, 9}));
  f.pop_back();
  leser.fuettere(f);
  auto r = leser.naechster();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  // The 5 header bytes and 2 of the 3 payload bytes stay buffered, 7 in all, for a later feed to
  // complete.
  EXPECT_EQ(leser.gepuffert(), f.size());
  EXPECT_FALSE(lies_mit_id(std::vector<uint8_t>(31)));
}

TEST(RelayProtokoll, anmeldung_traegt_id_und_signatur_ueber_challenge) {
  const auto s = Schluesselpaar::neu();
  std::vector<uint8_t> challenge(32, 7);
  RahmenLeser leser;
  leser.fuettere(kodiere_anmeldung(challenge, s));
  auto r = leser.naechster();
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->nutzlast.size(), anmeldung_bytes);
  KnotenId id;
  Signatur sig;
  std::copy_n((*r)->nutzlast.begin(), 32, id.begin());
  std::copy_n((*r)->nutzlast.begin() + 32, 64, sig.begin());
  EXPECT_EQ(id, s.oeffentlich);
  EXPECT_TRUE(pruefe_signatur(id, anmelde_nachricht(challenge, id), sig));
  // The signature covers the challenge, so one made for an earlier challenge must fail against a
  // new one.
  challenge[0] = 8;
  EXPECT_FALSE(pruefe_signatur(id, anmelde_nachricht(challenge, id), sig));
}

}  // namespace
}  // namespace kivra_p2p::relay_protokoll
