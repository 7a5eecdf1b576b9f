// One pixel of a captured picture, read back through the NV12 → RGBA conversion.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <kivra_core/bild.hpp>
#include <kivra_win/aufnahme.hpp>

namespace kivra_win::test {

struct Pixel {
  int r, g, b;
};

inline Pixel pixel(const Rohbild& bild, uint32_t x, uint32_t y) {
  std::vector<uint8_t> rgba;
  const auto& n = *bild.bild;
  EXPECT_TRUE(kivra_core::nv12_zu_bgra(n.y, n.uv, n.breite, n.breite, n.hoehe, rgba).has_value());
  size_t i = (static_cast<size_t>(y) * n.breite + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

}  // namespace kivra_win::test
