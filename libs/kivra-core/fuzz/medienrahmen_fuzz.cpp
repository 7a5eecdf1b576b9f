// Media-frame decoder: no crash, nothing read behind the frame, every strict prefix of a frame
// asks for more, and every decoded Kopf and Einheit encodes back to the same bytes.
#include <kivra_core/medienrahmen.hpp>

#include <algorithm>
#include <vector>

#include "pruefe.hpp"

using namespace kivra_core;

namespace {

void pruefe_rahmen(std::span<const uint8_t> ein) {
  auto d = dekodiere_medienrahmen(ein);
  if (!std::holds_alternative<BrauchtMehr>(d)) {
    std::vector<uint8_t> mehr(ein.begin(), ein.end());
    mehr.push_back(0x02);
    PRUEFE(dekodiere_medienrahmen(mehr) == d);
  }
  auto* f = std::get_if<Fertig<Medienrahmen>>(&d);
  if (!f) return;
  PRUEFE(f->verbraucht >= 17 && f->verbraucht <= ein.size());
  auto rahmen = ein.first(f->verbraucht);
  PRUEFE(std::holds_alternative<BrauchtMehr>(dekodiere_medienrahmen(rahmen.first(rahmen.size() - 1))));
  if (auto* e = std::get_if<Einheit>(&f->wert)) {
    PRUEFE(!e->nalus.empty() && e->nalus.size() <= grenze_nalus);
    for (const auto& n : e->nalus) PRUEFE(!n.empty());
  }
  auto b = kodiere_medienrahmen(f->wert);
  PRUEFE(b);
  PRUEFE(b->size() == b->capacity());
  PRUEFE(std::equal(b->begin(), b->end(), rahmen.begin(), rahmen.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  std::span<const uint8_t> ein(daten, laenge);
  pruefe_rahmen(ein);
  for (int i = 0; i < 64 && !ein.empty(); ++i) {
    auto d = dekodiere_medienrahmen(ein);
    auto* f = std::get_if<Fertig<Medienrahmen>>(&d);
    if (!f) break;
    ein = ein.subspan(f->verbraucht);
    if (!ein.empty()) pruefe_rahmen(ein);
  }
  return 0;
}
