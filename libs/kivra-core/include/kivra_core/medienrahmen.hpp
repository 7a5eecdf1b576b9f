#pragma once
// Media frames on unidirectional streams (Kopf, then one Einheit per picture; payload at most
// 8 MiB) and audio datagrams (Tonpaket). All integers big-endian.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <kivra_core/einheit.hpp>
#include <kivra_core/frame.hpp>

namespace kivra_core {

inline constexpr uint32_t grenze_medienrahmen = 8 * 1024 * 1024;  // payload bytes; exactly this is allowed
inline constexpr size_t grenze_nalus = 1024;                      // NAL units per Einheit

// Opens every media stream.
struct Kopf {
  uint64_t folge = 0;   // the stream's number for this source and track, from 0
  uint16_t quelle = 0;  // participant id of the source, 0 is the host
  Spur spur = Spur::Bildschirm;
  bool operator==(const Kopf&) const = default;
};

using Medienrahmen = std::variant<Kopf, Einheit>;

// The whole frame as one vector of exactly 6 + L bytes. kodiere_einheit copies each NAL unit
// once and never the Einheit itself, so senders encode straight from a shared unit.
Bytes kodiere_kopf(const Kopf& kopf);  // 17 bytes, never fails
Bytes kodiere_einheit(const Einheit& einheit);
Bytes kodiere_medienrahmen(const Medienrahmen& rahmen);

// Looks only at the front of `bytes`. Unknown frame types are errors (UnbekannterTyp).
Dekodiert<Medienrahmen> dekodiere_medienrahmen(std::span<const uint8_t> bytes);

}  // namespace kivra_core
