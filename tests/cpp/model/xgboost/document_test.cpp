#include "model/xgboost/document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/io.h"
#include "model/model_fixture.h"
#include "text.h"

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

// XGBoost reads a category id through a 32-bit float and takes 2^24 and above
// as no category at all: both exports refuse such ids, naming the tree and the
// node that hold them, while ids below pass and the native formats keep every
// 32-bit id.
TEST(XgboostDocumentWriter, CategoryIdsFromTwoToTheTwentyFourAreRefused) {
  const auto model_with = [](std::uint32_t id) {
    BoostedModel model = testing::stump_model(1, 3);
    tree::RegTree tree = testing::stump(0);
    const std::uint32_t ids[] = {2, id};
    tree.expand(2, tree::SplitSpec::categorical(1, true, ids), -0.5f, 1.0f, 0.5f, 1.0f);
    std::vector<tree::RegTree> trees;
    trees.push_back(model.trees().front().clone());
    trees.push_back(std::move(tree));
    model.set_trees(std::move(trees));
    model.validate_structure();
    return model;
  };
  const std::string kRefusal = "model format error: XGBoost model export cannot represent category {} at tree 1, "
                               "node 2: XGBoost holds category ids below 16777216 only; save the model in the "
                               "native binary or JSON format";
  const std::pair<std::uint32_t, bool> cases[] = {
      {16777215, true}, {16777216, false}, {2147483648u, false}, {4294967295u, false}};
  for (const auto& [id, exported] : cases) {
    SCOPED_TRACE(id);
    const BoostedModel model = model_with(id);
    for (const ModelFormat kind : {ModelFormat::XgboostJson, ModelFormat::XgboostUbjson}) {
      if (exported) {
        // The reader renumbers the nodes; the set keeps its ids.
        EXPECT_EQ(decode_as(encode(model, kind), kind).trees()[1].categories, model.trees()[1].categories);
      } else {
        EXPECT_EQ(testing::error_text([&] { encode(model, kind); }), format(kRefusal, id));
      }
    }
    for (const ModelFormat kind : {ModelFormat::Binary, ModelFormat::Json})
      EXPECT_EQ(decode_as(encode(model, kind), kind).trees(), model.trees());
  }
  // Trees past the best iteration are not written, and their ids do not count.
  BoostedModel early = model_with(4294967295u);
  early.best_iteration = 0;
  EXPECT_NO_THROW(encode(early, ModelFormat::XgboostJson));
}

}  // namespace
}  // namespace lorvane::model::xgboost
