#pragma once
// H.264 access units: Annex-B splitting and joining, and the SPS rewrite for low-delay decoding.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivra_core {

// Splits an Annex-B stream into NAL units without start codes.
std::vector<std::vector<uint8_t>> zerlege_annexb(std::span<const uint8_t> bytes);
// Joins NAL units with 4-byte start codes into one buffer sized beforehand.
std::vector<uint8_t> verbinde_annexb(const std::vector<std::vector<uint8_t>>& nalus);
// Rewrites an SPS to carry a VUI with bitstream restriction (no reordering); nothing if unparsable.
std::optional<std::vector<uint8_t>> schreibe_sps_um(std::span<const uint8_t> sps);

}  // namespace kivra_core
