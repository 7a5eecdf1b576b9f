#pragma once
// UTF-8 checks for names that come from the file system (Linux names are bytes).

#include <string>
#include <string_view>

namespace kivra_ordner::detail {

// Length of the valid UTF-8 sequence at text[i], 0 when it is not valid there.
inline size_t utf8_laenge(std::string_view t, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  char32_t z;
  if ((c & 0xE0) == 0xC0) n = 2, z = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, z = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, z = c & 0x07;
  else return 0;
  if (i + n > t.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    z = (z << 6) | (b(i + k) & 0x3F);
  }
  // overlong forms, surrogates and values above U+10FFFF are not text
  if ((n == 2 && z < 0x80) || (n == 3 && z < 0x800) || (n == 4 && z < 0x10000) || z > 0x10FFFF ||
      (z >= 0xD800 && z <= 0xDFFF))
    return 0;
  return n;
}

// Invalid bytes become U+FFFD, one per byte.
inline std::string utf8_ersetzt(std::string_view t) {
  std::string aus;
  aus.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    size_t n = utf8_laenge(t, i);
    if (n) {
      aus.append(t.substr(i, n));
      i += n;
    } else {
      aus += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return aus;
}

}  // namespace kivra_ordner::detail
