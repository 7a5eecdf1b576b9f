#include "kivra_ordner/uebernahme.hpp"

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_ordner/holen.hpp>
#include <kivra_ordner/zustand.hpp>

namespace kivra_ordner {

namespace fs = std::filesystem;
namespace log = kivra_laufzeit::protokoll;
using kivra_core::Abgleich;

namespace {
constexpr std::string_view ziel_log = "kivra_ordner";

std::string sys_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Ausgang { Geschrieben, Verschoben, Uebersprungen };

struct Abgelegt {
  Ausgang ausgang = Ausgang::Uebersprungen;
  Gefunden neu;
};

// Whether the target may be written now: the same test before the export and again just before
// the rename, so a local edit that lands while we copy is never overwritten.
Ergebnis<std::optional<Ausgang>> pruefe_ziel(int dfd, const std::string& name, Abgleich art,
                                             const std::optional<Gefunden>& gescannt, bool& existiert) {
  struct stat st{};
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    existiert = true;
    if (!S_ISREG(st.st_mode)) return kivra_laufzeit::fehler("Ziel ist keine normale Datei");
    if (art == Abgleich::Konflikt) return Ausgang::Uebersprungen;
    if (!gescannt || gescannt->groesse != static_cast<uint64_t>(st.st_size) ||
        gescannt->geaendert != aenderungszeit(st))
      return Ausgang::Verschoben;
    return std::optional<Ausgang>{};
  }
  if (errno != ENOENT) return kivra_laufzeit::fehler(sys_text(errno));
  existiert = false;
  // removed locally after the scan: that is a local change too
  if (art == Abgleich::Holen && gescannt) return Ausgang::Verschoben;
  return std::optional<Ausgang>{};
}

Ergebnis<Abgelegt> lege_ab(kivra_blobs::Ablage& ablage, const fs::path& ordner, const std::string& ziel,
                           const Aufgabe& a, const std::optional<Gefunden>& gescannt) {
  auto teile = kivra_core::pruefe_pfad(ziel);
  if (!teile) return kivra_laufzeit::fehler(pfad_abgelehnt(teile.error()));
  if (teile->empty()) return kivra_laufzeit::fehler("kein Elternordner");

  // Walk down with one directory descriptor per step and never follow a link, so no name of a
  // member can lead outside the folder, whatever the folder holds.
  Fd dfd(::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return kivra_laufzeit::fehler("Weg zur Datei ist kein Ordner");
    return kivra_laufzeit::fehler(sys_text(errno));
  }
  for (size_t i = 0; i + 1 < teile->size(); ++i) {
    std::string teil((*teile)[i]);
    for (int versuch = 0;; ++versuch) {
      Fd naechster(::openat(dfd.fd, teil.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (naechster.fd >= 0) {
        dfd = std::move(naechster);
        break;
      }
      if (errno == ELOOP || errno == ENOTDIR) return kivra_laufzeit::fehler("Weg zur Datei ist kein Ordner");
      if (errno != ENOENT || versuch > 0) return kivra_laufzeit::fehler(sys_text(errno));
      if (::mkdirat(dfd.fd, teil.c_str(), 0755) != 0 && errno != EEXIST) return kivra_laufzeit::fehler(sys_text(errno));
    }
  }
  std::string name(teile->back());

  bool existiert = false;
  auto vorher = pruefe_ziel(dfd.fd, name, a.art, gescannt, existiert);
  if (!vorher) return kivra_laufzeit::fehler(std::move(vorher.error()));
  if (*vorher) return Abgelegt{**vorher, {}};

  std::string tmp = temporaerer_name(a.hash);
  // the export opens the name inside exactly this directory, without following a link
  fs::path tmp_pfad = fmt::format("/proc/self/fd/{}/{}", dfd.fd, tmp);
  auto weg = [&] { ::unlinkat(dfd.fd, tmp.c_str(), 0); };
  if (auto r = ablage.exportiere(a.hash, tmp_pfad); !r) {
    weg();
    return kivra_laufzeit::fehler(std::move(r.error()).mit_kontext("Export fehlgeschlagen"));
  }
  auto nachher = pruefe_ziel(dfd.fd, name, a.art, gescannt, existiert);
  if (!nachher || *nachher) {
    weg();
    if (!nachher) return kivra_laufzeit::fehler(std::move(nachher.error()));
    return Abgelegt{**nachher, {}};
  }
  // A new file or a conflict copy never replaces one that appeared meanwhile.
  int r = existiert ? ::renameat(dfd.fd, tmp.c_str(), dfd.fd, name.c_str())
                    : ::renameat2(dfd.fd, tmp.c_str(), dfd.fd, name.c_str(), RENAME_NOREPLACE);
  if (r != 0) {
    int e = errno;
    weg();
    if (e == EEXIST) return Abgelegt{a.art == Abgleich::Konflikt ? Ausgang::Uebersprungen : Ausgang::Verschoben, {}};
    return kivra_laufzeit::fehler(sys_text(e));
  }
  struct stat st{};
  if (::fstatat(dfd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return kivra_laufzeit::fehler(sys_text(errno));
  fs::path voll = ordner;
  for (auto t : *teile) voll /= std::string(t);
  return Abgelegt{Ausgang::Geschrieben, Gefunden{voll, aenderungszeit(st), a.hash, static_cast<uint64_t>(st.st_size)}};
}
}  // namespace

Fehler pfad_abgelehnt(const kivra_core::Pfadfehler& f) { return Fehler(fmt::format("Pfad abgelehnt: {:?}", f)); }

std::string temporaerer_name(const Inhaltshash& hash) { return ".kivra-" + kivra_blobs::als_hex(hash).substr(0, 16); }

kivra_laufzeit::Aufgabe<void> uebernimm_sammlung(std::shared_ptr<OrdnerDienst> d, fs::path ordner) {
  struct Kandidat {
    std::string pfad;
    uint16_t id;
    Inhaltshash hash;
  };
  std::map<uint16_t, std::string> namen;
  std::map<Inhaltshash, std::set<GeraeteId>> anbieter;
  std::vector<Kandidat> kandidaten;
  std::vector<std::pair<std::string, Inhaltshash>> gleich;
  std::vector<Aufgabe> aufgaben;
  {
    auto g = d->sperre();
    for (auto& [id, m] : d->lage.mitglieder) {
      namen[id] = m.name;
      if (!m.inhalt) continue;
      for (auto& [pfad, hash] : *m.inhalt) {
        kandidaten.push_back({pfad, id, hash});
        anbieter[hash].insert(m.geraet);
      }
    }
  }
  {
    auto g = d->sperre();
    if (d->lage.gewaehlt != ordner) co_return;
    // Names are matched exactly: on this file system names that differ only in case are
    // different files, and one must never be written over the other.
    std::set<std::string> gesehen;
    for (auto& k : kandidaten) {
      if (!kivra_core::pruefe_pfad(k.pfad)) continue;
      if (!gesehen.insert(k.pfad).second) continue;
      std::optional<Inhaltshash> lokal;
      if (auto it = d->lage.veroeffentlicht.find(k.pfad); it != d->lage.veroeffentlicht.end()) lokal = it->second.hash;
      kivra_core::Eintrag leer;
      auto e = d->lage.pfade.find(k.pfad);
      const kivra_core::Eintrag& eintrag = e == d->lage.pfade.end() ? leer : e->second;
      Abgleich art = kivra_core::beurteile_fassung(lokal, eintrag, k.hash);
      if (lokal && *lokal == k.hash) gleich.emplace_back(k.pfad, k.hash);
      else if (art != Abgleich::Nichts) aufgaben.push_back({k.pfad, k.hash, art, k.id, namen[k.id]});
    }
  }
  if (!aufgaben.empty()) {
    size_t holen = 0;
    for (auto& a : aufgaben) holen += a.art == Abgleich::Holen;
    log::debug(ziel_log, "Ordner: Aufgaben", {{"holen", holen}, {"konflikte", aufgaben.size() - holen}});
  }
  {
    auto g = d->sperre();
    if (d->lage.gewaehlt != ordner) co_return;
    size_t neu = 0;
    for (auto& [pfad, hash] : gleich) {
      auto e = d->lage.pfade.find(pfad);
      if (e == d->lage.pfade.end() || e->second.geteilt != hash) ++neu;
      kivra_core::merke_geteilt(d->lage.pfade, pfad, hash);
    }
    if (neu > 0) speichere_zustand(d->lage.pfade, d->datenordner, ordner);
    d->lage.kommen_noch = aufgaben.size();
    d->lage.stoerung.reset();
  }
  if (!aufgaben.empty()) d->melde_stand();

  for (auto& a : aufgaben) {
    std::vector<GeraeteId> geraete;
    {
      auto g = d->sperre();
      if (d->lage.gewaehlt != ordner) co_return;
      // only devices that still offer a folder: asking one that left would cost the time limit
      if (auto it = anbieter.find(a.hash); it != anbieter.end())
        for (auto& gr : it->second)
          for (auto& [id, m] : d->lage.mitglieder)
            if (m.geraet == gr) {
              geraete.push_back(gr);
              break;
            }
    }
    // g++ 12 destroys a braced temporary inside a co_await expression twice: name it first
    Holauftrag auftrag{std::move(geraete), d, 0, a.hash, MAX_GROESSE};
    auto geholt = co_await beschaffe_von_mitgliedern(std::move(auftrag));
    if (!geholt) {
      log::info(ziel_log, fmt::format("Ordner: Datei nicht geholt: {:#}", geholt.error()));
      auto g = d->sperre();
      if (d->lage.gewaehlt == ordner && d->lage.kommen_noch > 0) --d->lage.kommen_noch;
      continue;
    }
    std::string ziel = a.art == Abgleich::Konflikt ? kivra_core::bilde_konfliktname(a.pfad, a.mitgliedsname, heutiges_datum())
                                                   : a.pfad;
    std::optional<Gefunden> gescannt;
    {
      auto g = d->sperre();
      if (d->lage.gewaehlt != ordner) co_return;
      if (auto it = d->lage.veroeffentlicht.find(ziel); it != d->lage.veroeffentlicht.end()) gescannt = it->second;
    }
    auto abgelegt = lege_ab(*d->ablage, ordner, ziel, a, gescannt);
    if (!abgelegt) log::warn(ziel_log, fmt::format("Ordner: Datei nicht abgelegt: {:#}", abgelegt.error()));
    else if (abgelegt->ausgang == Ausgang::Verschoben)
      log::debug(ziel_log, "Ordner: eigene Datei hat sich geändert, später nochmals");
    {
      auto g = d->sperre();
      // the folder was switched while we wrote: its state is not ours to touch
      if (d->lage.gewaehlt != ordner) co_return;
      if (!abgelegt) {
        d->lage.stoerung = "Eine Datei liess sich nicht ablegen.";
      } else if (abgelegt->ausgang == Ausgang::Geschrieben) {
        auto& l = d->lage;
        kivra_core::merke_fassung(l.pfade, a.pfad, a.hash, a.art == Abgleich::Holen);
        if (a.art == Abgleich::Konflikt) {
          kivra_core::merke_fassung(l.pfade, ziel, a.hash, true);
          ++l.doppelt;
        }
        l.veroeffentlicht.insert_or_assign(ziel, std::move(abgelegt->neu));
        l.eigenes_angebot.reset();
        ++l.empfangen;
        speichere_zustand(l.pfade, d->datenordner, ordner);
      }
      if (d->lage.kommen_noch > 0) --d->lage.kommen_noch;
    }
    d->melde_stand();
  }
}

}  // namespace kivra_ordner
