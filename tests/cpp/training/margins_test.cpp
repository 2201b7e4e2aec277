// Margin caches: the leaf-row update equals the walk bit for bit, for every
// kind of leaf and on both sides of the parallel threshold.
#include "training/margins.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "model/predict.h"
#include "training/training_rows.h"
#include "training/walk.h"

namespace lorvane::training {
namespace {

using namespace testing;

// Two levels on features 0 and 1; leaf values are distinct and inexact in
// binary so that every addition rounds.
tree::RegTree two_level_tree(std::size_t vector_width = 0) {
  tree::RegTree tree;
  tree.size_leaf_vector = vector_width;
  // Only widths of 2 or more get leaf vectors; narrower trees keep the array empty and use their
  // scalar leaf values. The root's vector is set up before the tree is expanded.
  if (vector_width >= 2) tree.leaf_vectors.assign(vector_width, 0.0f);
  // Expanding node 0 creates nodes 1 and 2, and the next two calls split those, so the leaves are
  // nodes 3 to 6. The order of the calls fixes this numbering, which the linear leaf tables
  // further down rely on.
  tree.expand(0, tree::SplitSpec::numeric(0, true, 4.5f), 0.0f, 0.0f, 0.0f, 0.0f);
  tree.expand(1, tree::SplitSpec::numeric(1, false, 0.25f), 0.1f, 0.0f, -0.3f, 0.0f);
  tree.expand(2, tree::SplitSpec::numeric(2, true, 20.0f), 0.7f, 0.0f, 1.3f, 0.0f);
  // Runs after the expansions so that it covers the vectors of every node, and does nothing for a
  // scalar tree.
  for (std::size_t i = 0; i < tree.leaf_vectors.size(); ++i) tree.leaf_vectors[i] = 0.01f * static_cast<float>(i + 1);
  return tree;
}

// Every leaf's rows, found by walking: what the builder reports for a tree
// grown on all rows.
std::vector<tree::builder::LeafRows> walked_leaf_rows(const tree::RegTree& tree, const data::DMatrix& data) {
  std::vector<tree::builder::LeafRows> leaves;
  // Maps a node to its position in the result, with -1 for a leaf not met yet. Leaves thus appear
  // in order of their first row, their rows ascend, and a leaf that no row reaches is absent.
  std::vector<int> slot(tree.nodes.size(), -1);
  const tree::TreeCategories categories(tree);
  for (std::size_t r = 0; r < data.n_rows(); ++r) {
    const std::size_t leaf = leaf_of_row(tree, categories, data, r);
    if (slot[leaf] < 0) {
      // The size is read before the push, so it is the index the new entry will get.
      slot[leaf] = static_cast<int>(leaves.size());
      leaves.push_back({{}, leaf});
    }
    leaves[static_cast<std::size_t>(slot[leaf])].rows.push_back(static_cast<std::uint32_t>(r));
  }
  return leaves;
}

// One leaf layout to test. The flag and the width are separate because a caller may ask for vector
// leaves on a tree that has none.
struct Kind {
  const char* name;
  bool vector_leaf;
  std::size_t width;
  bool linear;
};

// Carries no state; each instance pairs a leaf kind with a row count.
class LeafRowsEqualWalk : public ::testing::TestWithParam<std::tuple<Kind, std::size_t>> {};

TEST_P(LeafRowsEqualWalk, BitForBit) {
  const auto& [kind, n_rows] = GetParam();
  const Rows rows = make_rows(17, n_rows);
  const data::DMatrix data = matrix(rows);
  tree::RegTree tree = two_level_tree(kind.width);
  if (kind.linear) {
    // Leaves 3..6 get models over features 3 and 4; feature 2 is sometimes
    // missing, so leaf 5 falls back to its constant for those rows.
    tree::LinearLeaves linear;
    // Node i uses the features from offsets[i] up to offsets[i + 1]. Leaf 3 gets feature 3, leaf 4
    // feature 4 and leaf 5 feature 2, while leaf 6 has an empty range and only its intercept of
    // 1.1. Seven nodes need eight offsets.
    linear.offsets = {0, 0, 0, 0, 1, 2, 3, 3};
    linear.intercepts = {0, 0, 0, 0.5, -0.25, 0.125, 1.1};
    linear.features = {3, 4, 2};
    linear.coeffs = {0.3, -1.7, 0.01};
    tree.linear = linear;
  }
  const std::size_t k = 3;
  std::vector<float> start(n_rows * k);
  // Nonzero starting margins make the additions round, so a different order of operations would
  // show in the bits.
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = 0.1f * static_cast<float>(i % 13);
  std::vector<float> walked = start;
  std::vector<float> from_rows = start;
  add_tree_margins(tree, data, walked, k, kind.vector_leaf, 1);
  apply_leaf_rows(tree, walked_leaf_rows(tree, data), data, from_rows, k, kind.vector_leaf, 1);
  EXPECT_EQ(walked, from_rows);
  // Two updates that both did nothing would also agree, so the margins must have moved.
  EXPECT_NE(walked, start);
  if (!kind.vector_leaf) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      EXPECT_EQ(walked[r * k], start[r * k]);  // other groups untouched
      // A scalar tree adds one prediction per row to group 1, the group passed above, with a
      // single float addition.
      EXPECT_EQ(walked[r * k + 1], start[r * k + 1] + tree.predict_row(data, r));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LeafRowsEqualWalk,
                         ::testing::Combine(::testing::Values(Kind{"constant", false, 0, false},
                                                              Kind{"linear", false, 0, true},
                                                              Kind{"vector", true, 3, false},
                                                              Kind{"long_vector", true, 5, false},
                                                              Kind{"vector_flag_scalar", true, 0, false}),
                                            ::testing::Values(std::size_t{300}, std::size_t{20000})),
                         [](const auto& info) {
                           // Builds names such as constant_300; GoogleTest needs them unique and
                           // made of letters, digits and underscores.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(AddTreeMargins, VectorFlagWithoutVectorsAddsToColumnZeroOnly) {
  const data::DMatrix data = matrix(make_rows(3, 40));
  const tree::RegTree tree = two_level_tree(0);
  std::vector<float> margins(40 * 2, 0.0f);
  // Group 1 is passed, yet with the vector flag set and no vectors in the tree the value goes to
  // column 0.
  add_tree_margins(tree, data, margins, 2, true, 1);
  for (std::size_t r = 0; r < 40; ++r) {
    EXPECT_EQ(margins[r * 2], tree.predict_row(data, r));
    EXPECT_EQ(margins[r * 2 + 1], 0.0f);
  }
}

TEST(MarginCaches, StartFromTheModelAndScaleOnce) {
  const data::DMatrix dtrain = matrix(train_rows());
  const data::DMatrix dvalid = matrix(valid_rows());
  model::BoostedModel model(model::ModelObjective::named("reg:squarederror"));
  model.base_score = {0.5f};
  model.n_features = kFeatures;
  // A weight other than 1 makes the caches fail the comparison if they ignore tree weights when
  // they start from the model.
  model.push_tree_weighted(two_level_tree(), 0.75f);
  // The set holds a pointer to the validation matrix, which must outlive its use by the caches.
  const EvalSet evals[] = {{&dvalid, "valid"}};
  MarginCaches caches(model, dtrain, evals);
  EXPECT_EQ(caches.train_margins, model::margin_from_trees(model, dtrain, 0, 1));
  ASSERT_EQ(caches.eval_margins.size(), 1u);
  EXPECT_EQ(caches.eval_margins[0], model::margin_from_trees(model, dvalid, 0, 1));

  const std::vector<float> before = caches.train_margins;
  // A factor of 1 must leave every bit as it was.
  caches.scale(1.0);
  EXPECT_EQ(caches.train_margins, before);
  caches.scale(0.97);
  for (std::size_t i = 0; i < before.size(); ++i) {
    // The product is formed in double and rounded to float once; multiplying by a float 0.97 could
    // give other bits.
    EXPECT_EQ(caches.train_margins[i], static_cast<float>(static_cast<double>(before[i]) * 0.97));
  }

  // The evaluation set is walked even when the training margins come from
  // leaf rows.
  const tree::RegTree next = two_level_tree();
  const std::vector<float> eval_before = caches.eval_margins[0];
  // The leaf rows index the training matrix only, so they cannot be used to update the evaluation
  // margins.
  caches.add_tree(next, false, 0, std::span<const tree::builder::LeafRows>(walked_leaf_rows(next, dtrain)));
  std::vector<float> expected = eval_before;
  // The expected margins start from the already scaled cache, so the new tree is added at full
  // weight after the scaling.
  add_tree_margins(next, dvalid, expected, 1, false, 0);
  EXPECT_EQ(caches.eval_margins[0], expected);
}

}  // namespace
}  // namespace lorvane::training
