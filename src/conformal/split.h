// `SplitConformal`: split conformal prediction around a single-output model.
//
// Life cycle:
//   1. `calibrate` predicts the labelled calibration rows, scores each row by
//      its absolute residual (rounded up) and keeps the conformal quantile of
//      the scores as the half width h (+∞ when the rows are too few for α).
//   2. `predict_interval` gives every row of new data the interval
//      [prediction − h, prediction + h], its ends rounded outward to 32-bit
//      floats. The record is immutable: any number of threads may predict.
#pragma once

#include <cstddef>
#include <vector>

#include "conformal/calibration.h"
#include "data/dmatrix.h"

namespace lorvane::conformal {

class SplitConformal {
 public:
  // Refuses α outside (0, 1) before reading the rows, then the errors of
  // `calibration_labels`, a model of more than one output and those of
  // `checked_predictions`.
  static SplitConformal calibrate(ModelRef model, const data::DMatrix& calibration, double alpha);

  // One interval per row of `data`; (−∞, +∞) for every row when the half width
  // is infinite. Errors of the output check and of prediction.
  std::vector<Interval> predict_interval(const data::DMatrix& data) const;

  const ModelRef& model() const { return model_; }
  double alpha() const { return alpha_; }
  std::size_t n_calibration() const { return n_calibration_; }
  double half_width() const { return half_width_; }

 private:
  SplitConformal(ModelRef model, double alpha, std::size_t n_calibration, double half_width)
      : model_(std::move(model)), alpha_(alpha), n_calibration_(n_calibration), half_width_(half_width) {}

  ModelRef model_;
  double alpha_;
  std::size_t n_calibration_;
  double half_width_;
};

}  // namespace lorvane::conformal
