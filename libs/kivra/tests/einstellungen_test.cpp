/*
 * Checks how settings are parsed, written and stored, and how the screen token is kept beside
 * them. The first two tests work on strings in memory; the last two go through real files. Those
 * point APPDATA at a temporary directory before the first path, load or save call, because the
 * location follows that variable, and they unset it and delete the directory at the end. The
 * variable belongs to the whole process, so these tests must not run in parallel threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <kivra/einstellungen.hpp>

using namespace kivra;

// Both an object and a bare array are accepted. The array is positional, name then kamera then
// mikro, so ["Bea",false,true] gives kamera false and mikro true. Unknown object keys are skipped
// whatever they nest, while a duplicate key, a wrong type, a trailing comma, a byte order mark or
// text after the value rejects the whole input.
TEST(Einstellungen, strenges_lesen) {
  struct Fall {
    std::string text;
    // nullopt means the text must be refused as a whole, with no partly filled result.
    std::optional<Gemerkt> erwartet;
  } faelle[] = {
      {R"({"name":"Anna","kamera":true,"mikro":false})", Gemerkt{"Anna", true, false}},
      {" \t\r\n{\"mikro\":true,\"kamera\":false,\"name\":\"Jörg \\\"J\\\"\"}\n", Gemerkt{"Jörg \"J\"", false, true}},
      {R"({"name":"A","x":{"tief":[1,{"a":null}]},"kamera":false,"mikro":false,"y":[]})", Gemerkt{"A", false, false}},
      {R"(["Bea",false,true])", Gemerkt{"Bea", false, true}},
      {R"({"name":"A","kamera":1,"mikro":false})", std::nullopt},
      {R"({"name":"A","kamera":"true","mikro":false})", std::nullopt},
      {R"({"name":null,"kamera":true,"mikro":false})", std::nullopt},
      {R"({"name":"A","name":"B","kamera":true,"mikro":false})", std::nullopt},
      {R"({"name":"A","kamera":true})", std::nullopt},
      {R"({"name":"A","kamera":true,"mikro":false,})", std::nullopt},
      {R"({"name":"A","kamera":true,"mikro":false}x)", std::nullopt},
      {R"({"name":"A","kamera":true,"mikro":false}{})", std::nullopt},
      {"\xEF\xBB\xBF{\"name\":\"A\",\"kamera\":true,\"mikro\":false}", std::nullopt},
      {R"(["Bea",false])", std::nullopt},
      {R"(["Bea",false,true,1])", std::nullopt},
      {R"(["Bea",false,true,])", std::nullopt},
      {R"([true,false,"Bea"])", std::nullopt},
      {R"("Anna")", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{\"name\":\"\xff\",\"kamera\":true,\"mikro\":false}", std::nullopt},
  };
  for (auto& f : faelle) {
    auto r = lies_einstellungen(f.text);
    if (f.erwartet) {
      // Has to be an ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(r) << f.text;
      EXPECT_EQ(*r, *f.erwartet) << f.text;
    } else {
      EXPECT_FALSE(r) << f.text;
    }
  }
}

TEST(Einstellungen, kompakte_schreibform_in_fester_reihenfolge) {
  EXPECT_EQ(schreibe_gemerkt({"Zoë \"Z\" \\ \n", true, false}),
            "{\"name\":\"Zoë \\\"Z\\\" \\\\ \\n\",\"kamera\":true,\"mikro\":false}");
  // The tab must be escaped on writing and restored on reading for this round trip to hold.
  Gemerkt g{"ä\tö", false, true};
  EXPECT_EQ(*lies_einstellungen(schreibe_gemerkt(g)), g);
}

TEST(Einstellungen, sichern_trimmt_und_ersetzt_die_datei_ganz) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto ordner = std::filesystem::temp_directory_path() / ("kivra-einst-" + std::to_string(::getpid()));
  std::filesystem::remove_all(ordner);
  ::setenv("APPDATA", ordner.c_str(), 1);
  auto pfad = einstellungen_pfad();
  ASSERT_TRUE(pfad);
  EXPECT_EQ(*pfad, ordner / "Kivra" / "einstellungen.json");
  EXPECT_FALSE(lade_einstellungen());

  // An ofstream creates no directories, so the parent has to exist before the old file is planted.
  std::filesystem::create_directories(pfad->parent_path());
  std::ofstream(*pfad) << R"({"name":"Alt","kamera":true,"mikro":true,"extra":5})";
  EXPECT_EQ(*lade_einstellungen(), (Gemerkt{"Alt", true, true}));

  // U+3000 is a space outside ASCII, so trimming bytes such as blank and newline alone would leave
  // it in the name.
  sichere_einstellungen({"\u3000 Neu \n", false, true});
  std::ifstream ein(*pfad);
  std::string inhalt((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
  // Comparing the whole content shows that the unknown "extra" field of the old file is gone, not
  // merged.
  EXPECT_EQ(inhalt, R"({"name":"Neu","kamera":false,"mikro":true})");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(pfad->string() + ".neu")));

  sichere_einstellungen({"   ", false, false});
  EXPECT_EQ(lade_einstellungen()->name, "");

  ::setenv("APPDATA", "", 1);
  EXPECT_EQ(*einstellungen_pfad(), std::filesystem::path("Kivra") / "einstellungen.json");
  ::unsetenv("APPDATA");
  std::filesystem::remove_all(ordner);
}

TEST(Einstellungen, bildschirm_token_neben_den_einstellungen) {
  auto ordner = std::filesystem::temp_directory_path() / ("kivra-token-" + std::to_string(::getpid()));
  std::filesystem::remove_all(ordner);
  ::setenv("APPDATA", ordner.c_str(), 1);
  auto pfad = ordner / "Kivra" / "bildschirm_token";
  EXPECT_EQ(lade_bildschirm_token(), "");

  sichere_bildschirm_token("2f1c7e0a-5b1d-4c44-9d43-6a1e2b3c4d5e");
  EXPECT_EQ(lade_bildschirm_token(), "2f1c7e0a-5b1d-4c44-9d43-6a1e2b3c4d5e");
  auto rechte = std::filesystem::status(pfad).permissions();
  // Masks out the owner's bits, so only access for group and others fails the check.
  EXPECT_EQ(rechte & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none)
      << "the grant is this user's alone";
  // The settings file beside it keeps its own contents.
  sichere_einstellungen({"Ada", true, false});
  EXPECT_EQ(lade_bildschirm_token(), "2f1c7e0a-5b1d-4c44-9d43-6a1e2b3c4d5e");
  EXPECT_EQ(*lade_einstellungen(), (Gemerkt{"Ada", true, false}));

  for (const char* fremd : {"mit leerzeichen", "\x01steuer", ""}) {
    std::ofstream(pfad, std::ios::trunc) << fremd;
    EXPECT_EQ(lade_bildschirm_token(), "") << fremd;
  }
  sichere_bildschirm_token("t");
  sichere_bildschirm_token("");
  EXPECT_FALSE(std::filesystem::exists(pfad));
  ::unsetenv("APPDATA");
  std::filesystem::remove_all(ordner);
}
