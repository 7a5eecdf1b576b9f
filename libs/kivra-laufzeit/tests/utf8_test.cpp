/*
 * Runs a table of byte strings through the strict check, the strict decoder, the lenient decoder
 * and the replacement, and compares each result with the row's expected one. The rows sit on both
 * sides of each limit: shortest and longest forms, surrogates, the top of the code range, and cut
 * or stray bytes. Nothing is shared between rows, so a new edge case needs only a new row.
 */
#include <gtest/gtest.h>

#include <kivra_laufzeit/utf8.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>

using namespace kivra_laufzeit;

// The edges every reader of outside text relies on: the strict check, its decoder and its
// replacement agree, and the lenient decoder keeps what it was written for.
TEST(Utf8, strikt_und_nachsichtig_an_den_raendern) {
  struct Fall {
    std::string text;
    // Judges the whole text, while erstes looks only at position 0: C3 A4 C3 is invalid, yet its
    // first character decodes to E4.
    bool gueltig;
    std::optional<char32_t> erstes;  // strict decoder at 0
    char32_t nachsichtig;            // lenient decoder at 0
    // Bytes the lenient decoder consumed. C0 A0 gives 2, since both bytes form the value 0x20; a
    // sequence it cannot read gives U+FFFD and 1.
    size_t nachsichtig_laenge;
    std::string ersetzt;
  };
  // U+FFFD encoded in UTF-8. The replacement writes one for each refused byte, not one per broken
  // sequence, so E2 82 becomes two.
  const std::string fffd = "\xEF\xBF\xBD";
  const Fall faelle[] = {
      {std::string("\0", 1), true, 0, 0, 1, std::string("\0", 1)},
      {"a", true, U'a', U'a', 1, "a"},
      {"\xC2\x80", true, 0x80, 0x80, 2, "\xC2\x80"},
      {"\xDF\xBF", true, 0x7FF, 0x7FF, 2, "\xDF\xBF"},
      {"\xE0\xA0\x80", true, 0x800, 0x800, 3, "\xE0\xA0\x80"},
      {"\xED\x9F\xBF", true, 0xD7FF, 0xD7FF, 3, "\xED\x9F\xBF"},
      {"\xEE\x80\x80", true, 0xE000, 0xE000, 3, "\xEE\x80\x80"},
      {"\xEF\xBF\xBF", true, 0xFFFF, 0xFFFF, 3, "\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80", true, 0x10000, 0x10000, 4, "\xF0\x90\x80\x80"},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 0x10FFFF, 4, "\xF4\x8F\xBF\xBF"},
      // overlong forms: refused, but the lenient decoder reads their value
      {"\xC0\xA0", false, std::nullopt, 0x20, 2, fffd + fffd},
      {"\xC1\xBF", false, std::nullopt, 0x7F, 2, fffd + fffd},
      {"\xE0\x9F\xBF", false, std::nullopt, 0x7FF, 3, fffd + fffd + fffd},
      {"\xF0\x8F\xBF\xBF", false, std::nullopt, 0xFFFF, 4, fffd + fffd + fffd + fffd},
      // surrogates and values above U+10FFFF
      {"\xED\xA0\x80", false, std::nullopt, 0xD800, 3, fffd + fffd + fffd},
      {"\xED\xBF\xBF", false, std::nullopt, 0xDFFF, 3, fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", false, std::nullopt, 0x110000, 4, fffd + fffd + fffd + fffd},
      {"\xF7\xBF\xBF\xBF", false, std::nullopt, 0x1FFFFF, 4, fffd + fffd + fffd + fffd},
      {"\xF8\x88\x80\x80\x80", false, std::nullopt, 0xFFFD, 1, fffd + fffd + fffd + fffd + fffd},
      {"\xFF", false, std::nullopt, 0xFFFD, 1, fffd},
      // broken sequences
      {"\x80", false, std::nullopt, 0xFFFD, 1, fffd},
      {"\xC3", false, std::nullopt, 0xFFFD, 1, fffd},
      {"\xE2\x82", false, std::nullopt, 0xFFFD, 1, fffd + fffd},
      {"\xE2\x28\xA1", false, std::nullopt, 0xFFFD, 1, fffd + "(" + fffd},
      {"\xC3\xA4\xC3", false, 0xE4, 0xE4, 2, "\xC3\xA4" + fffd},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(fmt::format("{:?}", f.text));
    EXPECT_EQ(utf8::gueltig(f.text), f.gueltig);
    size_t pos = 0;
    auto erstes = utf8::naechstes(f.text, pos);
    EXPECT_EQ(erstes, f.erstes);
    // Success moves pos past the character, a refusal by exactly one byte, so a loop over bad
    // input still advances.
    EXPECT_EQ(pos, erstes ? utf8::laenge(f.text, 0) : 1u);
    size_t laenge = 0;
    EXPECT_EQ(utf8::nachsichtig_ab(f.text, 0, laenge), f.nachsichtig);
    EXPECT_EQ(laenge, f.nachsichtig_laenge);
    EXPECT_EQ(utf8::ersetzt(f.text), f.ersetzt);
    EXPECT_TRUE(utf8::gueltig(utf8::ersetzt(f.text)));
  }
  // Empty text has no character at position 0, so it cannot be a row of the table.
  EXPECT_TRUE(utf8::gueltig(""));
}
