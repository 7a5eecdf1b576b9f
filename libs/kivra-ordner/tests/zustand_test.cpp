/*
 * Checks how the per-folder state is named, written, read and recovered. Saving turns the path
 * entries into compact JSON in a file named after the folder's path. Loading goes through two
 * stages: lies_datei checks the JSON structure and keeps hashes as text, then aus_datei converts
 * the texts with lies_hash and drops bad ones. Failures do not reach the caller of lade_zustand or
 * speichere_zustand as errors, so the tests look at the log and at files left behind.
 */
#include <kivra_ordner/zustand.hpp>

#include <gtest/gtest.h>

#include <kivra_blobs/blake3.hpp>
#include <kivra_laufzeit/protokoll.hpp>

#include "ordner_test_hilfe.hpp"

using namespace kivra_ordner;
using kivra_ordner_test::lies;
using kivra_ordner_test::schreibe;
using kivra_ordner_test::Tempordner;
namespace fs = std::filesystem;
namespace prot = kivra_laufzeit::protokoll;

namespace {
// A hash with the same value in each byte: easy to tell apart, and a larger b sorts after a
// smaller one.
Inhaltshash h(uint8_t b) {
  Inhaltshash x{};
  x.fill(b);
  return x;
}
std::string hex(uint8_t b) { return kivra_blobs::als_hex(h(b)); }
}  // namespace

TEST(Zustand, speichern_und_laden_gibt_dasselbe) {
  Tempordner t;
  Pfadeintraege p;
  // Given as 2, 1 on purpose: the file must list the hashes in ascending order whatever the order
  // of insertion.
  p["b/z.txt"] = {{h(2), h(1)}, h(2)};
  p["a \"x\".txt"] = {{h(3)}, std::nullopt};
  // In UTF-8 the first byte of ä is above the ASCII letters, so this path comes after b/z.txt when
  // sorted by bytes.
  p["ä.txt"] = {{}, std::nullopt};
  speichere_zustand(p, t.pfad, "/home/anna/Fotos");
  auto datei = zustandsdatei(t.pfad, "/home/anna/Fotos");
  EXPECT_EQ(lade_zustand(t.pfad, "/home/anna/Fotos"), p);
  // compact, paths by bytes, bekannt ascending, "bekannt" before "geteilt"
  EXPECT_EQ(lies(datei), "{\"pfade\":{\"a \\\"x\\\".txt\":{\"bekannt\":[\"" + hex(3) +
                             "\"],\"geteilt\":null},\"b/z.txt\":{\"bekannt\":[\"" + hex(1) + "\",\"" + hex(2) +
                             "\"],\"geteilt\":\"" + hex(2) + "\"},\"ä.txt\":{\"bekannt\":[],\"geteilt\":null}}}");
  for (auto& e : fs::directory_iterator(t.pfad)) EXPECT_NE(e.path().extension(), ".neu");
}

TEST(Zustand, dateiname_bleibt_gleich) {
  auto a = zustandsdatei("/daten", "/home/anna/Fotos");
  EXPECT_EQ(a, zustandsdatei("/daten", "/home/anna/Fotos"));
  // The path's text is hashed as given, without normalising. A trailing slash leads to another
  // file, so callers must keep to one spelling or the saved state is not found again.
  EXPECT_NE(a, zustandsdatei("/daten", "/home/anna/Fotos/"));
  std::string name = a.filename().string();
  ASSERT_EQ(name.size(), std::string("ordner-.json").size() + 24);
  std::string text = "/home/anna/Fotos";
  auto erwartet =
      kivra_blobs::als_hex(kivra_blobs::blake3(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  EXPECT_EQ(name, "ordner-" + erwartet.substr(0, 24) + ".json");
  EXPECT_EQ(a.parent_path(), "/daten");
}

TEST(Zustand, strenges_lesen) {
  std::string gut = "{\"pfade\":{\"a\":{\"bekannt\":[\"" + hex(1) + "\"],\"geteilt\":\"" + hex(1) + "\"}}}";
  struct Fall {
    std::string json;
    bool gueltig;
  };
  // Unknown fields are skipped, even with repeated keys inside them, but a repeated pfade, bekannt
  // or geteilt is an error. A repeated path is allowed. bekannt is required, while geteilt may be
  // missing or null. Nothing but white space may follow the object.
  std::vector<Fall> faelle = {
      {gut, true},
      {"{\"pfade\":{}}", true},
      {" {\"pfade\" : {\"a\":{\"bekannt\":[]}} , \"neu\": [1,{\"bekannt\":1,\"bekannt\":2}]} \n", true},
      {"{\"pfade\":{\"a\":{\"bekannt\":[],\"geteilt\":null,\"x\":1,\"x\":2}}}", true},
      {"{\"pfade\":{\"a\":{\"bekannt\":[]},\"a\":{\"bekannt\":[]}}}", true},
      {"{\"pfade\":{},}", false},
      {"{\"pfade\":{}} x", false},
      {"{\"pfade\":{}}{}", false},
      {"{\"pfade\":{\"a\":{\"geteilt\":null}}}", false},
      {"{\"pfade\":{},\"pfade\":{}}", false},
      {"{\"pfade\":{\"a\":{\"bekannt\":[],\"bekannt\":[]}}}", false},
      {"{\"pfade\":{\"a\":{\"bekannt\":[],\"geteilt\":null,\"geteilt\":null}}}", false},
      {"{\"pfade\":[]}", false},
      {"{\"pfade\":{\"a\":{\"bekannt\":[1]}}}", false},
      {"{\"pfade\":{\"a\":{\"bekannt\":[],\"geteilt\":5}}}", false},
      {"{\"pfade\":{\"a\":[]}}", false},
      {"{}", false},
      {"[]", false},
      {"", false},
  };
  for (auto& f : faelle) EXPECT_EQ(lies_datei(f.json).has_value(), f.gueltig) << f.json;
  // "1" and "2" are not hashes, yet they pass: this stage asks only for strings and leaves their
  // content to aus_datei.
  auto d = lies_datei("{\"pfade\":{\"a\":{\"bekannt\":[\"1\"]},\"a\":{\"bekannt\":[\"2\"]}}}");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pfade.at("a").bekannt, std::vector<std::string>{"2"});  // the later one wins
}

TEST(Zustand, hash_texte) {
  std::string hex_klein = hex(0xab);
  std::string hex_gross = hex_klein;
  for (auto& c : hex_gross) c = static_cast<char>(std::toupper(c));
  // base32 of 32 bytes 0xab, unpadded, then with a lower-case letter
  std::string b32 = "VOV2XK5LVOV2XK5LVOV2XK5LVOV2XK5LVOV2XK5LVOV2XK5LVOVQ";
  std::string b32_klein = b32;
  b32_klein[0] = 'v';
  EXPECT_EQ(lies_hash(hex_klein), h(0xab));
  EXPECT_EQ(lies_hash(b32), h(0xab));
  EXPECT_EQ(lies_hash(b32_klein), h(0xab));
  // Hex must be lower case, though base32 takes both cases. 52 base32 digits carry 260 bits for a
  // 256-bit hash, so the last four must be zero: Q is 10000 and fits, R is 10001 and is refused.
  // The digit 1 is not in the alphabet, and the shortened texts have the wrong length.
  for (auto falsch : {hex_gross, hex_klein.substr(1), b32.substr(1), b32.substr(0, 51) + "R", b32.substr(0, 51) + "1",
                      std::string(), std::string("zz")})
    EXPECT_FALSE(lies_hash(falsch)) << falsch;

  // from a loaded file a bad text is dropped, the rest of the entry stays
  Datei d;
  d.pfade["a"] = {{hex(1), hex_gross, "kein hash"}, hex_gross};
  auto p = aus_datei(d);
  EXPECT_EQ(p.at("a").bekannt, (std::set<Inhaltshash>{h(1)}));
  EXPECT_FALSE(p.at("a").geteilt);
}

TEST(Zustand, unlesbar_faengt_neu_an_und_speichern_scheitert_sauber) {
  Tempordner t;
  auto datei = zustandsdatei(t.pfad, "/x");
  {
    // This capture ends with the block, so the save failures further down are counted by a fresh
    // one.
    prot::Mitschnitt m;
    EXPECT_TRUE(lade_zustand(t.pfad, "/x").empty());  // missing: silent
    schreibe(datei, "{\"pfade\":{},}");
    EXPECT_TRUE(lade_zustand(t.pfad, "/x").empty());
    EXPECT_EQ(m.suche("kivra_ordner::zustand", "Ordner: Zustand unlesbar, fange neu an").size(), 1u);
    // One event for two loads: the missing file added none.
    EXPECT_EQ(m.ereignisse().size(), 1u);
  }
  Pfadeintraege p;
  p["a"] = {{h(1)}, h(1)};
  speichere_zustand(p, t.pfad, "/x");  // overwrites the bad file
  EXPECT_EQ(lade_zustand(t.pfad, "/x"), p);

  prot::Mitschnitt m;
  // The data folder does not exist, so not even the temporary file can be created. The call
  // returns normally and leaves a log entry.
  speichere_zustand(p, t.pfad / "fehlt", "/x");
  EXPECT_EQ(m.suche("kivra_ordner::zustand", "Ordner: Zustand nicht gespeichert").size(), 1u);
  // the rename fails (a folder stands in the way): the temporary file is gone again
  fs::remove(datei);
  // A plain file cannot be renamed over a folder, so writing the temporary file works and the last
  // step fails.
  fs::create_directories(datei / "innen");
  speichere_zustand(p, t.pfad, "/x");
  // Two, because the same capture still holds the message from the missing data folder.
  EXPECT_EQ(m.suche("kivra_ordner::zustand", "Ordner: Zustand nicht gespeichert").size(), 2u);
  for (auto& e : fs::directory_iterator(t.pfad)) EXPECT_NE(e.path().extension(), ".neu") << e.path();
}
