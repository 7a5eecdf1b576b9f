#pragma once
// The relay's framed protocol, spoken after "GET /relay" was upgraded ("Upgrade: kivra-relay").
// A frame is one type byte, a u32 big-endian payload length, then the payload.
//
//   Challenge   relay → device   32 random bytes
//   Anmeldung   device → relay   id (32) + Ed25519 signature (64) over anmelde_nachricht(challenge, id)
//   Ok          relay → device   empty
//   Senden      device → relay   to id (32) + packet
//   Empfangen   relay → device   from id (32) + packet
//   Weg         relay → device   id (32): that peer is not (or no longer) connected
//   KeepAlive   both ways        empty
//   Ping/Pong   both ways        8 bytes, echoed
//
// Frames of unknown type after the login are skipped, so later versions can add some.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_p2p/identitaet.hpp>

namespace kivra_p2p::relay_protokoll {

enum class Typ : uint8_t {
  Challenge = 1,
  Anmeldung = 2,
  Ok = 3,
  Senden = 4,
  Empfangen = 5,
  Weg = 6,
  KeepAlive = 7,
  Ping = 8,
  Pong = 9,
};

inline constexpr size_t kopf_bytes = 5;
inline constexpr size_t max_nutzlast_bytes = 64 * 1024;
inline constexpr size_t challenge_bytes = 32;
inline constexpr size_t anmeldung_bytes = 32 + 64;
// The largest packet a Senden frame can carry.
inline constexpr size_t max_paket_bytes = max_nutzlast_bytes - 32;
inline constexpr std::string_view upgrade_name = "kivra-relay";
// Response header of the upgrade: the UDP port of the relay host's address echo (STUN). Without it
// a device asks the echo at the relay URL's port.
inline constexpr std::string_view echo_port_feld = "Kivra-Echo-Port";

struct Rahmen {
  Typ typ{};
  std::vector<uint8_t> nutzlast;
  bool operator==(const Rahmen&) const = default;
};

// Appends one encoded frame to `ziel`. Payloads above max_nutzlast_bytes are a programming error.
void kodiere(Typ typ, std::span<const uint8_t> nutzlast, std::vector<uint8_t>& ziel);
std::vector<uint8_t> kodiere(Typ typ, std::span<const uint8_t> nutzlast);
// Senden/Empfangen/Weg: the id first, then the packet.
std::vector<uint8_t> kodiere_mit_id(Typ typ, const KnotenId& id, std::span<const uint8_t> paket);

// What the device signs to prove its id: a context string, the challenge and the id.
std::vector<uint8_t> anmelde_nachricht(std::span<const uint8_t> challenge, const KnotenId& id);
std::vector<uint8_t> kodiere_anmeldung(std::span<const uint8_t> challenge, const Schluesselpaar& schluessel);

// Incremental decoder over a byte stream. Holds at most one partial frame (≤ kopf + grenze bytes).
class RahmenLeser {
 public:
  explicit RahmenLeser(size_t grenze_bytes = max_nutzlast_bytes) : grenze_(grenze_bytes) {}
  // Lowers or raises the payload limit (the relay allows only tiny frames before the login).
  void setze_grenze(size_t grenze_bytes) { grenze_ = grenze_bytes; }
  void fuettere(std::span<const uint8_t> bytes);
  // The next complete frame, none while incomplete, or an error for an oversized frame
  // ("Rahmen zu groß"); after an error the stream is unusable.
  kivra_laufzeit::Ergebnis<std::optional<Rahmen>> naechster();
  size_t gepuffert() const { return puffer_.size() - anfang_; }

 private:
  size_t grenze_;
  std::vector<uint8_t> puffer_;
  size_t anfang_ = 0;
};

// Splits a Senden/Empfangen/Weg payload. None when it is shorter than an id.
struct MitId {
  KnotenId id{};
  std::span<const uint8_t> paket;
};
std::optional<MitId> lies_mit_id(std::span<const uint8_t> nutzlast);

}  // namespace kivra_p2p::relay_protokoll
