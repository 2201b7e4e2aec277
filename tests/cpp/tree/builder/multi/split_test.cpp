#include "tree/builder/multi/split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "rng.h"
#include "tree/builder/fixture.h"

namespace lorvane::tree::builder::multi {
namespace {

// A search over one node (node 0) with the given sums and no bounds.
struct OneNode {
  explicit OneNode(config::TrainingParams settings = {}) : params(std::move(settings)), config(params) {}
  config::TrainingParams params;
  BuilderConfig config;
  std::vector<GradStats> sums;
  std::vector<double> scores{0.0};
  Search search(const data::GHistIndex& index) const {
    return Search{config, index, sums.size(), sums, scores, {}, {}};
  }
};

TEST(MultiSplitGain, ClosedFormAndMinimumChildWeight) {
  const data::GHistIndex index = fixture::numeric_index({2}, true);
  config::TrainingParams params;
  params.lambda = 1.0;
  params.min_child_weight = 2.0;
  OneNode node(params);
  node.sums = {{0.0, 8.0}, {0.0, 8.0}};
  const Search search = node.search(index);
  const std::vector<GradStats> left{{-3.0, 2.0}, {1.0, 2.0}};
  const std::vector<GradStats> right{{3.0, 6.0}, {-1.0, 6.0}};
  EXPECT_DOUBLE_EQ(search.split_gain(0, 0, left, right), 9.0 / 3.0 + 1.0 / 3.0 + 9.0 / 7.0 + 1.0 / 7.0);
  // Mean hessian over targets 1.5 < min_child_weight 2.
  const std::vector<GradStats> light{{-3.0, 2.0}, {1.0, 1.0}};
  EXPECT_EQ(search.split_gain(0, 0, light, right), -std::numeric_limits<double>::infinity());
}

TEST(MultiCandidate, MergeRule) {
  struct Case {
    std::uint32_t best_feature;
    float best_gain;
    std::uint32_t other_feature;
    float other_gain;
    bool taken;
  };
  const Case cases[] = {
      {3, 1.0f, 1, 1.0f, true},    // equal gains: the smaller feature
      {1, 1.0f, 3, 1.0f, false},
      {3, 1.0f, 1, 0.5f, false},   // a smaller feature must not be worse
      {1, 1.0f, 3, 1.5f, true},
      {3, 1.0f, 1, INFINITY, false},
      {3, 1.0f, 1, NAN, false},
  };
  for (const Case& c : cases) {
    Candidate best;
    best.feature = c.best_feature;
    best.gain = c.best_gain;
    Candidate other;
    other.feature = c.other_feature;
    other.gain = c.other_gain;
    Candidate::merge(best, std::move(other));
    EXPECT_EQ(best.feature == c.other_feature, c.taken) << c.best_feature << " " << c.other_gain;
  }
}

// A histogram of `bins` bins for two targets from per-bin gradients (hessian 1 each).
std::vector<GradStats> two_target_hist(const std::vector<std::pair<double, double>>& grads) {
  std::vector<GradStats> hist;
  for (const auto& [a, b] : grads) {
    hist.push_back({a, 10.0});
    hist.push_back({b, 10.0});
  }
  return hist;
}

TEST(MultiEnumerate, MissingValuesAloneOnTheLeftIsASplitBelowTheFirstBin) {
  const data::GHistIndex index = fixture::numeric_index({3}, false);
  const std::vector<GradStats> hist = two_target_hist({{5, 5}, {5, 5}, {5, 5}});
  OneNode node;
  node.sums = {{15.0 - 40.0, 40.0}, {15.0 - 40.0, 40.0}};  // 10 rows of missing values pulling the other way
  const Search search = node.search(index);
  // The forward scan finds the same partition first (all bins left, missing
  // values right), so it wins the tie.
  const Candidate best = search.evaluate(0, hist, std::vector<std::uint32_t>{0}, nullptr, 40);
  EXPECT_EQ(best.kind, Candidate::Kind::Bin);
  EXPECT_EQ(best.bin, 2u);
  EXPECT_FALSE(best.missing_left);
  EXPECT_EQ(best.right[0].hess, 10.0);
  Candidate backward;
  search.enumerate_numeric(hist, 0, 0, 3, 0, false, backward);
  EXPECT_EQ(backward.kind, Candidate::Kind::BelowFirst);
  EXPECT_TRUE(backward.missing_left);
  EXPECT_EQ(backward.left[0].hess, 10.0);

  // Without missing values only the forward scan runs: missing values go right.
  OneNode full;
  const std::vector<GradStats> varied = two_target_hist({{-5, -4}, {5, 4}, {6, 5}});
  full.sums = {{6.0, 30.0}, {5.0, 30.0}};
  const Candidate forward = full.search(index).evaluate(0, varied, std::vector<std::uint32_t>{0}, nullptr, 30);
  EXPECT_EQ(forward.kind, Candidate::Kind::Bin);
  EXPECT_EQ(forward.bin, 0u);
  EXPECT_FALSE(forward.missing_left);
}

TEST(MultiCategorical, PassesMoveAtMost63Categories) {
  constexpr std::size_t kCategories = 200;
  std::vector<std::uint32_t> ptrs{0, kCategories};
  std::vector<float> values(kCategories);
  for (std::size_t c = 0; c < kCategories; ++c) values[c] = static_cast<float>(c);
  const data::GHistIndex index = fixture::cut_index(ptrs, values, {1}, true);
  Rng rng(5);
  std::size_t back_pass_wins = 0;
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<std::pair<double, double>> grads(kCategories);
    for (auto& [a, b] : grads) {
      a = rng.next_f64() * 20 - 10;
      b = rng.next_f64() * 20 - 10;
    }
    const std::vector<GradStats> hist = two_target_hist(grads);
    OneNode node;
    node.sums.assign(2, GradStats{});
    for (std::size_t b = 0; b < kCategories; ++b) {
      node.sums[0] += hist[2 * b];
      node.sums[1] += hist[2 * b + 1];
    }
    // Missing values on half of the trials.
    if (trial % 2 == 1) node.sums[0] += GradStats{rng.next_f64() * 40 - 20, 25.0};
    const Candidate best = node.search(index).evaluate(0, hist, std::vector<std::uint32_t>{0}, nullptr, 1000);
    ASSERT_EQ(best.kind, Candidate::Kind::Categorical);
    // Both passes list the categories they moved, at most 63, and never the
    // missing values, which stay with every category outside the bins.
    EXPECT_LE(best.categories.size(), 63u);
    EXPECT_TRUE(std::is_sorted(best.categories.begin(), best.categories.end()));
    EXPECT_EQ(best.missing_left, !best.listed_left);
    back_pass_wins += best.listed_left ? 1 : 0;
    GradStats listed;
    for (const std::uint32_t c : best.categories) listed += hist[2 * c];
    const GradStats& listed_side = best.listed_left ? best.left[0] : best.right[0];
    EXPECT_NEAR(listed.grad, listed_side.grad, 1e-9);
    EXPECT_NEAR(listed.hess, listed_side.hess, 1e-9);
  }
  EXPECT_GT(back_pass_wins, 0u);
}

}  // namespace
}  // namespace lorvane::tree::builder::multi
