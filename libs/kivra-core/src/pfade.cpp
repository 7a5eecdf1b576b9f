/*
 * Decides which relative paths are acceptable, what to do with a remote version of a file, and how
 * a conflict copy is named. pruefe_pfad splits a path and passes each part to pruefe_teil, which
 * refuses forbidden and ignored names. beurteile_fassung compares hashes with the history in an
 * Eintrag: bekannt collects the versions seen, geteilt holds the last shared one. The merke
 * functions maintain that history and must run as versions appear, or the next judgement rests on
 * stale data.
 */
#include <kivra_core/pfade.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <kivra_laufzeit/utf8.hpp>

#include "zeichen.hpp"

namespace kivra_core {

namespace {

// Both ends belong to the range, so a single character has von equal to bis.
struct Bereich {
  char32_t von, bis;
};

// Characters the quoted debug form writes as \u{…}: controls, separators other than the space,
// format characters, private use, noncharacters and the common combining marks.
constexpr std::array<Bereich, 54> unsichtbar{{
    {0x0000, 0x001F},   {0x007F, 0x009F},     {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},
    {0x0483, 0x0489},   {0x0591, 0x05BD},     {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7},   {0x0600, 0x0605},     {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F},
    {0x0670, 0x0670},   {0x06D6, 0x06DD},     {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},
    {0x070F, 0x070F},   {0x0890, 0x0891},     {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},     {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x20D0, 0x20F0},     {0x3000, 0x3000},   {0x302A, 0x302F},   {0x3099, 0x309A},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},     {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},     {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},   {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
}};

bool ist_unsichtbar(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // the noncharacters at the end of every plane
  return std::any_of(unsichtbar.begin(), unsichtbar.end(), [c](Bereich b) { return c >= b.von && c <= b.bis; });
}

std::string in_anfuehrung(std::string_view s) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    auto c = kivra_laufzeit::utf8::naechstes(s, pos);
    if (!c) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (*c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (ist_unsichtbar(*c)) out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*c));
        else out.append(s.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

Pfadfehler verboten(std::string_view teil) { return {Pfadfehler::Art::Verboten, std::string(teil)}; }

// Covers the control characters below the space, DEL, and the range 0x80 to 0x9F.
bool ist_steuerzeichen(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters Windows does not allow in a name ('/' and '\' are dealt with before).
bool ist_reserviertes_zeichen(char32_t c) {
  return c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|';
}

char gross(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Device names Windows reserves, whatever the extension. Uppercasing ASCII alone is enough: no
// other character uppercases to a string that makes the stem one of these names.
bool ist_geraetename(std::string_view teil) {
  // The stem ends at the first dot, so "nul.tar.gz" is tested as "NUL". Without a dot the whole
  // name is the stem.
  std::string stamm(teil.substr(0, teil.find('.')));
  std::transform(stamm.begin(), stamm.end(), stamm.begin(), gross);
  if (stamm == "CON" || stamm == "PRN" || stamm == "AUX" || stamm == "NUL") return true;
  // "com1.txt" is caught here, while "COM10" has five characters and passes.
  return stamm.size() == 4 && (stamm.starts_with("COM") || stamm.starts_with("LPT")) && stamm[3] >= '0' &&
         stamm[3] <= '9';
}

std::optional<Pfadfehler> pruefe_teil(std::string_view teil) {
  if (teil.empty() || teil == "." || teil == "..") return verboten(teil);
  // The limit counts bytes, not characters: 128 letters of two bytes each make 256 and are too
  // long.
  if (teil.size() > 255) return Pfadfehler{Pfadfehler::Art::ZuLang, {}};
  size_t pos = 0;
  while (pos < teil.size()) {
    auto c = kivra_laufzeit::utf8::naechstes(teil, pos);
    // Bytes that are not UTF-8 name no file on any member's disk.
    if (!c || ist_steuerzeichen(*c) || ist_reserviertes_zeichen(*c)) return verboten(teil);
  }
  // The part is not empty after the first check, so back() is valid.
  if (teil.back() == ' ' || teil.back() == '.') return verboten(teil);
  if (ist_geraetename(teil)) return verboten(teil);
  // Comes last, so a name that is both forbidden and ignored, such as "~$a?", is reported as
  // forbidden.
  if (ist_ignoriert(teil)) return Pfadfehler{Pfadfehler::Art::Ignoriert, {}};
  return std::nullopt;
}

// Finds the entry for a path or creates an empty one. The key string is built only when the path
// is new.
Eintrag& eintrag_fuer(Pfadeintraege& pfade, std::string_view pfad) {
  auto it = pfade.find(pfad);
  if (it == pfade.end()) it = pfade.emplace(std::string(pfad), Eintrag{}).first;
  return it->second;
}

}  // namespace

std::string debug_text(const Pfadfehler& f) {
  switch (f.art) {
    case Pfadfehler::Art::Leer: return "Leer";
    case Pfadfehler::Art::ZuLang: return "ZuLang";
    case Pfadfehler::Art::Absolut: return "Absolut";
    case Pfadfehler::Art::Verboten: return "Verboten(" + in_anfuehrung(f.teil) + ")";
    case Pfadfehler::Art::Ignoriert: return "Ignoriert";
  }
  return "Leer";
}

// The returned parts are views into pfad, so the caller must keep that text alive while using
// them.
Entweder<std::vector<std::string_view>, Pfadfehler> pruefe_pfad(std::string_view pfad) {
  if (pfad.empty()) return Pfadfehler{Pfadfehler::Art::Leer, {}};
  if (pfad.size() > 1024) return Pfadfehler{Pfadfehler::Art::ZuLang, {}};
  // A backslash anywhere counts as absolute, as does a colon in second place, the form of a drive
  // such as "C:". A later colon, as in "ab:c", is left to pruefe_teil and comes back as forbidden.
  if (pfad.front() == '/' || pfad.find('\\') != std::string_view::npos || (pfad.size() >= 2 && pfad[1] == ':'))
    return Pfadfehler{Pfadfehler::Art::Absolut, {}};
  std::vector<std::string_view> teile;
  size_t start = 0;
  // Empty parts are passed on rather than skipped, so "a//b" and "a/" are both refused.
  while (true) {
    size_t ende = pfad.find('/', start);
    std::string_view teil = pfad.substr(start, ende == std::string_view::npos ? std::string_view::npos : ende - start);
    if (auto f = pruefe_teil(teil)) return *f;
    teile.push_back(teil);
    if (ende == std::string_view::npos) break;
    start = ende + 1;
  }
  return teile;
}

bool ist_ignoriert(std::string_view name) {
  // The shortest patterns below have two characters, so a shorter name cannot match.
  if (name.size() < 2) return false;
  std::string klein(name);
  // Only ASCII letters are lowered, and the patterns must be written in lowercase to match.
  std::transform(klein.begin(), klein.end(), klein.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::array<std::string_view, 8> genau{".ds_store", "thumbs.db",  ".localized",   "desktop.ini",
                                                         ".trashes",  ".fseventsd", "$recycle.bin", ".spotlight-v100"};
  if (std::find(genau.begin(), genau.end(), klein) != genau.end()) return true;
  if (klein.starts_with("._") || klein.starts_with("~$")) return true;
  // ".kivra" (the temporary files' prefix without its dash) is ours, whatever follows.
  if (klein.starts_with(temp_praefix.substr(0, temp_praefix.size() - 1))) return true;
  return klein.size() >= 4 && klein.ends_with(".tmp");
}

Abgleich beurteile_fassung(const std::optional<Inhaltshash>& lokal, const Eintrag& eintrag,
                           const Inhaltshash& entfernt) {
  // The order of these tests matters. With A shared and A on disk, an unseen B is fetched, since
  // the local file holds no change that would be lost. With C on disk instead, the same B is a
  // conflict. A local file with nothing shared so far also leads to a conflict.
  if (lokal && *lokal == entfernt) return Abgleich::Nichts;
  // A version seen before is never fetched again, also when the local file is gone.
  if (eintrag.bekannt.contains(entfernt)) return Abgleich::Nichts;
  if (!lokal) return Abgleich::Holen;
  if (eintrag.geteilt == lokal) return Abgleich::Holen;
  return Abgleich::Konflikt;
}

std::string bilde_konfliktname(std::string_view pfad, std::string_view name, std::string_view datum) {
  // Keep at most 40 characters Windows allows in a name; bytes that are not UTF-8 are dropped.
  std::vector<char32_t> zeichenfolge;
  size_t pos = 0;
  // Only characters that are kept count towards the 40; dropped ones do not use up the limit.
  while (pos < name.size() && zeichenfolge.size() < 40) {
    auto c = kivra_laufzeit::utf8::naechstes(name, pos);
    if (!c || ist_steuerzeichen(*c) || ist_reserviertes_zeichen(*c) || *c == U'/' || *c == U'\\') continue;
    zeichenfolge.push_back(*c);
  }
  size_t anfang = 0, ende = zeichenfolge.size();
  while (anfang < ende && zeichen::ist_leerraum(zeichenfolge[anfang])) ++anfang;
  while (ende > anfang && zeichen::ist_leerraum(zeichenfolge[ende - 1])) --ende;
  while (ende > anfang && zeichenfolge[ende - 1] == U'.') --ende;
  std::string sauber;
  for (size_t i = anfang; i < ende; ++i) zeichen::haenge_an(sauber, zeichenfolge[i]);
  // A name with nothing usable left still needs a text inside the parentheses.
  if (sauber.empty()) sauber = "Gast";

  size_t schnitt = pfad.rfind('/');
  // The folder keeps its slash, so the pieces can simply be joined: "bilder/foto.jpg" with the
  // name "a/b" and the date D becomes "bilder/foto (von ab D).jpg".
  std::string_view ordner = schnitt == std::string_view::npos ? std::string_view{} : pfad.substr(0, schnitt + 1);
  std::string_view datei = schnitt == std::string_view::npos ? pfad : pfad.substr(schnitt + 1);
  size_t punkt = datei.rfind('.');
  std::string_view stamm = datei, endung;
  // The last dot splits off the ending, so "a.tar.gz" gives "a.tar" and ".gz". A dot in first
  // place does not count: ".env" is all stem, and the addition goes at its end.
  if (punkt != std::string_view::npos && punkt > 0) {
    stamm = datei.substr(0, punkt);
    endung = datei.substr(punkt);
  }
  return fmt::format("{}{} (von {} {}){}", ordner, stamm, sauber, datum, endung);
}

// Records a hash as both known and shared. These functions enter a shared hash into bekannt as
// well, so the same version is not fetched again later.
void merke_geteilt(Pfadeintraege& pfade, std::string_view pfad, const Inhaltshash& hash) {
  Eintrag& e = eintrag_fuer(pfade, pfad);
  e.bekannt.insert(hash);
  e.geteilt = hash;
}

// Without geteilt the version only becomes known and the earlier shared hash stays, so
// beurteile_fassung still measures the local file against the last shared state.
void merke_fassung(Pfadeintraege& pfade, std::string_view pfad, const Inhaltshash& hash, bool geteilt) {
  Eintrag& e = eintrag_fuer(pfade, pfad);
  e.bekannt.insert(hash);
  if (geteilt) e.geteilt = hash;
}

// Marks the listed versions as seen without calling them shared: they will not be fetched, and
// geteilt stays as it was.
void merke_bekannte(Pfadeintraege& pfade, const std::map<std::string, Inhaltshash>& liste) {
  for (const auto& [pfad, hash] : liste) eintrag_fuer(pfade, pfad).bekannt.insert(hash);
}

}  // namespace kivra_core
