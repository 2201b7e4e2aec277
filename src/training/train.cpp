/*
 * Carries one training run from a request to a trained result. The request is validated first,
 * because later steps rely on facts this establishes, such as a nonzero output count and binary
 * labels for balanced bagging. The run context is then filled, including noise and shrinkage
 * settings, a model is created or continued, and both go to the trainer of the chosen booster. The
 * context borrows the parameters and the training data, so these must stay alive until the trainer
 * returns.
 */
#include "training/train.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "error.h"
#include "model/validate.h"
#include "text.h"
#include "training/boulevard/train.h"
#include "training/continuation.h"
#include "training/ebm/train.h"
#include "training/gblinear.h"
#include "training/round.h"
#include "training/validate.h"

namespace lorvane::training {

EvalPlan Run::eval_plan() {
  return make_eval_plan(params.eval_metric, loss, dtrain.n_targets(), evals, std::move(custom_metric));
}

std::vector<float> initial_intercepts(const config::TrainingParams& params, const objective::Loss& loss,
                                      const data::MetaInfo& info, std::size_t k) {
  std::vector<float> intercepts;
  auto all_finite = [&] {
    return std::all_of(intercepts.begin(), intercepts.end(), [](float m) { return std::isfinite(m); });
  };
  if (params.base_score) {
    const double base_score = *params.base_score;
    // Checked while still in the objective's domain; the next steps narrow it to float and convert
    // it to a margin in place.
    loss.validate_base_score(base_score);
    intercepts.assign(k, static_cast<float>(base_score));
    loss.probs_to_margins(intercepts);
    // A value in the objective's domain can still be beyond 32-bit margins (1e300).
    if (!all_finite()) {
      throw LorvaneError::invalid_parameter("base_score", format("{} gives a margin that is not finite", base_score));
    }
    return intercepts;
  }
  intercepts = loss.base_margins_info(info);
  // An objective must give one intercept per output; a wrong length is refused before it reaches
  // the model.
  if (intercepts.size() != k) {
    throw LorvaneError::dimension_mismatch("objective base_margins length", k, intercepts.size());
  }
  if (!all_finite()) {
    throw LorvaneError::invalid_data(
        "labels", format("estimated intercept is not finite ({}); check the labels", model::format_float_list(intercepts)));
  }
  return intercepts;
}

model::BoostedModel new_model(const config::TrainingParams& params, const objective::Loss& loss,
                              std::size_t n_targets, std::size_t n_features, std::vector<float> intercepts) {
  model::BoostedModel model(model::ModelObjective::trained_with(params.objective));
  model.base_score = std::move(intercepts);
  model.max_delta_step = stored_max_delta_step(params);
  model.num_class = objective_num_class(params);
  model.n_outputs = loss.n_outputs();
  model.n_targets = n_targets;
  model.n_features = n_features;
  model.num_parallel_tree = static_cast<std::size_t>(params.num_parallel_tree);
  return model;
}

TrainResult train_body(TrainRequest request, objective::LossPtr loss, RoundReporter reporter) {
  const config::TrainingParams& params = request.params;
  const data::DMatrix& dtrain = request.dtrain;
  validate_request(RequestView{params, dtrain, request.evals, request.early_stopping_rounds}, *loss);

  Run run{params, dtrain, dtrain.info(), loss};
  const std::size_t k = loss->n_outputs();
  if (dtrain.labels()) run.labels = *dtrain.labels();
  if (params.balanced_bagging) {
    // Exact comparison is enough here: validation has accepted only labels equal to 0 or 1.
    run.n_positive = static_cast<std::size_t>(std::count(run.labels.begin(), run.labels.end(), 1.0f));
  }
  if (dtrain.groups()) run.groups = &*dtrain.groups();
  run.evals = request.evals;
  run.early_stopping_rounds = request.early_stopping_rounds;
  run.custom_metric = std::move(request.custom_metric);
  run.num_boost_round = request.num_boost_round;
  run.cancel = request.cancel;

  std::optional<double> temperature;
  // Posterior sampling sets both temperature and shrinkage itself, so this branch does not consult
  // `langevin` or `model_shrink_rate`. With 1000 rows and eta 0.1 the temperature is 1000, the
  // rate 0.0005 and the constant shrink factor 1 - 0.00005 = 0.99995.
  if (params.posterior_sampling) {
    const std::size_t n = dtrain.n_rows();
    // Zero rows would divide by zero in the rate below.
    if (n == 0) {
      throw LorvaneError::invalid_parameter("posterior_sampling",
                                            "needs training rows to derive its temperature and shrink rate from");
    }
    const double rate = 1.0 / (2.0 * static_cast<double>(n));
    // A factor of zero or less would wipe out or flip the ensemble. With one row the rate is 0.5,
    // so eta must stay below 2.
    if (params.eta * rate >= 1.0) {
      throw LorvaneError::invalid_parameter(
          "posterior_sampling",
          format("the shrink coefficient 1 - eta / (2 * rows) must stay positive, got eta {} for {} rows", params.eta,
                 n));
    }
    temperature = static_cast<double>(n);
    run.model_shrink = ModelShrinkSettings{rate, params.eta, config::ModelShrinkMode::Constant};
  } else {
    if (params.langevin) {
      temperature = params.langevin->diffusion_temperature.value_or(config::kDefaultDiffusionTemperature);
    }
    if (params.model_shrink_rate) {
      run.model_shrink = ModelShrinkSettings{params.model_shrink_rate->rate, params.eta, params.model_shrink_rate->mode};
    }
  }
  // Without a temperature the optional stays empty, which marks a run without Langevin noise.
  if (temperature) run.langevin = Langevin::build(params, *temperature);

  std::optional<model::BoostedModel> model;
  if (request.init_model == nullptr) {
    if (params.process_type.is_update()) {
      throw LorvaneError::invalid_parameter("process_type",
                                            "`update` refreshes an existing model; use Trainer::init_model");
    }
    // Intercepts are computed only on this path; a continued model comes from `continue_model`
    // instead.
    model.emplace(new_model(params, *loss, dtrain.n_targets(), dtrain.n_cols(),
                            initial_intercepts(params, *loss, run.info, k)));
  } else {
    model.emplace(continue_model(*request.init_model, params, *loss, dtrain, request.num_boost_round));
  }

  // Each case returns and moves the model and reporter into its trainer, so neither is usable
  // after the switch.
  switch (params.booster.type()) {
    case config::BoosterType::Gbtree:
    case config::BoosterType::Dart:
      return train_trees(run, std::move(*model), std::move(reporter));
    case config::BoosterType::Gblinear:
      return train_linear(run, std::move(*model), std::move(reporter));
    case config::BoosterType::Boulevard:
      return train_boulevard(run, std::move(*model), std::move(reporter));
    case config::BoosterType::Ebm:
      return ebm::train_ebm(run, std::move(*model), std::move(reporter));
  }
  // Reached only by a booster type that no case above names.
  panic("unknown booster");
}

}  // namespace lorvane::training
