#pragma once
// The per-folder state file "ordner-{}.json": which versions of each path this device has seen
// and which one it last published, kept from meeting to meeting.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kivra_core/pfade.hpp>

namespace kivra_ordner {

using kivra_core::Inhaltshash;
using kivra_core::Pfadeintraege;

// The file's own form: hashes as text, exactly as read or to be written.
struct Dateieintrag {
  std::vector<std::string> bekannt;
  std::optional<std::string> geteilt;
  bool operator==(const Dateieintrag&) const = default;
};
struct Datei {
  std::map<std::string, Dateieintrag> pfade;
  bool operator==(const Datei&) const = default;
};

std::filesystem::path zustandsdatei(const std::filesystem::path& datenordner, const std::filesystem::path& ordner);

// Empty when there is no usable file; an invalid one is reported and ignored.
Pfadeintraege lade_zustand(const std::filesystem::path& datenordner, const std::filesystem::path& ordner);
// Through "….json.neu" and a rename; a failure is reported, never returned.
void speichere_zustand(const Pfadeintraege& pfade, const std::filesystem::path& datenordner,
                       const std::filesystem::path& ordner);

Datei zu_datei(const Pfadeintraege& pfade);
Pfadeintraege aus_datei(const Datei& datei);

// Strict reading of the file's bytes; none when the content is invalid.
std::optional<Datei> lies_datei(std::string_view json);
// Compact, members in byte order.
std::string schreibe_datei(const Datei& datei);

// What a batch is about to put into the folder, written (and synced) before its renames. A crash
// after a rename and before the state file learns of it leaves a file the state file does not
// know; the next scan takes every such file that still holds exactly this content as ours.
struct Vorgemerkt {
  std::string pfad;  // the path the content belongs to
  std::string ziel;  // where it is written: pfad, or the name of a kept second version
  Inhaltshash hash{};
  bool geteilt = false;  // recorded as shared for pfad (a fetched update, not a second version)
  bool operator==(const Vorgemerkt&) const = default;
};

// "ordner-{}.stapel.json" beside the state file.
std::filesystem::path stapeldatei(const std::filesystem::path& datenordner, const std::filesystem::path& ordner);
// False when it could not be written durably.
bool speichere_stapel(const std::vector<Vorgemerkt>& stapel, const std::filesystem::path& datenordner,
                      const std::filesystem::path& ordner);
// Empty when there is none or it is unusable (also one cut off by a crash while written).
std::vector<Vorgemerkt> lade_stapel(const std::filesystem::path& datenordner, const std::filesystem::path& ordner);
void loesche_stapel(const std::filesystem::path& datenordner, const std::filesystem::path& ordner);

// 64 lowercase hex digits, or unpadded base32 (either case) of exactly 32 bytes.
std::optional<Inhaltshash> lies_hash(std::string_view text);

}  // namespace kivra_ordner
