/*
 * Encodes 20 ms frames and inspects the packets with Opus's own functions, so length and channel
 * count are read from the packet itself.
 */
#include <kivra_ton/tonkodierer.hpp>

#include <cmath>

#include <gtest/gtest.h>
#include <opus.h>

#include <kivra_ton/rahmenpuffer.hpp>

namespace kivra_ton {
namespace {

TEST(Tonkodierer, falsche_laenge) {
  auto k = erzeuge_tonkodierer();
  ASSERT_TRUE(k);
  // 1,920 values are a valid 40 ms Opus frame, yet are refused here too: only exactly 960 pass.
  for (size_t n : {0u, 959u, 961u, 1920u}) {
    std::vector<float> werte(n);
    auto p = kodiere_tonrahmen(*k, werte);
    ASSERT_FALSE(p);
    EXPECT_EQ(fmt::format("{:#}", p.error()), fmt::format("Opus: {} Werte statt 960 (20 ms)", n));
  }
}

TEST(Tonkodierer, pakete_mit_den_einstellungen) {
  auto k = erzeuge_tonkodierer();
  ASSERT_TRUE(k);
  Tonrahmen rahmen;
  size_t bytes = 0;
  for (int r = 0; r < 50; ++r) {
    for (size_t i = 0; i < rahmen.size(); ++i)
      rahmen[i] = 0.5f * std::sin(float(r * 960 + i) * 2.0f * 3.14159265f * 440 / 48'000);
    auto p = kodiere_tonrahmen(*k, rahmen);
    ASSERT_TRUE(p);
    ASSERT_GE(p->size(), 1u);
    ASSERT_LE(p->size(), 1000u);
    bytes += p->size();
    EXPECT_EQ(opus_packet_get_nb_samples(p->data(), int(p->size()), 48'000), 960);
    EXPECT_EQ(opus_packet_get_nb_channels(p->data()), 1);
  }
  // 32,000 bit/s over one second, with room for the encoder's own rate control.
  EXPECT_GT(bytes, 2'000u);
  // 50 packets of 20 ms make one second; 32,000 / 8 is 4,000 bytes, or 80 per packet, and the
  // bounds allow half of that either way.
  EXPECT_LT(bytes, 6'000u);
}

}  // namespace
}  // namespace kivra_ton
