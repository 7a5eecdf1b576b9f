#include "bild_kerne.hpp"

#include <algorithm>

#include <immintrin.h>

namespace kivra_core::bild_kerne {

namespace {

// BT.709 limited range, coefficients scaled by 256. The AVX2 forms below compute exactly these.
inline uint8_t luma(uint32_t b, uint32_t g, uint32_t r) {
  return uint8_t(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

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

void halbiere_zeile_skalar(const uint8_t* z0, const uint8_t* z1, size_t zb, uint8_t* out) {
  for (size_t i = 0; i < zb; ++i, z0 += 8, z1 += 8, out += 4) {
    for (int c = 0; c < 3; ++c) out[c] = uint8_t((z0[c] + z0[c + 4] + z1[c] + z1[c + 4] + 2) >> 2);
    out[3] = 255;
  }
}

// ---- AVX2 ----

#define KIVRA_AVX2 __attribute__((target("avx2")))

// Luma of 16 pixels in two registers as 16-bit values (lane order: 4 of a, 4 of b | 4 of a, 4 of b).
// With pixels taken as signed bytes p − 128 and the coefficients as the unsigned operand of
// maddubs, 16·B' + 157·G' and 47·R' fit 16 bits, and so does their sum S' = S − 220·128. Then
// ((S + 128) >> 8) + 16 == (S' + 28,160 + 128 + 4,096) >> 8 with S' + 32,384 in 0..65,535.
KIVRA_AVX2 inline __m256i luma16(__m256i a, __m256i b) {
  const __m256i kippe = _mm256_set1_epi8(char(0x80));
  const __m256i k = _mm256_set1_epi32(16 | (157 << 8) | (47 << 16));
  const __m256i s = _mm256_hadd_epi16(_mm256_maddubs_epi16(k, _mm256_xor_si256(a, kippe)),
                                      _mm256_maddubs_epi16(k, _mm256_xor_si256(b, kippe)));
  return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(int16_t(32384))), 8);
}

// Rounded channel means of the 2 × 2 blocks of 8 columns in two rows: 4 blocks as 16-bit B,G,R,A
// (lane 0: blocks 0, 1; lane 1: blocks 2, 3). Same-channel bytes of neighbours are put side by
// side, so maddubs with ones adds each column pair; sums stay below 1,021.
KIVRA_AVX2 inline __m256i mittel16(__m256i oben, __m256i unten) {
  const __m256i nachbarn = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                            7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i eins = _mm256_set1_epi8(1);
  const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(oben, nachbarn), eins),
                                     _mm256_maddubs_epi16(_mm256_shuffle_epi8(unten, nachbarn), eins));
  return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(2)), 2);
}

KIVRA_AVX2 void y_zeile_avx2(const uint8_t* bgra, uint8_t* y, size_t w) {
  size_t j = 0;
  const __m256i ordnung = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; j + 32 <= w; j += 32) {
    const auto* p = reinterpret_cast<const __m256i*>(bgra + 4 * j);
    const __m256i ab = luma16(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1));
    const __m256i cd = luma16(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + j),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), ordnung));
  }
  y_zeile_skalar(bgra + 4 * j, y + j, w - j);
}

KIVRA_AVX2 void zeilenpaar_avx2(const uint8_t* bgra0, const uint8_t* bgra1, uint8_t* y0, uint8_t* y1, uint8_t* uv,
                                size_t w) {
  const __m256i ordnung = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // U and V of each block from the means as bytes: 112·B − 87·G and −26·R; −10·B − 102·G and
  // 112·R; every partial and whole sum fits 16 bits.
  const __m256i ku = _mm256_set1_epi32(int((112 & 0xFF) | ((-87 & 0xFF) << 8) | ((-26 & 0xFF) << 16)));
  const __m256i kv = _mm256_set1_epi32(int((-10 & 0xFF) | ((-102 & 0xFF) << 8) | (112 << 16)));
  // ((x + 128) >> 8) + 128 == (x + 32,896) >> 8, with x + 32,896 in 0..65,535.
  const __m256i rund = _mm256_set1_epi16(int16_t(32896));
  // U0 U1 U4 U5 V0 V1 V4 V5 per lane into U,V pairs.
  const __m256i paare = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 1, 5, 2, 6, 3, 7,
                                         -1, -1, -1, -1, -1, -1, -1, -1);
  size_t j = 0;
  for (; j + 16 <= w; j += 16) {
    const auto* p0 = reinterpret_cast<const __m256i*>(bgra0 + 4 * j);
    const auto* p1 = reinterpret_cast<const __m256i*>(bgra1 + 4 * j);
    _mm_prefetch(reinterpret_cast<const char*>(bgra0 + 4 * j + 2048), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(bgra1 + 4 * j + 2048), _MM_HINT_T0);
    const __m256i a0 = _mm256_loadu_si256(p0), a1 = _mm256_loadu_si256(p0 + 1);
    const __m256i b0 = _mm256_loadu_si256(p1), b1 = _mm256_loadu_si256(p1 + 1);

    const __m256i luma = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma16(a0, a1), luma16(b0, b1)), ordnung);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + j), _mm256_castsi256_si128(luma));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + j), _mm256_extracti128_si256(luma, 1));

    // Block order after the pack: 0 1 4 5 | 2 3 6 7.
    const __m256i mittel = _mm256_packus_epi16(mittel16(a0, b0), mittel16(a1, b1));
    const __m256i uv16 = _mm256_hadd_epi16(_mm256_maddubs_epi16(mittel, ku), _mm256_maddubs_epi16(mittel, kv));
    const __m256i uv8 = _mm256_srli_epi16(_mm256_add_epi16(uv16, rund), 8);
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_packus_epi16(uv8, uv8), paare);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + j),
                     _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, ordnung)));
  }
  y_zeile_skalar(bgra0 + 4 * j, y0 + j, w - j);
  y_zeile_skalar(bgra1 + 4 * j, y1 + j, w - j);
  for (size_t c = j / 2; c < w / 2; ++c) uv_paar(bgra0 + 8 * c, bgra1 + 8 * c, uv + 2 * c);
}

// 16 pixels in 16-bit lanes, in the order 0–3, 8–11 | 4–7, 12–15 that the final interleave
// turns into pixel order without a lane swap. With 298 = 256 + 42, 459 = 512 − 53,
// −136 = −256 + 120 and 541 = 512 + 29, each sum splits into a multiple of 256 and a rest that
// fits 16 bits (U, V the raw bytes), so the arithmetic shifts give the reference's integers:
//   R = Y + 2V − 256 + ((42·Y − 53·V + 2,144) >> 8)
//   G = Y − V + 128 + ((42·Y − 55·U + 120·V − 12,960) >> 8)
//   B = Y + 2U − 256 + ((42·Y + 29·U − 8,352) >> 8)
// The chroma products come from maddubs on the U,V byte pairs copied to both pixels.
// The chroma parts of 16 pixels from their 8 U,V pairs, each copied to both pixels of its pair:
// the multiples of 256 (Y excluded) and the rests to be shifted (42·Y excluded).
struct Chroma16 {
  __m256i ar, ag, ab, tr, tg, tb;
};

KIVRA_AVX2 inline Chroma16 chroma16(const uint8_t* uv) {
  const __m256i uv_ordnung = _mm256_setr_epi8(0, 1, 0, 1, 2, 3, 2, 3, 8, 9, 8, 9, 10, 11, 10, 11, 4, 5, 4, 5, 6, 7, 6,
                                              7, 12, 13, 12, 13, 14, 15, 14, 15);
  const __m256i c = _mm256_shuffle_epi8(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uv))), uv_ordnung);  // U | V << 8
  const __m256i u = _mm256_and_si256(c, _mm256_set1_epi16(0xFF)), v = _mm256_srli_epi16(c, 8);
  const __m256i c256 = _mm256_set1_epi16(256);
  return {
      _mm256_sub_epi16(_mm256_add_epi16(v, v), c256),
      _mm256_sub_epi16(_mm256_set1_epi16(128), v),
      _mm256_sub_epi16(_mm256_add_epi16(u, u), c256),
      _mm256_add_epi16(_mm256_maddubs_epi16(c, _mm256_set1_epi16(int16_t((-53 & 0xFF) << 8))), _mm256_set1_epi16(2144)),
      _mm256_add_epi16(_mm256_maddubs_epi16(c, _mm256_set1_epi16(int16_t((-55 & 0xFF) | (120 << 8)))),
                       _mm256_set1_epi16(-12960)),
      _mm256_add_epi16(_mm256_maddubs_epi16(c, _mm256_set1_epi16(29)), _mm256_set1_epi16(-8352))};
}

// 42 in every 16-bit lane, hidden from the optimiser: knowing it, GCC turns the one vpmullw into
// five shifts and adds.
KIVRA_AVX2 inline __m256i zweiundvierzig() {
  __m256i k = _mm256_set1_epi16(42);
  asm("" : "+x"(k));
  return k;
}

// R,G,B,A of 16 pixels from their luma bytes and chroma parts; k42 from zweiundvierzig().
KIVRA_AVX2 inline void rgba16(const uint8_t* y, const Chroma16& k, __m256i k42, uint8_t* out) {
  const __m256i y_ordnung = _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 8, -1, 9, -1, 10, -1, 11, -1, 4, -1, 5, -1, 6,
                                             -1, 7, -1, 12, -1, 13, -1, 14, -1, 15, -1);
  const __m256i yv =
      _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y))), y_ordnung);
  const __m256i basis = _mm256_mullo_epi16(yv, k42);
  const __m256i r = _mm256_add_epi16(_mm256_add_epi16(yv, k.ar), _mm256_srai_epi16(_mm256_add_epi16(basis, k.tr), 8));
  const __m256i g = _mm256_add_epi16(_mm256_add_epi16(yv, k.ag), _mm256_srai_epi16(_mm256_add_epi16(basis, k.tg), 8));
  const __m256i b = _mm256_add_epi16(_mm256_add_epi16(yv, k.ab), _mm256_srai_epi16(_mm256_add_epi16(basis, k.tb), 8));
  // Saturating packs clamp to 0..255; two byte interleaves give R,G,B,A.
  const __m256i rg8 = _mm256_packus_epi16(r, g), ba8 = _mm256_packus_epi16(b, _mm256_set1_epi16(0xFF));
  const __m256i rb = _mm256_unpacklo_epi8(rg8, ba8), ga = _mm256_unpackhi_epi8(rg8, ba8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi8(rb, ga));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_unpackhi_epi8(rb, ga));
}

// Pixels j.. of a row in the reference's way (an odd last column borrows the last pair).
inline void rgba_rest(const uint8_t* y, const uint8_t* uv, uint8_t* out, size_t j, size_t w) {
  const size_t gerade = w & ~size_t{1};
  for (; j < w; ++j) {
    const size_t n = std::min(j & ~size_t{1}, gerade - 2);
    rgba_pixel(y[j], uv[n], uv[n + 1], out + 4 * j);
  }
}

KIVRA_AVX2 void rgba_zeile_avx2(const uint8_t* y, const uint8_t* uv, uint8_t* out, size_t w) {
  const size_t gerade = w & ~size_t{1};
  const __m256i k42 = zweiundvierzig();
  size_t j = 0;
  for (; j + 16 <= gerade; j += 16) rgba16(y + j, chroma16(uv + j), k42, out + 4 * j);
  rgba_rest(y, uv, out, j, w);
}

// Two rows of one chroma row: the chroma parts are made once for both.
KIVRA_AVX2 void rgba_zeilenpaar_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* out0,
                                     uint8_t* out1, size_t w) {
  const size_t gerade = w & ~size_t{1};
  const __m256i k42 = zweiundvierzig();
  size_t j = 0;
  for (; j + 16 <= gerade; j += 16) {
    // Three rows stream in; the shared machine's prefetcher does not keep up with them alone.
    if ((j & 63) == 0) {
      _mm_prefetch(reinterpret_cast<const char*>(y0 + j + 2048), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(y1 + j + 2048), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(uv + j + 2048), _MM_HINT_T0);
    }
    const Chroma16 k = chroma16(uv + j);
    rgba16(y0 + j, k, k42, out0 + 4 * j);
    rgba16(y1 + j, k, k42, out1 + 4 * j);
  }
  rgba_rest(y0, uv, out0, j, w);
  rgba_rest(y1, uv, out1, j, w);
}

// Exact halving: output (i, j) is the rounded mean of the source block (2i..2i+1, 2j..2j+1),
// which is what the bilinear rule gives for 2:1 (fx = fy = 128, all four weights 16,384).
KIVRA_AVX2 void halbiere_zeile_avx2(const uint8_t* z0, const uint8_t* z1, size_t zb, uint8_t* out) {
  const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
  size_t i = 0;
  for (; i + 8 <= zb; i += 8) {
    const auto* p0 = reinterpret_cast<const __m256i*>(z0 + 8 * i);
    const auto* p1 = reinterpret_cast<const __m256i*>(z1 + 8 * i);
    _mm_prefetch(reinterpret_cast<const char*>(z0 + 8 * i + 2048), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(z1 + 8 * i + 2048), _MM_HINT_T0);
    // Blocks 0 1 4 5 | 2 3 6 7 after the pack; the qword swap puts them in order.
    const __m256i m = _mm256_packus_epi16(mittel16(_mm256_loadu_si256(p0), _mm256_loadu_si256(p1)),
                                          mittel16(_mm256_loadu_si256(p0 + 1), _mm256_loadu_si256(p1 + 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i),
                        _mm256_or_si256(_mm256_permute4x64_epi64(m, 0xD8), alpha));
  }
  halbiere_zeile_skalar(z0 + 8 * i, z1 + 8 * i, zb - i, out + 4 * i);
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
    // Two source rows stream in; the shared machine's prefetcher does not keep up with them alone.
    _mm_prefetch(reinterpret_cast<const char*>(z0 + k + 2048), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(z1 + k + 2048), _MM_HINT_T0);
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
  const __m256i paare = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11,
                                         4, 5, 12, 13, 6, 7, 14, 15);
  auto zwei_pixel = [&](size_t i) KIVRA_AVX2 {
    const __m256i v = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(zw + 4 * size_t{x0[i + 1]})),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(zw + 4 * size_t{x0[i]})));
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gew + 8 * i));
    const __m256i s = _mm256_madd_epi16(_mm256_shuffle_epi8(v, paare), g);
    return _mm256_srli_epi32(_mm256_add_epi32(s, rund), 16);
  };
  size_t i = 0;
  for (; i + 4 <= zb; i += 4) {
    const __m256i px =
        _mm256_packus_epi16(_mm256_packus_epi32(zwei_pixel(i), zwei_pixel(i + 2)), _mm256_setzero_si256());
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

// ---- AVX-512 (BW, VNNI) ----
// The same integers with 32 pixels a register; vpdpbusd adds the four products of a pixel (or
// of a block mean) into 32 bits at once, which takes the place of maddubs and hadd.

#define KIVRA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

// GCC 12's own AVX-512 headers pass an undefined register as the unused merge source of the
// unmasked forms and then warn about it (fixed in GCC 13); nothing here reads undefined bits.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Luma of 16 pixels as 32-bit values (S' + 32,384, see luma16).
KIVRA_AVX512 inline __m512i luma32_512(__m512i px) {
  const __m512i k = _mm512_set1_epi32(16 | (157 << 8) | (47 << 16));
  return _mm512_dpbusd_epi32(_mm512_set1_epi32(32384), k, _mm512_xor_si512(px, _mm512_set1_epi8(char(0x80))));
}

// Luma bytes of 32 pixels in a and b, lane order a 0–3, b 0–3, … as 16-bit values.
KIVRA_AVX512 inline __m512i luma16_512(__m512i a, __m512i b) {
  return _mm512_srli_epi16(_mm512_packus_epi32(luma32_512(a), luma32_512(b)), 8);
}

KIVRA_AVX512 inline __m512i mittel16_512(__m512i oben, __m512i unten) {
  const __m512i nachbarn = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i eins = _mm512_set1_epi8(1);
  const __m512i s = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(oben, nachbarn), eins),
                                     _mm512_maddubs_epi16(_mm512_shuffle_epi8(unten, nachbarn), eins));
  return _mm512_srli_epi16(_mm512_add_epi16(s, _mm512_set1_epi16(2)), 2);
}

KIVRA_AVX512 void y_zeile_avx512(const uint8_t* bgra, uint8_t* y, size_t w) {
  // Dwords after the packs: lane k holds pixels 4k.. of each of the four registers.
  const __m512i ordnung = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  size_t j = 0;
  for (; j + 64 <= w; j += 64) {
    const uint8_t* p = bgra + 4 * j;
    _mm_prefetch(reinterpret_cast<const char*>(p + 2048), _MM_HINT_T0);
    const __m512i ab = luma16_512(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64));
    const __m512i cd = luma16_512(_mm512_loadu_si512(p + 128), _mm512_loadu_si512(p + 192));
    _mm512_storeu_si512(y + j, _mm512_permutexvar_epi32(ordnung, _mm512_packus_epi16(ab, cd)));
  }
  y_zeile_avx2(bgra + 4 * j, y + j, w - j);
}

KIVRA_AVX512 void zeilenpaar_avx512(const uint8_t* bgra0, const uint8_t* bgra1, uint8_t* y0, uint8_t* y1, uint8_t* uv,
                                    size_t w) {
  const __m512i ordnung = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  // Block means as bytes: lane k holds blocks 2k, 2k + 1, 8 + 2k, 9 + 2k; this puts them in order.
  const __m512i bloecke = _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m512i ku = _mm512_set1_epi32(int((112 & 0xFF) | ((-87 & 0xFF) << 8) | ((-26 & 0xFF) << 16)));
  const __m512i kv = _mm512_set1_epi32(int((-10 & 0xFF) | ((-102 & 0xFF) << 8) | (112 << 16)));
  const __m512i rund = _mm512_set1_epi32(32896);
  size_t j = 0;
  for (; j + 32 <= w; j += 32) {
    const uint8_t* q0 = bgra0 + 4 * j;
    const uint8_t* q1 = bgra1 + 4 * j;
    _mm_prefetch(reinterpret_cast<const char*>(q0 + 2048), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q1 + 2048), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q0 + 2048 + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q1 + 2048 + 64), _MM_HINT_T0);
    const __m512i a0 = _mm512_loadu_si512(q0), a1 = _mm512_loadu_si512(q0 + 64);
    const __m512i b0 = _mm512_loadu_si512(q1), b1 = _mm512_loadu_si512(q1 + 64);

    const __m512i luma = _mm512_permutexvar_epi32(ordnung, _mm512_packus_epi16(luma16_512(a0, a1), luma16_512(b0, b1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + j), _mm512_castsi512_si256(luma));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + j), _mm512_extracti64x4_epi64(luma, 1));

    const __m512i mittel = _mm512_packus_epi16(mittel16_512(a0, b0), mittel16_512(a1, b1));
    // U and V of each block as 32 bits, ((x + 128) >> 8) + 128 computed as (x + 32,896) >> 8.
    const __m512i u = _mm512_dpbusd_epi32(rund, mittel, ku), v = _mm512_dpbusd_epi32(rund, mittel, kv);
    const __m512i paar = _mm512_srli_epi16(_mm512_or_si512(u, _mm512_slli_epi32(v, 16)), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + j),
                        _mm512_cvtepi16_epi8(_mm512_permutexvar_epi32(bloecke, paar)));
  }
  zeilenpaar_avx2(bgra0 + 4 * j, bgra1 + 4 * j, y0 + j, y1 + j, uv + j, w - j);
}

// 32 pixels as in rgba_zeile_avx2 (the index tables are written last element first); 16-bit lane k holds pixels 4k–4k+3
// and 16+4k–19+4k, which the byte interleaves at the end turn into pixel order.
KIVRA_AVX512 void rgba_zeile_avx512(const uint8_t* y, const uint8_t* uv, uint8_t* out, size_t w) {
  const size_t gerade = w & ~size_t{1};
  const __m512i y_ordnung = _mm512_set_epi16(31, 30, 29, 28, 15, 14, 13, 12, 27, 26, 25, 24, 11, 10, 9, 8, 23, 22, 21,
                                             20, 7, 6, 5, 4, 19, 18, 17, 16, 3, 2, 1, 0);
  const __m512i uv_ordnung = _mm512_set_epi16(15, 15, 14, 14, 7, 7, 6, 6, 13, 13, 12, 12, 5, 5, 4, 4, 11, 11, 10, 10, 3,
                                              3, 2, 2, 9, 9, 8, 8, 1, 1, 0, 0);
  const __m512i kr = _mm512_set1_epi16(int16_t((-53 & 0xFF) << 8));
  const __m512i kg = _mm512_set1_epi16(int16_t((-55 & 0xFF) | (120 << 8)));
  const __m512i kb = _mm512_set1_epi16(29);
  const __m512i k42 = _mm512_set1_epi16(42), byte = _mm512_set1_epi16(0xFF);
  const __m512i cr = _mm512_set1_epi16(2144), cg = _mm512_set1_epi16(-12960), cb = _mm512_set1_epi16(-8352);
  const __m512i c256 = _mm512_set1_epi16(256), c128 = _mm512_set1_epi16(128);
  const __m512i alpha = _mm512_set1_epi16(0xFF);
  size_t j = 0;
  for (; j + 32 <= gerade; j += 32) {
    const __m512i yv = _mm512_permutexvar_epi16(
        y_ordnung, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + j))));
    const __m512i c = _mm512_permutexvar_epi16(
        uv_ordnung, _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv + j))));
    const __m512i u = _mm512_and_si512(c, byte), v = _mm512_srli_epi16(c, 8);
    const __m512i basis = _mm512_mullo_epi16(yv, k42);
    const __m512i ym = _mm512_sub_epi16(yv, c256);
    const __m512i tr = _mm512_add_epi16(_mm512_add_epi16(basis, cr), _mm512_maddubs_epi16(c, kr));
    const __m512i tg = _mm512_add_epi16(_mm512_add_epi16(basis, cg), _mm512_maddubs_epi16(c, kg));
    const __m512i tb = _mm512_add_epi16(_mm512_add_epi16(basis, cb), _mm512_maddubs_epi16(c, kb));
    const __m512i r = _mm512_add_epi16(_mm512_add_epi16(ym, _mm512_add_epi16(v, v)), _mm512_srai_epi16(tr, 8));
    const __m512i g = _mm512_add_epi16(_mm512_add_epi16(_mm512_sub_epi16(yv, v), c128), _mm512_srai_epi16(tg, 8));
    const __m512i b = _mm512_add_epi16(_mm512_add_epi16(ym, _mm512_add_epi16(u, u)), _mm512_srai_epi16(tb, 8));
    const __m512i rg8 = _mm512_packus_epi16(r, g), ba8 = _mm512_packus_epi16(b, alpha);
    const __m512i rb = _mm512_unpacklo_epi8(rg8, ba8), ga = _mm512_unpackhi_epi8(rg8, ba8);
    _mm512_storeu_si512(out + 4 * j, _mm512_unpacklo_epi8(rb, ga));
    _mm512_storeu_si512(out + 4 * j + 64, _mm512_unpackhi_epi8(rb, ga));
  }
  if (w - j >= 2) rgba_zeile_avx2(y + j, uv + j, out + 4 * j, w - j);
  else if (j < w)  // an odd last column right after the vector part: it borrows the last pair
    rgba_pixel(y[j], uv[gerade - 2], uv[gerade - 1], out + 4 * j);
}

#pragma GCC diagnostic pop

// Forms without a two-row kernel of their own convert the rows one after the other.
template <void (*zeile)(const uint8_t*, const uint8_t*, uint8_t*, size_t)>
void je_zeile(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* out0, uint8_t* out1, size_t w) {
  zeile(y0, uv, out0, w);
  zeile(y1, uv, out1, w);
}

constexpr Kerne kSkalar{"skalar",
                        y_zeile_skalar,
                        zeilenpaar_skalar,
                        rgba_zeile_skalar,
                        je_zeile<rgba_zeile_skalar>,
                        skaliere_zeile_skalar,
                        halbiere_zeile_skalar};
constexpr Kerne kAvx2{"avx2",
                      y_zeile_avx2,
                      zeilenpaar_avx2,
                      rgba_zeile_avx2,
                      rgba_zeilenpaar_avx2,
                      skaliere_zeile_avx2,
                      halbiere_zeile_avx2};
constexpr Kerne kAvx512{"avx512",
                        y_zeile_avx512,
                        zeilenpaar_avx512,
                        rgba_zeile_avx512,
                        je_zeile<rgba_zeile_avx512>,
                        skaliere_zeile_avx2,
                        halbiere_zeile_avx2};

}  // namespace

const Kerne& skalar() { return kSkalar; }

const Kerne* avx2() {
  static const bool da = __builtin_cpu_supports("avx2");
  return da ? &kAvx2 : nullptr;
}

const Kerne* avx512() {
  static const bool da = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  return da ? &kAvx512 : nullptr;
}

const Kerne& gewaehlt() {
  if (const Kerne* k = avx512()) return *k;
  const Kerne* k = avx2();
  return k ? *k : kSkalar;
}

}  // namespace kivra_core::bild_kerne
