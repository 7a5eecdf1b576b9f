/*
 * Builds small real folder trees and checks what durchsuche_ordner reports about them: a map from
 * relative path to file data, or an error for the whole scan. The cases cover entries that are
 * left out without an error, a chosen path that is unsuitable, the size and count limits, and the
 * conversion of modification times. Files that may not be read need a separate process, because
 * the scan has to run there under another user.
 */
#include <kivra_ordner/suche.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kivra_laufzeit/protokoll.hpp>

#include "ordner_test_hilfe.hpp"

using namespace kivra_ordner;
using kivra_ordner_test::schreibe;
using kivra_ordner_test::Tempordner;
namespace fs = std::filesystem;

namespace {
// Keeps the order in which the list iterates, so the expected vectors also fix the order of the
// paths.
std::vector<std::string> schluessel(const Fundliste& l) {
  std::vector<std::string> v;
  for (auto& [k, g] : l) v.push_back(k);
  return v;
}
}  // namespace

TEST(Suche, nimmt_nur_erlaubte_normale_dateien_ohne_links) {
  Tempordner t;
  for (auto name : {"a.txt", "sub/dir/tief.txt", "Thumbs.db", "x.tmp", ".kivra-0123/innen.txt", "CON/datei.txt",
                    "notiz.", "sub/~$bericht.docx", ".gitignore"})
    schreibe(t.pfad / name, "x");
  // Opening a FIFO for reading blocks until a writer comes, so a scan that opened this entry would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo((t.pfad / "rohr").c_str(), 0644), 0);
  fs::create_directory_symlink(t.pfad / "sub", t.pfad / "link-ordner");
  fs::create_symlink(t.pfad / "a.txt", t.pfad / "link-datei");
  fs::create_symlink("/etc/passwd", t.pfad / "sub/draussen");

  auto r = durchsuche_ordner(t.pfad);
  ASSERT_TRUE(r) << r.error().voll();
  EXPECT_EQ(schluessel(*r), (std::vector<std::string>{".gitignore", "a.txt", "sub/dir/tief.txt"}));
  auto& g = r->at("sub/dir/tief.txt");
  EXPECT_EQ(g.voller_pfad, t.pfad / "sub" / "dir" / "tief.txt");
  EXPECT_EQ(g.groesse, 1u);
  // The scan fills in path, size and time but leaves the hash at its initial value; hashing is a
  // separate step.
  EXPECT_EQ(g.hash, kivra_core::Inhaltshash{});
  EXPECT_GT(g.geaendert, 0u);
}

TEST(Suche, gewaehlter_pfad_muss_echter_ordner_sein) {
  Tempordner t;
  schreibe(t.pfad / "datei", "x");
  fs::create_directory(t.pfad / "echt");
  fs::create_directory_symlink(t.pfad / "echt", t.pfad / "verweis");
  // The link leads to a real folder and is still refused, so the check looks at the chosen path
  // itself and not at its target.
  for (auto name : {"datei", "verweis"}) {
    auto r = durchsuche_ordner(t.pfad / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().voll(), "Der gewählte Ordner ist kein Ordner");
  }
  auto fehlt = durchsuche_ordner(t.pfad / "fehlt");
  ASSERT_FALSE(fehlt);
  EXPECT_NE(fehlt.error().voll().find("os error 2"), std::string::npos);
}

TEST(Suche, groessengrenze_vier_gib) {
  Tempordner t;
  // The limit itself is still accepted. One byte more drops the file from the list while the scan
  // as a whole succeeds.
  for (auto [name, groesse] : {std::pair{"genau", MAX_GROESSE}, std::pair{"drueber", MAX_GROESSE + 1}}) {
    int fd = ::open((t.pfad / name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(groesse)), 0);  // sparse: nothing is written
    ::close(fd);
  }
  auto r = durchsuche_ordner(t.pfad);
  ASSERT_TRUE(r);
  EXPECT_EQ(schluessel(*r), (std::vector<std::string>{"genau"}));
}

TEST(Suche, dateigrenze_auch_tief_unten) {
  Tempordner t;
  for (int i = 0; i < 3; ++i) schreibe(t.pfad / fmt::format("d{}", i), "x");
  // Three files reach the limit of 3 and pass. The fourth, three folders down, makes the whole
  // scan fail, so the count runs across subfolders.
  Suchgrenzen grenzen{.max_dateien = 3};
  EXPECT_TRUE(durchsuche_ordner(t.pfad, grenzen));
  schreibe(t.pfad / "a/b/c/eins-zu-viel", "x");
  auto r = durchsuche_ordner(t.pfad, grenzen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().voll(), "Mehr als 3 Dateien im Ordner");
  EXPECT_EQ(zu_viele_dateien().voll(), "Mehr als 20000 Dateien im Ordner");
}

TEST(Suche, zeit_vor_1970_ist_null) {
  Tempordner t;
  schreibe(t.pfad / "alt", "x");
  // Minus 86400 seconds is one day before the epoch. The result is unsigned, so without the clamp
  // to 0 such a time would turn into a huge value.
  timespec zeiten[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.pfad / "alt").c_str(), zeiten, 0), 0);
  auto r = durchsuche_ordner(t.pfad);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("alt").geaendert, 0u);
  struct stat st {};
  // 1 s and 5 ns become 1 * 1'000'000'000 + 5 nanoseconds.
  st.st_mtim = {1, 5};
  EXPECT_EQ(aenderungszeit(st), static_cast<unsigned __int128>(1'000'000'005));
}

// Root reads everything, so the scan runs in a child that has given up its rights.
TEST(Suche, unlesbare_datei_bleibt_mit_warnung_aus) {
  Tempordner t;
  schreibe(t.pfad / "gut.txt", "x");
  schreibe(t.pfad / "geheim.txt", "x");
  schreibe(t.pfad / "zu/innen.txt", "x");
  ::chmod((t.pfad / "geheim.txt").c_str(), 0);
  ::chmod((t.pfad / "zu").c_str(), 0);
  ::chmod(t.pfad.c_str(), 0755);
  pid_t kind = ::fork();
  ASSERT_GE(kind, 0);
  // The child reports through its exit code, since a failed expectation here would not reach the
  // parent's test result. _exit also skips destructors, so the child does not run the one of the
  // shared Tempordner.
  if (kind == 0) {
    // The group goes first: once the user id is given up, the right to change the group is gone
    // too.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    kivra_laufzeit::protokoll::Mitschnitt m;
    auto r = durchsuche_ordner(t.pfad);
    if (!r) ::_exit(11);
    if (schluessel(*r) != std::vector<std::string>{"gut.txt"}) ::_exit(12);
    auto w = m.suche("kivra_ordner", "Ordner: Datei nicht lesbar, bleibt aus");
    if (w.size() != 1 || *w[0].feld("pfad") != "geheim.txt") ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kind, &status, 0), kind);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod((t.pfad / "zu").c_str(), 0755);
}
