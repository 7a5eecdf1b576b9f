// The import into the store: a file or bytes become a complete blob; large files overlap
// reading, hashing and writing.
#include "speicher_intern.hpp"

namespace kivra_blobs {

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
      if (auto r = schreibe_alles(aus, b.data(), laenge[k % strassen_bloecke]); !r)
        return brich_ab(std::move(r.error()));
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

}  // namespace kivra_blobs
