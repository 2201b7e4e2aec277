#include "training/ebm/fast.h"

#include <vector>

#include <gtest/gtest.h>

namespace lorvane::training::ebm {
namespace {

using objective::GradPair;

TEST(FastPairsTest, CategoriesAreRankedByTheirGradientRatio) {
  // Ratios 0.5, -1 and 0 for bins 0, 1, 2 (lambda 0, unit hessians).
  std::vector<std::uint32_t> column = {0, 1, 2, kMissingBin, 2};
  const std::vector<GradPair> pairs = {{0.5f, 1.0f}, {-1.0f, 1.0f}, {0.0f, 0.5f}, {9.0f, 1.0f}, {0.0f, 0.5f}};
  order_categories(column, 3, pairs, 0.0);
  EXPECT_EQ(column, (std::vector<std::uint32_t>{2, 0, 1, kMissingBin, 1}));
}

TEST(FastPairsTest, PairScores) {
  std::vector<double> histogram;
  const std::vector<GradPair> pairs = {{1.0f, 1.0f}, {-1.0f, 1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}};
  const std::vector<std::uint32_t> single = {0, 0, 0, 0};
  const std::vector<std::uint32_t> halves = {0, 1, 0, 1};
  EXPECT_EQ(pair_score(single, 1, halves, 2, pairs, 1.0, histogram), 0.0);
  // The cut separates every sign: 2²/3 on both sides, parent 0.
  EXPECT_DOUBLE_EQ(pair_score(halves, 2, halves, 2, pairs, 1.0, histogram), 8.0 / 3.0);
  // Missing cells in either column count nowhere.
  const std::vector<std::uint32_t> missing = {0, kMissingBin, 0, kMissingBin};
  EXPECT_DOUBLE_EQ(pair_score(halves, 2, missing, 2, pairs, 1.0, histogram), 0.0);
}

}  // namespace
}  // namespace lorvane::training::ebm
