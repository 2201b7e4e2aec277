// Shape functions of an explainable boosting machine: each term's contribution
// on the cells of its grid (grid.h), centred by the term mean the model stores.
//
// Use: `shape_functions(model)` gives every term's `TermShape` and the
// intercept, so that for any row the intercept plus the shape values at the
// row's cells is the model's margin; `term_shape` gives one term.
// `TermShape::cell` places a point (one value per term feature) in the grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ebm/grid.h"
#include "model/model.h"

namespace lorvane::ebm {

struct TermAxis {
  bool categorical = false;
  std::vector<float> edges;
  std::vector<std::uint32_t> codes;
};

struct TermShape {
  std::vector<std::uint32_t> features;
  std::vector<TermAxis> axes;
  std::vector<double> values;  // one per cell, flat order, minus the term mean

  // The flat cell of a point; `DimensionMismatch` "term feature values" for
  // another count than the features.
  std::size_t cell(std::span<const float> point) const;
};

// `IncompatibleModel` "model" without an EBM record, "term" past the terms.
TermShape term_shape(const model::BoostedModel& model, std::size_t term);

// Every term's shape in term order and the intercept (base score plus the
// term means).
std::pair<std::vector<TermShape>, double> shape_functions(const model::BoostedModel& model);

}  // namespace lorvane::ebm
