#pragma once
// BLAKE3 (default, unkeyed mode) with 32-byte output, plus the tree pieces that
// verified streaming needs: chaining values of 16 KiB chunk groups and parent nodes.
// The compression runs portable, with SSE4.1, AVX2 or AVX-512, chosen once at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivra_blobs {

using Hash = std::array<uint8_t, 32>;

inline constexpr size_t chunk_bytes = 1024;
inline constexpr size_t gruppe_chunks = 16;
inline constexpr size_t gruppe_bytes = chunk_bytes * gruppe_chunks;  // 16 KiB

// Incremental hasher. `erster_chunk` lets it hash a subtree that starts at that chunk
// index (a multiple of its size); `fertig_cv` then gives the subtree's chaining value.
class Blake3 {
 public:
  Blake3() = default;
  explicit Blake3(uint64_t erster_chunk) : zaehler_(erster_chunk), start_(erster_chunk) {}

  void dazu(std::span<const uint8_t> daten);
  // Root hash of everything fed in; the hasher stays usable.
  Hash fertig() const;
  // Chaining value (non-root) of the subtree fed in.
  Hash fertig_cv() const;

 private:
  void schiebe(const uint32_t cv[8], unsigned ebene, uint64_t chunks_danach);
  void chunk_dazu(const uint8_t* daten, size_t n);
  struct Ausgabe;
  Ausgabe ausgabe() const;

  uint32_t cv_stapel_[54][8]{};
  unsigned stapel_tiefe_ = 0;
  // state of the chunk being filled
  uint32_t chunk_cv_[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                           0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
  uint8_t block_[64]{};
  uint8_t block_laenge_ = 0;
  uint8_t bloecke_fertig_ = 0;
  uint64_t zaehler_ = 0;  // index of the chunk being filled
  uint64_t start_ = 0;
};

Hash blake3(std::span<const uint8_t> daten);

// Chaining value (non-root) of one chunk group: up to 16 KiB starting at group index `gruppe`.
Hash gruppen_cv(std::span<const uint8_t> daten, uint64_t gruppe);
// A parent node over two chaining values; `wurzel` for the tree's root.
Hash eltern_cv(const Hash& links, const Hash& rechts, bool wurzel);
// Number of chunk groups of a blob of the given size (at least 1).
inline uint64_t gruppen_anzahl(uint64_t groesse) {
  return groesse == 0 ? 1 : (groesse + gruppe_bytes - 1) / gruppe_bytes;
}

std::string als_hex(const Hash& h);
std::optional<Hash> hash_aus_hex(std::string_view text);

enum class Blake3Stufe { Portabel, Sse41, Avx2, Avx512 };
// The implementation in use; tests switch it to compare every one against the portable code.
Blake3Stufe blake3_stufe();
std::string_view blake3_stufen_name(Blake3Stufe s);
// False (and nothing changes) when the CPU lacks the instructions.
bool setze_blake3_stufe(Blake3Stufe s);

}  // namespace kivra_blobs
