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

namespace detail {
struct Markentafel {
  std::mutex sperre;
  std::map<Hash, size_t> anzahl;
};
}  // namespace detail

Marke::Marke(std::shared_ptr<detail::Markentafel> tafel, const Hash& hash) : tafel_(std::move(tafel)), hash_(hash) {
  std::lock_guard g(tafel_->sperre);
  ++tafel_->anzahl[hash_];
}
Marke::Marke(Marke&& o) noexcept : tafel_(std::move(o.tafel_)), hash_(o.hash_) {}
Marke& Marke::operator=(Marke&& o) noexcept {
  if (this != &o) {
    Marke alt(std::move(*this));
    tafel_ = std::move(o.tafel_);
    hash_ = o.hash_;
  }
  return *this;
}
Marke::~Marke() {
  if (!tafel_) return;
  std::lock_guard g(tafel_->sperre);
  auto it = tafel_->anzahl.find(hash_);
  if (it != tafel_->anzahl.end() && --it->second == 0) tafel_->anzahl.erase(it);
}

namespace {

constexpr size_t lesepuffer = 1 << 20;

Fehler sys_fehler(std::string kontext) {
  int e = errno;
  Fehler f = Fehler::aus_errno(std::move(kontext), e);
  if (e == ENOSPC || e == EDQUOT) f.kontext(std::string(text_kein_platz));
  return f;
}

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

Ergebnis<void> schreibe_alles(int fd, const uint8_t* p, size_t n, uint64_t* stelle = nullptr) {
  while (n > 0) {
    ssize_t w = stelle ? ::pwrite(fd, p, n, static_cast<off_t>(*stelle)) : ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fehler(sys_fehler("Schreiben fehlgeschlagen"));
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (stelle) *stelle += static_cast<uint64_t>(w);
  }
  return {};
}

Ergebnis<void> synchronisiere(int fd) {
  if (::fsync(fd) != 0) return fehler(sys_fehler("Sichern auf die Platte fehlgeschlagen"));
  return {};
}

Ergebnis<void> synchronisiere_ordner(const fs::path& ordner) {
  Fd fd(::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return fehler(sys_fehler("Ordner lässt sich nicht öffnen"));
  return synchronisiere(fd.fd);
}

Ergebnis<void> benenne_um(const fs::path& von, const fs::path& nach) {
  if (::rename(von.c_str(), nach.c_str()) != 0) return fehler(sys_fehler("Umbenennen fehlgeschlagen"));
  return {};
}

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

}  // namespace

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

Ablage::Ablage(std::unique_ptr<Innen> innen)
    : innen_(std::move(innen)), tafel_(std::make_shared<detail::Markentafel>()) {}

Ablage::~Ablage() { beende(); }

void Ablage::beende() { innen_->schliesse(); }

void Ablage::Innen::raeume_reste_weg() {
  std::error_code egal;
  for (auto& e : fs::directory_iterator(neu, egal)) fs::remove(e.path(), egal);
  std::set<Hash> vollstaendige, teilweise;
  std::vector<Hash> kaputt;
  {
    Anweisung a(db, "SELECT hash, groesse, vollstaendig FROM blobs");
    while (a.schritt() == SQLITE_ROW) {
      auto h = a.hash(0);
      if (!h) continue;
      bool voll = a.zahl(2) == 1;
      struct stat st {};
      fs::path p = voll ? daten_datei(*h) : teil_datei(*h);
      bool da = ::stat(p.c_str(), &st) == 0;
      if (!da || (voll && static_cast<uint64_t>(st.st_size) != static_cast<uint64_t>(a.zahl(1)))) {
        kaputt.push_back(*h);
        continue;
      }
      (voll ? vollstaendige : teilweise).insert(*h);
    }
  }
  for (auto& h : kaputt) {
    protokoll::warn("kivra_blobs", "Blob ohne vollständige Daten verworfen", {{"hash", als_hex(h)}});
    schreibe_zeile("DELETE FROM blobs WHERE hash = ?1", h);
    entferne_dateien(h);
  }
  // files without their row: a crash between the rename and the commit
  auto verwaiste = [&](const fs::path& ordner, const std::set<Hash>& bekannt) {
    for (auto& e : fs::directory_iterator(ordner, egal)) {
      std::string name = e.path().filename().string();
      auto h = hash_aus_hex(name.substr(0, 64));
      if (!h || !bekannt.contains(*h)) fs::remove(e.path(), egal);
    }
  };
  verwaiste(daten, vollstaendige);
  verwaiste(teile, teilweise);
}

Ergebnis<std::shared_ptr<Ablage>> Ablage::oeffne(const fs::path& wurzel, const fs::path& datenbank) {
  auto innen = std::make_unique<Innen>();
  innen->wurzel = wurzel;
  innen->daten = wurzel / "daten";
  innen->teile = wurzel / "teile";
  innen->neu = wurzel / "neu";
  for (auto& o : {innen->daten, innen->teile, innen->neu}) {
    std::error_code f;
    fs::create_directories(o, f);
    if (f) return fehler(Fehler::aus_system(fmt::format("Ordner {} lässt sich nicht anlegen", o.string()), f));
  }
  if (sqlite3_open_v2(datenbank.c_str(), &innen->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    Fehler f(innen->db ? sqlite3_errmsg(innen->db) : "kein Speicher");
    return fehler(std::move(f).mit_kontext(fmt::format("Datenbank {} lässt sich nicht öffnen", datenbank.string())));
  }
  sqlite3_busy_timeout(innen->db, 5000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          "CREATE TABLE IF NOT EXISTS blobs (hash BLOB PRIMARY KEY NOT NULL, groesse INTEGER NOT NULL, "
                          "format INTEGER NOT NULL, vollstaendig INTEGER NOT NULL, "
                          "gepruefte_gruppen INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID"}) {
    if (auto r = innen->ausfuehren(sql); !r)
      return fehler(std::move(r.error()).mit_kontext(fmt::format("Datenbank {} unbrauchbar", datenbank.string())));
  }
  innen->daten_fd = ::open(innen->daten.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (innen->daten_fd < 0) return fehler(sys_fehler(fmt::format("Ordner {} lässt sich nicht öffnen", innen->daten.string())));
  // an unnamed file is linked into place through its descriptor's name there
  innen->unbenannt = ::access("/proc/self/fd", F_OK) == 0;
  innen->raeume_reste_weg();
  return std::shared_ptr<Ablage>(new Ablage(std::move(innen)));
}

Marke Ablage::markiere(const Hash& hash) { return Marke(tafel_, hash); }

namespace {
// The end of writing a temporary file: synced if asked. On a failure the caller drops it, which
// removes it.
Ergebnis<Baumhasher::Baum> schliesse_temp(Ergebnis<void> r, int fd, bool synchron, Baumhasher& hasher) {
  if (r && synchron) r = synchronisiere(fd);
  if (!r) return fehler(std::move(r.error()));
  return hasher.fertig();
}

// Copies from a reader into a temporary file, hashing exactly what is written.
template <class Quelle>
Ergebnis<Baumhasher::Baum> schreibe_temp(Zwischen& temp, bool synchron, Quelle&& quelle) {
  Baumhasher hasher;
  auto r = quelle([&](std::span<const uint8_t> stueck) -> Ergebnis<void> {
    hasher.dazu(stueck);
    return schreibe_alles(temp.fd.fd, stueck.data(), stueck.size());
  });
  return schliesse_temp(std::move(r), temp.fd.fd, synchron, hasher);
}
}  // namespace

namespace {

constexpr size_t strassen_block = 1u << 20;
constexpr size_t strassen_bloecke = 8;
// Below this, starting two threads costs more than the overlap saves.
constexpr uint64_t strasse_ab = 2 * strassen_block;

// Copies a large file into a new temporary file with reading, hashing and writing overlapping:
// one at a time, each is about as slow as the other two. A reader thread fills blocks in order;
// this thread hashes and a writer thread writes every block read (both the same bytes, so what
// is written is what is hashed); a block is filled again once both are done with it.
Ergebnis<Baumhasher::Baum> kopiere_ueberlappend(int quelle, const fs::path& datei, Zwischen& temp, bool synchron) {
  const int aus = temp.fd.fd;
  std::vector<std::vector<uint8_t>> bloecke(strassen_bloecke, std::vector<uint8_t>(strassen_block));
  std::vector<size_t> laenge(strassen_bloecke, 0);
  std::mutex m;
  std::condition_variable cv;
  uint64_t gelesen = 0, gehasht = 0, geschrieben = 0;
  std::optional<uint64_t> ende;  // number of blocks once the reader saw the end
  std::optional<Fehler> fehlschlag;

  auto lies_block = [&](uint8_t* p) -> Ergebnis<size_t> {
    size_t pos = 0;
    while (pos < strassen_block) {
      ssize_t n = ::read(quelle, p + pos, strassen_block - pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fehler(sys_fehler(fmt::format("Datei {} nicht lesbar", datei.string())));
      if (n == 0) break;
      pos += static_cast<size_t>(n);
    }
    return pos;
  };
  auto brich_ab = [&](Fehler f) {
    std::lock_guard g(m);
    if (!fehlschlag) fehlschlag = std::move(f);
    cv.notify_all();
  };
  // waits until block k has been read; false when the file ended before it or a stage failed
  auto warte_auf = [&](uint64_t k) {
    std::unique_lock g(m);
    cv.wait(g, [&] { return fehlschlag || gelesen > k || (ende && k >= *ende); });
    return !fehlschlag && gelesen > k;
  };

  auto lesen = [&] {
    for (uint64_t k = 0;; ++k) {
      {
        std::unique_lock g(m);
        cv.wait(g, [&] { return fehlschlag || k < std::min(gehasht, geschrieben) + strassen_bloecke; });
        if (fehlschlag) return;
      }
      auto n = lies_block(bloecke[k % strassen_bloecke].data());
      if (!n) return brich_ab(std::move(n.error()));
      std::lock_guard g(m);
      laenge[k % strassen_bloecke] = *n;
      if (*n > 0) ++gelesen;
      if (*n < strassen_block) ende = gelesen;
      cv.notify_all();
      if (ende) return;
    }
  };
  auto schreiben = [&] {
    for (uint64_t k = 0; warte_auf(k); ++k) {
      auto& b = bloecke[k % strassen_bloecke];
      if (auto r = schreibe_alles(aus, b.data(), laenge[k % strassen_bloecke]); !r) return brich_ab(std::move(r.error()));
      std::lock_guard g(m);
      ++geschrieben;
      cv.notify_all();
    }
  };
  // A thread that cannot be started (the process is at its limit) fails this import, not the
  // process: one already running is stopped and joined first.
  std::thread leser, schreiber;
  try {
    leser = std::thread([&] {
      kivra_laufzeit::benenne_faden("kivra-bloblesen");
      lesen();
    });
    schreiber = std::thread([&] {
      kivra_laufzeit::benenne_faden("kivra-blobschr");
      schreiben();
    });
  } catch (const std::system_error& e) {
    brich_ab(Fehler(fmt::format("Hilfsfaden zum Kopieren nicht gestartet: {}", e.what())));
    if (leser.joinable()) leser.join();
    return fehler(std::move(*fehlschlag));
  }
  Baumhasher hasher;
  for (uint64_t k = 0; warte_auf(k); ++k) {
    hasher.dazu(std::span<const uint8_t>(bloecke[k % strassen_bloecke].data(), laenge[k % strassen_bloecke]));
    std::lock_guard g(m);
    ++gehasht;
    cv.notify_all();
  }
  leser.join();
  schreiber.join();
  Ergebnis<void> r;
  if (fehlschlag) r = fehler(std::move(*fehlschlag));
  return schliesse_temp(std::move(r), aus, synchron, hasher);
}

}  // namespace

Ergebnis<Gespeichert> Ablage::importiere(const fs::path& datei) {
  Fd quelle(::open(datei.c_str(), O_RDONLY | O_CLOEXEC));
  if (quelle.fd < 0) return fehler(sys_fehler(fmt::format("Datei {} lässt sich nicht öffnen", datei.string())));
  auto temp = innen_->neue_zwischendatei();
  if (!temp) return fehler(std::move(temp.error()));
  bool synchron = !innen_->sammelt();
  struct stat st {};
  bool gross = ::fstat(quelle.fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= strasse_ab;
  auto kopiere_einfach = [&] {
    // one buffer per thread: a fresh one per file was zeroed each time, which cost a small file
    // more than reading and writing it
    thread_local std::vector<uint8_t> puffer(lesepuffer);
    return schreibe_temp(**temp, synchron, [&](auto&& schreibe) -> Ergebnis<void> {
      for (;;) {
        ssize_t n = ::read(quelle.fd, puffer.data(), puffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return fehler(sys_fehler(fmt::format("Datei {} nicht lesbar", datei.string())));
        }
        if (n == 0) return {};
        if (auto r = schreibe(std::span<const uint8_t>(puffer.data(), static_cast<size_t>(n))); !r) return r;
      }
    });
  };
  auto baum = gross ? kopiere_ueberlappend(quelle.fd, datei, **temp, synchron) : kopiere_einfach();
  if (!baum) return fehler(std::move(baum.error()));
  Marke marke = markiere(baum->wurzel);
  if (auto r = innen_->lege_ab(**temp, *baum, Format::Raw, synchron); !r) return fehler(std::move(r.error()));
  return Gespeichert{baum->wurzel, std::move(marke)};
}

Ergebnis<Gespeichert> Ablage::speichere(std::span<const uint8_t> daten, Format format) {
  if (format == Format::HashSeq && daten.size() % 32 != 0)
    return fehler(fmt::format("Hashfolge mit {} Bytes ist kein Vielfaches von 32", daten.size()));
  auto temp = innen_->neue_zwischendatei();
  if (!temp) return fehler(std::move(temp.error()));
  bool synchron = !innen_->sammelt();
  auto baum = schreibe_temp(**temp, synchron, [&](auto&& schreibe) { return schreibe(daten); });
  if (!baum) return fehler(std::move(baum.error()));
  Marke marke = markiere(baum->wurzel);
  if (auto r = innen_->lege_ab(**temp, *baum, format, synchron); !r) return fehler(std::move(r.error()));
  return Gespeichert{baum->wurzel, std::move(marke)};
}

Ergebnis<std::optional<Blobinfo>> Ablage::vollstaendig(const Hash& hash) {
  std::lock_guard g(innen_->db_sperre);
  auto z = innen_->zeile(hash);
  if (!z) return fehler(std::move(z.error()));
  if (!*z || !(*z)->vollstaendig) return std::optional<Blobinfo>{};
  return std::optional<Blobinfo>(Blobinfo{(*z)->groesse, (*z)->format});
}

Ergebnis<std::optional<Teilstand>> Ablage::teilstand(const Hash& hash) {
  std::lock_guard g(innen_->db_sperre);
  auto z = innen_->zeile(hash);
  if (!z) return fehler(std::move(z.error()));
  if (!*z || (*z)->vollstaendig) return std::optional<Teilstand>{};
  return std::optional<Teilstand>(Teilstand{(*z)->groesse, (*z)->gepruefte_gruppen});
}

Ergebnis<Bestand> Ablage::bestand(const Hash& hash) {
  std::lock_guard g(innen_->db_sperre);
  auto z = innen_->zeile(hash);
  if (!z) return fehler(std::move(z.error()));
  if (!*z) return Bestand::Fehlt;
  return (*z)->vollstaendig ? Bestand::Vollstaendig : Bestand::Teilweise;
}

Ergebnis<std::vector<uint8_t>> Ablage::lies(const Hash& hash, uint64_t hoechstens) {
  auto info = vollstaendig(hash);
  if (!info) return fehler(std::move(info.error()));
  if (!*info) return fehler(fmt::format("Blob {} fehlt", als_hex(hash)));
  if ((*info)->groesse > hoechstens) return fehler(fmt::format("Blob {} ist zu gross zum Lesen", als_hex(hash)));
  Fd fd(::openat(innen_->daten_fd, als_hex(hash).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fehler(sys_fehler(fmt::format("Blob {} nicht lesbar", als_hex(hash))));
  std::vector<uint8_t> aus((*info)->groesse);
  size_t pos = 0;
  while (pos < aus.size()) {
    ssize_t n = ::read(fd.fd, aus.data() + pos, aus.size() - pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fehler(fmt::format("Blob {} ist kürzer als verzeichnet", als_hex(hash)));
    pos += static_cast<size_t>(n);
  }
  return aus;
}

Ergebnis<Eintraege> Ablage::lies_sammlung(const Hash& wurzel) {
  auto bytes = lies(wurzel);
  if (!bytes) return fehler(std::move(bytes.error()));
  auto folge = lies_hashfolge(*bytes);
  if (!folge) return fehler(std::move(folge.error()));
  if (folge->empty()) return fehler("empty hash seq");
  auto namen = lies((*folge)[0]);
  if (!namen) return fehler(std::move(namen.error()));
  return kivra_blobs::lies_sammlung(*folge, *namen);
}

Ergebnis<void> Ablage::exportiere(const Hash& hash, const fs::path& ziel, bool sichern) {
  return exportiere(hash, AT_FDCWD, ziel, sichern);
}

Ergebnis<void> Ablage::exportiere(const Hash& hash, int ordner_fd, const fs::path& ziel, bool sichern) {
  auto info = vollstaendig(hash);
  if (!info) return fehler(std::move(info.error()));
  if (!*info) return fehler(fmt::format("Blob {} fehlt", als_hex(hash)));
  Fd quelle(::openat(innen_->daten_fd, als_hex(hash).c_str(), O_RDONLY | O_CLOEXEC));
  if (quelle.fd < 0) return fehler(sys_fehler(fmt::format("Blob {} nicht lesbar", als_hex(hash))));
  // no link is followed at the target: the caller names a fresh temporary file
  Fd aus(::openat(ordner_fd, ziel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (aus.fd < 0) return fehler(sys_fehler(fmt::format("{} lässt sich nicht anlegen", ziel.string())));
  uint64_t kopiert = 0;
  // in the kernel where it can; a file system that cannot falls back to plain copying
  const uint64_t groesse = (*info)->groesse;
  for (;;) {
    // all of it copied: no further call just to see the end (a small file is done in one)
    if (kopiert == groesse && groesse > 0) {
      if (!sichern) return {};
      return synchronisiere(aus.fd);
    }
    ssize_t n = ::copy_file_range(quelle.fd, nullptr, aus.fd, nullptr, 64u << 20, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && kopiert == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    if (n < 0) return fehler(sys_fehler(fmt::format("{} nicht beschreibbar", ziel.string())));
    if (n == 0) {
      if (kopiert != groesse) return fehler(fmt::format("Blob {} ist kürzer als verzeichnet", als_hex(hash)));
      if (!sichern) return {};
      return synchronisiere(aus.fd);
    }
    kopiert += static_cast<uint64_t>(n);
  }
  std::vector<uint8_t> puffer(lesepuffer);
  for (;;) {
    ssize_t n = ::read(quelle.fd, puffer.data(), puffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fehler(sys_fehler(fmt::format("Blob {} nicht lesbar", als_hex(hash))));
    if (n == 0) break;
    if (auto r = schreibe_alles(aus.fd, puffer.data(), static_cast<size_t>(n)); !r) return r;
    kopiert += static_cast<uint64_t>(n);
  }
  if (kopiert != (*info)->groesse) return fehler(fmt::format("Blob {} ist kürzer als verzeichnet", als_hex(hash)));
  if (!sichern) return {};
  return synchronisiere(aus.fd);
}

void Ablage::sammle_sicherungen(bool an) { innen_->sammeln = an; }

Ergebnis<void> Ablage::sichere_gesammelte() {
  std::map<Hash, Zeile> offen;
  {
    std::lock_guard g(innen_->db_sperre);
    if (innen_->gesammelt.empty()) return {};
    offen = innen_->gesammelt;
  }
  // one sync for every file written since the last time, before any of them counts as complete
  Fd fd(::open(innen_->daten.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return fehler(sys_fehler("Ordner lässt sich nicht öffnen"));
  if (::syncfs(fd.fd) != 0) return fehler(sys_fehler("Sichern auf die Platte fehlgeschlagen"));
  std::lock_guard g(innen_->db_sperre);
  if (!innen_->db) return fehler("Blob-Speicher ist beendet");
  if (auto r = innen_->ausfuehren("BEGIN"); !r) return r;
  for (auto& [h, z] : offen) {
    // removed meanwhile (cleanup of an untagged blob): nothing to record
    auto it = innen_->gesammelt.find(h);
    if (it == innen_->gesammelt.end()) continue;
    auto r = innen_->schreibe_zeile(Innen::sql_vollstaendig, h, static_cast<int64_t>(it->second.groesse),
                                    static_cast<int64_t>(it->second.format));
    if (!r) {
      (void)innen_->ausfuehren("ROLLBACK");
      return r;
    }
  }
  if (auto r = innen_->ausfuehren("COMMIT"); !r) {
    (void)innen_->ausfuehren("ROLLBACK");
    return r;
  }
  for (auto& [h, z] : offen) innen_->gesammelt.erase(h);
  return {};
}

bool ist_kein_platz(const Fehler& f) {
  for (auto& t : f.kette())
    if (t == text_kein_platz) return true;
  return false;
}

bool Ablage::gehalten(const Hash& hash) {
  std::vector<Hash> direkt;
  {
    std::lock_guard g(tafel_->sperre);
    if (tafel_->anzahl.contains(hash)) return true;
    for (auto& [h, n] : tafel_->anzahl) direkt.push_back(h);
  }
  for (auto& h : direkt) {
    auto info = vollstaendig(h);
    if (!info || !*info || (*info)->format != Format::HashSeq) continue;
    auto bytes = lies(h);
    if (!bytes) continue;
    auto folge = lies_hashfolge(*bytes);
    if (folge && std::find(folge->begin(), folge->end(), hash) != folge->end()) return true;
  }
  return false;
}

Ergebnis<size_t> Ablage::raeume_auf() {
  std::vector<Hash> alle;
  {
    std::lock_guard g(innen_->db_sperre);
    if (!innen_->db) return fehler("Blob-Speicher ist beendet");
    Anweisung a(innen_->db, "SELECT hash FROM blobs");
    while (a.schritt() == SQLITE_ROW)
      if (auto h = a.hash(0)) alle.push_back(*h);
  }
  size_t entfernt = 0;
  for (auto& h : alle) {
    {
      std::lock_guard g(innen_->arbeit_sperre);
      if (innen_->in_arbeit.contains(h)) continue;
    }
    if (gehalten(h)) continue;
    std::lock_guard g(innen_->db_sperre);
    if (auto r = innen_->schreibe_zeile("DELETE FROM blobs WHERE hash = ?1", h); !r) return fehler(std::move(r.error()));
    innen_->entferne_dateien(h);
    ++entfernt;
  }
  return entfernt;
}

fs::path Ablage::datenpfad(const Hash& hash) const { return innen_->daten_datei(hash); }

Ergebnis<std::vector<Hash>> Ablage::gruppenwerte(const Hash& hash, uint64_t groesse) {
  uint64_t n = gruppen_anzahl(groesse);
  if (n < 2) return std::vector<Hash>{};
  std::vector<Hash> werte(n);
  Fd fd(::open(innen_->daten_gruppen(hash).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd >= 0 && ::pread(fd.fd, werte.data(), n * 32, 0) == static_cast<ssize_t>(n * 32)) return werte;
  // outboard missing or short: hash the data again
  Fd daten(::open(innen_->daten_datei(hash).c_str(), O_RDONLY | O_CLOEXEC));
  if (daten.fd < 0) return fehler(sys_fehler(fmt::format("Blob {} nicht lesbar", als_hex(hash))));
  Baumhasher hasher;
  std::vector<uint8_t> puffer(lesepuffer);
  for (;;) {
    ssize_t r = ::read(daten.fd, puffer.data(), puffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fehler(sys_fehler(fmt::format("Blob {} nicht lesbar", als_hex(hash))));
    if (r == 0) break;
    hasher.dazu(std::span<const uint8_t>(puffer.data(), static_cast<size_t>(r)));
  }
  auto baum = hasher.fertig();
  if (baum.wurzel != hash || baum.gruppen.size() != n) return fehler(fmt::format("Blob {} ist beschädigt", als_hex(hash)));
  return std::move(baum.gruppen);
}

Ergebnis<std::unique_ptr<Teil>> Ablage::oeffne_teil(const Hash& hash, uint64_t groesse, Format format) {
  {
    std::lock_guard g(innen_->arbeit_sperre);
    if (!innen_->in_arbeit.insert(hash).second) return fehler(fmt::format("Blob {} wird schon geholt", als_hex(hash)));
  }
  auto freigeben = [&] {
    std::lock_guard g(innen_->arbeit_sperre);
    innen_->in_arbeit.erase(hash);
  };
  uint64_t gesichert = 0;
  {
    std::lock_guard g(innen_->db_sperre);
    auto z = innen_->zeile(hash);
    if (!z) return freigeben(), fehler(std::move(z.error()));
    if (*z && (*z)->vollstaendig) return freigeben(), fehler(fmt::format("Blob {} ist schon da", als_hex(hash)));
    if (*z && (*z)->groesse == groesse) {
      gesichert = std::min((*z)->gepruefte_gruppen, gruppen_anzahl(groesse));
    } else {
      // another size: an earlier provider lied or the row is stale; start over
      std::error_code egal;
      fs::remove(innen_->teil_datei(hash), egal);
      fs::remove(innen_->teil_gruppen(hash), egal);
      auto r = innen_->schreibe_zeile(
          "INSERT OR REPLACE INTO blobs (hash, groesse, format, vollstaendig, gepruefte_gruppen) "
          "VALUES (?1, ?2, ?3, 0, 0)",
          hash, static_cast<int64_t>(groesse), static_cast<int64_t>(format));
      if (!r) return freigeben(), fehler(std::move(r.error()));
    }
  }
  int daten = ::open(innen_->teil_datei(hash).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (daten < 0) return freigeben(), fehler(sys_fehler("Teildatei lässt sich nicht öffnen"));
  int gruppen = -1;
  if (gruppen_anzahl(groesse) >= 2) {
    gruppen = ::open(innen_->teil_gruppen(hash).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (gruppen < 0) {
      ::close(daten);
      return freigeben(), fehler(sys_fehler("Teildatei lässt sich nicht öffnen"));
    }
  }
  return std::unique_ptr<Teil>(new Teil(shared_from_this(), hash, groesse, format, gesichert, daten, gruppen));
}

Teil::Teil(std::shared_ptr<Ablage> ablage, const Hash& hash, uint64_t groesse, Format format, uint64_t gesichert,
           int daten_fd, int gruppen_fd)
    : ablage_(std::move(ablage)),
      hash_(hash),
      groesse_(groesse),
      format_(format),
      gesichert_(gesichert),
      daten_fd_(daten_fd),
      gruppen_fd_(gruppen_fd) {}

Teil::~Teil() {
  if (daten_fd_ >= 0) ::close(daten_fd_);
  if (gruppen_fd_ >= 0) ::close(gruppen_fd_);
  std::lock_guard g(ablage_->innen_->arbeit_sperre);
  ablage_->innen_->in_arbeit.erase(hash_);
}

Ergebnis<void> Teil::leere_puffer() {
  if (daten_puffer_.empty()) return {};
  uint64_t stelle = puffer_erste_gruppe_ * gruppe_bytes;
  const uint64_t anfang = stelle;
  if (auto r = schreibe_alles(daten_fd_, daten_puffer_.data(), daten_puffer_.size(), &stelle); !r)
    return mit_kontext(std::move(r), "Teildatei");
  // start writing back at once, so the periodic fsync finds little left to do
  ::sync_file_range(daten_fd_, static_cast<off_t>(anfang), static_cast<off_t>(stelle - anfang), SYNC_FILE_RANGE_WRITE);
  if (gruppen_fd_ >= 0) {
    uint64_t s = puffer_erste_gruppe_ * 32;
    if (auto r = schreibe_alles(gruppen_fd_, werte_puffer_.data(), werte_puffer_.size(), &s); !r)
      return mit_kontext(std::move(r), "Teildatei");
  }
  daten_puffer_.clear();
  werte_puffer_.clear();
  return {};
}

Ergebnis<void> Teil::schreibe_gruppe(uint64_t index, std::span<const uint8_t> daten, const Hash& cv) {
  if (fertig_) return fehler("Teil ist schon abgeschlossen");
  uint64_t im_puffer = daten_puffer_.size() / gruppe_bytes;
  if (!daten_puffer_.empty() && (index != puffer_erste_gruppe_ + im_puffer || daten_puffer_.size() % gruppe_bytes))
    if (auto r = leere_puffer(); !r) return r;
  if (daten_puffer_.empty()) puffer_erste_gruppe_ = index;
  daten_puffer_.insert(daten_puffer_.end(), daten.begin(), daten.end());
  werte_puffer_.insert(werte_puffer_.end(), cv.begin(), cv.end());
  if (daten_puffer_.size() >= (1u << 20)) return leere_puffer();
  return {};
}

Ergebnis<void> Teil::schreibe_gruppen(uint64_t erste, std::span<const std::span<const uint8_t>> daten,
                                      std::span<const Hash> werte) {
  if (fertig_) return fehler("Teil ist schon abgeschlossen");
  if (daten.size() != werte.size()) return fehler("Gruppen und Gruppenwerte passen nicht zusammen");
  if (daten.empty()) return {};
  if (auto r = leere_puffer(); !r) return r;
  std::vector<iovec> teile(daten.size());
  for (size_t i = 0; i < daten.size(); ++i)
    teile[i] = {const_cast<uint8_t*>(daten[i].data()), daten[i].size()};
  const uint64_t anfang = erste * gruppe_bytes;
  uint64_t stelle = anfang;
  for (size_t i = 0; i < teile.size();) {
    int k = static_cast<int>(std::min<size_t>(teile.size() - i, IOV_MAX));
    ssize_t w = ::pwritev(daten_fd_, teile.data() + i, k, static_cast<off_t>(stelle));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fehler(sys_fehler("Schreiben fehlgeschlagen").mit_kontext("Teildatei"));
    }
    stelle += static_cast<uint64_t>(w);
    rueck_vor(teile, i, static_cast<size_t>(w));
  }
  // start writing back at once, so the periodic fsync finds little left to do
  ::sync_file_range(daten_fd_, static_cast<off_t>(anfang), static_cast<off_t>(stelle - anfang), SYNC_FILE_RANGE_WRITE);
  if (gruppen_fd_ >= 0) {
    uint64_t s = erste * 32;
    if (auto r = schreibe_alles(gruppen_fd_, werte.front().data(), werte.size() * 32, &s); !r)
      return mit_kontext(std::move(r), "Teildatei");
  }
  return {};
}

Ergebnis<void> Teil::sichere(uint64_t gruppen) {
  if (gruppen <= gesichert_ || fertig_) return {};
  if (auto r = leere_puffer(); !r) return r;
  if (auto r = synchronisiere(daten_fd_); !r) return r;
  if (gruppen_fd_ >= 0)
    if (auto r = synchronisiere(gruppen_fd_); !r) return r;
  auto& innen = *ablage_->innen_;
  std::lock_guard g(innen.db_sperre);
  auto r = innen.schreibe_zeile("UPDATE blobs SET gepruefte_gruppen = ?2 WHERE hash = ?1 AND vollstaendig = 0", hash_,
                                static_cast<int64_t>(gruppen));
  if (r) gesichert_ = gruppen;
  return r;
}

Ergebnis<void> Teil::vollende() {
  if (fertig_) return {};
  auto& innen = *ablage_->innen_;
  if (auto r = leere_puffer(); !r) return r;
  if (::ftruncate(daten_fd_, static_cast<off_t>(groesse_)) != 0) return fehler(sys_fehler("Teildatei"));
  bool synchron = !innen.sammelt();
  if (synchron)
    if (auto r = synchronisiere(daten_fd_); !r) return r;
  if (gruppen_fd_ >= 0) {
    if (synchron)
      if (auto r = synchronisiere(gruppen_fd_); !r) return r;
    ::close(gruppen_fd_);
    gruppen_fd_ = -1;
    if (auto r = benenne_um(innen.teil_gruppen(hash_), innen.daten_gruppen(hash_)); !r) return r;
  }
  ::close(daten_fd_);
  daten_fd_ = -1;
  if (auto r = benenne_um(innen.teil_datei(hash_), innen.daten_datei(hash_)); !r) return r;
  if (synchron)
    if (auto r = synchronisiere_ordner(innen.daten); !r) return r;
  std::lock_guard g(innen.db_sperre);
  Ergebnis<void> r;
  if (synchron)
    r = innen.schreibe_zeile("UPDATE blobs SET vollstaendig = 1, gepruefte_gruppen = 0 WHERE hash = ?1", hash_);
  else
    r = innen.vermerke(hash_, groesse_, format_, false);
  if (r) fertig_ = true;
  return r;
}

void Teil::verwirf() {
  if (fertig_) return;
  auto& innen = *ablage_->innen_;
  if (daten_fd_ >= 0) ::close(daten_fd_);
  if (gruppen_fd_ >= 0) ::close(gruppen_fd_);
  daten_fd_ = gruppen_fd_ = -1;
  daten_puffer_.clear();
  werte_puffer_.clear();
  // the files first: on a full disk the database needs their room to record the removal
  std::error_code egal;
  fs::remove(innen.teil_datei(hash_), egal);
  fs::remove(innen.teil_gruppen(hash_), egal);
  std::lock_guard g(innen.db_sperre);
  (void)innen.schreibe_zeile("DELETE FROM blobs WHERE hash = ?1 AND vollstaendig = 0", hash_);
  fertig_ = true;
}

}  // namespace kivra_blobs
