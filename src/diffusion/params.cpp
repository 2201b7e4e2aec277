/*
 * Supplies a preset diffusion configuration and enforces the rules that regressors must meet.
 * `validate` asks the method first, then applies one shared regressor check to the main settings
 * and, when a residualizer is present, to its own settings as well. Checks run in a fixed order
 * and the first failure throws. `check_regressor` holds an already trained model to the same
 * squared-error rule and also compares its shape with the role it is to fill.
 */
#include "diffusion/params.h"

#include <cmath>
#include <string>

#include "model/objective.h"
#include "text.h"

namespace lorvane::diffusion {

DiffusionParams DiffusionParams::treeffuser() {
  // `residualizer` stays empty here, so the preset fits no cross-fitted mean model.
  DiffusionParams params;
  params.method = Method::of(ScoreConfig{Sde{Sde::VarianceExploding, 0.01, 20.0}, Parameterization{}, false,
                                         TimeSampling{}});
  params.n_repeats = 30;
  params.n_steps = 50;
  params.num_boost_round = 3000;
  params.early_stopping = EarlyStopping{50, 0.1};
  params.seed = 0;
  config::TrainingParams& training = params.training;
  training.eta = 0.1;
  training.max_depth = 0;
  training.max_leaves = 31;
  training.min_child_weight = 20.0;
  training.lambda = 0.0;
  training.alpha = 0.0;
  training.max_bin = 255;
  training.grow_policy = config::GrowPolicy::Lossguide;
  training.tree_method = config::TreeMethod::Hist;
  return params;
}

void DiffusionParams::validate() const {
  method.validate();
  validate_regressor_params("training", training);
  if (early_stopping) {
    const double fraction = early_stopping->eval_fraction;
    // Negating the whole range test also refuses NaN, because every comparison with NaN is false.
    if (!(fraction > 0.0 && fraction < 1.0)) {
      throw LorvaneError::invalid_parameter("early_stopping.eval_fraction",
                                            format("must be in (0, 1), got {}", fraction));
    }
  }
  if (residualizer) {
    // With a single fold the held-out part would be all the rows, leaving none to train on.
    if (residualizer->folds < 2) {
      throw LorvaneError::invalid_parameter("residualizer.folds",
                                            format("must be at least 2, got {}", residualizer->folds));
    }
    validate_regressor_params("residualizer.training", residualizer->training);
  }
}

void validate_regressor_params(std::string_view name, const config::TrainingParams& params) {
  params.validate();
  const objective::Objective& objective = params.objective;
  const bool squared = objective.kind() == objective::Objective::Kind::SquaredError;
  // `reg_loss()` is read only once the objective is known to be squared error; the short circuit
  // here and the conditional below both keep that order. For other objectives the message gets an
  // empty suffix.
  if (!squared || objective.reg_loss().scale_pos_weight() != 1.0) {
    const std::string suffix =
        squared ? format(" with `scale_pos_weight = {}`", objective.reg_loss().scale_pos_weight()) : std::string();
    throw LorvaneError::invalid_parameter(
        name, format("the diffusion targets are regressed with squared error: objective must be "
                     "`reg:squarederror` with `scale_pos_weight = 1`, got `{}`{}",
                     objective.name(), suffix));
  }
  if (params.process_type.is_update()) {
    throw LorvaneError::invalid_parameter(
        name, "the diffusion GBDTs are trained from scratch: process_type must be `default`, not `update` (refresh)");
  }
}

void check_regressor(std::string_view name, const model::BoostedModel& model, std::size_t n_features,
                     std::size_t n_outputs) {
  // The shape must match exactly, since sampling strides through the predictions by the output
  // count.
  if (model::is_plain_squared_error(model.objective) && model.n_features == n_features &&
      model.n_outputs == n_outputs) {
    return;
  }
  throw LorvaneError::model_format(
      format("the {} must be a reg:squarederror model (scale_pos_weight 1) with {} features and {} outputs, got `{}` "
             "with {} and {}",
             name, n_features, n_outputs, model.objective.name(), model.n_features, model.n_outputs));
}

}  // namespace lorvane::diffusion
