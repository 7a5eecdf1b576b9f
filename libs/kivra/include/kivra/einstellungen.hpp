#pragma once
// The remembered settings: name and whether camera and microphone start switched on,
// in "Kivra/einstellungen.json" under the roaming settings folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <kivra_laufzeit/fehler.hpp>

namespace kivra {

struct Gemerkt {
  std::string name;
  bool kamera = false;
  bool mikro = false;
  bool operator==(const Gemerkt&) const = default;
};

// APPDATA/Kivra/einstellungen.json; without APPDATA the XDG config folder (or ~/.config).
// Nothing when no folder is known. An empty APPDATA gives the relative path Kivra/einstellungen.json.
std::optional<std::filesystem::path> einstellungen_pfad();

// Strict: one JSON object {"name","kamera","mikro"} (other keys skipped, none twice) or the
// array [name, kamera, mikro], then only space, tab, line feed or carriage return.
kivra_laufzeit::Ergebnis<Gemerkt> lies_einstellungen(std::string_view bytes);
// The compact form: {"name":"…","kamera":true,"mikro":false} without a final line break.
std::string schreibe_gemerkt(const Gemerkt& g);

// Reads the file; nothing when it is absent, unreadable or invalid.
std::optional<Gemerkt> lade_einstellungen();
// Trims the name and writes the file through a temporary file and a rename, so a crash
// mid-write keeps the old settings. Failures are silent.
void sichere_einstellungen(Gemerkt g);

// The desktop portal's restore token for screen sharing on Wayland, in "bildschirm_token" beside
// the settings file (readable by this user only), so later meetings start without the desktop's
// dialog. Empty when there is none; saving an empty token removes the file. Failures are silent.
std::string lade_bildschirm_token();
void sichere_bildschirm_token(const std::string& token);

}  // namespace kivra
