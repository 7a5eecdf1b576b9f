// Without libFuzzer a fuzz target replays the files named on its command line (or every file
// in the folders named there), so the decoders still run over their seeds in every build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge);

static void spiele(const std::filesystem::path& pfad) {
  std::ifstream ein(pfad, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

int main(int argc, char** argv) {
  size_t anzahl = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) {
          spiele(e.path());
          ++anzahl;
        }
    } else if (std::filesystem::is_regular_file(p)) {
      spiele(p);
      ++anzahl;
    }
  }
  std::printf("%zu Eingaben wiederholt\n", anzahl);
  return 0;
}
