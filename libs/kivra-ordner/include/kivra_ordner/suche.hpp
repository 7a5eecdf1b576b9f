#pragma once
// The folder scan: every regular file below the chosen folder that may take part in folder sync,
// with its size and last-write time. Reads no file contents; follows no link.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <sys/stat.h>

#include <kivra_core/pfade.hpp>
#include <kivra_laufzeit/fehler.hpp>

namespace kivra_ordner {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;

inline constexpr uint64_t MAX_DATEIEN = 20000;
inline constexpr uint64_t MAX_GROESSE = 4ull << 30;  // a file of exactly 4 GiB stays in

struct Gefunden {
  std::filesystem::path voller_pfad;
  unsigned __int128 geaendert = 0;  // ns since 1970-01-01 UTC, 0 before
  kivra_core::Inhaltshash hash{};   // all zero from the scan
  uint64_t groesse = 0;
  bool operator==(const Gefunden&) const = default;
};

using Fundliste = std::map<std::string, Gefunden>;

struct Suchgrenzen {
  uint64_t max_dateien = MAX_DATEIEN;
  uint64_t max_groesse = MAX_GROESSE;
};

// Blocking; run it on a blocking thread. Unreadable sub-folders are left out silently, an
// unreadable file with a warning (one file must not stop the whole folder).
Ergebnis<Fundliste> durchsuche_ordner(const std::filesystem::path& ordner, const Suchgrenzen& grenzen = {});

unsigned __int128 aenderungszeit(const struct stat& st);

Fehler zu_viele_dateien(uint64_t grenze = MAX_DATEIEN);

}  // namespace kivra_ordner
