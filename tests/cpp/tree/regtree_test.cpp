/*
 * Checks the regression tree itself: routing at one node, walking rows to a leaf, growing by
 * `expand`, scaling, validation and cloning. Most tests start from one five-node tree with a
 * numeric and a categorical split, or grow a small tree of their own, and then edit its public
 * fields to reach states that `expand` would not produce. Prediction and validation are tested
 * apart: a broken tree makes `is_valid_for_features` return false, while walking into the broken
 * part throws an internal error. Expected floats are compared exactly, not within a tolerance.
 */
#include "tree/regtree.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/dmatrix.h"
#include "error.h"

namespace lorvane::tree {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Comparing bit patterns is stricter than comparing floats, which treats 0.0 and -0.0 as equal.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Root split on feature 0 at 0.5 (missing left), its right child split on
// categorical feature 1 with ids [3, 7] (missing right).
RegTree two_split_tree() {
  RegTree tree;
  // The root value 9 is kept after the split, so a walk that stopped too early would show up as 9
  // instead of a leaf's value.
  tree.nodes[0].leaf_value = 9.0f;
  // Creates nodes 1 and 2 with values 1 and 3. The next call splits node 2 and appends nodes 3 and
  // 4 with values 5 and 7, so the leaves are 1, 3 and 4.
  tree.expand(0, SplitSpec::numeric(0, true, 0.5f), 1.0f, 2.0f, 3.0f, 4.0f);
  const std::uint32_t ids[] = {3, 7};
  tree.expand(2, SplitSpec::categorical(1, false, ids), 5.0f, 6.0f, 7.0f, 8.0f);
  return tree;
}

TEST(RegTreeRouting, NumericAndCategoricalRules) {
  const RegTree tree = two_split_tree();
  // The cases hold pointers to these nodes. That works because the tree is not grown in this test;
  // appending nodes could move them in memory.
  const Node& numeric = tree.nodes[0];
  const Node& categorical = tree.nodes[2];
  struct Case {
    const Node* node;
    std::optional<float> value;
    bool left;
  };
  const Case cases[] = {
      {&numeric, 0.49f, true},
      {&numeric, 0.5f, false},  // equal goes right
      {&numeric, std::nullopt, true},
      {&numeric, kNaN, false},  // a present NaN goes right
      {&numeric, -kInf, true},
      {&categorical, 3.9f, true},  // id 3
      {&categorical, 7.0f, true},
      {&categorical, 8.0f, false},
      {&categorical, -2.0f, false},  // id 0, not listed
      {&categorical, kNaN, false},   // id 0
      {&categorical, 1e10f, false},  // id 2^32 - 1
      {&categorical, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(goes_left(tree.categories, *c.node, c.value), c.left)
        << (c.node == &numeric ? "numeric " : "categorical ") << (c.value ? std::to_string(*c.value) : "missing");
  }

  // Listing 0 and 2^32 - 1: -0.0, a present NaN and huge values are listed
  // ids; a value below zero is no category and goes right with the unlisted.
  Node node = categorical;
  // `goes_left` takes the id list separately from the node, so a copied node with the range [0, 2)
  // can be tested against another list. With id 0 listed, -2.0 must still go right, although
  // `category_id` alone would map it to 0.
  const std::vector<std::uint32_t> extremes = {0, UINT32_MAX};
  node.cat_begin = 0;
  node.cat_end = 2;
  EXPECT_FALSE(goes_left(extremes, node, -2.0f));
  EXPECT_FALSE(goes_left(extremes, node, -0.5f));
  EXPECT_FALSE(goes_left(extremes, node, -kInf));
  EXPECT_TRUE(goes_left(extremes, node, -0.0f));
  EXPECT_TRUE(goes_left(extremes, node, kNaN));
  EXPECT_TRUE(goes_left(extremes, node, 1e10f));
  EXPECT_TRUE(goes_left(extremes, node, 0.9f));
  EXPECT_FALSE(goes_left(extremes, node, 1.0f));
}

TEST(RegTreeRouting, CategoryIds) {
  // The conversion truncates toward zero and clamps to the id range, so 3.9 becomes 3 and anything
  // from 2^32 up becomes the largest id. The sign is lost here: -0.5 gives 0, just as 0.0 does,
  // and `goes_left` has to tell them apart.
  EXPECT_EQ(category_id(3.9f), 3u);
  EXPECT_EQ(category_id(-0.5f), 0u);
  EXPECT_EQ(category_id(-kInf), 0u);
  EXPECT_EQ(category_id(kNaN), 0u);
  EXPECT_EQ(category_id(4294967040.0f), 4294967040u);  // the largest float below 2^32
  EXPECT_EQ(category_id(4294967296.0f), UINT32_MAX);
  EXPECT_EQ(category_id(kInf), UINT32_MAX);
}

TEST(RegTreePredict, WalksRowsOfEveryStorage) {
  const RegTree tree = two_split_tree();
  // Columns: numeric, categorical. Rows: left leaf, categorical left, right,
  // missing numeric (left), missing category (right), category 3.9.
  const std::vector<float> cells = {0.1f, 0.0f, 0.7f, 7.0f, 0.7f, 4.0f, kNaN, 3.0f, 0.5f, kNaN, 0.6f, 3.9f};
  // For example, row 1 holds 0.7 and 7: 0.7 is not below 0.5, so it goes right to node 2, where id
  // 7 is listed, and ends in node 3 with 5. Row 4 holds exactly 0.5, goes right too, and its
  // missing category then leads to node 4 with 7.
  const float expected[] = {1.0f, 5.0f, 7.0f, 1.0f, 7.0f, 5.0f};
  const data::DMatrix dense = data::DMatrix::from_dense_vec(cells, 6, 2);
  // The same cells with missing ones left out: rows 3 and 4 store one entry each. Columns within a
  // row are partly in descending order, so lookup must not rely on sorted columns.
  const data::DMatrix csr = data::DMatrix::from_csr({0, 2, 4, 6, 7, 8, 10}, {1, 0, 0, 1, 0, 1, 1, 0, 1, 0},
                                                    {0.0f, 0.1f, 0.7f, 7.0f, 0.7f, 4.0f, 3.0f, 0.5f, 3.9f, 0.6f}, 2);
  for (std::size_t row = 0; row < 6; ++row) {
    EXPECT_EQ(tree.predict_row(dense, row), expected[row]) << row;
    EXPECT_EQ(tree.predict_row(csr, row), expected[row]) << row;
  }
  // Rows and columns out of range read as missing.
  EXPECT_EQ(tree.predict_row(dense, 99), 1.0f);
  RegTree narrow = tree.clone();
  // Row 2 has 0.7 in column 0 and would go right. Feature 5 lies outside the two columns, so the
  // cell counts as missing and the row goes left to the value 1.
  narrow.nodes[0].split_feature = 5;
  EXPECT_EQ(narrow.predict_row(dense, 2), 1.0f);

  // A single leaf answers its value for every row.
  RegTree leaf;
  leaf.nodes[0].leaf_value = -4.25f;
  for (std::size_t row = 0; row < 6; ++row) EXPECT_EQ(leaf.predict_row(dense, row), -4.25f);
}

TEST(RegTreePredict, BrokenTreesAreInternalErrors) {
  const data::DMatrix m = data::DMatrix::from_dense_vec({1.0f}, 1, 1);
  RegTree empty;
  empty.nodes.clear();
  EXPECT_THROW(empty.predict_row(m, 0), InternalError);
  RegTree dangling = two_split_tree();
  // The row's value 1.0 goes right, straight to the id 9 in a tree of five nodes.
  dangling.nodes[0].right = 9;
  EXPECT_THROW(dangling.predict_row(m, 0), InternalError);
  RegTree bad_range = two_split_tree();
  bad_range.nodes[2].cat_end = 5;
  // The row must reach node 2 with a category present for the range to matter. Id 3 is the first
  // one listed, yet the walk must still throw, so the range has to be checked before a match is
  // accepted.
  const data::DMatrix right = data::DMatrix::from_dense_vec({1.0f, 3.0f}, 1, 2);
  EXPECT_THROW(bad_range.predict_row(right, 0), InternalError);
}

TEST(RegTreeExpand, AppendsChildrenAsPairs) {
  RegTree tree;
  tree.nodes[0].leaf_value = 0.25f;
  tree.nodes[0].sum_hess = 10.0f;
  // Children go to the end of the node list, left before right. One node becomes three, so the
  // first pair is 1 and 2; splitting node 2 then gives 3 and 4.
  const auto [l1, r1] = tree.expand(0, SplitSpec::numeric(4, false, 1.5f), -1.0f, 4.0f, 2.0f, 6.0f);
  EXPECT_EQ(l1, 1);
  EXPECT_EQ(r1, 2);
  const auto [l2, r2] = tree.expand(2, SplitSpec::numeric(1, true, -3.0f), 0.5f, 2.0f, 0.75f, 4.0f);
  EXPECT_EQ(l2, 3);
  EXPECT_EQ(r2, 4);

  Node root;
  root.split_feature = 4;
  root.split_cond = 1.5f;
  root.default_left = false;
  root.left = 1;
  root.right = 2;
  root.leaf_value = 0.25f;  // kept from before the split
  root.sum_hess = 10.0f;
  EXPECT_EQ(tree.nodes[0], root);
  Node left;  // a new leaf: default_left true, split_gain 0
  left.leaf_value = -1.0f;
  left.sum_hess = 4.0f;
  EXPECT_EQ(tree.nodes[1], left);
  EXPECT_EQ(tree.nodes[2].left, 3);
  EXPECT_EQ(tree.nodes[2].leaf_value, 2.0f);
  EXPECT_EQ(tree.num_nodes(), 5u);
  // The highest split feature is 4, so five features are the fewest that pass.
  EXPECT_TRUE(tree.is_valid_for_features(5));
}

TEST(RegTreeExpand, CategoricalSplitsKeepTheirIds) {
  RegTree tree;
  tree.nodes[0].split_cond = 7.0f;
  const std::uint32_t first[] = {5, 5, 2};
  tree.expand(0, SplitSpec::categorical(1, true, first), 0, 0, 0, 0);
  const std::uint32_t second[] = {9};
  tree.expand(1, SplitSpec::categorical(0, false, second), 0, 0, 0, 0);
  // Ids are appended as given, neither sorted nor freed of duplicates. Each node refers to its
  // part by a half-open range, here [0, 3) and [3, 4), so reordering this list would change what
  // earlier splits mean.
  EXPECT_EQ(tree.categories, (std::vector<std::uint32_t>{5, 5, 2, 9}));
  EXPECT_TRUE(tree.nodes[0].is_categorical);
  EXPECT_EQ(tree.nodes[0].cat_begin, 0u);
  EXPECT_EQ(tree.nodes[0].cat_end, 3u);
  EXPECT_EQ(tree.nodes[0].split_cond, 7.0f);  // untouched by a categorical split
  EXPECT_EQ(tree.nodes[1].cat_begin, 3u);
  EXPECT_EQ(tree.nodes[1].cat_end, 4u);
  EXPECT_FALSE(tree.nodes[3].is_categorical);

  // After two splits the valid ids are 0 to 4, so 7 is past the end and -1 is negative.
  EXPECT_THROW(tree.expand(7, SplitSpec::numeric(0, true, 0.0f), 0, 0, 0, 0), InternalError);
  EXPECT_THROW(tree.expand(-1, SplitSpec::numeric(0, true, 0.0f), 0, 0, 0, 0), InternalError);
}

TEST(RegTreeExpand, GrowsLeafVectors) {
  RegTree tree;
  tree.size_leaf_vector = 3;
  tree.leaf_vectors = {1.0f, 2.0f, 3.0f};
  tree.expand(0, SplitSpec::numeric(0, true, 0.0f), 0, 0, 0, 0);
  // Storage is one block of three values per node, inner nodes included. The root's block stays in
  // place and the two children get zeros, which the caller has to fill.
  EXPECT_EQ(tree.leaf_vectors, (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0, 0}));
}

TEST(RegTreeScale, LeavesOnly) {
  RegTree tree;
  tree.nodes[0].leaf_value = 8.0f;
  tree.nodes[0].sum_hess = 3.0f;
  tree.expand(0, SplitSpec::numeric(0, true, 0.0f), 2.0f, 1.0f, -6.0f, 1.0f);
  tree.nodes[0].split_gain = 5.0f;
  tree.size_leaf_vector = 2;
  tree.leaf_vectors = {10, 20, 2, 4, -6, 8};
  // Cloned before scaling, so the second half starts from the unscaled leaf values 2 and -6. The
  // vectors are cleared because linear leaves and vector leaves do not go together in a valid
  // tree.
  RegTree scalar = tree.clone();
  scalar.size_leaf_vector = 0;
  scalar.leaf_vectors.clear();
  scalar.linear = LinearLeaves{{0, 0, 1, 1}, {0.0, 1.5, -1.0}, {0}, {0.1}};

  tree.scale_leaves(0.5f);
  EXPECT_EQ(tree.nodes[0].leaf_value, 8.0f);
  EXPECT_EQ(tree.nodes[0].sum_hess, 3.0f);
  EXPECT_EQ(tree.nodes[0].split_gain, 5.0f);
  EXPECT_EQ(tree.nodes[1].leaf_value, 1.0f);
  EXPECT_EQ(tree.nodes[2].leaf_value, -3.0f);
  // The first pair belongs to the root, an inner node, and stays 10 and 20; only the pairs of
  // nodes 1 and 2 are halved.
  EXPECT_EQ(tree.leaf_vectors, (std::vector<float>{10, 20, 1, 2, -3, 4}));

  // Linear leaves: every node's intercept and coefficients, in 64 bits.
  scalar.scale_leaves(0.1f);
  // The float 0.1 widened to double is not the double 0.1, so the expected products must use the
  // widened factor to match exactly.
  const double factor = static_cast<double>(0.1f);
  EXPECT_EQ(scalar.linear->intercepts, (std::vector<double>{0.0, 1.5 * factor, -1.0 * factor}));
  EXPECT_EQ(scalar.linear->coeffs, (std::vector<double>{0.1 * factor}));
  // The scalar leaf value is scaled in float, unlike the linear terms.
  EXPECT_EQ(scalar.nodes[1].leaf_value, 2.0f * 0.1f);
}

TEST(RegTreeValidity, RulesInOrder) {
  const RegTree base = two_split_tree();
  ASSERT_TRUE(base.is_valid_for_features(2));
  using Edit = std::function<void(RegTree&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool valid;
  };
  // Most edits break the valid base in one place; those marked true show what is still allowed. A
  // shared child gives node 1 two parents and also leaves node 3 unreachable. For the overflowing
  // width, five nodes times SIZE_MAX / 2 does not fit in `size_t`, and the answer must still be
  // false.
  const Case cases[] = {
      {"no nodes", [](RegTree& t) { t.nodes.clear(); }, false},
      {"one child missing", [](RegTree& t) { t.nodes[1].right = 4; }, false},
      {"left -1, right 2", [](RegTree& t) { t.nodes[0].left = -1; }, false},
      {"feature at the count", [](RegTree& t) { t.nodes[0].split_feature = 2; }, false},
      {"child past the end", [](RegTree& t) { t.nodes[2].right = 5; }, false},
      {"NaN split_gain", [](RegTree& t) { t.nodes[3].split_gain = kNaN; }, false},
      {"inf sum_hess", [](RegTree& t) { t.nodes[4].sum_hess = kInf; }, false},
      {"inf split_cond in a leaf", [](RegTree& t) { t.nodes[1].split_cond = -kInf; }, false},
      {"empty category range", [](RegTree& t) { t.nodes[2].cat_end = t.nodes[2].cat_begin; }, false},
      {"range past categories", [](RegTree& t) { t.nodes[2].cat_end = 3; }, false},
      {"shared child", [](RegTree& t) { t.nodes[2].left = 1; }, false},
      {"cycle", [](RegTree& t) { t.nodes[2].right = 0; }, false},
      {"unreachable node", [](RegTree& t) { t.nodes.push_back(Node{}); }, false},
      {"categorical leaf without range", [](RegTree& t) { t.nodes[1].is_categorical = true; }, false},
      {"categorical leaf with range", [](RegTree& t) { t.nodes[1].is_categorical = true; t.nodes[1].cat_end = 2; }, true},
      {"width 1", [](RegTree& t) { t.size_leaf_vector = 1; t.leaf_vectors.assign(5, 0.0f); }, false},
      {"scalar with leaf vectors", [](RegTree& t) { t.leaf_vectors = {1.0f}; }, false},
      {"vector leaves", [](RegTree& t) { t.size_leaf_vector = 2; t.leaf_vectors.assign(10, 1.0f); }, true},
      {"vector leaves short", [](RegTree& t) { t.size_leaf_vector = 2; t.leaf_vectors.assign(9, 1.0f); }, false},
      {"vector leaves NaN", [](RegTree& t) { t.size_leaf_vector = 2; t.leaf_vectors.assign(10, 1.0f); t.leaf_vectors[7] = kNaN; }, false},
      {"vector width overflows", [](RegTree& t) { t.size_leaf_vector = SIZE_MAX / 2; }, false},
      // A vector-leaf tree never reads a leaf's categorical flag.
      {"vector tree, categorical leaf", [](RegTree& t) {
         // Ten values are five nodes times width 2. The range from 9 to 1 is reversed and outside
         // the list, and would be refused in a scalar tree.
         t.size_leaf_vector = 2; t.leaf_vectors.assign(10, 1.0f);
         t.nodes[1].is_categorical = true; t.nodes[1].cat_begin = 9; t.nodes[1].cat_end = 1; }, true},
      {"vector tree with linear leaves", [](RegTree& t) {
         t.size_leaf_vector = 2; t.leaf_vectors.assign(10, 1.0f);
         // Six offsets and five intercepts fit the five nodes, so the linear part is well formed
         // by itself and only its combination with vector leaves is refused.
         t.linear = LinearLeaves{{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {}, {}}; }, false},
      {"linear leaves", [](RegTree& t) { t.linear = LinearLeaves{{0, 0, 1, 1, 1, 2}, {0, 1, 0, 0, 2}, {0, 1}, {0.5, 1}}; }, true},
      {"linear term in an inner node", [](RegTree& t) { t.linear = LinearLeaves{{0, 0, 0, 1, 1, 2}, {0, 1, 0, 0, 2}, {0, 1}, {0.5, 1}}; }, false},
      {"linear term feature at the count", [](RegTree& t) { t.linear = LinearLeaves{{0, 0, 1, 1, 1, 2}, {0, 1, 0, 0, 2}, {0, 2}, {0.5, 1}}; }, false},
  };
  for (const Case& c : cases) {
    // Each case edits its own clone, which leaves `base` valid for the next one.
    RegTree tree = base.clone();
    c.edit(tree);
    EXPECT_EQ(tree.is_valid_for_features(2), c.valid) << c.name;
  }
}

TEST(RegTreeClone, IsIndependent) {
  RegTree tree = two_split_tree();
  // Linear leaves without terms are enough here: they give the clone an optional member with its
  // own lists to copy.
  tree.linear = LinearLeaves{{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {}, {}};
  RegTree copy = tree.clone();
  EXPECT_EQ(copy, tree);
  // Writes to the copy's categories, linear part and nodes in turn. If any of these were shared,
  // the matching check on the original below would see the new value.
  copy.categories[0] = 1;
  copy.linear->intercepts[0] = 4.0;
  copy.nodes[0].leaf_value = 2.0f;
  EXPECT_EQ(tree.categories[0], 3u);
  EXPECT_EQ(tree.linear->intercepts[0], 0.0);
  EXPECT_EQ(tree.nodes[0].leaf_value, 9.0f);
  EXPECT_EQ(bits(tree.nodes[0].split_cond), bits(0.5f));
}

}  // namespace
}  // namespace lorvane::tree
