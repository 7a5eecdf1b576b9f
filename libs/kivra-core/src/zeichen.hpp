#pragma once
// Walking UTF-8 text by Unicode scalar values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivra_core::zeichen {

// The next scalar value at `pos` (advanced past it), or nothing for a byte that does not start
// a strict UTF-8 sequence (then `pos` moves one byte on).
inline std::optional<char32_t> naechstes(std::string_view s, size_t& pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  size_t n;
  char32_t wert;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    wert = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    wert = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    wert = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (s.size() - pos < n || b(pos + 1) < lo || b(pos + 1) > hi) {
    ++pos;
    return std::nullopt;
  }
  for (size_t k = 1; k < n; ++k) {
    if (b(pos + k) < 0x80 || b(pos + k) > 0xBF) {
      ++pos;
      return std::nullopt;
    }
    wert = (wert << 6) | (b(pos + k) & 0x3F);
  }
  pos += n;
  return wert;
}

inline void haenge_an(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The Unicode White_Space property.
inline bool ist_leerraum(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace kivra_core::zeichen
