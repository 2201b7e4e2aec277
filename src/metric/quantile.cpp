/*
 * Averages a loss over each combination of row, level and target. `QuantileError` and
 * `ExpectileError` differ only in the cell loss they hand to `level_mean`, which checks the array
 * sizes and runs the loop. A plain `eval` call wraps its arrays in a dataset view and ends in the
 * same `eval_info`.
 */
#include "metric/quantile.h"

#include <limits>
#include <utility>

#include "error.h"

namespace lorvane::metric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// S / W with cell_loss(level, label, prediction) the 32-bit loss of one cell;
// the loss times the row weight is rounded to 32 bits before it is summed.
template <class CellLoss>
double level_mean(std::span<const float> predictions, const data::MetaInfo& info, std::span<const float> levels,
                  CellLoss cell_loss) {
  // Empty data scores NaN here, not 0. The row count test also keeps the modulo and division below
  // from dividing by zero.
  if (!info.labels || info.labels->empty() || info.n_rows == 0) return kNaN;
  const std::span<const float> labels = *info.labels;
  if (labels.size() % info.n_rows != 0) return kNaN;
  // The target count comes from the label array itself. For example, 6 labels over 3 rows give 2
  // targets, and 3 levels then require 18 predictions.
  const std::size_t targets = labels.size() / info.n_rows;
  std::size_t cells = 0;
  if (__builtin_mul_overflow(labels.size(), levels.size(), &cells) || cells != predictions.size()) return kNaN;
  const Weights weights = info.weights;
  if (weights && weights->size() != info.n_rows) return kNaN;

  double loss_sum = 0.0;
  double weight_sum = 0.0;
  const std::size_t row_width = levels.size() * targets;
  for (std::size_t i = 0; i < info.n_rows; ++i) {
    const float w = weights ? (*weights)[i] : 1.0f;
    const float* row_labels = labels.data() + i * targets;
    const float* row_predictions = predictions.data() + i * row_width;
    for (std::size_t j = 0; j < levels.size(); ++j) {
      const float level = levels[j];
      for (std::size_t t = 0; t < targets; ++t) {
        const float loss = cell_loss(level, row_labels[t], row_predictions[j * targets + t]);
        loss_sum += static_cast<double>(loss * w);
        // The row weight is added once per cell, matching the loss sum. A row of weight 2 with 3
        // levels and 2 targets adds 12.
        weight_sum += static_cast<double>(w);
      }
    }
  }
  // A weight sum that is zero, negative or NaN fails the comparison and scores 0.
  return weight_sum > 0.0 ? loss_sum / weight_sum : 0.0;
}

}  // namespace

LevelMetric::LevelMetric(std::vector<float> levels) : levels_(std::move(levels)) {
  LORVANE_ENSURE(!levels_.empty(), "a level metric has at least one level");
}

double LevelMetric::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  return eval_info(predictions, data::labels_view(labels, weights));
}

std::optional<std::size_t> LevelMetric::prediction_width(const data::MetaInfo& info) const {
  return levels_.size() * (info.labels ? info.n_targets : 1);
}

double QuantileError::eval_info(std::span<const float> predictions, const data::MetaInfo& info) const {
  return level_mean(predictions, info, levels_, [](float tau, float label, float prediction) {
    // The pinball loss τ·u·d − (1 − u)(1 − τ)·d with u = [d ≥ 0], taken by
    // branch: the same bits, without 0 · ∞ for an infinite difference.
    const float d = label - prediction;
    // With τ = 0.9, label 3 and prediction 1 cost 0.9 · 2 = 1.8, while label 1 and prediction 3
    // cost 0.1 · 2 = 0.2. A NaN difference takes the second branch and stays NaN.
    return d >= 0.0f ? tau * d : -((1.0f - tau) * d);
  });
}

double ExpectileError::eval_info(std::span<const float> predictions, const data::MetaInfo& info) const {
  return level_mean(predictions, info, levels_, [](float tau, float label, float prediction) {
    const float d = prediction - label;
    // The difference has the opposite sign to the one in `QuantileError`. With τ = 0.9, prediction
    // 3 for label 1 costs 0.1 · 4 = 0.4, and prediction 1 for label 3 costs 0.9 · 4 = 3.6.
    return d >= 0.0f ? (1.0f - tau) * (d * d) : tau * (d * d);
  });
}

}  // namespace lorvane::metric
