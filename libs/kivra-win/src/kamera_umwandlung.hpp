#pragma once
// Camera formats to NV12. Every function reads only inside `daten`; a buffer too short for the
// picture, or rows narrower than the picture, give a black picture (the camera's broken frame).
#include <cstdint>
#include <span>

#include <kivra_core/bild.hpp>

namespace kivra_win::detail {

// NV12 with rows `schritt` bytes apart, the UV plane after `hoehe` rows. The picture has the
// even size below breite × hoehe.
kivra_core::Nv12Bild nv12_aus_nv12(std::span<const uint8_t> daten, uint32_t schritt, uint32_t breite, uint32_t hoehe);
// YUYV (Y0 U Y1 V), rows `schritt` bytes apart; chroma of two rows averaged.
kivra_core::Nv12Bild nv12_aus_yuyv(std::span<const uint8_t> daten, uint32_t schritt, uint32_t breite, uint32_t hoehe);

// Planar Y, U, V with chroma subsampled by 2^verschiebung_x / 2^verschiebung_y (what the MJPEG
// decoder gives); `voll` for full-range (JPEG) samples, which become limited range.
struct Ebenen {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int y_schritt, u_schritt, v_schritt;
};
kivra_core::Nv12Bild nv12_aus_planar(const Ebenen& e, uint32_t breite, uint32_t hoehe, int verschiebung_x,
                                     int verschiebung_y, bool voll);

}  // namespace kivra_win::detail
