/*
 * Pins the generator's exact output and how many draws each call takes, since a seed repeats its
 * results only while both hold; twin generators with one seed serve as reference.
 */
#include "rng.h"

#include <vector>

#include <gtest/gtest.h>

namespace lorvane {
namespace {

TEST(Rng, SeedZeroVector) {
  Rng rng(0);
  EXPECT_EQ(rng.state()[0], 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(rng.state()[1], 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(rng.state()[2], 0x06C45D188009454FULL);
  EXPECT_EQ(rng.state()[3], 0xF88BB8A8724C81ECULL);
  EXPECT_EQ(rng.next_u64(), 0x53175D61490B23DFULL);
}

TEST(Rng, BelowOneConsumesOneDraw) {
  Rng a(7), b(7);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(a.below(1), 0u);
    b.next_u64();
    EXPECT_EQ(a.state()[0], b.state()[0]);
  }
}

TEST(Rng, BelowStaysInRangeAndIsUnbiased) {
  Rng rng(42);
  std::vector<int> counts(3);
  for (int i = 0; i < 30000; ++i) {
    auto x = rng.below(3);
    ASSERT_LT(x, 3u);
    ++counts[x];
  }
  // The standard deviation is sqrt(30000 · 1/3 · 2/3), about 82, so 400 allows nearly five of
  // them.
  for (int c : counts) EXPECT_NEAR(c, 10000, 400);
}

TEST(Rng, ShuffleDrawsWithDescendingBounds) {
  Rng a(3), b(3);
  std::vector<int> one{1};
  a.shuffle(std::span(one));
  EXPECT_EQ(a.state()[0], Rng(3).state()[0]);  // nothing drawn

  std::vector<int> items{0, 1, 2, 3};
  a.shuffle(std::span(items));
  std::vector<int> expected{0, 1, 2, 3};
  // `b` still matches `a`, as the one-item shuffle drew nothing; the bounds run 4, 3, 2, and an
  // item may swap with itself.
  for (std::size_t i = 3; i >= 1; --i) std::swap(expected[i], expected[b.below(i + 1)]);
  EXPECT_EQ(items, expected);
}

TEST(Rng, StatelessFunctions) {
  EXPECT_EQ(splitmix_at(12345, 0), mix64(12345));
  EXPECT_EQ(hash_tuple({99}), mix64(99 + kGamma));
  EXPECT_EQ(hash_tuple({1, 2}), mix64((mix64(1 + kGamma) ^ 2) + kGamma));
  EXPECT_GT(unit_open_closed(0), 0.0);
  // All ones is the largest input, where rounding up would reach the excluded 1.
  EXPECT_LT(unit_closed_open(~0ULL), 1.0);
  EXPECT_LT(unit_closed_open_f32(~0ULL), 1.0f);
  EXPECT_EQ(unit_open_closed(~0ULL), 1.0);
}

}  // namespace
}  // namespace lorvane
