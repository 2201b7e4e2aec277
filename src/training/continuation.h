// Continued training: the rules by which a run accepts an `init_model`, and the
// extra rules of `process_type` "update".
//
// `continue_model` checks the model against the request and returns the copy
// the run grows (the caller's model is never changed). `check_update` refuses
// the models and options a leaf refresh cannot serve.
#pragma once

#include <cstddef>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "objective/loss.h"

namespace lorvane::training {

// The model a run continues from `init_model`, or the first failed rule.
model::BoostedModel continue_model(const model::BoostedModel& init_model, const config::TrainingParams& params,
                                   const objective::Loss& loss, const data::DMatrix& dtrain,
                                   std::size_t num_boost_round);

// The refresh-specific rules for continuing `model` with `process_type` update.
void check_update(const model::BoostedModel& model, const config::TrainingParams& params,
                  std::size_t num_boost_round);

// The leaf-step bound stored in a model (and handed to the objective).
double stored_max_delta_step(const config::TrainingParams& params);

// The number of classes a model records for the objective (0 outside multiclass).
std::size_t objective_num_class(const config::TrainingParams& params);

}  // namespace lorvane::training
