/*
 * Grows small trees with the exact builder, which scans each column's sorted raw values, and
 * compares them with hand-worked splits or with a second run that must agree. Nearly every test
 * goes through one helper that sorts the columns, makes a fresh builder and column sampler, and
 * returns the tree with its leaf rows. Runs share no state, so a pair differing in a single
 * setting (skipping, threads, reuse) isolates that setting's effect. The cases cover sort order,
 * candidate skipping, adjacent floats, constant columns, empty input, depth limits, thread counts
 * and reuse penalties.
 */
#include "tree/builder/exact.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"
#include "rng.h"
#include "tree/builder/growth_fixture.h"

namespace lorvane::tree::builder {
namespace {

using objective::GradPair;

// A max_depth of 0 means no limit, which the depth test below relies on; other parameters keep
// their defaults.
config::TrainingParams depth_params(std::uint64_t max_depth) {
  config::TrainingParams params;
  params.max_depth = max_depth;
  return params;
}

struct ExactRun {
  RegTree tree;
  std::vector<LeafRows> leaves;
};

// Each call seeds a new sampler, so two calls with equal parameters and seed start from the same
// sampling state. The reuse set is taken by value and moved into the builder, so a caller needs a
// new one for each run.
ExactRun grow_exact(const config::TrainingParams& params, const data::DMatrix& matrix, std::span<const GradPair> pairs,
                    std::span<const std::uint32_t> rows, bool skip_bounded = true, std::uint64_t seed = 1,
                    std::optional<ReuseSet> reuse = std::nullopt) {
  const SortedColumns columns = SortedColumns::from_dmatrix(matrix);
  const BuilderConfig config(params);
  ExactTreeBuilder builder(config, std::move(reuse));
  // Has to be set before build_inner, which does the growing.
  builder.skip_bounded_candidates = skip_bounded;
  ColumnSampler sampler(matrix.n_cols(), std::nullopt, seed, params.colsample_bytree, params.colsample_bylevel,
                        params.colsample_bynode);
  auto [tree, leaves] = builder.build_inner(columns, matrix, pairs, rows, sampler, true);
  return {std::move(tree), std::move(leaves)};
}

TEST(SortedColumns, AscendingValuesWithEqualValuesInRowOrder) {
  // Row-major, so column 0 is 3, 1, 3, -1 and column 1 is NaN, 2, 2, 2. The NaN gets no entry,
  // hence offsets 0, 4, 7 rather than 0, 4, 8. In column 0 the equal 3s come from rows 0 and 2 and
  // stay in that order.
  const data::DMatrix matrix =
      data::DMatrix::from_dense_vec({3.0f, NAN, 1.0f, 2.0f, 3.0f, 2.0f, -1.0f, 2.0f}, 4, 2);
  const SortedColumns sorted = SortedColumns::from_dmatrix(matrix);
  EXPECT_EQ(sorted.offsets, (std::vector<std::uint64_t>{0, 4, 7}));
  EXPECT_EQ(sorted.rows, (std::vector<std::uint32_t>{3, 1, 0, 2, 1, 2, 3}));
  EXPECT_EQ(sorted.values, (std::vector<float>{-1.0f, 1.0f, 3.0f, 3.0f, 2.0f, 2.0f, 2.0f}));
}

TEST(ExactBuilder, BoundedSkipsNeverChangeTheTree) {
  // Random data, near ties (two-level gradients), and sums near the float range.
  struct Case {
    double missing;
    int levels;
    // Multiplies gradient and hessian alike. At 1e18 a sum can reach 1e20, whose square of 1e40 is
    // past float's largest value of about 3.4e38.
    float scale;
  };
  const Case cases[] = {{0.0, 64, 1.0f}, {0.2, 8, 1.0f}, {0.1, 3, 1e18f}};
  int seed = 0;
  for (const Case& c : cases) {
    const testing::Binned data = testing::random_dense(3000, 6, ++seed, c.missing, c.levels);
    std::vector<GradPair> pairs = testing::target_pairs(data.matrix, seed);
    for (std::size_t r = 0; r < pairs.size(); ++r) {
      // Replaces the target's gradients with just 1 and -1, so that many candidates come out with
      // almost the same gain.
      if (c.levels == 8) pairs[r].grad = r % 3 == 0 ? 1.0f : -1.0f;
      pairs[r].grad *= c.scale;
      pairs[r].hess *= c.scale;
    }
    config::TrainingParams params = depth_params(6);
    const std::vector<std::uint32_t> rows = testing::all_rows(3000);
    const ExactRun bounded = grow_exact(params, data.matrix, pairs, rows, true);
    const ExactRun exhaustive = grow_exact(params, data.matrix, pairs, rows, false);
    // A full tree of depth 2 has 7 nodes, so more than that means the comparison covers splits at
    // several depths, not a trivial tree.
    EXPECT_GT(bounded.tree.num_nodes(), 7u) << seed;
    EXPECT_EQ(bounded.tree, exhaustive.tree) << seed;
  }
}

TEST(ExactBuilder, AdjacentFloatsSplitAtTheUpperValue) {
  // No float lies between a and b: the threshold is b, in both scan directions
  // (without missing values only the descending scan runs).
  const float a = 1.0f;
  // The midpoint of a and b rounds to a, and a threshold of a would send the a rows right as well,
  // since only values below the threshold go left.
  const float b = std::nextafter(a, 2.0f);
  for (const bool with_missing : {false, true}) {
    std::vector<float> values{a, a, a, b, b, b};
    std::vector<GradPair> pairs{{-1, 1}, {-1, 1}, {-1, 1}, {1, 1}, {1, 1}, {1, 1}};
    if (with_missing) {
      values.push_back(NAN);
      // The gradient has the sign of the b rows. Joined to them, the sums are -3 against 8; joined
      // to the a rows they would be 2 against 3, a far weaker split.
      pairs.push_back({5.0f, 1.0f});
    }
    const data::DMatrix matrix = data::DMatrix::from_dense_vec(values, values.size(), 1);
    const ExactRun run = grow_exact(depth_params(1), matrix, pairs, testing::all_rows(values.size()));
    ASSERT_EQ(run.tree.num_nodes(), 3u) << with_missing;
    const Node& root = run.tree.nodes[0];
    EXPECT_EQ(root.split_cond, b);
    // Without missing rows the split comes from the descending scan and sends
    // missing values left; with them the missing rows join the b side.
    EXPECT_EQ(root.default_left, !with_missing);
    EXPECT_EQ(testing::leaf_of(run.tree, matrix, 0), static_cast<std::size_t>(root.left));
    EXPECT_EQ(testing::leaf_of(run.tree, matrix, 3), static_cast<std::size_t>(root.right));
  }
}

TEST(ExactBuilder, ConstantColumnOffersOnlyPresentAgainstMissing) {
  const std::vector<float> values{2.0f, 2.0f, 2.0f, NAN, NAN};
  const std::vector<GradPair> pairs{{-1, 1}, {-1, 1}, {-1, 1}, {1, 1}, {1, 1}};
  const data::DMatrix matrix = data::DMatrix::from_dense_vec(values, 5, 1);
  // Growth is unlimited, yet stops at three nodes: one child holds only missing rows and the other
  // only equal values.
  const ExactRun run = grow_exact(depth_params(0), matrix, pairs, testing::all_rows(5));
  // Only the descending scan runs on a constant column: its last candidate
  // sends the missing rows left, below every present value.
  ASSERT_EQ(run.tree.num_nodes(), 3u);
  EXPECT_TRUE(run.tree.nodes[0].default_left);
  // The present rows must fail the "below threshold" test to go right, away from the missing ones.
  EXPECT_LT(run.tree.nodes[0].split_cond, 2.0f);

  const data::DMatrix full = data::DMatrix::from_dense_vec({2.0f, 2.0f, 2.0f}, 3, 1);
  // With no missing rows and one distinct value, any split would leave a side empty, so the root
  // stays a leaf. Only the first three pairs are listed.
  EXPECT_EQ(grow_exact(depth_params(0), full, pairs, testing::all_rows(3)).tree.num_nodes(), 1u);
}

TEST(ExactBuilder, EmptyRowListAndDepthLimits) {
  const testing::Binned data = testing::random_dense(500, 4, 2);
  const std::vector<GradPair> pairs = testing::target_pairs(data.matrix, 2);
  const ExactRun empty = grow_exact(depth_params(6), data.matrix, pairs, {});
  EXPECT_EQ(empty.tree.num_nodes(), 1u);
  EXPECT_EQ(empty.tree.nodes[0].leaf_value, 0.0f);
  // The lone root leaf has no entry at all, not one with an empty row list.
  EXPECT_TRUE(empty.leaves.empty());
  EXPECT_EQ(grow_exact(depth_params(1), data.matrix, pairs, testing::all_rows(500)).tree.num_nodes(), 3u);
  const ExactRun unlimited = grow_exact(depth_params(0), data.matrix, pairs, testing::all_rows(500));
  // A full tree of depth 6 has 127 nodes.
  EXPECT_GT(unlimited.tree.num_nodes(), 127u);
  // Leaf rows: every listed row once, in the leaf it reaches, ascending.
  std::size_t total = 0;
  for (const LeafRows& leaf : unlimited.leaves) {
    EXPECT_TRUE(std::is_sorted(leaf.rows.begin(), leaf.rows.end()));
    for (const std::uint32_t row : leaf.rows) EXPECT_EQ(testing::leaf_of(unlimited.tree, data.matrix, row), leaf.node);
    total += leaf.rows.size();
  }
  EXPECT_EQ(total, 500u);
}

TEST(ExactBuilder, ThreadCountDoesNotChangeTheTree) {
  // Above the row and cell thresholds; a duplicated feature makes equal gains
  // that the lower feature must win across parallel chunks.
  testing::Binned data = testing::random_dense(6000, 12, 17, 0.1);
  std::vector<float> values(6000 * 13);
  for (std::size_t r = 0; r < 6000; ++r) {
    for (std::size_t f = 0; f < 12; ++f) values[r * 13 + f] = data.matrix.get(r, f).value_or(NAN);
    // Column 12 copies column 0, missing values included.
    values[r * 13 + 12] = values[r * 13];
  }
  const data::DMatrix matrix = data::DMatrix::from_dense_vec(std::move(values), 6000, 13);
  const std::vector<GradPair> pairs = testing::target_pairs(matrix, 5);
  const std::vector<std::uint32_t> rows = testing::all_rows(6000);
  for (const double colsample : {1.0, 0.8}) {
    config::TrainingParams params = depth_params(6);
    params.colsample_bynode = colsample;
    const ExactRun one = parallel::with_threads(1, [&] { return grow_exact(params, matrix, pairs, rows); });
    const ExactRun eight = parallel::with_threads(8, [&] { return grow_exact(params, matrix, pairs, rows); });
    EXPECT_EQ(one.tree, eight.tree);
    EXPECT_EQ(one.leaves, eight.leaves);
    // With column sampling a node may draw feature 12 without feature 0, and 12 may then rightly
    // win.
    if (colsample == 1.0) {
      for (const Node& node : one.tree.nodes) EXPECT_NE(node.split_feature, 12u);
    }
  }
}

TEST(ExactBuilder, ReusedThresholdsAreNotPenalised) {
  // Two identical columns: without penalties the lower feature wins the tie;
  // when an earlier tree split feature 1 at the same threshold, only feature 0
  // pays the new-threshold penalty and feature 1 wins.
  const testing::Binned data = testing::random_dense(400, 1, 3);
  std::vector<float> values;
  for (std::size_t r = 0; r < 400; ++r) {
    const float v = data.matrix.get(r, 0).value_or(NAN);
    values.insert(values.end(), {v, v});
  }
  const data::DMatrix matrix = data::DMatrix::from_dense_vec(std::move(values), 400, 2);
  const std::vector<GradPair> pairs = testing::target_pairs(matrix, 3);
  const std::vector<std::uint32_t> rows = testing::all_rows(400);
  const ExactRun plain = grow_exact(depth_params(1), matrix, pairs, rows);
  ASSERT_EQ(plain.tree.num_nodes(), 3u);
  EXPECT_EQ(plain.tree.nodes[0].split_feature, 0u);

  // Both features were used before; only feature 1 at this threshold.
  RegTree earlier;
  // The root split creates node 1, which the next line expands, so the order matters. The -100
  // marks feature 0 as used, but at a threshold other than the plain run's.
  earlier.expand(0, SplitSpec::numeric(0, true, -100.0f), 0.0f, 1.0f, 0.0f, 1.0f);
  earlier.expand(1, SplitSpec::numeric(1, true, plain.tree.nodes[0].split_cond), 0.0f, 1.0f, 0.0f, 1.0f);
  std::optional<ReuseSet> reuse = ReuseSet::from_params(2, std::span<const RegTree>(&earlier, 1), 1.0, 0.5);
  ASSERT_TRUE(reuse);
  const ExactRun penalised = grow_exact(depth_params(1), matrix, pairs, rows, true, 1, std::move(reuse));
  EXPECT_EQ(penalised.tree.nodes[0].split_feature, 1u);
  EXPECT_EQ(penalised.tree.nodes[0].split_cond, plain.tree.nodes[0].split_cond);
}

}  // namespace
}  // namespace lorvane::tree::builder
