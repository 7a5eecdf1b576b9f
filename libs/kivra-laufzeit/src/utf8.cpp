/*
 * Checks, decodes and repairs UTF-8 text. laenge() holds the strict rules, and gueltig(),
 * naechstes() and ersetzt() step through the text by its result, moving one byte on or giving up
 * where it returns 0. nachsichtig_ab() has looser rules of its own.
 */
#include <kivra_laufzeit/utf8.hpp>

namespace kivra_laufzeit::utf8 {

// Needs pos < text.size(), since the lead byte is read unchecked.
size_t laenge(std::string_view text, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) return 1;
  size_t n;
  // Bounds of the second byte per lead byte exclude overlong forms (C0, C1, E0 80–9F,
  // F0 80–8F), surrogates (ED A0–BF) and everything above U+10FFFF (F4 90–BF, F5–FF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - pos < n || b(pos + 1) < lo || b(pos + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(pos + k) < 0x80 || b(pos + k) > 0xBF) return 0;
  return n;
}

bool gueltig(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = laenge(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<char32_t> naechstes(std::string_view text, size_t& pos) {
  size_t n = laenge(text, pos);
  if (n == 0) {
    ++pos;
    return std::nullopt;
  }
  auto c = static_cast<unsigned char>(text[pos]);
  // Keeps the payload bits of the lead byte; each further byte adds six. E2 82 AC gives 0x2, then
  // 0x82, then 0x20AC.
  char32_t wert = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) wert = (wert << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  pos += n;
  return wert;
}

std::string ersetzt(std::string_view text) {
  std::string aus;
  aus.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (size_t n = laenge(text, i)) {
      aus.append(text.substr(i, n));
      i += n;
    } else {
      // U+FFFD stands for one bad byte, so the result can grow to three times the input.
      aus += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return aus;
}

char32_t nachsichtig_ab(std::string_view text, size_t pos, size_t& laenge) {
  unsigned char b = static_cast<unsigned char>(text[pos]);
  // Looks only at the length bits, so overlong forms and surrogates pass: C0 80 decodes to 0 here,
  // while laenge() rejects it.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || pos + n > text.size()) {
    laenge = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char f = static_cast<unsigned char>(text[pos + k]);
    if ((f >> 6) != 2) {
      // Skips just the lead byte, so the byte that broke the sequence is read afresh as a possible
      // start.
      laenge = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (f & 0x3F);
  }
  laenge = n;
  return c;
}

}  // namespace kivra_laufzeit::utf8
