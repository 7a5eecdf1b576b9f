#pragma once
// Pictures: NV12 for the codecs, 4-byte pixels for capture (B,G,R,A) and display (R,G,B,A).
// Pure functions without state; each allocates its output (the scaler also a column table and
// one row of work space). Results are the same integers on every processor (AVX-512, AVX2 or neither).
// Errors (German text, nothing written): a size of 0, a picture whose 4-byte form would exceed
// 4 GiB, input planes shorter than the size says.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <kivra_laufzeit/fehler.hpp>

namespace kivra_core {

struct Nv12Bild {
  std::vector<uint8_t> y;   // breite × hoehe luma bytes, no padding
  std::vector<uint8_t> uv;  // (breite × hoehe) / 2 bytes, interleaved U,V, one row per two luma rows
  uint32_t breite = 0;
  uint32_t hoehe = 0;
};

// Black in limited range: y 16, uv 128; uv empty when breite × hoehe < 2.
Nv12Bild erzeuge_nv12_bild(uint32_t breite, uint32_t hoehe);

// Converts B,G,R,A pixels into the given picture, whose size decides the work; a shorter input
// converts only the rows it holds. Error: breite 0, or a UV plane too short for the rows.
kivra_laufzeit::Ergebnis<void> bgra_zu_nv12(std::span<const uint8_t> bgra, Nv12Bild& bild);

// A decoder's NV12 planes (row pitch zeilenabstand ≥ breite) to R,G,B,255 pixels in out, which
// is resized to exactly breite × 4 × hoehe. Error: breite below 2, hoehe 0, a pitch below breite,
// or planes shorter than hoehe rows of Y and (hoehe + 1) / 2 rows of UV.
kivra_laufzeit::Ergebnis<void> nv12_zu_bgra(std::span<const uint8_t> y, std::span<const uint8_t> uv,
                                            uint32_t zeilenabstand, uint32_t breite, uint32_t hoehe,
                                            std::vector<uint8_t>& out);

// Bilinear scaling of 4-byte pixels in 16.16 fixed point; the fourth byte becomes 255 (equal sizes
// copy the bytes unchanged). out is resized to ziel_breite × ziel_hoehe × 4. Error: any size 0,
// or a source shorter than quell_breite × quell_hoehe × 4.
kivra_laufzeit::Ergebnis<void> skaliere_bgra(std::span<const uint8_t> quelle, uint32_t quell_breite,
                                             uint32_t quell_hoehe, uint32_t ziel_breite, uint32_t ziel_hoehe,
                                             std::vector<uint8_t>& out);

// Fits a size into a maximum (never enlarges; even results, at least 2); nothing when any value is 0.
std::optional<std::pair<uint32_t, uint32_t>> passe_groesse_ein(uint32_t breite, uint32_t hoehe, uint32_t max_breite,
                                                               uint32_t max_hoehe);

}  // namespace kivra_core
