// Four inputs side by side, one 32-bit lane each. Built with -msse4.1; reached only through
// the dispatcher after the CPU check (see blake3_avx2.cpp for why nothing shared is inlined).

#include <immintrin.h>

#include "blake3_intern.hpp"

namespace kivra_blobs::intern {
namespace {

using V = __m128i;

inline V add(V a, V b) { return _mm_add_epi32(a, b); }
inline V exor(V a, V b) { return _mm_xor_si128(a, b); }
// The shuffle list runs from byte 15 down to byte 0: within each lane result byte 0 comes from
// source byte 2 and byte 1 from byte 3, so 0x11223344 becomes 0x33441122.
inline V rot16(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2)); }
inline V rot8(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1)); }
// Rotating by 12 or 7 splits bytes, which a byte shuffle can't do, hence two shifts whose counts
// add up to 32.
inline V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

[[gnu::always_inline]] inline void g(V* v, int a, int b, int c, int d, V x, V y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(exor(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(exor(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(exor(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(exor(v[b], v[c]));
}

// Turns four rows into four columns in place: v[0] ends up with lane 0 of all four inputs, in
// order. Applying it twice restores the original.
inline void transponiere(V* v) {
  V ab01 = _mm_unpacklo_epi32(v[0], v[1]), ab23 = _mm_unpackhi_epi32(v[0], v[1]);
  V cd01 = _mm_unpacklo_epi32(v[2], v[3]), cd23 = _mm_unpackhi_epi32(v[2], v[3]);
  v[0] = _mm_unpacklo_epi64(ab01, cd01);
  v[1] = _mm_unpackhi_epi64(ab01, cd01);
  v[2] = _mm_unpacklo_epi64(ab23, cd23);
  v[3] = _mm_unpackhi_epi64(ab23, cd23);
}

// The rounds unrolled with constant message indices, so the words stay where the compiler
// can schedule them (a loop over the schedule table was measured at half the speed).
template <int R>
inline void runde(V* v, const V* m) {
  constexpr const uint8_t* s = reihenfolge[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  // The first four calls mix the columns of the 4x4 state, these four its diagonals. They read
  // what the columns wrote, so the two groups can't be swapped.
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

inline void runden(V* v, const V* m) {
  runde<0>(v, m);
  runde<1>(v, m);
  runde<2>(v, m);
  runde<3>(v, m);
  runde<4>(v, m);
  runde<5>(v, m);
  runde<6>(v, m);
}

}  // namespace

void hash4_sse41(const uint8_t* const* eingaben, size_t bloecke, const uint32_t schluessel[8], uint64_t zaehler,
                 bool zaehler_steigt, uint8_t flags, uint8_t flags_start, uint8_t flags_ende, uint8_t* aus) {
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(schluessel[i]));
  alignas(16) uint32_t lo[4], hi[4];
  for (int i = 0; i < 4; ++i) {
    // Added in 64 bits before the split, so a carry reaches the high half: from 0xFFFFFFFF, lane 1
    // gets lo 0 and hi 1.
    uint64_t z = zaehler + (zaehler_steigt ? static_cast<uint64_t>(i) : 0);
    lo[i] = static_cast<uint32_t>(z);
    hi[i] = static_cast<uint32_t>(z >> 32);
  }
  const V zaehler_lo = _mm_load_si128(reinterpret_cast<const V*>(lo));
  const V zaehler_hi = _mm_load_si128(reinterpret_cast<const V*>(hi));
  for (size_t b = 0; b < bloecke; ++b) {
    uint32_t f = flags;
    // With a single block both conditions hold and it carries the start and end flags together.
    if (b == 0) f |= flags_start;
    if (b + 1 == bloecke) f |= flags_ende;
    V m[16];
    for (int q = 0; q < 4; ++q)
      for (int i = 0; i < 4; ++i)
        m[4 * q + i] = _mm_loadu_si128(reinterpret_cast<const V*>(eingaben[i] + 64 * b + 16 * q));
    // Each register held 16 consecutive bytes of one input; afterwards m[k] holds message word k
    // of all four.
    for (int q = 0; q < 4; ++q) transponiere(m + 4 * q);
    // The block length is fixed at 64, so every input must supply bloecke full blocks.
    V v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               _mm_set1_epi32(static_cast<int>(iv[0])),
               _mm_set1_epi32(static_cast<int>(iv[1])),
               _mm_set1_epi32(static_cast<int>(iv[2])),
               _mm_set1_epi32(static_cast<int>(iv[3])),
               zaehler_lo,
               zaehler_hi,
               _mm_set1_epi32(64),
               _mm_set1_epi32(static_cast<int>(f))};
    runden(v, m);
    // The folded state is the chaining value the next block starts from, so blocks must run in
    // order.
    for (int i = 0; i < 8; ++i) h[i] = exor(v[i], v[i + 8]);
  }
  // Back from one word per register to one input per register: h[i] gets words 0 to 3 of input i,
  // h[4 + i] words 4 to 7.
  transponiere(h);
  transponiere(h + 4);
  for (int i = 0; i < 4; ++i) {
    // Results lie 32 bytes apart in input order, so aus needs room for 128 bytes; it may be
    // unaligned.
    _mm_storeu_si128(reinterpret_cast<V*>(aus + 32 * i), h[i]);
    _mm_storeu_si128(reinterpret_cast<V*>(aus + 32 * i + 16), h[4 + i]);
  }
}

}  // namespace kivra_blobs::intern
