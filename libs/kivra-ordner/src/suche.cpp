/*
 * Walks a folder with an explicit stack instead of recursion and returns its regular files keyed
 * by their path relative to that folder. Entries that fail a filter are skipped and the walk goes
 * on; only an unusable starting path or too many files ends it with an error. Contents are never
 * read, so the hash stays empty, while size and modification time are recorded for later
 * comparison with the file on disk.
 */
#include "kivra_ordner/suche.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/systemfehler.hpp>

#include <kivra_core/frame.hpp>

namespace kivra_ordner {

namespace fs = std::filesystem;
namespace log = kivra_laufzeit::protokoll;

// Nanoseconds since the epoch: 5 s and 7 ns give 5'000'000'007. Times before 1970 all become 0,
// since a negative value would wrap to a huge unsigned one.
unsigned __int128 aenderungszeit(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

Fehler zu_viele_dateien(uint64_t grenze) { return Fehler(fmt::format("Mehr als {} Dateien im Ordner", grenze)); }

namespace {

// closedir also closes the descriptor handed to fdopendir, so the walk closes it by hand only when
// fdopendir fails.
struct Verzeichnis {
  DIR* d = nullptr;
  ~Verzeichnis() {
    if (d) ::closedir(d);
  }
};

}  // namespace

Ergebnis<Fundliste> durchsuche_ordner(const fs::path& ordner, const Suchgrenzen& grenzen) {
  struct stat st {};
  // the chosen path itself must be a real folder, not a link to one
  if (::lstat(ordner.c_str(), &st) != 0) {
    int e = errno;
    return kivra_laufzeit::fehler(Fehler(kivra_laufzeit::errno_text(e)));
  }
  if (!S_ISDIR(st.st_mode)) return kivra_laufzeit::fehler("Der gewählte Ordner ist kein Ordner");

  Fundliste liste;
  // Each entry pairs the path to open with its relative prefix, which is empty for the starting
  // folder.
  std::vector<std::pair<fs::path, std::string>> stapel{{ordner, {}}};
  while (!stapel.empty()) {
    auto [pfad, praefix] = std::move(stapel.back());
    stapel.pop_back();
    // O_NOFOLLOW: a folder swapped for a link since it was listed is not entered
    int fd = ::open(pfad.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    Verzeichnis v;
    v.d = ::fdopendir(fd);
    if (!v.d) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(v.d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!kivra_core::ist_utf8(name)) continue;
      if (kivra_core::ist_ignoriert(name)) continue;
      std::string relativ = praefix.empty() ? std::string(name) : praefix + "/" + std::string(name);
      struct stat es {};
      // Looked up through the open directory, so a renamed parent path cannot redirect it.
      if (::fstatat(fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(es.st_mode)) continue;
      if (S_ISDIR(es.st_mode)) {
        stapel.emplace_back(pfad / std::string(name), std::move(relativ));
        continue;
      }
      // FIFOs, sockets and devices are no files to share (opening a FIFO would block the round)
      if (!S_ISREG(es.st_mode)) continue;
      uint64_t groesse = static_cast<uint64_t>(es.st_size);
      if (groesse > grenzen.max_groesse) continue;
      if (!kivra_core::pruefe_pfad(relativ)) continue;
      if (::faccessat(fd, e->d_name, R_OK, AT_EACCESS) != 0) {
        log::warn("kivra_ordner", "Ordner: Datei nicht lesbar, bleibt aus", {{"pfad", relativ}});
        continue;
      }
      liste.insert_or_assign(std::move(relativ), Gefunden{pfad / std::string(name), aenderungszeit(es), {}, groesse});
      // Checked after inserting: with a limit of 2, the third file ends the walk and no partial
      // list is returned.
      if (liste.size() > grenzen.max_dateien) return kivra_laufzeit::fehler(zu_viele_dateien(grenzen.max_dateien));
    }
  }
  return liste;
}

}  // namespace kivra_ordner
