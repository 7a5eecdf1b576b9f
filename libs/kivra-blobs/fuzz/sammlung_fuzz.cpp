// The collection format a peer sends: varints, the names blob and the hash sequence. No crash,
// and what is read writes back canonically and reads back the same.
#include <cstdint>
#include <span>

#include "kivra_blobs/sammlung.hpp"
#include "../../kivra-core/fuzz/pruefe.hpp"

using namespace kivra_blobs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  std::span<const uint8_t> ein(daten, laenge);

  if (auto v = lies_varint(ein)) {
    PRUEFE(v->laenge >= 1 && v->laenge <= 10 && v->laenge <= laenge);
    std::vector<uint8_t> b;
    schreibe_varint(b, v->wert);
    auto w = lies_varint(b);
    PRUEFE(w && w->wert == v->wert && w->laenge == b.size() && b.size() <= v->laenge);
  }

  auto namen = lies_namensblob(ein);
  if (namen) {
    auto b = baue_namensblob(*namen);
    PRUEFE(b.size() <= laenge);
    auto wieder = lies_namensblob(b);
    PRUEFE(wieder && *wieder == *namen);
  }

  // The input as a hash sequence (cut to whole hashes) paired with itself as the names blob.
  auto folge = lies_hashfolge(ein.first(laenge / 32 * 32));
  PRUEFE(folge && folge->size() == laenge / 32);
  PRUEFE(baue_hashfolge(*folge) == std::vector<uint8_t>(daten, daten + laenge / 32 * 32));
  auto s = lies_sammlung(*folge, ein);
  PRUEFE(bool(s) == (namen && folge->size() == namen->size() + 1));
  if (s)
    for (size_t i = 0; i < s->size(); ++i) PRUEFE((*s)[i].first == (*namen)[i] && (*s)[i].second == (*folge)[i + 1]);
  return 0;
}
