#include "conformal/split.h"

#include <cmath>
#include <utility>

#include "conformal/quantile.h"
#include "conformal/rounding.h"

namespace lorvane::conformal {

SplitConformal SplitConformal::calibrate(ModelRef model, const data::DMatrix& calibration, double alpha) {
  check_alpha(alpha);
  const std::span<const float> labels = calibration_labels(calibration);
  check_single_output(*model);
  const model::Margins predictions = checked_predictions(*model, calibration, 1);
  std::vector<double> scores(labels.size());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const double label = labels[i];
    const double prediction = predictions.values[i];
    // |y − p| rounded up; fmax takes the other side when one is NaN.
    scores[i] = std::fmax(difference_up(label, prediction), difference_up(prediction, label));
  }
  const double half_width = conformal_quantile(scores, alpha);
  return SplitConformal(std::move(model), alpha, labels.size(), half_width);
}

std::vector<Interval> SplitConformal::predict_interval(const data::DMatrix& data) const {
  check_single_output(*model_);
  const model::Margins predictions = checked_predictions(*model_, data, 1);
  std::vector<Interval> intervals(predictions.n_rows);
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    const double prediction = predictions.values[i];
    // Round to nearest in 64 bits, then outward to 32 bits; an infinite half
    // width gives the infinite ends through the same arithmetic.
    intervals[i] = {lower_end(prediction - half_width_), upper_end(prediction + half_width_)};
  }
  return intervals;
}

}  // namespace lorvane::conformal
