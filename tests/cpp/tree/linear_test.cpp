/*
 * Checks how linear leaf models are evaluated and validated. A small hand-built tree supplies both
 * a model for whole-row prediction and a valid base that the invariant cases damage one edit at a
 * time. Two tests call `evaluate` directly with a lambda as the cell source, so no matrix or tree
 * is involved there.
 */
#include "tree/linear.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "data/dmatrix.h"
#include "error.h"
#include "tree/regtree.h"

namespace lorvane::tree {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Root split on feature 0 at 0.5; leaf 1 (value -7) holds the model
// 0.1 + 2 x1 - 0.5 x2, leaf 2 (value 9) only the intercept 0.3.
RegTree linear_tree() {
  RegTree tree;
  tree.expand(0, SplitSpec::numeric(0, true, 0.5f), -7.0f, 1.0f, 9.0f, 1.0f);
  // The lists are offsets, intercepts, features and coefficients. Node n owns the terms from
  // offsets[n] up to offsets[n + 1]: node 1 has [0, 2), while nodes 0 and 2 have empty ranges.
  tree.linear = LinearLeaves{{0, 0, 2, 2}, {0.0, 0.1, 0.3}, {1, 2}, {2.0, -0.5}};
  return tree;
}

TEST(LinearLeaves, Evaluation) {
  const RegTree tree = linear_tree();
  ASSERT_TRUE(tree.is_valid_for_features(3));
  const data::DMatrix rows = data::DMatrix::from_dense_vec(
      {0.0f, 1.25f, 2.0f,    // leaf 1, all terms present
       0.0f, 1.25f, kNaN,    // leaf 1, x2 missing: the constant leaf value
       kNaN, kNaN, 3.0f,     // missing x0 goes left; x1 missing
       1.0f, kNaN, kNaN},    // leaf 2 has no terms: its intercept, whatever is missing
      4, 3);
  // The expected value is built in double and narrowed at the end, 0.1 + 2.5 - 1.0, because float
  // steps could round differently from the code under test.
  double sum = 0.1;
  sum += 2.0 * static_cast<double>(1.25f);
  sum += -0.5 * 2.0;
  EXPECT_EQ(tree.predict_row(rows, 0), static_cast<float>(sum));
  EXPECT_EQ(tree.predict_row(rows, 1), -7.0f);
  EXPECT_EQ(tree.predict_row(rows, 2), -7.0f);
  EXPECT_EQ(tree.predict_row(rows, 3), static_cast<float>(0.3));
}

TEST(LinearLeaves, SumsIn64BitsAndRoundsOnce) {
  // 2^24 + 0.75 + 0.75: a 32-bit running sum stays at 2^24, the 64-bit sum
  // 2^24 + 1.5 rounds to 2^24 + 2.
  const LinearLeaves leaves{{0, 2}, {16777216.0}, {0, 1}, {1.0, 1.0}};
  const auto cell = [](std::uint32_t) -> std::optional<float> { return 0.75f; };
  EXPECT_EQ(leaves.evaluate(0, 0.0f, cell), 16777218.0f);
}

TEST(LinearLeaves, BrokenRangesAreInternalErrors) {
  const LinearLeaves leaves{{0, 3}, {1.0}, {0}, {1.0}};
  const auto cell = [](std::uint32_t) -> std::optional<float> { return 1.0f; };
  // Node 0 claims terms [0, 3) although one is stored; node 1 would need a third offset and a
  // second intercept, which do not exist.
  EXPECT_THROW(leaves.evaluate(0, 0.0f, cell), InternalError);
  EXPECT_THROW(leaves.evaluate(1, 0.0f, cell), InternalError);
}

TEST(LinearLeaves, Invariants) {
  const RegTree tree = linear_tree();
  const LinearLeaves& base = *tree.linear;
  using Edit = std::function<void(LinearLeaves&)>;
  struct Case {
    const char* name;
    Edit edit;
  };
  // The edit for another node count adds an offset and an intercept together, so the lists still
  // agree with each other and only the tree's three nodes contradict them.
  const Case cases[] = {
      {"offsets one short", [](LinearLeaves& l) { l.offsets.pop_back(); }},
      {"no offsets", [](LinearLeaves& l) { l.offsets.clear(); }},
      {"first offset", [](LinearLeaves& l) { l.offsets[0] = 1; }},
      {"last offset past features", [](LinearLeaves& l) { l.features.push_back(0); }},
      {"last offset past coeffs", [](LinearLeaves& l) { l.coeffs.pop_back(); }},
      {"decreasing offsets", [](LinearLeaves& l) { l.offsets = {0, 1, 0, 2}; }},
      {"NaN intercept", [](LinearLeaves& l) { l.intercepts[0] = std::nan(""); }},
      {"infinite coefficient", [](LinearLeaves& l) { l.coeffs[1] = -std::numeric_limits<double>::infinity(); }},
      {"entries for another node count", [](LinearLeaves& l) { l.offsets.push_back(2); l.intercepts.push_back(0); }},
      {"terms in the inner node", [](LinearLeaves& l) { l.offsets = {0, 1, 2, 2}; }},
      {"feature at the count", [](LinearLeaves& l) { l.features[1] = 3; }},
  };
  EXPECT_TRUE(base.is_valid_for(tree.nodes, 3));
  for (const Case& c : cases) {
    // A fresh copy for each case keeps an earlier edit from causing a later refusal.
    LinearLeaves leaves = base;
    c.edit(leaves);
    EXPECT_FALSE(leaves.is_valid_for(tree.nodes, 3)) << c.name;
  }
  // An inner node's intercept may be any finite value.
  LinearLeaves inner_intercept = base;
  inner_intercept.intercepts[0] = 5.0;
  EXPECT_TRUE(inner_intercept.is_valid_for(tree.nodes, 3));
}

}  // namespace
}  // namespace lorvane::tree
