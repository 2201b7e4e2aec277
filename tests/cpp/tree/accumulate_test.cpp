#include "tree/accumulate.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "parallel.h"
#include "rng.h"
#include "tree/random_trees.h"

namespace lorvane::tree {
namespace {

using testing::kInf;
using testing::kNaN;

// A one-leaf tree answering `value`.
RegTree constant(float value) {
  RegTree tree;
  tree.nodes[0].leaf_value = value;
  return tree;
}

// The accumulation written out with `predict_row`, row after row.
std::vector<float> reference(const ForestTrees& forest, std::size_t begin, std::size_t end, const data::DMatrix& data,
                             std::vector<float> margins, std::size_t k, TreeWeighting weighting,
                             std::span<const std::uint8_t> dropped = {}) {
  for (std::size_t r = 0; r < data.n_rows(); ++r) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i < dropped.size() && dropped[i] != 0) continue;
      const float w = weighting == TreeWeighting::Model ? forest.weight(i) : 1.0f;
      const float product = w * forest.trees[i].predict_row(data, r);
      float& m = margins[r * k + forest.output_group(i)];
      m = product + m;
    }
  }
  return margins;
}

std::vector<std::uint32_t> bit_patterns(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

TEST(Accumulate, WeightsGroupsAndOrder) {
  // Seven constant trees, k = 3, two trees per group: trees 0-1 add to group 0,
  // 2-3 to group 1, 4-5 to group 2, 6 to group 0 again.
  std::vector<RegTree> trees;
  for (int i = 0; i < 7; ++i) trees.push_back(constant(static_cast<float>(1 << i)));
  const std::vector<float> weights = {0.5f, 2.0f, 1.0f, 1.0f, 1.0f, 1.0f, 3.0f};
  const data::DMatrix data = data::DMatrix::from_dense_vec({0.0f, 0.0f}, 2, 1);
  ForestTrees forest{trees, std::nullopt, 2, 3};

  std::vector<float> margins = {10, 20, 30, 40, 50, 60};
  accumulate_forest(forest, 0, 7, data, margins, 3, TreeWeighting::Model);
  EXPECT_EQ(margins, (std::vector<float>{10 + 1 + 2 + 64, 20 + 4 + 8, 30 + 16 + 32, 40 + 1 + 2 + 64, 50 + 12, 60 + 48}));

  forest.tree_weights = weights;
  margins = {0, 0, 0, 0, 0, 0};
  accumulate_forest(forest, 0, 7, data, margins, 3, TreeWeighting::Model);
  EXPECT_EQ(margins[0], 0.5f * 1 + 2.0f * 2 + 3.0f * 64);
  // Model shrinkage adds plain outputs whatever the weights.
  margins = {0, 0, 0, 0, 0, 0};
  accumulate_forest(forest, 0, 7, data, margins, 3, TreeWeighting::Unweighted);
  EXPECT_EQ(margins[0], 1.0f + 2.0f + 64.0f);

  // A sub-range keeps the trees' model indices for weights and groups; an empty
  // range changes nothing.
  margins = {0, 0, 0, 0, 0, 0};
  accumulate_forest(forest, 1, 3, data, margins, 3, TreeWeighting::Model);
  EXPECT_EQ(margins, (std::vector<float>{4, 4, 0, 4, 4, 0}));
  accumulate_forest(forest, 3, 3, data, margins, 3, TreeWeighting::Model);
  EXPECT_EQ(margins, (std::vector<float>{4, 4, 0, 4, 4, 0}));

  // Trees in index order, each sum rounded: 1 + 2^-24 rounds back to 1 twice,
  // where adding the two small outputs first would give 1 + 2^-23.
  std::vector<RegTree> small = {constant(1.0f), constant(0x1p-24f), constant(0x1p-24f)};
  ForestTrees ordered{small, std::nullopt, 1, 1};
  std::vector<float> one = {0.0f, 0.0f};
  accumulate_forest(ordered, 0, 3, data, one, 1, TreeWeighting::Model);
  EXPECT_EQ(one[0], 1.0f);

  // A vector-leaf model adds every tree to group 0.
  std::vector<RegTree> vector_trees = {constant(1.0f), constant(2.0f)};
  for (RegTree& t : vector_trees) {
    t.size_leaf_vector = 2;
    t.leaf_vectors = {7.0f, 9.0f};
  }
  ForestTrees multi{vector_trees, std::nullopt, 1, 2};
  std::vector<float> two = {0, 0, 0, 0};
  accumulate_forest(multi, 0, 2, data, two, 2, TreeWeighting::Model);
  EXPECT_EQ(two, (std::vector<float>{3, 0, 3, 0}));
}

TEST(Accumulate, DroppedTreesAreLeftOut) {
  // A linear leaf whose output overflows to +inf: 0 × inf would be NaN.
  RegTree huge;
  huge.linear = LinearLeaves{{0, 1}, {0.0}, {0}, {1e300}};
  std::vector<RegTree> trees = {constant(1.0f), huge, constant(4.0f), constant(8.0f)};
  const data::DMatrix data = data::DMatrix::from_dense_vec({1.0f, 2.0f}, 2, 1);
  ASSERT_EQ(huge.predict_row(data, 0), kInf);
  const ForestTrees forest{trees, std::nullopt, 1, 1};
  const std::vector<std::uint8_t> mask = {0, 1, 1};  // tree 3 lies past the mask: kept
  std::vector<float> margins = {0.5f, 0.5f};
  accumulate_forest(forest, 0, 4, data, margins, 1, TreeWeighting::Model, mask);
  EXPECT_EQ(margins, (std::vector<float>{9.5f, 9.5f}));
  margins = {0.5f, 0.5f};
  accumulate_forest(forest, 0, 4, data, margins, 1, TreeWeighting::Model);
  EXPECT_EQ(margins, (std::vector<float>{kInf, kInf}));
}

TEST(Accumulate, BrokenCallsAreInternalErrors) {
  std::vector<RegTree> trees = {constant(1.0f), constant(2.0f)};
  const data::DMatrix data = data::DMatrix::from_dense_vec({1.0f, 2.0f}, 2, 1);
  std::vector<float> margins(2, 0.0f);
  const std::vector<float> one_weight = {1.0f};
  EXPECT_THROW(accumulate_forest({trees, std::nullopt, 1, 1}, 0, 3, data, margins, 1, TreeWeighting::Model),
               InternalError);
  EXPECT_THROW(accumulate_forest({trees, std::nullopt, 1, 1}, 0, 2, data, margins, 0, TreeWeighting::Model),
               InternalError);
  EXPECT_THROW(accumulate_forest({trees, std::nullopt, 1, 1}, 0, 2, data, margins, 2, TreeWeighting::Model),
               InternalError);  // 2 rows of 2 margins need 4 values
  EXPECT_THROW(accumulate_forest({trees, one_weight, 1, 1}, 0, 2, data, margins, 1, TreeWeighting::Model),
               InternalError);
  EXPECT_THROW(accumulate_forest({trees, std::nullopt, 0, 1}, 0, 2, data, margins, 1, TreeWeighting::Model),
               InternalError);
  EXPECT_THROW(accumulate_forest({trees, std::nullopt, 1, 2}, 0, 2, data, margins, 1, TreeWeighting::Model),
               InternalError);  // tree 1 belongs to group 1 of one
}

// Random trees with linear leaves, categorical splits and missing cells, over
// every storage form and the row counts around the parallel threshold: equal,
// bit for bit, to the row-by-row loop of `predict_row`, with any thread count.
TEST(Accumulate, MatchesPredictRowOnRandomForests) {
  Rng rng(7);
  const testing::Shape shape{7, 2, 10, 0};
  std::vector<RegTree> trees;
  for (int t = 0; t < 12; ++t) {
    RegTree tree = testing::random_tree(rng, shape);
    if (t % 3 == 0) {
      // Linear leaves on the numeric features; internal nodes without terms.
      LinearLeaves linear;
      linear.offsets.push_back(0);
      for (const Node& node : tree.nodes) {
        linear.intercepts.push_back(node.is_leaf() ? node.leaf_value : 0.0);
        if (node.is_leaf()) {
          for (std::uint32_t f = 2 + static_cast<std::uint32_t>(rng.below(3)); f < shape.n_features; f += 2) {
            linear.features.push_back(f);
            linear.coeffs.push_back(rng.next_f64() - 0.5);
          }
        }
        linear.offsets.push_back(static_cast<std::uint32_t>(linear.features.size()));
      }
      tree.linear = std::move(linear);
    }
    trees.push_back(std::move(tree));
  }
  std::vector<float> weights;
  for (std::size_t i = 0; i < trees.size(); ++i) weights.push_back(rng.next_f32() * 2.0f);
  const ForestTrees forest{trees, weights, 2, 3};
  std::vector<std::uint8_t> mask(trees.size() - 2);
  for (auto& byte : mask) byte = rng.below(3) == 0 ? 1 : 0;

  for (std::size_t n_rows : {15, 16, 17, 300, 1023, 1024, 2100}) {
    const std::vector<float> cells = testing::random_cells(rng, shape, n_rows);
    std::vector<float> start(n_rows * 3);
    for (float& m : start) m = rng.next_f32();
    for (const data::DMatrix& data : testing::matrix_forms(rng, cells, n_rows, shape.n_features)) {
      struct Run {
        std::size_t begin, end;
        TreeWeighting weighting;
        std::span<const std::uint8_t> dropped;
      };
      const Run runs[] = {
          {0, trees.size(), TreeWeighting::Model, {}},
          {3, 9, TreeWeighting::Unweighted, {}},
          {0, trees.size(), TreeWeighting::Model, mask},
      };
      for (const Run& run : runs) {
        const std::vector<float> expected =
            reference(forest, run.begin, run.end, data, start, 3, run.weighting, run.dropped);
        for (int nthread : {1, 4}) {
          std::vector<float> margins = start;
          parallel::with_threads(nthread, [&] {
            accumulate_forest(forest, run.begin, run.end, data, margins, 3, run.weighting, run.dropped);
          });
          ASSERT_EQ(bit_patterns(margins), bit_patterns(expected))
              << n_rows << " rows, storage " << (data.is_dense() ? "dense" : "csr") << ", trees " << run.begin
              << ".." << run.end << ", " << nthread << " threads";
        }
      }
    }
  }
}

}  // namespace
}  // namespace lorvane::tree
