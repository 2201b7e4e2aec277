// Row bagging: which draws are made, in which order, and what the bags hold.
#include "training/row_sampling.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;

// Compares the whole generator state, which tells whether two generators have made the same draws
// without drawing from either.
bool same_state(const Rng& a, const Rng& b) {
  for (int i = 0; i < 4; ++i)
    if (a.state()[i] != b.state()[i]) return false;
  return true;
}

TEST(RowSampling, NoBaggingMakesNoDraw) {
  Rng rng(1);
  const RowSubsets subsets = iteration_row_subsets(params("{}"), false, {}, 0, nullptr, 100, rng);
  EXPECT_TRUE(subsets.all_rows);
  EXPECT_TRUE(same_state(rng, Rng(1)));
}

// A second generator with the same seed replays the expected order: bag after bag, and within a
// bag one draw per row, 150 draws in all.
TEST(RowSampling, BernoulliBagsInDrawOrder) {
  const config::TrainingParams p = params(R"({"subsample": 0.5, "num_parallel_tree": 3})");
  Rng rng(2);
  const RowSubsets subsets = iteration_row_subsets(p, false, {}, 0, nullptr, 50, rng);
  ASSERT_EQ(subsets.bags.size(), 3u);
  Rng replay(2);
  for (const RowIds& bag : subsets.bags) {
    RowIds expected;
    for (std::uint32_t r = 0; r < 50; ++r)
      if (0.5 > replay.next_f64()) expected.push_back(r);
    EXPECT_EQ(bag, expected);
  }
  // Equal states rule out an extra draw that the bags alone would not show.
  EXPECT_TRUE(same_state(rng, replay));
  Rng single_rng(2);
  // With the second argument true there is one bag, although three parallel trees are configured.
  EXPECT_EQ(iteration_row_subsets(p, true, {}, 0, nullptr, 50, single_rng).bags.size(), 1u);
}

// At this rate all five rows miss. The fallback row comes from the same generator after those five
// draws, so the replay must discard them first.
TEST(RowSampling, AnEmptyDrawKeepsOneUniformRow) {
  const config::TrainingParams p = params(R"({"subsample": 0.000001})");
  Rng rng(3);
  const RowIds bag = sample_rows(p, 5, {}, 0, rng);
  Rng replay(3);
  for (int r = 0; r < 5; ++r) replay.next_f64();
  EXPECT_EQ(bag, RowIds{static_cast<std::uint32_t>(replay.below(5))});
}

TEST(RowSampling, BalancedBaggingReadsLabelsExactlyOne) {
  const config::TrainingParams p =
      params(R"({"objective": "binary:logistic", "pos_bagging_fraction": 1.0, "neg_bagging_fraction": 0.000001,
                 "subsample": 1})");
  // NaN and 0.99 must fall on the negative side, where the tiny fraction drops them; rounding the
  // label would wrongly keep row 4.
  const std::vector<float> labels{1.0f, 0.0f, 1.0f, NAN, 0.99f, 1.0f};
  Rng rng(4);
  const RowIds bag = sample_rows(p, labels.size(), labels, 3, rng);
  EXPECT_EQ(bag, (RowIds{0, 2, 5}));
}

TEST(RowSampling, QueryBagsHoldWholeGroups) {
  const config::TrainingParams p = params(R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.5})");
  data::GroupInfo groups;
  // Four groups of 3, 1, 5 and 3 rows, so group sizes differ and one group is a single row.
  groups.offsets = {0, 3, 4, 9, 12};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    Rng rng(seed);
    const RowSubsets subsets = iteration_row_subsets(p, false, {}, 0, &groups, 12, rng);
    ASSERT_EQ(subsets.bags.size(), 1u);
    const RowIds& bag = subsets.bags[0];
    ASSERT_FALSE(bag.empty());
    for (std::size_t g = 0; g + 1 < groups.offsets.size(); ++g) {
      const auto in = std::count_if(bag.begin(), bag.end(), [&](std::uint32_t r) {
        return r >= groups.offsets[g] && r < groups.offsets[g + 1];
      });
      // A group is absent or complete: two rows of the first group would fail. The count is
      // signed, hence the cast before it meets the unsigned offsets.
      EXPECT_TRUE(in == 0 || static_cast<std::uint64_t>(in) == groups.offsets[g + 1] - groups.offsets[g]);
    }
  }
}

}  // namespace
}  // namespace lorvane::training
