/*
 * Checks the BLAKE3 code against fixed hashes, against the b3sum tool if it is installed, and
 * against itself when input arrives in pieces or as tree nodes. The input is generated by muster,
 * so no test data is stored. Tests that compare implementations walk through verfuegbare_stufen
 * and switch a setting that outlives them, so they hold a StufeZurueck. The last test covers the
 * hex form of a hash.
 */
#include "kivra_blobs/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

using namespace kivra_blobs;
namespace fs = std::filesystem;

namespace {

// The period of 251 doesn't divide the power-of-two block sizes, so neighbouring blocks differ:
// byte 0 is 0, but byte 1024 is 20. Swapped or repeated blocks would therefore change the hash.
std::vector<uint8_t> muster(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i % 251);
  return d;
}

const std::vector<size_t> vektorlaengen = {0,    1,    1023, 1024, 1025, 2048, 2049, 3072, 3073,  4096,  4097,
                                           5120, 5121, 6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400};

// Sizes around every boundary the code distinguishes: blocks, chunks, groups, batches, tree levels.
std::vector<size_t> grenzlaengen() {
  std::vector<size_t> l = vektorlaengen;
  // Adds one below, exactly at and one above each boundary, such as 63, 64 and 65. Some lengths
  // occur twice, which only repeats a check.
  for (size_t basis : {64, 128, 4096, 8192, 16384, 32768, 49152, 65536, 131072, 262144, 1048576})
    for (long d : {-1, 0, 1}) l.push_back(basis + d);
  l.push_back(16384 * 17 + 1023);
  l.push_back(3 * 1048576 + 12345);
  return l;
}

// Restores the best implementation after a test that switched it.
struct StufeZurueck {
  // Remembers the setting when constructed, so it must be created before the first switch. The
  // destructor also runs when a failed ASSERT leaves the test early.
  Blake3Stufe alt = blake3_stufe();
  ~StufeZurueck() { setze_blake3_stufe(alt); }
};

// Finds out what this machine supports by trying to switch to each one. The probing itself changes
// the setting, so z puts it back on return.
std::vector<Blake3Stufe> verfuegbare_stufen() {
  StufeZurueck z;
  std::vector<Blake3Stufe> s;
  for (auto st : {Blake3Stufe::Portabel, Blake3Stufe::Sse41, Blake3Stufe::Avx2, Blake3Stufe::Avx512})
    if (setze_blake3_stufe(st)) s.push_back(st);
  return s;
}

}  // namespace

TEST(Blake3, bekannte_hashes) {
  EXPECT_EQ(als_hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(als_hex(blake3(abc)), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, stimmt_mit_b3sum_ueberein) {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum fehlt, Vergleich übersprungen";
  fs::path ordner = fs::temp_directory_path() / ("kivra-b3-" + std::to_string(getpid()));
  fs::create_directories(ordner);
  std::map<std::string, size_t> dateien;
  std::string befehl = "b3sum --no-names";  // one line per file, in argument order
  std::vector<size_t> laengen = grenzlaengen();
  for (size_t i = 0; i < laengen.size(); ++i) {
    auto pfad = ordner / std::to_string(i);
    auto d = muster(laengen[i]);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // b3sum reads it.
    std::ofstream(pfad, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
    befehl += " " + pfad.string();
  }
  FILE* rohr = popen(befehl.c_str(), "r");
  ASSERT_NE(rohr, nullptr);
  std::vector<std::string> erwartet;
  // A line starts with the 64 hex digits of the hash; only these are kept, without the newline.
  char zeile[256];
  while (std::fgets(zeile, sizeof zeile, rohr)) erwartet.emplace_back(zeile, 64);
  pclose(rohr);
  fs::remove_all(ordner);
  // The loops below index erwartet by length number, so a missing line must stop the test here.
  ASSERT_EQ(erwartet.size(), laengen.size());

  StufeZurueck z;
  for (auto st : verfuegbare_stufen()) {
    ASSERT_TRUE(setze_blake3_stufe(st));
    for (size_t i = 0; i < laengen.size(); ++i)
      EXPECT_EQ(als_hex(blake3(muster(laengen[i]))), erwartet[i])
          << "Länge " << laengen[i] << " mit " << blake3_stufen_name(st);
  }
}

TEST(Blake3, stueckweise_gleich_am_stueck) {
  // The fixed seed gives the same piece sizes on every run, so a failure can be repeated.
  std::mt19937_64 zufall(7);
  StufeZurueck z;
  for (auto st : verfuegbare_stufen()) {
    ASSERT_TRUE(setze_blake3_stufe(st));
    for (size_t n : {size_t{0}, size_t{1}, size_t{1024}, size_t{1025}, size_t{16384}, size_t{16385}, size_t{200000},
                     size_t{1048577}}) {
      auto d = muster(n);
      Hash ganz = blake3(d);
      // The first two attempts use pieces of 1 to 1500 bytes, the other two up to 70000. For
      // length 0 `dazu` is never called, which checks fertig on a fresh object.
      for (int versuch = 0; versuch < 4; ++versuch) {
        Blake3 h;
        size_t pos = 0;
        while (pos < n) {
          // piece sizes from single bytes to several groups, so every path of `dazu` mixes
          size_t stueck = std::min<size_t>(n - pos, zufall() % (versuch < 2 ? 1500 : 70000) + 1);
          h.dazu(std::span(d).subspan(pos, stueck));
          pos += stueck;
        }
        EXPECT_EQ(h.fertig(), ganz) << "Länge " << n << " mit " << blake3_stufen_name(st);
      }
    }
  }
}

TEST(Blake3, gruppen_und_eltern_ergeben_die_wurzel) {
  // Two groups: the root is the parent of both group values.
  auto d = muster(gruppe_bytes + 5000);
  Hash l = gruppen_cv(std::span(d).first(gruppe_bytes), 0);
  // The second argument is the group's index. It matters because BLAKE3 mixes the position of each
  // chunk into its value.
  Hash r = gruppen_cv(std::span(d).subspan(gruppe_bytes), 1);
  EXPECT_EQ(eltern_cv(l, r, true), blake3(d));
  // Same children, but without the root flag: an inner node must never equal the final hash.
  EXPECT_NE(eltern_cv(l, r, false), blake3(d));
  // A single whole group hashed as a subtree differs from the root hash.
  EXPECT_NE(gruppen_cv(std::span(d).first(gruppe_bytes), 0), blake3(std::span(d).first(gruppe_bytes)));
}

TEST(Blake3, hex_hin_und_zurueck) {
  Hash h = blake3(muster(99));
  EXPECT_EQ(hash_aus_hex(als_hex(h)), h);
  std::string gross = als_hex(h);
  for (auto& c : gross) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(hash_aus_hex(gross), h);
  // 63 digits are too few; the next case has the right length of 64 but ends in a character that
  // isn't hex.
  EXPECT_FALSE(hash_aus_hex(als_hex(h).substr(1)));
  EXPECT_FALSE(hash_aus_hex(std::string(63, 'a') + "g"));
}
