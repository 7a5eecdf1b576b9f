// Picture conversion and scaling at screen size, beside libyuv's nearest equivalents on the same
// pictures in the same run. Prints the best time per picture and the ratio libyuv / ours
// (above 1.0: ours is faster), and checks that ours is bit-exact with the scalar reference.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <libyuv.h>

#include <kivra_core/bild.hpp>

#include "bild_kerne.hpp"

namespace {

// Best of the runs: the machine is shared, so the minimum is the figure least disturbed by others.
template <class F>
double beste_ms(F f, int runden = 60) {
  std::vector<double> zeiten;
  f();  // warm-up
  for (int i = 0; i < runden; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    zeiten.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  return *std::min_element(zeiten.begin(), zeiten.end());
}

// A screen-like picture: smooth gradients with noise, so no path profits from flat areas.
std::vector<uint8_t> bild(uint32_t b, uint32_t h) {
  std::mt19937 z(42);
  std::vector<uint8_t> v(size_t{b} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < b; ++x) {
      uint8_t* p = &v[(size_t{y} * b + x) * 4];
      p[0] = uint8_t(x + (z() & 15));
      p[1] = uint8_t(y + (z() & 15));
      p[2] = uint8_t(x + y);
      p[3] = 255;
    }
  return v;
}

void zeile(const char* name, double ours, double yuv, bool exakt) {
  std::printf("%-34s kivra %7.3f ms   libyuv %7.3f ms   Verhältnis %.2f   %s\n", name, ours, yuv, yuv / ours,
              exakt ? "bitgenau" : "ABWEICHUNG vom Skalar");
}

// One run of the four figures with the kernel set k (the public functions use the fastest).
void laufe(const kivra_core::bild_kerne::Kerne& k) {
  using namespace kivra_core;
  std::printf("Kerne: %s (einfädig)\n", k.name);
  constexpr uint32_t B = 1920, H = 1200;
  const auto bgra = bild(B, H);

  auto nv12 = erzeuge_nv12_bild(B, H);
  const double t1 = beste_ms([&] { (void)bild_kerne::bgra_zu_nv12(bgra, nv12, k); });
  std::vector<uint8_t> y(size_t{B} * H), uv(size_t{B} * H / 2);
  const double a1 = beste_ms([&] { libyuv::ARGBToNV12(bgra.data(), B * 4, y.data(), B, uv.data(), B, B, H); });
  auto ref = erzeuge_nv12_bild(B, H);
  (void)bild_kerne::bgra_zu_nv12(bgra, ref, bild_kerne::skalar());
  zeile("bgra_zu_nv12 1920x1200", t1, a1, ref.y == nv12.y && ref.uv == nv12.uv);

  std::vector<uint8_t> out, out_ref, out_yuv(size_t{B} * H * 4);
  const double t2 = beste_ms([&] { (void)bild_kerne::nv12_zu_bgra(nv12.y, nv12.uv, B, B, H, out, k); });
  const double a2 =
      beste_ms([&] { libyuv::NV12ToABGR(nv12.y.data(), B, nv12.uv.data(), B, out_yuv.data(), B * 4, B, H); });
  (void)bild_kerne::nv12_zu_bgra(nv12.y, nv12.uv, B, B, H, out_ref, bild_kerne::skalar());
  zeile("nv12_zu_bgra 1920x1200", t2, a2, out == out_ref);

  constexpr uint32_t QB = 2560, QH = 1600;
  const auto gross = bild(QB, QH);
  const double t3 = beste_ms([&] { (void)bild_kerne::skaliere_bgra(gross, QB, QH, B, H, out, k); }, 30);
  const double a3 = beste_ms(
      [&] { libyuv::ARGBScale(gross.data(), QB * 4, QB, QH, out_yuv.data(), B * 4, B, H, libyuv::kFilterBilinear); },
      30);
  (void)bild_kerne::skaliere_bgra(gross, QB, QH, B, H, out_ref, bild_kerne::skalar());
  zeile("skaliere_bgra 2560x1600->1920x1200", t3, a3, out == out_ref);

  // Exact halving (a 4K screen to 1920 × 1080): the rounded mean of each 2 × 2 block.
  constexpr uint32_t HB = 3840, HH = 2160;
  const auto vier_k = bild(HB, HH);
  const double t4 = beste_ms([&] { (void)bild_kerne::skaliere_bgra(vier_k, HB, HH, HB / 2, HH / 2, out, k); }, 30);
  const double a4 = beste_ms(
      [&] {
        libyuv::ARGBScale(vier_k.data(), HB * 4, HB, HH, out_yuv.data(), HB / 2 * 4, HB / 2, HH / 2,
                          libyuv::kFilterBilinear);
      },
      30);
  (void)bild_kerne::skaliere_bgra(vier_k, HB, HH, HB / 2, HH / 2, out_ref, bild_kerne::skalar());
  zeile("skaliere_bgra 3840x2160->1920x1080", t4, a4, out == out_ref);
}

}  // namespace

int main() {
  using namespace kivra_core::bild_kerne;
  laufe(gewaehlt());
  // A processor without AVX-512 runs the AVX2 set; its figures too, beside libyuv without its
  // AVX-512 rows, as libyuv would run on that processor.
  if (const Kerne* k = avx2(); k && k != &gewaehlt()) {
    libyuv::MaskCpuFlags(~(libyuv::kCpuHasAVX512BW | libyuv::kCpuHasAVX512VL | libyuv::kCpuHasAVX512VNNI |
                           libyuv::kCpuHasAVX512VBMI | libyuv::kCpuHasAVX512VBMI2 | libyuv::kCpuHasAVX512VBITALG |
                           libyuv::kCpuHasAVX512VPOPCNTDQ | libyuv::kCpuHasGFNI));
    laufe(*k);
  }
  return 0;
}
