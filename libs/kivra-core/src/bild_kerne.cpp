#include "bild_kerne.hpp"

#include <algorithm>

#include <immintrin.h>

namespace kivra_core::bild_kerne {

namespace {

// BT.709 limited range, coefficients scaled by 256. The AVX2 forms below compute exactly these.
inline uint8_t luma(uint32_t b, uint32_t g, uint32_t r) { return uint8_t(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16); }

void y_zeile_skalar(const uint8_t* bgra, uint8_t* y, size_t w) {
  for (size_t j = 0; j < w; ++j, bgra += 4) y[j] = luma(bgra[0], bgra[1], bgra[2]);
}

inline void uv_paar(const uint8_t* p0, const uint8_t* p1, uint8_t* uv) {
  const int b = (p0[0] + p0[4] + p1[0] + p1[4] + 2) >> 2;
  const int g = (p0[1] + p0[5] + p1[1] + p1[5] + 2) >> 2;
  const int r = (p0[2] + p0[6] + p1[2] + p1[6] + 2) >> 2;
  // >> of a negative int rounds toward negative infinity (C++20).
  uv[0] = uint8_t(((112 * b - 26 * r - 87 * g + 128) >> 8) + 128);
  uv[1] = uint8_t(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
}

void zeilenpaar_skalar(const uint8_t* bgra0, const uint8_t* bgra1, uint8_t* y0, uint8_t* y1, uint8_t* uv, size_t w) {
  y_zeile_skalar(bgra0, y0, w);
  y_zeile_skalar(bgra1, y1, w);
  for (size_t c = 0; c < w / 2; ++c) uv_paar(bgra0 + 8 * c, bgra1 + 8 * c, uv + 2 * c);
}

inline uint8_t klemme(int v) { return uint8_t(std::clamp(v, 0, 255)); }

inline void rgba_pixel(int y, int u, int v, uint8_t* out) {
  const int ys = 298 * y;
  u -= 128;
  v -= 128;
  out[0] = klemme((ys + 459 * v - 4640) >> 8);
  out[1] = klemme((ys - 55 * u - 136 * v - 4640) >> 8);
  out[2] = klemme((ys + 541 * u - 4640) >> 8);
  out[3] = 255;
}

void rgba_zeile_skalar(const uint8_t* y, const uint8_t* uv, uint8_t* out, size_t w) {
  const size_t letztes_paar = (w & ~size_t{1}) - 2;
  for (size_t j = 0; j < w; ++j) {
    const size_t n = std::min(j & ~size_t{1}, letztes_paar);
    rgba_pixel(y[j], uv[n], uv[n + 1], out + 4 * j);
  }
}

// The reference: the four weighted neighbours exactly as written.
void skaliere_zeile_skalar(const uint8_t* z0, const uint8_t* z1, uint32_t fy, const Spalten& sp, uint16_t*, size_t,
                           uint8_t* out) {
  const size_t zb = sp.x0.size();
  for (size_t i = 0; i < zb; ++i, out += 4) {
    const uint32_t fx = sp.fx[i];
    const size_t x0 = size_t{sp.x0[i]} * 4, x1 = size_t{sp.x1[i]} * 4;
    const uint32_t wa = (256 - fx) * (256 - fy), wb = fx * (256 - fy), wc = (256 - fx) * fy, wd = fx * fy;
    for (int c = 0; c < 3; ++c)
      out[c] = uint8_t((z0[x0 + c] * wa + z0[x1 + c] * wb + z1[x0 + c] * wc + z1[x1 + c] * wd + 32768) >> 16);
    out[3] = 255;
  }
}

// ---- AVX2 ----
// Pixels are read as 32-bit lanes B | G << 8 | R << 16 | A << 24; masking with 0x00FF00FF
// leaves two 16-bit fields (B, R), shifting by 8 first gives (G, A), ready for madd.

#define KIVRA_AVX2 __attribute__((target("avx2")))

KIVRA_AVX2 inline __m256i luma_br_ga(__m256i br, __m256i ga) {
  __m256i s = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(16 | (47 << 16))),
                               _mm256_madd_epi16(ga, _mm256_set1_epi32(157)));
  // ((s + 128) >> 8) + 16 == (s + 128 + 16 · 256) >> 8
  return _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128 + 16 * 256)), 8);
}

KIVRA_AVX2 inline __m256i luma8(__m256i px) {
  const __m256i maske = _mm256_set1_epi32(0x00FF00FF);
  return luma_br_ga(_mm256_and_si256(px, maske), _mm256_and_si256(_mm256_srli_epi32(px, 8), maske));
}

KIVRA_AVX2 void y_zeile_avx2(const uint8_t* bgra, uint8_t* y, size_t w) {
  size_t j = 0;
  const __m256i ordnung = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; j + 32 <= w; j += 32) {
    const auto* p = reinterpret_cast<const __m256i*>(bgra + 4 * j);
    const __m256i a = luma8(_mm256_loadu_si256(p)), b = luma8(_mm256_loadu_si256(p + 1));
    const __m256i c = luma8(_mm256_loadu_si256(p + 2)), d = luma8(_mm256_loadu_si256(p + 3));
    const __m256i w8 = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + j), _mm256_permutevar8x32_epi32(w8, ordnung));
  }
  y_zeile_skalar(bgra + 4 * j, y + j, w - j);
}

KIVRA_AVX2 void zeilenpaar_avx2(const uint8_t* bgra0, const uint8_t* bgra1, uint8_t* y0, uint8_t* y1, uint8_t* uv, size_t w) {
  const __m256i maske = _mm256_set1_epi32(0x00FF00FF);
  const __m256i ordnung = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i zwei = _mm256_set1_epi16(2);
  const __m256i rund = _mm256_set1_epi32(128 + 128 * 256);
  size_t j = 0;
  for (; j + 16 <= w; j += 16) {
    const auto* p0 = reinterpret_cast<const __m256i*>(bgra0 + 4 * j);
    const auto* p1 = reinterpret_cast<const __m256i*>(bgra1 + 4 * j);
    const __m256i a0 = _mm256_loadu_si256(p0), a1 = _mm256_loadu_si256(p0 + 1);
    const __m256i b0 = _mm256_loadu_si256(p1), b1 = _mm256_loadu_si256(p1 + 1);
    const __m256i bra0 = _mm256_and_si256(a0, maske), bra1 = _mm256_and_si256(a1, maske);
    const __m256i brb0 = _mm256_and_si256(b0, maske), brb1 = _mm256_and_si256(b1, maske);
    const __m256i gaa0 = _mm256_and_si256(_mm256_srli_epi32(a0, 8), maske), gaa1 = _mm256_and_si256(_mm256_srli_epi32(a1, 8), maske);
    const __m256i gab0 = _mm256_and_si256(_mm256_srli_epi32(b0, 8), maske), gab1 = _mm256_and_si256(_mm256_srli_epi32(b1, 8), maske);

    const __m256i la = _mm256_packs_epi32(luma_br_ga(bra0, gaa0), luma_br_ga(bra1, gaa1));
    const __m256i lb = _mm256_packs_epi32(luma_br_ga(brb0, gab0), luma_br_ga(brb1, gab1));
    const __m256i luma = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(la, lb), ordnung);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + j), _mm256_castsi256_si128(luma));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + j), _mm256_extracti128_si256(luma, 1));

    // Column sums of both rows, then neighbour sums; fields stay below 1,021, so 32-bit adds
    // never carry from one 16-bit field into the next. Pair order after hadd: 0 1 4 5 | 2 3 6 7.
    const __m256i br = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_hadd_epi32(_mm256_add_epi32(bra0, brb0), _mm256_add_epi32(bra1, brb1)), zwei), 2);
    const __m256i ga = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_hadd_epi32(_mm256_add_epi32(gaa0, gab0), _mm256_add_epi32(gaa1, gab1)), zwei), 2);
    __m256i u = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(112 | (-26 * 65536))),
                                 _mm256_madd_epi16(ga, _mm256_set1_epi32(-87 & 0xFFFF)));
    __m256i v = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32((-10 & 0xFFFF) | (112 << 16))),
                                 _mm256_madd_epi16(ga, _mm256_set1_epi32(-102 & 0xFFFF)));
    // ((x + 128) >> 8) + 128 == (x + 128 + 128 · 256) >> 8
    u = _mm256_srai_epi32(_mm256_add_epi32(u, rund), 8);
    v = _mm256_srai_epi32(_mm256_add_epi32(v, rund), 8);
    const __m256i paar = _mm256_or_si256(u, _mm256_slli_epi32(v, 16));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(paar, paar), ordnung);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + j), _mm256_castsi256_si128(bytes));
  }
  y_zeile_skalar(bgra0 + 4 * j, y0 + j, w - j);
  y_zeile_skalar(bgra1 + 4 * j, y1 + j, w - j);
  for (size_t c = j / 2; c < w / 2; ++c) uv_paar(bgra0 + 8 * c, bgra1 + 8 * c, uv + 2 * c);
}

// 16 pixels in 16-bit lanes. With 298 = 256 + 42 and 459 = 256 + 203, 541 = 512 + 29 and
// −55·u − 136·v kept whole, each sum splits into a multiple of 256 and a rest that fits 16 bits,
// so the arithmetic shifts give the reference's integers:
//   R = Y + v + ((42·Y + 203·v − 4640) >> 8), G = Y + ((42·Y − 55·u − 136·v − 4640) >> 8),
//   B = Y + 2·u + ((42·Y + 29·u − 4640) >> 8).
KIVRA_AVX2 void rgba_zeile_avx2(const uint8_t* y, const uint8_t* uv, uint8_t* out, size_t w) {
  const size_t gerade = w & ~size_t{1};
  const __m256i u_doppelt = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13,
                                             0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  const __m256i v_doppelt = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15,
                                             2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
  const __m256i mitte = _mm256_set1_epi16(128), versatz = _mm256_set1_epi16(-4640);
  const __m256i k42 = _mm256_set1_epi16(42), k203 = _mm256_set1_epi16(203), k29 = _mm256_set1_epi16(29);
  const __m256i kg = _mm256_set1_epi32((-55 & 0xFFFF) | (-136 * 65536));
  const __m256i alpha = _mm256_set1_epi8(char(0xFF));
  size_t j = 0;
  for (; j + 16 <= gerade; j += 16) {
    const __m256i yv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + j)));
    const __m256i c = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + j))), mitte);
    const __m256i u = _mm256_shuffle_epi8(c, u_doppelt), v = _mm256_shuffle_epi8(c, v_doppelt);
    // −55·u − 136·v once per pair (it fits 16 bits), then copied to both pixels.
    const __m256i cg = _mm256_shuffle_epi8(_mm256_madd_epi16(c, kg), u_doppelt);
    const __m256i basis = _mm256_add_epi16(_mm256_mullo_epi16(yv, k42), versatz);
    const __m256i r = _mm256_add_epi16(_mm256_add_epi16(yv, v), _mm256_srai_epi16(_mm256_add_epi16(basis, _mm256_mullo_epi16(v, k203)), 8));
    const __m256i g = _mm256_add_epi16(yv, _mm256_srai_epi16(_mm256_add_epi16(basis, cg), 8));
    const __m256i b = _mm256_add_epi16(_mm256_add_epi16(yv, _mm256_slli_epi16(u, 1)),
                                       _mm256_srai_epi16(_mm256_add_epi16(basis, _mm256_mullo_epi16(u, k29)), 8));
    // Saturating packs clamp to 0..255; then R,G and B,A interleave into pixels.
    const __m256i rg8 = _mm256_packus_epi16(r, g), ba8 = _mm256_packus_epi16(b, _mm256_setzero_si256());
    const __m256i rg = _mm256_unpacklo_epi8(rg8, _mm256_unpackhi_epi64(rg8, rg8));
    const __m256i ba = _mm256_unpacklo_epi8(ba8, alpha);
    const __m256i lo = _mm256_unpacklo_epi16(rg, ba), hi = _mm256_unpackhi_epi16(rg, ba);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * j), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * j + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  for (; j < w; ++j) {
    const size_t n = std::min(j & ~size_t{1}, gerade - 2);
    rgba_pixel(y[j], uv[n], uv[n + 1], out + 4 * j);
  }
}

// Same integer as the reference: ((a·(256−fy) + c·fy)·(256−fx) + (b·(256−fy) + d·fy)·fx + 32768) >> 16.
// The vertical sums v (at most 65,280) are kept for a whole source row as v − 32768 in signed
// 16 bits, so madd can weight two neighbours at once; the bias returns as 32768 · 256.
KIVRA_AVX2 void skaliere_zeile_avx2(const uint8_t* z0, const uint8_t* z1, uint32_t fy, const Spalten& sp, uint16_t* zw,
                                    size_t qb, uint8_t* out) {
  const size_t n = qb * 4;
  const __m256i w0 = _mm256_set1_epi16(int16_t(256 - fy)), w1 = _mm256_set1_epi16(int16_t(fy));
  const __m256i vorzeichen = _mm256_set1_epi16(int16_t(0x8000));
  size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(z0 + k)));
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(z1 + k)));
    const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(a, w0), _mm256_mullo_epi16(c, w1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(zw + k), _mm256_xor_si256(v, vorzeichen));
  }
  for (; k < n; ++k) zw[k] = uint16_t(z0[k] * (256 - fy) + z1[k] * fy) ^ 0x8000;

  const size_t zb = sp.x0.size();
  const uint16_t* gew = sp.gewichte.data();
  const uint32_t* x0 = sp.x0.data();
  const __m256i rund = _mm256_set1_epi32(32768 * 256 + 32768);
  const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
  const __m256i ordnung = _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0);
  // Neighbours x0, x0 + 1 as B B G G R R A A.
  const __m256i paare = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  auto zwei_pixel = [&](size_t i) KIVRA_AVX2 {
    const __m256i v = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(zw + 4 * size_t{x0[i + 1]})),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(zw + 4 * size_t{x0[i]})));
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gew + 8 * i));
    const __m256i s = _mm256_madd_epi16(_mm256_shuffle_epi8(v, paare), g);
    return _mm256_srli_epi32(_mm256_add_epi32(s, rund), 16);
  };
  size_t i = 0;
  for (; i + 4 <= zb; i += 4) {
    const __m256i px = _mm256_packus_epi16(_mm256_packus_epi32(zwei_pixel(i), zwei_pixel(i + 2)), _mm256_setzero_si256());
    const __m256i bytes = _mm256_or_si256(_mm256_permutevar8x32_epi32(px, ordnung), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm256_castsi256_si128(bytes));
  }
  for (; i < zb; ++i) {
    const size_t a = size_t{sp.x0[i]} * 4, b = size_t{sp.x1[i]} * 4;
    const uint32_t fx = sp.fx[i];
    for (int c = 0; c < 3; ++c)
      out[4 * i + c] = uint8_t(((zw[a + c] ^ 0x8000u) * (256 - fx) + (zw[b + c] ^ 0x8000u) * fx + 32768) >> 16);
    out[4 * i + 3] = 255;
  }
}

constexpr Kerne kSkalar{"skalar", y_zeile_skalar, zeilenpaar_skalar, rgba_zeile_skalar, skaliere_zeile_skalar};
constexpr Kerne kAvx2{"avx2", y_zeile_avx2, zeilenpaar_avx2, rgba_zeile_avx2, skaliere_zeile_avx2};

}  // namespace

const Kerne& skalar() { return kSkalar; }

const Kerne* avx2() {
  static const bool da = __builtin_cpu_supports("avx2");
  return da ? &kAvx2 : nullptr;
}

const Kerne& gewaehlt() {
  const Kerne* k = avx2();
  return k ? *k : kSkalar;
}

}  // namespace kivra_core::bild_kerne
