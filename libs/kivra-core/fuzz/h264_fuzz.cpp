// A peer's H.264 units: the Annex-B split and the SPS rewrite the receive side applies before
// decoding. No crash, nothing read behind the input, and a rewritten SPS is one the reader
// accepts and that a second rewrite leaves as it is.
#include <kivra_core/h264.hpp>

#include "../src/h264_bits.hpp"
#include "pruefe.hpp"

using namespace kivra_core;

namespace {

void pruefe_sps(std::span<const uint8_t> sps) {
  auto neu = schreibe_sps_um(sps);
  if (!neu) return;
  PRUEFE(!neu->empty() && (*neu)[0] == sps[0]);
  const auto rbsp = h264_bits::entferne_emulation(*neu);
  PRUEFE(h264_bits::fuege_emulation_ein(rbsp) == *neu);
  auto lage = h264_bits::lies_sps(rbsp);
  PRUEFE(lage && lage->vui);
  auto nochmal = schreibe_sps_um(*neu);
  PRUEFE(nochmal && *nochmal == *neu);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  std::span<const uint8_t> ein(daten, laenge);
  // The whole input as one unit, as a single-unit packet carries it.
  pruefe_sps(ein);
  auto einheiten = zerlege_annexb(ein);
  for (auto& e : einheiten) {
    PRUEFE(!e.empty() && e.size() <= laenge);
    if ((e[0] & 0x1F) == 7) pruefe_sps(e);
  }
  // Joined again, the units split into the same units.
  PRUEFE(zerlege_annexb(verbinde_annexb(einheiten)) == einheiten);
  // Emulation prevention is undone exactly.
  PRUEFE(h264_bits::entferne_emulation(h264_bits::fuege_emulation_ein(ein)) ==
         std::vector<uint8_t>(ein.begin(), ein.end()));
  return 0;
}
