#pragma once
// A device's identity: a fresh Ed25519 key pair (libsodium layout) per endpoint.
// The id is the 32-byte public key; its text form is 64 lowercase hex digits.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

namespace kivra_p2p {

using KnotenId = std::array<uint8_t, 32>;
using Signatur = std::array<uint8_t, 64>;

struct Schluesselpaar {
  KnotenId oeffentlich{};
  std::array<uint8_t, 64> geheim{};  // libsodium: seed (32) followed by the public key (32)

  static Schluesselpaar neu();
  static Schluesselpaar aus_saat(std::span<const uint8_t, 32> saat);
  std::span<const uint8_t, 32> saat() const { return std::span<const uint8_t, 32>(geheim.data(), 32); }
  Signatur signiere(std::span<const uint8_t> nachricht) const;
};

bool pruefe_signatur(const KnotenId& id, std::span<const uint8_t> nachricht, const Signatur& signatur);
// A public key that is a valid Ed25519 point (not of small order).
bool ist_gueltiger_schluessel(const KnotenId& id);

std::string als_hex(std::span<const uint8_t> bytes);
std::optional<KnotenId> id_aus_hex(std::string_view text);

// Where a device can be reached: its relay and its direct UDP addresses.
struct Knotenadresse {
  KnotenId id{};
  std::optional<std::string> relay;  // relay URL, e.g. "http://127.0.0.1:3340/"
  std::vector<asio::ip::udp::endpoint> direkt;
  // Further relay URLs to try besides `relay` (an invitation may name several). Not published.
  std::vector<std::string> weitere_relays{};
  bool operator==(const Knotenadresse&) const = default;
};

}  // namespace kivra_p2p
