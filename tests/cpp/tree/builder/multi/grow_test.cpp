/*
 * Grows multi-target trees on random dense data and checks their node counts, leaf vectors and
 * leaf row lists. Gradient pairs come from target_pairs, pass through grow as MultiGradients, and
 * return as a tree plus the rows held by its leaves. The tests cover empty input and a single
 * split, separate pairs for splits and leaves, and equality of results between one and eight
 * threads.
 */
#include "tree/builder/multi/grow.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"
#include "rng.h"
#include "tree/builder/growth_fixture.h"

namespace lorvane::tree::builder::multi {
namespace {

using objective::GradPair;

// Squared-error pairs of `width` targets at margin 0 for targets built from the
// first features.
std::vector<GradPair> target_pairs(const data::DMatrix& m, std::size_t width, std::uint64_t seed) {
  Rng rng(seed);
  // Pairs are laid out row by row: with width 3, target 1 of row 2 sits at index 2 * 3 + 1 = 7.
  std::vector<GradPair> pairs(m.n_rows() * width);
  for (std::size_t r = 0; r < m.n_rows(); ++r) {
    // A missing feature counts as 0.5, so a row lacking both features still gets a finite target.
    const double a = m.get(r, 0).value_or(0.5f);
    const double b = m.get(r, 1).value_or(0.5f);
    for (std::size_t t = 0; t < width; ++t) {
      const double y = (t % 2 == 0 ? a - b : std::sin(6.0 * a) + b) * static_cast<double>(t + 1) + 0.3 * rng.next_f64();
      // At margin 0 the squared-error gradient, margin minus y, is just -y, and the hessian is 1.
      pairs[r * width + t] = {static_cast<float>(-y), 1.0f};
    }
  }
  return pairs;
}

std::pair<RegTree, std::vector<LeafRows>> grow(const config::TrainingParams& params, const data::GHistIndex& index,
                                               const MultiGradients& gradients, std::span<const std::uint32_t> rows) {
  const BuilderConfig config(params);
  // The sampler is built afresh from the same arguments on each call, so no sampling state carries
  // over from one grow to the next; the thread-count comparison relies on this.
  ColumnSampler sampler(index.n_features, std::nullopt, 3, params.colsample_bytree, params.colsample_bylevel,
                        params.colsample_bynode);
  return MultiTreeBuilder(config).build(index, gradients, rows, sampler);
}

TEST(MultiTreeBuilder, EmptyRowsAndDepthOne) {
  const testing::Binned data = testing::random_dense(300, 3, 1);
  const std::vector<GradPair> pairs = target_pairs(data.matrix, 3, 1);
  config::TrainingParams params;
  params.max_depth = 1;
  const MultiGradients gradients{pairs, 3, std::nullopt, 3};
  // With no rows the root stays the only node and its vector is three zeros, one per target.
  const auto [empty, no_leaves] = grow(params, data.index, gradients, {});
  EXPECT_EQ(empty.num_nodes(), 1u);
  EXPECT_EQ(empty.leaf_vectors, (std::vector<float>{0.0f, 0.0f, 0.0f}));
  const auto [stump, leaves] = grow(params, data.index, gradients, testing::all_rows(300));
  ASSERT_EQ(stump.num_nodes(), 3u);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].node, 1u);
  EXPECT_EQ(leaves[0].rows.size() + leaves[1].rows.size(), 300u);
  // The first three floats belong to node 0, which was split and so carries no leaf output.
  for (const float v : std::span<const float>(stump.leaf_vectors).first(3)) EXPECT_EQ(v, 0.0f);
}

TEST(MultiTreeBuilder, LeafPairsGiveLeafVectorsWithoutBounds) {
  // Width-1 split pairs, width-2 leaf pairs; a monotone constraint bounds the
  // split weights but not the leaf vectors.
  const testing::Binned data = testing::random_dense(2000, 3, 4, 0.1);
  const std::vector<GradPair> split = target_pairs(data.matrix, 1, 2);
  const std::vector<GradPair> leaf = target_pairs(data.matrix, 2, 7);
  config::TrainingParams params;
  params.max_depth = 4;
  params.monotone_constraints = {config::Monotone::Increasing};
  const auto [tree, leaves] = grow(params, data.index, {split, 1, leaf, 2}, testing::all_rows(2000));
  EXPECT_EQ(tree.size_leaf_vector, 2u);
  EXPECT_GT(leaves.size(), 4u);
  for (const LeafRows& entry : leaves) {
    double grad[2] = {0, 0};
    double hess[2] = {0, 0};
    for (const std::uint32_t row : entry.rows) {
      EXPECT_EQ(testing::leaf_of(tree, data.matrix, row), entry.node);
      for (int j = 0; j < 2; ++j) {
        grad[j] += leaf[row * 2 + j].grad;
        hess[j] += leaf[row * 2 + j].hess;
      }
    }
    for (int j = 0; j < 2; ++j) {
      // The 1.0 is the L2 term added to the hessian: sums of -6 and 2 give 6 / 3 = 2. The
      // comparison is exact, so the sums stay in double and are narrowed once, after the division.
      EXPECT_EQ(tree.leaf_vectors[entry.node * 2 + j], static_cast<float>(-grad[j] / (hess[j] + 1.0)));
    }
  }
}

TEST(MultiTreeBuilder, ThreadCountDoesNotChangeTheTree) {
  // Above the per-feature histogram (65,536 cells) and search (16,384 rows)
  // thresholds, depthwise and loss-guided.
  const testing::Binned data = testing::random_dense(20000, 5, 8);
  const std::vector<GradPair> pairs = target_pairs(data.matrix, 3, 8);
  for (const config::GrowPolicy policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
    config::TrainingParams params;
    params.max_depth = 6;
    params.max_leaves = policy == config::GrowPolicy::Lossguide ? 20 : 0;
    params.grow_policy = policy;
    // Sampling columns per node makes the result depend on the sampler's draws too, so these must
    // also agree between thread counts.
    params.colsample_bynode = 0.8;
    const MultiGradients gradients{pairs, 3, std::nullopt, 3};
    const std::vector<std::uint32_t> rows = testing::all_rows(20000);
    const auto one = parallel::with_threads(1, [&] { return grow(params, data.index, gradients, rows); });
    const auto eight = parallel::with_threads(8, [&] { return grow(params, data.index, gradients, rows); });
    // Guards against a trivial pass, since two tiny trees could match without much work being
    // divided.
    EXPECT_GT(one.first.num_nodes(), 15u);
    EXPECT_EQ(one.first, eight.first);
    EXPECT_EQ(one.second, eight.second);
  }
}

}  // namespace
}  // namespace lorvane::tree::builder::multi
