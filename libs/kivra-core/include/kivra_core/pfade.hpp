#pragma once
// Folder-sync rules as pure functions: which relative paths may take part (pruefe_pfad,
// ist_ignoriert), what to do with another member's version of a file (beurteile_fassung), the
// name of a kept second version (bilde_konfliktname), and the updates of a path's Eintrag.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <kivra_core/entweder.hpp>

namespace kivra_core {

struct Pfadfehler {
  enum class Art : uint8_t { Leer, ZuLang, Absolut, Verboten, Ignoriert };
  Art art = Art::Leer;
  std::string teil;  // Verboten: the offending component
  bool operator==(const Pfadfehler&) const = default;
};

// "Leer", "ZuLang", "Absolut", "Verboten(\"a\\\"b\")", "Ignoriert": the component is escaped as
// a quoted string (\", \\, \n, \u{…} for invisible characters, \x.. for bytes that are not UTF-8).
std::string debug_text(const Pfadfehler& f);

// The components of a relative path in the folder's own form ("a/b.txt"), as slices of `pfad`,
// or why it may not take part. Rejects what Windows cannot store, reserved device names, ignored
// system and temporary names, and components that are not UTF-8.
Entweder<std::vector<std::string_view>, Pfadfehler> pruefe_pfad(std::string_view pfad);

// System and temporary names nobody wants synced (".DS_Store", "~$x.docx", "a.tmp", ".kivra…").
bool ist_ignoriert(std::string_view name);

// The temporary file folder sync writes beside a target: temp_praefix and the first
// temp_hexstellen hex digits of the content's hash. ist_ignoriert keeps it out of every scan.
inline constexpr std::string_view temp_praefix = ".kivra-";
inline constexpr size_t temp_hexstellen = 16;

enum class Abgleich : uint8_t { Nichts, Holen, Konflikt };

using Inhaltshash = std::array<uint8_t, 32>;  // compared bytewise

// The per-path record of a folder's state file.
struct Eintrag {
  std::set<Inhaltshash> bekannt;       // every content hash seen for the path
  std::optional<Inhaltshash> geteilt;  // what this device last published for it
  bool operator==(const Eintrag&) const = default;
};
using Pfadeintraege = std::map<std::string, Eintrag, std::less<>>;

// lokal: the hash of the local file, absent when there is none; entfernt: the offered hash.
Abgleich beurteile_fassung(const std::optional<Inhaltshash>& lokal, const Eintrag& eintrag,
                           const Inhaltshash& entfernt);

// "bilder/urlaub (von Anna D).jpg" for pfad "bilder/urlaub.jpg", name "Anna", datum "D".
std::string bilde_konfliktname(std::string_view pfad, std::string_view name, std::string_view datum);

void merke_geteilt(Pfadeintraege& pfade, std::string_view pfad, const Inhaltshash& hash);
void merke_fassung(Pfadeintraege& pfade, std::string_view pfad, const Inhaltshash& hash, bool geteilt);
void merke_bekannte(Pfadeintraege& pfade, const std::map<std::string, Inhaltshash>& liste);

}  // namespace kivra_core

template <>
struct fmt::formatter<kivra_core::Pfadfehler> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const kivra_core::Pfadfehler& f, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", kivra_core::debug_text(f));
  }
};

template <>
struct fmt::formatter<kivra_core::Abgleich> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    return it;
  }
  template <class Ctx>
  auto format(kivra_core::Abgleich a, Ctx& ctx) const {
    using A = kivra_core::Abgleich;
    return fmt::format_to(ctx.out(), "{}", a == A::Nichts ? "Nichts" : a == A::Holen ? "Holen" : "Konflikt");
  }
};
