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

// The layout the sender builds: magic, id, nonce, then the box around the plaintext.
std::vector<uint8_t> versiegle_klartext(std::span<const uint8_t> klar) {
  std::array<uint8_t, 32> sk{}, pk{};
  if (crypto_sign_ed25519_sk_to_curve25519(sk.data(), gegenueber().geheim.data()) != 0 ||
      crypto_sign_ed25519_pk_to_curve25519(pk.data(), ich().oeffentlich.data()) != 0)
    __builtin_trap();
  std::vector<uint8_t> o(4 + 32 + crypto_box_NONCEBYTES + crypto_box_MACBYTES + klar.size());
  std::copy(probe_magie.begin(), probe_magie.end(), o.begin());
  std::copy(gegenueber().oeffentlich.begin(), gegenueber().oeffentlich.end(), o.begin() + 4);
  uint8_t* nonce = o.data() + 36;  // zero: a fixed nonce keeps runs reproducible
  crypto_box_easy(o.data() + 36 + crypto_box_NONCEBYTES, klar.data(), klar.size(), nonce, pk.data(), sk.data());
  return o;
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
