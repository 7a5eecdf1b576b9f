/*
 * Checks the folder service without any network: how offers change the member list, what choosing
 * and giving up a folder resets and reports, and how dates and the data folder's path are formed.
 * The steps inside each test build on the state left by the steps before, so their order matters.
 */
#include <kivra_ordner/dienst.hpp>

#include <gtest/gtest.h>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_ordner/zustand.hpp>
#include <kivra_p2p/identitaet.hpp>

#include "ordner_test_hilfe.hpp"

using namespace kivra_ordner;
using kivra_ordner_test::Tempordner;
namespace prot = kivra_laufzeit::protokoll;

namespace {
// A hash with the same value in all bytes, so different arguments give different hashes.
Inhaltshash h(uint8_t b) {
  Inhaltshash x{};
  x.fill(b);
  return x;
}
}  // namespace

TEST(Dienst, angebote_der_mitglieder) {
  auto schluessel = kivra_p2p::Schluesselpaar::neu().oeffentlich;
  auto anderer = kivra_p2p::Schluesselpaar::neu().oeffentlich;
  GeraeteId kaputt{};  // the zero point is of small order
  Lage l;
  prot::Mitschnitt m;
  EXPECT_EQ(merke_angebot(l, 1, "Anna", kaputt, h(1)), Angebotsfolge::Ungueltig);
  EXPECT_EQ(m.suche("kivra_ordner", "Ordner: ungültige Geräte-ID").size(), 1u);
  EXPECT_TRUE(l.mitglieder.empty());

  EXPECT_EQ(merke_angebot(l, 1, "Anna", schluessel, h(1)), Angebotsfolge::Geaendert);
  // Set by hand as if the collection had been read, so the checks below can tell whether an offer
  // keeps or drops it.
  l.mitglieder[1].inhalt = std::map<std::string, Inhaltshash>{{"a", h(9)}};
  // the same offer under another name changes nothing
  EXPECT_EQ(merke_angebot(l, 1, "Anne", schluessel, h(1)), Angebotsfolge::Unveraendert);
  EXPECT_EQ(l.mitglieder[1].name, "Anna");
  EXPECT_TRUE(l.mitglieder[1].inhalt);
  // a new hash, or another device under the same id, must be read again
  EXPECT_EQ(merke_angebot(l, 1, "Anna", schluessel, h(2)), Angebotsfolge::Geaendert);
  EXPECT_FALSE(l.mitglieder[1].inhalt);
  // The hash stays `h(2)`, so the changed device alone must cause the result.
  EXPECT_EQ(merke_angebot(l, 1, "Anna", anderer, h(2)), Angebotsfolge::Geaendert);
  EXPECT_EQ(l.mitglieder[1].geraet, anderer);
  // no hash: withdrawn, also for an unknown member
  EXPECT_EQ(merke_angebot(l, 7, "Bo", schluessel, std::nullopt), Angebotsfolge::Geaendert);
  EXPECT_EQ(merke_angebot(l, 1, "Anna", schluessel, std::nullopt), Angebotsfolge::Geaendert);
  EXPECT_TRUE(l.mitglieder.empty());
}

TEST(Dienst, ordnerwahl_setzt_zurueck_und_behaelt_mitglieder) {
  Tempordner t;
  Pfadeintraege gespeichert;
  gespeichert["a"] = {{h(1)}, h(1)};
  // Saved under the same path that `setze_ordner` gets below; another spelling would lead to
  // another file and nothing would be loaded.
  speichere_zustand(gespeichert, t.pfad, "/home/anna/Fotos");

  OrdnerDienst d;
  d.datenordner = t.pfad;
  std::vector<std::string> folge;
  d.bei_stand = [&](const Ordnerstand& s) { folge.push_back("stand " + s.ordnername.value_or("-")); };
  d.bei_angebot = [&](const std::optional<Inhaltshash>& x) { folge.push_back(x ? "angebot" : "zurueckgezogen"); };
  int geweckt = 0;
  d.wecke = [&] { ++geweckt; };
  d.lage.mitglieder[3] = Mitglied{std::nullopt, "Bo", {}, h(3)};
  // Values other than zero, so that the reset can be seen.
  d.lage.empfangen = d.lage.doppelt = d.lage.kommen_noch = d.lage.dateien = 5;
  d.lage.stoerung = "alt";
  d.lage.eigenes_angebot = h(4);

  d.setze_ordner(std::filesystem::path("/home/anna/Fotos"));
  // Choosing a folder reports only the new state; the old offer is dropped without a withdrawal
  // call.
  EXPECT_EQ(folge, (std::vector<std::string>{"stand Fotos"}));
  EXPECT_EQ(d.lage.pfade, gespeichert);
  EXPECT_EQ(d.lies_stand(), (Ordnerstand{"Fotos", std::nullopt, 0, 0, 0, 0}));
  EXPECT_FALSE(d.lage.eigenes_angebot);
  EXPECT_EQ(d.lage.mitglieder.size(), 1u);

  EXPECT_EQ(ordnername_von(std::filesystem::path("/home/anna/Fotos/")), "Fotos");
  EXPECT_EQ(ordnername_von(std::filesystem::path("/")), std::nullopt);
  EXPECT_EQ(ordnername_von(std::filesystem::path("/a/b\xff")), "b\uFFFD");

  d.setze_ordner(std::nullopt);
  // Giving the folder up reports the withdrawal first, then the state without a folder.
  EXPECT_EQ(folge, (std::vector<std::string>{"stand Fotos", "zurueckgezogen", "stand -"}));
  EXPECT_TRUE(d.lage.pfade.empty());
  EXPECT_EQ(geweckt, 2);
  d.entferne_mitglied(3);
  EXPECT_TRUE(d.lage.mitglieder.empty());
  // One wake-up for each `setze_ordner`; removing the member here adds none.
  EXPECT_EQ(geweckt, 2);
}

TEST(Dienst, datum_und_datenordner) {
  EXPECT_EQ(datum_aus_sekunden(1767571200), "2026-01-05");  // 2026-01-05 00:00 UTC
  EXPECT_EQ(datum_aus_sekunden(1767657599), "2026-01-05");  // its last second
  // The year must be padded to four digits, and the next line is the last second of that same day.
  EXPECT_EQ(datum_aus_sekunden(-30610310400), "0999-12-31");
  EXPECT_EQ(datum_aus_sekunden(-30610310400 + 86399), "0999-12-31");
  // Needs rounding down: -1 / 86400 truncates to day 0, which would give 1970-01-01.
  EXPECT_EQ(datum_aus_sekunden(-1), "1969-12-31");
  // 2000 is divisible by 400, so it has a leap day although it is a century year.
  EXPECT_EQ(datum_aus_sekunden(951782400), "2000-02-29");
  EXPECT_EQ(heutiges_datum().size(), 10u);

  ::setenv("LOCALAPPDATA", "/l", 1);
  // `LOCALAPPDATA` is tried first, whatever else the environment holds. It is unset before the
  // next check, as is `XDG_DATA_HOME`, so that `HOME` is reached last.
  EXPECT_EQ(datenordner_pfad(), "/l/Kivra/ordner");
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", "/x", 1);
  EXPECT_EQ(datenordner_pfad(), "/x/Kivra/ordner");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(datenordner_pfad(), "/h/.local/share/Kivra/ordner");
}
