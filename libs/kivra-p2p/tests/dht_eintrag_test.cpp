// The DHT record, the BEP 44 signing text and the bootstrap list from the environment.

#include <cstdlib>

#include <gtest/gtest.h>

#include <kivra_p2p/dht.hpp>

#include "dht_eintrag.hpp"
#include "dht_sitzung.hpp"

namespace kivra_p2p {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using dht_intern::kodiere_eintrag;
using dht_intern::lies_eintrag;

// The record itself carries no id, so lies_eintrag is given one from outside. Encoding and reading
// must use the same id or the comparisons of whole Knotenadresse values fail.
KnotenId beispiel_id() {
  KnotenId id{};
  id.fill(7);
  return id;
}

// Takes two digits at a time, so "77ff" gives the bytes 0x77 and 0xff. The condition i + 1 < size
// drops an odd last digit instead of reading past the end.
std::vector<uint8_t> aus_hex(std::string_view hex) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return b;
}

TEST(DhtEintrag, hat_das_feste_format) {
  Knotenadresse a{beispiel_id(), "http://127.0.0.1:3340/", {udp::endpoint(make_address("127.0.0.1"), 4000)}};
  static constexpr char erwartet[] =
      "d1:al6:\x7f\x00\x00\x01\x0f\xa0"
      "e1:r22:http://127.0.0.1:3340/1:vi1ee";
  // The expected text holds zero bytes, so its length must be passed along; the minus 1 takes off
  // the literal's own terminator.
  EXPECT_EQ(kodiere_eintrag(a), std::string(erwartet, sizeof erwartet - 1));
}

TEST(DhtEintrag, rundreise) {
  // rein and raus are kept apart because the mapped IPv4 case comes back in another form than it
  // went in; the other cases expect the same value twice.
  struct Fall {
    const char* name;
    Knotenadresse rein;
    Knotenadresse raus;
  };
  auto id = beispiel_id();
  // Ports 65535 and 1 sit at the ends of the usable range. Port 1 is 00 01 on the wire, so swapped
  // bytes would read back as 256.
  udp::endpoint v4(make_address("192.0.2.7"), 65535), v6(make_address("2001:db8::1"), 1),
      v6_lo(make_address("::1"), 7000);
  std::vector<Fall> faelle = {
      {"relay und beide Familien",
       {id, "https://relay.example/", {v4, v6, v6_lo}},
       {id, "https://relay.example/", {v4, v6, v6_lo}}},
      {"nur relay", {id, "http://127.0.0.1:9/", {}}, {id, "http://127.0.0.1:9/", {}}},
      {"nur direkt", {id, std::nullopt, {v6}}, {id, std::nullopt, {v6}}},
      {"leer", {id, std::nullopt, {}}, {id, std::nullopt, {}}},
      // A dual-stack socket's view of an IPv4 peer travels as the 4-byte form.
      {"v4 in v6",
       {id, std::nullopt, {udp::endpoint(make_address("::ffff:192.0.2.7"), 65535)}},
       {id, std::nullopt, {v4}}},
  };
  for (auto& f : faelle) {
    auto wert = kodiere_eintrag(f.rein);
    auto zurueck = lies_eintrag(wert, id);
    // The assertion must come before the dereference below, and it ends the whole test at the
    // first record that cannot be read. A mere difference in content lets the remaining cases run.
    ASSERT_TRUE(zurueck) << f.name;
    EXPECT_EQ(*zurueck, f.raus) << f.name;
  }
}

// Another writer may send an IPv4 peer in the 18-byte form: it reads as the IPv4 address, as this
// writer would have sent it, so the record reads the same after it is published again.
TEST(DhtEintrag, liest_v4_in_v6_als_v4) {
  static constexpr char wert[] =
      "d1:al18:\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x07\x0f\xa0"
      "e1:vi1ee";
  auto id = beispiel_id();
  auto a = lies_eintrag(std::string_view(wert, sizeof wert - 1), id);
  ASSERT_TRUE(a);
  Knotenadresse erwartet{id, std::nullopt, {udp::endpoint(make_address("192.0.2.7"), 4000)}};
  EXPECT_EQ(*a, erwartet);
  EXPECT_EQ(lies_eintrag(kodiere_eintrag(*a), id), a);
}

TEST(DhtEintrag, passt_in_1000_bytes) {
  Knotenadresse a{beispiel_id(), "https://relay.example/", {}};
  // Each IPv6 entry takes 21 bytes ("18:" plus 18), so 60 of them need 1260 and cannot fit. With
  // the 41 bytes of the other fields at most 45 entries stay within 1000. The rising ports make
  // every entry distinct, so the check below can tell which ones were kept.
  for (int i = 0; i < 60; ++i) a.direkt.emplace_back(make_address("2001:db8::1"), static_cast<uint16_t>(1000 + i));
  size_t weg = 0;
  auto wert = kodiere_eintrag(a, &weg);
  EXPECT_LE(wert.size(), 1000u);
  EXPECT_GT(weg, 0u);
  auto zurueck = lies_eintrag(wert, a.id);
  ASSERT_TRUE(zurueck);
  EXPECT_EQ(zurueck->relay, a.relay);
  // weg has to be the exact number of addresses left out, not just a sign that some were. Equal
  // sizes are also what lets std::equal walk a.direkt without its end.
  ASSERT_EQ(zurueck->direkt.size(), a.direkt.size() - weg);
  EXPECT_TRUE(std::equal(zurueck->direkt.begin(), zurueck->direkt.end(), a.direkt.begin()));  // the first ones kept

  // This relay alone is 1209 bytes long, so it can never fit. It must be left out whole rather
  // than cut, and the direct address must still be sent.
  Knotenadresse riesig{beispiel_id(), "https://" + std::string(1200, 'x') + "/", {a.direkt[0]}};
  wert = kodiere_eintrag(riesig, &weg);
  EXPECT_LE(wert.size(), 1000u);
  zurueck = lies_eintrag(wert, riesig.id);
  ASSERT_TRUE(zurueck);
  EXPECT_FALSE(zurueck->relay);
  EXPECT_EQ(zurueck->direkt, riesig.direkt);
}

TEST(DhtEintrag, verweigert_was_kein_eintrag_ist) {
  // Five bytes match neither the 6-byte IPv4 form nor the 18-byte IPv6 form.
  const std::string fuenf_bytes = "5:abcde";
  const std::vector<std::pair<const char*, std::string>> faelle = {
      {"leer", ""},
      {"liste", "le"},
      {"ohne version", "d1:alee"},
      {"andere version", "d1:vi2ee"},
      {"version als text", "d1:v1:1e"},
      {"adresse mit 5 bytes", "d1:al" + fuenf_bytes + "e1:vi1ee"},
      {"adressen kein liste", "d1:a6:abcdef1:vi1ee"},
      {"relay ohne http", "d1:r10:ftp://x/ab1:vi1ee"},
      {"relay mit leerzeichen", "d1:r10:http://a b1:vi1ee"},
      {"relay als zahl", "d1:ri5e1:vi1ee"},
      {"schluessel ungeordnet", "d1:vi1e1:alee"},
      {"schluessel doppelt", "d1:r9:http://a/1:r9:http://b/1:vi1ee"},
      {"rest dahinter", "d1:vi1eexyz"},
      {"nicht geschlossen", "d1:vi1e"},
      {"laenge zu gross", "d1:a99999999999:xe"},
      {"fuehrende null", "d1:vi01ee"},
      {"minus null", "d1:vi-0ee"},
      {"zu tief", "d1:vi1e1:x" + std::string(40, 'l') + std::string(40, 'e') + "e"},
      {"ueber 1000 bytes", "d1:vi1e1:x1000:" + std::string(1000, 'x') + "e"},
  };
  for (auto& [name, wert] : faelle) EXPECT_FALSE(lies_eintrag(wert, beispiel_id())) << name;
  // Keys a later version may add are passed over.
  auto a = lies_eintrag("d1:ale1:vi1e1:xld1:yi-3eeee", beispiel_id());
  // The unknown key x holds a list with a dictionary and a negative number, so skipping has to
  // cope with nested values.
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->direkt.empty());
}

// The published BEP 44 test vectors, checked with libsodium: what we sign is what others verify.
TEST(DhtEintrag, signaturtext_nach_bep44) {
  // Filled only by the copy below, which checks no bounds: the hex text must be exactly 64 digits
  // for the 32 bytes of the key.
  KnotenId pk;
  auto pk_bytes = aus_hex("77ff84905a91936367c01360803104f92432fcd904a43511876df5cdf3e7e548");
  std::copy(pk_bytes.begin(), pk_bytes.end(), pk.begin());
  struct Fall {
    std::string salt, erwartet, signatur;
  };
  std::vector<Fall> faelle = {
      {"", "3:seqi1e1:v12:Hello World!",
       "305ac8aeb6c9c151fa120f120ea2cfb923564e11552d06a5d856091e5e853cff1260d3f39e4999684aa92eb73ffd136e6f4f3ecbfda0ce5"
       "3a1608ecd7ae21f01"},
      {"foobar", "4:salt6:foobar3:seqi1e1:v12:Hello World!",
       "6834284b6b24c3204eb2fea824d82f88883a3d95e8b4a21b8c0ded553d17d17ddf9a8a7104b1258f30bed3787e6cb896fca78c58f8e03b5"
       "f18f14951a87d9a08"},
  };
  for (auto& f : faelle) {
    // The value is handed over already bencoded and follows "1:v" unchanged; the 1 is the seq and
    // appears as "3:seqi1e".
    auto text = dht_intern::signaturtext(f.salt, 1, "12:Hello World!");
    EXPECT_EQ(text, f.erwartet);
    Signatur sig;
    auto s = aus_hex(f.signatur);
    std::copy(s.begin(), s.end(), sig.begin());
    EXPECT_TRUE(pruefe_signatur(pk, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), sig))
        << f.salt;
  }
}

TEST(DhtBootstrap, aus_der_umgebung) {
  const char* vorher = std::getenv("KIVRA_DHT_BOOTSTRAP");
  // The text is copied because the pointer from getenv may become invalid once the environment is
  // changed below.
  std::optional<std::string> gesichert = vorher ? std::optional<std::string>(vorher) : std::nullopt;
  unsetenv("KIVRA_DHT_BOOTSTRAP");
  EXPECT_EQ(dht_bootstrap_aus_umgebung(), oeffentliche_dht_router());
  EXPECT_EQ(oeffentliche_dht_router().size(), 3u);
  // The last list shows the parsing rules: blanks around an entry are trimmed, the gap between two
  // commas yields no entry, brackets around IPv6 stay, and the order is kept.
  const std::vector<std::pair<const char*, std::vector<std::string>>> faelle = {
      {"", {}},
      {"127.0.0.1:6881", {"127.0.0.1:6881"}},
      {" 127.0.0.1:1 ,[::1]:2,, localhost:3 ", {"127.0.0.1:1", "[::1]:2", "localhost:3"}},
  };
  for (auto& [wert, erwartet] : faelle) {
    setenv("KIVRA_DHT_BOOTSTRAP", wert, 1);
    EXPECT_EQ(dht_bootstrap_aus_umgebung(), erwartet) << wert;
  }
  // Puts the variable back for later tests in the same process. The checks above are EXPECT and
  // not ASSERT, so a failed one still gets here.
  if (gesichert) setenv("KIVRA_DHT_BOOTSTRAP", gesichert->c_str(), 1);
  else unsetenv("KIVRA_DHT_BOOTSTRAP");
}

}  // namespace
}  // namespace kivra_p2p
