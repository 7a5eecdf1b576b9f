// Control-message decoder: no crash, nothing read behind the frame, every strict prefix of a
// frame asks for more, and every decoded message encodes back to the same bytes.
#include <kivra_core/nachricht.hpp>

#include <algorithm>
#include <vector>

#include "pruefe.hpp"

using namespace kivra_core;

namespace {

void pruefe_rahmen(std::span<const uint8_t> ein) {
  auto d = dekodiere_nachricht(ein);
  // One byte more must not change a decided outcome.
  if (!std::holds_alternative<BrauchtMehr>(d)) {
    std::vector<uint8_t> mehr(ein.begin(), ein.end());
    mehr.push_back(0x02);
    PRUEFE(dekodiere_nachricht(mehr) == d);
  }
  auto* f = std::get_if<Fertig<Nachricht>>(&d);
  if (!f) return;
  PRUEFE(f->verbraucht >= 6 && f->verbraucht <= ein.size() && f->verbraucht <= 6 + size_t{grenze_nachricht});
  auto rahmen = ein.first(f->verbraucht);
  PRUEFE(dekodiere_nachricht(rahmen) == d);
  PRUEFE(std::holds_alternative<BrauchtMehr>(dekodiere_nachricht(rahmen.first(rahmen.size() - 1))));

  auto b = kodiere_nachricht(f->wert);
  PRUEFE(b);  // whatever a peer can send, we can write
  PRUEFE(b->size() == b->capacity());
  if (auto* u = std::get_if<Unbekannt>(&f->wert)) {
    // The payload of an unknown type is skipped, so only the header comes back.
    PRUEFE((*b == std::vector<uint8_t>{2, u->typ, 0, 0, 0, 0}));
  } else {
    PRUEFE(std::equal(b->begin(), b->end(), rahmen.begin(), rahmen.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  std::span<const uint8_t> ein(daten, laenge);
  pruefe_rahmen(ein);
  // As a stream reader uses it: frame after frame from the front of the buffer.
  for (int i = 0; i < 64 && !ein.empty(); ++i) {
    auto d = dekodiere_nachricht(ein);
    auto* f = std::get_if<Fertig<Nachricht>>(&d);
    if (!f) break;
    ein = ein.subspan(f->verbraucht);
    if (!ein.empty()) pruefe_rahmen(ein);
  }
  return 0;
}
