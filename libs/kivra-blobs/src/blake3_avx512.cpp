// Sixteen inputs side by side, one 32-bit lane each. Built with -mavx512f; reached only
// through the dispatcher after the CPU check (see blake3_avx2.cpp for why nothing shared
// is inlined). On CPUs with AVX-512 this is what brings the hash to b3sum's speed.

#include <immintrin.h>

#include "blake3_intern.hpp"

namespace kivra_blobs::intern {
namespace {

using V = __m512i;

inline V add(V a, V b) { return _mm512_add_epi32(a, b); }
inline V exor(V a, V b) { return _mm512_xor_si512(a, b); }

// AVX-512F has a 32-bit rotate instruction, so all four distances use it without byte shuffles.
[[gnu::always_inline]] inline void g(V* v, int a, int b, int c, int d, V x, V y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = _mm512_ror_epi32(exor(v[d], v[a]), 16);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(exor(v[b], v[c]), 12);
  v[a] = add(add(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(exor(v[d], v[a]), 8);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(exor(v[b], v[c]), 7);
}

template <int R>
[[gnu::always_inline]] inline void runde(V* v, const V* m) {
  constexpr const uint8_t* s = reihenfolge[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Row i (the 16 words of lane i) becomes column i: 4x4 blocks inside each 128-bit lane
// first, then the 128-bit lanes themselves.
inline void transponiere(V* r) {
  V lo[8], hi[8];
  // Interleaves rows pairwise, then the next loop joins the pairs into fours. Both steps stay
  // within 128-bit lanes, so lane k still holds words 4k to 4k+3.
  for (int p = 0; p < 8; ++p) {
    lo[p] = _mm512_unpacklo_epi32(r[2 * p], r[2 * p + 1]);
    hi[p] = _mm512_unpackhi_epi32(r[2 * p], r[2 * p + 1]);
  }
  V u[4][4];  // u[g][j]: word 4k+j of inputs 4g..4g+3 in 128-bit lane k
  for (int g4 = 0; g4 < 4; ++g4) {
    u[g4][0] = _mm512_unpacklo_epi64(lo[2 * g4], lo[2 * g4 + 1]);
    u[g4][1] = _mm512_unpackhi_epi64(lo[2 * g4], lo[2 * g4 + 1]);
    u[g4][2] = _mm512_unpacklo_epi64(hi[2 * g4], hi[2 * g4 + 1]);
    u[g4][3] = _mm512_unpackhi_epi64(hi[2 * g4], hi[2 * g4 + 1]);
  }
  for (int j = 0; j < 4; ++j) {
    // 0x44 takes lanes 0 and 1 of both sources, 0xEE lanes 2 and 3. x thus covers words 0 to 7 of
    // the first eight inputs and y words 8 to 15.
    V x = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0x44);
    V y = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0xEE);
    V x2 = _mm512_shuffle_i32x4(u[2][j], u[3][j], 0x44);
    V y2 = _mm512_shuffle_i32x4(u[2][j], u[3][j], 0xEE);
    // 0x88 picks lanes 0 and 2 of each source, 0xDD lanes 1 and 3. For j = 1, that gives word 1 of
    // all sixteen inputs from lane 0 and word 5 from lane 1.
    r[0 + j] = _mm512_shuffle_i32x4(x, x2, 0x88);
    r[4 + j] = _mm512_shuffle_i32x4(x, x2, 0xDD);
    r[8 + j] = _mm512_shuffle_i32x4(y, y2, 0x88);
    r[12 + j] = _mm512_shuffle_i32x4(y, y2, 0xDD);
  }
}

}  // namespace

void hash16_avx512(const uint8_t* const* eingaben, size_t bloecke, const uint32_t schluessel[8], uint64_t zaehler,
                   bool zaehler_steigt, uint8_t flags, uint8_t flags_start, uint8_t flags_ende, uint8_t* aus) {
  // The chaining value needs eight registers; the other eight exist for the 16x16 transpose at the
  // end.
  V h[16];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(schluessel[i]));
  alignas(64) uint32_t lo[16], hi[16];
  for (int i = 0; i < 16; ++i) {
    // Added in 64 bits before splitting, so a carry out of the low word is kept for each lane
    // separately.
    uint64_t z = zaehler + (zaehler_steigt ? static_cast<uint64_t>(i) : 0);
    lo[i] = static_cast<uint32_t>(z);
    hi[i] = static_cast<uint32_t>(z >> 32);
  }
  const V zaehler_lo = _mm512_load_si512(lo);
  const V zaehler_hi = _mm512_load_si512(hi);
  for (size_t b = 0; b < bloecke; ++b) {
    uint32_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == bloecke) f |= flags_ende;
    V m[16];
    // One register holds a whole 64-byte block, so a single transpose puts word w of all inputs
    // into m[w].
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(eingaben[i] + 64 * b);
    transponiere(m);
    V v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               _mm512_set1_epi32(static_cast<int>(iv[0])),
               _mm512_set1_epi32(static_cast<int>(iv[1])),
               _mm512_set1_epi32(static_cast<int>(iv[2])),
               _mm512_set1_epi32(static_cast<int>(iv[3])),
               zaehler_lo,
               zaehler_hi,
               _mm512_set1_epi32(64),
               _mm512_set1_epi32(static_cast<int>(f))};
    runde<0>(v, m);
    runde<1>(v, m);
    runde<2>(v, m);
    runde<3>(v, m);
    runde<4>(v, m);
    runde<5>(v, m);
    runde<6>(v, m);
    // Only h[0] to h[7] are carried from block to block.
    for (int i = 0; i < 8; ++i) h[i] = exor(v[i], v[i + 8]);
  }
  // These registers have had no value so far, and transponiere reads all sixteen. As rows 8 to 15
  // they end up in the upper half of each result.
  for (int i = 8; i < 16; ++i) h[i] = _mm512_setzero_si512();
  transponiere(h);
  // Each row now has one input's eight words in its low 256 bits and zeros above, so storing the
  // low half writes exactly 32 bytes per input.
  for (int i = 0; i < 16; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(aus + 32 * i), _mm512_castsi512_si256(h[i]));
}

}  // namespace kivra_blobs::intern
