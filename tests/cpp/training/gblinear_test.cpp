// The linear booster: coordinate descent against XGBoost's `coord_descent`
// updater with the cyclic selector, and its own rules.
#include "training/gblinear.h"

#include <vector>

#include <gtest/gtest.h>

#include "model/predict.h"
#include "training/api.h"
#include "training/data/xgboost_reference.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;
namespace reference = testing::xgboost_reference;

void expect_close(const std::vector<float>& got, const std::vector<float>& expected, float tolerance) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tolerance) << "at " << i;
}

// XGBoost scales `lambda` and `alpha` by the total row weight; with both 0 the
// two coordinate descents are the same algorithm.
TEST(Gblinear, MatchesXgboostCoordinateDescent) {
  const data::DMatrix dtrain = matrix(train_rows());
  const data::DMatrix dvalid = matrix(valid_rows());
  const config::TrainingParams p = params(
      R"({"booster": "gblinear", "objective": "reg:squarederror", "eta": 0.5, "lambda": 0, "alpha": 0,
          "base_score": 0.5})");
  const model::BoostedModel model = train(p, dtrain, 5);
  ASSERT_TRUE(model.linear.has_value());
  std::vector<float> weights = model.linear->weights;
  weights.insert(weights.end(), model.linear->bias.begin(), model.linear->bias.end());
  expect_close(weights, reference::linear_weights, 1e-5f);
  expect_close(model::predict_margin(model, dvalid, model::Iterations::default_range()).values,
               reference::linear_margins, 1e-5f);
}

TEST(Gblinear, SoftThresholdAndStops) {
  const data::DMatrix dtrain = matrix(train_rows());
  // A large alpha keeps every weight at exactly 0; the bias still moves.
  const model::BoostedModel sparse =
      train(params(R"({"booster": "gblinear", "eta": 1, "lambda": 0, "alpha": 1e6, "base_score": 0.5})"), dtrain, 3);
  EXPECT_EQ(sparse.linear->weights, std::vector<float>(kFeatures, 0.0f));
  EXPECT_NE(sparse.linear->bias[0], 0.0f);

  // No rounds: zero weights and bias.
  const model::BoostedModel empty = train(params(R"({"booster": "gblinear"})"), dtrain, 0);
  EXPECT_EQ(empty.linear->weights, std::vector<float>(kFeatures, 0.0f));
  EXPECT_EQ(empty.linear->bias, std::vector<float>{0.0f});

  // Continuing a linear model adds to its weights: two rounds and one more are
  // three straight, up to the rounding of margins predicted afresh instead of
  // updated step by step.
  const config::TrainingParams p = params(R"({"booster": "gblinear", "base_score": 0.5})");
  const model::BoostedModel first = train(p, dtrain, 2);
  const model::BoostedModel continued =
      Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 1, .init_model = &first}.train().model;
  const model::BoostedModel straight = train(p, dtrain, 3);
  expect_close(continued.linear->weights, straight.linear->weights, 1e-5f);
  expect_close(continued.linear->bias, straight.linear->bias, 1e-5f);

  // A hook that stops after round 0 leaves one round of updates.
  std::size_t calls = 0;
  const model::BoostedModel one = Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 5}
                                      .on_round([&](const RoundEval&) {
                                        ++calls;
                                        return RoundControl::Stop;
                                      })
                                      .train()
                                      .model;
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(one.linear, train(p, dtrain, 1).linear);
}

TEST(Gblinear, RefusesEvaluationSets) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(R"({"booster": "gblinear"})");
  EXPECT_EQ(error_text([&] { Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 1}.eval(dtrain, "t").train(); }),
            "invalid parameter `booster`: gblinear does not yet support evaluation sets or early stopping");
}

}  // namespace
}  // namespace lorvane::training
