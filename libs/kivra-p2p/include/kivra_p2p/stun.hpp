#pragma once
// The address echo: RFC 5389 binding request and response as pure functions. The caller sends them
// on its own UDP sockets; the relay host answers on UDP at its HTTP port (or its --echo-port).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

namespace kivra_p2p {

inline constexpr uint32_t stun_magic_cookie = 0x2112A442;

// A binding request (20 bytes, no attributes) with the caller's random transaction id.
std::vector<uint8_t> stun_anfrage(const std::array<uint8_t, 12>& transaktion);
// First two bits 0 and the magic cookie at bytes 4..7: tells STUN apart from QUIC and probes.
bool ist_stun(std::span<const uint8_t> paket);
// The mapped address of a binding success response for exactly this transaction
// (XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS); none for anything else or anything malformed.
std::optional<asio::ip::udp::endpoint> lies_stun_antwort(std::span<const uint8_t> paket,
                                                         const std::array<uint8_t, 12>& transaktion);
// Server side: the binding success response telling `absender` its address, or none when
// `anfrage` is no well-formed binding request. IPv4-mapped IPv6 senders are answered as IPv4.
std::optional<std::vector<uint8_t>> beantworte_stun(std::span<const uint8_t> anfrage,
                                                    const asio::ip::udp::endpoint& absender);

}  // namespace kivra_p2p
