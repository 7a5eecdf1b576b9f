#include "kivra_ordner/uebernahme.hpp"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/fd.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/systemfehler.hpp>
#include <kivra_ordner/holen.hpp>
#include <kivra_ordner/zustand.hpp>

namespace kivra_ordner {

namespace fs = std::filesystem;
namespace log = kivra_laufzeit::protokoll;
using kivra_core::Abgleich;

namespace {
constexpr std::string_view uebernahme_ziel = "kivra_ordner";

using kivra_laufzeit::Fd;

enum class Ausgang { Geschrieben, Verschoben, Uebersprungen };

struct Abgelegt {
  Ausgang ausgang = Ausgang::Uebersprungen;
  Gefunden neu;
};

// Whether the target may be written now: the same test before the export and again just before
// the rename, so a local edit that lands while we copy is never overwritten.
Ergebnis<std::optional<Ausgang>> pruefe_ziel(int dfd, const std::string& name, Abgleich art,
                                             const std::optional<Gefunden>& gescannt, bool& existiert) {
  struct stat st {};
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    existiert = true;
    if (!S_ISREG(st.st_mode)) return kivra_laufzeit::fehler("Ziel ist keine normale Datei");
    if (art == Abgleich::Konflikt) return Ausgang::Uebersprungen;
    if (!gescannt || gescannt->groesse != static_cast<uint64_t>(st.st_size) ||
        gescannt->geaendert != aenderungszeit(st))
      return Ausgang::Verschoben;
    return std::optional<Ausgang>{};
  }
  if (errno != ENOENT) return kivra_laufzeit::fehler(kivra_laufzeit::errno_text(errno));
  existiert = false;
  // removed locally after the scan: that is a local change too
  if (art == Abgleich::Holen && gescannt) return Ausgang::Verschoben;
  return std::optional<Ausgang>{};
}

// The directories a batch writes into, each walked down once and shared by its files.
class Ordnerfds {
 public:
  // Walk down with one directory descriptor per step and never follow a link, so no name of a
  // member can lead outside the folder, whatever the folder holds.
  Ergebnis<std::shared_ptr<Fd>> oeffne(const fs::path& ordner, std::span<const std::string_view> weg) {
    std::string schluessel;
    for (auto t : weg) (schluessel += t) += '/';
    std::lock_guard l(sperre_);
    if (auto it = offen_.find(schluessel); it != offen_.end()) return it->second;
    Fd dfd(::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return kivra_laufzeit::fehler("Weg zur Datei ist kein Ordner");
      return kivra_laufzeit::fehler(kivra_laufzeit::errno_text(errno));
    }
    for (auto t : weg) {
      std::string teil(t);
      for (int versuch = 0;; ++versuch) {
        Fd naechster(::openat(dfd.fd, teil.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (naechster.fd >= 0) {
          dfd = std::move(naechster);
          break;
        }
        if (errno == ELOOP || errno == ENOTDIR) return kivra_laufzeit::fehler("Weg zur Datei ist kein Ordner");
        if (errno != ENOENT || versuch > 0) return kivra_laufzeit::fehler(kivra_laufzeit::errno_text(errno));
        if (::mkdirat(dfd.fd, teil.c_str(), 0755) != 0 && errno != EEXIST)
          return kivra_laufzeit::fehler(kivra_laufzeit::errno_text(errno));
      }
    }
    auto fd = std::make_shared<Fd>(std::move(dfd));
    offen_.emplace(std::move(schluessel), fd);
    return fd;
  }

 private:
  std::mutex sperre_;
  std::map<std::string, std::shared_ptr<Fd>> offen_;
};

// A write made ready: the content lies complete in a temporary file beside the target.
struct Bereit {
  std::shared_ptr<Fd> dfd;
  std::string name, tmp;
  fs::path voll;
  bool existiert = false;
};

struct Vorbereitung {
  std::optional<Ausgang> schon;  // decided without writing
  std::optional<Bereit> bereit;
};

// Everything up to the temporary file, without syncing it: the batch syncs all of them at once.
Ergebnis<Vorbereitung> bereite_vor(kivra_blobs::Ablage& ablage, Ordnerfds& ordnerfds, const fs::path& ordner,
                                   const std::string& ziel, const Aufgabe& a, const std::optional<Gefunden>& gescannt) {
  auto teile = kivra_core::pruefe_pfad(ziel);
  if (!teile) return kivra_laufzeit::fehler(pfad_abgelehnt(teile.error()));
  if (teile->empty()) return kivra_laufzeit::fehler("kein Elternordner");

  auto geoeffnet = ordnerfds.oeffne(ordner, std::span<const std::string_view>(*teile).first(teile->size() - 1));
  if (!geoeffnet) return kivra_laufzeit::fehler(std::move(geoeffnet.error()));
  const int dfd = (*geoeffnet)->fd;
  Bereit b;
  b.name = std::string(teile->back());
  b.voll = ordner;
  for (auto t : *teile) b.voll /= std::string(t);

  auto vorher = pruefe_ziel(dfd, b.name, a.art, gescannt, b.existiert);
  if (!vorher) return kivra_laufzeit::fehler(std::move(vorher.error()));
  if (*vorher) return Vorbereitung{**vorher, std::nullopt};

  b.tmp = temporaerer_name(a.hash);
  // the export opens the name inside exactly this directory, without following a link
  if (auto r = ablage.exportiere(a.hash, dfd, b.tmp, false); !r) {
    ::unlinkat(dfd, b.tmp.c_str(), 0);
    return kivra_laufzeit::fehler(std::move(r.error()).mit_kontext("Export fehlgeschlagen"));
  }
  b.dfd = std::move(*geoeffnet);
  return Vorbereitung{std::nullopt, std::move(b)};
}

// Moves the temporary file to a name that must not exist yet. File systems without
// RENAME_NOREPLACE (NFS, some FUSE ones) answer EINVAL: a hard link fails the same way on an
// existing name, and the temporary name goes once the link stands.
int lege_neu_ab(int dfd, const std::string& tmp, const std::string& name) {
  if (::renameat2(dfd, tmp.c_str(), dfd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  if (::linkat(dfd, tmp.c_str(), dfd, name.c_str(), 0) != 0) return -1;
  if (::unlinkat(dfd, tmp.c_str(), 0) != 0) {
    const int e = errno;
    ::unlinkat(dfd, name.c_str(), 0);
    errno = e;
    return -1;
  }
  return 0;
}

// The rename into place, after the temporary file is durable.
Ergebnis<Abgelegt> vollziehe(Bereit& b, const Aufgabe& a, const std::optional<Gefunden>& gescannt) {
  auto weg = [&] { ::unlinkat(b.dfd->fd, b.tmp.c_str(), 0); };
  auto nachher = pruefe_ziel(b.dfd->fd, b.name, a.art, gescannt, b.existiert);
  if (!nachher || *nachher) {
    weg();
    if (!nachher) return kivra_laufzeit::fehler(std::move(nachher.error()));
    return Abgelegt{**nachher, {}};
  }
  // A new file or a conflict copy never replaces one that appeared meanwhile.
  int r = b.existiert ? ::renameat(b.dfd->fd, b.tmp.c_str(), b.dfd->fd, b.name.c_str())
                      : lege_neu_ab(b.dfd->fd, b.tmp, b.name);
  if (r != 0) {
    int e = errno;
    weg();
    if (e == EEXIST) return Abgelegt{a.art == Abgleich::Konflikt ? Ausgang::Uebersprungen : Ausgang::Verschoben, {}};
    return kivra_laufzeit::fehler(kivra_laufzeit::errno_text(e));
  }
  struct stat st {};
  if (::fstatat(b.dfd->fd, b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return kivra_laufzeit::fehler(kivra_laufzeit::errno_text(errno));
  return Abgelegt{Ausgang::Geschrieben,
                  Gefunden{b.voll, aenderungszeit(st), a.hash, static_cast<uint64_t>(st.st_size)}};
}

// One sync of the file system that holds the folder.
void sichere_ordner(const fs::path& ordner) {
  Fd fd(::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0 || ::syncfs(fd.fd) != 0) log::warn(uebernahme_ziel, "Ordner: Sichern auf die Platte fehlgeschlagen");
}

struct Posten {
  size_t index;  // into the round's tasks
  std::string ziel;
  std::optional<Gefunden> gescannt;
  Vorbereitung vorbereitung;
  std::optional<Fehler> fehler;
  std::optional<Abgelegt> abgelegt;
};

// The files of a batch are handled by a few threads at once: small files cost opens, renames and
// closes more than bytes. No two of a batch share a temporary file (see the batch's rules).
constexpr size_t schreib_faeden = 3;  // besides the calling one

template <class F>
void je_posten(std::vector<Posten>& posten, F&& fn) {
  std::atomic<size_t> naechster{0};
  auto arbeit = [&] {
    for (size_t i; (i = naechster++) < posten.size();) fn(posten[i]);
  };
  size_t faeden = std::min<size_t>(schreib_faeden, posten.size() / 32);
  std::vector<std::thread> helfer;
  try {
    for (size_t i = 0; i < faeden; ++i)
      helfer.emplace_back([&] {
        kivra_laufzeit::benenne_faden("kivra-schreiben");
        arbeit();
      });
  } catch (const std::system_error& e) {
    // the calling thread does the work of the missing helpers
    log::warn(uebernahme_ziel, "Ordner: Hilfsfaden zum Schreiben nicht gestartet", {{"grund", e.what()}});
  }
  arbeit();
  for (auto& t : helfer) t.join();
}

using Aufgabenliste = std::shared_ptr<const std::vector<Aufgabe>>;

// Writes a batch: every file complete in its temporary file, one sync, a note of what is to be
// put where (synced), the renames, one sync; only then does the state file learn of them (the
// caller), so a crash loses nothing it records, and the note lets the next run know the files
// placed before it could record them.
kivra_laufzeit::Aufgabe<std::vector<Posten>> schreibe_stapel(std::shared_ptr<kivra_blobs::Ablage> ablage,
                                                             fs::path datenordner, fs::path ordner, Aufgabenliste aufg,
                                                             std::vector<Posten> posten) {
  auto schreiben = [ablage, datenordner, ordner, aufg = std::move(aufg), posten = std::move(posten)]() mutable {
    Ordnerfds ordnerfds;
    je_posten(posten, [&](Posten& p) {
      auto v = bereite_vor(*ablage, ordnerfds, ordner, p.ziel, (*aufg)[p.index], p.gescannt);
      if (!v) p.fehler = std::move(v.error());
      else p.vorbereitung = std::move(*v);
    });
    std::vector<Vorgemerkt> vormerkung;
    for (auto& p : posten)
      if (p.vorbereitung.bereit) {
        auto& a = (*aufg)[p.index];
        vormerkung.push_back({a.pfad, p.ziel, a.hash, a.art == Abgleich::Holen});
      }
    if (!vormerkung.empty()) {
      sichere_ordner(ordner);
      speichere_stapel(vormerkung, datenordner, ordner);
    }
    je_posten(posten, [&](Posten& p) {
      if (p.fehler) return;
      if (p.vorbereitung.schon) {
        p.abgelegt = Abgelegt{*p.vorbereitung.schon, {}};
        return;
      }
      auto r = vollziehe(*p.vorbereitung.bereit, (*aufg)[p.index], p.gescannt);
      p.vorbereitung.bereit.reset();  // closes the directory
      if (!r) p.fehler = std::move(r.error());
      else p.abgelegt = std::move(*r);
    });
    if (std::any_of(posten.begin(), posten.end(),
                    [](auto& p) { return p.abgelegt && p.abgelegt->ausgang == Ausgang::Geschrieben; }))
      sichere_ordner(ordner);
    return std::move(posten);
  };
  co_return co_await kivra_laufzeit::blockierend(std::move(schreiben));
}

// At most this many fetches at once, and a batch made durable together holds at most so many
// files or bytes.
constexpr size_t gleichzeitig = 8;
constexpr size_t stapel_dateien = 256;
constexpr uint64_t stapel_bytes = 256u << 20;

// What the members offer: every member's paths with their contents, the devices that hold each
// content, and the members' names.
struct Angebote {
  struct Kandidat {
    std::string pfad;
    uint16_t id;
    Inhaltshash hash;
  };
  std::map<uint16_t, std::string> namen;
  std::map<Inhaltshash, std::set<GeraeteId>> anbieter;
  std::vector<Kandidat> kandidaten;
};

Angebote sammle_angebote(OrdnerDienst& d) {
  Angebote a;
  auto g = d.sperre();
  for (auto& [id, m] : d.lage.mitglieder) {
    a.namen[id] = m.name;
    if (!m.inhalt) continue;
    for (auto& [pfad, hash] : *m.inhalt) {
      a.kandidaten.push_back({pfad, id, hash});
      a.anbieter[hash].insert(m.geraet);
    }
  }
  return a;
}

// Per offered path: the same content as ours, or something to fetch or keep beside ours.
struct Beurteilt {
  std::vector<std::pair<std::string, Inhaltshash>> gleich;
  std::vector<Aufgabe> aufgaben;
};

// Nothing when the folder was switched meanwhile.
std::optional<Beurteilt> beurteile_angebote(OrdnerDienst& d, const fs::path& ordner, Angebote& an) {
  Beurteilt b;
  auto g = d.sperre();
  if (d.lage.gewaehlt != ordner) return std::nullopt;
  // Names are matched exactly: on this file system names that differ only in case are
  // different files, and one must never be written over the other.
  std::set<std::string> gesehen;
  for (auto& k : an.kandidaten) {
    if (!kivra_core::pruefe_pfad(k.pfad)) continue;
    if (!gesehen.insert(k.pfad).second) continue;
    std::optional<Inhaltshash> lokal;
    if (auto it = d.lage.veroeffentlicht.find(k.pfad); it != d.lage.veroeffentlicht.end()) lokal = it->second.hash;
    kivra_core::Eintrag leer;
    auto e = d.lage.pfade.find(k.pfad);
    const kivra_core::Eintrag& eintrag = e == d.lage.pfade.end() ? leer : e->second;
    Abgleich art = kivra_core::beurteile_fassung(lokal, eintrag, k.hash);
    if (lokal && *lokal == k.hash) b.gleich.emplace_back(k.pfad, k.hash);
    else if (art != Abgleich::Nichts) b.aufgaben.push_back({k.pfad, k.hash, art, k.id, an.namen[k.id]});
  }
  return b;
}

// Records the paths both sides hold alike and how many files are to come; whether a problem had
// been reported (it has cleared now). Nothing when the folder was switched meanwhile.
std::optional<bool> merke_gleiche(OrdnerDienst& d, const fs::path& ordner, const Beurteilt& b) {
  auto g = d.sperre();
  if (d.lage.gewaehlt != ordner) return std::nullopt;
  size_t neu = 0;
  for (auto& [pfad, hash] : b.gleich) {
    auto e = d.lage.pfade.find(pfad);
    if (e == d.lage.pfade.end() || e->second.geteilt != hash) ++neu;
    kivra_core::merke_geteilt(d.lage.pfade, pfad, hash);
  }
  if (neu > 0) speichere_zustand(d.lage.pfade, d.datenordner, ordner);
  d.lage.kommen_noch = b.aufgaben.size();
  // a problem that has cleared is reported too, also when nothing else changed
  bool gestoert = d.lage.stoerung.has_value();
  d.lage.stoerung.reset();
  return gestoert;
}

// The contents of the batch that starts at `naechste`, each asked of one member that still offers it.
std::map<GeraeteId, std::vector<Inhaltshash>> vorab_liste(OrdnerDienst& d, const Angebote& an,
                                                          const std::vector<Aufgabe>& aufgaben, size_t naechste) {
  std::map<GeraeteId, std::vector<Inhaltshash>> vorab;
  std::set<Inhaltshash> gesehen;
  auto g = d.sperre();
  for (size_t i = naechste; i < aufgaben.size() && i < naechste + stapel_dateien; ++i) {
    auto& h = aufgaben[i].hash;
    auto it = an.anbieter.find(h);
    if (it == an.anbieter.end() || !gesehen.insert(h).second) continue;
    for (auto& gr : it->second)
      if (std::any_of(d.lage.mitglieder.begin(), d.lage.mitglieder.end(),
                      [&](auto& m) { return m.second.geraet == gr; })) {
        vorab[gr].push_back(h);
        break;
      }
  }
  return vorab;
}

// Under d's lock: the devices that offer the content and still offer a folder (asking one that
// left would cost the time limit).
std::vector<GeraeteId> anbietende_geraete(const OrdnerDienst& d, const Angebote& an, const Inhaltshash& hash) {
  std::vector<GeraeteId> geraete;
  if (auto it = an.anbieter.find(hash); it != an.anbieter.end())
    for (auto& gr : it->second)
      for (auto& [id, m] : d.lage.mitglieder)
        if (m.geraet == gr) {
          geraete.push_back(gr);
          break;
        }
  return geraete;
}

// The fetched files of a batch as posts to write, each with what the scan saw at its target.
// Nothing when the folder was switched meanwhile.
std::optional<std::vector<Posten>> bilde_posten(OrdnerDienst& d, const fs::path& ordner,
                                                const std::vector<Aufgabe>& aufgaben,
                                                const std::vector<size_t>& geholt) {
  std::vector<Posten> posten;
  auto g = d.sperre();
  if (d.lage.gewaehlt != ordner) return std::nullopt;
  for (size_t index : geholt) {
    auto& a = aufgaben[index];
    Posten p{index,
             a.art == Abgleich::Konflikt ? kivra_core::bilde_konfliktname(a.pfad, a.mitgliedsname, heutiges_datum())
                                         : a.pfad,
             std::nullopt,
             {},
             std::nullopt,
             std::nullopt};
    if (auto it = d.lage.veroeffentlicht.find(p.ziel); it != d.lage.veroeffentlicht.end()) p.gescannt = it->second;
    posten.push_back(std::move(p));
  }
  return posten;
}

// Writes a batch and records its files at once, beside the next batch's fetch: a file in place
// is known to the state file before anything more is fetched for long. False when the round is
// to end.
kivra_laufzeit::Aufgabe<bool> lege_stapel_ab(std::shared_ptr<OrdnerDienst> d, fs::path ordner, Aufgabenliste aufgaben,
                                             std::vector<Posten> posten) {
  std::optional<std::vector<Posten>> fertig;
  try {
    fertig = co_await schreibe_stapel(d->ablage, d->datenordner, ordner, aufgaben, std::move(posten));
  } catch (const std::exception& e) {
    log::warn(uebernahme_ziel, fmt::format("Ordner: Dateien nicht abgelegt: {}", e.what()));
  }
  if (!fertig) co_return false;
  // what is written is part of what we publish from now on: tagged like the collection's content
  std::map<Inhaltshash, kivra_blobs::Marke> marken;
  for (auto& p : *fertig)
    if (p.abgelegt && p.abgelegt->ausgang == Ausgang::Geschrieben) {
      auto& h = (*aufgaben)[p.index].hash;
      if (!marken.contains(h)) marken.emplace(h, d->ablage->markiere(h));
    }
  std::optional<kivra_core::Pfadeintraege> zu_sichern;
  // the batch's note is done with once the state file knows its files
  const bool vorgemerkt = !fertig->empty();
  {
    auto g = d->sperre();
    // the folder was switched while we wrote: its state is not ours to touch
    if (d->lage.gewaehlt != ordner) co_return false;
    auto& l = d->lage;
    bool neu = false;
    for (auto& p : *fertig) {
      auto& a = (*aufgaben)[p.index];
      if (p.fehler) {
        log::warn(uebernahme_ziel, fmt::format("Ordner: Datei nicht abgelegt: {:#}", *p.fehler));
        l.stoerung = "Eine Datei liess sich nicht ablegen.";
      } else if (p.abgelegt->ausgang == Ausgang::Verschoben) {
        log::debug(uebernahme_ziel, "Ordner: eigene Datei hat sich geändert, später nochmals");
      } else if (p.abgelegt->ausgang == Ausgang::Geschrieben) {
        kivra_core::merke_fassung(l.pfade, a.pfad, a.hash, a.art == Abgleich::Holen);
        if (a.art == Abgleich::Konflikt) {
          kivra_core::merke_fassung(l.pfade, p.ziel, a.hash, true);
          ++l.doppelt;
        }
        l.veroeffentlicht.insert_or_assign(p.ziel, std::move(p.abgelegt->neu));
        if (auto m = marken.find(a.hash); m != marken.end() && !l.marken.contains(a.hash))
          l.marken.emplace(a.hash, std::move(m->second));
        l.eigenes_angebot.reset();
        ++l.empfangen;
        neu = true;
      }
      if (l.kommen_noch > 0) --l.kommen_noch;
    }
    if (neu) zu_sichern = l.pfade;
  }
  marken.clear();
  // written off the lock and the network's threads; the next batch's write waits for it, so the
  // state file learns of the batches in order, each after its files are durable
  if (zu_sichern || vorgemerkt) {
    auto sichern = [z = std::move(zu_sichern), datenordner = d->datenordner, ordner] {
      if (z) speichere_zustand(*z, datenordner, ordner);
      loesche_stapel(datenordner, ordner);
    };
    try {
      co_await kivra_laufzeit::blockierend(std::move(sichern));
    } catch (const std::exception& e) {
      log::warn(uebernahme_ziel, fmt::format("Ordner: Zustand nicht gespeichert: {}", e.what()));
    }
  }
  log::debug(uebernahme_ziel, "Ordner: Stapel abgelegt", {{"dateien", fertig->size()}});
  d->melde_stand();
  co_return true;
}

}  // namespace

Fehler pfad_abgelehnt(const kivra_core::Pfadfehler& f) { return Fehler(fmt::format("Pfad abgelehnt: {:?}", f)); }

std::string temporaerer_name(const Inhaltshash& hash) {
  return std::string(kivra_core::temp_praefix) + kivra_blobs::als_hex(hash).substr(0, kivra_core::temp_hexstellen);
}

kivra_laufzeit::Aufgabe<void> uebernimm_sammlung(std::shared_ptr<OrdnerDienst> d, fs::path ordner) {
  Angebote angebote = sammle_angebote(*d);
  std::optional<Beurteilt> beurteilt = beurteile_angebote(*d, ordner, angebote);
  if (!beurteilt) co_return;
  if (!beurteilt->aufgaben.empty()) {
    size_t holen = 0;
    for (auto& a : beurteilt->aufgaben) holen += a.art == Abgleich::Holen;
    log::debug(uebernahme_ziel, "Ordner: Aufgaben",
               {{"holen", holen}, {"konflikte", beurteilt->aufgaben.size() - holen}});
  }
  std::optional<bool> gestoert = merke_gleiche(*d, ordner, *beurteilt);
  if (!gestoert) co_return;
  auto alle = std::make_shared<const std::vector<Aufgabe>>(std::move(beurteilt->aufgaben));
  const std::vector<Aufgabe>& aufgaben = *alle;
  if (!aufgaben.empty() || *gestoert) d->melde_stand();
  {
    // Everything wanted is tagged before any of it is fetched; the tags of the round before go
    // only now, so a partial that is still wanted stays for this round to resume.
    std::map<Inhaltshash, kivra_blobs::Marke> marken;
    for (auto& a : aufgaben)
      if (!marken.contains(a.hash)) marken.emplace(a.hash, d->ablage->markiere(a.hash));
    {
      auto g = d->sperre();
      if (d->lage.gewaehlt != ordner) co_return;
      std::swap(d->lage.holmarken, marken);
    }
  }

  std::optional<Fehler> kein_platz;
  auto ablage = d->ablage;
  auto ex = co_await asio::this_coro::executor;
  // A batch is written and recorded while the next one is fetched; the next write waits for it.
  std::optional<kivra_laufzeit::Vorhaben<bool>> schreibend;
  auto warte_auf_stapel = [&]() -> kivra_laufzeit::Aufgabe<bool> {
    if (!schreibend) co_return true;
    co_await schreibend->ende();
    bool weiter = false;
    try {
      weiter = schreibend->nimm().value_or(false);
    } catch (const std::exception& e) {
      log::warn(uebernahme_ziel, fmt::format("Ordner: Dateien nicht abgelegt: {}", e.what()));
    }
    schreibend.reset();
    co_return weiter;
  };
  size_t naechste = 0;
  while (naechste < aufgaben.size()) {
    // The batch's contents first come in a few requests of many each; the fetches below find them
    // in the store then, and only what did not come that way (large, missing) travels alone.
    {
      auto vorab = vorab_liste(*d, angebote, aufgaben, naechste);
      co_await hole_vorab(d, std::move(vorab), gleichzeitig);
    }
    // Fetch a batch, a few at once; results are taken in order.
    std::deque<std::pair<size_t, kivra_laufzeit::Vorhaben<Ergebnis<void>>>> laufend;
    std::vector<size_t> geholt;
    uint64_t bytes = 0;
    auto gib_auf = [&]() -> kivra_laufzeit::Aufgabe<void> {
      for (auto& [i, v] : laufend) v.abbrechen();
      for (auto& [i, v] : laufend) co_await v.ende();
    };
    bool gewechselt = false;
    // one fetch per content: the same content under several names is fetched once, the other
    // names wait for it and then find it in the store
    std::multiset<Inhaltshash> im_flug;
    // The temporary name follows from the content: the same content twice in one directory waits
    // for the next batch, so two writes never share a temporary file.
    std::set<std::pair<std::string_view, Inhaltshash>> im_stapel;
    bool stapel_voll = false;
    for (;;) {
      while (!stapel_voll && laufend.size() < gleichzeitig && naechste < aufgaben.size() &&
             geholt.size() + laufend.size() < stapel_dateien && bytes < stapel_bytes) {
        auto& a = aufgaben[naechste];
        if (im_flug.contains(a.hash)) break;
        std::string_view pfad = a.pfad;
        auto schnitt = pfad.rfind('/');
        if (!im_stapel.emplace(schnitt == std::string_view::npos ? std::string_view() : pfad.substr(0, schnitt), a.hash)
                 .second) {
          stapel_voll = true;
          break;
        }
        std::vector<GeraeteId> geraete;
        {
          auto g = d->sperre();
          if (d->lage.gewaehlt != ordner) {
            gewechselt = true;
            break;
          }
          geraete = anbietende_geraete(*d, angebote, a.hash);
        }
        Holauftrag auftrag{std::move(geraete), d, 0, a.hash, MAX_GROESSE};
        laufend.emplace_back(
            naechste, kivra_laufzeit::Vorhaben<Ergebnis<void>>(ex, beschaffe_von_mitgliedern(std::move(auftrag))));
        im_flug.insert(a.hash);
        ++naechste;
      }
      if (gewechselt || laufend.empty()) break;
      auto& [i, v] = laufend.front();
      co_await v.ende();
      std::optional<Ergebnis<void>> r;
      try {
        r = v.nimm();
      } catch (const std::exception& e) {
        r = kivra_laufzeit::fehler(e.what());
      }
      size_t index = i;
      laufend.pop_front();
      im_flug.erase(im_flug.find(aufgaben[index].hash));
      if (!r) r = kivra_laufzeit::fehler("Holen abgebrochen");
      if (!*r) {
        log::info(uebernahme_ziel, fmt::format("Ordner: Datei nicht geholt: {:#}", r->error()));
        if (kivra_blobs::ist_kein_platz(r->error())) kein_platz = std::move(r->error());
        {
          auto g = d->sperre();
          if (d->lage.gewaehlt == ordner && d->lage.kommen_noch > 0) --d->lage.kommen_noch;
        }
        d->melde_stand();
        continue;
      }
      if (auto info = ablage->vollstaendig(aufgaben[index].hash); info && *info) bytes += (*info)->groesse;
      geholt.push_back(index);
    }
    if (gewechselt) {
      co_await gib_auf();
      co_await warte_auf_stapel();
      co_return;
    }

    log::debug(uebernahme_ziel, "Ordner: Stapel geholt", {{"dateien", geholt.size()}});
    // the batch before was written while this one was fetched
    if (!co_await warte_auf_stapel()) co_return;
    std::optional<std::vector<Posten>> posten = bilde_posten(*d, ordner, aufgaben, geholt);
    if (!posten) co_return;
    schreibend.emplace(ex, lege_stapel_ab(d, ordner, alle, std::move(*posten)));
  }
  if (!co_await warte_auf_stapel()) co_return;
  if (kein_platz) {
    // what the store left of the refused fetches is gone already; the next rounds try again
    {
      auto g = d->sperre();
      if (d->lage.gewaehlt != ordner) co_return;
      d->lage.stoerung = fmt::format("Kein Platz mehr im Datenordner, Dateien kommen später: {:#}", *kein_platz);
    }
    d->melde_stand();
  }
}

}  // namespace kivra_ordner
