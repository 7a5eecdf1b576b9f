// Partial blobs: one being fetched, written group by group and completed once verified.
#include "speicher_intern.hpp"

namespace kivra_blobs {

// Claims the hash in in_arbeit first, so two Teil objects never write the same files. Each error
// return after the claim has to call freigeben, or the hash would stay blocked. Once the Teil
// exists, its destructor gives up the claim.
Ergebnis<std::unique_ptr<Teil>> Ablage::oeffne_teil(const Hash& hash, uint64_t groesse, Format format) {
  {
    std::lock_guard g(innen_->arbeit_sperre);
    // insert reports false when the hash is already in the set. That claim belongs to another
    // caller, so this path must not release it.
    if (!innen_->in_arbeit.insert(hash).second) return fehler(fmt::format("Blob {} wird schon geholt", als_hex(hash)));
  }
  // Takes arbeit_sperre itself, so it must not run while that lock is held. Some calls below hold
  // db_sperre, which fixes the lock order: nobody may wait for db_sperre while holding
  // arbeit_sperre.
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
      // Resumes from the recorded count, capped so that a row can't claim more groups than a blob
      // of this size has.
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
  // No O_TRUNC here: when a fetch resumes, the bytes saved earlier must still be in the file.
  int daten = ::open(innen_->teil_datei(hash).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (daten < 0) return freigeben(), fehler(sys_fehler("Teildatei lässt sich nicht öffnen"));
  int gruppen = -1;
  // A blob of fewer than two groups keeps no file of group values. The descriptor then stays -1,
  // and the later steps test for that.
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

// Buffered groups are dropped here, not written. The files and the row stay, so a later
// oeffne_teil can resume from the last count stored by sichere. The descriptors are closed before
// the claim is released, so that the next holder doesn't overlap with this one.
Teil::~Teil() {
  if (daten_fd_ >= 0) ::close(daten_fd_);
  if (gruppen_fd_ >= 0) ::close(gruppen_fd_);
  std::lock_guard g(ablage_->innen_->arbeit_sperre);
  ablage_->innen_->in_arbeit.erase(hash_);
}

// Writes the buffered run of groups and their values at the places given by puffer_erste_gruppe_.
// Both buffers are cleared only after both writes succeed, so after an error the same bytes can be
// written again to the same places.
Ergebnis<void> Teil::leere_puffer() {
  if (daten_puffer_.empty()) return {};
  uint64_t stelle = puffer_erste_gruppe_ * gruppe_bytes;
  const uint64_t anfang = stelle;
  if (auto r = schreibe_alles(daten_fd_, daten_puffer_.data(), daten_puffer_.size(), &stelle); !r)
    return mit_kontext(std::move(r), "Teildatei");
  // start writing back at once, so the periodic fsync finds little left to do
  ::sync_file_range(daten_fd_, static_cast<off_t>(anfang), static_cast<off_t>(stelle - anfang), SYNC_FILE_RANGE_WRITE);
  if (gruppen_fd_ >= 0) {
    // Each value takes 32 bytes and is found by group index: the value of group 3 starts at byte
    // 96.
    uint64_t s = puffer_erste_gruppe_ * 32;
    if (auto r = schreibe_alles(gruppen_fd_, werte_puffer_.data(), werte_puffer_.size(), &s); !r)
      return mit_kontext(std::move(r), "Teildatei");
  }
  daten_puffer_.clear();
  werte_puffer_.clear();
  return {};
}

// Collects one unbroken run of groups in memory, to save small writes. Success therefore doesn't
// mean that the group has reached the file; sichere and vollende flush first for that reason.
Ergebnis<void> Teil::schreibe_gruppe(uint64_t index, std::span<const uint8_t> daten, const Hash& cv) {
  if (fertig_) return fehler("Teil ist schon abgeschlossen");
  uint64_t im_puffer = daten_puffer_.size() / gruppe_bytes;
  // Only the next index may extend the run. With first group 4 and three whole groups buffered,
  // index 7 is appended, while index 9 flushes and starts a new run. A short group at the end also
  // forces a flush, because data appended behind it would land at the wrong offset.
  if (!daten_puffer_.empty() && (index != puffer_erste_gruppe_ + im_puffer || daten_puffer_.size() % gruppe_bytes))
    if (auto r = leere_puffer(); !r) return r;
  if (daten_puffer_.empty()) puffer_erste_gruppe_ = index;
  daten_puffer_.insert(daten_puffer_.end(), daten.begin(), daten.end());
  werte_puffer_.insert(werte_puffer_.end(), cv.begin(), cv.end());
  if (daten_puffer_.size() >= (1u << 20)) return leere_puffer();
  return {};
}

// Writes consecutive groups straight from the caller's memory, without copying them into the
// buffer.
Ergebnis<void> Teil::schreibe_gruppen(uint64_t erste, std::span<const std::span<const uint8_t>> daten,
                                      std::span<const Hash> werte) {
  if (fertig_) return fehler("Teil ist schon abgeschlossen");
  if (daten.size() != werte.size()) return fehler("Gruppen und Gruppenwerte passen nicht zusammen");
  if (daten.empty()) return {};
  // Keeps the writes in call order. Otherwise an older buffered copy of a group could later
  // overwrite the one written here.
  if (auto r = leere_puffer(); !r) return r;
  std::vector<iovec> teile(daten.size());
  for (size_t i = 0; i < daten.size(); ++i) teile[i] = {const_cast<uint8_t*>(daten[i].data()), daten[i].size()};
  const uint64_t anfang = erste * gruppe_bytes;
  uint64_t stelle = anfang;
  // pwritev takes at most IOV_MAX pieces and may write less than asked. If it moves 150 bytes of
  // two 100-byte pieces, rueck_vor sets i to the second piece and leaves 50 bytes of it.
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
    // Writes the whole span as one block, which relies on each Hash being exactly 32 bytes with no
    // padding.
    if (auto r = schreibe_alles(gruppen_fd_, werte.front().data(), werte.size() * 32, &s); !r)
      return mit_kontext(std::move(r), "Teildatei");
  }
  return {};
}

// Records that the first `gruppen` groups can be relied on after a restart. The caller must have
// written all of them already, as this isn't checked. Data and values are synced before the row
// changes, so the row doesn't run ahead of the disk.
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
  // Raised only on success, so a failed update can be tried again with the same count.
  if (r) gesichert_ = gruppen;
  return r;
}

// Moves the files to their final names and then marks the blob complete in the database. The
// content isn't compared with the hash here, so that must have happened before.
Ergebnis<void> Teil::vollende() {
  if (fertig_) return {};
  auto& innen = *ablage_->innen_;
  if (auto r = leere_puffer(); !r) return r;
  if (::ftruncate(daten_fd_, static_cast<off_t>(groesse_)) != 0) return fehler(sys_fehler("Teildatei"));
  // Read once, so that all steps below follow the same mode. While innen.sammelt() holds, the
  // syncs are left out and the entry goes through vermerke.
  bool synchron = !innen.sammelt();
  if (synchron)
    if (auto r = synchronisiere(daten_fd_); !r) return r;
  if (gruppen_fd_ >= 0) {
    if (synchron)
      if (auto r = synchronisiere(gruppen_fd_); !r) return r;
    ::close(gruppen_fd_);
    gruppen_fd_ = -1;
    // The group values move first, so the data file gets its final name only when they are already
    // in place.
    if (auto r = benenne_um(innen.teil_gruppen(hash_), innen.daten_gruppen(hash_)); !r) return r;
  }
  ::close(daten_fd_);
  daten_fd_ = -1;
  if (auto r = benenne_um(innen.teil_datei(hash_), innen.daten_datei(hash_)); !r) return r;
  // The renames must be durable before the row says complete, or a crash could leave a complete
  // row without its file.
  if (synchron)
    if (auto r = synchronisiere_ordner(innen.daten); !r) return r;
  std::lock_guard g(innen.db_sperre);
  Ergebnis<void> r;
  if (synchron)
    r = innen.schreibe_zeile("UPDATE blobs SET vollstaendig = 1, gepruefte_gruppen = 0 WHERE hash = ?1", hash_);
  else r = innen.vermerke(hash_, groesse_, format_, false);
  if (r) fertig_ = true;
  return r;
}

// Gives up the blob and removes what was saved. The hash stays claimed in in_arbeit until the
// object is destroyed.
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
  // Nothing was completed, but the flag makes later writes fail and turns sichere and vollende
  // into no-ops.
  fertig_ = true;
}

}  // namespace kivra_blobs
