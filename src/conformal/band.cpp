/*
 * Turns each kind of band source into one interval per row. `predict` picks the helper for the
 * stored alternative, and `check` reuses the same paths for their errors alone. Pairs and outputs
 * get their finite values from `checked_predictions`, while levels are computed from distributions
 * and need a finiteness check of their own.
 */
#include "conformal/band.h"

#include <cmath>

#include "conformal/rounding.h"
#include "error.h"
#include "model/iterations.h"
#include "model/predictions.h"
#include "text.h"

namespace lorvane::conformal {

namespace {

std::vector<float> single_output_predictions(const model::BoostedModel& model, const data::DMatrix& data) {
  // Checked before predicting, so a model with several outputs is refused without the cost of a
  // prediction.
  check_single_output(model);
  return checked_predictions(model, data, 1).values;
}

std::vector<Interval> predict_pair(const QuantileBand::Pair& pair, const data::DMatrix& data) {
  const std::vector<float> lower = single_output_predictions(*pair.lower, data);
  const std::vector<float> upper = single_output_predictions(*pair.upper, data);
  // Both vectors hold one value per row of the same `data`, so the size of `lower` serves for
  // both.
  std::vector<Interval> band(lower.size());
  for (std::size_t i = 0; i < band.size(); ++i) band[i] = {lower[i], upper[i]};
  return band;
}

std::vector<Interval> predict_outputs(const QuantileBand::Outputs& outputs, const data::DMatrix& data) {
  const std::size_t width = outputs.model->n_outputs;
  const model::Margins predictions = checked_predictions(*outputs.model, data, width);
  std::vector<Interval> band(predictions.n_rows);
  // Values are laid out row by row. With width 3 and outputs 0 and 2, row 1 reads values 3 and 5.
  for (std::size_t i = 0; i < band.size(); ++i)
    band[i] = {predictions.values[i * width + outputs.lower_output],
               predictions.values[i * width + outputs.upper_output]};
  return band;
}

std::vector<Interval> predict_levels(const QuantileBand::Levels& levels, const data::DMatrix& data) {
  const auto distributions = model::predict_distribution(*levels.model, data, model::Iterations::all());
  std::vector<Interval> band(distributions.size());
  for (std::size_t i = 0; i < band.size(); ++i)
    band[i] = {lower_end(distributions[i].quantile(levels.lower_level)),
               upper_end(distributions[i].quantile(levels.upper_level))};
  // Checked only once every row is computed, in flat order, so the first
  // failing value is reported whatever the row.
  for (std::size_t i = 0; i < band.size(); ++i) {
    const float ends[2] = {band[i].first, band[i].second};
    for (std::size_t side = 0; side < 2; ++side)
      if (!std::isfinite(ends[side]))
        throw LorvaneError::incompatible_model("model",
                                               format("prediction {} is not finite ({})", 2 * i + side, ends[side]));
  }
  return band;
}

}  // namespace

std::vector<Interval> QuantileBand::predict(const data::DMatrix& data) const {
  if (const auto* pair = std::get_if<Pair>(&source_)) return predict_pair(*pair, data);
  if (const auto* outputs = std::get_if<Outputs>(&source_)) return predict_outputs(*outputs, data);
  return predict_levels(std::get<Levels>(source_), data);
}

void QuantileBand::check(const data::DMatrix& data) const {
  if (const auto* levels = std::get_if<Levels>(&source_)) {
    // The distributions are discarded; the call is made for the errors it throws.
    model::predict_distribution(*levels->model, data, model::Iterations::all());
    return;
  }
  predict(data);
}

}  // namespace lorvane::conformal
