/*
 * Converts pictures between BGRA and NV12, scales BGRA pictures and fits a size into a limit. The
 * functions here check sizes and buffer lengths and work out offsets and weights, while the pixel
 * arithmetic is left to the row kernels of a Kerne set. The public functions at the end pass the
 * set that gewaehlt() picks for this processor to the forms in bild_kerne, which take it as an
 * argument. Failed checks return an error before the output is resized or written. Nothing is kept
 * between calls.
 */
#include <kivra_core/bild.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "bild_kerne.hpp"

namespace kivra_core {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;

namespace {

// Every buffer a picture function touches stays below 4 GiB, so no size product can wrap
// on its way through 32-bit row arithmetic in callers and codecs.
constexpr uint64_t kGroessteBytes = std::numeric_limits<uint32_t>::max();

bool zu_gross(uint32_t breite, uint32_t hoehe, uint64_t bytes_je_pixel) {
  return uint64_t{breite} * hoehe * bytes_je_pixel > kGroessteBytes;
}

std::string groesse_text(uint32_t breite, uint32_t hoehe) { return fmt::format("{}×{}", breite, hoehe); }

}  // namespace

// Starts as black: in limited range luma 16 is black and chroma 128 is no colour. A 4×2 picture
// gets 8 luma bytes and 4 chroma bytes, one U,V pair per 2×2 block.
Nv12Bild erzeuge_nv12_bild(uint32_t breite, uint32_t hoehe) {
  Nv12Bild bild;
  bild.breite = breite;
  bild.hoehe = hoehe;
  const size_t pixel = size_t{breite} * hoehe;
  bild.y.assign(pixel, 16);
  bild.uv.assign(pixel / 2, 128);
  return bild;
}

namespace bild_kerne {

// The caller sizes the planes beforehand. Success does not mean that the whole picture was
// written: a 4×4 picture with 40 input bytes converts 40 / 16 = 2 rows, and the others keep their
// old content.
Ergebnis<void> bgra_zu_nv12(std::span<const uint8_t> bgra, Nv12Bild& bild, const Kerne& k) {
  const size_t w = bild.breite;
  if (w == 0) return fehler("BGRA nach NV12: Bildbreite 0");
  if (zu_gross(bild.breite, bild.hoehe, 4))
    return fehler(fmt::format("BGRA nach NV12: Bild {} ist zu groß", groesse_text(bild.breite, bild.hoehe)));
  // Rows the picture and the input both hold; a short capture converts only its rows.
  const size_t zeilen = std::min({bild.y.size() / w, bgra.size() / (4 * w), size_t{bild.hoehe}});
  const size_t paare = w / 2;
  const size_t uv_zeilen = zeilen / 2;
  // Chroma rows lie w bytes apart, but the last needs only its pairs: width 5 with 4 rows takes 1
  // * 5 + 4 = 9 bytes. Testing uv_zeilen first keeps uv_zeilen - 1 from wrapping at 0.
  if (uv_zeilen > 0 && paare > 0 && bild.uv.size() < (uv_zeilen - 1) * w + 2 * paare)
    return fehler(fmt::format("BGRA nach NV12: UV-Ebene mit {} Bytes zu kurz für {}", bild.uv.size(),
                              groesse_text(bild.breite, bild.hoehe)));
  // Two rows at a time: both rows' pixels are loaded once for luma and chroma.
  size_t r = 0;
  for (; r + 1 < zeilen; r += 2) {
    const uint8_t* zeile = bgra.data() + r * 4 * w;
    k.zeilenpaar(zeile, zeile + 4 * w, bild.y.data() + r * w, bild.y.data() + (r + 1) * w, bild.uv.data() + (r / 2) * w,
                 w);
  }
  // An odd last row gets luma only, since chroma is written per pair of rows.
  if (r < zeilen) k.y_zeile(bgra.data() + r * 4 * w, bild.y.data() + r * w, w);
  return {};
}

// Despite the name, the kernels write the bytes of out in the order R, G, B, A, with alpha 255.
// zeilenabstand is the row distance of both planes.
Ergebnis<void> nv12_zu_bgra(std::span<const uint8_t> y, std::span<const uint8_t> uv, uint32_t zeilenabstand,
                            uint32_t breite, uint32_t hoehe, std::vector<uint8_t>& out, const Kerne& k) {
  // One column has no chroma pair of its own to borrow from.
  if (breite < 2 || hoehe == 0)
    return fehler(fmt::format("NV12 nach RGBA: Bildgröße {} nicht verwendbar", groesse_text(breite, hoehe)));
  if (zu_gross(breite, hoehe, 4))
    return fehler(fmt::format("NV12 nach RGBA: Bild {} ist zu groß", groesse_text(breite, hoehe)));
  if (zeilenabstand < breite)
    return fehler(fmt::format("NV12 nach RGBA: Zeilenabstand {} kleiner als Breite {}", zeilenabstand, breite));
  // The last row of a plane needs no padding behind it. For 5×3 with a row distance of 8, luma
  // needs 2 * 8 + 5 = 21 bytes, and the two chroma rows need 8 + 4 = 12.
  const uint64_t y_noetig = uint64_t{hoehe - 1} * zeilenabstand + breite;
  const uint64_t uv_zeilen = (uint64_t{hoehe} + 1) / 2;
  const uint64_t uv_noetig = (uv_zeilen - 1) * zeilenabstand + (breite & ~1u);
  if (y.size() < y_noetig)
    return fehler(fmt::format("NV12 nach RGBA: Y-Ebene mit {} Bytes zu kurz, nötig {}", y.size(), y_noetig));
  if (uv.size() < uv_noetig)
    return fehler(fmt::format("NV12 nach RGBA: UV-Ebene mit {} Bytes zu kurz, nötig {}", uv.size(), uv_noetig));
  const size_t zeile_bytes = size_t{breite} * 4;
  // The 255 fills only bytes the resize adds, so an out that already has this size is not filled
  // again before the kernels overwrite it.
  out.resize(zeile_bytes * hoehe, 255);
  // Rows 2k and 2k + 1 share chroma row k; an odd last row goes alone.
  size_t i = 0;
  for (; i + 1 < hoehe; i += 2) {
    const uint8_t* y0 = y.data() + i * zeilenabstand;
    uint8_t* o0 = out.data() + i * zeile_bytes;
    k.rgba_zeilenpaar(y0, y0 + zeilenabstand, uv.data() + (i / 2) * zeilenabstand, o0, o0 + zeile_bytes, breite);
  }
  if (i < hoehe)
    k.rgba_zeile(y.data() + i * zeilenabstand, uv.data() + (i / 2) * zeilenabstand, out.data() + i * zeile_bytes,
                 breite);
  return {};
}

namespace {

// Source position of output index i in 16.16 with pixel centres aligned; 64-bit, so wide
// pictures cannot wrap the product.
void position(uint64_t schritt, uint64_t i, uint32_t quell_laenge, uint32_t& a, uint32_t& b, uint32_t& frac) {
  // Computes (i + 0.5) * schritt - 0.5, where 32768 is one half. From 2 to 4 pixels schritt is
  // 32768: index 0 gives -16384, clamped to 0, and index 1 gives 16384, so a = 0 and frac = 64, a
  // quarter of the way to pixel 1.
  int64_t p = int64_t(schritt / 2 + schritt * i) - 32768;
  if (p < 0) p = 0;
  a = uint32_t(std::min<int64_t>(p >> 16, quell_laenge - 1));
  // At the far edge a and b are the same pixel, so frac no longer matters.
  b = std::min(a + 1, quell_laenge - 1);
  frac = uint32_t((p >> 8) & 255);
}

}  // namespace

// quelle must not point into out, because the resize can move that memory and the kernels write
// there while still reading the source.
Ergebnis<void> skaliere_bgra(std::span<const uint8_t> quelle, uint32_t qb, uint32_t qh, uint32_t zb, uint32_t zh,
                             std::vector<uint8_t>& out, const Kerne& k) {
  if (qb == 0 || qh == 0 || zb == 0 || zh == 0)
    return fehler(
        fmt::format("Skalieren: Bildgröße {} nach {} nicht verwendbar", groesse_text(qb, qh), groesse_text(zb, zh)));
  if (zu_gross(qb, qh, 4) || zu_gross(zb, zh, 4))
    return fehler(fmt::format("Skalieren: Bild {} nach {} ist zu groß", groesse_text(qb, qh), groesse_text(zb, zh)));
  const size_t quell_bytes = size_t{qb} * qh * 4;
  if (quelle.size() < quell_bytes)
    return fehler(fmt::format("Skalieren: Quelle mit {} Bytes zu kurz für {}", quelle.size(), groesse_text(qb, qh)));
  const size_t ziel_bytes = size_t{zb} * zh * 4;
  out.resize(ziel_bytes, 255);
  // This path copies alpha from the source; the scaling kernels set it to 255.
  if (qb == zb && qh == zh) {
    std::memcpy(out.data(), quelle.data(), ziel_bytes);
    return {};
  }
  const size_t quell_zeile = size_t{qb} * 4;
  // Exactly 2:1 in both directions, as from 1920×1080 to 960×540, each output pixel is the mean of
  // a 2×2 block, so no column tables are needed.
  if (qb == 2 * uint64_t{zb} && qh == 2 * uint64_t{zh}) {
    for (uint32_t j = 0; j < zh; ++j) {
      const uint8_t* z0 = quelle.data() + size_t{2 * j} * quell_zeile;
      k.halbiere_zeile(z0, z0 + quell_zeile, zb, out.data() + size_t{j} * zb * 4);
    }
    return {};
  }
  // Source pixels per output pixel in 16.16: 1920 to 1280 gives 98304, which is 1.5.
  const uint64_t sx = uint64_t{qb} * 65536 / zb;
  const uint64_t sy = uint64_t{qh} * 65536 / zh;
  Spalten spalten;
  spalten.x0.resize(zb);
  spalten.x1.resize(zb);
  spalten.fx.resize(zb);
  // Columns are the same for every row, so they are worked out once. Each has four pairs of
  // weights, one per channel, in the order left, right.
  spalten.gewichte.resize(size_t{zb} * 8);
  for (uint32_t i = 0; i < zb; ++i) {
    uint32_t fx;
    position(sx, i, qb, spalten.x0[i], spalten.x1[i], fx);
    spalten.fx[i] = uint16_t(fx);
    // The AVX2 kernel reads pixel x0 + 1 whatever x1 says. At the right edge that lies past the
    // row, so it must weigh 0 and x0 the full 256.
    const bool rand = spalten.x1[i] == spalten.x0[i];
    for (int c = 0; c < 4; ++c) {
      spalten.gewichte[size_t{i} * 8 + 2 * c] = uint16_t(rand ? 256 : 256 - fx);
      spalten.gewichte[size_t{i} * 8 + 2 * c + 1] = uint16_t(rand ? 0 : fx);
    }
  }
  std::vector<uint16_t> zwischen(size_t{qb} * 4 + 16);  // zeroed tail: read, weighted 0, at the right edge
  for (uint32_t j = 0; j < zh; ++j) {
    uint32_t y0, y1, fy;
    position(sy, j, qh, y0, y1, fy);
    k.skaliere_zeile(quelle.data() + y0 * quell_zeile, quelle.data() + y1 * quell_zeile, fy, spalten, zwischen.data(),
                     qb, out.data() + size_t{j} * zb * 4);
  }
  return {};
}

}  // namespace bild_kerne

Ergebnis<void> bgra_zu_nv12(std::span<const uint8_t> bgra, Nv12Bild& bild) {
  return bild_kerne::bgra_zu_nv12(bgra, bild, bild_kerne::gewaehlt());
}

Ergebnis<void> nv12_zu_bgra(std::span<const uint8_t> y, std::span<const uint8_t> uv, uint32_t zeilenabstand,
                            uint32_t breite, uint32_t hoehe, std::vector<uint8_t>& out) {
  return bild_kerne::nv12_zu_bgra(y, uv, zeilenabstand, breite, hoehe, out, bild_kerne::gewaehlt());
}

Ergebnis<void> skaliere_bgra(std::span<const uint8_t> quelle, uint32_t quell_breite, uint32_t quell_hoehe,
                             uint32_t ziel_breite, uint32_t ziel_hoehe, std::vector<uint8_t>& out) {
  return bild_kerne::skaliere_bgra(quelle, quell_breite, quell_hoehe, ziel_breite, ziel_hoehe, out,
                                   bild_kerne::gewaehlt());
}

// Keeps the aspect ratio and never enlarges beyond the minimum of 2; both sides come out even, as
// NV12's 2×2 chroma blocks need.
std::optional<std::pair<uint32_t, uint32_t>> passe_groesse_ein(uint32_t breite, uint32_t hoehe, uint32_t max_breite,
                                                               uint32_t max_hoehe) {
  if (breite == 0 || hoehe == 0 || max_breite == 0 || max_hoehe == 0) return std::nullopt;
  uint64_t b = breite, h = hoehe;
  if (breite > max_breite || hoehe > max_hoehe) {
    // Compares the aspect ratios by cross products, without division. 1080×1920 into 1280×720 is
    // bound by height: 720 * 1080 / 1920 = 405, then 404 after rounding. 1000×300 into 640×480 is
    // bound by width and gives 640×192.
    if (uint64_t{max_hoehe} * breite <= uint64_t{max_breite} * hoehe) {
      b = uint64_t{max_hoehe} * breite / hoehe;
      h = max_hoehe;
    } else {
      b = max_breite;
      h = uint64_t{max_breite} * hoehe / breite;
    }
  }
  // Rounds down to even, but not below 2: 5000×1 into 1000×1000 has a computed height of 0 and
  // becomes 1000×2.
  auto gerade = [](uint64_t v) {
    v &= ~uint64_t{1};
    return uint32_t(v < 3 ? 2 : v);
  };
  return std::pair{gerade(b), gerade(h)};
}

}  // namespace kivra_core
