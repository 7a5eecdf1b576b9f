// BLAKE3 over a 1 GiB file, single-threaded, beside `b3sum --num-threads 1` on the same file.
// Prints both rates and their ratio (goal: at least 0.8). Usage: bench-blake3 [file] [MiB]

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivra_blobs/blake3.hpp"

using namespace kivra_blobs;
using Uhr = std::chrono::steady_clock;

static double sekunden(Uhr::time_point a) { return std::chrono::duration<double>(Uhr::now() - a).count(); }

int main(int argc, char** argv) {
  std::string pfad = argc > 1 ? argv[1] : "/tmp/kivra-bench-1g.bin";
  size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  if (!std::filesystem::exists(pfad) || std::filesystem::file_size(pfad) != mib << 20) {
    std::ofstream f(pfad, std::ios::binary);
    std::vector<char> stueck(1 << 20);
    for (size_t i = 0; i < mib; ++i) {
      for (size_t k = 0; k < stueck.size(); ++k) stueck[k] = static_cast<char>((k * 31 + i * 7) % 251);
      f.write(stueck.data(), std::streamsize(stueck.size()));
    }
  }
  int fd = ::open(pfad.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  size_t n = static_cast<size_t>(st.st_size);
  auto* p = static_cast<const uint8_t*>(::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0));
  double mb = static_cast<double>(n) / 1e6;

  double beste_eigen = 1e9, beste_b3 = 1e9;
  std::string eigen_hex, b3_hex;
  for (int runde = 0; runde < 3; ++runde) {
    // read in 1 MiB pieces as the store's import does; the file is in the page cache for both
    auto t = Uhr::now();
    Blake3 hasher;
    std::vector<uint8_t> puffer(1 << 20);
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t r; (r = ::read(fd, puffer.data(), puffer.size())) > 0;)
      hasher.dazu({puffer.data(), static_cast<size_t>(r)});
    Hash h = hasher.fertig();
    beste_eigen = std::min(beste_eigen, sekunden(t));
    eigen_hex = als_hex(h);

    t = Uhr::now();
    // --no-mmap: b3sum reads like we do; its mmap path is slower on this machine
    FILE* rohr = popen(("b3sum --num-threads 1 --no-mmap --no-names " + pfad).c_str(), "r");
    char zeile[128] = {};
    if (!rohr || !std::fgets(zeile, sizeof zeile, rohr)) return std::puts("b3sum fehlt"), 1;
    pclose(rohr);
    beste_b3 = std::min(beste_b3, sekunden(t));
    b3_hex.assign(zeile, 64);
  }
  std::printf("blake3 (%s): %.0f MB/s\n", std::string(blake3_stufen_name(blake3_stufe())).c_str(), mb / beste_eigen);
  std::printf("b3sum --num-threads 1 --no-mmap: %.0f MB/s\n", mb / beste_b3);
  std::printf("Verhältnis: %.2f (Ziel >= 0.8)%s\n", beste_b3 / beste_eigen,
              eigen_hex == b3_hex ? "" : "  HASH WEICHT AB");
  // the narrower implementations, from memory, on 256 MiB
  std::vector<uint8_t> speicher(p, p + std::min(n, size_t{256} << 20));
  for (auto s : {Blake3Stufe::Avx2, Blake3Stufe::Sse41, Blake3Stufe::Portabel}) {
    if (!setze_blake3_stufe(s)) continue;
    auto t = Uhr::now();
    blake3(speicher);
    std::printf("blake3 (%s, aus dem Speicher): %.0f MB/s\n", std::string(blake3_stufen_name(s)).c_str(),
                static_cast<double>(speicher.size()) / 1e6 / sekunden(t));
  }
  return eigen_hex == b3_hex ? 0 : 1;
}
