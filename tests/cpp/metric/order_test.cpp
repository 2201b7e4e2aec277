#include "metric/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "rng.h"

namespace lorvane::metric {
namespace {

TEST(ArgsortDesc, StableDescendingWithSignedNaNsAtTheEnds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> scores = {1.0f, -0.0f, 3.0f, -nan, 0.0f, nan, 1.0f, -std::numeric_limits<float>::infinity()};
  // 3 first after the positive NaN; equal scores (1, 1) and (-0, +0) keep index
  // order; the negative NaN after -inf.
  EXPECT_EQ(argsort_desc(scores), (std::vector<std::size_t>{5, 2, 0, 6, 1, 4, 7, 3}));
  EXPECT_TRUE(argsort_desc({}).empty());
}

TEST(ArgsortDesc, ParallelSortGivesTheSequentialOrder) {
  // Many ties, so that stability is visible, across the parallel threshold.
  std::vector<float> scores(100'003);
  Rng rng(5);
  for (float& s : scores) s = static_cast<float>(rng.below(300)) * 0.5f;
  scores[17] = std::nanf("");
  std::vector<std::size_t> expected(scores.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
    if (std::isnan(scores[a]) || std::isnan(scores[b])) return total_order_key(scores[a]) > total_order_key(scores[b]);
    return scores[a] > scores[b];
  });
  EXPECT_EQ(parallel::with_threads(4, [&] { return argsort_desc(scores); }), expected);
  EXPECT_EQ(parallel::with_threads(1, [&] { return argsort_desc(scores); }), expected);
}

TEST(GroupRanges, UsableTablesSkipEmptyGroups) {
  const auto ranges = [](std::size_t n_rows, std::vector<std::uint64_t> offsets) {
    const data::GroupInfo groups{std::move(offsets)};
    return group_ranges(n_rows, &groups);
  };
  using R = std::vector<data::GroupRange>;
  EXPECT_EQ(ranges(5, {0, 2, 2, 5}), (R{{0, 2}, {2, 5}}));
  // Unusable tables fall back to one range over every row.
  EXPECT_EQ(ranges(5, {0, 2, 4}), (R{{0, 5}}));
  EXPECT_EQ(ranges(5, {1, 5}), (R{{0, 5}}));
  EXPECT_EQ(ranges(5, {0, 3, 2, 5}), (R{{0, 5}}));
  EXPECT_EQ(ranges(5, {}), (R{{0, 5}}));
  EXPECT_EQ(group_ranges(4, nullptr), (R{{0, 4}}));
  EXPECT_TRUE(group_ranges(0, nullptr).empty());
}

}  // namespace
}  // namespace lorvane::metric
