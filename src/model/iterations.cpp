/*
 * Keeps the optional weight per tree, where an absent vector and an empty list stand for the same
 * state.
 */
#include "model/iterations.h"

#include <utility>

#include "error.h"

namespace lorvane::model {

TreeWeights TreeWeights::from_list(std::vector<float> list) {
  if (list.empty()) return {};
  return TreeWeights{std::move(list)};
}

std::span<const float> TreeWeights::list() const {
  if (!values) return {};
  return *values;
}

float TreeWeights::weight(std::size_t tree) const {
  if (!values) return 1.0f;
  LORVANE_ENSURE(tree < values->size(), "tree index past the tree weights");
  return (*values)[tree];
}

void TreeWeights::materialize(std::size_t n_trees) {
  if (!values) {
    if (n_trees == 0) return;
    values.emplace(n_trees, 1.0f);
    return;
  }
  // With three weights, a count of 5 appends two ones and a count of 2 drops the third weight.
  values->resize(n_trees, 1.0f);
}

TreeWeights TreeWeights::select(std::span<const IndexRange> ranges) const {
  if (!values) return {};
  std::vector<float> selected;
  for (const IndexRange& range : ranges) {
    // Checked before the iterators are formed, which would otherwise point outside the vector.
    LORVANE_ENSURE(range.begin <= range.end && range.end <= values->size(), "tree range past the tree weights");
    selected.insert(selected.end(), values->begin() + static_cast<std::ptrdiff_t>(range.begin),
                    values->begin() + static_cast<std::ptrdiff_t>(range.end));
  }
  // Going through `from_list` turns an empty selection into the absent form.
  return from_list(std::move(selected));
}

}  // namespace lorvane::model
