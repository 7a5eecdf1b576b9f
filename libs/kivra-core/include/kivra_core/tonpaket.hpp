#pragma once
// One audio datagram: 02 01, u16 sender, u32 folge, u64 zeit, then one Opus packet of
// 1 to 1,000 bytes. The datagram is the packet; there is no frame header.

#include <cstdint>
#include <span>
#include <vector>

#include <kivra_core/frame.hpp>

namespace kivra_core {

inline constexpr size_t tonpaket_kopf = 16;
inline constexpr size_t grenze_opus = 1000;

struct Tonpaket {
  uint16_t sender = 0;  // participant id of the speaker
  uint32_t folge = 0;   // one more per packet of that sender
  uint64_t zeit = 0;    // µs since the sender's microphone thread started
  std::vector<uint8_t> daten;
  bool operator==(const Tonpaket&) const = default;
};

Bytes kodiere_tonpaket(const Tonpaket& paket);
// A datagram is whole or absent, so there is no outcome for an incomplete input.
Entweder<Tonpaket, FrameFehler> dekodiere_tonpaket(std::span<const uint8_t> datagramm);

}  // namespace kivra_core
