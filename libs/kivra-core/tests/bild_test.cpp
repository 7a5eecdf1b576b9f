/*
 * Checks picture conversion between four-byte pixels and NV12, bilinear scaling and size fitting.
 * The first tests call the public functions with small pictures whose bytes were worked out by
 * hand, then with sizes and planes that must be refused. The later ones call the `bild_kerne`
 * forms with an explicit kernel: random and extreme pictures go through the scalar kernel and each
 * vector kernel the machine offers, and the bytes must match exactly. Scaling is also held against
 * a plain bilinear routine written here, so an error shared by the kernels would still show.
 */
#include <kivra_core/bild.hpp>

#include <random>

#include <gtest/gtest.h>

#include "bild_kerne.hpp"

namespace kivra_core {
namespace {

// Repeats the given bytes once per pixel, so a four-value list yields b * h * 4 bytes without row
// padding.
std::vector<uint8_t> pixel(uint32_t b, uint32_t h, std::initializer_list<uint8_t> px) {
  std::vector<uint8_t> v;
  for (uint32_t i = 0; i < b * h; ++i) v.insert(v.end(), px);
  return v;
}

// The C++ standard fixes the output of mt19937 for a given seed, so a failing picture comes back
// identically on the next run. Each byte is the low eight bits of one draw.
std::vector<uint8_t> zufall(size_t n, uint32_t saat) {
  std::mt19937 z(saat);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = uint8_t(z());
  return v;
}

// Black is luma 16 and neutral chroma 128. Chroma pairs are counted as width / 2 rounded down and
// rows as height / 2 rounded up: 3 × 3 has one pair in each of two rows, so 4 bytes, while 1 × 1
// has no pair at all.
TEST(Bild, schwarzes_bild) {
  auto b = erzeuge_nv12_bild(4, 2);
  EXPECT_EQ(b.y, std::vector<uint8_t>(8, 16));
  EXPECT_EQ(b.uv, std::vector<uint8_t>(4, 128));
  EXPECT_TRUE(erzeuge_nv12_bild(1, 1).uv.empty());
  EXPECT_EQ(erzeuge_nv12_bild(3, 3).uv.size(), 4u);
}

TEST(Bild, farben_nach_nv12) {
  struct Fall {
    uint8_t b, g, r, y, u, v;
  };
  // The values follow BT.709 in limited range: pure red gives 16 + 219 × 0.2126 = 62.6, so luma
  // 63. White ends at U 127 instead of 128, and the test pins that byte exactly.
  for (auto f : {Fall{255, 255, 255, 235, 127, 128}, Fall{0, 0, 0, 16, 128, 128}, Fall{0, 0, 255, 63, 102, 240},
                 Fall{255, 0, 0, 32, 240, 118}}) {
    auto bild = erzeuge_nv12_bild(2, 2);
    // Alpha is 0 here although the pictures have colour, so the conversion must ignore it.
    ASSERT_TRUE(bgra_zu_nv12(pixel(2, 2, {f.b, f.g, f.r, 0}), bild));
    EXPECT_EQ(bild.y, std::vector<uint8_t>(4, f.y)) << int(f.r) << "," << int(f.g) << "," << int(f.b);
    EXPECT_EQ(bild.uv, (std::vector<uint8_t>{f.u, f.v}));
  }
}

// The expected pixels hold red first, then green, blue and a constant alpha of 255.
TEST(Bild, nv12_nach_rgba_farben) {
  struct Fall {
    uint8_t y, u, v, r, g, b;
  };
  // Luma 255 lies above the nominal white of 235 and must clamp to 255 instead of wrapping. Red
  // comes back with green 1, a remainder of rounding on the way through 8-bit YUV.
  for (auto f : {Fall{235, 128, 128, 255, 255, 255}, Fall{16, 128, 128, 0, 0, 0}, Fall{255, 128, 128, 255, 255, 255},
                 Fall{63, 102, 240, 255, 1, 0}}) {
    std::vector<uint8_t> y(4, f.y), uv{f.u, f.v}, out;
    ASSERT_TRUE(nv12_zu_bgra(y, uv, 2, 2, 2, out));
    EXPECT_EQ(out, pixel(2, 2, {f.r, f.g, f.b, 255})) << int(f.y) << "," << int(f.u) << "," << int(f.v);
  }
}

// Input with fewer rows than the picture counts as success. Two of four rows are supplied, so the
// lower two keep luma 16 and their chroma pair keeps 128, 128 from the black start picture.
TEST(Bild, kurze_eingabe_wandelt_nur_ihre_zeilen) {
  auto bild = erzeuge_nv12_bild(2, 4);
  ASSERT_TRUE(bgra_zu_nv12(pixel(2, 2, {255, 255, 255, 255}), bild));
  EXPECT_EQ(bild.y, (std::vector<uint8_t>{235, 235, 235, 235, 16, 16, 16, 16}));
  EXPECT_EQ(bild.uv, (std::vector<uint8_t>{127, 128, 128, 128}));
}

TEST(Bild, ungerade_letzte_spalte_nimmt_letztes_paar) {
  // 3 × 1: pixels 0 and 1 use pair 0 (U 102, V 240: red), pixel 2 borrows it too.
  std::vector<uint8_t> y{63, 63, 63, 0}, uv{102, 240, 128, 128}, out;
  // Pixel 2 would belong to pair 1, but a width of 3 has just 3 / 2 = 1 pair. Using the neutral
  // bytes 128, 128 behind it would turn the pixel grey, so the red result proves the index is held
  // back.
  ASSERT_TRUE(nv12_zu_bgra(y, uv, 4, 3, 1, out));
  EXPECT_EQ(out, pixel(3, 1, {255, 1, 0, 255}));
}

TEST(Bild, zeilenabstand_wird_beachtet) {
  // Padding bytes of 0 must never reach the output.
  std::vector<uint8_t> y{235, 235, 0, 0, 235, 235, 0, 0}, uv{128, 128, 0, 0}, out(7, 1);
  // `out` comes in with seven stale bytes, so the call must set the size to 2 × 2 × 4 = 16 itself
  // and overwrite what was there.
  ASSERT_TRUE(nv12_zu_bgra(y, uv, 4, 2, 2, out));
  EXPECT_EQ(out, pixel(2, 2, {255, 255, 255, 255}));
}

TEST(Bild, unbrauchbare_groessen_sind_fehler) {
  auto leer = erzeuge_nv12_bild(0, 4);
  EXPECT_FALSE(bgra_zu_nv12(std::vector<uint8_t>(64), leer));
  // 70000 × 70000 is 4.9 thousand million, more than 32 bits can hold, so a size check in 32-bit
  // arithmetic would wrap to a much smaller number. The planes stay empty, as the call has to fail
  // before it needs them.
  Nv12Bild riesig;
  riesig.breite = 70000;
  riesig.hoehe = 70000;
  EXPECT_FALSE(bgra_zu_nv12(std::vector<uint8_t>(64), riesig));
  auto kurz_uv = erzeuge_nv12_bild(4, 4);
  // A 4 × 4 picture needs two chroma rows of 4 bytes, so 3 bytes are too few. The message is
  // checked too, to make sure that this check is the one that refused.
  kurz_uv.uv.resize(3);
  auto e = bgra_zu_nv12(std::vector<uint8_t>(64), kurz_uv);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().text().find("UV-Ebene"), std::string::npos);

  std::vector<uint8_t> y(16, 16), uv(8, 128), out;
  EXPECT_FALSE(nv12_zu_bgra(y, uv, 1, 1, 4, out));  // no chroma pair at all
  EXPECT_FALSE(nv12_zu_bgra(y, uv, 4, 0, 4, out));
  EXPECT_FALSE(nv12_zu_bgra(y, uv, 4, 4, 0, out));
  EXPECT_FALSE(nv12_zu_bgra(y, uv, 2, 4, 4, out));  // pitch below width
  EXPECT_FALSE(nv12_zu_bgra(y, uv, 4, 4, 5, out));  // Y plane holds 4 rows
  // Four rows at pitch 4 need two chroma rows, and 5 bytes end inside the second.
  EXPECT_FALSE(nv12_zu_bgra(y, std::span(uv).first(5), 4, 4, 4, out));
  EXPECT_FALSE(nv12_zu_bgra(y, uv, 70000, 70000, 70000, out));
  // Checked after all the refused conversions: a failing call must leave the output as it was.
  EXPECT_TRUE(out.empty());

  // 16 bytes are exactly one 2 × 2 picture. The 2 × 3 and 3 × 2 cases claim 24 bytes, and the last
  // two rows overflow 32 bits in the source and in the target size.
  std::vector<uint8_t> q(16, 7);
  for (auto [qb, qh, zb, zh] : {std::array<uint32_t, 4>{0, 2, 2, 2},
                                {2, 0, 2, 2},
                                {2, 2, 0, 2},
                                {2, 2, 2, 0},
                                {2, 3, 1, 1},
                                {3, 2, 3, 2},
                                {70000, 70000, 1, 1},
                                {1, 1, 70000, 70000}})
    EXPECT_FALSE(skaliere_bgra(q, qb, qh, zb, zh, out)) << qb << "x" << qh << "->" << zb << "x" << zh;
}

TEST(Bild, skalieren) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(skaliere_bgra(std::vector<uint8_t>{10, 20, 30, 0, 21, 40, 60, 0}, 2, 1, 1, 1, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{16, 30, 45, 255}));  // (10 + 21) / 2 rounds to 16
  auto q = zufall(3 * 5 * 4, 1);
  ASSERT_TRUE(skaliere_bgra(q, 3, 5, 3, 5, out));
  EXPECT_EQ(out, q);  // same size: alpha included
  // A single source pixel fills any size.
  ASSERT_TRUE(skaliere_bgra(std::vector<uint8_t>{1, 2, 3, 4}, 1, 1, 3, 2, out));
  EXPECT_EQ(out, pixel(3, 2, {1, 2, 3, 255}));
  // Doubling: output 0 sits on source 0, output 1 a quarter of the way to source 1.
  ASSERT_TRUE(skaliere_bgra(std::vector<uint8_t>{0, 0, 0, 0, 200, 100, 40, 0}, 2, 1, 4, 1, out));
  // Positions are taken at pixel centres: output 1 lies at 1.5 / 2 - 0.5 = 0.25, so 200 becomes
  // 50, and output 2 at 0.75 gives 150. Outputs 0 and 3 would fall outside at -0.25 and 1.25 and
  // are held at the edge pixels.
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 255, 50, 25, 10, 255, 150, 75, 30, 255, 200, 100, 40, 255}));
}

TEST(Bild, groesse_einpassen) {
  using P = std::pair<uint32_t, uint32_t>;
  // The smaller ratio wins: 1920 / 2560 = 0.75 against 1200 / 1440 = 0.83, hence 1440 × 0.75 =
  // 1080.
  EXPECT_EQ(passe_groesse_ein(2560, 1440, 1920, 1200), P(1920, 1080));
  EXPECT_EQ(passe_groesse_ein(1920, 1200, 1920, 1200), P(1920, 1200));
  // A picture that already fits is not enlarged, but both sides are rounded down to even numbers,
  // with 2 as the least.
  EXPECT_EQ(passe_groesse_ein(1921, 1081, 4000, 4000), P(1920, 1080));
  EXPECT_EQ(passe_groesse_ein(3, 3, 1920, 1200), P(2, 2));
  EXPECT_EQ(passe_groesse_ein(1, 1, 1920, 1200), P(2, 2));
  EXPECT_EQ(passe_groesse_ein(1200, 4000, 1920, 1200), P(360, 1200));
  // 4,000,000,000 × 1200 needs 64-bit products; in 32 bits the ratio would come out wrong.
  EXPECT_EQ(passe_groesse_ein(4000000000u, 4000000000u, 1920, 1200), P(1200, 1200));
  for (auto [a, b, c, d] : {std::array<uint32_t, 4>{0, 1, 1, 1}, {1, 0, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 0}})
    EXPECT_FALSE(passe_groesse_ein(a, b, c, d));
}

// The vector kernels must give the reference's bytes on random pictures, odd sizes and tails included.
void simd_gleich_skalar(const bild_kerne::Kerne* simd) {
  const auto& ref = bild_kerne::skalar();
  uint32_t saat = 7;
  for (auto [b, h] : {std::pair<uint32_t, uint32_t>{2, 2},
                      {3, 3},
                      {33, 7},
                      {64, 2},
                      {97, 31},
                      {250, 17},
                      {1, 5},
                      {33, 3},
                      {65, 4},
                      {95, 2},
                      {127, 3},
                      {129, 5},
                      {190, 2}}) {
    auto bgra = zufall(size_t{b} * h * 4, ++saat);
    auto n1 = erzeuge_nv12_bild(b, h), n2 = erzeuge_nv12_bild(b, h);
    ASSERT_TRUE(bild_kerne::bgra_zu_nv12(bgra, n1, ref));
    ASSERT_TRUE(bild_kerne::bgra_zu_nv12(bgra, n2, *simd));
    EXPECT_EQ(n1.y, n2.y) << b << "x" << h;
    EXPECT_EQ(n1.uv, n2.uv) << b << "x" << h;
    // With width 1 there is no chroma pair and `nv12_zu_bgra` refuses, so the way back is skipped.
    if (b < 2) continue;
    // Five bytes of random padding per row: a kernel that took them for pixels would produce
    // differing bytes.
    const uint32_t abstand = b + 5;
    auto y = zufall(size_t{abstand} * h, ++saat), uv = zufall(size_t{abstand} * ((h + 1) / 2), ++saat);
    std::vector<uint8_t> o1, o2;
    ASSERT_TRUE(bild_kerne::nv12_zu_bgra(y, uv, abstand, b, h, o1, ref));
    ASSERT_TRUE(bild_kerne::nv12_zu_bgra(y, uv, abstand, b, h, o2, *simd));
    EXPECT_EQ(o1, o2) << b << "x" << h;
  }
  // Extremes: only 0 and 255, where clamping and the widest sums occur.
  for (int art = 0; art < 3; ++art) {
    auto bgra = zufall(64 * 4 * 4, ++saat);
    // Round 0 is all zero, round 1 all 255, and round 2 picks one of the two per byte from its
    // lowest random bit.
    for (auto& x : bgra) x = art == 0 ? 0 : art == 1 ? 255 : (x & 1) * 255;
    auto n1 = erzeuge_nv12_bild(64, 4), n2 = erzeuge_nv12_bild(64, 4);
    ASSERT_TRUE(bild_kerne::bgra_zu_nv12(bgra, n1, ref));
    ASSERT_TRUE(bild_kerne::bgra_zu_nv12(bgra, n2, *simd));
    EXPECT_EQ(n1.y, n2.y);
    EXPECT_EQ(n1.uv, n2.uv);
    std::vector<uint8_t> o1, o2;
    // The same 0/255 bytes now serve as planes: 64 × 4 = 256 of luma, then two rows of 64 = 128 of
    // chroma. Such combinations lie outside the valid colour range and force the clamps.
    ASSERT_TRUE(
        bild_kerne::nv12_zu_bgra(std::span(bgra).first(256), std::span(bgra).subspan(256, 128), 64, 64, 4, o1, ref));
    ASSERT_TRUE(
        bild_kerne::nv12_zu_bgra(std::span(bgra).first(256), std::span(bgra).subspan(256, 128), 64, 64, 4, o2, *simd));
    EXPECT_EQ(o1, o2);
    ASSERT_TRUE(bild_kerne::skaliere_bgra(bgra, 64, 4, 37, 9, o1, ref));
    ASSERT_TRUE(bild_kerne::skaliere_bgra(bgra, 64, 4, 37, 9, o2, *simd));
    EXPECT_EQ(o1, o2);
  }
  // Covers shrinking, enlarging and nearly equal sizes. Pairs such as 34 × 6 to 17 × 3 are exact
  // halvings, which take a separate path, at widths that do and do not fill whole vectors.
  for (auto [qb, qh, zb, zh] : {std::array<uint32_t, 4>{2560, 16, 1920, 12},
                                {97, 31, 33, 7},
                                {33, 7, 97, 31},
                                {5, 3, 64, 9},
                                {640, 9, 641, 10},
                                {1, 9, 17, 3},
                                {300, 2, 299, 1},
                                {34, 6, 17, 3},
                                {2, 2, 1, 1},
                                {14, 4, 7, 2},
                                {256, 2, 128, 1},
                                {66, 10, 33, 5}}) {
    auto q = zufall(size_t{qb} * qh * 4, ++saat);
    std::vector<uint8_t> o1, o2;
    ASSERT_TRUE(bild_kerne::skaliere_bgra(q, qb, qh, zb, zh, o1, ref));
    ASSERT_TRUE(bild_kerne::skaliere_bgra(q, qb, qh, zb, zh, o2, *simd));
    EXPECT_EQ(o1, o2) << qb << "x" << qh << "->" << zb << "x" << zh;
  }
}

TEST(Bild, simd_gleich_skalar) {
  // A null pointer means that the kernel set is unavailable, and it is passed over below.
  const std::pair<const char*, const bild_kerne::Kerne*> formen[] = {{"AVX2", bild_kerne::avx2()},
                                                                     {"AVX-512", bild_kerne::avx512()}};
  int geprueft = 0;
  for (auto [name, k] : formen) {
    if (!k) continue;
    SCOPED_TRACE(name);
    // A failed ASSERT inside the helper leaves just the helper, so the other kernel set still gets
    // its turn; the trace above tells which one failed.
    simd_gleich_skalar(k);
    ++geprueft;
  }
  // With nothing compared the test reports itself as skipped, so it does not look like a pass.
  if (geprueft == 0) GTEST_SKIP() << "weder AVX2 noch AVX-512";
}

// The bilinear rule written out step by step, independent of the kernels' shortcuts.
std::vector<uint8_t> bilinear_nach_regel(const std::vector<uint8_t>& q, uint32_t qb, uint32_t qh, uint32_t zb,
                                         uint32_t zh) {
  // Finds the two neighbours a and b and the weight f (0 to 255) of b, in 16.16 fixed point. The
  // centre of output i is s × (i + 0.5) - 0.5. For 2 pixels to 1, s is 131072 and p = 65536 -
  // 32768 = 32768, so a = 0, b = 1 and f = 128. The subtraction is signed because p goes below
  // zero at the left edge when enlarging.
  auto pos = [](uint64_t s, uint64_t i, uint32_t n, uint32_t& a, uint32_t& b, uint32_t& f) {
    int64_t p = int64_t(s / 2 + s * i) - 32768;
    if (p < 0) p = 0;
    a = uint32_t(std::min<int64_t>(p >> 16, n - 1));
    b = std::min(a + 1, n - 1);
    f = uint32_t((p >> 8) & 255);
  };
  // The division truncates, and the kernels must truncate alike: 7 rows to 5 give 458752 / 5 =
  // 91750, and a rounded step could shift a weight.
  const uint64_t sx = uint64_t{qb} * 65536 / zb, sy = uint64_t{qh} * 65536 / zh;
  std::vector<uint8_t> out(size_t{zb} * zh * 4);
  for (uint32_t j = 0; j < zh; ++j)
    for (uint32_t i = 0; i < zb; ++i) {
      uint32_t x0, x1, fx, y0, y1, fy;
      pos(sx, i, qb, x0, x1, fx);
      pos(sy, j, qh, y0, y1, fy);
      auto px = [&](uint32_t x, uint32_t y, int c) { return uint32_t(q[(size_t{y} * qb + x) * 4 + c]); };
      // The four weights sum to 256 × 256 = 65536, so adding 32768 before the shift rounds to
      // nearest. The largest sum, 255 × 65536 + 32768, fits in 32 bits. Alpha is left out and set
      // separately.
      for (int c = 0; c < 3; ++c)
        out[(size_t{j} * zb + i) * 4 + c] =
            uint8_t((px(x0, y0, c) * (256 - fx) * (256 - fy) + px(x1, y0, c) * fx * (256 - fy) +
                     px(x0, y1, c) * (256 - fx) * fy + px(x1, y1, c) * fx * fy + 32768) >>
                    16);
      out[(size_t{j} * zb + i) * 4 + 3] = 255;
    }
  return out;
}

// Exact 2:1 in both directions takes its own path; it must still give the rule's bytes, at
// widths with and without a vector tail, and with the widest sums.
TEST(Bild, halbieren_folgt_der_regel) {
  std::vector<const bild_kerne::Kerne*> formen{&bild_kerne::skalar()};
  for (auto* k : {bild_kerne::avx2(), bild_kerne::avx512()})
    if (k) formen.push_back(k);
  uint32_t saat = 99;
  for (auto [zb, zh] : {std::pair<uint32_t, uint32_t>{1, 1}, {7, 2}, {8, 1}, {17, 3}, {33, 5}, {960, 2}}) {
    for (int art = 0; art < 2; ++art) {
      // The source has twice the width and height at four bytes per pixel, so 16 bytes per target
      // pixel.
      auto q = zufall(size_t{zb} * zh * 16, ++saat);
      if (art == 1)
        for (auto& x : q) x = (x & 1) * 255;
      const auto soll = bilinear_nach_regel(q, 2 * zb, 2 * zh, zb, zh);
      for (auto* k : formen) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(bild_kerne::skaliere_bgra(q, 2 * zb, 2 * zh, zb, zh, out, *k));
        EXPECT_EQ(out, soll) << k->name << " " << zb << "x" << zh;
      }
    }
  }
  // Halving in one direction only stays on the general path and follows the rule too.
  auto q = zufall(34 * 7 * 4, 5);
  std::vector<uint8_t> out;
  // 34 to 17 is an exact half, 7 to 5 is not, so the 2:1 condition holds for the width alone.
  ASSERT_TRUE(skaliere_bgra(q, 34, 7, 17, 5, out));
  EXPECT_EQ(out, bilinear_nach_regel(q, 34, 7, 17, 5));
}

}  // namespace
}  // namespace kivra_core
