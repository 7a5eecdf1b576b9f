#include <kivra_ton/ausgabepuffer.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

// Counts allocations of the calling thread, to show the speaker path makes none.
namespace {
thread_local size_t g_zuteilungen = 0;
}
// GCC 12 sees free() on what operator new returned once these inline into each other; both
// sides are malloc and free here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  ++g_zuteilungen;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kivra_ton {
namespace {

TEST(Ausgabepuffer, leere_stellen_sind_null_und_gezaehlt) {
  Ausgabepuffer a;
  std::vector<float> ein(100);
  std::iota(ein.begin(), ein.end(), 1.0f);
  a.fuelle_ausgabe(ein);
  std::vector<float> out(512, -1.0f);
  a.entnimm_ausgabe(out);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(out[i], float(i + 1));
  for (size_t i = 100; i < 512; ++i) EXPECT_EQ(out[i], 0.0f);
  EXPECT_EQ(a.fehlend(), 412u);
  EXPECT_EQ(a.wartende(), 0u);
}

TEST(Ausgabepuffer, reihenfolge_ueber_ringende_und_wachstum) {
  Ausgabepuffer a(1024);
  float naechster = 0, erwartet = 0;
  std::vector<float> block, out;
  // Uneven fills and takes wrap the ring many times and make it grow twice.
  for (int runde = 0; runde < 200; ++runde) {
    block.resize(size_t(runde % 7 == 0 ? 3000 : 700));
    for (auto& x : block) x = naechster++;
    a.fuelle_ausgabe(block);
    out.resize(size_t(runde % 3 == 0 ? 333 : 1100));
    a.entnimm_ausgabe(out);
    for (float x : out) {
      if (x == 0.0f && erwartet != 0.0f) break;  // ran dry: zeros follow
      ASSERT_EQ(x, erwartet++);
    }
  }
  EXPECT_EQ(a.fehlend(), 0u);
}

TEST(Ausgabepuffer, entnehmen_teilt_nichts_zu) {
  Ausgabepuffer a;
  std::vector<float> ein(48'000, 0.25f), out(480);
  a.fuelle_ausgabe(ein);
  const size_t vorher = g_zuteilungen;
  for (int i = 0; i < 200; ++i) a.entnimm_ausgabe(out);  // runs dry on the way
  EXPECT_EQ(g_zuteilungen, vorher);
  EXPECT_EQ(a.fehlend(), 200u * 480 - 48'000);
}

TEST(Ausgabepuffer, zwei_threads) {
  Ausgabepuffer a;
  constexpr int kBloecke = 2'000;
  std::thread schreiber([&] {
    std::vector<float> block(96);
    float n = 1;
    for (int b = 0; b < kBloecke; ++b) {
      for (auto& x : block) x = n++;
      a.fuelle_ausgabe(block);
    }
  });
  std::vector<float> out(64);
  float erwartet = 1;
  const float ende = kBloecke * 96;
  for (int versuch = 0; versuch < 10'000'000 && erwartet <= ende; ++versuch) {
    a.entnimm_ausgabe(out);
    for (float x : out) {
      if (x == 0.0f) continue;
      ASSERT_EQ(x, erwartet++);
    }
  }
  schreiber.join();
  EXPECT_EQ(erwartet, ende + 1);
}

}  // namespace
}  // namespace kivra_ton
