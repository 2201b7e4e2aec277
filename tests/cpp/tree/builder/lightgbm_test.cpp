#include "tree/builder/lightgbm.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "rng.h"
#include "tree/builder/fixture.h"

namespace lorvane::tree::builder::lightgbm {
namespace {

using fixture::cut_index;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Smoothed, NodeRecordAndScoreFollowTheSmoothingFormulas) {
  const SplitRegularisers params{1.0, 0.5, 0.0, 1.0};
  NodeSummary node;
  node.grad = -12.0;
  node.hess = 10.0;
  node.n_rows = 40;
  node.parent_output = 0.3;
  const double ps = 5.0;
  const Smoothed s = Smoothed::for_node(params, ps, node);
  EXPECT_EQ(s.rows_per_hess, 4.0);
  // Own weight 11.5 / 11, pulled toward 0.3 with 40 rows against 5.
  const double w = 11.5 / 11.0;
  const double pulled = (5.0 / 45.0) * 0.3 + (40.0 / 45.0) * w;
  EXPECT_DOUBLE_EQ(s.parent_gain, -(11.0 * pulled * pulled + 2.0 * -11.5 * pulled));

  // Children: 3.0 hessian -> 12 rows, 7.0 -> 28 rows.
  const auto score = s.score(params, 0, -9.0, 3.0, -3.0, 7.0, -kInf, kInf);
  ASSERT_TRUE(score);
  const double wl = (8.5 / 4.0) * (12.0 / 17.0) + 0.3 * (5.0 / 17.0);
  const double wr = (2.5 / 8.0) * (28.0 / 33.0) + 0.3 * (5.0 / 33.0);
  EXPECT_DOUBLE_EQ(score->left_weight, wl);
  EXPECT_DOUBLE_EQ(score->right_weight, wr);
  const double gain = -(4.0 * wl * wl - 17.0 * wl) - (8.0 * wr * wr - 5.0 * wr) - s.parent_gain;
  EXPECT_NEAR(score->gain, gain, 1e-12 * std::fabs(gain));

  // Bounds after smoothing, and the monotone test on the bounded weights.
  const auto bounded = s.score(params, 0, -9.0, 3.0, -3.0, 7.0, 0.5, 1.0);
  EXPECT_EQ(bounded->left_weight, 1.0);
  EXPECT_EQ(bounded->right_weight, 0.5);
  EXPECT_FALSE(s.score(params, 1, -9.0, 3.0, -3.0, 7.0, -kInf, kInf));
  EXPECT_TRUE(s.score(params, -1, -9.0, 3.0, -3.0, 7.0, -kInf, kInf));

  // Refusals and broken invariants.
  EXPECT_FALSE(s.score(params, 0, -9.0, 0.5, -3.0, 7.0, -kInf, kInf));  // below min_child_weight
  EXPECT_FALSE(s.score(params, 0, -9.0, 3.0, -3.0, std::nan(""), -kInf, kInf));
  EXPECT_THROW(s.score(params, 0, -9.0, 3.0, -3.0, 7.0, 1.0, 0.5), InternalError);

  // A node with no hessian has parent gain 0.
  node.hess = 0.0;
  EXPECT_EQ(Smoothed::for_node(params, ps, node).parent_gain, 0.0);
}

TEST(Smoothed, RowEstimateBeyondTheNodeLeavesTheRightSideAtTheAnchor) {
  const SplitRegularisers params{1.0, 0.0, 0.0, 0.0};
  Smoothed s;
  s.path_smooth = 2.0;
  s.n_rows = 10.0;
  s.parent_output = 0.75;
  s.rows_per_hess = 5.0;  // 3 hessian -> 15 rows, more than the node's 10
  const auto score = s.score(params, 0, -4.0, 3.0, 8.0, 1.0, -kInf, kInf);
  ASSERT_TRUE(score);
  EXPECT_EQ(score->right_weight, 0.75);
  EXPECT_DOUBLE_EQ(score->left_weight, 1.0 * (10.0 / 12.0) + 0.75 * (2.0 / 12.0));
}

// One node over a small cut table.
struct Node {
  config::TrainingParams params;
  std::optional<BuilderConfig> config;
  data::GHistIndex index;
  std::vector<GradStats> hist;
  std::vector<std::uint32_t> features;
  NodeSummary summary;
  SearchMode mode;
  double path_smooth = 0.0;

  Node(std::vector<std::uint32_t> ptrs, std::vector<float> values, std::vector<std::uint8_t> categorical,
       std::vector<GradStats> bins, GradStats missing = {})
      : index(cut_index(std::move(ptrs), std::move(values), std::move(categorical), false)), hist(std::move(bins)) {
    params.min_child_weight = 0.0;
    config.emplace(params);
    for (std::uint32_t f = 0; f < index.n_features; ++f) features.push_back(f);
    GradStats sums = missing;
    for (std::uint32_t b = index.cuts.ptrs[0]; b < index.cuts.ptrs[1]; ++b) sums += hist[b];
    summary.grad = sums.grad;
    summary.hess = sums.hess;
    summary.n_rows = 100;
    summary.tree_seed = 77;
  }
  void reconfigure() { config.emplace(params); }
  BestSplit run() const {
    const SearchContext context{mode, path_smooth, &*config, nullptr};
    return search(context, index, hist, features, summary);
  }
};

TEST(LightgbmSearch, NumericCandidatesWithAndWithoutSmoothing) {
  Node node({0, 4}, {0.f, 1.f, 2.f, 3.f}, {0}, {{-3.0, 2.0}, {-1.0, 2.0}, {2.0, 2.0}, {3.0, 2.0}}, {-2.0, 1.0});
  // Without smoothing the plain candidates and scorer decide (here in
  // PathSmooth mode with path_smooth 0, as a builder never would, to reach
  // the unsmoothed branch).
  node.mode.kind = SearchMode::Kind::PathSmooth;
  const BestSplit plain = node.run();
  EXPECT_EQ(plain.rule, SplitRule::Numeric(Threshold::Bin(1)));
  EXPECT_TRUE(plain.default_left);  // the missing (-2, 1) joins the negative side

  node.path_smooth = 4.0;
  node.summary.parent_output = 0.1;
  const BestSplit smoothed = node.run();
  EXPECT_EQ(smoothed.rule, plain.rule);
  const Smoothed s = Smoothed::for_node(node.config->regularisers, 4.0, node.summary);
  const auto expected = s.score(node.config->regularisers, 0, smoothed.left.grad, smoothed.left.hess,
                                smoothed.right.grad, smoothed.right.hess, -kInf, kInf);
  ASSERT_TRUE(expected);
  EXPECT_EQ(smoothed.gain, static_cast<double>(static_cast<float>(expected->gain)));
  EXPECT_EQ(smoothed.left_weight, static_cast<double>(static_cast<float>(expected->left_weight)));
  EXPECT_EQ(smoothed.right_weight, static_cast<double>(static_cast<float>(expected->right_weight)));
}

TEST(LightgbmSearch, ExtraTreesDrawOneThresholdPerFeatureFromTheNodeSeed) {
  // Only bins 2 and 9 have hessian: the split bin lies in 2..8.
  std::vector<GradStats> bins(12);
  bins[2] = {-3.0, 2.0};
  bins[9] = {4.0, 2.0};
  std::vector<float> values(12);
  Node node({0, 12}, values, {0}, bins);
  node.mode = SearchMode{SearchMode::Kind::ExtraTrees, 1234};
  std::set<std::uint64_t> chosen;
  for (std::uint64_t n = 0; n < 40; ++n) {
    node.summary.node = n;
    const BestSplit best = node.run();
    ASSERT_EQ(best.feature, 0u);
    const std::uint64_t bin = best.rule.threshold().bin;
    EXPECT_GE(bin, 2u);
    EXPECT_LE(bin, 8u);
    chosen.insert(bin);
    // The draw is u + below(v - u) from the generator seeded by the three keys.
    Rng rng(hash_tuple({1234, 77, n}));
    EXPECT_EQ(bin, 2 + rng.below(7));
    EXPECT_EQ(node.run(), best);  // the same keys give the same threshold
  }
  EXPECT_GT(chosen.size(), 3u);  // the node index moves the draw

  // A single positive bin: no threshold can separate anything.
  std::vector<GradStats> lone(12);
  lone[5] = {-3.0, 2.0};
  Node single({0, 12}, values, {0}, lone, {1.0, 1.0});
  single.mode = node.mode;
  EXPECT_EQ(single.run(), BestSplit{});
}

TEST(LightgbmSearch, CategoricalPrefixesKeepTheirSweepOrder) {
  // Ratios G/(H+1): id 7 -> -3, id 2 -> -0.5, id 5 -> 2; id 9 has no hessian
  // and stays right.
  Node node({0, 4}, {2.f, 5.f, 7.f, 9.f}, {1}, {{-1.0, 1.0}, {4.0, 1.0}, {-6.0, 1.0}, {1.0, 0.0}});
  const BestSplit best = node.run();
  EXPECT_EQ(best.rule, SplitRule::Categorical({7, 2}));
  EXPECT_FALSE(best.default_left);
  EXPECT_FALSE(best.sides_swapped);
  EXPECT_EQ(best.left, (GradStats{-7.0, 2.0}));
  // Without monotone constraints anywhere the weights are reported as 0.
  EXPECT_EQ(best.left_weight, 0.0);
  EXPECT_EQ(best.right_weight, 0.0);
  const double expected =
      49.0 / 3.0 + 25.0 / 2.0 - static_cast<double>(node_gain(node.config->regularisers, -2.0, 3.0, -kInf, kInf));
  EXPECT_NEAR(best.gain, expected, 1e-6);

  // A monotone constraint on any feature makes the sweep report its weights,
  // limited to the node's bounds.
  node.params.monotone_constraints = {config::Monotone::None, config::Monotone::Increasing};
  node.reconfigure();
  node.summary.lower = -2.0;
  node.summary.upper = 1.5;
  const BestSplit weighted = node.run();
  EXPECT_EQ(weighted.rule, best.rule);
  EXPECT_EQ(weighted.left_weight, 1.5);  // 7/3 limited
  EXPECT_EQ(weighted.right_weight, -2.0);  // -5/2 limited
}

TEST(LightgbmSearch, CategoricalMustBeatTheBestByMoreThanOneMillionth) {
  // Feature 0 (numeric) and feature 1 (categorical) over the same two bins
  // give the same split; the categorical gain is only rounding away from the
  // numeric one, so it is not taken.
  const std::vector<GradStats> bins{{-0.3, 1.0}, {0.3, 1.0}, {-0.3, 1.0}, {0.3, 1.0}};
  Node node({0, 2, 4}, {0.f, 1.f, 0.f, 1.f}, {0, 1}, bins);
  const BestSplit best = node.run();
  EXPECT_EQ(best.feature, 0u);
  EXPECT_GT(best.gain, 0.0);

  // Alone, the categorical feature splits.
  node.features = {1};
  const BestSplit alone = node.run();
  EXPECT_EQ(alone.feature, 1u);
  EXPECT_NEAR(alone.gain, best.gain, 1e-6);
}

TEST(LightgbmSearch, ExtraTreesCategoricalDrawComesFirst) {
  // A categorical feature of two equal categories draws its prefix (one
  // output for the range [0, 1)) before the numeric feature draws its bin.
  std::vector<GradStats> bins{{-1.0, 1.0}, {-1.0, 1.0}};
  for (int b = 0; b < 10; ++b) bins.push_back({b < 5 ? -1.0 : 1.0, 1.0});
  Node node({0, 2, 12}, {1.f, 2.f, 0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f}, {1, 0}, bins);
  node.summary.grad = 0.0;  // the numeric feature's total; the categorical one has missing values
  node.summary.hess = 10.0;
  int numeric_wins = 0;
  node.mode = SearchMode{SearchMode::Kind::ExtraTrees, 9};
  for (std::uint64_t n = 0; n < 10; ++n) {
    node.summary.node = n;
    Rng rng(hash_tuple({9, 77, n}));
    rng.below(1);
    const std::uint64_t expected = 2 + rng.below(9);
    const BestSplit best = node.run();
    if (best.feature == 1) {
      ++numeric_wins;
      EXPECT_EQ(best.rule.threshold().bin, expected) << n;
    }
  }
  EXPECT_GT(numeric_wins, 5);
}

}  // namespace
}  // namespace lorvane::tree::builder::lightgbm
