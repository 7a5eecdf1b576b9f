/*
 * Changes the folder service's shared state and triggers the reactions to it. The free functions
 * work on a Lage without locking; the OrdnerDienst methods take the lock, call them and release it
 * before running callbacks, waking the worker or sending the departure signal. State changes come
 * first and signals second, so whoever is woken sees the new state.
 */
#include "kivra_ordner/dienst.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/utf8.hpp>
#include <kivra_p2p/identitaet.hpp>
#include <kivra_ordner/zustand.hpp>

namespace kivra_ordner {

namespace log = kivra_laufzeit::protokoll;

Ordnerstand stand_aus(const Lage& l) {
  return Ordnerstand{l.ordnername, l.stoerung, l.dateien, l.kommen_noch, l.empfangen, l.doppelt};
}

std::optional<std::string> ordnername_von(const Ordnerwahl& wahl) {
  if (!wahl) return std::nullopt;
  // "/a/b/" names b as well
  auto p = wahl->lexically_normal();
  auto name = p.filename();
  // A trailing slash leaves an empty last component, so the parent's is used; for "/" that is
  // empty too and there is no name.
  if (name.empty()) name = p.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return kivra_laufzeit::utf8::ersetzt(name.native());
}

// The device key is checked first, so even a withdrawal (no hash) with an invalid key leaves the
// entry alone. Withdrawing an unknown id still counts as changed.
Angebotsfolge merke_angebot(Lage& lage, uint16_t id, std::string_view name, const GeraeteId& geraet,
                            const std::optional<Inhaltshash>& hash) {
  if (!kivra_p2p::ist_gueltiger_schluessel(geraet)) {
    log::warn("kivra_ordner", "Ordner: ungültige Geräte-ID");
    return Angebotsfolge::Ungueltig;
  }
  if (!hash) {
    lage.mitglieder.erase(id);
    return Angebotsfolge::Geaendert;
  }
  if (auto it = lage.mitglieder.find(id);
      it != lage.mitglieder.end() && it->second.angebot == *hash && it->second.geraet == geraet)
    return Angebotsfolge::Unveraendert;
  // The new entry starts without content, which makes the next round read this member's collection
  // again.
  lage.mitglieder.insert_or_assign(id, Mitglied{std::nullopt, std::string(name), geraet, *hash});
  return Angebotsfolge::Geaendert;
}

void entferne_mitglied(Lage& lage, uint16_t id) { lage.mitglieder.erase(id); }

// Drops what belongs to the former folder but keeps the members and their offers. With the own
// offer cleared, the next round publishes even if its scan finds nothing different; until then the
// emptied freigegeben makes darf_liefern refuse.
void setze_ordner(Lage& lage, const Ordnerwahl& wahl, const std::filesystem::path& datenordner) {
  lage.gewaehlt = wahl;
  lage.pfade = wahl ? lade_zustand(datenordner, *wahl) : kivra_core::Pfadeintraege{};
  lage.vorgemerkt = wahl ? lade_stapel(datenordner, *wahl) : std::vector<Vorgemerkt>{};
  lage.veroeffentlicht.clear();
  lage.marken.clear();
  lage.holmarken.clear();
  lage.eigenes_angebot.reset();
  lage.freigegeben.clear();
  lage.reste_geraeumt = false;
  lage.ordnername = ordnername_von(wahl);
  lage.stoerung.reset();
  lage.dateien = lage.kommen_noch = lage.empfangen = lage.doppelt = 0;
}

std::string datum_aus_sekunden(int64_t s) {
  // days to civil date (Howard Hinnant's algorithm), proleptic Gregorian, floor division
  int64_t tage = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  // Counting from 0000-03-01 puts the leap day at the end of a year. For s = 0: z = 719468, era =
  // 4, doe = 135080, yoe = 369, doy = 306, mp = 10, so d = 1, m = 1 and y = 1969, which January
  // raises to 1970.
  int64_t z = tage + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string heutiges_datum() {
  auto jetzt = std::chrono::system_clock::now().time_since_epoch();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(jetzt).count();
  return datum_aus_sekunden(s < 0 ? 0 : s);
}

// An empty XDG_DATA_HOME or HOME counts as unset. Without any of the three variables the temporary
// directory serves, or /tmp if that cannot be determined.
std::filesystem::path datenordner_pfad() {
  namespace fs = std::filesystem;
  if (const char* l = std::getenv("LOCALAPPDATA")) return fs::path(l) / "Kivra" / "ordner";
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "Kivra" / "ordner";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share" / "Kivra" / "ordner";
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  return (ec ? fs::path("/tmp") : tmp) / "kivra-ordner";
}

Ordnerstand OrdnerDienst::lies_stand() {
  auto g = sperre();
  return stand_aus(lage);
}

void OrdnerDienst::melde_stand() {
  auto s = lies_stand();
  if (bei_stand) bei_stand(s);
}

void OrdnerDienst::setze_ordner(const Ordnerwahl& wahl) {
  {
    auto g = sperre();
    kivra_ordner::setze_ordner(lage, wahl, datenordner);
  }
  // Only giving up the folder withdraws the offer here; after a switch the next publishing
  // replaces it.
  if (!wahl && bei_angebot) bei_angebot(std::nullopt);
  melde_stand();
  weck();
}

void OrdnerDienst::weck() {
  wecker.melde();
  if (wecke) wecke();
}

bool OrdnerDienst::darf_liefern(const Inhaltshash& hash) {
  auto g = sperre();
  return lage.gewaehlt && lage.freigegeben.contains(hash);
}

bool OrdnerDienst::ist_mitglied(const std::vector<GeraeteId>& geraete) {
  auto g = sperre();
  for (auto& [id, m] : lage.mitglieder)
    for (auto& gr : geraete)
      if (m.geraet == gr) return true;
  return false;
}

void OrdnerDienst::merke_angebot(uint16_t id, std::string_view name, const GeraeteId& geraet,
                                 const std::optional<Inhaltshash>& hash) {
  Angebotsfolge f;
  bool anderes_geraet = false;
  {
    auto g = sperre();
    // The former device has to be compared before the update overwrites it.
    auto it = lage.mitglieder.find(id);
    anderes_geraet = it != lage.mitglieder.end() && it->second.geraet != geraet;
    f = kivra_ordner::merke_angebot(lage, id, name, geraet, hash);
  }
  if (f == Angebotsfolge::Geaendert) {
    // a member now on another device has left the old one: fetches from it give up
    if (!hash || anderes_geraet) abschied.sende(0);
    weck();
  }
}

void OrdnerDienst::entferne_mitglied(uint16_t id) {
  {
    auto g = sperre();
    kivra_ordner::entferne_mitglied(lage, id);
  }
  // no wake-up of the worker: only a running fetch from that member is to stop waiting
  abschied.sende(0);
}

}  // namespace kivra_ordner
