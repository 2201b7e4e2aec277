/*
 * Turns raw margins into what a caller reads, along two separate paths. `transform_margins` runs
 * the in-place transform on the model's buffer, then shrinks it to the returned width.
 * `predict_distribution` bypasses that transform and hands each row's raw margins to the
 * distribution family.
 */
#include "model/predictions.h"

#include <bit>
#include <cstdint>

#include "error.h"
#include "text.h"
#include "total_order.h"

namespace lorvane::model {

namespace dist = objective::distributional;

namespace {

bool is_multi_softmax(const ModelObjective& objective) {
  const objective::Objective* builtin = objective.builtin();
  return builtin != nullptr && builtin->kind() == objective::Objective::Kind::MultiSoftmax;
}

}  // namespace

std::size_t transform_margins_in_place(const ModelObjective& objective, std::size_t n_targets, std::span<float> margins,
                                       std::size_t width, double max_delta_step) {
  if (objective.is_named()) return width;
  try {
    if (const objective::LossPtr loss = objective.build_loss(n_targets, max_delta_step)) {
      loss->pred_transform(margins);
    }
  } catch (const LorvaneError&) {
    // A loss that cannot be built for this layout transforms nothing.
  }
  // Reached even when no loss was built or building it threw, so class indices are still produced
  // from the untransformed values.
  if (!is_multi_softmax(objective)) return width;
  // Guards the division below and the read of row[0]; with no complete row nothing is written, yet
  // the width is still 1.
  if (width == 0 || margins.size() < width) return 1;
  const std::size_t rows = margins.size() / width;
  for (std::size_t i = 0; i < rows; ++i) {
    const float* row = margins.data() + i * width;
    std::size_t best = 0;
    std::int32_t best_key = total_order_key(row[0]);
    for (std::size_t j = 1; j < width; ++j) {
      const std::int32_t key = total_order_key(row[j]);
      // Integer keys order any two values, NaN included. With `>=`, a row of 0.2, 0.7, 0.7 ends
      // with best = 2.
      if (key >= best_key) {
        best = j;
        best_key = key;
      }
    }
    // Row i's result lands at or before its own first value, which was read.
    margins[i] = static_cast<float>(best);
  }
  return 1;
}

Margins transform_margins(const BoostedModel& model, Margins margins) {
  const std::size_t width = transform_margins_in_place(model.objective, model.n_targets, margins.values,
                                                       margins.n_outputs, model.max_delta_step);
  const std::size_t length = margins.n_rows * width;
  // Only ever shrinks: 4 rows of 3 values going to width 1 keep the first 4 of 12.
  if (length < margins.values.size()) margins.values.resize(length);
  margins.n_outputs = width;
  return margins;
}

std::vector<dist::Dist> predict_distribution(const BoostedModel& model, const data::DMatrix& data,
                                             const Iterations& iterations) {
  const objective::Objective* builtin = model.objective.builtin();
  if (builtin == nullptr || builtin->kind() != objective::Objective::Kind::Dist) {
    throw LorvaneError::incompatible_model(
        "objective",
        format("`{}` does not predict distributions; train with a `dist:*` objective", model.objective.name()));
  }
  // Relies on the kind check above, which also rules out a null `builtin`.
  const dist::DistFamily family = builtin->dist().family;
  std::vector<float> margins = predict_margin(model, data, iterations).values;
  const std::size_t per_row = dist::param_count(family);
  // The family sets the row size: 10 margins at 2 parameters make 5 rows.
  const std::size_t rows = margins.size() / per_row;
  std::vector<dist::Dist> result;
  result.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Two slots, so `per_row` must not exceed 2; the span below exposes only the slots filled.
    double row[2] = {0.0, 0.0};
    for (std::size_t j = 0; j < per_row; ++j) row[j] = static_cast<double>(margins[i * per_row + j]);
    result.push_back(dist::Dist::from_margins(family, std::span<const double>(row, per_row)));
  }
  return result;
}

}  // namespace lorvane::model
