/*
 * Checks the rules for shared files: which relative paths are accepted, which names are ignored,
 * what to do with a remote version, and how a conflicting copy is named. Path checking yields
 * either the components or the first error found. The decision about a version compares content
 * hashes with what an entry remembers: all versions known for the path and the last one shared.
 * The final test covers the functions that fill those entries.
 */
#include <kivra_core/pfade.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kivra_core;
using A = Pfadfehler::Art;

namespace kivra_core {
void PrintTo(const Pfadfehler& f, std::ostream* os) { *os << debug_text(f); }
}  // namespace kivra_core

namespace {
// Only the Verboten rows pass a teil; for the other kinds it stays empty and must be empty in the
// result too.
Pfadfehler pf(A art, std::string teil = {}) { return {art, std::move(teil)}; }
// Fills the whole hash with one byte, so different numbers give different hashes.
Inhaltshash h(uint8_t b) {
  Inhaltshash x;
  x.fill(b);
  return x;
}
}  // namespace

TEST(PruefePfad, abgelehnte_pfade) {
  struct Fall {
    std::string pfad;
    Pfadfehler fehler;
  };
  // Length is limited twice, to 1024 bytes for the path and 255 for a component. An error of kind
  // Verboten carries the offending component, which is empty for "a//b" and "a/". Reserved device
  // names are matched without regard to case and up to the first dot, so "aux.tar.gz" is refused
  // as well. A colon as second byte looks like a drive and counts as absolute; further back it is
  // merely forbidden.
  const Fall faelle[] = {
      {"", pf(A::Leer)},
      {std::string(1025, 'a'), pf(A::ZuLang)},
      {"/a", pf(A::Absolut)},
      {"a\\b", pf(A::Absolut)},
      {"C:x", pf(A::Absolut)},
      {"a/../b", pf(A::Verboten, "..")},
      {"./a", pf(A::Verboten, ".")},
      {"a//b", pf(A::Verboten, "")},
      {"a/", pf(A::Verboten, "")},
      {"notes.", pf(A::Verboten, "notes.")},
      {"a /b", pf(A::Verboten, "a ")},
      {"x/" + std::string(256, 'b'), pf(A::ZuLang)},
      {"a\tb", pf(A::Verboten, "a\tb")},
      {"a\x7F", pf(A::Verboten, "a\x7F")},
      {"a\xC2\x85", pf(A::Verboten, "a\xC2\x85")},  // U+0085
      {"wa?s", pf(A::Verboten, "wa?s")},
      {"a|b", pf(A::Verboten, "a|b")},
      {"\"q\"", pf(A::Verboten, "\"q\"")},
      {"a:b", pf(A::Absolut)},  // ':' as second byte
      {"ab:c", pf(A::Verboten, "ab:c")},
      {"d/con.txt", pf(A::Verboten, "con.txt")},
      {"Nul", pf(A::Verboten, "Nul")},
      {"com7", pf(A::Verboten, "com7")},
      {"LPT1.log", pf(A::Verboten, "LPT1.log")},
      {"aux.tar.gz", pf(A::Verboten, "aux.tar.gz")},
      {"Thumbs.DB", pf(A::Ignoriert)},
      {"x/~$report.docx", pf(A::Ignoriert)},
      {"a/._foo", pf(A::Ignoriert)},
      {"draft.TMP", pf(A::Ignoriert)},
      {"a/.kivra-123", pf(A::Ignoriert)},
      {"bad\xFF", pf(A::Verboten, "bad\xFF")},              // not UTF-8
      {"\xED\xA0\x80x", pf(A::Verboten, "\xED\xA0\x80x")},  // surrogate
      {"a/../con", pf(A::Verboten, "..")},                  // components in order
  };
  for (const auto& c : faelle) {
    auto r = pruefe_pfad(c.pfad);
    // Ends the test before error() is read from a result that holds none.
    ASSERT_FALSE(r) << c.pfad;
    EXPECT_EQ(r.error(), c.fehler) << c.pfad;
  }
}

TEST(PruefePfad, angenommene_pfade_als_teile_der_eingabe) {
  struct Fall {
    std::string pfad;
    std::vector<std::string> teile;
  };
  // These come close to a rule without breaking it: "com10" has two digits, "console.txt" only
  // starts like a device name, "tmp" has no dot, and 255 bytes just fit.
  const Fall faelle[] = {
      {"a", {"a"}},
      {"bilder/urlaub.jpg", {"bilder", "urlaub.jpg"}},
      {"com10", {"com10"}},
      {"console.txt", {"console.txt"}},
      {".gitignore", {".gitignore"}},
      {"tmp", {"tmp"}},
      {"comX", {"comX"}},
      {"Grüße/😀 .x", {"Grüße", "😀 .x"}},
      {std::string(255, 'z'), {std::string(255, 'z')}},
  };
  for (const auto& c : faelle) {
    // The parts point into c.pfad, so the row has to outlive r.
    auto r = pruefe_pfad(c.pfad);
    ASSERT_TRUE(r) << c.pfad << ": " << debug_text(r.error());
    ASSERT_EQ(r->size(), c.teile.size());
    for (size_t i = 0; i < c.teile.size(); ++i) {
      EXPECT_EQ((*r)[i], c.teile[i]);
      EXPECT_GE((*r)[i].data(), c.pfad.data());  // slices of the input
    }
  }
  // 255 times 4 bytes plus 4 is 1024, the longest path allowed; one byte more is refused in the
  // first table.
  std::string lang;
  for (int i = 0; i < 255; ++i) lang += "abc/";
  lang += "defg";
  ASSERT_EQ(lang.size(), 1024u);
  EXPECT_TRUE(pruefe_pfad(lang));
}

TEST(PruefePfad, debug_form) {
  struct Fall {
    Pfadfehler f;
    const char* text;
  };
  // Quotes, backslashes and control characters are escaped. So are invisible characters such as
  // U+200B, although they are valid UTF-8, while "ü" stays readable. A byte that is not UTF-8
  // appears as \xFF, to set it apart from a code point.
  const Fall faelle[] = {
      {pf(A::Leer), "Leer"},
      {pf(A::ZuLang), "ZuLang"},
      {pf(A::Absolut), "Absolut"},
      {pf(A::Ignoriert), "Ignoriert"},
      {pf(A::Verboten, ".."), "Verboten(\"..\")"},
      {pf(A::Verboten, ""), "Verboten(\"\")"},
      {pf(A::Verboten, "a\"b\\c"), "Verboten(\"a\\\"b\\\\c\")"},
      {pf(A::Verboten, "t\tn\nr\r0\x01"), "Verboten(\"t\\tn\\nr\\r0\\u{1}\")"},
      {pf(A::Verboten, "a\x7F\xC2\x9F"), "Verboten(\"a\\u{7f}\\u{9f}\")"},
      {pf(A::Verboten, "ü\xC2\xA0\xE2\x80\x8B"), "Verboten(\"ü\\u{a0}\\u{200b}\")"},
      {pf(A::Verboten, "x\xFF"), "Verboten(\"x\\xFF\")"},
      {pf(A::Verboten, "it's"), "Verboten(\"it's\")"},
  };
  for (const auto& c : faelle) {
    EXPECT_EQ(debug_text(c.f), c.text);
    EXPECT_EQ(fmt::format("{:?}", c.f), c.text);
  }
}

TEST(IstIgnoriert, namen) {
  struct Fall {
    const char* name;
    bool ignoriert;
  };
  // Three kinds of match, each ignoring case: whole names, so "thumbs.db2" is kept; beginnings
  // such as "._", so "x._y" is kept; and the ending ".tmp", which also matches alone.
  const Fall faelle[] = {
      {".DS_Store", true},   {"thumbs.db", true},  {".localized", true},   {"Desktop.ini", true},
      {".Trashes", true},    {".fseventsd", true}, {"$RECYCLE.BIN", true}, {".Spotlight-V100", true},
      {"._", true},          {"~$", true},         {"a.tmp", true},        {".tmp", true},
      {"X.TmP", true},       {".kivra", true},     {".KIVRA-x", true},     {"tmp", false},
      {"", false},           {".", false},         {"_", false},           {".kivr", false},
      {"thumbs.db2", false}, {"a.tmpx", false},    {"x._y", false},
  };
  for (const auto& c : faelle) EXPECT_EQ(ist_ignoriert(c.name), c.ignoriert) << c.name;
}

TEST(BeurteileFassung, entscheidungen) {
  Eintrag e;
  // Versions 1 and 2 have been seen, and 2 was the last one shared. A local file with hash 2 is
  // therefore unchanged, and one with hash 7 was edited.
  e.bekannt = {h(1), h(2)};
  e.geteilt = h(2);
  Eintrag ohne_geteilt;
  ohne_geteilt.bekannt = {h(1)};
  struct Fall {
    const char* name;
    std::optional<Inhaltshash> lokal;
    Eintrag eintrag;
    Inhaltshash entfernt;
    Abgleich erwartet;
  };
  // A remote version that equals the local one or is already known needs nothing. A new one is
  // fetched if the local file is missing or still equals the shared version; otherwise fetching
  // would overwrite local changes, so it is a conflict. Without a shared version there is no proof
  // that the file is unchanged, so even a known local hash gives a conflict.
  const Fall faelle[] = {
      {"gleich wie lokal", h(9), Eintrag{}, h(9), Abgleich::Nichts},
      {"schon bekannt, lokal fehlt", std::nullopt, e, h(1), Abgleich::Nichts},
      {"schon bekannt, lokal anders", h(7), e, h(1), Abgleich::Nichts},
      {"lokal fehlt", std::nullopt, e, h(5), Abgleich::Holen},
      {"lokal unveraendert", h(2), e, h(5), Abgleich::Holen},
      {"lokal geaendert", h(7), e, h(5), Abgleich::Konflikt},
      {"nie geteilt", h(1), ohne_geteilt, h(5), Abgleich::Konflikt},
  };
  for (const auto& c : faelle) EXPECT_EQ(beurteile_fassung(c.lokal, c.eintrag, c.entfernt), c.erwartet) << c.name;
}

TEST(BildeKonfliktname, namen) {
  struct Fall {
    std::string pfad, name, erwartet;
  };
  // The addition goes before the last dot of the last component. A dot in a folder name or at the
  // start of the file name does not count. Forbidden characters are removed from the person's
  // name, which is cut to 40 characters and then trimmed: 38 letters, two spaces and "y" leave
  // just the 38 letters. If nothing remains, "Gast" takes its place.
  const Fall faelle[] = {
      {"bilder/urlaub.jpg", "Anna", "bilder/urlaub (von Anna D).jpg"},
      {"README", "Anna", "README (von Anna D)"},
      {".profile", "Anna", ".profile (von Anna D)"},
      {"a.b.c", "Anna", "a.b (von Anna D).c"},
      {"x/y.d/z", "Anna", "x/y.d/z (von Anna D)"},
      {"a/b/c.txt", "Anna", "a/b/c (von Anna D).txt"},
      {"f", "   ", "f (von Gast D)"},
      {"f", "...", "f (von Gast D)"},
      {"f", "", "f (von Gast D)"},
      {"f", "Anna .", "f (von Anna  D)"},
      {"f", std::string(60, 'n'), "f (von " + std::string(40, 'n') + " D)"},
      {"f", "A/B:C", "f (von ABC D)"},
      {"f", "a\"*/:<>?\\|b\tc\x7F\xC2\x85", "f (von abc D)"},
      {"f", "\xE3\x80\x80 Jörg \xC2\xA0", "f (von Jörg D)"},  // Unicode white space trimmed
      {"f", "\xFFZoe", "f (von Zoe D)"},
      {"f", std::string(38, 'x') + "  y", "f (von " + std::string(38, 'x') + " D)"},  // 40 first, then trim
  };
  for (const auto& c : faelle) EXPECT_EQ(bilde_konfliktname(c.pfad, c.name, "D"), c.erwartet) << c.name;
}

TEST(Eintraege, merken) {
  Pfadeintraege p;
  // Creates the entry and records the hash both as known and as shared.
  merke_geteilt(p, "a", h(1));
  EXPECT_EQ(p.at("a"), (Eintrag{{h(1)}, h(1)}));
  // With false the hash only becomes known; the shared version stays at 1, so later comparisons
  // still use that one.
  merke_fassung(p, "a", h(2), false);
  EXPECT_EQ(p.at("a"), (Eintrag{{h(1), h(2)}, h(1)}));
  merke_fassung(p, "a", h(3), true);
  EXPECT_EQ(p.at("a"), (Eintrag{{h(1), h(2), h(3)}, h(3)}));
  merke_fassung(p, "neu", h(4), false);
  EXPECT_EQ(p.at("neu"), (Eintrag{{h(4)}, std::nullopt}));
  // Adds one hash for each path and creates missing entries, but leaves the shared version alone.
  merke_bekannte(p, {{"a", h(5)}, {"b", h(6)}});
  EXPECT_EQ(p.at("a"), (Eintrag{{h(1), h(2), h(3), h(5)}, h(3)}));
  EXPECT_EQ(p.at("b"), (Eintrag{{h(6)}, std::nullopt}));
  EXPECT_EQ(p.size(), 3u);
}
