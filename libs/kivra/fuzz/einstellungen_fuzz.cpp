// The settings file as another program or a crash may have left it: no crash, and accepted
// settings write back to the compact form, which reads back the same.
#include <cstdint>
#include <string_view>

#include "kivra/einstellungen.hpp"
#include "../../kivra-core/fuzz/pruefe.hpp"

using namespace kivra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  std::string_view text(reinterpret_cast<const char*>(daten), laenge);
  auto g = lies_einstellungen(text);
  if (!g) {
    PRUEFE(!g.error().text().empty());
    return 0;
  }
  auto geschrieben = schreibe_gemerkt(*g);
  auto wieder = lies_einstellungen(geschrieben);
  PRUEFE(wieder && *wieder == *g);
  PRUEFE(schreibe_gemerkt(*wieder) == geschrieben);
  return 0;
}
