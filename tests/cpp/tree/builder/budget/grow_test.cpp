#include "tree/builder/budget/grow.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"
#include "rng.h"
#include "thrown.h"
#include "tree/builder/growth_fixture.h"

namespace lorvane::tree::builder::budget {
namespace {

using testing::Binned;

// Every row appears in exactly one leaf range, and each range's rows reach
// that leaf.
void expect_leaf_ranges_cover_rows(const GrownTree& grown, const data::DMatrix& matrix) {
  std::vector<int> seen(matrix.n_rows(), 0);
  for (const LeafRange& leaf : grown.leaves) {
    ASSERT_TRUE(grown.tree.nodes[leaf.node].is_leaf());
    for (std::uint64_t i = leaf.begin; i < leaf.end; ++i) {
      const std::uint32_t row = grown.rows[i];
      ++seen[row];
      EXPECT_EQ(testing::leaf_of(grown.tree, matrix, row), leaf.node);
    }
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

TEST(BudgetGrow, ApplyAddsOneLeafValuePerRow) {
  const Binned data = testing::random_dense(3000, 5, 11, 0.1);
  const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 3);
  NodeCtx ctx;
  ctx.learning_rate = 0.3f;
  const GrownTree grown = grow(data.index, pairs, ctx);
  EXPECT_EQ(grown.stop, StopReason::Exhausted);
  EXPECT_GT(grown.tree.num_nodes(), 7u);
  EXPECT_EQ(grown.children.size(), grown.tree.num_nodes() - 1);
  expect_leaf_ranges_cover_rows(grown, data.matrix);
  std::vector<float> margins(data.matrix.n_rows(), 0.25f);
  grown.apply(margins);
  for (std::size_t row = 0; row < margins.size(); ++row) {
    ASSERT_EQ(margins[row], 0.25f + grown.tree.predict_row(data.matrix, row)) << row;
  }
  // Child records: the split's ratio shared by both children, row counts that
  // add up to the parent's.
  for (std::size_t k = 0; k < grown.children.size(); k += 2) {
    EXPECT_EQ(grown.children[k].ratio, grown.children[k + 1].ratio);
  }
  EXPECT_EQ(grown.children[0].rows + grown.children[1].rows, data.matrix.n_rows());
  std::vector<float> short_margins(10);
  EXPECT_THROW(grown.apply(short_margins), InternalError);
}

TEST(BudgetGrow, LeafWithoutCandidateStaysALeaf) {
  const Binned data = testing::dense(std::vector<float>(50, 1.0f), 50, 1);
  std::vector<objective::GradPair> pairs(50, {-1.0f, 1.0f});
  NodeCtx ctx;
  ctx.learning_rate = 0.5f;
  const GrownTree grown = grow(data.index, pairs, ctx);
  EXPECT_EQ(grown.tree.num_nodes(), 1u);
  EXPECT_EQ(grown.stop, StopReason::Exhausted);
  ASSERT_EQ(grown.leaves.size(), 1u);
  EXPECT_EQ(grown.leaves[0], (LeafRange{0, 0, 50}));
  EXPECT_EQ(grown.tree.nodes[0].leaf_value, 0.5f * static_cast<float>(50.0 / (50.0 + kHessEpsilon)));
  EXPECT_EQ(grown.tree.nodes[0].sum_hess, 50.0f);
}

TEST(BudgetGrow, SmallRootSplitsThroughTheFallback) {
  // Two rows with opposite gradients: no fold holds both sides and the
  // root's gradient sum is 0, so the fold ratio is undefined.
  const Binned data = testing::dense({0.0f, 1.0f}, 2, 1);
  const std::vector<objective::GradPair> pairs{{1.0f, 1.0f}, {-1.0f, 1.0f}};
  const GrownTree grown = grow(data.index, pairs, NodeCtx{});
  ASSERT_EQ(grown.tree.num_nodes(), 3u);
  ASSERT_EQ(grown.children.size(), 2u);
  EXPECT_EQ(grown.children[0].ratio, 1.0);
  const double left_weight = -1.0 / (1.0 + kHessEpsilon);
  for (const double w : grown.children[0].fold_weights) EXPECT_EQ(w, left_weight);
  EXPECT_EQ(grown.children[1].rows, 1u);
  EXPECT_EQ(grown.tree.nodes[1].leaf_value, static_cast<float>(left_weight));
}

TEST(BudgetGrow, LimitStopsAfterTheFirstChargedSplit) {
  const Binned data = testing::random_dense(2000, 4, 5);
  const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 9);
  NodeCtx ctx;
  ctx.learning_rate = 0.1f;
  ctx.limit_enabled = true;
  ctx.limit = 0.0;
  ctx.decrement = [](std::uint32_t, float value) { return static_cast<double>(std::abs(value)); };
  const GrownTree grown = grow(data.index, pairs, ctx);
  EXPECT_EQ(grown.stop, StopReason::LimitReached);
  EXPECT_EQ(grown.tree.num_nodes(), 3u);
  EXPECT_EQ(grown.leaves.size(), 2u);
  expect_leaf_ranges_cover_rows(grown, data.matrix);

  // A limit never reached leaves growth to the search.
  ctx.limit = 1e30;
  const GrownTree unlimited = grow(data.index, pairs, ctx);
  EXPECT_EQ(unlimited.stop, StopReason::Exhausted);
  EXPECT_EQ(unlimited.tree, grow(data.index, pairs, NodeCtx{.decrement = {}, .learning_rate = 0.1f}).tree);
}

TEST(BudgetGrow, RootThatA32BitModelCannotHoldIsRefused) {
  const Binned data = testing::random_dense(4, 1, 1);
  const std::vector<std::vector<objective::GradPair>> cases{
      std::vector<objective::GradPair>(4, {1.0f, 3e38f}),   // hessian sum past the 32-bit range
      std::vector<objective::GradPair>(4, {3e38f, 1e-30f}), // value past it
  };
  for (const auto& pairs : cases) {
    EXPECT_EQ(thrown_display(ErrorKind::BadModelFormat, [&] { grow(data.index, pairs, NodeCtx{}); }),
              "model format error: training produced an invalid model: the root's Hessian sum or leaf value is not a finite f32 "
              "(extreme labels or sample weights)");
  }
}

TEST(BudgetGrow, ThreadCountDoesNotChangeTheTree) {
  // Dense and sparse layouts, leaves above the parallel threshold, a limit
  // switch that charges rows in parallel chunks.
  for (const double missing : {0.0, 0.2}) {
    const Binned data = testing::random_dense(20000, 6, 21, missing);
    const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 4, 2.0);
    NodeCtx ctx;
    ctx.learning_rate = 0.3f;
    ctx.limit_enabled = true;
    ctx.limit = 1e30;
    ctx.decrement = [&](std::uint32_t row, float value) {
      return static_cast<double>(value) * static_cast<double>(pairs[row].grad);
    };
    const GrownTree one = parallel::with_threads(1, [&] { return grow(data.index, pairs, ctx); });
    const GrownTree eight = parallel::with_threads(8, [&] { return grow(data.index, pairs, ctx); });
    EXPECT_GT(one.tree.num_nodes(), 15u);
    EXPECT_EQ(one.tree, eight.tree);
    EXPECT_EQ(one.rows, eight.rows);
    EXPECT_EQ(one.children, eight.children);
    EXPECT_EQ(one.leaves, eight.leaves);
  }
}

TEST(BudgetGrow, TreesStopAtTheNodeCap) {
  // An additive target over three 256-level features: a single tree keeps
  // finding held-out gains until the cap.
  const std::size_t n = 200000;
  Rng rng(5);
  std::vector<float> values(n * 3);
  std::vector<double> effect(3 * 256);
  for (double& e : effect) e = rng.next_f64() * 4.0 - 2.0;
  std::vector<objective::GradPair> pairs(n);
  for (std::size_t r = 0; r < n; ++r) {
    double y = 0.0;
    for (std::size_t f = 0; f < 3; ++f) {
      const std::uint64_t level = rng.below(256);
      values[r * 3 + f] = static_cast<float>(level);
      y += effect[f * 256 + level];
    }
    pairs[r] = {static_cast<float>(-y), 1.0f};
  }
  const Binned data = testing::dense(std::move(values), n, 3);
  const GrownTree grown = grow(data.index, pairs, NodeCtx{});
  EXPECT_EQ(grown.stop, StopReason::NodeCap);
  EXPECT_EQ(grown.tree.num_nodes(), kMaxNodes);
  EXPECT_EQ(grown.leaves.size(), (kMaxNodes + 1) / 2);  // open leaves are listed too
  std::vector<float> margins(n, 0.0f);
  grown.apply(margins);
  for (const std::size_t row : {std::size_t{0}, n / 3, n - 1}) {
    EXPECT_EQ(margins[row], grown.tree.predict_row(data.matrix, row));
  }
}

TEST(BudgetGrow, SplitWithTheMissingValuesOnThePrefixSideListsTheOtherCategories) {
  // Category 0 and the missing values pull one way, categories 2 and 3 the
  // other, by equal sums: the root's best candidate puts the missing values
  // with the scanned prefix {0}, and both children score the same. Each child
  // then splits on the numeric feature; the limit ends growth after the first
  // of them.
  const std::size_t n = 400;
  const float categories[] = {0.0f, NAN, 2.0f, 3.0f};
  std::vector<float> values(n * 2);
  std::vector<objective::GradPair> pairs(n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t pattern = r % 8;
    const bool prefix_side = pattern < 4;
    const float numeric = static_cast<float>(pattern % 2);
    values[r * 2] = categories[pattern / 2];
    values[r * 2 + 1] = numeric;
    pairs[r] = {(prefix_side ? -1.0f : 1.0f) + (numeric - 0.5f), 1.0f};
  }
  const std::uint8_t types[] = {1, 0};
  const Binned data = testing::bin(data::DMatrix::from_dense_vec(std::move(values), n, 2).with_feature_types(types));
  NodeCtx ctx;
  ctx.limit_enabled = true;
  ctx.limit = 0.0;
  // The root's children (values +-1) charge nothing, their children do.
  ctx.decrement = [](std::uint32_t, float value) { return std::abs(value) == 1.0f ? 0.0 : 1.0; };
  const GrownTree grown = grow(data.index, pairs, ctx);
  ASSERT_EQ(grown.stop, StopReason::LimitReached);
  ASSERT_EQ(grown.tree.num_nodes(), 5u);

  // The root lists the other categories, with the missing values right.
  const Node& root = grown.tree.nodes[0];
  ASSERT_TRUE(root.is_categorical);
  EXPECT_EQ(std::vector<std::uint32_t>(grown.tree.categories.begin() + root.cat_begin,
                                       grown.tree.categories.begin() + root.cat_end),
            (std::vector<std::uint32_t>{2, 3}));
  EXPECT_FALSE(root.default_left);
  EXPECT_EQ(grown.tree.nodes[1].leaf_value, -1.0f);
  EXPECT_EQ(grown.tree.nodes[2].leaf_value, 1.0f);
  // Categories no row held (1 between the seen ones, 9 beyond them) follow the
  // missing values at every node.
  const float numeric_value = 0.0f;
  for (const float unseen : {1.0f, 9.0f, 4294967040.0f}) {
    const float row_values[] = {unseen, numeric_value};
    const float missing_values[] = {NAN, numeric_value};
    const data::DMatrix row = data::DMatrix::from_dense_vec({std::begin(row_values), std::end(row_values)}, 1, 2);
    const data::DMatrix missing =
        data::DMatrix::from_dense_vec({std::begin(missing_values), std::end(missing_values)}, 1, 2);
    EXPECT_EQ(testing::leaf_of(grown.tree, row, 0), testing::leaf_of(grown.tree, missing, 0)) << unseen;
  }
  // The prefix side is still taken first: it is charged and recorded first
  // and, on equal scores, split first.
  EXPECT_FALSE(grown.tree.nodes[2].is_leaf());
  EXPECT_TRUE(grown.tree.nodes[1].is_leaf());
  ASSERT_EQ(grown.children.size(), 4u);
  for (const double weight : grown.children[0].fold_weights) EXPECT_GT(weight, 0.0);
  for (const double weight : grown.children[1].fold_weights) EXPECT_LT(weight, 0.0);
  expect_leaf_ranges_cover_rows(grown, data.matrix);
}

}  // namespace
}  // namespace lorvane::tree::builder::budget
