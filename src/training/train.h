// One training run: its borrowed context `Run`, the start of a new model, and
// the training body that `Trainer::train` runs inside the run's pool.
//
// The body, in order:
//   1. checks the request (validate.h);
//   2. settles Langevin boosting and model shrinkage;
//   3. builds a new model (`initial_intercepts`, `new_model`) or takes over the
//      `init_model` under the continuation rules (continuation.h);
//   4. dispatches on the booster: the round loop (`train_trees`, round.h) for
//      gbtree and dart, the coordinate-descent loop for gblinear.
// The `Run` lives for the body; it borrows the request's data and is handed by
// reference to the booster's trainer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cancellation.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "metric/metric.h"
#include "model/model.h"
#include "objective/loss.h"
#include "training/eval.h"
#include "training/eval_set.h"
#include "training/result.h"
#include "training/sglb.h"

namespace lorvane::training {

class Prepared;

// Model shrinkage of a run: each round after the first scales the ensemble by
// 1 − rate × eta (constant) or 1 − rate ÷ round (decreasing).
struct ModelShrinkSettings {
  double rate = 0.0;
  double eta = 0.0;
  config::ModelShrinkMode mode = config::ModelShrinkMode::Constant;
};

struct Run {
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  data::MetaInfo info;
  objective::LossPtr loss;
  std::span<const float> labels = {};  // empty when the training set has none
  std::size_t n_positive = 0;     // labels equal to 1; counted only for balanced bagging
  const data::GroupInfo* groups = nullptr;
  std::optional<Langevin> langevin = std::nullopt;
  std::span<const EvalSet> evals = {};
  std::size_t early_stopping_rounds = 0;
  std::unique_ptr<metric::Metric> custom_metric = nullptr;  // moved out by `eval_plan`
  std::size_t num_boost_round = 0;
  std::optional<ModelShrinkSettings> model_shrink = std::nullopt;
  // Checked between the chunks of the sketch and the binning; the rounds see
  // it through the round hook.
  Cancellation cancel = {};

  // The run's evaluation plan; takes the custom metric, so it is called once.
  EvalPlan eval_plan();

  // The training data in the form the tree method grows trees from.
  Prepared prepare() const;
};

// The k starting margins of a new model: from `base_score`, or estimated from
// the labels; all finite.
std::vector<float> initial_intercepts(const config::TrainingParams& params, const objective::Loss& loss,
                                      const data::MetaInfo& info, std::size_t k);

// A model without trees or records for the request.
model::BoostedModel new_model(const config::TrainingParams& params, const objective::Loss& loss,
                              std::size_t n_targets, std::size_t n_features, std::vector<float> intercepts);

// The request as the training body reads it.
struct TrainRequest {
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  std::span<const EvalSet> evals;
  std::size_t num_boost_round = 0;
  std::size_t early_stopping_rounds = 0;
  std::unique_ptr<metric::Metric> custom_metric;
  const model::BoostedModel* init_model = nullptr;
  Cancellation cancel = {};
};

// The training body: everything of a run after the loss is built.
TrainResult train_body(TrainRequest request, objective::LossPtr loss, RoundReporter reporter);

}  // namespace lorvane::training
