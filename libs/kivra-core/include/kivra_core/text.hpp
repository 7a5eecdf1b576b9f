#pragma once
// Unicode white space as users type and paste it (the White_Space property).

#include <string_view>

namespace kivra_core {

bool ist_leerraum(char32_t zeichen);
// The code point at position i of UTF-8 text and its length; an invalid byte counts as one
// non-space character (U+FFFD).
char32_t zeichen_ab(std::string_view text, size_t i, size_t& laenge);
// Removes Unicode white space from both ends.
std::string_view trimme_leerraum(std::string_view text);

}  // namespace kivra_core
