/*
 * Writes text to standard output under one process-wide lock.
 */
#include "ausgabe.hpp"

#include <cstdio>
#include <mutex>

namespace kivra {

void drucke(std::string_view zeile) {
  static std::mutex sperre;
  std::lock_guard l(sperre);
  // Passes the size because a string_view need not be null-terminated.
  std::fwrite(zeile.data(), 1, zeile.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kivra
