// Eight inputs side by side, one 32-bit lane each. Built with -mavx2; reached only through
// the dispatcher after the CPU check. Uses nothing inline from shared headers, so no
// AVX2 copy of a common function can leak into the rest of the program.

#include <immintrin.h>

#include "blake3_intern.hpp"

namespace kivra_blobs::intern {
namespace {

using V = __m256i;

inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V exor(V a, V b) { return _mm256_xor_si256(a, b); }
// Rotates right by 16 by moving whole bytes: 0xAABBCCDD becomes 0xCCDDAABB. The arguments run from
// the highest byte down, and the pattern appears twice because the shuffle works within each
// 128-bit half.
inline V rot16(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9,
                                                8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// Same method for 8 bits: 0xAABBCCDD becomes 0xDDAABBCC.
inline V rot8(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8,
                                                11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
// 12 and 7 are not whole bytes, and AVX2 has no 32-bit rotate, so two shifts are joined; their
// counts must add up to 32.
inline V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
inline V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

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

// Row i (the 8 words of lane i) becomes column i.
inline void transponiere(V* v) {
  // In the names, letters stand for the input rows and digits for the words held: ab0145 has words
  // 0, 1, 4 and 5 of rows a and b. The unpacks work within 128-bit halves, which is why words 0
  // and 4 travel together until the last step.
  V ab0145 = _mm256_unpacklo_epi32(v[0], v[1]), ab2367 = _mm256_unpackhi_epi32(v[0], v[1]);
  V cd0145 = _mm256_unpacklo_epi32(v[2], v[3]), cd2367 = _mm256_unpackhi_epi32(v[2], v[3]);
  V ef0145 = _mm256_unpacklo_epi32(v[4], v[5]), ef2367 = _mm256_unpackhi_epi32(v[4], v[5]);
  V gh0145 = _mm256_unpacklo_epi32(v[6], v[7]), gh2367 = _mm256_unpackhi_epi32(v[6], v[7]);
  V abcd04 = _mm256_unpacklo_epi64(ab0145, cd0145), abcd15 = _mm256_unpackhi_epi64(ab0145, cd0145);
  V abcd26 = _mm256_unpacklo_epi64(ab2367, cd2367), abcd37 = _mm256_unpackhi_epi64(ab2367, cd2367);
  V efgh04 = _mm256_unpacklo_epi64(ef0145, gh0145), efgh15 = _mm256_unpackhi_epi64(ef0145, gh0145);
  V efgh26 = _mm256_unpacklo_epi64(ef2367, gh2367), efgh37 = _mm256_unpackhi_epi64(ef2367, gh2367);
  // 0x20 joins the two low halves and 0x31 the two high halves, so abcd04 and efgh04 yield word 0
  // of all eight rows, then word 4.
  v[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
  v[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
  v[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
  v[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
  v[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
  v[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
  v[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
  v[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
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

// Runs eight equally long inputs in step; reads bloecke * 64 bytes from each and writes 256 bytes
// to aus.
void hash8_avx2(const uint8_t* const* eingaben, size_t bloecke, const uint32_t schluessel[8], uint64_t zaehler,
                bool zaehler_steigt, uint8_t flags, uint8_t flags_start, uint8_t flags_ende, uint8_t* aus) {
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(schluessel[i]));
  alignas(32) uint32_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    // The sum is formed in 64 bits before the split, so the carry reaches the high word: from
    // 0xFFFFFFFF, lane 1 gets lo 0 and hi 1.
    uint64_t z = zaehler + (zaehler_steigt ? static_cast<uint64_t>(i) : 0);
    lo[i] = static_cast<uint32_t>(z);
    hi[i] = static_cast<uint32_t>(z >> 32);
  }
  const V zaehler_lo = _mm256_load_si256(reinterpret_cast<const V*>(lo));
  const V zaehler_hi = _mm256_load_si256(reinterpret_cast<const V*>(hi));
  // Every block counts as full; an input ending in a shorter block cannot be hashed here.
  const V laenge = _mm256_set1_epi32(64);
  for (size_t b = 0; b < bloecke; ++b) {
    uint32_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == bloecke) f |= flags_ende;
    V m[16];
    // Each 64-byte block is loaded as two halves, words 0 to 7 into m[i] and 8 to 15 into m[8 +
    // i]. After the two transposes, m[w] holds word w of all eight inputs. The loads are
    // unaligned, so inputs may start at any address.
    for (int i = 0; i < 8; ++i) {
      m[i] = _mm256_loadu_si256(reinterpret_cast<const V*>(eingaben[i] + 64 * b));
      m[8 + i] = _mm256_loadu_si256(reinterpret_cast<const V*>(eingaben[i] + 64 * b + 32));
    }
    transponiere(m);
    transponiere(m + 8);
    V v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               _mm256_set1_epi32(static_cast<int>(iv[0])),
               _mm256_set1_epi32(static_cast<int>(iv[1])),
               _mm256_set1_epi32(static_cast<int>(iv[2])),
               _mm256_set1_epi32(static_cast<int>(iv[3])),
               zaehler_lo,
               zaehler_hi,
               laenge,
               _mm256_set1_epi32(static_cast<int>(f))};
    runden(v, m);
    // The xor of both state halves is the chaining value that the next block starts from.
    for (int i = 0; i < 8; ++i) h[i] = exor(v[i], v[i + 8]);
  }
  // Until here h[i] holds word i of all lanes. Transposing turns each register into one input's
  // complete 32-byte value, stored in input order.
  transponiere(h);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<V*>(aus + 32 * i), h[i]);
}

}  // namespace kivra_blobs::intern
