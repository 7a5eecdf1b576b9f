/*
 * Checks reading, writing and finding tickets, along with the id, socket address and relay URL
 * rules they rest on. lies_ticket is the strict reader and names the first error in a fixed order
 * of checks; finde_ticket picks a ticket out of pasted text and forgives some punctuation behind
 * an address. schreibe_ticket gives the normal form, so many tests compare its text with the
 * input. Keys are mostly fresh per test, and the curve point tests use libsodium as a second
 * opinion.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <kivra_net/relay_url.hpp>
#include <kivra_net/ticket.hpp>

using namespace kivra_net;

namespace {

// Unpadded base32, written here independently of the library's reader. A 32-byte id has 256 bits:
// 51 full characters and one bit left over, 52 characters in all.
std::string base32(const GeraeteId& id, bool klein) {
  const char* abc = klein ? "abcdefghijklmnopqrstuvwxyz234567" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string s;
  uint32_t puffer = 0;
  int bits = 0;
  for (uint8_t b : id) {
    // Old bits fall off the top unharmed: at most 4 wait from before, so only the low 12 bits
    // matter.
    puffer = (puffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      s.push_back(abc[(puffer >> bits) & 31]);
    }
  }
  // The one remaining bit is moved up by 4, which leaves the low four bits of the last character
  // zero.
  s.push_back(abc[(puffer << (5 - bits)) & 31]);
  return s;
}

struct Fixture : ::testing::Test {
  kivra_p2p::Schluesselpaar paar = kivra_p2p::Schluesselpaar::neu();
  std::string hex = kivra_p2p::als_hex(paar.oeffentlich);
  std::string basis = "kivra1:" + hex;
};

// An accepted text is recorded as a failure, and KeinTicket is returned only so that the caller
// can go on.
TicketFehler fehler_von(std::string_view text) {
  auto r = lies_ticket(text);
  EXPECT_TRUE(std::holds_alternative<TicketFehler>(r)) << text;
  return std::holds_alternative<TicketFehler>(r) ? std::get<TicketFehler>(r) : TicketFehler::KeinTicket;
}

}  // namespace

TEST_F(Fixture, ohne_adressen_genau_71_zeichen_und_zurueck) {
  Ticket t{paar.oeffentlich, {}};
  auto s = schreibe_ticket(t);
  // 7 characters of prefix and 64 hex digits.
  EXPECT_EQ(s.size(), 71u);
  EXPECT_EQ(s, basis);
  EXPECT_EQ(std::get<Ticket>(lies_ticket(s)), t);
}

TEST_F(Fixture, fehler_in_pruefreihenfolge) {
  // 71 + 13 + 2049 = 2133 bytes. The address is broken too, so the expected error shows that
  // length is checked before addresses.
  std::string lang = basis + ",ip:1.2.3.4:5" + std::string(2049, 'x');
  struct Fall {
    std::string text;
    TicketFehler fehler;
  } faelle[] = {
      {lang, TicketFehler::TicketZuLang},
      {"kivra1:", TicketFehler::GeraeteIdUngueltig},
      {"kivra1:,ip:1.2.3.4:5", TicketFehler::GeraeteIdUngueltig},
      {"KIVRA1:" + hex, TicketFehler::KeinTicket},
      {"kivra", TicketFehler::KeinTicket},
      {"kivra1:" +
           [&] {
             std::string h = hex;
             for (auto& c : h) c = static_cast<char>(std::toupper(c));
             return h;
           }(),
       TicketFehler::GeraeteIdUngueltig},
      {basis + ",", TicketFehler::AdresseUngueltig},
      {basis + ",ip:", TicketFehler::AdresseUngueltig},
      {basis + ",ip:01.2.3.4:5", TicketFehler::AdresseUngueltig},
      {basis + ",relay:ftp://x/", TicketFehler::AdresseUngueltig},
      {basis + ",relay:", TicketFehler::AdresseUngueltig},
      {basis + ",Ip:1.2.3.4:5", TicketFehler::AdresseUngueltig},
  };
  for (auto& f : faelle) EXPECT_EQ(fehler_von(f.text), f.fehler) << f.text;
}

TEST_F(Fixture, laenge_zaehlt_ohne_leerraum_und_genau_2048_geht) {
  std::string t = basis + ",relay:http://a/";
  // 71 + 16 = 87 bytes stand already; 1960 letters and the closing slash bring the text to 2048.
  t += std::string(2048 - t.size() - 1, 'b') + "/";  // the URL path fills up to 2048 bytes
  ASSERT_EQ(t.size(), 2048u);
  // With the white space around it the input has 2054 bytes, U+3000 alone taking three, yet it is
  // accepted.
  EXPECT_TRUE(std::holds_alternative<Ticket>(lies_ticket(" \t" + t + "\u3000\n")));
  EXPECT_EQ(fehler_von(t + "c"), TicketFehler::TicketZuLang);
}

TEST_F(Fixture, base32_in_beiden_schreibweisen) {
  for (bool klein : {false, true}) {
    auto r = lies_ticket("kivra1:" + base32(paar.oeffentlich, klein));
    ASSERT_TRUE(std::holds_alternative<Ticket>(r));
    EXPECT_EQ(std::get<Ticket>(r).kennung, paar.oeffentlich);
  }
  auto b = base32(paar.oeffentlich, false);
  // The last character carries one bit of the key, so it is 'A' or 'Q'. 'A' becomes 'B', which
  // sets an unused bit; 'Q' becomes 'A', which changes the key. Either way the original id must
  // not come back.
  b.back() = b.back() == 'A' ? 'B' : 'A';  // unused low bits set (or a different key)
  auto r = id_aus_base32(b);
  EXPECT_TRUE(!r || *r != paar.oeffentlich);
}

TEST_F(Fixture, sechzehn_adressen_ja_siebzehn_nein_auch_doppelte) {
  std::string t = basis;
  for (int i = 0; i < 16; ++i) t += fmt::format(",ip:10.0.0.{}:1", i);
  EXPECT_TRUE(std::holds_alternative<Ticket>(lies_ticket(t)));
  // The comma opens a 17th field. Its content would be invalid as well, so the count is checked
  // first.
  EXPECT_EQ(fehler_von(t + ","), TicketFehler::ZuVieleAdressen);
  EXPECT_EQ(fehler_von(t + ",murks"), TicketFehler::ZuVieleAdressen);
  std::string gleich = basis;
  // Repeats count towards the limit before they are merged.
  for (int i = 0; i < 17; ++i) gleich += ",ip:1.2.3.4:5";
  EXPECT_EQ(fehler_von(gleich), TicketFehler::ZuVieleAdressen);
}

TEST_F(Fixture, doppelte_einmal_und_ordnung_relay_v4_v6) {
  // Seven addresses go in and six come out: the repeated one is merged, relays come first, then
  // IPv4, then IPv6, and equal IPs are ordered by port. The URLs lose the default port and capital
  // letters in the host and gain a final slash.
  auto r = lies_ticket(basis +
                       ",ip:[::1]:7,ip:9.9.9.9:1,relay:https://B.example,ip:1.2.3.4:5,ip:1.2.3.4:5,relay:http://"
                       "a.example:80/x,ip:1.2.3.4:4");
  ASSERT_TRUE(std::holds_alternative<Ticket>(r));
  auto text = schreibe_ticket(std::get<Ticket>(r));
  EXPECT_EQ(
      text,
      basis + ",relay:http://a.example/x/,relay:https://b.example/,ip:1.2.3.4:4,ip:1.2.3.4:5,ip:9.9.9.9:1,ip:[::1]:7");
  EXPECT_EQ(std::get<Ticket>(lies_ticket(text)), std::get<Ticket>(r));
}

TEST_F(Fixture, finde_ticket_in_eingefuegtem_text) {
  EXPECT_TRUE(finde_ticket("Hier ist sie: " + basis + "\nbis gleich"));
  EXPECT_TRUE(finde_ticket("'" + basis + "'"));
  EXPECT_TRUE(finde_ticket("xx" + basis + "\u00a0yy"));
  // Without an address the punctuation runs into the id, and the id is not trimmed.
  EXPECT_FALSE(finde_ticket(basis + "."));
  EXPECT_FALSE(finde_ticket("\"" + basis + "\""));
  // A broken ticket ends the search; the good one behind it is not tried.
  EXPECT_FALSE(finde_ticket("kivra1:kaputt " + basis));
  EXPECT_FALSE(finde_ticket("nichts hier"));
  EXPECT_FALSE(finde_ticket(std::string("\xff\xfe kivra1:") + "\xc3"));
}

// What a chat message puts behind a pasted invitation is not part of its last address; a bracket
// that the address opened stays.
TEST_F(Fixture, finde_ticket_ohne_satzzeichen_hinter_der_letzten_adresse) {
  struct Fall {
    std::string einladung;
    const char* dahinter;
  };
  const std::string relay = basis + ",relay:http://127.0.0.1:3340/";
  const std::string v6 = basis + ",relay:http://[::1]:3340/";
  const std::string ip = basis + ",relay:https://relay.example/,ip:[::1]:7";
  const Fall faelle[] = {
      {relay, ")"},
      {relay, "]"},
      {relay, "!"},
      {relay, ";"},
      {relay, "*"},
      {relay, ":"},
      {relay, "."},
      {relay, ","},
      {relay, "\""},
      {relay, "'"},
      {relay, "\u201d"},
      {relay, "\u00bb"},
      {relay, ")."},
      {relay, "\")"},
      {relay, "'),"},
      {v6, "]"},
      {v6, ")"},
      {ip, "]"},
      {ip, ")."},
      {ip, ":"},
      {basis + ",ip:1.2.3.4:5", "."},
      {basis + ",relay:http://h/a/", "\u2019!"},
  };
  for (const auto& f : faelle) {
    // The bracket before "siehe" lies outside the ticket, so it must not save a closing one at the
    // end.
    auto t = finde_ticket("(siehe " + f.einladung + f.dahinter + "\nbis gleich");
    ASSERT_TRUE(t) << f.einladung << f.dahinter;
    // Holds only because each einladung is already in normal form; a new case must be written that
    // way too.
    EXPECT_EQ(schreibe_ticket(*t), f.einladung) << f.dahinter;
  }
  // The strict reader still refuses the same texts; an invitation of the id alone keeps its rule.
  EXPECT_EQ(fehler_von(relay + ","), TicketFehler::AdresseUngueltig);
  EXPECT_FALSE(finde_ticket(basis + ")"));
}

// A paste with a long tail: cutting it costs its length, and a run longer than any invitation
// with its punctuation is no invitation.
TEST_F(Fixture, langer_schwanz_kostet_seine_laenge_und_zu_lang_ist_keine_einladung) {
  const std::string relay = basis + ",relay:http://127.0.0.1:3340/";
  struct Fall {
    std::string schwanz;
    size_t bleibt;  // bytes the cut leaves
  };
  const Fall faelle[] = {
      {std::string(200'000, ')'), relay.size()},
      {std::string(200'000, '.'), relay.size()},
      // Every comma starts a new last field, whose brackets are counted once.
      {[] {
         std::string s;
         for (int i = 0; i < 50'000; ++i) s += "),";
         return s;
       }(),
       relay.size()},
      // Brackets opened in the field keep as many closing ones.
      {std::string(100'000, '(') + std::string(100'000, ')') + "!", relay.size() + 200'000},
  };
  for (const auto& f : faelle) {
    const std::string text = relay + f.schwanz;
    size_t schritte = 0;
    const auto rest = detail::ohne_satzzeichen_am_ende(text, &schritte);
    EXPECT_EQ(rest.size(), f.bleibt) << f.schwanz.substr(0, 8);
    // Keeps the cut linear: 200,100 bytes allow 600,300 steps, while rescanning the tail for each
    // character cut would take billions.
    EXPECT_LE(schritte, 3 * text.size()) << f.schwanz.substr(0, 8);
    // Refused for its length even where the cut leaves a valid ticket.
    EXPECT_FALSE(finde_ticket(text)) << f.schwanz.substr(0, 8);
  }
  // The longest invitation with the longest tail allowed is still read; one byte more is refused.
  const std::string voll = basis + ",relay:http://h/" + std::string(ticket_max_bytes - basis.size() - 16, 'a');
  ASSERT_EQ(voll.size(), ticket_max_bytes);
  const std::string schwanz(satzzeichen_max_bytes, ')');
  EXPECT_TRUE(finde_ticket("(" + voll + schwanz + "\nbis gleich"));
  EXPECT_FALSE(finde_ticket("(" + voll + schwanz + "." + "\nbis gleich"));
}

// Keys that decompress but that the endpoint refuses to connect to are no invitation.
TEST(Ed25519Punkt, kleine_ordnung_und_gemischte_ordnung_sind_keine_einladung) {
  ASSERT_GE(sodium_init(), 0);
  auto aus_hex = [](const char* h) { return *kivra_p2p::id_aus_hex(h); };
  const GeraeteId neutral = aus_hex("0100000000000000000000000000000000000000000000000000000000000000");
  const GeraeteId ordnung_4 = aus_hex("0000000000000000000000000000000000000000000000000000000000000000");
  const GeraeteId ordnung_8 = aus_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  const GeraeteId basispunkt = aus_hex("5866666666666666666666666666666666666666666666666666666666666666");
  GeraeteId gemischt{};
  // A point of the main subgroup plus one of order 8: not of small order itself, but outside the
  // main subgroup.
  ASSERT_EQ(crypto_core_ed25519_add(gemischt.data(), basispunkt.data(), ordnung_8.data()), 0);
  for (const GeraeteId& id : {neutral, ordnung_4, ordnung_8, gemischt}) {
    SCOPED_TRACE(kivra_p2p::als_hex(id));
    // These ids do decompress, so the refusal below must come from a further check on the point's
    // order.
    ASSERT_TRUE(ist_ed25519_punkt(id));
    EXPECT_EQ(fehler_von("kivra1:" + kivra_p2p::als_hex(id)), TicketFehler::GeraeteIdUngueltig);
    EXPECT_FALSE(finde_ticket("kivra1:" + kivra_p2p::als_hex(id) + ",relay:http://127.0.0.1:3340/"));
  }
  // The base point alone passes, which shows that the added part is what gets the mixed point
  // refused.
  EXPECT_TRUE(std::holds_alternative<Ticket>(lies_ticket("kivra1:" + kivra_p2p::als_hex(basispunkt))));
}

TEST(Ed25519Punkt, stimmt_mit_libsodium_ueberein_wo_libsodium_ja_sagt) {
  ASSERT_GE(sodium_init(), 0);
  int abgelehnt = 0;
  for (int i = 0; i < 200; ++i) {
    GeraeteId id;
    randombytes_buf(id.data(), id.size());
    bool meins = ist_ed25519_punkt(id);
    // Checked in one direction only: libsodium also refuses points of small order or outside the
    // main subgroup, which ist_ed25519_punkt accepts.
    if (crypto_core_ed25519_is_valid_point(id.data())) {
      EXPECT_TRUE(meins);
    }
    // About 100 of 200 are expected here, so the bound of 40 leaves ample room for chance.
    if (!meins) ++abgelehnt;
  }
  // About half of all y values have no x; small-order points such as y = 0 still decompress.
  EXPECT_GT(abgelehnt, 40);
  EXPECT_TRUE(ist_ed25519_punkt(GeraeteId{}));
  EXPECT_TRUE(ist_ed25519_punkt(kivra_p2p::Schluesselpaar::neu().oeffentlich));
}

TEST(Ed25519Punkt, y_ab_p_ist_keine_kanonische_id) {
  // y = 1 is the neutral point; p + 1 names the same y and must not pass as a second text of it.
  GeraeteId eins{}, p_plus_1{}, p{};
  eins[0] = 1;
  // Ids are little-endian, so p = 2^255 - 19 is ed, thirty bytes of ff, then 7f; p + 1 starts with
  // ee.
  p_plus_1.fill(0xff);
  p_plus_1[0] = 0xee;
  p_plus_1[31] = 0x7f;
  p = p_plus_1;
  p[0] = 0xed;
  EXPECT_TRUE(ist_ed25519_punkt(eins));
  for (GeraeteId id : {p_plus_1, p}) {
    for (bool vorzeichen : {false, true}) {
      // The top bit of the last byte is the sign of x and no part of y, so both values must be
      // refused.
      id[31] = vorzeichen ? 0xff : 0x7f;
      EXPECT_FALSE(ist_ed25519_punkt(id)) << kivra_p2p::als_hex(id);
      auto t = lies_ticket("kivra1:" + kivra_p2p::als_hex(id));
      ASSERT_TRUE(std::holds_alternative<TicketFehler>(t));
      EXPECT_EQ(std::get<TicketFehler>(t), TicketFehler::GeraeteIdUngueltig);
    }
  }
}

TEST(Socketadresse, textform_hin_und_zurueck) {
  // These are already in normal form: of two equal runs of zeros the first is shortened, and a
  // single zero group is written out.
  for (std::string t : {"1.2.3.4:5", "[::1]:7", "[fe80::1%3]:9", "[::ffff:1.2.3.4]:1", "[2001:db8::1:0:0:1]:443",
                        "[1:0:1:0:1:0:1:0]:2"}) {
    auto e = lies_socketadresse(t);
    ASSERT_TRUE(e) << t;
    EXPECT_EQ(adresse_text(*e), t);
  }
  // Among the refused: a missing port, a port above 65535, IPv6 without brackets and an empty
  // zone.
  for (std::string t :
       {"1.2.3:5", "1.2.3.4", "256.1.1.1:1", "1.2.3.4:65536", "[::1]", "::1:5", "[::1%]:5", "[zz::1]:5"})
    EXPECT_FALSE(lies_socketadresse(t)) << t;
}

TEST(RelayUrl, normalform) {
  struct Fall {
    const char* ein;
    const char* aus;
  } faelle[] = {
      {"https://relay.example", "https://relay.example/"},
      {"HTTPS://Relay.Example:443/pfad", "https://relay.example/pfad/"},
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340/"},
      {"http://[::1]:80/", "http://[::1]/"},
  };
  // A refused URL turns into "-", which matches no expected text and so fails the check without
  // throwing.
  for (auto& f : faelle) EXPECT_EQ(normalisiere_relay_url(f.ein).value_or("-"), f.aus);
  for (const char* t :
       {"", "relay.example", "http:/x", "http://", "http://u:p@h/", "http://h:99999/", "http://h x/", "mailto:x"})
    EXPECT_FALSE(normalisiere_relay_url(t)) << t;
}
