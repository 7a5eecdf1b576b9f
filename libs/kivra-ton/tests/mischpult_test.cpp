/*
 * Checks the limiter curve and the mixer, using real Opus packets instead of stubs. The helpers
 * encode a continuous 440 Hz tone, wrap each packet with a sender and a sequence number, and
 * measure the level of a mixed frame. Packets go in first, then each mix call fills one output
 * frame. Arrival times are mostly passed by hand, 20,000 µs per 20 ms frame, so those results do
 * not depend on the real clock.
 */
#include <kivra_ton/mischpult.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opus.h>

#include <kivra_ton/tonkodierer.hpp>

namespace kivra_ton {
namespace {

using kivra_core::Tonpaket;

TEST(Begrenzer, werte_und_wahre_grenze) {
  // Above 0.8 the expected curve is 0.8 + 0.2 · tanh((s − 0.8) / 0.2); for s = 1.0 that is 0.8 +
  // 0.2 · 0.7616 = 0.9523. Up to 0.8 the value must pass bit for bit, hence the exact comparisons
  // below.
  EXPECT_NEAR(begrenze(0.5f + 0.5f), 0.8f + 0.2f * std::tanh(1.0f), 1e-7);
  EXPECT_NEAR(begrenze(1.0f), 0.9523f, 1e-4);
  EXPECT_EQ(begrenze(0.3f + 0.4f), 0.3f + 0.4f);
  EXPECT_NEAR(begrenze(-2.0f), -0.999998f, 1e-6);
  EXPECT_EQ(begrenze(0.8f), 0.8f);
  EXPECT_TRUE(std::signbit(begrenze(-0.0f)));
  EXPECT_TRUE(std::isnan(begrenze(std::numeric_limits<float>::quiet_NaN())));
  // In 32-bit float the curve does reach 1.0: tanh rounds to 1.0f for large arguments.
  EXPECT_EQ(begrenze(3.0f), 1.0f);
  EXPECT_EQ(begrenze(-1e30f), -1.0f);
  EXPECT_EQ(begrenze(std::numeric_limits<float>::infinity()), 1.0f);
  // The real bound: never beyond ±1.0, and never decreasing.
  float vorher = 0.0f;
  // 1/1024 is a power of two, so s advances without rounding error.
  for (float s = 0.0f; s < 16.0f; s += 1.0f / 1024) {
    const float b = begrenze(s);
    ASSERT_LE(b, 1.0f) << s;
    ASSERT_GE(b, vorher) << s;
    ASSERT_EQ(begrenze(-s), -b);
    vorher = b;
  }
}

std::vector<std::vector<uint8_t>> sinus_pakete(int anzahl, float amplitude) {
  auto k = erzeuge_tonkodierer();
  EXPECT_TRUE(k);
  std::vector<std::vector<uint8_t>> pakete;
  Tonrahmen r;
  // The sample index runs on across packets (p · 960 + i), so the phase does not jump at a frame
  // border. Each call uses a new encoder and starts at phase 0.
  for (int p = 0; p < anzahl; ++p) {
    for (size_t i = 0; i < r.size(); ++i)
      r[i] = amplitude * std::sin(float(p * 960 + int(i)) * 2.0f * 3.14159265f * 440 / 48'000);
    pakete.push_back(*kodiere_tonrahmen(*k, r));
  }
  return pakete;
}

Tonpaket paket(uint16_t sender, uint32_t folge, std::vector<uint8_t> daten) {
  Tonpaket p;
  p.sender = sender;
  p.folge = folge;
  p.daten = std::move(daten);
  return p;
}

// Root mean square of the frame: a full sine of amplitude 0.3 gives about 0.21.
float energie(const std::array<float, rahmen_werte>& r) {
  double e = 0;
  for (float x : r) e += double(x) * x;
  return float(std::sqrt(e / r.size()));
}

TEST(Mischpult, ohne_sprecher_minus_null) {
  Mischpult m;
  std::array<float, rahmen_werte> out;
  // Filled with 1.0 first, to show that mixing overwrites old content.
  out.fill(1.0f);
  m.mische(out);
  // −0.0 == 0.0 holds, so only the sign bit tells "nobody mixed" from a speaker who added +0.0.
  for (float x : out) ASSERT_TRUE(x == 0.0f && std::signbit(x));
}

TEST(Mischpult, wartender_sprecher_gibt_nullen) {
  Mischpult m;
  m.empfange_tonpaket(paket(3, 0, sinus_pakete(1, 0.5f)[0]), 0);  // one packet: still waiting
  std::array<float, rahmen_werte> out;
  m.mische(out);
  for (float x : out) ASSERT_TRUE(x == 0.0f && !std::signbit(x));  // −0.0 + 0.0
  m.entferne_sprecher(3);
  // Removing an unknown sender must do nothing.
  m.entferne_sprecher(99);
  EXPECT_EQ(m.sprecherzahl(), 0u);
  m.mische(out);
  EXPECT_TRUE(std::signbit(out[0]));
}

TEST(Mischpult, zwei_sprecher_gemischt_verlust_verdeckt) {
  // Two tones of 0.3 add up to about 0.6, below the limiter's 0.8 knee, so the sum should stay
  // undistorted.
  const auto a = sinus_pakete(30, 0.3f), b = sinus_pakete(30, 0.3f);
  Mischpult m, allein;
  std::array<float, rahmen_werte> out, nur_a;
  std::vector<float> pegel;
  for (uint32_t f = 0; f < 30; ++f) {
    const uint64_t t = uint64_t{f} * 20'000;
    if (f != 12) m.empfange_tonpaket(paket(1, f, a[f]), t);  // packet 12 of sender 1 is lost
    m.empfange_tonpaket(paket(2, f, b[f]), t);
    allein.empfange_tonpaket(paket(1, f, a[f]), t);
    // Mixing starts once each sender has two packets, since a single one is still held back.
    if (f >= 1) {
      m.mische(out);
      allein.mische(nur_a);
      // The floor of 1e-6 avoids dividing by zero while the reference is silent.
      pegel.push_back(energie(out) / std::max(energie(nur_a), 1e-6f));
    }
  }
  // After the codec's start-up, two equal senders in phase give about twice one sender's level,
  // also in the concealed frame.
  for (size_t i = 5; i < pegel.size(); ++i) EXPECT_NEAR(pegel[i], 2.0f, 0.35f) << i;
}

TEST(Mischpult, fremde_rahmenlaenge_wird_ausgelassen) {
  // A 40 ms packet decodes to 1,920 samples: that sender sits this frame out.
  int fehler;
  OpusEncoder* enc = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &fehler);
  ASSERT_EQ(fehler, OPUS_OK);
  std::vector<float> lang(1920, 0.2f);
  std::vector<uint8_t> p(1000);
  const int n = opus_encode_float(enc, lang.data(), 1920, p.data(), 1000);
  opus_encoder_destroy(enc);
  ASSERT_GT(n, 0);
  p.resize(size_t(n));
  Mischpult m;
  m.empfange_tonpaket(paket(7, 0, p), 0);
  m.empfange_tonpaket(paket(7, 1, p), 20'000);
  m.empfange_tonpaket(paket(7, 2, {0xFF}), 40'000);  // garbage
  std::array<float, rahmen_werte> out;
  m.mische(out);
  // The sign bit shows that nothing was added at all, unlike a waiting speaker's +0.0; the sender
  // still counts as present.
  for (float x : out) ASSERT_TRUE(std::signbit(x) && x == 0.0f);
  EXPECT_EQ(m.sprecherzahl(), 1u);
}

TEST(Mischpult, empfang_mit_eigener_uhr) {
  Mischpult m;
  const auto a = sinus_pakete(3, 0.3f);
  for (uint32_t f = 0; f < 3; ++f) m.empfange_tonpaket(paket(1, f, a[f]));
  std::array<float, rahmen_werte> out;
  m.mische(out);
  EXPECT_EQ(m.sprecherzahl(), 1u);
  EXPECT_GT(energie(out), 0.01f);  // it plays
}

}  // namespace
}  // namespace kivra_ton
