/*
 * Checks the list of participants in its two roles. The host's list hands out ids and returns the
 * message that tells others about a change, or nothing if nothing changed. A default-constructed
 * list is a mirror: it hands out no ids and is built up by applying such messages.
 */
#include <kivra_core/teilnehmer.hpp>

#include <gtest/gtest.h>

using namespace kivra_core;

TEST(Teilnehmerliste, neue_tabelle_und_aufnahme_ohne_wiedervergabe) {
  auto t = neue_teilnehmerliste("Gastgeberin");
  ASSERT_NE(t.finde_teilnehmer(0), nullptr);
  EXPECT_EQ(*t.finde_teilnehmer(0), (Teilnehmereintrag{"Gastgeberin", false, false}));
  EXPECT_EQ(t.anzahl(), 1u);
  EXPECT_EQ(t.naechste_id(), 1);
  EXPECT_EQ(t.nimm_teilnehmer_auf("A"), 1);
  EXPECT_EQ(t.nimm_teilnehmer_auf("B"), 2);
  // Removal returns the message to send on; a second removal finds nobody and so announces
  // nothing.
  EXPECT_EQ(t.entferne_teilnehmer(1), Nachricht(Gegangen{1}));
  EXPECT_EQ(t.entferne_teilnehmer(1), std::nullopt);
  EXPECT_EQ(t.entferne_teilnehmer(77), std::nullopt);
  EXPECT_EQ(t.nimm_teilnehmer_auf("C"), 3);  // 1 is never given out again
  EXPECT_EQ(t.finde_teilnehmer(1), nullptr);
  EXPECT_EQ(t.finde_teilnehmer(3)->name, "C");
}

TEST(Teilnehmerliste, letzte_id_ist_65534) {
  auto t = neue_teilnehmerliste("H");
  // Uses up ids 1 to 65533, so that the next one is the last available.
  for (uint32_t i = 1; i < 65534; ++i) ASSERT_EQ(t.nimm_teilnehmer_auf(""), i);
  EXPECT_EQ(t.naechste_id(), 65534);
  EXPECT_EQ(t.nimm_teilnehmer_auf("letzter"), 65534);
  EXPECT_EQ(t.naechste_id(), 65535);
  EXPECT_EQ(t.nimm_teilnehmer_auf("zu viel"), std::nullopt);
  // Asked twice, to show that the counter stays at 65535 and does not wrap round to the host's 0.
  EXPECT_EQ(t.nimm_teilnehmer_auf("zu viel"), std::nullopt);
  EXPECT_EQ(t.naechste_id(), 65535);
  EXPECT_EQ(t.finde_teilnehmer(65535), nullptr);
}

TEST(Teilnehmerliste, schalter_melden_nur_aenderungen) {
  auto t = neue_teilnehmerliste("H");
  auto id = *t.nimm_teilnehmer_auf("Gast");
  // A new entry starts with both switches off, so setting them to off is no change.
  EXPECT_EQ(t.setze_schalter(id, false, false), std::nullopt);
  EXPECT_EQ(t.setze_schalter(id, true, false), Nachricht(Teilnehmer{id, true, false, "Gast"}));
  EXPECT_EQ(t.setze_schalter(id, true, true), Nachricht(Teilnehmer{id, true, true, "Gast"}));
  EXPECT_EQ(t.setze_schalter(id, true, true), std::nullopt);
  // An unknown id is neither announced nor added to the list.
  EXPECT_EQ(t.setze_schalter(99, true, true), std::nullopt);
  EXPECT_EQ(t.finde_teilnehmer(99), nullptr);
}

TEST(Teilnehmerliste, durchlaufen_in_aufsteigender_folge) {
  auto t = neue_teilnehmerliste("H");
  t.setze_schalter(0, true, false);
  for (auto n : {"A", "B", "C"}) t.nimm_teilnehmer_auf(n);
  t.entferne_teilnehmer(2);
  // The host comes first with id 0, and the gap left by 2 stays open.
  std::vector<Nachricht> erwartet{Teilnehmer{0, true, false, "H"}, Teilnehmer{1, false, false, "A"},
                                  Teilnehmer{3, false, false, "C"}};
  EXPECT_EQ(t.durchlaufe_teilnehmer(), erwartet);
}

TEST(Teilnehmerliste, spiegel_folgt_nur_den_nachrichten) {
  Teilnehmerliste spiegel;
  EXPECT_EQ(spiegel.naechste_id(), 0);
  EXPECT_EQ(spiegel.nimm_teilnehmer_auf("x"), std::nullopt);
  EXPECT_TRUE(spiegel.wende_nachricht_an(Teilnehmer{0, false, true, "H"}));
  EXPECT_TRUE(spiegel.wende_nachricht_an(Teilnehmer{5, true, false, "E"}));
  // A second message for the same id replaces name and switches together.
  EXPECT_TRUE(spiegel.wende_nachricht_an(Teilnehmer{5, false, true, "Eva"}));
  EXPECT_EQ(*spiegel.finde_teilnehmer(5), (Teilnehmereintrag{"Eva", false, true}));
  EXPECT_TRUE(spiegel.wende_nachricht_an(Gegangen{5}));
  // The return value says whether this kind of message concerns the list, not whether anything
  // changed, so a repeated departure still gives true.
  EXPECT_TRUE(spiegel.wende_nachricht_an(Gegangen{5}));
  EXPECT_FALSE(spiegel.wende_nachricht_an(Ping{1}));
  EXPECT_FALSE(spiegel.wende_nachricht_an(Willkommen{3}));
  EXPECT_EQ(spiegel.durchlaufe_teilnehmer(), std::vector<Nachricht>{Nachricht(Teilnehmer{0, false, true, "H"})});
  // Entries learned from messages, even id 5, do not move the mirror's counter.
  EXPECT_EQ(spiegel.naechste_id(), 0);
}
