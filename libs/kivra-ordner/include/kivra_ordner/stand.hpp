#pragma once
// What the window learns of the folder sync, and what it chooses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kivra_ordner {

// No ordnername: no folder is shared.
struct Ordnerstand {
  std::optional<std::string> ordnername;
  std::optional<std::string> stoerung;
  uint64_t dateien = 0;
  uint64_t kommen_noch = 0;
  uint64_t empfangen = 0;
  uint64_t doppelt = 0;
  bool operator==(const Ordnerstand&) const = default;
};

// The folder chosen for the current meeting, or none.
using Ordnerwahl = std::optional<std::filesystem::path>;

}  // namespace kivra_ordner
