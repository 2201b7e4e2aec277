/*
 * Builds query-group offset tables and borrowed label views, and expands row weights to label
 * cells. Array lengths are compared with the row and target counts in one place, which the weight
 * expansion runs first. Views own nothing, while offset tables and expanded weights hold their own
 * storage.
 */
#include "data/meta.h"

#include <limits>

#include "checked.h"
#include "error.h"
#include "text.h"

namespace lorvane::data {

GroupInfo GroupInfo::from_sizes(std::span<const std::size_t> sizes) {
  GroupInfo groups;
  groups.offsets.reserve(sizes.size() + 1);
  groups.offsets.push_back(0);
  std::uint64_t total = 0;
  for (std::size_t size : sizes) {
    // The builtin stores the wrapped sum even on overflow, so it is replaced; later non-zero sizes
    // overflow again and offsets never decrease.
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(size), &total))
      total = std::numeric_limits<std::uint64_t>::max();
    groups.offsets.push_back(total);
  }
  return groups;
}

MetaInfo labels_view(std::span<const float> labels, std::optional<std::span<const float>> weights,
                     std::size_t n_targets) {
  LORVANE_ENSURE(n_targets > 0, "a label matrix has targets");
  MetaInfo info;
  info.labels = labels;
  info.n_targets = n_targets;
  info.weights = weights;
  // Rounds down: 7 labels at 2 targets give 3 rows, which `check_layout` then rejects because 7 is
  // not 6.
  info.n_rows = labels.size() / n_targets;
  return info;
}

void check_layout(const MetaInfo& info) {
  const std::size_t targets = info.labels ? info.n_targets : 1;
  std::size_t cells;
  // A wrapped product could equal the length of a too-short label array.
  if (__builtin_mul_overflow(info.n_rows, targets, &cells))
    throw LorvaneError::invalid_data("labels", format("{} targets for {} rows overflow usize", targets, info.n_rows));
  if (info.labels && info.labels->size() != cells)
    throw LorvaneError::invalid_data(
        "labels", format("{} labels for {} rows of {} targets", info.labels->size(), info.n_rows, info.n_targets));
  auto check_rows = [&](const char* what, std::size_t count) {
    if (count != info.n_rows)
      throw LorvaneError::invalid_data(what, format("{} {} for {} rows", count, what, info.n_rows));
  };
  if (info.weights) check_rows("weights", info.weights->size());
  if (info.label_bounds) {
    check_rows("label_lower_bound", info.label_bounds->lower.size());
    check_rows("label_upper_bound", info.label_bounds->upper.size());
  }
}

std::optional<std::vector<float>> cell_weights(const MetaInfo& info) {
  check_layout(info);
  // `check_layout` accepts a view without labels, so this throws even when weights are absent too.
  if (!info.labels)
    throw LorvaneError::invalid_data("labels", format("{} labels for {} rows of {} targets", 0, info.n_rows, 1));
  if (!info.weights) return std::nullopt;
  const std::span<const float> weights = *info.weights;
  std::vector<float> cells;
  cells.reserve(checked_product("weights", {weights.size(), info.n_targets}));
  // Weights {2, 5} with 2 targets become {2, 2, 5, 5}.
  for (float w : weights) cells.insert(cells.end(), info.n_targets, w);
  return cells;
}

}  // namespace lorvane::data
