#include "tree/builder/budget/split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "rng.h"
#include "tree/builder/fixture.h"

namespace lorvane::tree::builder::budget {
namespace {

// Statistics of rows (id, gradient, hessian), each in fold id mod 5.
struct Row {
  std::uint32_t id;
  double grad;
  double hess;
};
FoldStats stats_of(const std::vector<Row>& rows) {
  FoldStats stats;
  for (const Row& row : rows) {
    stats.g[row.id % kFolds] += row.grad;
    stats.h[row.id % kFolds] += row.hess;
    stats.c[row.id % kFolds] += 1;
  }
  return stats;
}

// Rows first..first+count-1 with one gradient and hessian 1.
std::vector<Row> rows_of(std::uint32_t first, std::uint32_t count, double grad) {
  std::vector<Row> rows;
  for (std::uint32_t i = 0; i < count; ++i) rows.push_back({first + i, grad, 1.0});
  return rows;
}

TEST(BudgetFloor, Table) {
  struct Case {
    bool categorical;
    std::size_t depth;
    std::uint64_t rows;
    double stability;
    double floor;
    double g;
  };
  const Case cases[] = {
      {false, 0, 2048, 1.0, 1.0, 0.0},     // large leaves get no allowance
      {false, 5, 100000, 0.5, 1.0, 0.0},
      {false, 0, 0, 1.0, 0.995, 0.005},    // depth 0 halves the allowance
      {false, 3, 0, 1.0, 0.99, 0.01},
      {false, 6, 1024, 0.2, 0.9975, 0.0025},  // stability floored at 0.5, depth capped at 3
      {true, 0, 4096, 0.0, 0.994, 0.0},    // categorical base rises as stability falls
      {true, 3, 0, 1.0, 0.984, 0.006},
      {true, 3, 0, 0.5, 0.989, 0.003},
  };
  for (const Case& c : cases) {
    const Floor floor = generalization_floor(c.categorical, c.depth, c.rows, c.stability);
    EXPECT_NEAR(floor.floor, c.floor, 1e-12) << c.categorical << " " << c.depth << " " << c.rows;
    EXPECT_NEAR(floor.g, c.g, 1e-12) << c.categorical << " " << c.depth << " " << c.rows;
  }
}

TEST(BudgetStability, Table) {
  struct Case {
    std::array<double, kFolds> weights;
    double stability;
  };
  const double alternating = 1.0 / (1.0 + std::sqrt(0.96) / (1.0 + 0.000001));
  const Case cases[] = {
      {{1e-8, -1e-8, 0.0, 1e-8, 0.0}, 1.0},   // mean magnitude within 2^-23 of zero
      {{0.3, 0.3, 0.3, 0.3, 0.3}, 1.0},       // no spread
      {{1, -1, 1, -1, 1}, alternating},
      {{100, 0, 0, 0, 0}, 0.5},               // floored at one half
  };
  for (const Case& c : cases) EXPECT_NEAR(fold_stability(c.weights), c.stability, 1e-12);
}

TEST(BudgetRepresentable, RefusesWhatA32BitModelCannotHold) {
  NodeCtx ctx;
  ctx.learning_rate = 0.5f;
  EXPECT_TRUE(NodeCtx::representable(ctx, {-1.0, 2.0}, {1.0, 2.0}, 1.0));
  EXPECT_FALSE(NodeCtx::representable(ctx, {-1.0, 2.0}, {1.0, 2.0}, 1e39));   // gain
  EXPECT_FALSE(NodeCtx::representable(ctx, {-1.0, 1e39}, {1.0, 2.0}, 1.0));   // hessian sum
  EXPECT_FALSE(NodeCtx::representable(ctx, {-1e36, 0.0}, {1.0, 2.0}, 1.0));   // value 1e44
  ctx.max_weight = 3.0;  // the clamp makes the same value finite
  EXPECT_TRUE(NodeCtx::representable(ctx, {-1e36, 0.0}, {1.0, 2.0}, 1.0));
}

// Leaf context over the sum of both sides.
struct Leaf {
  NodeCtx ctx;
  FoldStats stats;
  LeafContext context(std::size_t depth, bool root) const {
    return {ctx, depth, stats.rows(), leaf_score(stats.grad(), stats.hess()), stats, root};
  }
};

TEST(BudgetFeatureSplit, FoldValidityIsWaivedAtTheRootOnly) {
  // The left side holds rows 0..9 except fold 2, the right side every fold.
  std::vector<Row> left_rows;
  for (std::uint32_t r = 0; r < 20; ++r) {
    if (r % 5 != 2) left_rows.push_back({r, -1.0 - 0.01 * r, 1.0});
  }
  std::vector<Row> right_rows;
  for (std::uint32_t r = 20; r < 40; ++r) right_rows.push_back({r, 1.0 + 0.02 * (r % 3), 1.0});
  const FoldStats left = stats_of(left_rows);
  const FoldStats right = stats_of(right_rows);
  Leaf leaf{NodeCtx{}, left + right};
  const double none = -std::numeric_limits<double>::infinity();
  EXPECT_FALSE(feature_split(leaf.context(1, false), false, left, right, none));
  const std::optional<SplitEvaluation> at_root = feature_split(leaf.context(0, true), false, left, right, none);
  ASSERT_TRUE(at_root);
  EXPECT_EQ(at_root->left_weights[2], 0.0);  // the invalid fold leaves zeros
  EXPECT_EQ(at_root->right_weights[2], 0.0);
  EXPECT_GT(at_root->gain, 0.0);
}

// Brute force: every candidate of a numeric feature without missing rows,
// scored without the bound, first of equal scores kept.
std::optional<std::pair<std::size_t, double>> brute_force(const LeafContext& leaf, std::span<const FoldStats> bins) {
  std::optional<std::pair<std::size_t, double>> best;
  FoldStats prefix;
  FoldStats total;
  for (const FoldStats& bin : bins) total += bin;
  for (std::size_t j = 0; j + 1 < bins.size(); ++j) {
    prefix += bins[j];
    if (bins[j].empty()) continue;
    const auto evaluation =
        feature_split(leaf, false, prefix, total - prefix, -std::numeric_limits<double>::infinity());
    if (evaluation && (!best || evaluation->score > best->second)) best = {{j, evaluation->score}};
  }
  return best;
}

TEST(BudgetFindSplit, ScoreBoundNeverChangesTheChoice) {
  Rng rng(7);
  int found = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint32_t n_bins = 2 + static_cast<std::uint32_t>(rng.below(30));
    const data::GHistIndex index = fixture::numeric_index({n_bins}, true);
    std::vector<FoldStats> hist(n_bins);
    std::uint32_t row = 0;
    // Near-ties: few gradient levels, so many candidates share gains.
    const double step = trial % 2 == 0 ? 0.5 : 0.001;
    for (FoldStats& bin : hist) {
      const std::uint32_t count = static_cast<std::uint32_t>(rng.below(40));
      for (std::uint32_t k = 0; k < count; ++k, ++row) {
        const double grad = step * static_cast<double>(rng.below(5)) - step * 2.0 + 0.3 * (row < 200);
        bin.g[row % kFolds] += grad;
        bin.h[row % kFolds] += 1.0;
        bin.c[row % kFolds] += 1;
      }
    }
    FoldStats total;
    for (const FoldStats& bin : hist) total += bin;
    if (total.rows() == 0) continue;
    Leaf leaf{NodeCtx{}, total};
    const std::size_t depth = static_cast<std::size_t>(rng.below(4));
    const LeafContext context = leaf.context(depth, depth == 0);
    const auto expected = brute_force(context, hist);
    const auto got = find_split(context, index.cuts, hist, 0);
    ASSERT_EQ(expected.has_value(), got.has_value()) << trial;
    if (!got) continue;
    ++found;
    EXPECT_EQ(got->threshold_bin, expected->first) << trial;
    EXPECT_EQ(got->evaluation.score, expected->second) << trial;
  }
  EXPECT_GT(found, 50);
}

TEST(BudgetFindSplit, CategoricalWithOneCategoryAndNoMissingOffersNothing) {
  const data::GHistIndex index = fixture::cut_index({0, 3}, {0.0f, 1.0f, 2.0f}, {1}, false);
  std::vector<FoldStats> hist(3);
  hist[1] = stats_of(rows_of(0, 40, -1.0));
  Leaf leaf{NodeCtx{}, hist[1]};
  EXPECT_FALSE(find_split(leaf.context(0, true), index.cuts, hist, 0));
}

TEST(BudgetFindSplit, LastPositionSendsPresentRowsLeftAndMissingRight) {
  // Two bins of rows with the same gradient, and missing rows that pull the
  // other way: only the present-versus-missing split separates them.
  const data::GHistIndex index = fixture::numeric_index({2}, false);
  std::vector<FoldStats> hist(2);
  std::vector<Row> first = rows_of(0, 30, -1.0);
  std::vector<Row> second = rows_of(30, 30, -1.0);
  for (Row& row : first) row.grad += 0.001 * (row.id % 7);
  for (Row& row : second) row.grad += 0.001 * (row.id % 5);
  hist[0] = stats_of(first);
  hist[1] = stats_of(second);
  std::vector<Row> missing_rows = rows_of(60, 30, 2.0);
  for (Row& row : missing_rows) row.grad += 0.01 * (row.id % 3);
  Leaf leaf{NodeCtx{}, hist[0] + hist[1] + stats_of(missing_rows)};
  const auto best = find_split(leaf.context(2, false), index.cuts, hist, 0);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->threshold_bin, 1u);
  EXPECT_FALSE(best->default_left);
  EXPECT_EQ(best->left.rows(), 60u);
  EXPECT_EQ(best->right, stats_of(missing_rows));
}

TEST(BudgetFindSplit, CategoricalBinsScanInOrderOfTheirWeights) {
  // Categories 0..3 with mean gradients +1, -2, +3, -4: ascending G/H puts
  // 3 then 1 first, so the best split sends categories {1, 3} left.
  const data::GHistIndex index = fixture::cut_index({0, 4}, {0.0f, 1.0f, 2.0f, 3.0f}, {1}, true);
  std::vector<FoldStats> hist(4);
  const double means[] = {1.0, -2.0, 3.0, -4.0};
  for (std::uint32_t b = 0; b < 4; ++b) {
    std::vector<Row> rows = rows_of(b * 50, 50, means[b]);
    for (Row& row : rows) row.grad += 0.5 * static_cast<double>(row.id % 3) - 0.5;
    hist[b] = stats_of(rows);
  }
  Leaf leaf{NodeCtx{}, hist[0] + hist[1] + hist[2] + hist[3]};
  const auto best = find_split(leaf.context(0, true), index.cuts, hist, 0);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->left_bins, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(best->left, hist[3] + hist[1]);
}

// The scan of a categorical feature without the score bound: the first best
// candidate's scan order, position, side of the missing values, evaluation and
// sides (left: the prefix, with the missing values when `missing_left`).
struct CategoricalChoice {
  std::vector<std::uint32_t> order;
  std::size_t position = 0;
  bool missing_left = false;
  SplitEvaluation evaluation;
  FoldStats left;
  FoldStats right;
};
std::optional<CategoricalChoice> categorical_reference(const LeafContext& leaf, std::span<const FoldStats> bins) {
  std::vector<std::uint32_t> order;
  for (std::uint32_t b = 0; b < bins.size(); ++b) {
    if (!bins[b].empty()) order.push_back(b);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return bins[a].grad() / (bins[a].hess() + kHessEpsilon) < bins[b].grad() / (bins[b].hess() + kHessEpsilon);
  });
  FoldStats present;
  for (const FoldStats& bin : bins) present += bin;
  const FoldStats missing = leaf.stats - present;
  std::optional<CategoricalChoice> best;
  FoldStats prefix;
  for (std::size_t j = 0; j < order.size(); ++j) {
    prefix += bins[order[j]];
    const bool last = j + 1 == order.size();
    for (const bool missing_left : {false, true}) {
      if ((missing.empty() || missing_left) && last) continue;
      const FoldStats left = missing_left ? prefix + missing : prefix;
      const FoldStats right = missing_left ? present - prefix : (present - prefix) + missing;
      const auto evaluation = feature_split(leaf, true, left, right, -std::numeric_limits<double>::infinity());
      if (evaluation && (!best || evaluation->score > best->evaluation.score)) {
        best = CategoricalChoice{order, j, missing_left, *evaluation, left, right};
      }
    }
  }
  return best;
}

TEST(BudgetFindSplit, CategoricalSplitsSendUnlistedCategoriesWithTheMissingValues) {
  // The scan's candidate decides the partition of the leaf's categories and
  // missing values; the stored split lists the side without the missing
  // values, so a category the leaf never held (any id not listed) goes with
  // them: the prefix when they go right, the other non-empty categories when
  // they join the prefix.
  Rng rng(19);
  int joined = 0;
  int apart = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint32_t n_bins = 2 + static_cast<std::uint32_t>(rng.below(40));
    std::vector<float> values(n_bins);
    for (std::uint32_t b = 0; b < n_bins; ++b) values[b] = static_cast<float>(b);
    const data::GHistIndex index = fixture::cut_index({0, n_bins}, std::move(values), {1}, true);
    std::vector<FoldStats> hist(n_bins);
    std::uint32_t row = 0;
    auto fill = [&](FoldStats& stats, std::uint64_t count, double mean) {
      std::vector<Row> rows;
      for (std::uint64_t k = 0; k < count; ++k, ++row) rows.push_back({row, mean + rng.next_f64() - 0.5, 1.0});
      stats = stats_of(rows);
    };
    for (FoldStats& bin : hist) fill(bin, rng.below(4) == 0 ? 0 : 1 + rng.below(40), rng.next_f64() * 4.0 - 2.0);
    FoldStats missing;
    fill(missing, rng.below(3) == 0 ? 0 : 1 + rng.below(80), rng.next_f64() * 4.0 - 2.0);
    FoldStats total = missing;
    for (const FoldStats& bin : hist) total += bin;
    if (total.rows() == 0) continue;
    Leaf leaf{NodeCtx{}, total};
    const std::size_t depth = static_cast<std::size_t>(rng.below(3));
    const LeafContext context = leaf.context(depth, depth == 0);
    const auto expected = categorical_reference(context, hist);
    const auto got = find_split(context, index.cuts, hist, 0);
    ASSERT_EQ(expected.has_value(), got.has_value()) << trial;
    if (!got) continue;
    const bool exchanged = expected->missing_left;
    const std::size_t listed_begin = exchanged ? expected->position + 1 : 0;
    const std::size_t listed_end = exchanged ? expected->order.size() : expected->position + 1;
    std::vector<std::uint32_t> listed(expected->order.begin() + listed_begin, expected->order.begin() + listed_end);
    std::sort(listed.begin(), listed.end());
    std::vector<std::uint32_t> got_listed = got->left_bins;
    std::sort(got_listed.begin(), got_listed.end());
    ASSERT_FALSE(listed.empty()) << trial;
    EXPECT_EQ(got_listed, listed) << trial;
    EXPECT_FALSE(got->default_left) << trial;
    EXPECT_EQ(got->prefix_right, exchanged) << trial;
    // The children's statistics and refitted weights follow their sides.
    EXPECT_EQ(got->left, exchanged ? expected->right : expected->left) << trial;
    EXPECT_EQ(got->right, exchanged ? expected->left : expected->right) << trial;
    EXPECT_EQ(got->evaluation.score, expected->evaluation.score) << trial;
    const SplitEvaluation& scanned = expected->evaluation;
    EXPECT_EQ(got->evaluation.left_weights, exchanged ? scanned.right_weights : scanned.left_weights) << trial;
    EXPECT_EQ(got->evaluation.right_weights, exchanged ? scanned.left_weights : scanned.right_weights) << trial;
    ++(exchanged ? joined : apart);
  }
  EXPECT_GT(joined, 30);
  EXPECT_GT(apart, 30);
}

}  // namespace
}  // namespace lorvane::tree::builder::budget
