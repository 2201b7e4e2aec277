// Reading an XGBoost model document into a validated `BoostedModel`.
//
// Both entry points end in the reader of `model_from_value`: it looks members up
// in a fixed order (so a broken document always reports the same first fault),
// derives the output count from the objective, recovers the iterations from
// `tree_info` and `iteration_indptr`, reads the trees one after another in
// document order (the first broken one is named, whether the reader or the
// model's validation refuses it), puts them into the library's order
// (iteration, then output, then document order) and validates the assembled
// model. The UBJSON entry point checks the whole input
// first, as decoding it would, but reads each tree's value only when that tree
// is converted, so a large document never lives in memory as one value.
//
// Both encodings refuse a document in which an object repeats a key, with
// "duplicate field `{key}`"; `model_from_value` takes a value, which cannot.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "model/model.h"
#include "model/sections.h"

namespace lorvane::model::xgboost {

BoostedModel import_xgboost_json(std::string_view text);
BoostedModel import_xgboost_ubjson(ByteView bytes);
// The document is taken over: its trees are released as they are read.
BoostedModel model_from_value(json::Json document);

// The document positions of the trees in model order, and the trees per output
// per iteration.
struct TreeOrder {
  std::vector<std::size_t> positions;
  std::size_t trees_per_group = 1;
};
TreeOrder iteration_tree_order(const json::Json& model, std::size_t n_trees, std::size_t n_groups);

}  // namespace lorvane::model::xgboost
