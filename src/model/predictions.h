// What a caller gets from margins: the objective's output scale and, for the
// "dist:*" objectives, one predictive distribution per row.
//
// Use: a predictor computes raw margins (`predict_margin`, or its own path:
// the compact and GPU predictors, Boulevard and EBM inference, conformal
// prediction), then calls `transform_margins_in_place` with the objective,
// target count and `max_delta_step` of the model that produced them. The
// buffer is transformed row by row in place; the returned width says how many
// values per row now hold the result, all rows packed at the front of the
// buffer (1 for "multi:softmax", the class index; otherwise unchanged).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/iterations.h"
#include "model/model.h"
#include "model/objective.h"
#include "model/predict.h"
#include "objective/distributional/dist.h"

namespace lorvane::model {

// Applies the objective's output transform to `margins` (row-major, `width`
// values per row) and returns the new width. An objective known only by its
// name, or one whose loss cannot be built, leaves the values unchanged; for
// "multi:softmax" each row's class index (of its largest value, ties to the
// later class) is then written to position i. Never fails.
std::size_t transform_margins_in_place(const ModelObjective& objective, std::size_t n_targets, std::span<float> margins,
                                       std::size_t width, double max_delta_step);

// `transform_margins_in_place` with the model's objective, `n_targets` and
// `max_delta_step`; the result keeps its rows, takes the returned width and is
// cut to rows × width values.
Margins transform_margins(const BoostedModel& model, Margins margins);

// One distribution per row from the margins of a "dist:*" model over
// `iterations`. Any other objective is refused (`IncompatibleModel`
// `objective`) before anything is predicted; errors of `predict_margin` pass
// through.
std::vector<objective::distributional::Dist> predict_distribution(const BoostedModel& model, const data::DMatrix& data,
                                                                  const Iterations& iterations);

}  // namespace lorvane::model
