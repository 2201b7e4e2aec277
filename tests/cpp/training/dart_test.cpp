// DART: the round generator, the dropout draws and the weights they leave.
#include "training/dart.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "metric/metric.h"
#include "model/predict.h"
#include "training/api.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;

// Trains small models to check when DART drops trees and what that does to the tree weights.
// Without a drop setting the booster must match plain gbtree tree for tree. With one, each round
// draws from its own tagged generator, reweights the dropped trees and the new one, and must keep
// the cached evaluation margins in step with those weights. Most comparisons are exact, so a
// change in the order of draws or of float operations can fail them.
TEST(Dart, InactiveDartIsGbtree) {
  const data::DMatrix dtrain = matrix(train_rows());
  // The opening brace is left out so that each caller can put its own keys in front.
  const char* settings = R"("max_depth": 3, "subsample": 0.7, "seed": 9})";
  const model::BoostedModel gbtree = train(params(std::string("{") + settings), dtrain, 4);
  const model::BoostedModel dart = train(params(std::string(R"({"booster": "dart", )") + settings), dtrain, 4);
  ASSERT_EQ(gbtree.num_trees(), dart.num_trees());
  for (std::size_t t = 0; t < gbtree.num_trees(); ++t) EXPECT_EQ(gbtree.trees()[t], dart.trees()[t]);
  EXPECT_EQ(dart.tree_weights.values, std::vector<float>(4, 1.0f));
}

TEST(Dart, RoundGeneratorCarriesTheTag) {
  const config::TrainingParams gbtree = params(R"({"seed": 5})");
  const config::TrainingParams dart = params(R"({"booster": "dart", "rate_drop": 0.1, "seed": 5})");
  EXPECT_FALSE(dart_active(gbtree));
  EXPECT_TRUE(dart_active(dart));
  // Both configurations share seed 5 and round 3, so only the tag can separate the two streams.
  Rng plain = round_rng(gbtree, 3);
  Rng tagged = round_rng(dart, 3);
  Rng expected_plain((3 * 0x9E3779B9ULL) ^ 5);
  Rng expected_tagged((3 * 0x9E3779B9ULL) ^ 5 ^ 0xDA27);
  EXPECT_EQ(plain.next_u64(), expected_plain.next_u64());
  EXPECT_EQ(tagged.next_u64(), expected_tagged.next_u64());
}

TEST(Dart, OneDropWeights) {
  const data::DMatrix dtrain = matrix(train_rows());
  const model::BoostedModel model =
      train(params(R"({"booster": "dart", "one_drop": true, "eta": 0.5, "max_depth": 2})"), dtrain, 2);
  // Round 0 has nothing to drop; round 1 drops tree 0, the only one.
  const float scale = 1.0f / (0.5f + 1.0f);
  EXPECT_EQ(model.tree_weights.values, (std::vector<float>{scale, scale}));
}

TEST(Dart, SkipDropOneNeverDrops) {
  const data::DMatrix dtrain = matrix(train_rows());
  // A drop rate of 1 would drop every earlier tree, but a skip probability of 1 bypasses dropout
  // in each round, so the weights stay at 1.
  const model::BoostedModel model =
      train(params(R"({"booster": "dart", "rate_drop": 1, "skip_drop": 1, "max_depth": 2})"), dtrain, 3);
  EXPECT_EQ(model.tree_weights.values, std::vector<float>(3, 1.0f));
}

// After rounds that drop trees the cached evaluation margins are those of a
// fresh prediction: the last round's score equals the final model's.
TEST(Dart, CachesFollowTheWeights) {
  const data::DMatrix dtrain = matrix(train_rows());
  const data::DMatrix dvalid = matrix(valid_rows());
  const config::TrainingParams p =
      params(R"({"booster": "dart", "rate_drop": 0.5, "eta": 0.3, "max_depth": 3, "eval_metric": "rmse"})");
  TrainResult result = Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 6}.eval(dvalid, "valid").train();
  const std::vector<float>& weights = *result.model.tree_weights.values;
  // Guards the test itself: if no round had dropped a tree, the caches would agree without any
  // rescaling.
  EXPECT_TRUE(std::any_of(weights.begin(), weights.end(), [](float w) { return w != 1.0f; }));
  const std::vector<float> margins =
      model::predict_margin(result.model, dvalid, model::Iterations::default_range()).values;
  // Scores the fresh margins with the same metric, so a cache that missed a weight change shows up
  // as a different value.
  const double rmse = metric::EvalMetric(metric::EvalMetric::Kind::Rmse).build(1)->eval_info(margins, dvalid.info());
  EXPECT_EQ(result.history.scores.back(), rmse);
}

}  // namespace
}  // namespace lorvane::training
