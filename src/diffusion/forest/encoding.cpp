// Columns described from data, rows encoded into the model space and decoded
// back, and the refusal of meta information the forest cannot use.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "diffusion/forest/model.h"
#include "error.h"
#include "text.h"
#include "total_order.h"

namespace lorvane::diffusion::forest {

namespace {

// A numeric column takes one slot; a categorical one takes one slot per category except the first,
// which is encoded as all zeros. With categories 1, 4 and 7, the value 4 becomes (1, 0), 7 becomes
// (0, 1) and 1 becomes (0, 0). `decode_rows` relies on this same slot order.
template <class T>
void encode(std::span<const Column> columns, std::span<const T> row, std::span<double> out) {
  std::size_t slot = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const Column& column = columns[c];
    const double value = static_cast<double>(row[c]);
    if (column.kind != ColumnKind::Categorical) {
      out[slot++] = value;
      continue;
    }
    for (std::size_t j = 1; j < column.categories.size(); ++j) {
      // A missing category makes all of its slots NaN, which keeps it distinct from the all-zero
      // first category.
      out[slot++] = std::isnan(value) ? value : (value == column.categories[j] ? 1.0 : 0.0);
    }
  }
}

}  // namespace

// `std::sort` needs a strict weak ordering, which plain `<` on doubles doesn't give once NaN is
// present, so keys are compared instead.
void sort_total_order(std::vector<double>& values) {
  std::sort(values.begin(), values.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

void refuse_metadata(const data::DMatrix& data) {
  const auto refuse = [](std::string_view key, std::string_view description) {
    throw LorvaneError::invalid_data(key, format("{} models do not support {}", "forest", description));
  };
  if (data.weights()) refuse("weights", "instance weights");
  if (data.base_margin()) refuse("base_margin", "base margins");
  if (data.groups()) refuse("group_sizes", "ranking groups");
  if (data.label_bounds()) refuse("label_bounds", "label bounds");
  if (data.feature_weights()) refuse("feature_weights", "feature weights");
  // The target count matters only when labels exist; a matrix without labels passes.
  if (data.labels() && data.n_targets() > 1)
    throw LorvaneError::invalid_data("labels", "forest models do not support label matrices (labels are class labels)");
}

std::vector<Column> describe_columns(std::span<const double> table, std::size_t n_cols,
                                     std::span<const ColumnKind> kinds) {
  // `table` is row-major, so the row count follows from its size; the test avoids dividing by
  // zero.
  const std::size_t n_rows = n_cols == 0 ? 0 : table.size() / n_cols;
  std::vector<Column> columns(n_cols);
  std::vector<double> observed;
  observed.reserve(n_rows);
  for (std::size_t c = 0; c < n_cols; ++c) {
    observed.clear();
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double value = table[r * n_cols + c];
      if (!std::isnan(value)) observed.push_back(value);
    }
    // Refusing a fully missing column also guarantees that `front()` and `back()` below have an
    // element to return.
    if (observed.empty()) throw LorvaneError::invalid_data("data", format("column {} has no observed value", c));
    sort_total_order(observed);
    Column& column = columns[c];
    column.kind = kinds[c];
    column.min = observed.front();
    column.max = observed.back();
    // Sorted input puts equal values side by side, so comparing with the last kept category is
    // enough to remove duplicates. The smallest category comes first and becomes the all-zero one
    // in `encode`.
    if (column.kind == ColumnKind::Categorical) {
      // -0.0 and 0.0 are one category (the first seen in sorted order).
      for (const double value : observed)
        if (column.categories.empty() || !(column.categories.back() == value)) column.categories.push_back(value);
    }
  }
  return columns;
}

void encode_row(std::span<const Column> columns, std::span<const float> row, std::span<double> out) {
  encode(columns, row, out);
}

void encode_row(std::span<const Column> columns, std::span<const double> row, std::span<double> out) {
  encode(columns, row, out);
}

void ForestModel::decode_rows(std::span<const double> encoded, std::span<float> out) const {
  const std::size_t width = encoded_width();
  const std::size_t n_cols = columns.size();
  LORVANE_ENSURE(width > 0 && n_cols > 0, "decoding needs a validated model");
  // Only rows that fit completely in both buffers are decoded; any remaining part of `out` is left
  // untouched.
  const std::size_t rows = std::min(out.size() / n_cols, encoded.size() / width);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* in = encoded.data() + r * width;
    std::size_t slot = 0;
    for (std::size_t c = 0; c < n_cols; ++c) {
      const Column& column = columns[c];
      double value = 0.0;
      if (column.kind == ColumnKind::Categorical) {
        // The first category wins unless some dummy exceeds 0.5. Dummies 0.3 and 0.4 give category
        // 0, while 0.7 and 0.9 give category 2. Ties keep the earlier dummy, and NaN never wins
        // because its comparison is false.
        double best = 0.5;
        std::size_t index = 0;
        // `slot` advances with `j`, so it ends on the next column's first slot; a column with one
        // category uses none.
        for (std::size_t j = 0; j + 1 < column.categories.size(); ++j, ++slot) {
          const double dummy = scales[slot].from_model(in[slot]);
          if (dummy > best) {
            best = dummy;
            index = j + 1;
          }
        }
        value = column.categories[index];
      } else {
        value = scales[slot].from_model(in[slot]);
        ++slot;
        if (column.kind == ColumnKind::Integer) value = std::nearbyint(value);  // halfway cases to even
      }
      // A NaN bound switches its clamp off. With a known minimum, a NaN sample becomes that
      // minimum; otherwise it reaches the finiteness check below. An integer column bounded by 0
      // and 10 turns 12.6 into 13, then 10.
      if (!std::isnan(column.min)) value = std::isnan(value) ? column.min : std::max(value, column.min);
      if (!std::isnan(column.max)) value = std::min(value, column.max);
      const auto narrowed = static_cast<float>(value);
      // Tested after narrowing, because a finite double can still overflow a 32-bit float.
      if (!std::isfinite(narrowed))
        throw LorvaneError::invalid_parameter("n_t", "sampling diverged to non-finite values");
      out[r * n_cols + c] = narrowed;
    }
  }
}

}  // namespace lorvane::diffusion::forest
