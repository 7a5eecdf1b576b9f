#pragma once
// Row kernels behind the picture functions: a scalar reference and AVX2 and AVX-512 forms with the same
// integer results, chosen once at run time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivra_core::bild_kerne {

// Per output column of a scaled picture: source pixel indices and horizontal fraction.
struct Spalten {
  std::vector<uint32_t> x0;
  std::vector<uint32_t> x1;
  std::vector<uint16_t> fx;
  // Per column 4 × the pair (weight of x0, weight of x1), 256 and 0 where x1 = x0, as the AVX2
  // kernel multiplies the neighbours x0 and x0 + 1 it loads together.
  std::vector<uint16_t> gewichte;
};

struct Kerne {
  const char* name;
  // Luma of w B,G,R,A pixels.
  void (*y_zeile)(const uint8_t* bgra, uint8_t* y, size_t w);
  // Luma of two rows of w pixels and the U,V of their w / 2 column pairs.
  void (*zeilenpaar)(const uint8_t* bgra0, const uint8_t* bgra1, uint8_t* y0, uint8_t* y1, uint8_t* uv, size_t w);
  // R,G,B,255 of w ≥ 2 pixels; an odd last column uses the last full chroma pair.
  void (*rgba_zeile)(const uint8_t* y, const uint8_t* uv, uint8_t* out, size_t w);
  // The same for two rows that share the chroma row uv.
  void (*rgba_zeilenpaar)(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* out0, uint8_t* out1,
                          size_t w);
  // One output row of the bilinear scaler; `zwischen` holds quell_breite × 4 values.
  void (*skaliere_zeile)(const uint8_t* z0, const uint8_t* z1, uint32_t fy, const Spalten& spalten, uint16_t* zwischen,
                         size_t quell_breite, uint8_t* out);
  // One output row of an exact 2:1 reduction in both directions: zb pixels from source rows z0, z1.
  void (*halbiere_zeile)(const uint8_t* z0, const uint8_t* z1, size_t zb, uint8_t* out);
};

const Kerne& skalar();
// Nothing when the processor lacks AVX2.
const Kerne* avx2();
// Nothing when the processor lacks AVX-512 BW, VL and VNNI.
const Kerne* avx512();
// The fastest the processor supports.
const Kerne& gewaehlt();

}  // namespace kivra_core::bild_kerne

#include <optional>
#include <span>

#include <kivra_core/bild.hpp>

namespace kivra_core::bild_kerne {

// The public functions with an explicit kernel set, so tests compare the forms.
kivra_laufzeit::Ergebnis<void> bgra_zu_nv12(std::span<const uint8_t> bgra, Nv12Bild& bild, const Kerne& k);
kivra_laufzeit::Ergebnis<void> nv12_zu_bgra(std::span<const uint8_t> y, std::span<const uint8_t> uv,
                                            uint32_t zeilenabstand, uint32_t breite, uint32_t hoehe,
                                            std::vector<uint8_t>& out, const Kerne& k);
kivra_laufzeit::Ergebnis<void> skaliere_bgra(std::span<const uint8_t> quelle, uint32_t quell_breite,
                                             uint32_t quell_hoehe, uint32_t ziel_breite, uint32_t ziel_hoehe,
                                             std::vector<uint8_t>& out, const Kerne& k);

}  // namespace kivra_core::bild_kerne
