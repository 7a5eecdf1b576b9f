/*
 * Keeps two JSON files per shared folder in the data folder: the state, with the known and shared
 * hashes of each path, and a batch of noted file replacements. State is turned into text hashes,
 * written to a temporary file and renamed into place; loading runs the same way back. Both file
 * names derive from the folder's path, so saving and loading must be given the same spelling. A
 * file that is missing or does not have the expected shape loads as empty, never as an error to
 * the caller.
 */
#include "kivra_ordner/zustand.hpp"

#include <kivra_net/ticket.hpp>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <kivra_blobs/blake3.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/utf8.hpp>

namespace kivra_ordner {

namespace fs = std::filesystem;
namespace log = kivra_laufzeit::protokoll;
using json = nlohmann::json;

namespace {
constexpr std::string_view ziel = "kivra_ordner::zustand";

// Same alphabet and padding rule as a device id in an invitation.
std::optional<Inhaltshash> lies_base32(std::string_view t) { return kivra_net::id_aus_base32(t); }
}  // namespace

// Text of 64 characters is taken as hex and must be lowercase, so one "A" in it gives nothing. Any
// other length goes to base32.
std::optional<Inhaltshash> lies_hash(std::string_view t) {
  if (t.size() == 64) {
    for (char c : t)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    auto h = kivra_blobs::hash_aus_hex(t);
    if (!h) return std::nullopt;
    return *h;
  }
  return lies_base32(t);
}

// Names the file after the first 24 hex digits of the hash of the path. The path is not
// normalised: "/a" and "/a/" give different files.
fs::path zustandsdatei(const fs::path& datenordner, const fs::path& ordner) {
  std::string text = kivra_laufzeit::utf8::ersetzt(ordner.native());
  auto h = kivra_blobs::blake3(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return datenordner / ("ordner-" + kivra_blobs::als_hex(h).substr(0, 24) + ".json");
}

Datei zu_datei(const Pfadeintraege& pfade) {
  Datei d;
  for (auto& [pfad, e] : pfade) {
    Dateieintrag de;
    for (auto& h : e.bekannt) de.bekannt.push_back(kivra_blobs::als_hex(h));
    if (e.geteilt) de.geteilt = kivra_blobs::als_hex(*e.geteilt);
    d.pfade.emplace(pfad, std::move(de));
  }
  return d;
}

// Lenient about single hashes: an unreadable one in `bekannt` is skipped and an unreadable
// `geteilt` becomes none, while the path itself stays.
Pfadeintraege aus_datei(const Datei& d) {
  Pfadeintraege pfade;
  for (auto& [pfad, de] : d.pfade) {
    kivra_core::Eintrag e;
    for (auto& t : de.bekannt)
      if (auto h = lies_hash(t)) e.bekannt.insert(*h);
    if (de.geteilt) e.geteilt = lies_hash(*de.geteilt);
    pfade.emplace(pfad, std::move(e));
  }
  return pfade;
}

// Strict about the shape: a missing "pfade" or "bekannt", a wrong type or a repeated known key
// rejects the whole text. Unknown keys are ignored. Only strings are checked here; whether they
// are hashes is decided in `aus_datei`.
std::optional<Datei> lies_datei(std::string_view text) {
  // The tree alone cannot tell a repeated key; the parse callback sees every key as it comes.
  // Frames follow the nesting: what the object is (top, "pfade", one entry) and its keys so far.
  enum class Art { Oben, Pfade, Eintrag, Anderes };
  struct Rahmen {
    Art art;
    std::set<std::string> schluessel;
    // The key seen last, which tells what an object opened next belongs to.
    std::string letzter;
  };
  std::vector<Rahmen> stapel;
  bool doppelt = false;
  // For {"pfade":{"a":{"bekannt":[],"bekannt":[]}}} the stack grows to Oben, Pfade, Eintrag. Each
  // array is pushed and popped as Anderes, and the second "bekannt" fails to insert, which sets
  // `doppelt`.
  auto rueckruf = [&](int, json::parse_event_t ereignis, json& wert) -> bool {
    using E = json::parse_event_t;
    switch (ereignis) {
      case E::object_start:
      case E::array_start: {
        Art art = Art::Anderes;
        if (ereignis == E::object_start) {
          if (stapel.empty()) art = Art::Oben;
          else if (stapel.back().art == Art::Oben && stapel.back().letzter == "pfade") art = Art::Pfade;
          else if (stapel.back().art == Art::Pfade) art = Art::Eintrag;
        }
        stapel.push_back({art, {}, {}});
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stapel.empty()) stapel.pop_back();
        break;
      case E::key: {
        // The stack cannot be empty here, since a key comes only after its object's start.
        auto& r = stapel.back();
        r.letzter = wert.get<std::string>();
        bool zaehlt = (r.art == Art::Oben && r.letzter == "pfade") ||
                      (r.art == Art::Eintrag && (r.letzter == "bekannt" || r.letzter == "geteilt"));
        if (zaehlt && !r.schluessel.insert(r.letzter).second) doppelt = true;
        break;
      }
      default: break;
    }
    // Returning false would drop the value from the parsed tree.
    return true;
  };
  json j = json::parse(text.begin(), text.end(), rueckruf, /*allow_exceptions=*/false);
  if (j.is_discarded() || doppelt || !j.is_object()) return std::nullopt;
  auto p = j.find("pfade");
  if (p == j.end() || !p->is_object()) return std::nullopt;
  Datei d;
  for (auto& [pfad, eintrag] : p->items()) {
    if (!eintrag.is_object()) return std::nullopt;
    auto b = eintrag.find("bekannt");
    if (b == eintrag.end() || !b->is_array()) return std::nullopt;
    Dateieintrag de;
    for (auto& h : *b) {
      if (!h.is_string()) return std::nullopt;
      de.bekannt.push_back(h.get<std::string>());
    }
    // Missing and null both mean nothing shared; `schreibe_datei` writes null.
    if (auto g = eintrag.find("geteilt"); g != eintrag.end() && !g->is_null()) {
      if (!g->is_string()) return std::nullopt;
      de.geteilt = g->get<std::string>();
    }
    d.pfade.insert_or_assign(pfad, std::move(de));
  }
  return d;
}

std::string schreibe_datei(const Datei& d) {
  // nlohmann keeps object members in std::map order: paths by bytes, "bekannt" before "geteilt"
  json pfade = json::object();
  for (auto& [pfad, de] : d.pfade) {
    json e = json::object();
    e["bekannt"] = de.bekannt;
    e["geteilt"] = de.geteilt ? json(*de.geteilt) : json(nullptr);
    pfade[pfad] = std::move(e);
  }
  json oben = json::object();
  oben["pfade"] = std::move(pfade);
  // Paths are bytes and may be invalid UTF-8. With the default handler `dump` would throw on them;
  // `replace` writes U+FFFD instead.
  return oben.dump(-1, ' ', false, json::error_handler_t::replace);
}

// No file yet is the normal first start and is not logged. A file that does not parse, even an
// empty one, is logged, and the folder starts without history.
Pfadeintraege lade_zustand(const fs::path& datenordner, const fs::path& ordner) {
  std::ifstream ein(zustandsdatei(datenordner, ordner), std::ios::binary);
  if (!ein) return {};
  std::stringstream s;
  s << ein.rdbuf();
  if (ein.bad()) return {};
  auto d = lies_datei(s.str());
  if (!d) {
    log::warn(ziel, "Ordner: Zustand unlesbar, fange neu an");
    return {};
  }
  return aus_datei(*d);
}

namespace {
// True only when all bytes are written, synced and the file closed without error. After a failure
// a partial file may remain for the caller to deal with.
bool schreibe_ganz(const fs::path& pfad, std::string_view daten) {
  // no link is followed: the temporary name lies in our own data folder
  int fd = ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool gut = true;
  for (size_t aus = 0; aus < daten.size();) {
    ssize_t n = ::write(fd, daten.data() + aus, daten.size() - aus);
    // A signal before any byte was written is no failure. A short write is continued from `aus`; a
    // result of 0 counts as failure, since retrying it could loop forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      gut = false;
      break;
    }
    aus += static_cast<size_t>(n);
  }
  // durable before the rename, so a crash leaves the old or the new file, never a torn one
  if (gut && ::fsync(fd) != 0) gut = false;
  if (::close(fd) != 0) gut = false;
  return gut;
}
}  // namespace

// The temporary file lies beside the target, so the rename replaces it in one step. On failure the
// old state stays and only a warning is logged. The temporary name is fixed per folder, so two
// saves of one folder must not overlap.
void speichere_zustand(const Pfadeintraege& pfade, const fs::path& datenordner, const fs::path& ordner) {
  fs::path datei = zustandsdatei(datenordner, ordner);
  fs::path neu = datei;
  neu.replace_extension(".json.neu");
  std::string text = schreibe_datei(zu_datei(pfade));
  if (!schreibe_ganz(neu, text) || ::rename(neu.c_str(), datei.c_str()) != 0) {
    ::unlink(neu.c_str());
    log::warn(ziel, "Ordner: Zustand nicht gespeichert");
  }
}

// Swaps ".json" for ".stapel.json", so the batch lies beside the state file under the same hash.
fs::path stapeldatei(const fs::path& datenordner, const fs::path& ordner) {
  fs::path p = zustandsdatei(datenordner, ordner);
  p.replace_extension(".stapel.json");
  return p;
}

// The caller needs the result: file replacements may start only after true, as the note below
// relies on that order.
bool speichere_stapel(const std::vector<Vorgemerkt>& stapel, const fs::path& datenordner, const fs::path& ordner) {
  json liste = json::array();
  for (auto& v : stapel)
    liste.push_back(
        {{"pfad", v.pfad}, {"ziel", v.ziel}, {"hash", kivra_blobs::als_hex(v.hash)}, {"geteilt", v.geteilt}});
  json oben = json::object();
  oben["stapel"] = std::move(liste);
  // written in place: a file cut off by a crash does not parse and is ignored, and its renames had
  // not begun then
  if (schreibe_ganz(stapeldatei(datenordner, ordner), oben.dump(-1, ' ', false, json::error_handler_t::replace)))
    return true;
  log::warn(ziel, "Ordner: Vormerkung der Dateien nicht gespeichert");
  return false;
}

// All or nothing: if the third of three entries lacks "geteilt" or has an unreadable hash, the
// result is empty, not the first two.
std::vector<Vorgemerkt> lade_stapel(const fs::path& datenordner, const fs::path& ordner) {
  std::ifstream ein(stapeldatei(datenordner, ordner), std::ios::binary);
  if (!ein) return {};
  std::stringstream s;
  s << ein.rdbuf();
  json j = json::parse(s.str(), nullptr, /*allow_exceptions=*/false);
  std::vector<Vorgemerkt> aus;
  if (j.is_discarded() || !j.is_object() || !j.contains("stapel") || !j["stapel"].is_array()) return {};
  for (auto& e : j["stapel"]) {
    if (!e.is_object()) return {};
    // `ziel_` keeps clear of the log target `ziel` above.
    auto pfad = e.find("pfad"), ziel_ = e.find("ziel"), hash = e.find("hash"), geteilt = e.find("geteilt");
    if (pfad == e.end() || ziel_ == e.end() || hash == e.end() || geteilt == e.end() || !pfad->is_string() ||
        !ziel_->is_string() || !hash->is_string() || !geteilt->is_boolean())
      return {};
    auto h = lies_hash(hash->get<std::string>());
    if (!h) return {};
    aus.push_back({pfad->get<std::string>(), ziel_->get<std::string>(), *h, geteilt->get<bool>()});
  }
  return aus;
}

// A file that is not there is no error, and other errors are ignored.
void loesche_stapel(const fs::path& datenordner, const fs::path& ordner) {
  std::error_code egal;
  fs::remove(stapeldatei(datenordner, ordner), egal);
}

}  // namespace kivra_ordner
