/*
 * Implements an absolute error objective whose gradients come from a smoothed loss, with one
 * smoothing scale per target. `residual_scales` derives the scales from the current residuals, and
 * `gradient` uses them to turn each residual into a gradient and hessian pair. `base_margins_info`
 * runs the same `gradient` once from the label means to obtain the starting margins. Margins,
 * labels and pairs are all laid out row by row, with the targets of a row side by side.
 */
#include "objective/absolute.h"

#include <algorithm>
#include <cmath>

#include "error.h"
#include "text.h"

namespace lorvane::objective {

// Each scale is the square of the weighted mean of the root of the absolute residual, which damps
// outliers: residuals 1 and 9 have roots 1 and 3, mean 2, scale 4, where their plain mean is 5.
// `labels_per_row` must not be 0 unless `k` is.
std::vector<float> residual_scales(std::size_t k, std::size_t labels_per_row, std::span<const float> margins,
                                   std::span<const float> labels, Weights weights) {
  std::vector<float> scales(k, 0.0f);
  if (k == 0) return scales;
  const std::size_t rows = labels.size() / labels_per_row;
  double total = 0.0;
  if (weights) {
    for (const float w : *weights) total += static_cast<double>(w);
  } else {
    total = static_cast<double>(rows);
  }
  // Keeps the division by `total` below away from zero; the scales are then all 0.
  if (std::fabs(total) < 1e-6) return scales;
  if (margins.size() < k) return scales;
  LORVANE_ENSURE(margins.size() / k >= rows && (!weights || weights->size() >= rows),
                 "margins and weights cover every label row");

  std::vector<double> sums(k, 0.0);
  // A step of 0 compares all `k` outputs with the row's single label.
  const std::size_t label_step = labels_per_row == 1 ? 0 : 1;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row_margins = margins.data() + r * k;
    const float* row_labels = labels.data() + r * labels_per_row;
    if (weights) {
      const float w = (*weights)[r];
      // A zero weight would turn an infinite residual into NaN; such rows count for nothing.
      if (w == 0.0f) continue;
      for (std::size_t j = 0; j < k; ++j) {
        sums[j] += static_cast<double>(w * std::sqrt(std::fabs(row_margins[j] - row_labels[j * label_step])));
      }
    } else {
      for (std::size_t j = 0; j < k; ++j) {
        sums[j] += static_cast<double>(std::sqrt(std::fabs(row_margins[j] - row_labels[j * label_step])));
      }
    }
  }
  for (std::size_t j = 0; j < k; ++j) {
    const double mean_root = sums[j] / total;
    scales[j] = static_cast<float>(mean_root * mean_root);
  }
  return scales;
}

AbsoluteError::AbsoluteError(std::size_t n_targets) : n_targets_(n_targets) {
  // Every row count in this class is a division by the number of targets.
  LORVANE_ENSURE(n_targets >= 1, "the absolute error models at least one target");
}

// With residual d, scale s and h = sqrt(s² + d²), the pair is d·s/h and s/h, each times the
// weight. For s = 4 and d = 3, h is 5 and the pair is (2.4, 0.8); a weight of 2 makes it (4.8,
// 1.6). The factor s/h shrinks as the residual grows, so the gradient stays within the scale times
// the weight.
void AbsoluteError::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                             std::span<GradPair> out) const {
  const std::size_t k = n_targets_;
  // The scales are fixed before any cell is written, so blocks can run in any order.
  const std::vector<float> scales = residual_scales(k, k, margins, labels, weights);
  rowwise_cells(k, k, margins, labels, weights, out, [&scales, k](const RowBlock& block) {
    const std::size_t rows = block.labels.size() / k;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* m = block.margins.data() + r * k;
      const float* y = block.labels.data() + r * k;
      GradPair* cells = block.out.data() + r * k;
      if (block.weights) {
        const float w = (*block.weights)[r];
        if (w == 0.0f) {
          // The cells are written, not skipped, so nothing stored there earlier survives.
          std::fill(cells, cells + k, GradPair{});
          continue;
        }
        for (std::size_t j = 0; j < k; ++j) {
          const float d = m[j] - y[j];
          const float h = std::hypot(scales[j], d);
          // `h` is 0 only when scale and residual both are; a factor of 1 then avoids 0/0 and
          // gives gradient 0 with the full weight as hessian.
          const float c = h > 0.0f ? scales[j] / h : 1.0f;
          cells[j] = {(d * w) * c, c * w};
        }
      } else {
        for (std::size_t j = 0; j < k; ++j) {
          const float d = m[j] - y[j];
          const float h = std::hypot(scales[j], d);
          const float c = h > 0.0f ? scales[j] / h : 1.0f;
          cells[j] = {d * c, c};
        }
      }
    }
  });
}

// Returns zeros when the weights are empty or sum to nearly 0, or when an unweighted input has no
// complete row.
std::vector<float> AbsoluteError::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = n_targets_;
  std::vector<float> result(k, 0.0f);
  const std::span<const float> all_labels = info.labels.value_or(std::span<const float>());
  const std::size_t rows = all_labels.size() / k;
  if (info.weights) {
    double total = 0.0;
    for (const float w : *info.weights) total += static_cast<double>(w);
    if (info.weights->empty() || std::fabs(total) < 1e-6) return result;
  } else if (rows == 0) {
    return result;
  }
  const std::span<const float> labels = all_labels.first(rows * k);

  // Start from each column's weighted mean and take one Newton step of the
  // smoothed loss from there.
  std::vector<float> means(k);
  std::vector<float> column(rows);
  for (std::size_t j = 0; j < k; ++j) {
    // One buffer serves all targets, and `column_info` only views it, so each mean is taken before
    // the next column overwrites it.
    for (std::size_t r = 0; r < rows; ++r) column[r] = labels[r * k + j];
    data::MetaInfo column_info;
    column_info.labels = std::span<const float>(column);
    column_info.n_targets = 1;
    column_info.weights = info.weights;
    column_info.n_rows = rows;
    means[j] = static_cast<float>(weighted_label_mean(column_info));
  }
  std::vector<float> margins(rows * k);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < k; ++j) margins[r * k + j] = means[j];
  }
  std::vector<GradPair> pairs = zero_pairs(rows * k);
  gradient(margins, labels, info.weights, pairs);
  // For labels 0, 0, 3 the mean is 1 and the scale about 1.30. The pairs sum to a gradient of
  // about 0.50 and a hessian of about 2.13, so a Newton step moves the start below the mean,
  // toward the median 0.
  const std::vector<float> step = fit_stump(pairs, k);
  for (std::size_t j = 0; j < k; ++j) result[j] = step[j] + means[j];
  return result;
}

void AbsoluteError::validate_info(const data::MetaInfo& info) const {
  // Absent labels count as one column, so an objective with several targets refuses them.
  const std::size_t columns = info.labels ? info.n_targets : 1;
  if (columns != n_targets_) {
    throw LorvaneError::invalid_data("labels",
                                     format("{} label columns but the objective models {}", columns, n_targets_));
  }
}

metric::EvalMetric AbsoluteError::default_metric() const { return metric::EvalMetric(metric::EvalMetric::Kind::Mae); }

}  // namespace lorvane::objective
