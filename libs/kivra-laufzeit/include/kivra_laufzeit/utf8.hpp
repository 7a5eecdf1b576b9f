#pragma once
// UTF-8, checked once for the whole program: text from the wire, from collections and from the
// file system (Linux names are bytes) goes through these.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivra_laufzeit::utf8 {

// Length of the strict UTF-8 sequence at text[pos], 0 when none starts there. Strict: no
// overlong forms, no surrogates, nothing above U+10FFFF; NUL is a character like any other.
size_t laenge(std::string_view text, size_t pos);
bool gueltig(std::string_view text);
// The scalar value at `pos` (advanced past it), or nothing for a byte that does not start a
// strict sequence (then `pos` moves one byte on).
std::optional<char32_t> naechstes(std::string_view text, size_t& pos);
// Invalid bytes become U+FFFD, one per byte.
std::string ersetzt(std::string_view text);

// Lenient decoder for text that is only looked at (white space at the ends of what users paste),
// never passed on: any lead byte with its continuation bytes decodes, overlong forms, surrogates
// and values up to U+1FFFFF included; a byte that starts no such sequence reads as U+FFFD of
// length 1.
char32_t nachsichtig_ab(std::string_view text, size_t pos, size_t& laenge);

}  // namespace kivra_laufzeit::utf8
