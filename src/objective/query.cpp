/*
 * Checks a ranking dataset through a chain of refusals, throwing at the first failure. Labels and
 * weights are optional, groups are not. The group offsets must be proven to tile the rows before
 * the weight loop uses them as row indices.
 */
#include "objective/query.h"

#include "text.h"

namespace lorvane::objective {

void validate_query_info(const data::MetaInfo& info, LabelRule label_rule) {
  data::check_layout(info);
  if (info.labels) {
    if (info.n_targets != 1) {
      throw LorvaneError::invalid_data(
          "labels", format("{} label columns but the objective models {}", info.n_targets, 1));
    }
    refuse_labels_if(info, [label_rule](float label) { return !label_rule(label); });
  }
  if (info.groups == nullptr)
    throw LorvaneError::invalid_data("group_sizes", "ranking objectives require query groups");

  const std::vector<std::uint64_t>& offsets = info.groups->offsets;
  bool covering = !offsets.empty() && offsets.front() == 0 && offsets.back() == info.n_rows;
  // Strictly rising offsets rule out empty groups: for 5 rows, {0, 3, 5} passes and {0, 3, 3, 5}
  // fails.
  for (std::size_t k = 1; covering && k < offsets.size(); ++k) covering = offsets[k - 1] < offsets[k];
  if (!covering) {
    throw LorvaneError::invalid_data(
        "group_sizes",
        format("query groups are not non-empty consecutive row ranges covering the {} rows", info.n_rows));
  }

  if (info.weights) {
    const std::span<const float> weights = *info.weights;
    for (const data::GroupRange range : info.groups->iter_ranges()) {
      // Starts at the first row, comparing it with itself, so that a one-row group with a NaN
      // weight is refused as well.
      for (std::size_t i = range.start; i < range.end; ++i) {
        // `!=` alone would let a NaN weight through.
        if (!(weights[i] == weights[range.start])) {
          throw LorvaneError::invalid_data("weights",
                                           "ranking objectives require one constant weight per query group");
        }
      }
    }
  }
}

}  // namespace lorvane::objective
