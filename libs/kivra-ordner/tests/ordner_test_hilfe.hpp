/*
 * Ties a scratch folder to an object's lifetime and reads and writes whole files as bytes.
 */
#pragma once
// A fresh folder per test, removed afterwards.

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace kivra_ordner_test {

struct Tempordner {
  std::filesystem::path pfad;
  Tempordner() {
    std::string muster = (std::filesystem::temp_directory_path() / "kivra-ordner-test-XXXXXX").string();
    // `mkdtemp` fills in the X characters in place, so it needs a writable string.
    pfad = ::mkdtemp(muster.data());
  }
  ~Tempordner() {
    std::error_code ec;
    std::filesystem::remove_all(pfad, ec);
  }
};

inline void schreibe(const std::filesystem::path& p, const std::string& inhalt) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << inhalt;
}

// Gives an empty string when the file cannot be opened, so callers can poll for a file that is
// still to come.
inline std::string lies(const std::filesystem::path& p) {
  std::ifstream ein(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(ein), {});
}

}  // namespace kivra_ordner_test
