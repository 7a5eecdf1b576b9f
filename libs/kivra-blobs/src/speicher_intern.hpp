#pragma once
// What the store's source files share: the database (speicher.cpp), the import
// (speicher_import.cpp) and partial blobs (speicher_teil.cpp).

#include "kivra_blobs/speicher.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "kivra_blobs/baum.hpp"
#include "stuecke.hpp"
#include "kivra_laufzeit/faden.hpp"
#include "kivra_laufzeit/fd.hpp"
#include "kivra_laufzeit/protokoll.hpp"

namespace kivra_blobs {

namespace fs = std::filesystem;
using kivra_laufzeit::fehler;
using kivra_laufzeit::Fehler;
namespace protokoll = kivra_laufzeit::protokoll;

inline constexpr size_t lesepuffer = 1 << 20;

Fehler sys_fehler(std::string kontext);

using kivra_laufzeit::Fd;

// A blob being written. Where the file system can, it is an unnamed file in the data folder that
// gets its final name by a link once complete: no partial file ever has a name, and no rename
// across folders (which the kernel does one at a time per file system) is needed. Elsewhere it is
// a named file in the folder for new files. Removed when dropped without being put in place.
struct Zwischen {
  Fd fd;
  fs::path name;  // empty: unnamed
  explicit Zwischen(int f, fs::path n = {}) : fd(f), name(std::move(n)) {}
  Zwischen(const Zwischen&) = delete;
  ~Zwischen() {
    std::error_code egal;
    if (!name.empty()) fs::remove(name, egal);
  }
};

Ergebnis<void> schreibe_alles(int fd, const uint8_t* p, size_t n, uint64_t* stelle = nullptr);

Ergebnis<void> synchronisiere(int fd);

Ergebnis<void> synchronisiere_ordner(const fs::path& ordner);

Ergebnis<void> benenne_um(const fs::path& von, const fs::path& nach);

// A prepared statement; parameters are always bound, never spliced into the text.
class Anweisung {
 public:
  Anweisung(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  // One of the store's kept statements: reset for the next use rather than finalized.
  Anweisung(sqlite3* db, sqlite3_stmt* behalten) : db_(db), stmt_(behalten), behalten_(true) {}
  ~Anweisung() {
    if (!behalten_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Anweisung(const Anweisung&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  Anweisung& bind(int i, const Hash& h) {
    sqlite3_bind_blob(stmt_, i, h.data(), 32, SQLITE_TRANSIENT);
    return *this;
  }
  Anweisung& bind(int i, int64_t w) {
    sqlite3_bind_int64(stmt_, i, w);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code
  int schritt() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  int64_t zahl(int spalte) { return sqlite3_column_int64(stmt_, spalte); }
  std::optional<Hash> hash(int spalte) {
    if (sqlite3_column_bytes(stmt_, spalte) != 32) return std::nullopt;
    Hash h;
    std::memcpy(h.data(), sqlite3_column_blob(stmt_, spalte), 32);
    return h;
  }
  Fehler fehlertext(std::string kontext) {
    Fehler f = Fehler(sqlite3_errmsg(db_)).mit_kontext(std::move(kontext));
    if (sqlite3_errcode(db_) == SQLITE_FULL) f.kontext(std::string(text_kein_platz));
    return f;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool behalten_ = false;
};

struct Zeile {
  uint64_t groesse;
  Format format;
  bool vollstaendig;
  uint64_t gepruefte_gruppen;
};

struct Ablage::Innen {
  fs::path wurzel, daten, teile, neu;
  std::mutex db_sperre;
  sqlite3* db = nullptr;
  // Under db_sperre: the statements of every blob's way, prepared once (keyed by their text).
  std::map<const char*, sqlite3_stmt*> vorbereitet;
  std::atomic<bool> sammeln{false};
  // Under db_sperre: complete blobs whose files are in place but not yet synced and recorded.
  std::map<Hash, Zeile> gesammelt;
  std::mutex arbeit_sperre;
  std::set<Hash> in_arbeit;
  std::atomic<uint64_t> zaehler{0};
  // One cleaning at a time; the count of released tags it last saw (under the tags' lock).
  std::mutex raeum_sperre;
  std::optional<uint64_t> geraeumt_bei;

  // The data folder, open for the whole life of the store: a blob's file is found by its name in
  // it without walking the store's path each time.
  int daten_fd = -1;

  ~Innen() {
    schliesse();
    if (daten_fd >= 0) ::close(daten_fd);
  }
  void schliesse() {
    std::lock_guard g(db_sperre);
    for (auto& [sql, stmt] : vorbereitet) sqlite3_finalize(stmt);
    vorbereitet.clear();
    if (db) sqlite3_close(db);
    db = nullptr;
  }

  // Callers hold db_sperre.
  Anweisung behaltene(const char* sql) {
    auto& stmt = vorbereitet[sql];
    if (!stmt && sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      vorbereitet.erase(sql);
      return Anweisung(db, static_cast<sqlite3_stmt*>(nullptr));
    }
    return Anweisung(db, stmt);
  }

  fs::path daten_datei(const Hash& h) const { return daten / als_hex(h); }
  fs::path daten_gruppen(const Hash& h) const { return daten / (als_hex(h) + ".gruppen"); }
  fs::path teil_datei(const Hash& h) const { return teile / als_hex(h); }
  fs::path teil_gruppen(const Hash& h) const { return teile / (als_hex(h) + ".gruppen"); }
  fs::path neuer_name() { return neu / fmt::format("{}-{}.neu", ::getpid(), zaehler++); }

  // Whether unnamed files can be linked into place (needs /proc and a file system that has them).
  std::atomic<bool> unbenannt{true};

  Ergebnis<std::unique_ptr<Zwischen>> neue_zwischendatei() {
    if (unbenannt.load()) {
      int fd = ::openat(daten_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
      if (fd >= 0) return std::make_unique<Zwischen>(fd);
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return fehler(sys_fehler("Zwischendatei lässt sich nicht anlegen"));
      unbenannt = false;
    }
    fs::path name = neuer_name();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fehler(sys_fehler("Zwischendatei lässt sich nicht anlegen"));
    return std::make_unique<Zwischen>(fd, std::move(name));
  }

  // Gives a complete temporary file its final name. An unnamed file is linked, which never
  // replaces a name: one there already came from a complete file with the same hash (only such
  // files get a name in the data folder), so that copy stands.
  Ergebnis<void> setze_ein(Zwischen& z, const Hash& h) {
    if (!z.name.empty()) {
      if (auto r = benenne_um(z.name, daten_datei(h)); !r) return r;
      z.name.clear();
      return {};
    }
    std::string quelle = fmt::format("/proc/self/fd/{}", z.fd.fd);
    if (::linkat(AT_FDCWD, quelle.c_str(), daten_fd, als_hex(h).c_str(), AT_SYMLINK_FOLLOW) != 0 && errno != EEXIST)
      return fehler(sys_fehler("Blob lässt sich nicht ablegen"));
    return {};
  }

  Ergebnis<void> ausfuehren(const char* sql) {
    char* meldung = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &meldung) != SQLITE_OK) {
      Fehler f(meldung ? meldung : "unbekannt");
      sqlite3_free(meldung);
      return fehler(std::move(f).mit_kontext("Datenbankbefehl fehlgeschlagen"));
    }
    return {};
  }

  // Callers hold db_sperre.
  Ergebnis<std::optional<Zeile>> zeile(const Hash& h) {
    if (!db) return fehler("Blob-Speicher ist beendet");
    if (auto it = gesammelt.find(h); it != gesammelt.end()) return std::optional<Zeile>(it->second);
    Anweisung a = behaltene("SELECT groesse, format, vollstaendig, gepruefte_gruppen FROM blobs WHERE hash = ?1");
    a.bind(1, h);
    int r = a.schritt();
    if (r == SQLITE_DONE) return std::optional<Zeile>{};
    if (r != SQLITE_ROW) return fehler(a.fehlertext("Blob-Datenbank nicht lesbar"));
    return Zeile{static_cast<uint64_t>(a.zahl(0)), a.zahl(1) == 1 ? Format::HashSeq : Format::Raw, a.zahl(2) == 1,
                 static_cast<uint64_t>(a.zahl(3))};
  }

  Ergebnis<void> schreibe_zeile(const char* sql, const Hash& h, int64_t a1 = 0, int64_t a2 = 0, int64_t a3 = 0) {
    if (!db) return fehler("Blob-Speicher ist beendet");
    Anweisung a = behaltene(sql);
    a.bind(1, h).bind(2, a1).bind(3, a2).bind(4, a3);
    if (a.schritt() != SQLITE_DONE) return fehler(a.fehlertext("Blob-Datenbank nicht beschreibbar"));
    return {};
  }

  void entferne_dateien(const Hash& h) {
    gesammelt.erase(h);
    std::error_code egal;
    fs::remove(daten_datei(h), egal);
    fs::remove(daten_gruppen(h), egal);
    fs::remove(teil_datei(h), egal);
    fs::remove(teil_gruppen(h), egal);
  }

  bool sammelt() const { return sammeln.load(); }

  static constexpr const char* sql_vollstaendig =
      "INSERT INTO blobs (hash, groesse, format, vollstaendig, gepruefte_gruppen) VALUES (?1, ?2, ?3, 1, 0) "
      "ON CONFLICT(hash) DO UPDATE SET groesse = excluded.groesse, vollstaendig = 1, gepruefte_gruppen = 0, "
      "format = max(format, excluded.format)";

  // Records a complete blob whose files are in place: at once, or with the next collected sync.
  // Callers hold db_sperre.
  Ergebnis<void> vermerke(const Hash& h, uint64_t groesse, Format format, bool synchron) {
    if (!synchron) {
      auto& z = gesammelt[h];
      z.groesse = groesse;
      z.format = std::max(z.format, format);
      z.vollstaendig = true;
      z.gepruefte_gruppen = 0;
      return {};
    }
    // a blob stored both ways counts as a hash sequence, so tags keep its members
    return schreibe_zeile(sql_vollstaendig, h, static_cast<int64_t>(groesse), static_cast<int64_t>(format));
  }

  // Puts a written (and, unless collecting, synced) temporary data file in place and marks the
  // blob complete.
  Ergebnis<void> lege_ab(Zwischen& temp, const Baumhasher::Baum& baum, Format format, bool synchron) {
    {
      std::lock_guard g(db_sperre);
      auto z = zeile(baum.wurzel);
      if (!z) return fehler(std::move(z.error()));
      if (*z && (*z)->vollstaendig && ((*z)->format == format || format == Format::Raw)) return {};
    }
    if (!baum.gruppen.empty()) {
      fs::path tg = neuer_name();
      Fd fd(::open(tg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (fd.fd < 0) return fehler(sys_fehler("Baumwerte lassen sich nicht anlegen"));
      auto r = schreibe_alles(fd.fd, baum.gruppen[0].data(), baum.gruppen.size() * 32);
      if (r && synchron) r = synchronisiere(fd.fd);
      if (r) r = benenne_um(tg, daten_gruppen(baum.wurzel));
      if (!r) {
        std::error_code egal;
        fs::remove(tg, egal);
        return r;
      }
    }
    if (auto r = setze_ein(temp, baum.wurzel); !r) return r;
    if (synchron)
      if (auto r = synchronisiere_ordner(daten); !r) return r;
    std::lock_guard g(db_sperre);
    return vermerke(baum.wurzel, baum.groesse, format, synchron);
  }

  void raeume_reste_weg();
};

}  // namespace kivra_blobs
