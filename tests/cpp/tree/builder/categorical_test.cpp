#include "tree/builder/categorical.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "tree/builder/fixture.h"

namespace lorvane::tree::builder {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Records the sizes of the lists it is asked about and charges a fixed amount.
struct RecordingPenalty final : CategoricalPenalty {
  double charge = 0.0;
  mutable std::vector<std::size_t> sizes;
  double categorical_penalty(std::uint32_t, std::span<const std::uint32_t> categories) const override {
    sizes.push_back(categories.size());
    return charge;
  }
};

struct Sweep {
  SplitRegularisers params{1.0, 0.0, 0.0, 0.0};
  std::vector<CategoryBin> bins;
  GradStats node;

  SplitScorer scorer(std::int8_t monotone = 0) const {
    return SplitScorer{&params, -kInf, kInf, node_gain(params, node.grad, node.hess, -kInf, kInf), monotone};
  }
  BestSplit run(std::int8_t monotone = 0, const CategoricalPenalty* penalty = nullptr, BestSplit best = {}) const {
    sweep_categorical(best, bins, scorer(monotone), 4, penalty, node.grad, node.hess);
    return best;
  }
  // The gain of sending `listed` (and the missing values when `with_missing`) left.
  float gain_of(const std::vector<std::size_t>& listed, bool with_missing) const {
    GradStats left;
    GradStats binned;
    for (const CategoryBin& b : bins) binned += b.sums;
    for (const std::size_t i : listed) left += bins[i].sums;
    if (with_missing) left += node - binned;
    const GradStats right = node - left;
    return scorer().loss_chg(right.grad, right.hess, left.grad, left.hess)->gain;
  }
};

TEST(SweepCategorical, SingleCategoryAgainstTheMissingValues) {
  Sweep s;
  s.bins = {{9, {-4.0, 2.0}}};
  s.node = {1.0, 3.0};  // missing: (5, 1)
  const BestSplit best = s.run();
  EXPECT_EQ(best.rule, SplitRule::Categorical({9}));
  EXPECT_EQ(best.feature, 4u);
  EXPECT_FALSE(best.default_left);  // the category with the missing values has nothing against it
  EXPECT_TRUE(best.sides_swapped);
  EXPECT_EQ(best.left, (GradStats{-4.0, 2.0}));
  EXPECT_EQ(best.right, (GradStats{5.0, 1.0}));
  EXPECT_EQ(best.left_weight, static_cast<double>(4.0f / 3.0f));
  EXPECT_EQ(best.right_weight, -2.5);
  EXPECT_EQ(static_cast<float>(best.gain), s.gain_of({0}, false));
}

TEST(SweepCategorical, OneHotTriesEachCategoryWithAndWithoutMissing) {
  Sweep s;
  s.bins = {{2, {3.0, 2.0}}, {5, {-1.0, 2.0}}, {8, {0.5, 2.0}}};
  s.node = {-2.5, 8.0};  // missing: (-5, 2), which pairs best with category 2
  float expected = 0.0f;
  std::size_t which = 0;
  bool missing = false;
  for (std::size_t b = 0; b < 3; ++b) {
    for (const bool m : {false, true}) {
      const float g = s.gain_of({b}, m);
      if (g > expected) {
        expected = g;
        which = b;
        missing = m;
      }
    }
  }
  const BestSplit best = s.run();
  EXPECT_EQ(best.rule, SplitRule::Categorical({s.bins[which].category}));
  EXPECT_EQ(best.default_left, missing);
  EXPECT_EQ(static_cast<float>(best.gain), expected);
}

TEST(SweepCategorical, SortedSweepFromBothEnds) {
  // Category weights ascend with the category id except for 40, which has no
  // hessian and sorts among the zero weights; missing values pull the high
  // end left.
  Sweep s;
  s.bins = {{50, {3.0, 1.0}}, {10, {-6.0, 1.0}}, {40, {0.0, 0.0}}, {30, {0.0, 1.0}}, {20, {-3.0, 1.0}}};
  s.node = {-6.0 + 10.0, 4.0 + 1.0};  // missing: (10, 1)
  const BestSplit best = s.run();
  // Order by weight: 50 (-1.5), 40 (0), 30 (0), 20 (1.5), 10 (3). Pass 2
  // lists everything before the accumulated tail, with the missing values.
  float pass1 = 0.0f, pass2 = 0.0f;
  std::size_t best1 = 0, best2 = 0;
  const std::vector<std::size_t> order{0, 2, 3, 4, 1};
  for (std::size_t j = 0; j + 1 < 5; ++j) {
    const std::vector<std::size_t> front(order.begin(), order.begin() + j + 1);
    const std::vector<std::size_t> rest(order.begin(), order.end() - (j + 1));
    if (const float g = s.gain_of(front, false); g > pass1) pass1 = g, best1 = j;
    if (const float g = s.gain_of(rest, true); g > pass2) pass2 = g, best2 = j;
  }
  ASSERT_TRUE(best.rule.is_categorical());
  const auto& listed = best.rule.categories();
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  if (pass1 >= pass2) {
    EXPECT_EQ(listed.size(), best1 + 1);
    EXPECT_FALSE(best.default_left);
    EXPECT_EQ(static_cast<float>(best.gain), pass1);
  } else {
    EXPECT_EQ(listed.size(), 4 - best2);
    EXPECT_TRUE(best.default_left);
    EXPECT_EQ(static_cast<float>(best.gain), pass2);
  }
  EXPECT_TRUE(best.sides_swapped);
}

TEST(SweepCategorical, SweepLengthsAndPenalties) {
  Rng rng(11);
  Sweep s;
  for (std::uint32_t c = 0; c < 100; ++c) s.bins.push_back({c, fixture::random_bin(rng, 3, 1.0, 1.0)});
  for (const CategoryBin& b : s.bins) s.node += b.sums;
  RecordingPenalty recorder;
  s.run(0, &recorder);
  // 63 steps per pass: listed sets of 1..63 from the front, 99..37 from the back.
  ASSERT_EQ(recorder.sizes.size(), 126u);
  EXPECT_EQ(recorder.sizes[0], 1u);
  EXPECT_EQ(recorder.sizes[62], 63u);
  EXPECT_EQ(recorder.sizes[63], 99u);
  EXPECT_EQ(recorder.sizes[125], 37u);

  // A penalty above every gain leaves the best untouched.
  RecordingPenalty huge;
  huge.charge = 1e9;
  EXPECT_EQ(s.run(0, &huge), BestSplit{});

  // A running best of a smaller feature with an equal gain stays.
  const BestSplit free = s.run();
  BestSplit earlier;
  earlier.gain = free.gain;
  earlier.feature = 2;
  EXPECT_EQ(s.run(0, nullptr, earlier), earlier);
  earlier.feature = 6;  // a larger feature loses the tie
  EXPECT_EQ(s.run(0, nullptr, earlier), free);
}

TEST(SweepCategorical, MonotoneTestSeesTheListedSideAsRight) {
  // Category 1 has the larger weight. Listing it alone puts it on the
  // scorer's right, so an increasing direction admits the split and a
  // decreasing one refuses it (leaving the list of category 2).
  Sweep s;
  s.bins = {{1, {-4.0, 1.0}}, {2, {4.0, 1.0}}};
  s.node = {0.0, 2.0};
  const BestSplit up = s.run(1);
  EXPECT_EQ(up.rule, SplitRule::Categorical({1}));
  EXPECT_GT(up.left_weight, up.right_weight);
  const BestSplit down = s.run(-1);
  EXPECT_EQ(down.rule, SplitRule::Categorical({2}));
  EXPECT_LT(down.left_weight, down.right_weight);
}

}  // namespace
}  // namespace lorvane::tree::builder
