/*
 * Trims whitespace at both ends of UTF-8 text and returns a view into the input, decoding one code
 * point at a time.
 */
#include <kivra_core/text.hpp>

#include <kivra_laufzeit/utf8.hpp>

#include "zeichen.hpp"

namespace kivra_core {

bool ist_leerraum(char32_t c) { return zeichen::ist_leerraum(c); }

char32_t zeichen_ab(std::string_view s, size_t i, size_t& laenge) {
  return kivra_laufzeit::utf8::nachsichtig_ab(s, i, laenge);
}

namespace {
// Start of the code point that ends just before position ende.
size_t zeichen_vor(std::string_view s, size_t ende) {
  // Needs ende above 0. Three steps back suffice, as a UTF-8 character has at most four bytes.
  size_t i = ende - 1;
  for (size_t schritte = 0; i > 0 && schritte < 3 && (static_cast<unsigned char>(s[i]) >> 6) == 2; ++schritte) --i;
  return i;
}
}  // namespace

std::string_view trimme_leerraum(std::string_view s) {
  size_t anfang = 0;
  while (anfang < s.size()) {
    size_t n;
    if (!ist_leerraum(zeichen_ab(s, anfang, n))) break;
    anfang += n;
  }
  size_t ende = s.size();
  while (ende > anfang) {
    size_t start = zeichen_vor(s, ende);
    size_t n;
    char32_t c = zeichen_ab(s, start, n);
    // The character must end exactly at ende; otherwise stray bytes follow it and trimming stops.
    if (start + n != ende || !ist_leerraum(c)) break;
    ende = start;
  }
  return s.substr(anfang, ende - anfang);
}

}  // namespace kivra_core
