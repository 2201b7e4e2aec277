/*
 * Tests how split statistics are summed per feature over the trees of a model. Hand-built stumps,
 * given as feature, gain and cover, go into a model, and feature_importance returns a map from
 * feature index to score. Features without a split are missing from that map rather than present
 * with zero.
 */
#include "model/importance.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.h"
#include "model/model_fixture.h"

namespace lorvane::model {
namespace {

using testing::leaf;
using testing::stump;

using Map = std::map<std::size_t, double>;

TEST(FeatureImportanceTest, EveryTypeOverAllTrees) {
  // Feature 4 split three times (gains 1, 2, 6; covers 10, 30, 2), feature 1
  // once; trees given out of feature order; a 0.5 weight and best_iteration 0
  // change nothing.
  BoostedModel model = testing::stump_model(0, 5);
  model.set_trees({stump(4, 1.0f, 10.0f), leaf(3.0f), stump(1, 0.5f, 4.0f), stump(4, 2.0f, 30.0f),
                   stump(4, 6.0f, 2.0f)});
  // If weights counted, the total gain of feature 4 would be 8.5 instead of 9; if best_iteration
  // cut the model short, the later trees would be missing from the sums.
  model.tree_weights.values = {0.5f, 1.0f, 1.0f, 1.0f, 1.0f};
  model.best_iteration = 0;
  struct Case {
    ImportanceType type;
    Map expected;
  };
  // The plain types are means over splits: for feature 4 the gain is (1 + 2 + 6) / 3 = 3 and the
  // cover (10 + 30 + 2) / 3 = 14. Feature 1 has one split, so its mean equals its total.
  const Case cases[] = {
      {ImportanceType::Weight, {{1, 1.0}, {4, 3.0}}},
      {ImportanceType::TotalGain, {{1, 0.5}, {4, 9.0}}},
      {ImportanceType::Gain, {{1, 0.5}, {4, 3.0}}},
      {ImportanceType::TotalCover, {{1, 4.0}, {4, 42.0}}},
      {ImportanceType::Cover, {{1, 4.0}, {4, 14.0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(feature_importance(model, c.type), c.expected) << name(c.type);
}

TEST(FeatureImportanceTest, LeavesOnlyGiveNothing) {
  BoostedModel model = testing::stump_model(0);
  model.set_trees({leaf(1.0f), leaf(2.0f)});
  // Gain and Cover divide by the number of splits, which is zero here, so an empty map also shows
  // that no 0 / 0 entry is made.
  for (ImportanceType type : {ImportanceType::Weight, ImportanceType::Gain, ImportanceType::Cover}) {
    EXPECT_TRUE(feature_importance(model, type).empty());
  }
}

TEST(FeatureImportanceTest, SumsIn64Bits) {
  // 2^24 + 1 is not a 32-bit float; the 64-bit sum keeps it.
  BoostedModel model = testing::stump_model(0);
  model.set_trees({stump(0, 16777216.0f), stump(0, 1.0f)});
  EXPECT_EQ(feature_importance(model, ImportanceType::TotalGain).at(0), 16777217.0);
}

TEST(FeatureImportanceTest, Names) {
  for (ImportanceType type : {ImportanceType::Weight, ImportanceType::TotalGain, ImportanceType::Gain,
                              ImportanceType::TotalCover, ImportanceType::Cover}) {
    EXPECT_EQ(importance_type_from_name(name(type)), type);
  }
  EXPECT_EQ(name(ImportanceType::TotalCover), "total_cover");
  // Names are matched with case, and an unknown one gives nullopt rather than an error.
  EXPECT_EQ(importance_type_from_name("Gain"), std::nullopt);
}

}  // namespace
}  // namespace lorvane::model
