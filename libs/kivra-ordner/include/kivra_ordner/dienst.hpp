#pragma once
// The folder-sync service of one meeting: the blob store, the data folder, the two ways out
// (status to the window, offers to the others) and one lock around the state `Lage`.
//
// Ownership: baue_dienst makes the service; the folder track, the serving side and every running
// fetch share it, the worker (`synchronisiere`) holds it only during a round. beende_dienst
// shuts the store and the connections down; the last holder frees the rest.
//
// Threads: the methods may be called from any thread (the meeting's runtime workers, the folder
// track, the serving side, the runtime's blocking threads during a round).
//
// Who may touch what: every field is public, but `lage` is read and written only under
// `lage_sperre` (take it with `sperre()`); the other fields are set by baue_dienst before the
// service is shared and then only read (the channels and `beendet` are safe to use from any
// thread by themselves). The lock is a leaf: it is held briefly, never across a co_await, and
// nothing else is locked or called under it, neither the store, the downloader, `abschied` nor
// the callbacks `bei_stand`, `bei_angebot` and `wecke`, which run after it is released (the
// methods below keep that order themselves).
//
// Errors: none here; a round reports its errors (German context texts) through the status line,
// see runde.hpp.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <kivra_blobs/speicher.hpp>
#include <kivra_blobs/uebertragung.hpp>
#include <kivra_core/pfade.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_laufzeit/stoppsignal.hpp>
#include <kivra_ordner/stand.hpp>
#include <kivra_ordner/suche.hpp>
#include <kivra_ordner/zustand.hpp>

namespace kivra_ordner {

using kivra_blobs::GeraeteId;
using kivra_core::Inhaltshash;

struct Mitglied {
  std::optional<std::map<std::string, Inhaltshash>> inhalt;  // its Sammlung as last read
  std::string name;
  GeraeteId geraet{};
  Inhaltshash angebot{};  // root of the offered Sammlung
};

struct Lage {
  Ordnerwahl gewaehlt;
  std::optional<std::string> ordnername;
  std::optional<std::string> stoerung;
  uint64_t dateien = 0;
  uint64_t kommen_noch = 0;
  uint64_t empfangen = 0;
  uint64_t doppelt = 0;
  // Tags of exactly what the published collection holds (its root, names and files): the store
  // keeps that and what `holmarken` holds, and cleans the rest away.
  std::map<Inhaltshash, kivra_blobs::Marke> marken;
  // Tags of what the last applying step wanted from the members, taken before any of it was
  // fetched, so a partial of an interrupted fetch stays for the next round to resume.
  std::map<Inhaltshash, kivra_blobs::Marke> holmarken;
  // A batch's files that an earlier run may have put in place without recording them (loaded
  // with the state file, taken into it by the first scan).
  std::vector<Vorgemerkt> vorgemerkt;
  kivra_core::Pfadeintraege pfade;
  Fundliste veroeffentlicht;
  std::map<uint16_t, Mitglied> mitglieder;
  std::optional<Inhaltshash> eigenes_angebot;
  // What peers may fetch from us: the blobs of the collection we offer now, nothing else.
  std::set<Inhaltshash> freigegeben;
  // Leftover temporary files of an interrupted write are removed once per folder choice.
  bool reste_geraeumt = false;
};

Ordnerstand stand_aus(const Lage& lage);

// The display name of a chosen folder: its last component.
std::optional<std::string> ordnername_von(const Ordnerwahl& wahl);

// What an offer did to the members; the service wakes its worker unless Unveraendert.
enum class Angebotsfolge { Ungueltig, Unveraendert, Geaendert };
Angebotsfolge merke_angebot(Lage& lage, uint16_t id, std::string_view name, const GeraeteId& geraet,
                            const std::optional<Inhaltshash>& hash);
void entferne_mitglied(Lage& lage, uint16_t id);
// The state part of a folder choice: pfade from the state file, counts and publications reset.
void setze_ordner(Lage& lage, const Ordnerwahl& wahl, const std::filesystem::path& datenordner);

// Today's UTC date as "YYYY-MM-DD" (year at least four digits); a clock before 1970 gives 1970-01-01.
std::string heutiges_datum();
// The UTC date of a time in seconds since 1970 (also before it).
std::string datum_aus_sekunden(int64_t sekunden_seit_1970);

// "ordner" in "Kivra" under LOCALAPPDATA when that is set (also empty); else under XDG_DATA_HOME,
// else ~/.local/share; without a home the temporary folder's "kivra-ordner".
std::filesystem::path datenordner_pfad();

struct Verbindungskasten;  // zugang.hpp

struct OrdnerDienst {
  std::shared_ptr<kivra_blobs::Ablage> ablage;
  std::shared_ptr<kivra_blobs::Holer> holer;  // empty: nothing can be fetched from others
  std::filesystem::path datenordner;
  std::function<void(const Ordnerstand&)> bei_stand;
  std::function<void(const std::optional<Inhaltshash>&)> bei_angebot;
  std::function<void()> wecke;                      // besides `wecker`: told of every wake-up (tests count them)
  std::shared_ptr<kivra_blobs::Ausgabe> ausgabe;    // serves admitted members
  std::shared_ptr<Verbindungskasten> verbindungen;  // the downloader's connections to members
  // Ends the worker's wait early; keeps one pending wake-up.
  kivra_laufzeit::Stoppsignal wecker;
  // Changes when a member leaves or withdraws its offer. Every running fetch holds its own
  // receiver, so all of them see one leave (a single permit woke only one); the value is of no
  // account.
  kivra_laufzeit::Wache<uint64_t> abschied{uint64_t{0}};
  std::mutex lage_sperre;
  Lage lage;
  std::atomic<bool> beendet{false};

  std::unique_lock<std::mutex> sperre() { return std::unique_lock(lage_sperre); }
  // The methods take the lock themselves: never call them with it held.
  Ordnerstand lies_stand();
  void melde_stand();  // calls bei_stand outside the lock
  void setze_ordner(const Ordnerwahl& wahl);
  void merke_angebot(uint16_t id, std::string_view name, const GeraeteId& geraet,
                     const std::optional<Inhaltshash>& hash);
  void entferne_mitglied(uint16_t id);
  void weck();
  // Whether a peer may fetch this blob (the serving side asks for every request).
  bool darf_liefern(const Inhaltshash& hash);
  // Whether any of these devices still belongs to a member.
  bool ist_mitglied(const std::vector<GeraeteId>& geraete);
};

}  // namespace kivra_ordner
