#pragma once
// Probe packets on the UDP sockets beside QUIC: ping, pong (with the address the ping came from)
// and call-me-maybe (candidate addresses, usually sent over the relay). Sealed with crypto_box
// between the two device keys (converted to X25519), so nobody can fake a path.
//
// Layout: magic (4) | sender id (32) | nonce (24) | box(type (1) | transaction (8) | body).
// The magic's first byte 0x2A has the QUIC fixed bit clear and the top bit clear, so no QUIC v1
// packet starts with it, and its byte 4 is never STUN's cookie.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include <kivra_p2p/identitaet.hpp>

namespace kivra_p2p {

inline constexpr std::array<uint8_t, 4> probe_magie{0x2A, 'K', 'V', 'P'};
inline constexpr size_t max_probe_kandidaten = 16;

enum class Probeart : uint8_t { Ping = 1, Pong = 2, RufMichAn = 3 };

struct Probe {
  Probeart art = Probeart::Ping;
  std::array<uint8_t, 8> transaktion{};
  std::optional<asio::ip::udp::endpoint> beobachtet;  // Pong: where the ping came from
  std::vector<asio::ip::udp::endpoint> kandidaten;    // RufMichAn
  bool operator==(const Probe&) const = default;
};

bool ist_probe(std::span<const uint8_t> paket);
std::vector<uint8_t> versiegle_probe(const Schluesselpaar& ich, const KnotenId& an, const Probe& p);
// The box around any plaintext, laid out as versiegle_probe does; a zero nonce in place of a
// random one keeps fuzz inputs reproducible. Empty when a key does not convert.
std::vector<uint8_t> versiegle_probe_klartext(const Schluesselpaar& ich, const KnotenId& an,
                                              std::span<const uint8_t> klar, bool nullnonce = false);
// The sender and the probe, or none when the packet is no probe for this key (forged, damaged).
std::optional<std::pair<KnotenId, Probe>> oeffne_probe(const Schluesselpaar& ich, std::span<const uint8_t> paket);

}  // namespace kivra_p2p
