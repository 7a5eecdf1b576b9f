#pragma once
// Screen pictures that can be dated: the host's screen shows a block in the colour of the current
// step, one of 64 colours (each channel 0, 85, 170 or 255, far apart for H.264 and the colour
// conversions); a guest's probe of that block tells which step its picture shows.
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace kivra_testhilfe {

inline constexpr int zeitfarben = 64;

inline uint32_t zeitfarbe(uint64_t schritt) {
  const uint32_t i = static_cast<uint32_t>(schritt % zeitfarben);
  return ((i >> 4 & 3) * 85) << 16 | ((i >> 2 & 3) * 85) << 8 | (i & 3) * 85;
}

// The step (modulo 64) whose colour the probe shows, within 40 per channel; none for any other.
inline std::optional<int> zeitschritt(int r, int g, int b) {
  int i = 0;
  for (int wert : {r, g, b}) {
    const int stufe = (wert + 42) / 85;
    if (stufe > 3 || std::abs(wert - stufe * 85) > 40) return std::nullopt;
    i = i * 4 + stufe;
  }
  return i;
}

// How many steps the shown step lies behind the current one (modulo 64).
inline int schritte_zurueck(uint64_t jetzt, int gezeigt) {
  return static_cast<int>((jetzt % zeitfarben + zeitfarben - static_cast<uint64_t>(gezeigt)) % zeitfarben);
}

}  // namespace kivra_testhilfe
