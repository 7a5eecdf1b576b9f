#pragma once
// Pictures and helpers shared by the media tests.
#include <cmath>
#include <cstdint>
#include <vector>

#include <kivra_core/bild.hpp>
#include <kivra_core/einheit.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_win/kodierer.hpp>

namespace testbilder {

// A moving pattern with edges and smooth areas: gradients plus a bright square that walks right.
inline kivra_core::Nv12Bild muster(uint32_t b, uint32_t h, int n) {
  kivra_core::Nv12Bild bild = kivra_core::erzeuge_nv12_bild(b, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < b; ++x) {
      int v = 16 + static_cast<int>((x * 3 + y * 2 + n * 4) % 200);
      bool quadrat = x >= static_cast<uint32_t>(n * 4 % b) && x < static_cast<uint32_t>(n * 4 % b) + b / 6 &&
                     y > h / 3 && y < h / 2;
      bild.y[y * b + x] = static_cast<uint8_t>(quadrat ? 230 : v);
    }
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < b / 2; ++x) {
      bild.uv[y * b + 2 * x] = static_cast<uint8_t>(100 + (x + n) % 60);
      bild.uv[y * b + 2 * x + 1] = static_cast<uint8_t>(150 - (y % 40));
    }
  return bild;
}

// The display form of an NV12 picture through the same conversion the decoder uses.
inline std::vector<uint8_t> als_rgba(const kivra_core::Nv12Bild& bild) {
  std::vector<uint8_t> out;
  (void)kivra_core::nv12_zu_bgra(bild.y, bild.uv, bild.breite, bild.breite, bild.hoehe, out);
  return out;
}

// Peak signal-to-noise ratio over the colour bytes of two R,G,B,A pictures of equal size.
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double summe = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    double d = static_cast<double>(a[i]) - b[i];
    summe += d * d;
    ++n;
  }
  double mse = summe / static_cast<double>(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

inline bool hat_typ(const kivra_core::Einheit& e, int typ) {
  for (auto& n : e.nalus)
    if (!n.empty() && (n[0] & 0x1F) == typ) return true;
  return false;
}

// Encodes `anzahl` pattern pictures; keyframe requests before the pictures listed in `anfragen`.
struct Kodiert {
  std::vector<kivra_core::Nv12Bild> bilder;
  std::vector<kivra_core::Einheit> einheiten;
};
inline Kodiert kodiere_folge(uint32_t b, uint32_t h, int anzahl, std::vector<int> anfragen = {}, double abstand_s = 2.0,
                             uint32_t bitrate = 2'000'000) {
  Kodiert k;
  auto [tx, rx] = kivra_laufzeit::schlange<kivra_win::Kodierergebnis>();
  auto kodierer = kivra_win::erzeuge_kodierer({abstand_s, b, h, 30, bitrate}, std::move(tx));
  if (!kodierer) return k;
  for (int i = 0; i < anzahl; ++i) {
    for (int a : anfragen)
      if (a == i) kivra_win::fordere_schluesselbild_an(**kodierer);
    k.bilder.push_back(muster(b, h, i));
    (void)kivra_win::kodiere_bild(**kodierer, k.bilder.back(), 1000 + static_cast<uint64_t>(i) * 33'333);
    for (auto e = rx.nimm(); e.hat_wert(); e = rx.nimm())
      if (*e) k.einheiten.push_back(std::move(**e));
  }
  return k;
}

}  // namespace testbilder
