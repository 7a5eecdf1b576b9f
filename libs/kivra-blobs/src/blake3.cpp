/*
 * Computes BLAKE3 hashes and subtree chaining values, incrementally or in batches. Blake3 takes
 * input through dazu, sends whole chunks and groups to hash_viele, and keeps finished subtrees on
 * a stack that schiebe merges. The last chunk stays open until fertig or fertig_cv, because only
 * then is it known whether the final compression is the root. hash_viele picks the kernel width
 * from one process-wide atomic level, set from the CPU on first use and changeable through
 * setze_blake3_stufe.
 */
#include "kivra_blobs/blake3.hpp"

#include <kivra_p2p/identitaet.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "blake3_intern.hpp"

static_assert(std::endian::native == std::endian::little, "words are read in machine order");

namespace kivra_blobs {
namespace intern {

namespace {
// n must lie between 1 and 31; 0 would shift by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// Fills v with the chaining value, four constants, the split counter, length and flags, then runs
// seven rounds. In each round the first four g calls mix the columns of the 4x4 state and the last
// four its diagonals. Callers do the final xor themselves.
inline void kern(uint32_t v[16], const uint32_t cv[8], const uint8_t block[64], uint8_t laenge, uint64_t zaehler,
                 uint8_t flags) {
  uint32_t m[16];
  std::memcpy(m, block, 64);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = iv[i];
  v[12] = static_cast<uint32_t>(zaehler);
  v[13] = static_cast<uint32_t>(zaehler >> 32);
  v[14] = laenge;
  v[15] = flags;
  for (int r = 0; r < 7; ++r) {
    const uint8_t* s = reihenfolge[r];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}
}  // namespace

// aus must not overlap cv: aus[i] is written before cv[i] is read for the upper half.
void komprimiere(const uint32_t cv[8], const uint8_t block[64], uint8_t laenge, uint64_t zaehler, uint8_t flags,
                 uint32_t aus[16]) {
  uint32_t v[16];
  kern(v, cv, block, laenge, zaehler, flags);
  for (int i = 0; i < 8; ++i) {
    aus[i] = v[i] ^ v[i + 8];
    aus[i + 8] = v[i + 8] ^ cv[i];
  }
}

// Updating cv in place works because kern has copied it into v before the result is written.
void komprimiere_cv(uint32_t cv[8], const uint8_t block[64], uint8_t laenge, uint64_t zaehler, uint8_t flags) {
  uint32_t v[16];
  kern(v, cv, block, laenge, zaehler, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void hash_viele_portabel(const uint8_t* const* eingaben, size_t n, size_t bloecke, const uint32_t schluessel[8],
                         uint64_t zaehler, bool zaehler_steigt, uint8_t flags, uint8_t flags_start, uint8_t flags_ende,
                         uint8_t* aus) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cv[8];
    std::memcpy(cv, schluessel, 32);
    for (size_t b = 0; b < bloecke; ++b) {
      uint8_t f = flags;
      if (b == 0) f |= flags_start;
      // An input of a single block gets both the start and the end flags.
      if (b + 1 == bloecke) f |= flags_ende;
      komprimiere_cv(cv, eingaben[i] + 64 * b, 64, zaehler + (zaehler_steigt ? i : 0), f);
    }
    std::memcpy(aus + 32 * i, cv, 32);
  }
}

namespace {
// Tests the widest set first, so the first hit is the best level.
Blake3Stufe beste_stufe() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Blake3Stufe::Avx512;
  if (__builtin_cpu_supports("avx2")) return Blake3Stufe::Avx2;
  if (__builtin_cpu_supports("sse4.1")) return Blake3Stufe::Sse41;
  return Blake3Stufe::Portabel;
}
std::atomic<Blake3Stufe>& stufe() {
  static std::atomic<Blake3Stufe> s{beste_stufe()};
  return s;
}
}  // namespace

void hash_viele(const uint8_t* const* eingaben, size_t n, size_t bloecke, const uint32_t schluessel[8],
                uint64_t zaehler, bool zaehler_steigt, uint8_t flags, uint8_t flags_start, uint8_t flags_ende,
                uint8_t* aus) {
  // Read once, so a level change from another thread cannot take effect in the middle of a batch.
  // Relaxed order suffices because the value guards no other data.
  const Blake3Stufe s = stufe().load(std::memory_order_relaxed);
  if (s == Blake3Stufe::Avx512) {
    while (n >= 16) {
      hash16_avx512(eingaben, bloecke, schluessel, zaehler, zaehler_steigt, flags, flags_start, flags_ende, aus);
      eingaben += 16, n -= 16, aus += 16 * 32;
      if (zaehler_steigt) zaehler += 16;
    }
  }
  // Wider levels fall through to the narrower kernels for the remainder: at Avx512, 31 inputs run
  // as 16 + 8 + 4, and the portable loop takes the last 3. Avx512 therefore relies on AVX2 and
  // SSE4.1 being present as well.
  if (s == Blake3Stufe::Avx512 || s == Blake3Stufe::Avx2) {
    while (n >= 8) {
      hash8_avx2(eingaben, bloecke, schluessel, zaehler, zaehler_steigt, flags, flags_start, flags_ende, aus);
      eingaben += 8, n -= 8, aus += 8 * 32;
      if (zaehler_steigt) zaehler += 8;
    }
  }
  if (s != Blake3Stufe::Portabel) {
    while (n >= 4) {
      hash4_sse41(eingaben, bloecke, schluessel, zaehler, zaehler_steigt, flags, flags_start, flags_ende, aus);
      eingaben += 4, n -= 4, aus += 4 * 32;
      if (zaehler_steigt) zaehler += 4;
    }
  }
  hash_viele_portabel(eingaben, n, bloecke, schluessel, zaehler, zaehler_steigt, flags, flags_start, flags_ende, aus);
}

}  // namespace intern

using namespace intern;

Blake3Stufe blake3_stufe() { return intern::stufe().load(); }

std::string_view blake3_stufen_name(Blake3Stufe s) {
  switch (s) {
    case Blake3Stufe::Portabel: return "portabel";
    case Blake3Stufe::Sse41: return "sse4.1";
    case Blake3Stufe::Avx2: return "avx2";
    case Blake3Stufe::Avx512: return "avx512";
  }
  return "?";
}

// Returns false and leaves the level unchanged if the CPU lacks the instruction set. Portabel is
// accepted on every CPU.
bool setze_blake3_stufe(Blake3Stufe s) {
  __builtin_cpu_init();
  if (s == Blake3Stufe::Avx512 && !__builtin_cpu_supports("avx512f")) return false;
  if (s == Blake3Stufe::Avx2 && !__builtin_cpu_supports("avx2")) return false;
  if (s == Blake3Stufe::Sse41 && !__builtin_cpu_supports("sse4.1")) return false;
  intern::stufe().store(s);
  return true;
}

namespace {

Hash als_bytes(const uint32_t w[8]) {
  Hash h;
  std::memcpy(h.data(), w, 32);
  return h;
}

}  // namespace

namespace intern {
// Chaining values of up to 16 aligned groups of 16 whole chunks: all chunks side by side,
// then the four parent levels, each level of all groups in one batch. One group at a time
// left a third of the time in the narrow top levels.
void volle_gruppen_cvs(const uint8_t* daten, size_t gruppen, uint64_t erste_gruppe, uint8_t* aus) {
  constexpr size_t hoechstens = 16 * gruppe_chunks;
  alignas(64) uint8_t cvs[hoechstens * 32];
  alignas(64) uint8_t naechste[hoechstens / 2 * 32];
  const uint8_t* zeiger[hoechstens];
  size_t n = gruppen * gruppe_chunks;
  for (size_t i = 0; i < n; ++i) zeiger[i] = daten + i * chunk_bytes;
  // Chunk counters are absolute: group 3 starts at chunk 48. The position is thus part of each
  // chunk's value.
  hash_viele(zeiger, n, chunk_bytes / 64, iv, erste_gruppe * gruppe_chunks, true, 0, chunk_start, chunk_ende, cvs);
  // a group's 16 values pair up among themselves at every level, so groups never mix
  for (n /= 2; n >= gruppen; n /= 2) {
    // Two neighbouring 32-byte values already form one 64-byte parent block, so pointers into cvs
    // are enough. For two groups, 32 chunk values shrink to 16, 8, 4 and then 2.
    for (size_t i = 0; i < n; ++i) zeiger[i] = cvs + 64 * i;
    hash_viele(zeiger, n, 1, iv, 0, false, eltern, 0, 0, naechste);
    std::memcpy(cvs, naechste, n * 32);
    if (n == gruppen) break;
  }
  std::memcpy(aus, cvs, gruppen * 32);
}
}  // namespace intern

namespace {

// Both children are copied into block before aus is written, so aus may be the same array as
// either child; schiebe depends on this.
void eltern_komprimiere(const uint32_t links[8], const uint32_t rechts[8], uint8_t flags, uint32_t aus[8]) {
  uint8_t block[64];
  std::memcpy(block, links, 32);
  std::memcpy(block + 32, rechts, 32);
  std::memcpy(aus, iv, 32);
  komprimiere_cv(aus, block, 64, 0, eltern | flags);
}

}  // namespace

// Inputs of a compression that has not run yet. Holding it back lets the caller choose between
// root output and a chaining value.
struct Blake3::Ausgabe {
  uint32_t cv[8];
  uint8_t block[64];
  uint8_t laenge;
  uint64_t zaehler;
  uint8_t flags;

  void verkette(uint32_t aus[8], uint8_t extra) const {
    std::memcpy(aus, cv, 32);
    komprimiere_cv(aus, block, laenge, zaehler, flags | extra);
  }
};

// Adds a finished subtree of 2^ebene chunks; chunks_danach counts the chunks including it, from
// this hasher's start. Each trailing zero bit above ebene is one merge: 8 chunks at level 0 merge
// three times, 48 at level 4 give t = 3 and merge none. chunks_danach must be a nonzero multiple
// of 2^ebene, or the loop miscounts or does not end.
void Blake3::schiebe(const uint32_t cv[8], unsigned ebene, uint64_t chunks_danach) {
  uint32_t neu[8];
  std::memcpy(neu, cv, 32);
  // The stack holds one subtree per set bit of the chunk count; merge while the count is even.
  uint64_t t = chunks_danach >> ebene;
  while ((t & 1) == 0) {
    --stapel_tiefe_;
    eltern_komprimiere(cv_stapel_[stapel_tiefe_], neu, 0, neu);
    t >>= 1;
  }
  std::memcpy(cv_stapel_[stapel_tiefe_++], neu, 32);
}

// The caller must not pass more than the current chunk can still take; chunk limits are not
// checked here.
void Blake3::chunk_dazu(const uint8_t* daten, size_t n) {
  while (n > 0) {
    if (block_laenge_ == 64) {
      // a full block is compressed only once more input shows it is not the chunk's last
      komprimiere_cv(chunk_cv_, block_, 64, zaehler_, bloecke_fertig_ == 0 ? chunk_start : 0);
      ++bloecke_fertig_;
      block_laenge_ = 0;
    }
    size_t nimm = std::min<size_t>(64 - block_laenge_, n);
    std::memcpy(block_ + block_laenge_, daten, nimm);
    block_laenge_ = static_cast<uint8_t>(block_laenge_ + nimm);
    daten += nimm;
    n -= nimm;
  }
}

void Blake3::dazu(std::span<const uint8_t> eingabe) {
  const uint8_t* p = eingabe.data();
  size_t n = eingabe.size();
  while (n > 0) {
    size_t im_chunk = size_t{bloecke_fertig_} * 64 + block_laenge_;
    // A full chunk is closed only when more input has arrived, so it cannot be the root. Its
    // earlier blocks are already in chunk_cv_, which is why only the end flag is added.
    if (im_chunk == chunk_bytes) {
      uint32_t cv[8];
      std::memcpy(cv, chunk_cv_, 32);
      komprimiere_cv(cv, block_, 64, zaehler_, chunk_ende);
      // The stack counts from start_, while the compressions use the absolute zaehler_. A hasher
      // that starts in mid-file still builds its own subtree from an empty stack.
      schiebe(cv, 0, zaehler_ + 1 - start_);
      ++zaehler_;
      std::memcpy(chunk_cv_, iv, 32);
      block_laenge_ = 0;
      bloecke_fertig_ = 0;
      im_chunk = 0;
    }
    if (im_chunk == 0 && n > chunk_bytes) {
      // Whole chunks straight from the input; at least one byte stays back, so the last
      // chunk is never finished as a non-root.
      const uint64_t relativ = zaehler_ - start_;
      // Both positions must be on a group boundary: the relative one so that a 16-chunk subtree
      // fits the stack, the absolute one because volle_gruppen_cvs takes a group number. With
      // 40000 bytes at a boundary, 2 groups go here, then 7 chunks below, and 64 bytes stay for
      // chunk_dazu.
      if (relativ % gruppe_chunks == 0 && zaehler_ % gruppe_chunks == 0 && n > gruppe_bytes) {
        size_t k = std::min<size_t>((n - 1) / gruppe_bytes, 16);
        alignas(32) uint8_t cvs[16 * 32];
        volle_gruppen_cvs(p, k, zaehler_ / gruppe_chunks, cvs);
        for (size_t i = 0; i < k; ++i) {
          uint32_t cv[8];
          std::memcpy(cv, cvs + 32 * i, 32);
          // Level 4 because a group is 2^4 chunks.
          schiebe(cv, 4, relativ + (i + 1) * gruppe_chunks);
        }
        zaehler_ += k * gruppe_chunks;
        p += k * gruppe_bytes;
        n -= k * gruppe_bytes;
        continue;
      }
      // Stops at the next group boundary so that the following pass can use the group path: at
      // relative chunk 5, at most 11 are taken. This also bounds the arrays below.
      size_t k = std::min<size_t>((n - 1) / chunk_bytes, gruppe_chunks - relativ % gruppe_chunks);
      const uint8_t* zeiger[gruppe_chunks];
      alignas(32) uint8_t cvs[gruppe_chunks * 32];
      for (size_t i = 0; i < k; ++i) zeiger[i] = p + i * chunk_bytes;
      hash_viele(zeiger, k, chunk_bytes / 64, iv, zaehler_, true, 0, chunk_start, chunk_ende, cvs);
      for (size_t i = 0; i < k; ++i) {
        uint32_t cv[8];
        std::memcpy(cv, cvs + 32 * i, 32);
        schiebe(cv, 0, relativ + i + 1);
      }
      zaehler_ += k;
      p += k * chunk_bytes;
      n -= k * chunk_bytes;
      continue;
    }
    size_t nimm = std::min(n, chunk_bytes - im_chunk);
    chunk_dazu(p, nimm);
    p += nimm;
    n -= nimm;
  }
}

Blake3::Ausgabe Blake3::ausgabe() const {
  Ausgabe a;
  std::memcpy(a.cv, chunk_cv_, 32);
  std::memcpy(a.block, block_, 64);
  // block_ may still hold bytes of the previous block beyond block_laenge_; the padding must be
  // zero.
  std::memset(a.block + block_laenge_, 0, 64 - block_laenge_);
  a.laenge = block_laenge_;
  a.zaehler = zaehler_;
  a.flags = static_cast<uint8_t>((bloecke_fertig_ == 0 ? chunk_start : 0) | chunk_ende);
  // Folds from the top of the stack, the nearest subtree, down to the largest on the left. The
  // running result becomes the right child each time, and the last parent is left uncompressed.
  // The hasher itself is unchanged, so more input may follow.
  for (unsigned i = stapel_tiefe_; i-- > 0;) {
    uint32_t rechts[8];
    a.verkette(rechts, 0);
    std::memcpy(a.block, cv_stapel_[i], 32);
    std::memcpy(a.block + 32, rechts, 32);
    std::memcpy(a.cv, iv, 32);
    a.laenge = 64;
    a.zaehler = 0;
    a.flags = eltern;
  }
  return a;
}

Hash Blake3::fertig() const {
  Ausgabe a = ausgabe();
  uint32_t w[8];
  std::memcpy(w, a.cv, 32);
  // The root compression uses counter 0, whatever chunk the hasher started at.
  komprimiere_cv(w, a.block, a.laenge, 0, a.flags | wurzel);
  return als_bytes(w);
}

// Without the root flag, the result can serve as a child in a larger tree, and it differs from
// fertig for the same input.
Hash Blake3::fertig_cv() const {
  uint32_t w[8];
  ausgabe().verkette(w, 0);
  return als_bytes(w);
}

Hash blake3(std::span<const uint8_t> daten) {
  Blake3 h;
  h.dazu(daten);
  return h.fertig();
}

// A full group takes the batch path; a shorter one is streamed with the counter set to the group's
// first chunk. Both give the value this position has in the whole tree.
Hash gruppen_cv(std::span<const uint8_t> daten, uint64_t gruppe) {
  if (daten.size() == gruppe_bytes) {
    Hash h;
    volle_gruppen_cvs(daten.data(), 1, gruppe, h.data());
    return h;
  }
  Blake3 h(gruppe * gruppe_chunks);
  h.dazu(daten);
  return h.fertig_cv();
}

// ist_wurzel may be true only for the topmost pair; the flag changes the result.
Hash eltern_cv(const Hash& links, const Hash& rechts, bool ist_wurzel) {
  uint32_t l[8], r[8], aus[8];
  std::memcpy(l, links.data(), 32);
  std::memcpy(r, rechts.data(), 32);
  eltern_komprimiere(l, r, ist_wurzel ? wurzel : 0, aus);
  return als_bytes(aus);
}

// Hashes and device ids share one hex form.
std::string als_hex(const Hash& h) { return kivra_p2p::als_hex(h); }

std::optional<Hash> hash_aus_hex(std::string_view text) { return kivra_p2p::id_aus_hex(text); }

}  // namespace kivra_blobs
