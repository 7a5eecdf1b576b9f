// The console lines' writer: whole lines in order, and a full pipe, a gone reader or a closed
// standard output hold nobody up and end nothing.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "zeilenausgabe.hpp"

using kivra_fenster::Zeilenausgabe;
using namespace std::chrono_literals;

namespace {

std::string zeile(int i) { return fmt::format("Zeile {:05} {}\n", i, std::string(80, 'x')); }

std::string lies_alles(int fd) {
  std::string text;
  char puffer[65536];
  for (ssize_t n; (n = ::read(fd, puffer, sizeof puffer)) > 0;) text.append(puffer, static_cast<size_t>(n));
  return text;
}

// The text is whole lines in rising order (some may be missing); returns how many, and in
// `luecken` whether any were.
size_t folge_von_zeilen(const std::string& text, bool* luecken = nullptr) {
  size_t ab = 0, n = 0;
  int naechste = 0;
  if (luecken) *luecken = false;
  while (ab < text.size()) {
    const size_t ende = text.find('\n', ab);
    const std::string z = text.substr(ab, ende == std::string::npos ? std::string::npos : ende + 1 - ab);
    int nummer = -1;
    if (z.size() > 11 && z.starts_with("Zeile ")) nummer = std::atoi(z.substr(6, 5).c_str());
    if (nummer < naechste || z != zeile(nummer)) {
      ADD_FAILURE() << "bei Byte " << ab << ": " << z.substr(0, 20);
      return n;
    }
    if (luecken && nummer != naechste) *luecken = true;
    naechste = nummer + 1;
    ab += z.size();
    ++n;
  }
  return n;
}

}  // namespace

TEST(Zeilenausgabe, volles_rohr_haelt_niemanden_auf_und_verwirft_ganze_zeilen) {
  int rohr[2];
  ASSERT_EQ(::pipe2(rohr, O_CLOEXEC), 0);
  const size_t n = 10'000;  // about 900 kB against a pipe of 64 kB that nobody reads
  {
    Zeilenausgabe ausgabe(rohr[1], 32 * 1024);
    for (size_t i = 0; i < n; ++i) ausgabe.schreibe(zeile(static_cast<int>(i)));
    EXPECT_GT(ausgabe.verworfen(), n / 2);
    // The pipe never drains: the end gives up after its time instead of waiting for it.
    ausgabe.beende(200ms);
  }
  // The writer closed its end: what reached the pipe is whole lines from the first on.
  const std::string gelesen = lies_alles(rohr[0]);
  ::close(rohr[0]);
  EXPECT_GT(folge_von_zeilen(gelesen), 100u);
  EXPECT_TRUE(gelesen.starts_with(zeile(0)));
}

TEST(Zeilenausgabe, gegangener_leser_beendet_nichts) {
  int rohr[2];
  ASSERT_EQ(::pipe2(rohr, O_CLOEXEC), 0);
  ::close(rohr[0]);
  Zeilenausgabe ausgabe(rohr[1]);
  for (int i = 0; i < 100; ++i) ausgabe.schreibe(zeile(i));
  ausgabe.beende(1s);
  // Still here: the write's SIGPIPE did not end the process, and every line was dropped.
  EXPECT_EQ(ausgabe.verworfen(), 100u);
}

TEST(Zeilenausgabe, datei_bekommt_jede_zeile_in_der_reihe) {
  const auto pfad = std::filesystem::temp_directory_path() / fmt::format("kivra-zeilen-{}", ::getpid());
  const int fd = ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    Zeilenausgabe ausgabe(fd);
    for (int i = 0; i < 1000; ++i) ausgabe.schreibe(zeile(i));
    ausgabe.beende(10s);
    ausgabe.schreibe(zeile(1000));  // after the end: dropped
  }
  const int lesen = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lesen, 0);
  bool luecken = true;
  EXPECT_EQ(folge_von_zeilen(lies_alles(lesen), &luecken), 1000u);
  EXPECT_FALSE(luecken);
  ::close(lesen);
  std::filesystem::remove(pfad);
}

TEST(ZeilenausgabeTod, geschlossene_standardausgabe_wird_nicht_wieder_vergeben) {
  // In a child of its own: the test closes its standard output there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::close(STDOUT_FILENO);
        auto ausgabe = Zeilenausgabe::fuer_standardausgabe();
        const int neu = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
        std::error_code f;
        const auto ziel = std::filesystem::read_symlink("/proc/self/fd/1", f);
        std::_Exit(!ausgabe && neu != STDOUT_FILENO && ziel == "/dev/null" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        auto ausgabe = Zeilenausgabe::fuer_standardausgabe();
        std::_Exit(ausgabe ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
