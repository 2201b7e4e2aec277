/*
 * Holds the checks that calibrators run on their parameters, calibration data and model
 * predictions. The functions keep no state and do not call one another, so the caller sets the
 * order. `has_finite_rank` answers with a bool, while the others throw a `LorvaneError` at the
 * first rule broken.
 */
#include "conformal/calibration.h"

#include <cmath>

#include "conformal/quantile.h"
#include "error.h"
#include "model/iterations.h"
#include "model/predictions.h"
#include "text.h"

namespace lorvane::conformal {

void check_alpha(double alpha) {
  // Written as a negated range test because NaN fails both comparisons and is thereby refused.
  if (!(alpha > 0.0 && alpha < 1.0))
    throw LorvaneError::invalid_parameter("alpha", format("miscoverage level must be in (0, 1), got {}", alpha));
}

// With α = 0.1, 9 scores give 0.1 * 10 = 1 and suffice, while 8 give 0.9 and do not.
bool has_finite_rank(std::size_t n, double alpha) {
  // The same product as `conformal_quantile` forms.
  return alpha * (static_cast<double>(n) + 1.0) >= 1.0;
}

std::span<const float> calibration_labels(const data::DMatrix& calibration) {
  if (calibration.n_rows() == 0) throw LorvaneError::empty_dataset("conformal calibration set has no rows");
  const auto& labels = calibration.labels();
  if (!labels) throw LorvaneError::empty_dataset("conformal calibration set has no labels");
  if (calibration.n_targets() != 1)
    throw LorvaneError::invalid_data(
        "labels", format("conformal calibration needs one label per row, got a {}-column label matrix",
                         calibration.n_targets()));
  if (const auto& weights = calibration.weights()) {
    // The test below is a negated equality, so a NaN first weight fails against itself.
    const float first = weights->front();
    for (const float weight : *weights)
      if (!(weight == first))
        throw LorvaneError::invalid_data("weights",
                                         "conformal calibration does not support non-uniform instance weights");
  }
  // The span points into the matrix, which must outlive it.
  return *labels;
}

model::Margins checked_predictions(const model::BoostedModel& model, const data::DMatrix& data,
                                   std::size_t expected_width) {
  model::Margins predictions =
      model::transform_margins(model, model::predict_margin(model, data, model::Iterations::all()));
  if (predictions.n_outputs != expected_width)
    throw LorvaneError::incompatible_model(
        "model", format("predictions must have one value per output ({}), got {} per row", expected_width,
                        predictions.n_outputs));
  // The reported index is flat: at width 3, prediction 7 is output 1 of row 2.
  for (std::size_t i = 0; i < predictions.values.size(); ++i)
    if (!std::isfinite(predictions.values[i]))
      throw LorvaneError::incompatible_model("model",
                                             format("prediction {} is not finite ({})", i, predictions.values[i]));
  return predictions;
}

void check_single_output(const model::BoostedModel& model) {
  if (model.n_outputs != 1)
    throw LorvaneError::incompatible_model("model",
                                           format("expected a single-output model, got {} outputs", model.n_outputs));
}

}  // namespace lorvane::conformal
