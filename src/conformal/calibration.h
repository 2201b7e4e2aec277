// What every conformal calibrator shares: the α check, the calibration labels,
// the finite response-scale predictions of a model, and the interval type.
//
// Use: a calibrator checks α (`check_alpha`), reads the labels of its
// calibration matrix (`calibration_labels`), predicts the rows with
// `checked_predictions`, scores each row (rounding.h) and takes the
// `conformal_quantile` of the scores; later predictions go through
// `checked_predictions` again.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "data/dmatrix.h"
#include "model/model.h"
#include "model/predict.h"

namespace lorvane::conformal {

// A model shared with whoever trained or loaded it; calibrators only read it.
using ModelRef = std::shared_ptr<const model::BoostedModel>;

// (lower, upper) ends of one row's interval.
using Interval = std::pair<float, float>;

// Refuses α outside the open interval (0, 1), NaN included (`InvalidParameter`
// "alpha").
void check_alpha(double alpha);

// ⌊α · (n + 1)⌋ ≥ 1: whether `n` scores give `conformal_quantile` a finite rank.
bool has_finite_rank(std::size_t n, double alpha);

// The labels of `calibration`, one per row, borrowed from it. Refuses a matrix
// without rows or labels (`EmptyDataset`), a label matrix of more than one
// column (`InvalidData` "labels"), and row weights that are not all equal to the
// first (`InvalidData` "weights"; NaN equals nothing).
std::span<const float> calibration_labels(const data::DMatrix& calibration);

// The model's response-scale predictions of `data` over all its iterations
// (`n_outputs` values per row after the output transform). Refuses
// (`IncompatibleModel` "model") a width other than `expected_width` and any
// value that is not finite.
model::Margins checked_predictions(const model::BoostedModel& model, const data::DMatrix& data,
                                   std::size_t expected_width);

// Refuses (`IncompatibleModel` "model") a model with more than one output.
void check_single_output(const model::BoostedModel& model);

}  // namespace lorvane::conformal
