#include "model/xgboost/document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/model_fixture.h"

namespace lorvane::model::xgboost {
namespace {

using json::Json;

// XGBoost's tree dumps check each split's kind against `feature_types`, so a
// model with categorical splits lists a type per feature; only the written
// trees count.
TEST(XgboostDocumentWriter, FeatureTypesFollowTheWrittenSplits) {
  BoostedModel model = testing::stump_model(3, 4);
  const auto types = [&] { return model_to_value(model)["learner"]["feature_types"]; };
  EXPECT_EQ(types(), Json::array());

  std::vector<tree::RegTree> trees;
  for (const tree::RegTree& tree : model.trees()) trees.push_back(tree.clone());
  trees.push_back(testing::categorical_stump(2));
  model.set_trees(std::move(trees));
  EXPECT_EQ(types(), Json({"q", "q", "c", "q"}));
  model.best_iteration = 2;
  EXPECT_EQ(types(), Json::array());
}

}  // namespace
}  // namespace lorvane::model::xgboost
