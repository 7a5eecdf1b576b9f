/*
 * Checks that a signature holds only for its own key and text, that a seed rebuilds its key, and
 * that hex round-trips while malformed hex is refused.
 */
#include <gtest/gtest.h>

#include <kivra_p2p/identitaet.hpp>

using namespace kivra_p2p;

TEST(Identitaet, zwei_schluessel_sind_verschieden_und_signaturen_gelten_nur_fuer_den_eigenen) {
  auto a = Schluesselpaar::neu();
  auto b = Schluesselpaar::neu();
  EXPECT_NE(a.oeffentlich, b.oeffentlich);
  std::vector<uint8_t> text{1, 2, 3};
  auto s = a.signiere(text);
  EXPECT_TRUE(pruefe_signatur(a.oeffentlich, text, s));
  EXPECT_FALSE(pruefe_signatur(b.oeffentlich, text, s));
  // Turns the first byte from 1 into 0, so the signature must fail even under the right key.
  text[0] ^= 1;
  EXPECT_FALSE(pruefe_signatur(a.oeffentlich, text, s));
  EXPECT_TRUE(ist_gueltiger_schluessel(a.oeffentlich));
  EXPECT_FALSE(ist_gueltiger_schluessel(KnotenId{}));  // small order
}

TEST(Identitaet, saat_ergibt_denselben_schluessel_und_hex_hin_und_zurueck) {
  auto a = Schluesselpaar::neu();
  auto b = Schluesselpaar::aus_saat(a.saat());
  EXPECT_EQ(a.oeffentlich, b.oeffentlich);
  auto hex = als_hex(a.oeffentlich);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(id_aus_hex(hex), a.oeffentlich);
  // 63 digits fail on length; the next input has all 64, but g is no hex digit.
  EXPECT_FALSE(id_aus_hex(hex.substr(1)));
  EXPECT_FALSE(id_aus_hex(std::string(64, 'g')));
}
