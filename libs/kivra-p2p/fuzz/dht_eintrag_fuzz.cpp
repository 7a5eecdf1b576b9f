// A device's DHT record as any DHT node may hand it over: no crash, and an accepted record
// carries the asked-for id, encodes within BEP 44's limit and reads back the same.
#include <cstdint>
#include <string_view>

#include "dht_eintrag.hpp"
#include "../../kivra-core/fuzz/pruefe.hpp"

using namespace kivra_p2p;
using namespace kivra_p2p::dht_intern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  KnotenId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(i * 7 + 1);
  std::string_view wert(reinterpret_cast<const char*>(daten), laenge);
  auto a = lies_eintrag(wert, id);
  if (!a) return 0;
  PRUEFE(a->id == id && a->weitere_relays.empty());
  size_t weggelassen = 0;
  auto b = kodiere_eintrag(*a, &weggelassen);
  PRUEFE(b.size() <= groesste_wertlaenge);
  if (weggelassen == 0) {
    auto wieder = lies_eintrag(b, id);
    PRUEFE(wieder && *wieder == *a);
  }
  return 0;
}
