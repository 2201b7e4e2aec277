#include "tree/compact.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "rng.h"
#include "tree/random_trees.h"
#include "thrown.h"

namespace lorvane::tree {

void PrintTo(const CompactNode& node, std::ostream* out) {
  *out << std::hex << "{" << node.split << ", " << node.threshold << ", " << node.child << ", " << node.payload << "}"
       << std::dec;
}

namespace {

using testing::kInf;
using testing::kMax;
using testing::kNaN;
using testing::kTiny;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

std::string error_of(const std::function<void()>& fn) { return thrown_text(fn); }

// One numeric split of feature 2 at c, with the left leaf 1 and the right leaf 2.
RegTree stump(float c, bool default_left) {
  RegTree tree;
  tree.expand(0, SplitSpec::numeric(2, default_left, c), 1.0f, 1.0f, 2.0f, 1.0f);
  return tree;
}

// The leaf value (bits) a one-feature row reaches in a one-tree forest.
float walk(const CompactForest& forest, float x) {
  const std::vector<float> row = {0.0f, 0.0f, x};
  return std::bit_cast<float>(forest.nodes[forest.leaf_position(0, row)].payload);
}

TEST(CompactKey, OrdersFloats) {
  const std::vector<float> ascending = {-kInf, -kMax, -2.5f, std::nextafter(-2.5f, 0.0f), -1.0f, -kTiny, 0.0f,
                                        kTiny, 0.5f,  1.0f,  kMax, kInf};
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(key(ascending[i - 1]), key(ascending[i])) << ascending[i];
  }
  EXPECT_EQ(key(-kInf), 0x007FFFFFu);
  EXPECT_EQ(key(kInf), 0xFF800000u);
  EXPECT_EQ(key(kInf), kLeafThreshold);
  EXPECT_EQ(key(-0.0f), key(0.0f));
  EXPECT_EQ(key(0.0f), 0x80000000u);
  EXPECT_EQ(key(kNaN), 0u);
  EXPECT_EQ(key(-kNaN), 0u);
  EXPECT_EQ(key(std::bit_cast<float>(0xFFFFFFFFu)), 0u);
}

TEST(CompactLayout, NumericThresholds) {
  struct Case {
    const char* name;
    float c;
    bool default_left;
    std::uint32_t split;
    std::uint32_t threshold;
    std::vector<std::pair<float, float>> routes;  // x, leaf value reached
  };
  const Case cases[] = {
      {"c = 0, missing left", 0.0f, true, 64, 0x7FFFFFFE,
       {{-0.0f, 2}, {0.0f, 2}, {-kTiny, 1}, {kNaN, 1}, {-kInf, 1}}},
      {"c = -0, missing left", -0.0f, true, 64, 0x7FFFFFFE, {{-0.0f, 2}, {0.0f, 2}, {-kTiny, 1}}},
      {"c = 2.5, missing right", 2.5f, false, 64 + 16, key(-2.5f),
       {{2.5f, 2}, {std::nextafter(2.5f, 0.0f), 1}, {kNaN, 2}, {kInf, 2}, {-kInf, 1}}},
      {"c = 2.5, missing left", 2.5f, true, 64, key(std::nextafter(2.5f, 0.0f)),
       {{2.5f, 2}, {std::nextafter(2.5f, 0.0f), 1}, {kNaN, 1}}},
      {"c = -2.5, missing left", -2.5f, true, 64, key(std::nextafter(-2.5f, -kInf)),
       {{-2.5f, 2}, {std::nextafter(-2.5f, -kInf), 1}}},
      {"c = -inf, missing left", -kInf, true, 64, 0, {{-kInf, 2}, {-kMax, 2}, {kNaN, 1}}},
      {"c = -FLT_MAX, missing left", -kMax, true, 64, key(-kInf), {{-kInf, 1}, {-kMax, 2}, {kNaN, 1}}},
      {"c = +inf, missing right", kInf, false, 64 + 16, key(-kInf), {{kInf, 2}, {kMax, 1}, {kNaN, 2}}},
      {"c = 0, missing right", 0.0f, false, 64 + 16, key(0.0f), {{-0.0f, 2}, {0.0f, 2}, {-kTiny, 1}, {kNaN, 2}}},
      {"c = smallest positive", kTiny, true, 64, key(0.0f), {{0.0f, 1}, {-0.0f, 1}, {kTiny, 2}}},
  };
  for (const Case& c : cases) {
    const RegTree tree = stump(c.c, c.default_left);
    const CompactForest forest = CompactForest::build({&tree, 1});
    ASSERT_EQ(forest.nodes.size(), 3u);
    EXPECT_EQ(forest.nodes[0], (CompactNode{c.split, c.threshold, 1, 0})) << c.name;
    // The default side comes first.
    EXPECT_EQ(forest.node_ids[1], c.default_left ? 1u : 2u) << c.name;
    for (const auto& [x, leaf] : c.routes) {
      EXPECT_EQ(walk(forest, x), leaf) << c.name << ", x = " << x;
      // Dense matrices hold no infinities.
      if (!std::isinf(x)) {
        const data::DMatrix row = data::DMatrix::from_dense_vec({0.0f, 0.0f, x}, 1, 3);
        EXPECT_EQ(tree.predict_row(row, 0), leaf) << c.name << ", x = " << x;
      }
    }
  }
}

TEST(CompactLayout, SingleLeaves) {
  std::vector<RegTree> trees(2);
  trees[0].nodes[0].leaf_value = 1.5f;
  trees[1].nodes[0].leaf_value = -0.0f;
  const CompactForest forest = CompactForest::build(trees);
  ASSERT_EQ(forest.nodes.size(), 2u);
  EXPECT_EQ(forest.nodes[0], (CompactNode{0, 0xFF800000, 0, bits(1.5f)}));
  EXPECT_EQ(forest.nodes[1], (CompactNode{0, 0xFF800000, 1, bits(-0.0f)}));
  EXPECT_EQ(forest.trees[1], (ForestTree{1, 0, 0, false}));
  EXPECT_EQ(forest.node_ids, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_FALSE(forest.symmetric[0].has_value());
  EXPECT_FALSE(forest.symmetric[1].has_value());
}

// A feature's negated slot may carry category codes only when no tree compares
// it negated, and a tree walks by codes only when all its sets are bitsets on
// such features.
TEST(CompactLayout, CategoryCodeFeatures) {
  const std::uint32_t small[] = {1, 3};
  const std::uint32_t sparse[] = {2, 4000000};  // a sorted list
  std::vector<RegTree> trees(5);
  trees[0].expand(0, SplitSpec::categorical(2, true, small), 1, 1, 2, 1);
  trees[1].expand(0, SplitSpec::categorical(5, false, small), 1, 1, 2, 1);
  trees[1].expand(1, SplitSpec::numeric(5, true, 0.5f), 1, 1, 2, 1);  // not negated: 5 stays coded
  trees[2].expand(0, SplitSpec::categorical(0, false, small), 1, 1, 2, 1);
  trees[3].expand(0, SplitSpec::numeric(0, false, 0.5f), 1, 1, 2, 1);  // negated: 0 is not coded
  trees[4].expand(0, SplitSpec::categorical(7, false, sparse), 1, 1, 2, 1);
  const CompactForest forest = CompactForest::build(trees);
  EXPECT_EQ(forest.category_code_features, (std::vector<std::uint32_t>{2, 5, 7}));
  const bool coded[] = {true, true, false, false, false};
  for (std::size_t t = 0; t < trees.size(); ++t) EXPECT_EQ(forest.trees[t].coded_categories, coded[t]) << t;
  // Feature 7 names ids past 30: no one-hot codes. The coded trees answer
  // their splits from membership words instead: one 16-bit row per id up to
  // the largest member, then one for any other value and one for a missing
  // value, a set bit sending the code to the second child (one column per
  // feature here, so each table is one word wide).
  EXPECT_FALSE(forest.one_hot_codes);
  ASSERT_EQ(forest.membership_columns.size(), 2u);
  EXPECT_EQ(forest.membership_columns[0], (MembershipColumn{2 * 32 + 16, 0, 4, 1}));
  EXPECT_EQ(forest.membership_columns[1], (MembershipColumn{5 * 32 + 16, 6, 4, 1}));
  EXPECT_EQ(forest.membership_words, (std::vector<std::uint16_t>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0}));
  const std::pair<std::uint32_t, std::uint32_t> columns[] = {{0, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0}};
  for (std::size_t t = 0; t < trees.size(); ++t) {
    EXPECT_EQ(std::pair(forest.trees[t].first_column, forest.trees[t].columns), columns[t]) << t;
  }
  ASSERT_EQ(forest.masked_nodes.size(), forest.nodes.size());
  EXPECT_EQ(forest.masked_nodes[0], (MaskedNode{0, 1, 0, 1}));
  EXPECT_EQ(forest.masked_nodes[3], (MaskedNode{0, 1, 0, 4}));
  EXPECT_EQ(forest.masked_nodes[4],
            (MaskedNode{kMembershipFrameKeys + (5 << 5), UINT32_MAX, forest.nodes[4].threshold, 6}));
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {
      {0, 0}, {3, 3}, {4, 4}, {5000, 4}, {kNoCategoryCode, 4}, {kMissingCategoryCode, 5}};
  for (const auto& [code, row] : rows) EXPECT_EQ(membership_row(forest.membership_columns[0], code), row) << code;

  // Without it, every coded set names ids below 31: the coded trees walk masked
  // nodes, each categorical one masking its set (and bit 31 when missing values
  // go left) against the mask less one, in its feature's code slot.
  trees.pop_back();
  trees.emplace_back().expand(0, SplitSpec::categorical(7, false, {}), 1, 1, 2, 1);  // sends all right
  const CompactForest one_hot = CompactForest::build(trees);
  EXPECT_EQ(one_hot.category_code_features, (std::vector<std::uint32_t>{2, 5, 7}));
  ASSERT_TRUE(one_hot.one_hot_codes);
  ASSERT_EQ(one_hot.masked_nodes.size(), one_hot.nodes.size());
  const std::uint32_t small_mask = (1u << 1) | (1u << 3);
  const std::uint32_t left_mask = small_mask | (1u << 31);
  const std::pair<std::uint32_t, MaskedNode> masked[] = {
      {0, {2 * 32 + 16, left_mask, left_mask - 1, 1}},    // tree 0: default left
      {1, {0, 0, 0, 1}},                                  // a leaf stays put
      {3, {5 * 32 + 16, small_mask, small_mask - 1, 4}},  // tree 1: default right
      {4, {5 << 5, UINT32_MAX, one_hot.nodes[4].threshold, 6}},  // numeric
      {14, {7 * 32 + 16, UINT32_MAX, 0, 15}},             // the empty set
  };
  for (const auto& [position, node] : masked) EXPECT_EQ(one_hot.masked_nodes[position], node) << position;
  EXPECT_TRUE(one_hot.trees[4].coded_categories);

  // One-hot codes clear the bit of an id below 31, bit 31 for a missing value,
  // and none for any other value.
  const std::pair<float, std::uint32_t> one_hot_codes[] = {
      {kNaN, 0x7FFFFFFFu},  {-0.0f, ~1u},          {2.5f, ~(1u << 2)},  {30.9f, ~(1u << 30)},
      {31.0f, UINT32_MAX},  {32.0f, UINT32_MAX},   {-1.0f, UINT32_MAX}, {-1e-30f, UINT32_MAX},
      {1e10f, UINT32_MAX},  {kInf, UINT32_MAX},    {-kInf, UINT32_MAX},
  };
  for (const auto& [x, code] : one_hot_codes) EXPECT_EQ(one_hot_code_of_key(key(x)), code) << x;

  // Negative values, missing values and values past 2^32 have codes no float's
  // id takes.
  EXPECT_EQ(category_code_of_key(key(kNaN)), kMissingCategoryCode);
  EXPECT_EQ(category_code_of_key(key(-1e-30f)), kNoCategoryCode);
  EXPECT_EQ(category_code_of_key(key(-kInf)), kNoCategoryCode);
  EXPECT_EQ(category_code_of_key(key(-0.0f)), 0u);
  EXPECT_EQ(category_code_of_key(key(7.9f)), 7u);
  EXPECT_EQ(category_code_of_key(key(4294967040.0f)), 4294967040u);
  EXPECT_EQ(category_code_of_key(key(4294967296.0f)), UINT32_MAX);
  EXPECT_EQ(category_code_of_key(key(kInf)), UINT32_MAX);
}

// The columns of a feature share one code-major table, as tall as the largest
// id of any of them: a table more than 4 times its columns' own tables is not
// built, and those trees keep their sets.
TEST(CompactLayout, MembershipTablesStayNearTheirColumnsOwnSize) {
  std::vector<std::uint32_t> even;
  for (std::uint32_t id = 0; id < 5000; id += 2) even.push_back(id);
  const std::uint32_t small[] = {1, 3};
  for (const std::size_t n_small : {3, 4}) {
    std::vector<RegTree> trees(1 + n_small);
    trees[0].expand(0, SplitSpec::categorical(0, true, even), 1, 1, 2, 1);
    for (std::size_t t = 1; t <= n_small; ++t) trees[t].expand(0, SplitSpec::categorical(0, false, small), 1, 1, 2, 1);
    const CompactForest forest = CompactForest::build(trees);
    // Rows of ids 0 .. 4998, one for other values, one for missing; one cell
    // per column, and one cell closing the tables: 5,001 × 4 cells against
    // 4 × (5,001 + 3 × 6) of the columns' own tables, but 5,001 × 5 against
    // 4 × (5,001 + 4 × 6).
    const std::size_t cells = (4999 + 2) * (1 + n_small) + 1;
    const bool built = n_small == 3;
    EXPECT_EQ(forest.membership_words.size(), built ? cells : 0) << n_small;
    EXPECT_EQ(forest.membership_columns.size(), built ? 1 + n_small : 0) << n_small;
    for (const ForestTree& entry : forest.trees) {
      EXPECT_TRUE(entry.coded_categories);
      EXPECT_EQ(entry.columns, built ? 1u : 0u);
    }
    if (built) {
      // Row 4998 (a member of the first set only), row 4999 (any other value).
      EXPECT_EQ(membership_word(forest.membership_words.data(), forest.membership_columns[0], 4998) & 1, 0u);
      EXPECT_EQ(membership_word(forest.membership_words.data(), forest.membership_columns[1], 4998) & 1, 1u);
      EXPECT_EQ(membership_word(forest.membership_words.data(), forest.membership_columns[1], 3) & 1, 0u);
      EXPECT_EQ(membership_row(forest.membership_columns[1], 4999), 4999u);
    }
  }
}

TEST(CompactLayout, TwoTreesShareTheArrays) {
  // Tree 0: categorical split on feature 1 (ids 4, 6) with default right; tree 1:
  // numeric split on feature 3 with default right whose left child splits on
  // categorical feature 0 (id 2) with default left.
  std::vector<RegTree> trees(2);
  const std::uint32_t first_ids[] = {4, 6};
  trees[0].expand(0, SplitSpec::categorical(1, false, first_ids), 10, 1, 20, 1);
  trees[1].expand(0, SplitSpec::numeric(3, false, 1.0f), 30, 1, 40, 1);
  const std::uint32_t second_ids[] = {2};
  trees[1].expand(1, SplitSpec::categorical(0, true, second_ids), 50, 1, 60, 1);
  ASSERT_TRUE(trees[1].is_valid_for_features(4));

  const CompactForest forest = CompactForest::build(trees);
  // Each set as a bitset: {4, 6} in word 0, {2} in word 1.
  EXPECT_EQ(forest.category_words, (std::vector<std::uint32_t>{0x50, 0x4}));
  const std::vector<CompactNode> expected = {
      {1 << 5, 0, 1, (1 << 2) | 1},  // bitset at word 0, one word long, default right
      {0, kLeafThreshold, 1, bits(10)},
      {0, kLeafThreshold, 2, bits(20)},
      {(3 << 5) | 16, key(-1.0f), 4, 0},  // right child (node 2) first
      {0, kLeafThreshold, 4, bits(40)},
      {0 << 5, 1, 6, (1 << 2) | 2 | 1},  // bitset at word 1, after tree 0's
      {0, kLeafThreshold, 6, bits(50)},
      {0, kLeafThreshold, 7, bits(60)},
  };
  EXPECT_EQ(forest.nodes, expected);
  EXPECT_EQ(forest.node_ids, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 1, 3, 4}));
  EXPECT_EQ(forest.trees[0], (ForestTree{0, 1, 1, true, true}));
  EXPECT_EQ(forest.trees[1], (ForestTree{3, 2, 3, true, true}));
  EXPECT_EQ(forest.category_code_features, (std::vector<std::uint32_t>{0, 1}));

  // Category routing through the shifted ranges.
  const auto leaf_of = [&](std::size_t tree, std::vector<float> row) {
    return std::bit_cast<float>(forest.nodes[forest.leaf_position(tree, row)].payload);
  };
  EXPECT_EQ(leaf_of(0, {0, 6.5f}), 10.0f);
  EXPECT_EQ(leaf_of(0, {0, 5.0f}), 20.0f);
  EXPECT_EQ(leaf_of(0, {0, kNaN}), 20.0f);
  EXPECT_EQ(leaf_of(1, {2.0f, 0, 0, 0.5f}), 50.0f);
  EXPECT_EQ(leaf_of(1, {4.0f, 0, 0, 0.5f}), 60.0f);
  EXPECT_EQ(leaf_of(1, {kNaN, 0, 0, 0.5f}), 50.0f);
  EXPECT_EQ(leaf_of(1, {2.0f}), 40.0f);  // a short row: feature 3 missing goes right
}

// Sets naming ids at the top of the id range, as a hostile model file may:
// their laid-out words stay within their lists' size, and values route by
// their saturated ids.
TEST(CompactLayout, HugeCategoryIdsTakeNoMoreWordsThanTheirLists) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> ids;
    float value;
    bool left;
  };
  const Case cases[] = {
      {"the largest id alone", {UINT32_MAX}, 1e10f, true},
      {"both ends of the range", {0, UINT32_MAX}, -0.0f, true},
      {"both ends, a value between", {0, UINT32_MAX}, 4294967040.0f, false},
      {"the largest id below 2^32 a float holds", {4294967040u, 7}, 4294967040.0f, true},
      {"the largest id, from past 2^32", {4294967040u, UINT32_MAX}, 1e30f, true},
      {"no negative value is an id", {0, UINT32_MAX}, -1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RegTree> trees(1);
    trees[0].expand(0, SplitSpec::categorical(0, false, c.ids), 1.0f, 1.0f, 2.0f, 1.0f);
    const CompactForest forest = CompactForest::build(trees);
    EXPECT_LE(forest.category_words.size(), c.ids.size());
    const std::vector<float> row = {c.value};
    EXPECT_EQ(std::bit_cast<float>(forest.nodes[forest.leaf_position(0, row)].payload), c.left ? 1.0f : 2.0f);
  }
}

TEST(CompactLayout, VectorLeaves) {
  RegTree tree;
  tree.size_leaf_vector = 3;
  tree.leaf_vectors = {0, 0, 0};
  tree.expand(0, SplitSpec::numeric(0, false, 0.0f), 0, 1, 0, 1);
  tree.expand(1, SplitSpec::numeric(0, true, -1.0f), 0, 1, 0, 1);
  for (std::size_t i = 0; i < tree.leaf_vectors.size(); ++i) tree.leaf_vectors[i] = static_cast<float>(i);
  std::vector<RegTree> trees = {tree, tree};
  const CompactForest forest = CompactForest::build(trees);
  // Layout order per tree: root, node 2 (default right comes first), node 1,
  // then node 1's children 3 and 4.
  EXPECT_EQ(forest.node_ids, (std::vector<std::uint32_t>{0, 2, 1, 3, 4, 0, 2, 1, 3, 4}));
  const std::vector<std::uint32_t> payloads = {forest.nodes[1].payload, forest.nodes[3].payload,
                                               forest.nodes[4].payload, forest.nodes[6].payload,
                                               forest.nodes[8].payload, forest.nodes[9].payload};
  EXPECT_EQ(payloads, (std::vector<std::uint32_t>{0, 3, 6, 9, 12, 15}));
  EXPECT_EQ(forest.leaf_vectors,
            (std::vector<float>{6, 7, 8, 9, 10, 11, 12, 13, 14, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

// A tree whose every level splits feature (level) at 0.5 with missing left, full
// down to `depth` levels.
RegTree full_tree(std::size_t depth) {
  RegTree tree;
  std::vector<NodeId> level = {0};
  for (std::size_t d = 0; d < depth; ++d) {
    std::vector<NodeId> next;
    for (NodeId id : level) {
      const auto [left, right] =
          tree.expand(id, SplitSpec::numeric(static_cast<std::uint32_t>(d), true, 0.5f), 0, 0, 0, 0);
      next.push_back(left);
      next.push_back(right);
    }
    level = std::move(next);
  }
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) tree.nodes[i].leaf_value = static_cast<float>(i);
  return tree;
}

// A chain of `splits` splits alike, each level's right child splitting again.
RegTree chain(std::size_t splits) {
  RegTree tree;
  NodeId id = 0;
  for (std::size_t s = 0; s < splits; ++s) id = tree.expand(id, SplitSpec::numeric(0, true, 0.5f), 0, 0, 0, 0).second;
  return tree;
}

std::optional<SymmetricTree> form_of(const RegTree& tree) {
  return CompactForest::build({&tree, 1}).symmetric[0];
}

TEST(CompactOblivious, WhenATreeGetsTheForm) {
  const RegTree depth2 = full_tree(2);
  const std::optional<SymmetricTree> form = form_of(depth2);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->levels, (std::vector<LevelSplit>{{0 << 5, key(std::nextafter(0.5f, 0.0f))},
                                                   {1 << 5, key(std::nextafter(0.5f, 0.0f))}}));
  EXPECT_EQ(form->leaves, (std::vector<std::uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(form->leaf_words, (std::vector<std::uint32_t>{bits(3), bits(4), bits(5), bits(6)}));

  RegTree sides_differ = depth2;
  sides_differ.nodes[2].default_left = false;
  EXPECT_FALSE(form_of(sides_differ).has_value());
  RegTree thresholds_differ = depth2;
  thresholds_differ.nodes[2].split_cond = 0.25f;
  EXPECT_FALSE(form_of(thresholds_differ).has_value());
  RegTree categorical = depth2;
  categorical.categories = {1};
  categorical.nodes[2].is_categorical = true;
  categorical.nodes[2].cat_end = 1;
  EXPECT_FALSE(form_of(categorical).has_value());
  EXPECT_FALSE(form_of(full_tree(1)).has_value());  // one level is not enough

  // Chains: 5 splits meet 6 leaves (24 < 32 table entries): none; 4 splits meet
  // 5 leaves (20 >= 16): kept, early leaves repeated through the table.
  EXPECT_FALSE(form_of(chain(5)).has_value());
  const std::optional<SymmetricTree> four = form_of(chain(4));
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->levels.size(), 4u);
  const std::uint32_t first_leaf = 1;  // the root's left child, laid out first
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(four->leaves[i], first_leaf) << i;
}

TEST(CompactOblivious, SixteenLevelsAtMost) {
  RegTree tree = full_tree(16);
  ASSERT_TRUE(form_of(tree).has_value());
  // One more level of the same kind, under one leaf of the last level.
  const NodeId last_leaf = static_cast<NodeId>(tree.nodes.size() - 1);
  tree.expand(last_leaf, SplitSpec::numeric(16, true, 0.5f), 0, 0, 0, 0);
  EXPECT_FALSE(form_of(tree).has_value());
}

// The walks of the layout agree with `RegTree` on random trees: the one-row walk
// reaches the same node, and the oblivious form, when there is one, the same leaf.
TEST(CompactWalk, AgreesWithRegTreeOnRandomTrees) {
  Rng rng(20240611);
  const testing::Shape shapes[] = {
      {6, 2, 12, 0},   // mixed categorical and numeric
      {5, 0, 30, 0},   // numeric only, deeper
      {4, 1, 9, 3},    // vector leaves
      {3, 0, 3, 0},    // small: oblivious forms are likely
  };
  for (const testing::Shape& shape : shapes) {
    std::vector<RegTree> trees;
    for (int t = 0; t < 25; ++t) trees.push_back(testing::random_tree(rng, shape));
    // Symmetric trees too: every level of a full tree alike.
    trees.push_back(full_tree(std::min<std::size_t>(shape.n_features, 3)));
    const CompactForest forest = CompactForest::build(trees);
    ASSERT_EQ(forest.trees.size(), trees.size());
    ASSERT_TRUE(forest.symmetric.back().has_value());
    for (std::size_t n_rows : {15, 16, 17, 300}) {
      const std::vector<float> cells = testing::random_cells(rng, shape, n_rows);
      for (const data::DMatrix& data : testing::matrix_forms(rng, cells, n_rows, shape.n_features)) {
        std::vector<float> row(shape.n_features);
        for (std::size_t r = 0; r < n_rows; ++r) {
          for (std::size_t f = 0; f < shape.n_features; ++f) row[f] = data.get(r, f).value_or(kNaN);
          for (std::size_t t = 0; t < trees.size(); ++t) {
            const RegTree& tree = trees[t];
            const std::uint32_t position = forest.leaf_position(t, row);
            const CompactNode& leaf = forest.nodes[position];
            ASSERT_EQ(leaf.child, position);
            ASSERT_EQ(forest.node_ids[position], static_cast<std::uint32_t>(testing::leaf_of(tree, data, r)))
                << "tree " << t << " row " << r;
            const std::size_t width = tree.size_leaf_vector;
            if (width == 0) {
              ASSERT_EQ(leaf.payload, bits(tree.predict_row(data, r)));
            } else {
              const std::size_t node = forest.node_ids[position];
              for (std::size_t j = 0; j < width; ++j) {
                ASSERT_EQ(forest.leaf_vectors[leaf.payload + j], tree.leaf_vectors[node * width + j]);
              }
            }
            if (const std::optional<SymmetricTree>& form = forest.symmetric[t]) {
              std::size_t index = 0;
              for (const LevelSplit& level : form->levels) {
                const float x = row[level.split >> kFeatureShift];
                const bool second = key((level.split & kNegatedFlag) ? -x : x) > level.threshold;
                index = index * 2 + (second ? 1 : 0);
              }
              ASSERT_EQ(form->leaves[index], position) << "tree " << t << " row " << r;
              ASSERT_EQ(form->leaf_words[index], leaf.payload);
            }
          }
        }
      }
    }
  }
}

// Two depth-3 trees that XGBoost 3.2 grew (`xgboost.train` with tree_method
// "exact", base_score 0, on a 0.5-grid with 20% NaN), node for node: feature,
// condition (the leaf value in leaves), default_left, children. Rows hold NaN
// and every split value exactly; the leaf ids are XGBoost's
// `Booster.predict(..., pred_leaf=True)` for them.
struct XgbNode {
  std::uint32_t feature;
  float condition;
  bool default_left;
  NodeId left, right;
};

RegTree from_xgboost(const std::vector<XgbNode>& nodes) {
  RegTree tree;
  tree.nodes.clear();
  for (const XgbNode& x : nodes) {
    Node node;
    node.left = x.left;
    node.right = x.right;
    if (node.is_leaf()) {
      node.leaf_value = x.condition;
    } else {
      node.split_feature = x.feature;
      node.split_cond = x.condition;
      node.default_left = x.default_left;
    }
    tree.nodes.push_back(node);
  }
  return tree;
}

TEST(CompactWalk, MatchesXGBoostLeafIndices) {
  const std::vector<XgbNode> first = {
      {0, 1.25f, true, 1, 2}, {1, 1.75f, true, 3, 4}, {0, 1.75f, false, 5, 6}, {0, 0.75f, false, 7, 8},
      {0, 0.25f, false, 9, 10}, {1, 1.75f, true, 11, 12}, {1, 1.75f, true, 13, 14},
      {0, -0.19918127357959747f, false, -1, -1}, {0, 0.4631670117378235f, false, -1, -1},
      {0, -1.1010304689407349f, false, -1, -1}, {0, -0.4537450075149536f, false, -1, -1},
      {0, 1.0439867973327637f, false, -1, -1}, {0, 0.3289439380168915f, false, -1, -1},
      {0, 1.659738540649414f, false, -1, -1}, {0, 1.0446734428405762f, false, -1, -1},
  };
  const std::vector<XgbNode> second = {
      {0, 0.75f, true, 1, 2}, {1, 2.25f, true, 3, 4}, {0, 1.75f, false, 5, 6}, {1, 0.25f, false, 7, 8},
      {0, 1.0000009536743164f, false, 9, 10}, {1, 0.75f, false, 11, 12}, {1, 2.25f, true, 13, 14},
      {0, 0.37618014216423035f, false, -1, -1}, {0, -0.11738093197345734f, false, -1, -1},
      {0, -0.5876309275627136f, false, -1, -1}, {0, -0.305014431476593f, false, -1, -1},
      {0, 0.7424454092979431f, false, -1, -1}, {0, 0.2705531120300293f, false, -1, -1},
      {0, 0.829314649105072f, false, -1, -1}, {0, 0.4107496738433838f, false, -1, -1},
  };
  const std::vector<std::vector<float>> rows = {
      {0.0f, 0.5f, 1.0f}, {1.0f, kNaN, 2.5f}, {kNaN, kNaN, kNaN}, {2.5f, 2.0f, 0.0f},
      {1.5f, 1.0f, kNaN}, {0.5f, 2.5f, 1.5f}, {2.0f, 0.0f, 2.0f}, {1.0f, 1.5f, 0.5f},
      {kNaN, 1.25f, 0.25f}, {0.75f, 1.75f, 0.75f}, {1.0000009536743164f, 2.25f, kNaN}, {1.25f, kNaN, 1.25f},
      {kNaN, 0.75f, 1.75f}, {2.25f, 1.0000009536743164f, 2.25f}, {0.25f, 1.25f, kNaN}, {0.75f, kNaN, 0.75f},
      {kNaN, 2.25f, 1.0000009536743164f}, {1.25f, 0.25f, 1.25f}, {1.75f, 0.75f, kNaN}, {2.25f, kNaN, 2.25f},
  };
  const std::vector<std::vector<std::uint32_t>> leaves = {
      {7, 8},   {8, 12},  {8, 8},   {14, 13}, {11, 12}, {10, 9},  {13, 13}, {8, 12},  {8, 8},   {10, 12},
      {10, 12}, {11, 12}, {8, 8},   {13, 13}, {7, 8},   {8, 12},  {10, 10}, {11, 11}, {13, 13}, {13, 13},
  };
  const std::vector<RegTree> trees = {from_xgboost(first), from_xgboost(second)};
  ASSERT_TRUE(trees[0].is_valid_for_features(3));
  ASSERT_TRUE(trees[1].is_valid_for_features(3));
  const CompactForest forest = CompactForest::build(trees);
  std::vector<float> cells;
  for (const auto& row : rows) cells.insert(cells.end(), row.begin(), row.end());
  const data::DMatrix data = data::DMatrix::from_dense_vec(cells, rows.size(), 3);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t t = 0; t < 2; ++t) {
      EXPECT_EQ(static_cast<std::uint32_t>(testing::leaf_of(trees[t], data, r)), leaves[r][t]) << r;
      EXPECT_EQ(forest.node_ids[forest.leaf_position(t, rows[r])], leaves[r][t]) << r;
      EXPECT_EQ(trees[t].predict_row(data, r), trees[t].nodes[leaves[r][t]].leaf_value) << r;
    }
  }
}

TEST(CompactLimits, RefusedBeforeUse) {
  const auto check = [](const RegTree& tree) { return error_of([&] { CompactForest::check_limits({&tree, 1}); }); };

  RegTree wide = stump(0.5f, true);
  wide.nodes[0].split_feature = (1u << 27) - 1;
  EXPECT_EQ(check(wide), "");
  wide.nodes[0].split_feature = 1u << 27;
  EXPECT_EQ(check(wide), "model format error: feature index 134217728 does not fit the compact split encoding");
  // A leaf's feature word is never laid out.
  RegTree leaf_feature;
  leaf_feature.nodes[0].split_feature = UINT32_MAX;
  EXPECT_EQ(check(leaf_feature), "");

  // Category ranges are checked at their forest position: the first tree's
  // categories shift the second's.
  std::vector<RegTree> trees(2);
  trees[0].categories = {1, 2, 3};
  const std::uint32_t ids[] = {1};
  trees[1].expand(0, SplitSpec::categorical(0, true, ids), 0, 0, 0, 0);
  trees[1].nodes[0].cat_end = (1u << 30) - 3;
  EXPECT_EQ(error_of([&] { CompactForest::check_limits(trees); }),
            "model format error: categorical set range does not fit the compact encoding");
  trees[1].nodes[0].cat_end = (1u << 30) - 4;
  EXPECT_EQ(error_of([&] { CompactForest::check_limits(trees); }), "");
  // Also when the trees are many and checked in parallel chunks.
  std::vector<RegTree> many(200);
  for (RegTree& tree : many) tree.categories = {1, 2, 3};
  many[150].expand(0, SplitSpec::categorical(0, true, ids), 0, 0, 0, 0);
  many[150].nodes[0].cat_end = (1u << 30) - 1 - 450 + 1;
  EXPECT_EQ(error_of([&] { CompactForest::check_limits(many); }),
            "model format error: categorical set range does not fit the compact encoding");
  many[150].nodes[0].cat_end = (1u << 30) - 1 - 450;
  EXPECT_EQ(error_of([&] { CompactForest::check_limits(many); }), "");

  // Leaf vectors: a leaf's first element must sit at a 32-bit position.
  RegTree vectors = stump(0.5f, true);
  vectors.size_leaf_vector = std::size_t{1} << 31;
  EXPECT_EQ(check(vectors), "");  // leaves at 0 and 2^31
  // A third leaf would start at 2^32 (the vectors themselves are not read).
  vectors.nodes[2].left = 3;
  vectors.nodes[2].right = 4;
  vectors.nodes.resize(5);
  EXPECT_EQ(check(vectors), "model format error: leaf vectors exceed the compact encoding");
}

}  // namespace
}  // namespace lorvane::tree
