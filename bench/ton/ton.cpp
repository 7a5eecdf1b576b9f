// The speaker path and the SPS rewrite. `mische` with 8 senders is set beside its floor, 8 plain
// libopus decodes of the same packets, and against the 20 ms a frame lasts; `schreibe_sps_um`
// beside a plain copy of the same parameter set and against the 33 ms of a picture at 30/s.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opus.h>

#include <kivra_core/h264.hpp>
#include <kivra_ton/mischpult.hpp>
#include <kivra_ton/tonkodierer.hpp>

namespace {

template <class F>
double median_us(F f, int runden) {
  std::vector<double> zeiten;
  for (int i = 0; i < runden; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    zeiten.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }
  std::nth_element(zeiten.begin(), zeiten.begin() + zeiten.size() / 2, zeiten.end());
  return zeiten[zeiten.size() / 2];
}

}  // namespace

int main() {
  using namespace kivra_ton;
  constexpr int kSender = 8, kRahmen = 500;
  auto kodierer = erzeuge_tonkodierer();
  if (!kodierer) return 1;
  std::vector<std::vector<uint8_t>> pakete;
  Tonrahmen r;
  for (int p = 0; p < kRahmen; ++p) {
    for (size_t i = 0; i < r.size(); ++i)
      r[i] = 0.3f * std::sin(float(p * 960 + int(i)) * 0.0576f) + 0.1f * std::sin(float(p * 960 + int(i)) * 0.31f);
    pakete.push_back(*kodiere_tonrahmen(*kodierer, r));
  }

  // Each frame: every sender's packet arrives on time, then one frame is mixed.
  Mischpult m;
  std::array<float, rahmen_werte> out;
  uint32_t folge = 0;
  for (int s = 0; s < kSender; ++s) {
    for (uint32_t f = 0; f < 2; ++f) {
      kivra_core::Tonpaket p;
      p.sender = uint16_t(s + 1);
      p.folge = f;
      p.daten = pakete[f];
      m.empfange_tonpaket(p, uint64_t{f} * 20'000);
    }
  }
  folge = 2;
  kivra_core::Tonpaket p;
  const double t_mische = median_us(
      [&] {
        for (int s = 0; s < kSender; ++s) {
          p.sender = uint16_t(s + 1);
          p.folge = folge;
          p.daten = pakete[folge % kRahmen];
          m.empfange_tonpaket(p, uint64_t{folge} * 20'000);
        }
        ++folge;
        m.mische(out);
      },
      2'000);

  std::vector<OpusDecoder*> dekoder;
  for (int s = 0; s < kSender; ++s) dekoder.push_back(opus_decoder_create(48'000, 1, nullptr));
  std::vector<float> pcm(960);
  long summe_werte = 0;
  uint32_t n = 0;
  const double t_opus = median_us(
      [&] {
        for (auto* d : dekoder)
          summe_werte +=
              opus_decode_float(d, pakete[n % kRahmen].data(), int(pakete[n % kRahmen].size()), pcm.data(), 960, 0);
        ++n;
      },
      2'000);
  for (auto* d : dekoder) opus_decoder_destroy(d);
  std::printf(
      "mische, 8 Sender:          %8.1f µs je Rahmen   8 × opus_decode_float %8.1f µs   Verhältnis %.2f   %.2f %% von "
      "20 ms\n",
      t_mische, t_opus, t_opus / t_mische, t_mische / 200.0);

  // x264 High profile, 1920 × 1080, with scaling lists (--cqm jvt), VUI and bitstream restriction.
  const std::vector<uint8_t> sps{0x67, 0x64, 0x00, 0x28, 0xAC, 0xB2, 0x00, 0xF0, 0x04, 0x4F, 0xCB, 0x80, 0x88, 0x00,
                                 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0xE4, 0x78, 0xC1, 0x92, 0x40};
  size_t summe = 0;
  const double t_sps = median_us(
                           [&] {
                             for (int i = 0; i < 1000; ++i) summe += kivra_core::schreibe_sps_um(sps)->size();
                           },
                           200) /
                       1000.0;
  const double t_kopie = median_us(
                             [&] {
                               for (int i = 0; i < 1000; ++i) {
                                 std::vector<uint8_t> k(sps);
                                 summe += k.size();
                               }
                             },
                             200) /
                         1000.0;
  std::printf(
      "schreibe_sps_um:           %8.3f µs je SPS      Kopie des SPS %8.3f µs   Verhältnis %.2f   %.4f %% von 33 ms\n",
      t_sps, t_kopie, t_kopie / t_sps, t_sps / 333.33);
  return summe == 0 || summe_werte == 0;
}
