#include "tree/builder/oblivious.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tree/builder/fixture.h"
#include "tree/builder/growth_fixture.h"

namespace lorvane::tree::builder {
namespace {

using testing::all_rows;
using testing::Binned;

LevelNode level_node(std::vector<GradStats> hist, GradStats sums, WeightBounds bounds, const BuilderConfig& config) {
  LevelNode node;
  node.hist = std::move(hist);
  node.sums = sums;
  node.bounds = bounds;
  node.parent_gain = node_gain(config.regularisers, sums.grad, sums.hess, bounds.lower, bounds.upper);
  return node;
}

// The level search written out plainly: every candidate of both directions,
// its children's sums formed directly, summed over the nodes that admit it.
std::optional<LevelSplit> reference_level_split(std::uint32_t feature, const data::GHistIndex& index,
                                                const std::vector<LevelNode>& nodes, const BuilderConfig& config) {
  const std::size_t first = index.cuts.ptrs[feature];
  const std::size_t n = index.cuts.ptrs[feature + 1] - first;
  if (n < 2) return std::nullopt;
  const SplitScorer base{&config.regularisers, 0, 0, 0, config.monotone_of(feature)};
  auto term = [&](const LevelNode& node, const GradStats& left, const GradStats& right) -> std::optional<double> {
    SplitScorer scorer = base;
    scorer.lower = node.bounds.lower;
    scorer.upper = node.bounds.upper;
    scorer.parent_gain = node.parent_gain;
    const auto s = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
    if (!s || !std::isfinite(s->gain) || !(s->gain > 1e-6) || !(s->gain >= config.params.gamma)) return std::nullopt;
    return static_cast<double>(s->gain) - config.params.gamma;
  };
  auto sum = [&](const LevelNode& node, std::size_t from, std::size_t to) {
    GradStats total;
    for (std::size_t b = from; b < to; ++b) total += node.hist[first + b];
    return total;
  };
  bool any_missing = false;
  for (const LevelNode& node : nodes) any_missing |= !index.dense && !(sum(node, 0, n) == node.sums);

  std::optional<LevelSplit> best;
  auto consider = [&](std::size_t p, bool missing_left) {
    double score = 0.0;
    bool counted = false;
    for (const LevelNode& node : nodes) {
      GradStats left;
      GradStats right;
      if (!missing_left) {
        left = sum(node, 0, p + 1);
        right = node.sums - left;
      } else if (sum(node, 0, n) == node.sums) {
        left = sum(node, 0, p);
        right = node.sums - left;
      } else {
        for (std::size_t b = n; b-- > p;) right += node.hist[first + b];
        left = node.sums - right;
      }
      if (const auto t = term(node, left, right)) {
        score += *t;
        counted = true;
      }
    }
    if (counted && (!best || score > best->score)) best = LevelSplit{p, score, feature, missing_left};
  };
  for (std::size_t p = 0; p < n; ++p) consider(p, false);
  if (any_missing) {
    for (std::size_t p = n; p-- > 0;) consider(p, true);
  }
  return best;
}

TEST(BestLevelSplit, MatchesThePlainDefinition) {
  Rng rng(41);
  for (int trial = 0; trial < 200; ++trial) {
    const bool dense = trial % 3 == 0;
    const data::GHistIndex index = fixture::numeric_index({1, 7, 30}, dense);
    config::TrainingParams params;
    params.gamma = trial % 2 == 0 ? 0.0 : 0.05;
    params.min_child_weight = static_cast<double>(rng.below(3));
    params.lambda = 0.5;
    params.monotone_constraints = {config::Monotone::None,
                                   trial % 4 == 1 ? config::Monotone::Increasing : config::Monotone::None,
                                   trial % 4 == 2 ? config::Monotone::Decreasing : config::Monotone::None};
    const BuilderConfig config(params);
    std::vector<LevelNode> nodes;
    const std::size_t n_nodes = 1 + rng.below(4);
    for (std::size_t k = 0; k < n_nodes; ++k) {
      std::vector<GradStats> hist(index.cuts.total_bins());
      for (GradStats& bin : hist) bin = fixture::random_bin(rng, static_cast<int>(rng.below(4)), 1.0, 1.0);
      GradStats sums;
      for (const GradStats& bin : hist) sums += bin;
      // Some nodes hold missing rows on top of their bins.
      if (!dense && rng.below(2) == 0) sums += fixture::random_bin(rng, 3, 1.0, 1.0);
      WeightBounds bounds;
      if (rng.below(3) == 0) bounds = WeightBounds{-0.2, 0.3};
      nodes.push_back(level_node(std::move(hist), sums, bounds, config));
    }
    for (std::uint32_t feature = 0; feature < 3; ++feature) {
      const std::optional<LevelSplit> got = SymmetricTreeBuilder::best_level_split(feature, index, nodes, config);
      ASSERT_EQ(got, reference_level_split(feature, index, nodes, config)) << "trial " << trial << " feature "
                                                                           << feature;
      if (feature == 0) {
        EXPECT_FALSE(got.has_value()) << "a feature of one bin offers nothing";
      }
      if (dense && got) {
        EXPECT_FALSE(got->default_left);
      }
    }
  }
}

// Ties: the lower position wins among equal missing-right scores, and a
// missing-left candidate needs a strictly larger score than every
// missing-right one.
TEST(BestLevelSplit, TiesKeepTheFirstCandidate) {
  const config::TrainingParams params;
  const BuilderConfig config(params);
  {
    // Bins (-2, 2), (0, 0), (2, 2) and no missing rows: positions 0 and 1 split
    // the same rows.
    const data::GHistIndex index = fixture::numeric_index({3}, false);
    const LevelNode node = level_node({{-2.0, 2.0}, {0.0, 0.0}, {2.0, 2.0}}, {0.0, 4.0}, {}, config);
    const std::optional<LevelSplit> split =
        SymmetricTreeBuilder::best_level_split(0, index, std::span(&node, 1), config);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->position, 0u);
    EXPECT_FALSE(split->default_left);
  }
  {
    // Bins (1, 1), (1, 1) and missing rows (-4, 2): "every bin left, missing
    // right" and "missing left, every bin right" score the same.
    const data::GHistIndex index = fixture::numeric_index({2}, false);
    const LevelNode node = level_node({{1.0, 1.0}, {1.0, 1.0}}, {-2.0, 4.0}, {}, config);
    const std::optional<LevelSplit> split =
        SymmetricTreeBuilder::best_level_split(0, index, std::span(&node, 1), config);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->position, 1u);
    EXPECT_FALSE(split->default_left);
  }
}

// Every level shares one split, a node's gain is its own (not the level's
// score), and a node the level split does not suit stops as a leaf while the
// others grow on.
TEST(SymmetricTreeBuilder, LevelsShareOneSplitAndNodesStopAlone) {
  // Rows with x0 < 0.5 depend on x1; the others hold x1 = 0 only, so no split
  // on x1 is admissible for them.
  const std::size_t n = 400;
  std::vector<float> values(n * 2);
  std::vector<objective::GradPair> pairs(n);
  Rng rng(3);
  for (std::size_t r = 0; r < n; ++r) {
    const float x0 = static_cast<float>(r % 2);
    const float x1 = x0 == 0.0f ? static_cast<float>(rng.below(2)) : 0.0f;
    values[2 * r] = x0;
    values[2 * r + 1] = x1;
    const double y = 4.0 * x0 + (x0 == 0.0f ? 2.0 * x1 : 0.0) + 0.1 * rng.next_f64();
    pairs[r] = {static_cast<float>(-y), 1.0f};
  }
  const Binned data = testing::dense(std::move(values), n, 2);
  config::TrainingParams params;
  params.grow_policy = config::GrowPolicy::Symmetric;
  params.max_depth = 2;
  const auto [tree, leaves] = testing::grow(params, data.index, pairs, all_rows(n), true);
  ASSERT_EQ(tree.nodes.size(), 5u);
  EXPECT_EQ(tree.nodes[0].split_feature, 0u);
  EXPECT_FALSE(tree.nodes[1].is_leaf());
  EXPECT_EQ(tree.nodes[1].split_feature, 1u);
  EXPECT_TRUE(tree.nodes[2].is_leaf());
  EXPECT_FALSE(tree.nodes[0].default_left);  // a dense index has no missing-left candidates

  // Each split node's gain from its children's rows.
  const BuilderConfig config(params);
  std::vector<GradStats> sums(tree.nodes.size());
  for (const LeafRows& leaf : leaves) sums[leaf.node] = sum_rows(pairs, leaf.rows);
  for (std::size_t i = tree.nodes.size(); i-- > 0;) {
    const Node& node = tree.nodes[i];
    if (node.is_leaf()) continue;
    const GradStats left = sums[static_cast<std::size_t>(node.left)];
    const GradStats right = sums[static_cast<std::size_t>(node.right)];
    sums[i] = left + right;
    const SplitScorer scorer{&config.regularisers, -INFINITY, INFINITY,
                             node_gain(config.regularisers, sums[i].grad, sums[i].hess, -INFINITY, INFINITY), 0};
    EXPECT_FLOAT_EQ(node.split_gain, scorer.loss_chg(left.grad, left.hess, right.grad, right.hess)->gain);
  }
  EXPECT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0].node, 2u);  // stopped at depth 1, before the final level
}

// Depth 1 without leaf rows splits the root and divides nothing; a split that
// sends only the missing rows left carries the lowest finite threshold.
TEST(SymmetricTreeBuilder, MissingOnlySplitAtDepthOne) {
  // Missing rows have the lowest targets; with an increasing constraint only
  // the missing-left split at position 0 can separate them.
  const std::size_t n = 200;
  std::vector<float> values(n);
  std::vector<objective::GradPair> pairs(n);
  for (std::size_t r = 0; r < n; ++r) {
    const bool missing = r % 4 == 0;
    values[r] = missing ? NAN : static_cast<float>(r % 3);
    pairs[r] = {missing ? 5.0f : -1.0f, 1.0f};
  }
  const Binned data = testing::dense(std::move(values), n, 1);
  config::TrainingParams params;
  params.grow_policy = config::GrowPolicy::Symmetric;
  params.max_depth = 1;
  params.monotone_constraints = {config::Monotone::Increasing};
  const auto [tree, leaves] = testing::grow(params, data.index, pairs, all_rows(n), false);
  ASSERT_EQ(tree.nodes.size(), 3u);
  EXPECT_TRUE(leaves.empty());
  EXPECT_TRUE(tree.nodes[0].default_left);
  EXPECT_EQ(tree.nodes[0].split_cond, std::numeric_limits<float>::lowest());
  EXPECT_FLOAT_EQ(tree.nodes[1].leaf_value, -5.0f * 50.0f / 51.0f);
  EXPECT_FLOAT_EQ(tree.nodes[2].leaf_value, 150.0f / 151.0f);
}

}  // namespace
}  // namespace lorvane::tree::builder
