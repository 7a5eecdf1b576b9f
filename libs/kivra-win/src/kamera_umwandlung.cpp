/*
 * Converts camera pictures in three layouts to tightly packed NV12 of even size. Each converter
 * creates the target picture first, returns it unfilled if the input does not fit, and otherwise
 * copies row by row from the source stride to rows of w bytes.
 */
#include "kamera_umwandlung.hpp"

#include <cstring>

namespace kivra_win::detail {

using kivra_core::Nv12Bild;

kivra_core::Nv12Bild nv12_aus_nv12(std::span<const uint8_t> daten, uint32_t schritt, uint32_t breite, uint32_t hoehe) {
  const uint32_t w = breite & ~1u, h = hoehe & ~1u;
  Nv12Bild bild = kivra_core::erzeuge_nv12_bild(w, h);
  const size_t noetig = static_cast<size_t>(hoehe) * schritt + static_cast<size_t>(hoehe / 2) * schritt;
  // A stride below the width would read each row into the next and the last one past the end.
  if (h == 0 || schritt < w || daten.size() < noetig) return bild;
  for (uint32_t z = 0; z < h; ++z)
    std::memcpy(&bild.y[static_cast<size_t>(z) * w], &daten[static_cast<size_t>(z) * schritt], w);
  // The UV plane starts after all hoehe rows, not h: with 481 rows the last luma row is skipped
  // here, though it is not copied.
  const uint8_t* uv = daten.data() + static_cast<size_t>(hoehe) * schritt;
  for (uint32_t z = 0; z < h / 2; ++z)
    std::memcpy(&bild.uv[static_cast<size_t>(z) * w], uv + static_cast<size_t>(z) * schritt, w);
  return bild;
}

kivra_core::Nv12Bild nv12_aus_yuyv(std::span<const uint8_t> daten, uint32_t schritt, uint32_t breite, uint32_t hoehe) {
  const uint32_t w = breite & ~1u, h = hoehe & ~1u;
  Nv12Bild bild = kivra_core::erzeuge_nv12_bild(w, h);
  // The last row needs only its 2 * w bytes, not a full stride: 640×480 with stride 1300 needs 479
  // * 1300 + 1280 = 623980. Testing h first keeps hoehe - 1 from wrapping.
  if (h == 0 || schritt < 2 * w || daten.size() < static_cast<size_t>(hoehe - 1) * schritt + 2 * w) return bild;
  for (uint32_t z = 0; z < h; ++z) {
    const uint8_t* q = &daten[static_cast<size_t>(z) * schritt];
    uint8_t* y = &bild.y[static_cast<size_t>(z) * w];
    for (uint32_t x = 0; x < w; ++x) y[x] = q[2 * x];
  }
  for (uint32_t z = 0; z < h / 2; ++z) {
    const uint8_t* a = &daten[static_cast<size_t>(2 * z) * schritt];
    const uint8_t* b = a + schritt;
    uint8_t* uv = &bild.uv[static_cast<size_t>(z) * w];
    for (uint32_t x = 0; x < w / 2; ++x) {
      // The added 1 rounds halves up: 100 and 101 give 101.
      uv[2 * x] = static_cast<uint8_t>((a[4 * x + 1] + b[4 * x + 1] + 1) / 2);
      uv[2 * x + 1] = static_cast<uint8_t>((a[4 * x + 3] + b[4 * x + 3] + 1) / 2);
    }
  }
  return bild;
}

// The planes carry no length, so the caller must make sure they cover the picture.
kivra_core::Nv12Bild nv12_aus_planar(const Ebenen& e, uint32_t breite, uint32_t hoehe, int vx, int vy, bool voll) {
  const uint32_t w = breite & ~1u, h = hoehe & ~1u;
  Nv12Bild bild = kivra_core::erzeuge_nv12_bild(w, h);
  if (h == 0 || !e.y || !e.u || !e.v) return bild;
  // Full range 0..255 becomes 16..235: 255 gives 16 + 55972 / 255 = 235.
  auto luma = [voll](uint8_t v) { return voll ? static_cast<uint8_t>(16 + (v * 219 + 127) / 255) : v; };
  auto chroma = [voll](uint8_t v) {
    // Integer division cuts towards zero, so the rounding term takes the sign of the offset: 0
    // gives 128 - 112 = 16, 255 gives 240.
    return voll ? static_cast<uint8_t>(128 + ((v - 128) * 224 + (v >= 128 ? 127 : -127)) / 255) : v;
  };
  for (uint32_t z = 0; z < h; ++z) {
    const uint8_t* q = e.y + static_cast<ptrdiff_t>(z) * e.y_schritt;
    uint8_t* y = &bild.y[static_cast<size_t>(z) * w];
    for (uint32_t x = 0; x < w; ++x) y[x] = luma(q[x]);
  }
  for (uint32_t z = 0; z < h / 2; ++z) {
    // With vy 1 this is row z; with vy 0 it is every second row, taken as it is without averaging.
    // qx does the same across.
    const uint32_t qz = (2 * z) >> vy;
    const uint8_t* u = e.u + static_cast<ptrdiff_t>(qz) * e.u_schritt;
    const uint8_t* v = e.v + static_cast<ptrdiff_t>(qz) * e.v_schritt;
    uint8_t* uv = &bild.uv[static_cast<size_t>(z) * w];
    for (uint32_t x = 0; x < w / 2; ++x) {
      const uint32_t qx = (2 * x) >> vx;
      uv[2 * x] = chroma(u[qx]);
      uv[2 * x + 1] = chroma(v[qx]);
    }
  }
  return bild;
}

}  // namespace kivra_win::detail
