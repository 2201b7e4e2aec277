// One LightGBM tree block converted to a `RegTree`.
//
// LightGBM sends a value left when value <= threshold and knows three
// missing-value rules per split; a `RegTree` node sends it left when value <
// condition and sends NaN its default way. The conversion picks, for every
// numeric split, the 32-bit condition and default direction that route every
// 32-bit float as LightGBM does. Internal node k keeps number k; leaf j becomes
// node m + j (m internal nodes). Failures are `TreeMessage`s.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/lightgbm/document.h"
#include "tree/regtree.h"

namespace lorvane::model::lightgbm {

tree::RegTree convert_tree(const FieldMap& fields, std::size_t n_features);

// The routing of one numeric split: the condition, whether NaN goes left, and
// whether the children must be exchanged.
struct NumericSplit {
  float split_cond = 0.0f;
  bool default_left = false;
  bool swap = false;
};
// `missing_type` 0 (None), 1 (Zero) or 2 (NaN). Throws `TreeMessage`.
NumericSplit numeric_split(std::uint32_t missing_type, bool default_left_bit, double threshold);

}  // namespace lorvane::model::lightgbm
