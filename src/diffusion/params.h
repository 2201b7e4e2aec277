// `DiffusionParams`: the complete request of one diffusion fit, and the checks
// on regressor settings and stored regressors that the generative forest shares.
//
// Life cycle: built by the Python layer from a request (or from a preset),
// validated there with `validate`, validated again at the start of the fit,
// then read by the fit. Plain values, freely copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/params.h"
#include "diffusion/method.h"
#include "model/model.h"

namespace lorvane::diffusion {

struct EarlyStopping {
  std::uint64_t rounds = 0;    // patience, at least 1
  double eval_fraction = 0.0;  // share of rows held out, in (0, 1)
};

// The optional cross-fitted mean model of the standardized labels.
struct ResidualizerParams {
  config::TrainingParams training;
  std::uint64_t num_boost_round = 0;
  std::uint64_t folds = 0;  // requested; at least 2
};

struct DiffusionParams {
  Method method;
  std::uint64_t n_repeats = 0;
  std::uint64_t n_steps = 0;
  config::TrainingParams training;
  std::uint64_t num_boost_round = 0;
  std::optional<EarlyStopping> early_stopping;
  std::optional<ResidualizerParams> residualizer;
  std::uint64_t seed = 0;

  // Variance-exploding score diffusion with noise targets, 30 repeats, 50 steps,
  // 3000 rounds of leaf-wise trees with early stopping after 50.
  static DiffusionParams treeffuser();

  // Method, regressor settings, early-stopping fraction, residualizer; the
  // first refusal is thrown. The counts are checked where the record is built.
  void validate() const;
};

// The regressor settings a diffusion target needs: valid, squared error with
// `scale_pos_weight` 1, trained from scratch. Invalid parameter `name`.
void validate_regressor_params(std::string_view name, const config::TrainingParams& params);

// A stored regressor fits its role: squared error with `scale_pos_weight` 1,
// `n_features` inputs, `n_outputs` outputs. `BadModelFormat` naming `name`.
void check_regressor(std::string_view name, const model::BoostedModel& model, std::size_t n_features,
                     std::size_t n_outputs);

}  // namespace lorvane::diffusion
