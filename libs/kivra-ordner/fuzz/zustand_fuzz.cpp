// The per-folder state file as a crash or another program may have left it: no crash, and an
// accepted file writes back to a form that reads back the same.
#include <cstdint>
#include <string_view>

#include "kivra_blobs/blake3.hpp"
#include "kivra_ordner/zustand.hpp"
#include "../../kivra-core/fuzz/pruefe.hpp"

using namespace kivra_ordner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  std::string_view text(reinterpret_cast<const char*>(daten), laenge);
  if (auto h = lies_hash(text)) PRUEFE(lies_hash(kivra_blobs::als_hex(*h)) == h);
  auto d = lies_datei(text);
  if (!d) return 0;
  auto geschrieben = schreibe_datei(*d);
  auto wieder = lies_datei(geschrieben);
  PRUEFE(wieder && *wieder == *d);
  // Through the program's own form and back: the written file is stable from then on.
  auto pfade = aus_datei(*d);
  PRUEFE(aus_datei(zu_datei(pfade)) == pfade);
  return 0;
}
