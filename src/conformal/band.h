// `QuantileBand`: where conformalized quantile regression takes a lower and an
// upper quantile prediction for each row.
//
// A band is one of three sources, fixed at construction:
//   - `pair`: two single-output models (lower, upper), each predicting its
//     quantile on the response scale;
//   - `outputs`: two distinct output indices of one model;
//   - `levels`: a `dist:*` model and two quantile levels of each row's
//     predicted distribution, the lower quantile rounded down and the upper
//     rounded up to 32-bit floats.
// `predict` gives one (lower, upper) pair per row; `check` makes the same
// predictions and drops them, so that data the band cannot predict is refused
// even when no prediction is needed. Nothing asks for lower <= upper.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "conformal/calibration.h"
#include "data/dmatrix.h"

namespace lorvane::conformal {

class QuantileBand {
 public:
  struct Pair {
    ModelRef lower;
    ModelRef upper;
  };
  struct Outputs {
    ModelRef model;
    std::size_t lower_output;
    std::size_t upper_output;
  };
  struct Levels {
    ModelRef model;
    double lower_level;
    double upper_level;
  };

  static QuantileBand pair(ModelRef lower, ModelRef upper) {
    return QuantileBand(Pair{std::move(lower), std::move(upper)});
  }
  // The indices are trusted here; `ConformalizedQuantile::calibrate_outputs`
  // checks them.
  static QuantileBand outputs(ModelRef model, std::size_t lower_output, std::size_t upper_output) {
    return QuantileBand(Outputs{std::move(model), lower_output, upper_output});
  }
  static QuantileBand levels(ModelRef model, double lower_level, double upper_level) {
    return QuantileBand(Levels{std::move(model), lower_level, upper_level});
  }

  // One (lower, upper) pair per row of `data`. Errors: a `pair` model with more
  // than one output (lower model first), `checked_predictions`, the
  // distribution predictor's (a model without a `dist:*` objective), and for
  // `levels` a quantile that is not finite, reported with its index in the
  // flat sequence lower₀, upper₀, lower₁, …
  std::vector<Interval> predict(const data::DMatrix& data) const;

  // The checks and predictions of `predict`, results dropped; `levels` stops
  // after the distributions (no quantile, no finiteness check).
  void check(const data::DMatrix& data) const;

  const std::variant<Pair, Outputs, Levels>& source() const { return source_; }

 private:
  explicit QuantileBand(std::variant<Pair, Outputs, Levels> source) : source_(std::move(source)) {}

  std::variant<Pair, Outputs, Levels> source_;
};

}  // namespace lorvane::conformal
