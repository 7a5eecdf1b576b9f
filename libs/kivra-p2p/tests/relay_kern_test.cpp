/*
 * Drives the relay's core without sockets, threads or a real clock. Tests hand it encoded frames
 * as if they had arrived from a client, fetch the bytes it has queued for each client and decode
 * them again. Time is a plain number that the tests move forward before they ask the core to check
 * its deadlines. Wake-ups and disconnects come back through two callbacks that merely record them,
 * so a test can tell whom the core cut off and for what reason.
 */
#include "relay_kern.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kivra_p2p {
namespace {

namespace rp = relay_protokoll;

class RelayKernTest : public ::testing::Test {
 protected:
  // Small limits keep the tests short. Times are in microseconds: 1 s to log in, 30 s of silence,
  // 5 s of stalled output, 10 s until a keep-alive. The time jumps in the tests are chosen around
  // these values, so change them together.
  RelayGrenzen grenzen() {
    RelayGrenzen g;
    g.max_klienten = 8;
    g.warteschlange_bytes = 16 * 1024;
    g.anmelde_frist_us = 1'000'000;
    g.leerlauf_frist_us = 30'000'000;
    g.stau_frist_us = 5'000'000;
    g.keepalive_us = 10'000'000;
    return g;
  }
  void SetUp() override { baue(grenzen()); }
  // Replaces the core and with it all its clients. The clock and the recorded callbacks carry
  // over, and numbers from the old core mean nothing to the new one.
  void baue(RelayGrenzen g) {
    kern = std::make_unique<RelayKern>(
        g, [this](RelayKern::Nummer n) { geweckt.insert(n); },
        [this](RelayKern::Nummer n, std::string_view grund) { getrennt[n] = std::string(grund); });
  }

  // All frames queued for n, decoded.
  std::vector<rp::Rahmen> ausgabe(RelayKern::Nummer n) {
    // The decoder starts afresh on each call, which works because SIZE_MAX takes the whole queue
    // and no frame is left cut in half.
    rp::RahmenLeser leser;
    leser.fuettere(kern->hole_ausgabe(n, jetzt, SIZE_MAX));
    std::vector<rp::Rahmen> v;
    // The outer result is false on a decoding error, the inner one is empty once no whole frame is
    // left; either ends the loop.
    while (auto r = leser.naechster()) {
      if (!*r) break;
      v.push_back(std::move(**r));
    }
    return v;
  }

  // Connects and logs in with the key; returns the client's number.
  RelayKern::Nummer melde_an(const Schluesselpaar& s) {
    auto n = kern->verbinde(jetzt);
    EXPECT_TRUE(n);
    // Fetching the challenge and later the Ok also empties the queue, so a test's next ausgabe()
    // shows only what came after the login.
    auto f = ausgabe(*n);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(f.at(0).typ, rp::Typ::Challenge);
    kern->empfange(*n, rp::kodiere_anmeldung(f.at(0).nutzlast, s), jetzt);
    auto ok = ausgabe(*n);
    EXPECT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok.at(0).typ, rp::Typ::Ok);
    return *n;
  }

  void sende(RelayKern::Nummer von, const KnotenId& an, std::vector<uint8_t> paket) {
    kern->empfange(von, rp::kodiere_mit_id(rp::Typ::Senden, an, paket), jetzt);
  }

  uint64_t jetzt = 1'000'000;
  std::unique_ptr<RelayKern> kern;
  std::set<RelayKern::Nummer> geweckt;
  std::map<RelayKern::Nummer, std::string> getrennt;
  Schluesselpaar a = Schluesselpaar::neu(), b = Schluesselpaar::neu(), c = Schluesselpaar::neu();
};

TEST_F(RelayKernTest, leitet_pakete_nach_id_weiter_und_meldet_unbekannte_als_weg) {
  const auto na = melde_an(a), nb = melde_an(b);
  // The logins are over; from here on b can only be in the set because of the packet sent next.
  geweckt.clear();
  sende(na, b.oeffentlich, {1, 2, 3});
  EXPECT_TRUE(geweckt.contains(nb));
  auto f = ausgabe(nb);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].typ, rp::Typ::Empfangen);
  // The id in a delivered frame is the sender's, where the sent frame carried the receiver's.
  auto m = rp::lies_mit_id(f[0].nutzlast);
  EXPECT_EQ(m->id, a.oeffentlich);
  EXPECT_EQ(std::vector<uint8_t>(m->paket.begin(), m->paket.end()), (std::vector<uint8_t>{1, 2, 3}));

  sende(na, c.oeffentlich, {9});
  auto weg = ausgabe(na);
  ASSERT_EQ(weg.size(), 1u);
  EXPECT_EQ(weg[0].typ, rp::Typ::Weg);
  EXPECT_EQ(rp::lies_mit_id(weg[0].nutzlast)->id, c.oeffentlich);

  // Once b leaves, a (which sent to it) is told.
  kern->getrennt(nb);
  auto gone = ausgabe(na);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].typ, rp::Typ::Weg);
  EXPECT_EQ(rp::lies_mit_id(gone[0].nutzlast)->id, b.oeffentlich);
  // A close that the caller reports itself is not handed back through the disconnect callback.
  EXPECT_TRUE(getrennt.empty());
}

TEST_F(RelayKernTest, wer_nicht_fuer_die_id_signieren_kann_empfaengt_nichts) {
  const auto na = melde_an(a), nb = melde_an(b);
  // c claims b's id but can only sign with its own key.
  auto nc = kern->verbinde(jetzt);
  auto ch = ausgabe(*nc).at(0).nutzlast;
  auto anmeldung = rp::kodiere_anmeldung(ch, c);
  // The id stands first in the payload, right behind the frame header. Only it is overwritten; the
  // signature stays c's.
  std::copy(b.oeffentlich.begin(), b.oeffentlich.end(), anmeldung.begin() + rp::kopf_bytes);
  kern->empfange(*nc, anmeldung, jetzt);
  EXPECT_TRUE(getrennt.contains(*nc));
  EXPECT_FALSE(kern->ist_angemeldet(*nc));

  // A valid signature over another challenge (a replay) is refused as well.
  auto nd = kern->verbinde(jetzt);
  ausgabe(*nd);
  kern->empfange(*nd, rp::kodiere_anmeldung(ch, b), jetzt);
  EXPECT_TRUE(getrennt.contains(*nd));

  // b still gets its packet, so neither failed claim displaced the real login.
  sende(na, b.oeffentlich, {7});
  EXPECT_EQ(ausgabe(nb).size(), 1u);
  EXPECT_TRUE(ausgabe(*nc).empty());
  EXPECT_TRUE(ausgabe(*nd).empty());
}

TEST_F(RelayKernTest, unsinn_vor_und_nach_der_anmeldung_trennt) {
  struct Fall {
    const char* name;
    bool erst_anmelden;
    std::vector<uint8_t> bytes;
  };
  KnotenId id{};
  // A header is one type byte and a four-byte length, highest byte first. Thus {4, 0, 1, 0, 1}
  // announces 65,537 bytes, and the core must cut the client on the header alone, without waiting
  // for the payload.
  const std::vector<Fall> faelle = {
      {"Senden vor der Anmeldung", false, rp::kodiere_mit_id(rp::Typ::Senden, id, std::vector<uint8_t>{1})},
      {"HTTP statt Rahmen", false, {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1'}},
      {"Anmeldung mit falscher Länge", false, rp::kodiere(rp::Typ::Anmeldung, std::vector<uint8_t>(95))},
      {"riesiger Rahmen vor der Anmeldung", false, {2, 0x7f, 0xff, 0xff, 0xff}},
      {"riesiger Rahmen nach der Anmeldung", true, {4, 0, 1, 0, 1}},
      {"zweite Anmeldung", true, rp::kodiere(rp::Typ::Anmeldung, std::vector<uint8_t>(96))},
      {"Senden ohne Ziel", true, rp::kodiere(rp::Typ::Senden, std::vector<uint8_t>(5))},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    getrennt.clear();
    RelayKern::Nummer n;
    if (f.erst_anmelden) {
      n = melde_an(Schluesselpaar::neu());
    } else {
      n = *kern->verbinde(jetzt);
      ausgabe(n);
    }
    kern->empfange(n, f.bytes, jetzt);
    EXPECT_TRUE(getrennt.contains(n));
    // The test never reports a close here, so a count of zero shows that the core drops the client
    // by itself.
    EXPECT_EQ(kern->anzahl_klienten(), 0u);
  }
  // Unknown frame types after the login are skipped.
  const auto n = melde_an(a);
  kern->empfange(n, rp::kodiere(static_cast<rp::Typ>(200), std::vector<uint8_t>(3)), jetzt);
  // The answer to this ping shows that the unknown frame was skipped whole and the decoder is
  // still in step.
  kern->empfange(n, rp::kodiere(rp::Typ::Ping, std::vector<uint8_t>{1, 2}), jetzt);
  EXPECT_FALSE(getrennt.contains(n));
  auto pong = ausgabe(n);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0], (rp::Rahmen{rp::Typ::Pong, {1, 2}}));
}

TEST_F(RelayKernTest, neuere_anmeldung_ersetzt_die_aeltere) {
  const auto na = melde_an(a);
  const auto alt = melde_an(b);
  const auto neu = melde_an(b);
  EXPECT_TRUE(getrennt.contains(alt));
  EXPECT_FALSE(getrennt.contains(neu));
  sende(na, b.oeffentlich, {5});
  EXPECT_EQ(ausgabe(neu).size(), 1u);
  EXPECT_EQ(kern->anzahl_angemeldet(), 2u);
  // The replaced connection's late close must not unregister the new one.
  kern->getrennt(alt);
  sende(na, b.oeffentlich, {6});
  EXPECT_EQ(ausgabe(neu).size(), 1u);
}

TEST_F(RelayKernTest, wer_nicht_liest_verliert_pakete_und_wird_getrennt) {
  const auto na = melde_an(a), nb = melde_an(b);
  const std::vector<uint8_t> paket(1200, 1);
  // At most 13 payloads of 1,200 bytes fit into the 16 KiB queue, so well over 900 of the 1,000
  // packets must be dropped. b's output is deliberately not fetched.
  for (int i = 0; i < 1000; ++i) sende(na, b.oeffentlich, paket);
  // b's queue stays within its bound however much a sends.
  EXPECT_LE(kern->gepufferte_bytes(), grenzen().warteschlange_bytes);
  EXPECT_GT(kern->verworfene_pakete(), 900u);
  EXPECT_FALSE(getrennt.contains(nb));
  // 4 s is still under the 5 s stall limit; the next step makes it 6 s.
  jetzt += 4'000'000;
  kern->pruefe_zeiten(jetzt);
  EXPECT_FALSE(getrennt.contains(nb));
  jetzt += 2'000'000;
  kern->pruefe_zeiten(jetzt);
  EXPECT_EQ(getrennt[nb], "liest nicht");
  // a kept sending and stays.
  EXPECT_FALSE(getrennt.contains(na));
}

TEST_F(RelayKernTest, fristen_fuer_anmeldung_und_stille) {
  auto halb = kern->verbinde(jetzt);
  ausgabe(*halb);
  const auto na = melde_an(a);
  jetzt += 1'500'000;
  kern->empfange(na, rp::kodiere(rp::Typ::KeepAlive, {}), jetzt);
  kern->pruefe_zeiten(jetzt);
  EXPECT_EQ(getrennt[*halb], "Anmeldung dauert zu lange");
  EXPECT_FALSE(getrennt.contains(na));
  // The relay's own keep-alive after 10 s without output.
  jetzt += 10'500'000;
  // What a sends does not put off the relay's own keep-alive: that depends on output, and the last
  // was the Ok 12 s ago.
  kern->empfange(na, rp::kodiere(rp::Typ::KeepAlive, {}), jetzt);
  kern->pruefe_zeiten(jetzt);
  auto ka = ausgabe(na);
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_EQ(ka[0].typ, rp::Typ::KeepAlive);
  jetzt += 31'000'000;
  kern->pruefe_zeiten(jetzt);
  EXPECT_EQ(getrennt[na], "lange nichts empfangen");
}

TEST_F(RelayKernTest, grenzen_fuer_klienten_und_rate) {
  // None of these log in, so open connections count towards the limit of eight from the start.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(kern->verbinde(jetzt));
  EXPECT_FALSE(kern->verbinde(jetzt));

  auto g = grenzen();
  g.rate_bytes_pro_s = 10'000;
  g.rate_stoss_bytes = 10'000;
  baue(g);
  const auto na = melde_an(a), nb = melde_an(b);
  const std::vector<uint8_t> paket(1000, 2);
  // The budget of 10,000 bytes pays for ten packets of 1,000, so only the payload is charged, not
  // the header. The other ten are dropped and the sender stays connected.
  for (int i = 0; i < 20; ++i) sende(na, b.oeffentlich, paket);
  EXPECT_EQ(ausgabe(nb).size(), 10u);
  jetzt += 500'000;  // half a second refills half the budget
  for (int i = 0; i < 20; ++i) sende(na, b.oeffentlich, paket);
  EXPECT_EQ(ausgabe(nb).size(), 5u);
  // Empty packets are not free: each costs 64 bytes of the budget.
  jetzt += 1'000'000;
  // The full second has refilled the budget to 10,000 bytes; at 64 each that pays for 156 packets,
  // with the remainder too small for another.
  for (int i = 0; i < 1000; ++i) sende(na, b.oeffentlich, {});
  EXPECT_EQ(ausgabe(nb).size(), 10'000u / 64);
}

}  // namespace
}  // namespace kivra_p2p
