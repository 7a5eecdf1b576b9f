#pragma once
// Big-endian reading and writing for the wire formats, and the shared frame header.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <kivra_core/einheit.hpp>
#include <kivra_core/frame.hpp>

namespace kivra_core::draht {

inline constexpr size_t rahmenkopf_laenge = 6;

// Reads fields in order; every read past the end fails (Beschaedigt) and leaves the cursor.
class Lesekopf {
 public:
  explicit Lesekopf(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t rest() const { return bytes_.size() - pos_; }

  std::optional<uint8_t> u8() {
    if (rest() < 1) return std::nullopt;
    return bytes_[pos_++];
  }
  std::optional<uint16_t> u16() { return ganzzahl<uint16_t>(); }
  std::optional<uint32_t> u32() { return ganzzahl<uint32_t>(); }
  std::optional<uint64_t> u64() { return ganzzahl<uint64_t>(); }
  std::optional<std::span<const uint8_t>> bytes(size_t n) {
    if (rest() < n) return std::nullopt;
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  template <class T>
  std::optional<T> ganzzahl() {
    if (rest() < sizeof(T)) return std::nullopt;
    T wert = 0;
    // u8 and u16 promote to int before the shift; their 16 or 24 bits stay far from its sign.
    for (size_t i = 0; i < sizeof(T); ++i) wert = static_cast<T>((wert << 8) | bytes_[pos_ + i]);
    pos_ += sizeof(T);
    return wert;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

inline void schreibe_u8(std::vector<uint8_t>& v, uint8_t x) { v.push_back(x); }
inline void schreibe_u16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
inline void schreibe_u32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
inline void schreibe_u64(std::vector<uint8_t>& v, uint64_t x) {
  for (int s = 56; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
inline void schreibe_bytes(std::vector<uint8_t>& v, std::span<const uint8_t> b) {
  v.insert(v.end(), b.begin(), b.end());
}

// A fresh vector with room for exactly header + payload, holding the header.
inline std::vector<uint8_t> neuer_rahmen(uint8_t typ, uint32_t nutzlast) {
  std::vector<uint8_t> v;
  v.reserve(rahmenkopf_laenge + nutzlast);
  schreibe_u8(v, protokollversion);
  schreibe_u8(v, typ);
  schreibe_u32(v, nutzlast);
  return v;
}

inline uint8_t spur_byte(Spur s) { return s == Spur::Bildschirm ? 1 : 2; }
inline std::optional<Spur> spur_aus_byte(uint8_t b) {
  if (b == 1) return Spur::Bildschirm;
  if (b == 2) return Spur::Kamera;
  return std::nullopt;
}

struct Rahmen {
  uint8_t typ;
  std::span<const uint8_t> nutzlast;
};

// The header rules shared by control and media frames, in their order: the version is judged
// from one byte, the length before the payload has arrived.
inline std::variant<BrauchtMehr, FrameFehler, Rahmen> lies_rahmen(std::span<const uint8_t> bytes, uint32_t grenze) {
  if (bytes.empty()) return BrauchtMehr{};
  if (bytes[0] != protokollversion) return FrameFehler::unbekannte_version(bytes[0]);
  if (bytes.size() < rahmenkopf_laenge) return BrauchtMehr{};
  Lesekopf k(bytes.subspan(2, 4));
  uint32_t laenge = *k.u32();
  if (laenge > grenze) return FrameFehler::zu_gross(laenge, grenze);
  if (bytes.size() - rahmenkopf_laenge < laenge) return BrauchtMehr{};
  return Rahmen{bytes[1], bytes.subspan(rahmenkopf_laenge, laenge)};
}

}  // namespace kivra_core::draht
