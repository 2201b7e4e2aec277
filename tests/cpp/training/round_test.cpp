// The round loop end to end: gbtree training against XGBoost's hist method on
// the same rows, thread-count independence, and the loop's own rules.
#include "training/round.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "metric/metric.h"
#include "model/predict.h"
#include "objective/custom.h"
#include "training/api.h"
#include "training/data/xgboost_reference.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;
namespace reference = testing::xgboost_reference;

std::vector<float> margins_of(const model::BoostedModel& model, const data::DMatrix& data) {
  return model::predict_margin(model, data, model::Iterations::default_range()).values;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& expected, float tolerance) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tolerance) << "at " << i;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& expected, double tolerance) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tolerance) << "at " << i;
}

// The references come from xgboost.train with the same settings
// (data/make_xgboost_reference.py). Squared-error margins agree bit for bit,
// logistic ones up to the last bits of the sigmoid, scores up to the order of
// the metric sums.
TEST(XgboostComparison, SquaredErrorDepthwise) {
  const data::DMatrix dtrain = matrix(train_rows());
  const data::DMatrix dvalid = matrix(valid_rows());
  const config::TrainingParams p = params(
      R"({"objective": "reg:squarederror", "max_depth": 3, "eta": 0.3, "base_score": 0.5, "eval_metric": "rmse"})");
  TrainResult result =
      Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 10}.eval(dtrain, "train").eval(dvalid, "valid").train();
  EXPECT_EQ(margins_of(result.model, dvalid), reference::squared_margins);
  EXPECT_EQ(result.history.datasets, (std::vector<std::string>{"train", "valid"}));
  EXPECT_EQ(result.history.metrics, (std::vector<std::string>{"rmse"}));
  expect_close(result.history.scores, reference::squared_history, 1e-7);
  EXPECT_FALSE(result.best_score.has_value());
  EXPECT_FALSE(result.model.best_iteration.has_value());
}

TEST(XgboostComparison, LogisticWithTwoMetrics) {
  const data::DMatrix dtrain = matrix(train_rows(), true);
  const data::DMatrix dvalid = matrix(valid_rows(), true);
  const config::TrainingParams p = params(R"({"objective": "binary:logistic", "max_depth": 2, "eta": 0.5,
                                              "base_score": 0.5, "eval_metric": ["logloss", "error"]})");
  TrainResult result = Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 8}.eval(dvalid, "valid").train();
  expect_close(margins_of(result.model, dvalid), reference::logistic_margins, 1e-6f);
  EXPECT_EQ(result.history.metrics, (std::vector<std::string>{"logloss", "error"}));
  expect_close(result.history.scores, reference::logistic_history, 1e-7);
}

TEST(XgboostComparison, LossGuided) {
  const data::DMatrix dtrain = matrix(train_rows());
  const data::DMatrix dvalid = matrix(valid_rows());
  const config::TrainingParams p = params(R"({"objective": "reg:squarederror", "grow_policy": "lossguide",
                                              "max_leaves": 5, "max_depth": 0, "eta": 0.3, "base_score": 0.5})");
  const model::BoostedModel model = train(p, dtrain, 6);
  EXPECT_EQ(margins_of(model, dvalid), reference::lossguide_margins);
}

TEST(XgboostComparison, EarlyStoppingPicksTheSameRound) {
  const data::DMatrix dtrain = matrix(train_rows());
  const data::DMatrix dvalid = matrix(valid_rows());
  const config::TrainingParams p = params(R"({"objective": "reg:squarederror", "max_depth": 6, "eta": 0.9,
                                              "lambda": 0, "min_child_weight": 0, "base_score": 0.5,
                                              "eval_metric": "rmse"})");
  TrainResult result =
      Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 60, .early_stopping_rounds = 3}.eval(dvalid, "valid")
          .train();
  EXPECT_EQ(result.model.best_iteration, reference::early_best_iteration);
  ASSERT_TRUE(result.best_score.has_value());
  EXPECT_NEAR(*result.best_score, reference::early_best_score, 1e-7);
  EXPECT_EQ(result.model.num_trees(), reference::early_rounds_run);
  EXPECT_EQ(result.history.scores.size(), reference::early_rounds_run);
  // The trees of the rounds after the best stay in the model.
  EXPECT_EQ(result.history.scores[reference::early_best_iteration], *result.best_score);
}


// Every random draw of a round comes from the round's generator in a fixed
// order, and every parallel loop merges in a fixed order: the same model for
// any pool size. Rows enough for the parallel paths of the margin caches
// (16,384) and the gradient driver.
class ThreadCountIndependence : public ::testing::TestWithParam<const char*> {};

TEST_P(ThreadCountIndependence, OneAndFourThreadsGiveTheSameModel) {
  static const Rows rows = make_rows(3, 20000);
  const data::DMatrix dtrain = matrix(rows, true);
  const data::DMatrix dvalid = matrix(valid_rows(), true);
  auto run = [&](int nthread) {
    std::string json = GetParam();
    json.insert(1, "\"nthread\": " + std::to_string(nthread) + ", ");
    const config::TrainingParams p = params(json);
    return Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 4}.eval(dvalid, "valid").train();
  };
  const TrainResult one = run(1);
  const TrainResult four = run(4);
  ASSERT_EQ(one.model.num_trees(), four.model.num_trees());
  for (std::size_t t = 0; t < one.model.num_trees(); ++t) EXPECT_EQ(one.model.trees()[t], four.model.trees()[t]) << t;
  EXPECT_EQ(one.model.tree_weights, four.model.tree_weights);
  EXPECT_EQ(one.model.base_score, four.model.base_score);
  EXPECT_EQ(one.history.scores, four.history.scores);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, ThreadCountIndependence,
    ::testing::Values(
        R"({"objective": "binary:logistic", "max_depth": 4, "subsample": 0.7, "colsample_bytree": 0.8,
            "colsample_bynode": 0.7, "num_parallel_tree": 2})",
        R"({"objective": "multi:softprob", "num_class": 3, "max_depth": 3, "colsample_bylevel": 0.6,
            "num_parallel_tree": 2, "subsample": 0.8})",
        R"({"objective": "binary:logistic", "booster": "dart", "rate_drop": 0.3, "skip_drop": 0.2, "max_depth": 3})",
        R"({"objective": "binary:logistic", "sampling_method": "gradient_based", "subsample": 0.4, "max_depth": 3})",
        R"({"objective": "binary:logistic", "tree_method": "approx", "num_parallel_tree": 2, "max_depth": 3})",
        R"({"objective": "reg:squarederror", "tree_method": "approx", "max_depth": 3, "subsample": 0.5})",
        R"({"objective": "binary:logistic", "langevin": true, "max_depth": 3, "colsample_bynode": 0.5})",
        R"({"objective": "reg:squarederror", "linear_tree": true, "max_depth": 3, "posterior_sampling": false})",
        R"({"objective": "binary:logistic", "grow_policy": "lossguide", "max_leaves": 9, "max_depth": 0,
            "toad_penalty_feature": 0.5, "use_quantized_grad": true})"));


TEST(ModelShrinkage, FactorsPerMode) {
  const data::DMatrix dtrain = matrix(train_rows());
  struct Case {
    const char* json;
    std::size_t rounds;
    std::vector<double> factors;
  };
  const Case cases[] = {
      {R"({"model_shrink_rate": 0.5, "model_shrink_mode": "decreasing", "max_depth": 2})", 3, {1.0, 0.5, 0.75}},
      {R"({"model_shrink_rate": 0.1, "eta": 0.3, "max_depth": 2})", 3, {1.0, 1.0 - 0.1 * 0.3, 1.0 - 0.1 * 0.3}},
      {R"({"model_shrink_rate": 0.1, "max_depth": 2})", 0, {}},
  };
  for (const Case& c : cases) {
    const model::BoostedModel model = train(params(c.json), dtrain, c.rounds);
    ASSERT_TRUE(model.shrinkage.has_value()) << c.json;
    EXPECT_EQ(model.shrinkage->factors, c.factors) << c.json;
    EXPECT_EQ(model.num_trees(), c.rounds);
  }
}

// The cached margins are scaled before each round, so the trained closed form
// predicts what the run's own margins were: the last history score equals the
// score of the final model's prediction.
TEST(ModelShrinkage, CachesMatchTheClosedForm) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p =
      params(R"({"posterior_sampling": true, "max_depth": 3, "eta": 0.5, "eval_metric": "rmse", "seed": 3})");
  TrainResult result = Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 5}.eval(dtrain, "train").train();
  const std::vector<float> margins =
      model::predict_margin(result.model, dtrain, model::Iterations::default_range()).values;
  const double rmse = metric::EvalMetric(metric::EvalMetric::Kind::Rmse).build(1)->eval_info(margins, dtrain.info());
  EXPECT_NEAR(result.history.scores.back(), rmse, 1e-6);
}

TEST(SplitGradients, RefusedOutsideVectorLeaves) {
  const data::DMatrix dtrain = matrix(train_rows());
  config::TrainingParams p = params(R"({"max_depth": 2})");
  p.objective = objective::Objective(std::make_shared<objective::CustomLoss>(
      "split", metric::EvalMetric(metric::EvalMetric::Kind::Rmse),
      [](std::span<const float> margins, std::span<const float> labels, objective::Weights,
         std::span<objective::GradPair> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = {margins[i] - labels[i], 1.0f};
      },
      1, std::nullopt,
      [](std::size_t, std::span<const objective::GradPair> pairs) {
        return std::optional<objective::SplitGradient>(
            objective::SplitGradient{std::vector<objective::GradPair>(pairs.begin(), pairs.end()), 1});
      },
      0.0f));
  EXPECT_EQ(error_text([&] { train(p, dtrain, 1); }),
            "invalid parameter `objective`: reduced split gradients require `multi_strategy=multi_output_tree` with "
            "more than one output");
}

// With at most 256 distinct values per feature the hessian-weighted sketch
// keeps every value as a cut, so the approximate method grows the trees of the
// histogram method: once per run for squared error, per tree for logistic.
// The approximate method draws one gradient-based sample per output group and
// shares it between the group's parallel trees; the histogram method draws one
// per tree.

}  // namespace
}  // namespace lorvane::training
