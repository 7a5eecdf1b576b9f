/*
 * Checks how a column of video tiles is sized, placed and dragged inside an area. Sizing picks one
 * width for the whole column, and each height is that width divided by the tile's aspect ratio.
 * Placing and dragging build on the same sizes, so the expected numbers of the later tests follow
 * from the first table. Positions are distances from the right and bottom edges.
 */
#include <kivra_core/kacheln.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace kivra_core;

TEST(Kachelspalte, breite_und_hoehen) {
  struct Fall {
    double w, h;
    std::vector<double> a;
    double breite;
    std::vector<double> hoehen;
    double gesamt;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first rows fit a fifth of the area's width held between 120 and 320, then cut to the area
  // less 16 on either side: 1280 gives 256, 400 gives 120, 100 gives 68. An empty column still has
  // a width, but its total height is 0.
  const Fall faelle[] = {
      {1280, 720, {16.0 / 9}, 256, {144}, 144},
      {400, 300, {}, 120, {}, 0},
      {100, 300, {}, 68, {}, 0},
      {20, 300, {}, 48, {}, 0},
      {5000, 3000, {1}, 320, {320}, 320},
      // 3 × 192 + 16 = 592 > 268: breite 256 × (268 − 16) / 576 = 112.
      {1280, 300, {4.0 / 3, 4.0 / 3, 4.0 / 3}, 112, {84, 84, 84}, 268},
      // Aspect ratios below 0.1, and NaN, count as 0.1.
      {1280, 100000, {0.01, 0.1, -3, nan}, 256, {2560, 2560, 2560, 2560}, 4 * 2560 + 24},
      // The floor of 48 lets a long column overflow the area.
      {1280, 100, {1, 1, 1, 1}, 48, {48, 48, 48, 48}, 4 * 48 + 24},
  };
  for (const auto& c : faelle) {
    auto m = miss_kachelspalte(c.w, c.h, c.a);
    EXPECT_DOUBLE_EQ(m.breite, c.breite) << c.w << "x" << c.h;
    ASSERT_EQ(m.hoehen.size(), c.hoehen.size());
    for (size_t i = 0; i < c.hoehen.size(); ++i) EXPECT_DOUBLE_EQ(m.hoehen[i], c.hoehen[i]) << i;
    EXPECT_DOUBLE_EQ(m.gesamthoehe, c.gesamt);
  }
}

TEST(Kachelspalte, anordnen_von_unten_nach_oben) {
  const std::vector<double> a{16.0 / 9, 4.0 / 3};
  auto r = ordne_kacheln_an(1280, 720, a, 16, 16);
  ASSERT_EQ(r.size(), 2u);
  // x is counted from the left again: 1280 - 16 - 256 = 1008. y stays a distance from the bottom,
  // so the second tile starts above the first plus a gap of 8.
  EXPECT_EQ(r[0], (Kachelrechteck{1008, 16, 256, 144}));
  EXPECT_EQ(r[1], (Kachelrechteck{1008, 16 + 144 + 8, 256, 192}));
  // Positions outside the area are clamped into it.
  auto weit = ordne_kacheln_an(1280, 720, a, 5000, 5000);
  EXPECT_DOUBLE_EQ(weit[0].x, 16);
  EXPECT_DOUBLE_EQ(weit[0].y, 720 - 16 - (144 + 8 + 192));
  // NaN and negative distances both fall back to the margin of 16.
  auto nah = ordne_kacheln_an(1280, 720, a, -50, std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(nah[0].x, 1008);
  EXPECT_DOUBLE_EQ(nah[0].y, 16);
  EXPECT_TRUE(ordne_kacheln_an(1280, 720, {}, 16, 16).empty());
}

TEST(Kachelspalte, ziehen_bleibt_in_der_flaeche) {
  const std::vector<double> a{16.0 / 9};
  // Moving left by 100 raises the distance from the right edge to 116, while a positive second
  // delta raises the distance from the bottom to 66.
  EXPECT_EQ(ziehe_kachelspalte(16, 16, -100, 50, 1280, 720, a), std::pair(116.0, 66.0));
  EXPECT_EQ(ziehe_kachelspalte(100, 100, 1e6, 1e6, 1280, 720, a), std::pair(16.0, 720.0 - 16 - 144));
  EXPECT_EQ(ziehe_kachelspalte(100, 100, -1e6, -1e6, 1280, 720, a), std::pair(1280.0 - 16 - 256, 16.0));
  // A column taller than the area pins unten at 16.
  EXPECT_EQ(ziehe_kachelspalte(16, 16, 0, 500, 1280, 100, std::vector<double>{1, 1, 1, 1}), std::pair(16.0, 16.0));
}
