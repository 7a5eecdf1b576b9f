#pragma once
// The persistent content-addressed blob store: a folder with the SQLite database (WAL), one
// row per blob (hash, size, format, complete or partial), data files beside it and, for
// blobs above one chunk group, the group chaining values ("outboard") for verified streaming.
//
// Every file reaches its place through a temporary file, fsync and a rename, and a blob is
// marked complete only afterwards, so a crash never leaves a complete row without its bytes.
// Thread-safe; calls block on disk I/O (callers on a runtime use a blocking thread).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kivra_blobs/blake3.hpp"
#include "kivra_blobs/sammlung.hpp"
#include "kivra_laufzeit/fehler.hpp"

namespace kivra_blobs {

enum class Format : uint8_t { Raw = 0, HashSeq = 1 };

// Stands in the error chain whenever the store's disk (or quota) is full.
inline constexpr std::string_view text_kein_platz = "Kein Platz mehr auf dem Datenträger";
bool ist_kein_platz(const kivra_laufzeit::Fehler& f);
enum class Bestand { Fehlt, Teilweise, Vollstaendig };

namespace detail {
struct Markentafel;
}

// A temporary tag: while it lives, its content (for a hash sequence also the blobs it
// names) is never removed from the store. Move-only; dropping it releases the content.
class Marke {
 public:
  Marke() = default;
  Marke(Marke&& o) noexcept;
  Marke& operator=(Marke&& o) noexcept;
  Marke(const Marke&) = delete;
  Marke& operator=(const Marke&) = delete;
  ~Marke();
  const Hash& hash() const { return hash_; }
  bool haelt() const { return tafel_ != nullptr; }

 private:
  friend class Ablage;
  Marke(std::shared_ptr<detail::Markentafel> tafel, const Hash& hash);
  std::shared_ptr<detail::Markentafel> tafel_;
  Hash hash_{};
};

struct Gespeichert {
  Hash hash;
  Marke marke;
};

struct Teilstand {
  uint64_t groesse;
  uint64_t gesicherte_gruppen;
};

struct Blobinfo {
  uint64_t groesse;
  Format format;
};

class Ablage;

// A partial blob being fetched: verified groups are written at their place; `sichere`
// makes the verified prefix durable, `vollende` turns it into a complete blob.
// Only one writer per hash at a time; dropping it keeps what was secured.
class Teil {
 public:
  ~Teil();
  Teil(const Teil&) = delete;
  Teil& operator=(const Teil&) = delete;

  uint64_t groesse() const { return groesse_; }
  // Groups 0..n-1 are on disk and verified from an earlier attempt.
  uint64_t gesicherte_gruppen() const { return gesichert_; }
  // Writes one verified group with its chaining value.
  Ergebnis<void> schreibe_gruppe(uint64_t index, std::span<const uint8_t> daten, const Hash& cv);
  // Writes verified consecutive groups from `erste` on, straight from the caller's memory (no copy
  // of its own), with their chaining values.
  Ergebnis<void> schreibe_gruppen(uint64_t erste, std::span<const std::span<const uint8_t>> daten,
                                  std::span<const Hash> werte);
  // fsync, then records that groups 0..n-1 are verified.
  Ergebnis<void> sichere(uint64_t gruppen);
  // All groups are written: make the blob complete.
  Ergebnis<void> vollende();
  // Gives the partial up: its files and its row are removed (a full disk keeps nothing back).
  void verwirf();

 private:
  friend class Ablage;
  Teil(std::shared_ptr<Ablage> ablage, const Hash& hash, uint64_t groesse, Format format, uint64_t gesichert,
       int daten_fd, int gruppen_fd);
  Ergebnis<void> leere_puffer();
  std::shared_ptr<Ablage> ablage_;
  // consecutive groups are collected and written in larger pieces
  std::vector<uint8_t> daten_puffer_, werte_puffer_;
  uint64_t puffer_erste_gruppe_ = 0;
  Hash hash_;
  uint64_t groesse_;
  Format format_;
  uint64_t gesichert_;
  int daten_fd_;
  int gruppen_fd_;
  bool fertig_ = false;
};

class Ablage : public std::enable_shared_from_this<Ablage> {
 public:
  // Opens (or creates) the store. Leftovers of a crash are cleaned away.
  static Ergebnis<std::shared_ptr<Ablage>> oeffne(const std::filesystem::path& wurzel,
                                                  const std::filesystem::path& datenbank);
  ~Ablage();
  Ablage(const Ablage&) = delete;
  Ablage& operator=(const Ablage&) = delete;

  // Copies the file in; the hash is that of the bytes actually stored.
  Ergebnis<Gespeichert> importiere(const std::filesystem::path& datei);
  // A hash sequence must be a multiple of 32 bytes long.
  Ergebnis<Gespeichert> speichere(std::span<const uint8_t> daten, Format format);
  // Bytes of a complete blob; refuses blobs above `hoechstens` bytes.
  Ergebnis<std::vector<uint8_t>> lies(const Hash& hash, uint64_t hoechstens = 64u << 20);
  Ergebnis<Eintraege> lies_sammlung(const Hash& wurzel);
  // Writes a full copy to `ziel` (replacing a file there); `sichern`: fsync it before returning.
  Ergebnis<void> exportiere(const Hash& hash, const std::filesystem::path& ziel, bool sichern = true);
  // The same with `ziel` taken inside the open directory `ordner_fd`; no link is followed at `ziel`.
  Ergebnis<void> exportiere(const Hash& hash, int ordner_fd, const std::filesystem::path& ziel, bool sichern);
  Ergebnis<Bestand> bestand(const Hash& hash);
  // Size and format of a complete blob, none otherwise.
  Ergebnis<std::optional<Blobinfo>> vollstaendig(const Hash& hash);
  // What a partial blob holds already, none when there is no partial.
  Ergebnis<std::optional<Teilstand>> teilstand(const Hash& hash);

  Marke markiere(const Hash& hash);
  // Held by a tag directly or as a member of a tagged hash sequence.
  bool gehalten(const Hash& hash);
  // Removes every blob (complete or partial) that no tag holds and no writer has open; returns
  // how many. Content tagged while it runs stays. One cleaning at a time.
  Ergebnis<size_t> raeume_auf();
  // The same, unless no tag was released since the last cleaning of this process (the first call
  // always cleans: a store left by an earlier run may hold anything).
  Ergebnis<size_t> raeume_auf_falls_noetig();

  // For serving: the data file of a complete blob and its group chaining values.
  std::filesystem::path datenpfad(const Hash& hash) const;
  Ergebnis<std::vector<Hash>> gruppenwerte(const Hash& hash, uint64_t groesse);

  // For fetching: opens the partial blob (resuming one of the same size, discarding one
  // of another size). Fails while another writer holds the hash.
  Ergebnis<std::unique_ptr<Teil>> oeffne_teil(const Hash& hash, uint64_t groesse, Format format);

  // Collected durability: while on, new complete blobs get no fsync of their own; they are
  // usable in this process at once but recorded in the database only by `sichere_gesammelte`,
  // which makes all of them durable with one file-system sync. A crash before that loses them
  // as if never stored (their files are cleared away at the next open), never half of one.
  void sammle_sicherungen(bool an);
  Ergebnis<void> sichere_gesammelte();

  // Shutdown: waits for running calls, closes the database; later calls fail. Idempotent.
  void beende();

 private:
  friend class Teil;
  struct Innen;
  // The members of a complete hash sequence, none for any other blob.
  Ergebnis<std::vector<Hash>> glieder(const Hash& folge);
  explicit Ablage(std::unique_ptr<Innen> innen);
  std::unique_ptr<Innen> innen_;
  std::shared_ptr<detail::Markentafel> tafel_;
};

}  // namespace kivra_blobs
