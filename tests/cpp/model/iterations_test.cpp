/*
 * Tests the optional per-tree weights, where an absent list means that a tree counts with weight
 * 1. The cases fix when a list comes into being, when it is dropped, and how it is cut, padded or
 * rearranged.
 */
#include "model/iterations.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::model {
namespace {

using Weights = std::optional<std::vector<float>>;

TEST(TreeWeightsTest, Materialize) {
  struct Case {
    Weights before;
    std::size_t n;
    Weights after;
  };
  // Missing entries are filled with 1 and surplus ones cut off. With n = 0 an absent list stays
  // absent and a present empty one stays present, so the two states are not merged here.
  const Case cases[] = {
      {std::nullopt, 0, std::nullopt},
      {std::nullopt, 2, std::vector<float>{1.0f, 1.0f}},
      {std::vector<float>{0.5f, 0.25f, 1.0f}, 2, std::vector<float>{0.5f, 0.25f}},
      {std::vector<float>{0.5f, 0.25f, 1.0f}, 4, std::vector<float>{0.5f, 0.25f, 1.0f, 1.0f}},
      {std::vector<float>{}, 0, std::vector<float>{}},
  };
  for (const Case& c : cases) {
    TreeWeights weights{c.before};
    weights.materialize(c.n);
    EXPECT_EQ(weights.values, c.after) << c.n;
  }
}

TEST(TreeWeightsTest, SelectConcatenatesRangesInOrder) {
  // Each weight equals its own index, so the result shows which positions were taken. Ranges
  // exclude their end: {4, 6} gives 4 and 5, and {3, 3} gives nothing.
  const TreeWeights weights{std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f}};
  const IndexRange ranges[] = {{4, 6}, {0, 2}, {3, 3}};
  EXPECT_EQ(weights.select(ranges).values, (Weights{std::vector<float>{4.0f, 5.0f, 0.0f, 1.0f}}));
  // Selecting nothing yields an absent list, not a present empty one.
  const IndexRange empty[] = {{2, 2}};
  EXPECT_FALSE(weights.select(empty).is_present());
  EXPECT_FALSE(weights.select({}).is_present());
  // Without weights the ranges are not looked up, so they may name any position.
  EXPECT_FALSE(TreeWeights{}.select(ranges).is_present());
}

TEST(TreeWeightsTest, ListForm) {
  EXPECT_FALSE(TreeWeights::from_list({}).is_present());
  EXPECT_TRUE(TreeWeights{}.list().empty());
  const TreeWeights weights = TreeWeights::from_list({0.5f});
  ASSERT_TRUE(weights.is_present());
  EXPECT_EQ(weights.list().size(), 1u);
  EXPECT_EQ(weights.weight(0), 0.5f);
  EXPECT_EQ(TreeWeights{}.weight(7), 1.0f);
}

}  // namespace
}  // namespace lorvane::model
