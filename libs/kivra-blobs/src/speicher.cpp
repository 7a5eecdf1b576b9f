/*
 * Keeps blobs as files named by their hash, with SQLite rows for size, format and state. oeffne
 * brings rows and files into agreement before the store is handed out; after that, reads look up
 * the row first and then open the file. Marke objects count tags in a shared Markentafel, and
 * raeume_auf removes blobs that no tag, tagged hash sequence or running work holds. With
 * collecting on, new blobs wait in gesammelt until sichere_gesammelte syncs and records them.
 * Where locks nest here, the order is raeum_sperre, tag lock, arbeit_sperre, db_sperre.
 */
#include "speicher_intern.hpp"

namespace kivra_blobs {

namespace detail {
// The tag counts, guarded by sperre. The store and its tags share ownership, so a tag may outlive
// the store it came from.
struct Markentafel {
  std::mutex sperre;
  std::map<Hash, size_t> anzahl;
  // While a cleaning runs: hashes tagged since it took its picture of the tags.
  bool beobachtet = false;
  std::vector<Hash> neu_markiert;
  // Counts hashes that lost their last tag; a cleaning with nothing released has nothing to do.
  uint64_t freigaben = 0;
};
}  // namespace detail

Marke::Marke(std::shared_ptr<detail::Markentafel> tafel, const Hash& hash) : tafel_(std::move(tafel)), hash_(hash) {
  std::lock_guard g(tafel_->sperre);
  // Only the step from zero to one is reported: a hash tagged before the picture was taken is in
  // the picture already.
  if (++tafel_->anzahl[hash_] == 1 && tafel_->beobachtet) tafel_->neu_markiert.push_back(hash_);
}
// The count moves along unchanged; the source's empty tafel_ makes its destructor do nothing.
Marke::Marke(Marke&& o) noexcept : tafel_(std::move(o.tafel_)), hash_(o.hash_) {}
Marke& Marke::operator=(Marke&& o) noexcept {
  if (this != &o) {
    // alt releases the old tag at the end of this block, after the new one is in place.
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
  if (it != tafel_->anzahl.end() && --it->second == 0) {
    tafel_->anzahl.erase(it);
    ++tafel_->freigaben;
  }
}

Fehler sys_fehler(std::string kontext) {
  int e = errno;
  Fehler f = Fehler::aus_errno(std::move(kontext), e);
  if (e == ENOSPC || e == EDQUOT) f.kontext(std::string(text_kein_platz));
  return f;
}

// Repeats short writes until all n bytes are out. With stelle it writes at that offset and
// advances it; without, the descriptor's own position is used.
Ergebnis<void> schreibe_alles(int fd, const uint8_t* p, size_t n, uint64_t* stelle) {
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

Ablage::Ablage(std::unique_ptr<Innen> innen)
    : innen_(std::move(innen)), tafel_(std::make_shared<detail::Markentafel>()) {}

Ablage::~Ablage() { beende(); }

// Blobs still in gesammelt are not recorded here, and the next oeffne removes files without a row,
// so sichere_gesammelte has to run before this.
void Ablage::beende() { innen_->schliesse(); }

// Takes no locks, so it may run only before the store is shared. Rows are checked against the
// files first, then the files against the rows that passed.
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
      // A complete blob needs a file of exactly the recorded size; a partial one only has to have
      // its file.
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
      // The first 64 characters are the hash in hex, so a .gruppen file is judged by the same hash
      // as its data file.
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
  // NOMUTEX means SQLite does not lock the connection itself, so its users have to hold db_sperre.
  // Even a failed open can leave a handle, which innen then closes.
  if (sqlite3_open_v2(datenbank.c_str(), &innen->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    Fehler f(innen->db ? sqlite3_errmsg(innen->db) : "kein Speicher");
    return fehler(std::move(f).mit_kontext(fmt::format("Datenbank {} lässt sich nicht öffnen", datenbank.string())));
  }
  sqlite3_busy_timeout(innen->db, 5000);
  // With WAL and NORMAL a power cut may undo the latest commits without harming the database;
  // raeume_reste_weg then removes the files whose rows were lost.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          "CREATE TABLE IF NOT EXISTS blobs (hash BLOB PRIMARY KEY NOT NULL, groesse INTEGER NOT NULL, "
                          "format INTEGER NOT NULL, vollstaendig INTEGER NOT NULL, "
                          "gepruefte_gruppen INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID"}) {
    if (auto r = innen->ausfuehren(sql); !r)
      return fehler(std::move(r.error()).mit_kontext(fmt::format("Datenbank {} unbrauchbar", datenbank.string())));
  }
  innen->daten_fd = ::open(innen->daten.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (innen->daten_fd < 0)
    return fehler(sys_fehler(fmt::format("Ordner {} lässt sich nicht öffnen", innen->daten.string())));
  // an unnamed file is linked into place through its descriptor's name there
  innen->unbenannt = ::access("/proc/self/fd", F_OK) == 0;
  innen->raeume_reste_weg();
  return std::shared_ptr<Ablage>(new Ablage(std::move(innen)));
}

// Does not ask whether the blob exists, so a tag can be taken before the content is stored.
Marke Ablage::markiere(const Hash& hash) { return Marke(tafel_, hash); }

// A missing or partial blob is an empty optional, not an error. Collected blobs count as complete,
// since zeile looks in gesammelt first.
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

// The database lock is released before the file is opened, so callers need a tag on the blob to
// keep a cleaning from removing it in between.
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

// An existing target is emptied first, and after an error the partly written file stays behind for
// the caller to remove.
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
    // Null offsets make both descriptors advance on their own, so a short copy simply goes on. 100
    // MiB can take two calls, 64 and then 36 MiB.
    ssize_t n = ::copy_file_range(quelle.fd, nullptr, aus.fd, nullptr, 64u << 20, 0);
    if (n < 0 && errno == EINTR) continue;
    // These codes mean that the kernel cannot copy between these files. They count only before the
    // first byte; later the same code is a real error.
    if (n < 0 && kopiert == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    if (n < 0) return fehler(sys_fehler(fmt::format("{} nicht beschreibbar", ziel.string())));
    // Reached by an empty blob, which succeeds with zero bytes, or by a file that ended early.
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

// Only sets the flag, which importiere and speichere read once per blob. Switching it off does not
// record what was collected; that takes sichere_gesammelte.
void Ablage::sammle_sicherungen(bool an) { innen_->sammeln = an; }

// Works from a copy so that the slow sync runs without db_sperre. Blobs collected after the copy
// wait for the next call, as this sync may have missed them.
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
  // syncfs writes out the whole file system holding the folder: data, .gruppen files and folder
  // entries together.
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
  // Only after the commit: on a failure the entries stay collected and the next call tries again.
  for (auto& [h, z] : offen) innen_->gesammelt.erase(h);
  return {};
}

bool ist_kein_platz(const Fehler& f) {
  for (auto& t : f.kette())
    if (t == text_kein_platz) return true;
  return false;
}

// True if the hash is tagged or listed in a tagged, complete hash sequence. Only one level is
// followed, and a sequence that cannot be read is passed over.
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

namespace {
// How many blobs one step of a cleaning removes while new tags wait for it.
constexpr size_t raeum_schritt = 64;
}  // namespace

// Missing, partial and raw blobs have no members and are no error. An unreadable complete sequence
// is one, so that a cleaning stops instead of taking its members for unheld.
Ergebnis<std::vector<Hash>> Ablage::glieder(const Hash& folge) {
  auto info = vollstaendig(folge);
  if (!info) return fehler(std::move(info.error()));
  if (!*info || (*info)->format != Format::HashSeq) return std::vector<Hash>{};
  auto bytes = lies(folge);
  if (!bytes) return fehler(std::move(bytes.error()));
  auto liste = lies_hashfolge(*bytes);
  if (!liste) return fehler(std::move(liste.error()));
  return std::move(*liste);
}

Ergebnis<size_t> Ablage::raeume_auf_falls_noetig() {
  {
    std::lock_guard g(tafel_->sperre);
    // The lock ends with this block because raeume_auf takes it again.
    if (innen_->geraeumt_bei && *innen_->geraeumt_bei == tafel_->freigaben) return size_t{0};
  }
  return raeume_auf();
}

// What any tag holds is found once; the removal then goes in small steps, each under the lock of
// the tags, so a tag taken meanwhile (an import or a fetch about to store its content) is seen
// before its content could go. Hash sequences tagged meanwhile have their members held too.
Ergebnis<size_t> Ablage::raeume_auf() {
  std::lock_guard einer(innen_->raeum_sperre);
  std::set<Hash> gehalten_set;
  uint64_t freigaben_vorher = 0;
  {
    std::lock_guard g(tafel_->sperre);
    for (auto& [h, n] : tafel_->anzahl) gehalten_set.insert(h);
    // Set under the same lock as the picture, so a tagged hash is either in gehalten_set or
    // reported in neu_markiert.
    tafel_->beobachtet = true;
    tafel_->neu_markiert.clear();
    // The value at the picture, not at the end: if it goes from 5 to 6 during the run, 5 is stored
    // and the next raeume_auf_falls_noetig cleans again.
    freigaben_vorher = tafel_->freigaben;
  }
  // Ends the watching on every way out, errors included. It takes the tag lock, so the guards on
  // that lock must sit in inner scopes that end earlier.
  struct Ende {
    detail::Markentafel& t;
    ~Ende() {
      std::lock_guard g(t.sperre);
      t.beobachtet = false;
      t.neu_markiert.clear();
    }
  } ende{*tafel_};
  // glieder takes db_sperre, so this must not be called with that lock held; the sequences are
  // therefore listed first and read after the block.
  auto halte_glieder = [&](const Hash& h) -> Ergebnis<void> {
    auto g = glieder(h);
    if (!g) return fehler(std::move(g.error()));
    gehalten_set.insert(g->begin(), g->end());
    return {};
  };
  std::vector<Hash> folgen, kandidaten;
  {
    std::lock_guard g(innen_->db_sperre);
    if (!innen_->db) return fehler("Blob-Speicher ist beendet");
    Anweisung a(innen_->db, "SELECT hash, format FROM blobs");
    int r;
    while ((r = a.schritt()) == SQLITE_ROW)
      if (auto h = a.hash(0)) {
        kandidaten.push_back(*h);
        if (a.zahl(1) == 1) folgen.push_back(*h);
      }
    if (r != SQLITE_DONE) return fehler(a.fehlertext("Blob-Datenbank nicht lesbar"));
    for (auto& [h, z] : innen_->gesammelt)
      if (z.format == Format::HashSeq) folgen.push_back(h);
  }
  for (auto& h : folgen)
    if (gehalten_set.contains(h))
      if (auto r = halte_glieder(h); !r) return fehler(std::move(r.error()));
  std::erase_if(kandidaten, [&](const Hash& h) { return gehalten_set.contains(h); });

  size_t entfernt = 0;
  // 150 candidates make three steps of 64, 64 and 22. Between steps the tag lock is free, so
  // waiting markiere calls can get their turn.
  for (size_t anfang = 0; anfang < kandidaten.size(); anfang += raeum_schritt) {
    std::lock_guard t(tafel_->sperre);
    // Done before db_sperre is taken, and under the tag lock that then stays held, so no new tag
    // can appear during this step's removal.
    for (auto& h : tafel_->neu_markiert) {
      gehalten_set.insert(h);
      if (auto r = halte_glieder(h); !r) return fehler(std::move(r.error()));
    }
    tafel_->neu_markiert.clear();
    std::lock_guard a(innen_->arbeit_sperre);
    std::lock_guard g(innen_->db_sperre);
    if (!innen_->db) return fehler("Blob-Speicher ist beendet");
    if (auto r = innen_->ausfuehren("BEGIN"); !r) return fehler(std::move(r.error()));
    std::vector<Hash> weg;
    for (size_t i = anfang; i < std::min(kandidaten.size(), anfang + raeum_schritt); ++i) {
      auto& h = kandidaten[i];
      // A hash from the picture stays even if its tag is gone by now; a later cleaning can take
      // it.
      if (gehalten_set.contains(h) || tafel_->anzahl.contains(h) || innen_->in_arbeit.contains(h)) continue;
      if (auto r = innen_->schreibe_zeile("DELETE FROM blobs WHERE hash = ?1", h); !r) {
        (void)innen_->ausfuehren("ROLLBACK");
        return fehler(std::move(r.error()));
      }
      weg.push_back(h);
    }
    if (auto r = innen_->ausfuehren("COMMIT"); !r) {
      (void)innen_->ausfuehren("ROLLBACK");
      return fehler(std::move(r.error()));
    }
    // Files go only after the commit: a crash in between leaves files without rows, which
    // raeume_reste_weg removes, and a rollback leaves the files untouched. db_sperre is still
    // needed, as entferne_dateien changes gesammelt.
    for (auto& h : weg) innen_->entferne_dateien(h);
    entfernt += weg.size();
  }
  {
    std::lock_guard g(tafel_->sperre);
    innen_->geraeumt_bei = freigaben_vorher;
  }
  if (entfernt > 0) protokoll::debug("kivra_blobs", "Speicher aufgeräumt", {{"entfernt", entfernt}});
  return entfernt;
}

fs::path Ablage::datenpfad(const Hash& hash) const { return innen_->daten_datei(hash); }

Ergebnis<std::vector<Hash>> Ablage::gruppenwerte(const Hash& hash, uint64_t groesse) {
  uint64_t n = gruppen_anzahl(groesse);
  if (n < 2) return std::vector<Hash>{};
  std::vector<Hash> werte(n);
  Fd fd(::open(innen_->daten_gruppen(hash).c_str(), O_RDONLY | O_CLOEXEC));
  // lege_ab writes the values back to back, so three groups are 96 bytes; a short read counts as
  // missing.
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
  // Both have to fit: the root ties the data to the hash, and the count ties it to groesse. The
  // new values are returned, not stored.
  if (baum.wurzel != hash || baum.gruppen.size() != n)
    return fehler(fmt::format("Blob {} ist beschädigt", als_hex(hash)));
  return std::move(baum.gruppen);
}

}  // namespace kivra_blobs
