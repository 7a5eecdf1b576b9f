#pragma once
// Compression function and the batch kernels behind the hasher. The SIMD kernels live in
// their own files, built with -msse4.1 / -mavx2, and are only called after the CPU check.

#include <cstddef>
#include <cstdint>

namespace kivra_blobs::intern {

inline constexpr uint32_t iv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                   0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
inline constexpr uint8_t chunk_start = 1, chunk_ende = 2, eltern = 4, wurzel = 8;

// Message word order of round r: the message permutation applied r times.
inline constexpr uint8_t reihenfolge[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13}};

// Full 16-word output of one compression.
void komprimiere(const uint32_t cv[8], const uint8_t block[64], uint8_t laenge, uint64_t zaehler, uint8_t flags,
                 uint32_t aus[16]);
// cv := first 8 words of the compression.
void komprimiere_cv(uint32_t cv[8], const uint8_t block[64], uint8_t laenge, uint64_t zaehler, uint8_t flags);

// n inputs of `bloecke` whole 64-byte blocks each; writes n chaining values (32 bytes each,
// little-endian) to `aus`. Input i uses counter `zaehler + i` when `zaehler_steigt`.
// flags_start goes onto the first block of every input, flags_ende onto the last.
using HashViele = void (*)(const uint8_t* const* eingaben, size_t n, size_t bloecke, const uint32_t schluessel[8],
                           uint64_t zaehler, bool zaehler_steigt, uint8_t flags, uint8_t flags_start,
                           uint8_t flags_ende, uint8_t* aus);

void hash_viele_portabel(const uint8_t* const* eingaben, size_t n, size_t bloecke, const uint32_t schluessel[8],
                         uint64_t zaehler, bool zaehler_steigt, uint8_t flags, uint8_t flags_start, uint8_t flags_ende,
                         uint8_t* aus);
// Exactly 4 inputs.
void hash4_sse41(const uint8_t* const* eingaben, size_t bloecke, const uint32_t schluessel[8], uint64_t zaehler,
                 bool zaehler_steigt, uint8_t flags, uint8_t flags_start, uint8_t flags_ende, uint8_t* aus);
// Exactly 8 inputs.
void hash8_avx2(const uint8_t* const* eingaben, size_t bloecke, const uint32_t schluessel[8], uint64_t zaehler,
                bool zaehler_steigt, uint8_t flags, uint8_t flags_start, uint8_t flags_ende, uint8_t* aus);

// Exactly 16 inputs.
void hash16_avx512(const uint8_t* const* eingaben, size_t bloecke, const uint32_t schluessel[8], uint64_t zaehler,
                   bool zaehler_steigt, uint8_t flags, uint8_t flags_start, uint8_t flags_ende, uint8_t* aus);

// Dispatching batch: as wide as the chosen implementation allows.
void hash_viele(const uint8_t* const* eingaben, size_t n, size_t bloecke, const uint32_t schluessel[8],
                uint64_t zaehler, bool zaehler_steigt, uint8_t flags, uint8_t flags_start, uint8_t flags_ende,
                uint8_t* aus);

// Chaining values of `gruppen` (1 to 16) whole, aligned 16 KiB groups, 32 bytes each.
void volle_gruppen_cvs(const uint8_t* daten, size_t gruppen, uint64_t erste_gruppe, uint8_t* aus);

}  // namespace kivra_blobs::intern
