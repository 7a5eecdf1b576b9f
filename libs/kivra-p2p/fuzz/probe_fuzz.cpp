// Probe packets as any UDP sender can send them. The first byte picks the way in: raw bytes as
// they arrive (forged, damaged, not probes at all), or the rest as the plaintext of a probe
// sealed with a sender's key, so the reader behind the box is reached as well.
#include <cstdint>

#include <sodium.h>

#include "probe.hpp"

using namespace kivra_p2p;

namespace {
const Schluesselpaar& ich() {
  static const Schluesselpaar s = Schluesselpaar::aus_saat(std::array<uint8_t, 32>{4});
  return s;
}
const Schluesselpaar& gegenueber() {
  static const Schluesselpaar s = Schluesselpaar::aus_saat(std::array<uint8_t, 32>{5});
  return s;
}

std::vector<uint8_t> versiegle_klartext(std::span<const uint8_t> klar) {
  return versiegle_probe_klartext(gegenueber(), ich().oeffentlich, klar, true);
}

void pruefe(std::span<const uint8_t> paket) {
  auto r = oeffne_probe(ich(), paket);
  if (!r) return;
  if (!ist_probe(paket)) __builtin_trap();
  auto& [von, p] = *r;
  if (p.kandidaten.size() > max_probe_kandidaten) __builtin_trap();
  // What was read seals and reads back the same.
  auto zurueck = oeffne_probe(gegenueber(), versiegle_probe(ich(), gegenueber().oeffentlich, p));
  if (!zurueck || zurueck->first != ich().oeffentlich || !(zurueck->second == p)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  if (sodium_init() < 0) __builtin_trap();
  if (laenge == 0) return 0;
  const std::span<const uint8_t> d(daten + 1, laenge - 1);
  if (daten[0] & 1) pruefe(versiegle_klartext(d));
  else pruefe(d);
  return 0;
}
