/*
 * Turns a quantile band into calibrated intervals by one scalar shift learned from held-out rows.
 * Both factories end in `calibrate_band`, which leaves the band and its correction in the record;
 * `predict_interval` reads just those two. An infinite correction links the halves: calibration
 * stores it without predicting, and prediction then answers without running the band's model.
 */
#include "conformal/conformalized.h"

#include <cmath>
#include <limits>
#include <utility>

#include "conformal/quantile.h"
#include "conformal/rounding.h"
#include "error.h"
#include "text.h"

namespace lorvane::conformal {

ConformalizedQuantile ConformalizedQuantile::calibrate_band(QuantileBand band, const data::DMatrix& calibration,
                                                            double alpha) {
  check_alpha(alpha);
  const std::span<const float> labels = calibration_labels(calibration);
  const std::size_t n = labels.size();
  // With n = 8 and α = 0.1, ⌊0.1 · 9⌋ = 0 leaves no finite rank, so scoring would be wasted work.
  if (!has_finite_rank(n, alpha)) {
    band.check(calibration);
    return ConformalizedQuantile(std::move(band), alpha, n, std::numeric_limits<double>::infinity());
  }
  const std::vector<Interval> predictions = band.predict(calibration);
  std::vector<double> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double label = labels[i];
    const auto [lower, upper] = predictions[i];
    // For the band [2, 5], label 6 scores max(−4, 1) = 1 and label 3 scores max(−1, −2) = −1.
    scores[i] = std::fmax(difference_up(lower, label), difference_up(label, upper));
  }
  // Reorders `scores` in place, so afterwards `scores[i]` no longer belongs to row i.
  const double correction = conformal_quantile(scores, alpha);
  return ConformalizedQuantile(std::move(band), alpha, n, correction);
}

ConformalizedQuantile ConformalizedQuantile::calibrate_outputs(ModelRef model, std::size_t lower_output,
                                                               std::size_t upper_output,
                                                               const data::DMatrix& calibration, double alpha) {
  const std::size_t outputs = model->n_outputs;
  const auto check_index = [&](const char* name, std::size_t index) {
    if (index >= outputs)
      throw LorvaneError::incompatible_model(
          name, format("output index {} is out of range for a model with {} outputs", index, outputs));
  };
  check_index("lower_output", lower_output);
  check_index("upper_output", upper_output);
  if (lower_output == upper_output)
    throw LorvaneError::invalid_parameter("upper_output", "must differ from lower_output");
  return calibrate_band(QuantileBand::outputs(std::move(model), lower_output, upper_output), calibration, alpha);
}

std::vector<Interval> ConformalizedQuantile::predict_interval(const data::DMatrix& data) const {
  // Returning here also avoids ∞ − ∞, which would turn an infinite band end into NaN.
  if (std::isinf(correction_) && correction_ > 0.0) {
    band_.check(data);
    constexpr float infinity = std::numeric_limits<float>::infinity();
    return std::vector<Interval>(data.n_rows(), Interval{-infinity, infinity});
  }
  std::vector<Interval> intervals = band_.predict(data);
  for (auto& [lower, upper] : intervals) {
    // Widening in 64 bits leaves the outward step to the final conversion. A strongly negative
    // correction can cross the ends: [2, 3] with −1 becomes [3, 2].
    const double widened_lower = static_cast<double>(lower) - correction_;
    const double widened_upper = static_cast<double>(upper) + correction_;
    lower = lower_end(widened_lower);
    upper = upper_end(widened_upper);
  }
  return intervals;
}

}  // namespace lorvane::conformal
