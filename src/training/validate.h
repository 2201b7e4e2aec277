// Checks of a training request as a whole, made before any data is prepared.
//
// `validate_request` runs first in every training body: the parameter set, the
// training set and every evaluation set against the objective, the constraints
// against the feature count, and each booster's own restrictions. Every check
// throws the first failure as a `LorvaneError` and changes nothing. The online
// and budget drivers call the smaller entries directly; `validate_trained_model`
// is the last gate of every run.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "objective/grad_pair.h"
#include "objective/loss.h"
#include "training/eval_set.h"

namespace lorvane::training {

// What the checks read of a request.
struct RequestView {
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  std::span<const EvalSet> evals;
  std::size_t early_stopping_rounds = 0;
};

// The shape every dataset of a run must have: the training set's label-column
// and feature counts, and the objective's output count.
struct DatasetShape {
  std::size_t n_targets = 1;
  std::size_t n_features = 0;
  std::size_t k = 1;
};

void validate_request(const RequestView& request, const objective::Loss& loss);
void validate_dataset(const objective::Loss& loss, const data::DMatrix& dataset, const DatasetShape& shape,
                      std::string_view name);
// The training set against itself, named "dtrain".
void validate_datasets(const objective::Loss& loss, const data::DMatrix& dtrain);
void validate_constraints(const config::TrainingParams& params, std::size_t n_features);
void validate_booster(const RequestView& request, const objective::Loss& loss);
void validate_boulevard_request(const RequestView& request, const objective::Loss& loss, std::string_view context);
void validate_shrinkage_margins(const RequestView& request);
// `BoostedModel::validate_structure`, reported as "training produced an
// invalid model: {}".
void validate_trained_model(const model::BoostedModel& model);
// Builds the loss as training does and checks the request without evaluation
// sets or early stopping.
void validate_training_data(const config::TrainingParams& params, const data::DMatrix& dtrain);
// Refuses gradient pairs of `loss` (row-major, `loss.n_outputs()` per row) that
// hold a NaN or infinite gradient or hessian, naming the first such row and
// output. Runs on every round's pairs before anything is built from them.
void check_gradients(const objective::Loss& loss, std::span<const objective::GradPair> pairs);
// Refuses a loss that yields reduced split gradients for these pairs.
void reject_split_gradient(const objective::Loss& loss, std::size_t round,
                           std::span<const objective::GradPair> pairs);

// The refusal of reduced split gradients outside vector-leaf trees.
LorvaneError split_gradient_refused();

}  // namespace lorvane::training
