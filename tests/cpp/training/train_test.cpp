// The start of a run: intercepts and the new model's header.
#include "training/train.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "objective/custom.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;

// Checks what a run has before its first tree: the starting intercepts and an empty model carrying
// the right header. The helper derives the loss from the parameters and the matrix's target count,
// then asks for one intercept per loss output, so tests vary only parameters and data.
std::vector<float> intercepts(const config::TrainingParams& p, const data::DMatrix& dtrain) {
  const objective::LossPtr loss = p.loss(dtrain.n_targets());
  return initial_intercepts(p, *loss, dtrain.info(), loss->n_outputs());
}

TEST(InitialIntercepts, BaseScoreInMarginSpace) {
  const data::DMatrix dtrain = matrix(train_rows(), true);
  // base_score is given as a probability here and stored as a margin: log(0.5 / (1 - 0.5)) = 0.
  // The default objective below keeps 0.5 as it is.
  EXPECT_EQ(intercepts(params(R"({"objective": "binary:logistic", "base_score": 0.5})"), dtrain),
            std::vector<float>{0.0f});
  EXPECT_EQ(intercepts(params(R"({"base_score": 0.5})"), dtrain), std::vector<float>{0.5f});
}

TEST(InitialIntercepts, NonFiniteEstimateIsRefused) {
  const data::DMatrix dtrain = matrix(train_rows());
  config::TrainingParams p = params("{}");
  // Replaces the parsed objective with a loss whose last argument is NaN. No base_score is set, so
  // the intercept has to be estimated and the NaN reaches the finiteness check.
  p.objective = objective::Objective(std::make_shared<objective::CustomLoss>(
      "nan", metric::EvalMetric(metric::EvalMetric::Kind::Rmse),
      [](std::span<const float>, std::span<const float>, objective::Weights, std::span<objective::GradPair>) {}, 1,
      std::nullopt, std::nullopt, NAN));
  EXPECT_EQ(error_text([&] { intercepts(p, dtrain); }),
            "invalid labels: estimated intercept is not finite ([NaN]); check the labels");
}

TEST(NewModel, Header) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p =
      params(R"({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2})");
  const objective::LossPtr loss = p.loss(1);
  // One target column still yields three outputs, because num_class sets the output count; hence
  // three intercepts, which must be kept in order and unchanged.
  const model::BoostedModel model = new_model(p, *loss, 1, kFeatures, {0.1f, 0.2f, 0.3f});
  EXPECT_EQ(model.num_trees(), 0u);
  EXPECT_EQ(model.objective.name(), "multi:softprob");
  EXPECT_EQ(model.num_class, 3u);
  EXPECT_EQ(model.n_outputs, 3u);
  EXPECT_EQ(model.n_features, kFeatures);
  EXPECT_EQ(model.num_parallel_tree, 2u);
  EXPECT_EQ(model.base_score, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_FALSE(model.tree_weights.is_present());
}

}  // namespace
}  // namespace lorvane::training
