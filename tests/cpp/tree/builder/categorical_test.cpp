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
  // accumulates the tail and lists it; everything before it goes right with
  // the missing values.
  float pass1 = 0.0f, pass2 = 0.0f;
  std::size_t best1 = 0, best2 = 0;
  const std::vector<std::size_t> order{0, 2, 3, 4, 1};
  for (std::size_t j = 0; j + 1 < 5; ++j) {
    const std::vector<std::size_t> front(order.begin(), order.begin() + j + 1);
    const std::vector<std::size_t> rest(order.begin(), order.end() - (j + 1));
    if (const float g = s.gain_of(front, false); g > pass1) pass1 = g, best1 = j;
    if (const float g = s.gain_of(rest, true); g > pass2) pass2 = g, best2 = j;
  }
  // The missing values weigh 10 against the node's 4 and pull the high end's
  // complement left: the back pass wins here.
  ASSERT_LT(pass1, pass2);
  ASSERT_TRUE(best.rule.is_categorical());
  EXPECT_EQ(best.rule.categories().size(), best2 + 1);
  EXPECT_FALSE(best.default_left);
  EXPECT_FALSE(best.sides_swapped);
  EXPECT_EQ(static_cast<float>(best.gain), pass2);
  GradStats listed;
  for (std::size_t j = 0; j <= best2; ++j) listed += s.bins[order[4 - j]].sums;
  EXPECT_EQ(best.left, listed);
  EXPECT_EQ(best.right, s.node - listed);
}

TEST(SweepCategorical, SweepLengthsAndPenalties) {
  Rng rng(11);
  Sweep s;
  for (std::uint32_t c = 0; c < 100; ++c) s.bins.push_back({c, fixture::random_bin(rng, 3, 1.0, 1.0)});
  for (const CategoryBin& b : s.bins) s.node += b.sums;
  RecordingPenalty recorder;
  s.run(0, &recorder);
  // 63 steps per pass, each listing what it accumulated: sets of 1..63 from
  // the front, then 1..63 from the back.
  ASSERT_EQ(recorder.sizes.size(), 126u);
  EXPECT_EQ(recorder.sizes[0], 1u);
  EXPECT_EQ(recorder.sizes[62], 63u);
  EXPECT_EQ(recorder.sizes[63], 1u);
  EXPECT_EQ(recorder.sizes[125], 63u);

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

TEST(SweepCategorical, SortedSweepListsWhatItAccumulated) {
  // Whichever pass wins, the split lists at most 63 categories and never the
  // missing values, so a category outside the bins (unseen in training) goes
  // where the missing values go. The tree's left child holds the listed
  // categories' sums, and under a monotone direction the child bounds order
  // the tree's children as the scorer ordered its sides.
  std::size_t back_pass_wins = 0;
  for (const std::size_t count : {4u, 5u, 9u, 70u, 700u}) {
    for (const std::int8_t monotone : {0, 1, -1}) {
      for (std::uint64_t seed = 0; seed < 12; ++seed) {
        Rng rng(count * 131 + seed * 7 + static_cast<std::uint64_t>(monotone + 1));
        Sweep s;
        for (std::uint32_t c = 0; c < count; ++c) s.bins.push_back({5 * c, fixture::random_bin(rng, 4, 1.0, 1.0)});
        for (const CategoryBin& b : s.bins) s.node += b.sums;
        s.node += fixture::random_bin(rng, 6, 2.0, 1.0);  // missing values
        SCOPED_TRACE(testing::Message() << count << " categories, monotone " << int{monotone} << ", seed " << seed);
        const BestSplit best = s.run(monotone);
        if (!best.rule.is_categorical()) continue;
        const auto& listed = best.rule.categories();
        EXPECT_LE(listed.size(), 63u);
        EXPECT_FALSE(best.default_left);
        GradStats listed_sums;
        for (const CategoryBin& b : s.bins) {
          if (std::binary_search(listed.begin(), listed.end(), b.category)) listed_sums += b.sums;
        }
        // Summed in another order than the sweep's.
        EXPECT_NEAR(best.left.grad, listed_sums.grad, 1e-9);
        EXPECT_NEAR(best.left.hess, listed_sums.hess, 1e-9);
        const int direction = best.sides_swapped ? -monotone : monotone;
        if (direction > 0) EXPECT_LE(best.left_weight, best.right_weight);
        if (direction < 0) EXPECT_GE(best.left_weight, best.right_weight);
        back_pass_wins += best.sides_swapped ? 0 : 1;
      }
    }
  }
  EXPECT_GT(back_pass_wins, 10u);
}

// The listed categories, missing side and gain that the sweep gives over a
// stable order of the categories' own weights, worked out in full (sums of
// small integers are exact, so summation order cannot matter). Both passes
// list what they accumulated, so the missing values are never listed.
struct Expected {
  std::vector<std::uint32_t> listed;
  bool default_left = false;
  float gain = 0.0f;
};

Expected full_sweep(const Sweep& s) {
  const std::size_t k = s.bins.size();
  std::vector<float> keys(k);
  for (std::size_t b = 0; b < k; ++b) {
    const GradStats& sums = s.bins[b].sums;
    keys[b] = (sums.hess < s.params.min_child_weight || sums.hess <= 0.0)
                  ? 0.0f
                  : to_f32(capped_weight(s.params, sums.grad, sums.hess));
  }
  std::vector<std::size_t> order(k);
  for (std::size_t b = 0; b < k; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  const std::size_t steps = std::min<std::size_t>(k, 64) - 1;
  float pass1 = 0.0f, pass2 = 0.0f;
  std::size_t best1 = 0, best2 = 0;
  bool found1 = false, found2 = false;
  for (std::size_t j = 0; j < steps; ++j) {
    const std::vector<std::size_t> front(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(j + 1));
    const std::vector<std::size_t> rest(order.begin(), order.end() - static_cast<std::ptrdiff_t>(j + 1));
    if (const float g = s.gain_of(front, false); g > pass1) pass1 = g, best1 = j, found1 = true;
    if (const float g = s.gain_of(rest, true); g > pass2) pass2 = g, best2 = j, found2 = true;
  }
  Expected expected;
  std::vector<std::size_t> chosen;
  if (found1) {
    chosen.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(best1 + 1));
    expected.gain = pass1;
  }
  if (found2 && (!found1 || pass2 > pass1)) {
    chosen.assign(order.end() - static_cast<std::ptrdiff_t>(best2 + 1), order.end());
    expected.gain = pass2;
  }
  for (const std::size_t b : chosen) expected.listed.push_back(s.bins[b].category);
  std::sort(expected.listed.begin(), expected.listed.end());
  return expected;
}

TEST(SweepCategorical, ManyCategoriesFollowTheStableOrderOfTheirWeights) {
  // Hundreds of categories of small integer sums: many share a weight (empty
  // bins, equal ratios, -0.0 beside +0.0), so the order among equal weights
  // decides which prefixes are tried. Bins in ascending category order, and the
  // same bins shuffled. Deep nodes see most categories empty: then fewer than
  // a sweep's length of weights lie below or above zero, and the sweeps run
  // into the empty ones from both ends.
  for (const std::size_t count : {70u, 129u, 600u, 3000u}) {
    for (const bool shuffled : {false, true}) {
      for (const double empty_share : {0.0, 0.97, 0.995}) {
        if (empty_share > 0.0 && count < 600) continue;
        Rng rng(count + (shuffled ? 1 : 0));
        Sweep s;
        s.params.min_child_weight = 1.0;
        std::uint32_t category = 0;
        for (std::size_t b = 0; b < count; ++b) {
          category += 1 + static_cast<std::uint32_t>(rng.next_u64() % 3);
          const bool empty = empty_share > 0.0 && rng.next_f64() < empty_share;
          const double hess = empty ? 0.0 : static_cast<double>(rng.next_u64() % 4);
          const double grad = hess == 0.0 ? 0.0 : static_cast<double>(rng.next_u64() % 9) - 4.0;
          s.bins.push_back({category, {grad, hess}});
        }
        if (shuffled) {
          for (std::size_t b = count - 1; b > 0; --b) std::swap(s.bins[b], s.bins[rng.next_u64() % (b + 1)]);
        }
        for (const CategoryBin& b : s.bins) s.node += b.sums;
        s.node += GradStats{3.0, 2.0};  // missing values
        const Expected expected = full_sweep(s);
        const BestSplit best = s.run();
        SCOPED_TRACE(testing::Message() << count << " categories, shuffled " << shuffled << ", empty share "
                                        << empty_share);
        ASSERT_TRUE(best.rule.is_categorical());
        EXPECT_EQ(best.rule.categories(), expected.listed);
        EXPECT_EQ(best.default_left, expected.default_left);
        EXPECT_EQ(static_cast<float>(best.gain), expected.gain);
      }
    }
  }
}

TEST(SweepCategorical, HistogramSlicesWholeOrdersAndOrderEndsAgree) {
  // The same bins swept three ways must give the same record bit for bit: as
  // a list without a penalty (only the ends of the order are formed), as a
  // histogram slice beside cut values (category ids formed for the chosen list
  // only; without alpha and cap the keys are formed two at a time), and as a
  // list under a penalty of zero (the whole order is formed). Real-valued
  // sums, gradients of +0.0 and -0.0, mostly empty tables of thousands of
  // categories, tables of fewer than a sweep's length of non-zero weights, and
  // a NaN weight.
  RecordingPenalty zero;
  const SplitRegularisers plain{1.0, 0.0, 0.0, 0.0};
  const SplitRegularisers weighted{0.0, 0.0, 0.0, 1.0};
  const SplitRegularisers capped{0.5, 0.3, 0.4, 0.2};
  for (const SplitRegularisers& params : {plain, weighted, capped}) {
    for (const std::size_t count : {4u, 5u, 70u, 129u, 700u, 5000u}) {
      for (const double empty_share : {0.0, 0.9, 0.999}) {
        for (const bool with_nan : {false, true}) {
          Rng rng(count * 7 + static_cast<std::uint64_t>(empty_share * 1000) + (with_nan ? 3 : 0));
          Sweep s;
          s.params = params;
          std::vector<float> cut_values;
          std::vector<GradStats> sums;
          for (std::size_t b = 0; b < count; ++b) {
            GradStats bin;
            if (rng.next_f64() >= empty_share) bin = fixture::random_bin(rng, 1 + static_cast<int>(b % 9), 1.0, 0.5);
            if (b % 11 == 5) bin.grad = (b % 2 == 0) ? 0.0 : -0.0;
            const auto category = static_cast<std::uint32_t>(3 * b + 1);
            s.bins.push_back({category, bin});
            cut_values.push_back(static_cast<float>(category) + 0.25f);
            sums.push_back(bin);
          }
          for (const CategoryBin& b : s.bins) s.node += b.sums;
          s.node += GradStats{0.75, 1.5};  // missing values
          // A NaN gradient outside the node's sums: only the candidates
          // holding it score NaN.
          if (with_nan) s.bins[count / 2].sums = sums[count / 2] = GradStats{std::nan(""), 3.0};
          SCOPED_TRACE(testing::Message() << count << " categories, empty share " << empty_share << ", lambda "
                                          << params.lambda << ", alpha " << params.alpha << ", NaN " << with_nan);
          const BestSplit listed = s.run();
          BestSplit sliced;
          sweep_categorical(sliced, sums, cut_values, s.scorer(), 4, nullptr, s.node.grad, s.node.hess);
          EXPECT_EQ(sliced, listed);
          EXPECT_EQ(s.run(0, &zero), listed);
          if (count >= 70 && empty_share == 0.0) {
            EXPECT_TRUE(listed.rule.is_categorical());
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace lorvane::tree::builder
