// Audio-datagram decoder: no crash, and every accepted datagram encodes back to its bytes.
#include <kivra_core/tonpaket.hpp>

#include <algorithm>

#include "pruefe.hpp"

using namespace kivra_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  std::span<const uint8_t> ein(daten, laenge);
  auto p = dekodiere_tonpaket(ein);
  if (!p) return 0;
  PRUEFE(!p->daten.empty() && p->daten.size() <= grenze_opus);
  auto b = kodiere_tonpaket(*p);
  PRUEFE(b);
  PRUEFE(std::equal(b->begin(), b->end(), ein.begin(), ein.end()));
  return 0;
}
