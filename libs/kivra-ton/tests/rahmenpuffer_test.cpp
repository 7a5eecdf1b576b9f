/*
 * Feeds blocks of mono samples at several input rates and checks the 960-sample frames that come
 * out at 48 kHz. The inputs are ramps, so each output value reveals which input position it was
 * taken from. Samples short of a full frame must stay in the buffer for the next call.
 */
#include <kivra_ton/rahmenpuffer.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kivra_ton {
namespace {

Rahmenpuffer puffer(double rate) {
  auto p = erzeuge_rahmenpuffer(rate);
  EXPECT_TRUE(p) << rate;
  return std::move(*p);
}

TEST(Rahmenpuffer, bei_48khz_ein_rahmen_je_zwei_bloecke) {
  auto p = puffer(48'000);
  std::vector<float> block(480);
  for (int b = 0; b < 6; ++b) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = float(b * 480 + int(i));
    auto r = fuelle_rahmenpuffer(p, block);
    // Two blocks of 480 fill one frame, so only odd b returns one: b = 1 gives samples 0 to 959.
    ASSERT_EQ(r.size(), size_t(b % 2));
    if (!r.empty()) {
      EXPECT_EQ(r[0][0], float((b - 1) * 480));
      EXPECT_EQ(r[0][959], float(b * 480 + 479));
    }
  }
  EXPECT_EQ(p.gepuffert(), 0u);
  EXPECT_TRUE(fuelle_rahmenpuffer(p, {}).empty());
}

TEST(Rahmenpuffer, bei_44100_linear_ueber_blockgrenzen) {
  // A ramp stays a ramp under linear interpolation, also between blocks.
  const double schritt = 44'100.0 / 48'000.0;
  auto p = puffer(44'100);
  std::vector<float> alle;
  size_t i = 0;
  for (int b = 0; b < 100; ++b) {
    std::vector<float> block(441);
    for (auto& x : block) x = float(i++) * 0.001f;
    for (auto& r : fuelle_rahmenpuffer(p, block)) alle.insert(alle.end(), r.begin(), r.end());
  }
  // 44,100 input samples give 48,000 output samples (50 frames), give or take the last.
  EXPECT_NEAR(double(alle.size() + p.gepuffert()), 48'000.0, 1.0);
  // Output 47,999 would lie at input position 44,099.08, past the last sample 44,099, so the 50th
  // frame may still be incomplete.
  EXPECT_GE(alle.size(), 49u * 960);
  EXPECT_EQ(alle[0], 0.0f);
  // Output k lies at input position k · 0.91875: k = 960 gives 882, so 0.882. The tolerance is
  // below one input step of 0.001, so a skipped sample would show.
  for (size_t k = 0; k < alle.size(); ++k) ASSERT_NEAR(alle[k], k * schritt * 0.001, 2e-4) << k;
}

TEST(Rahmenpuffer, bei_96khz_jeder_zweite_wert) {
  auto p = puffer(96'000);
  std::vector<float> alle;
  size_t i = 0;
  for (int b = 0; b < 300; ++b) {
    std::vector<float> block(7);  // odd blocks: the step carries over
    for (auto& x : block) x = float(i++);
    for (auto& r : fuelle_rahmenpuffer(p, block)) alle.insert(alle.end(), r.begin(), r.end());
  }
  // 2,100 inputs give 1,050 outputs: one full frame, with 90 left over.
  ASSERT_EQ(alle.size(), 960u);
  for (size_t k = 0; k < alle.size(); ++k) ASSERT_EQ(alle[k], float(2 * k)) << k;
}

TEST(Rahmenpuffer, unbrauchbare_raten_abgelehnt) {
  for (double r : {0.0, -48'000.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   1e-300, 999.0, 2e6}) {
    auto p = erzeuge_rahmenpuffer(r);
    ASSERT_FALSE(p) << r;
    EXPECT_NE(p.error().text().find("wird nicht unterstützt"), std::string::npos);
  }
  EXPECT_TRUE(erzeuge_rahmenpuffer(8'000));
  EXPECT_TRUE(erzeuge_rahmenpuffer(768'000));
}

}  // namespace
}  // namespace kivra_ton
