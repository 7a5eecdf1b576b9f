/*
 * Wraps libsodium's Ed25519 calls for key pairs, signatures and public-key checks, and turns ids
 * into hex and back. Every function that calls into libsodium first runs the shared one-time
 * initialisation, so callers need no setup order, but any of them throws when that fails. The hex
 * helpers do not need libsodium.
 */
#include <kivra_p2p/identitaet.hpp>

#include <sodium.h>

#include <stdexcept>

namespace kivra_p2p {

namespace {
void sichere_sodium() {
  // sodium_init is idempotent and thread-safe; a failure means no usable random source.
  static const int ok = sodium_init();
  if (ok < 0) throw std::runtime_error("libsodium startet nicht");
}
}  // namespace

Schluesselpaar Schluesselpaar::neu() {
  sichere_sodium();
  Schluesselpaar p;
  crypto_sign_keypair(p.oeffentlich.data(), p.geheim.data());
  return p;
}

Schluesselpaar Schluesselpaar::aus_saat(std::span<const uint8_t, 32> saat) {
  sichere_sodium();
  Schluesselpaar p;
  // Deterministic: the same 32-byte seed gives the same pair again, so the seed must be kept as
  // secret as the key.
  crypto_sign_seed_keypair(p.oeffentlich.data(), p.geheim.data(), saat.data());
  return p;
}

Signatur Schluesselpaar::signiere(std::span<const uint8_t> nachricht) const {
  sichere_sodium();
  Signatur s{};
  crypto_sign_detached(s.data(), nullptr, nachricht.data(), nachricht.size(), geheim.data());
  return s;
}

bool pruefe_signatur(const KnotenId& id, std::span<const uint8_t> nachricht, const Signatur& signatur) {
  sichere_sodium();
  return crypto_sign_verify_detached(signatur.data(), nachricht.data(), nachricht.size(), id.data()) == 0;
}

// Stricter than a length check: libsodium also refuses encodings that are not on the curve, not
// canonical or of small order.
bool ist_gueltiger_schluessel(const KnotenId& id) {
  sichere_sodium();
  return crypto_core_ed25519_is_valid_point(id.data()) == 1;
}

std::string als_hex(std::span<const uint8_t> bytes) {
  static constexpr char ziffern[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(ziffern[b >> 4]);
    s.push_back(ziffern[b & 15]);
  }
  return s;
}

std::optional<KnotenId> id_aus_hex(std::string_view text) {
  // The length is fixed first, so the loop can index 2 * i + 1 up to 63 without further checks.
  if (text.size() != 64) return std::nullopt;
  auto wert = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  KnotenId id{};
  for (size_t i = 0; i < 32; ++i) {
    int h = wert(text[2 * i]), l = wert(text[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    // The first digit is the high half, matching als_hex: "2A" gives 2 << 4 | 10 = 42, which
    // als_hex writes back as "2a".
    id[i] = static_cast<uint8_t>(h << 4 | l);
  }
  return id;
}

}  // namespace kivra_p2p
