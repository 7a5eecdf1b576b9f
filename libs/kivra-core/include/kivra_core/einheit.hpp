#pragma once
// The in-memory forms shared by the wire formats, the encoder and the decoder.

#include <cstdint>
#include <vector>

namespace kivra_core {

// Track of a media source; on the wire Bildschirm is 1, Kamera 2.
enum class Spur : uint8_t { Bildschirm, Kamera };

// One H.264 access unit: 1 to 1,024 NAL units without start codes, none empty.
// Units move through the system; they are never deep-copied.
struct Einheit {
  std::vector<std::vector<uint8_t>> nalus;
  uint64_t zeit = 0;  // µs since the sender's encoder took its first picture
  bool keyframe = false;
};

}  // namespace kivra_core
