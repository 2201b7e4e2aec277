// `ConformalizedQuantile`: conformalized quantile regression over a
// `QuantileBand`.
//
// Life cycle:
//   1. `calibrate_band` (or `calibrate_outputs`, which checks two output
//      indices and builds the band of one model's outputs) predicts the band
//      on the labelled calibration rows, scores each row by how far its label
//      lies outside the band (negative inside it; rounded up) and keeps the
//      conformal quantile of the scores as the correction c (+∞ when the rows
//      are too few for α; the band is then only checked against the rows).
//   2. `predict_interval` gives every row of new data [lower − c, upper + c],
//      ends rounded outward to 32-bit floats; a negative c narrows the band.
//      The record is immutable: any number of threads may predict.
#pragma once

#include <cstddef>
#include <vector>

#include "conformal/band.h"
#include "conformal/calibration.h"
#include "data/dmatrix.h"

namespace lorvane::conformal {

class ConformalizedQuantile {
 public:
  // Refuses α outside (0, 1) before reading the rows, then the errors of
  // `calibration_labels` and of the band's predictions.
  static ConformalizedQuantile calibrate_band(QuantileBand band, const data::DMatrix& calibration, double alpha);

  // The band of outputs `lower_output` and `upper_output` of `model`. Refuses
  // (`IncompatibleModel`, named after the index) an index not below the output
  // count, the lower one first, then (`InvalidParameter` "upper_output") equal
  // indices; then as `calibrate_band`.
  static ConformalizedQuantile calibrate_outputs(ModelRef model, std::size_t lower_output, std::size_t upper_output,
                                                 const data::DMatrix& calibration, double alpha);

  // One interval per row of `data`; with an infinite correction the band is
  // checked against `data` and every row gets (−∞, +∞).
  std::vector<Interval> predict_interval(const data::DMatrix& data) const;

  const QuantileBand& band() const { return band_; }
  double alpha() const { return alpha_; }
  std::size_t n_calibration() const { return n_calibration_; }
  double correction() const { return correction_; }

 private:
  ConformalizedQuantile(QuantileBand band, double alpha, std::size_t n_calibration, double correction)
      : band_(std::move(band)), alpha_(alpha), n_calibration_(n_calibration), correction_(correction) {}

  QuantileBand band_;
  double alpha_;
  std::size_t n_calibration_;
  double correction_;
};

}  // namespace lorvane::conformal
