// `RegTree`: the one tree model of the library.
//
// Life cycle:
//   1. Created as a single root leaf (`RegTree tree;`) by a builder, or filled
//      from a model file (then checked with `is_valid_for_features` before use).
//      A builder of vector-leaf trees sets `size_leaf_vector` first and writes the
//      leaf vectors itself.
//   2. Grown only by `expand`, which splits a leaf and appends its two children
//      as a pair, so a child's index is always greater than its parent's.
//   3. Given linear leaves once after growth (`linear_tree`), then scaled once
//      with `scale_leaves`.
//   4. Handed to a model, where it is only read: single rows through
//      `predict_row`, bulk prediction through the flattened forest (compact.h).
//
// The tree is plain data: node identity is the index in `nodes`, with no parent
// links or caches. Operations other than `is_valid_for_features` assume a valid
// tree; what they find broken is an internal error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "data/dmatrix.h"
#include "error.h"
#include "tree/linear.h"

namespace lorvane::tree {

// A node index; -1 marks "no child".
using NodeId = std::int32_t;

// One node. The field order is also the order of the node's JSON array form.
// The defaults are those of a new leaf with value 0.
struct Node {
  std::uint32_t split_feature = 0;
  float split_cond = 0.0f;  // numeric splits: a value strictly below goes left
  bool default_left = true;  // where a missing value goes
  NodeId left = -1;
  NodeId right = -1;
  float leaf_value = 0.0f;  // internal nodes keep the value they had when split
  float sum_hess = 0.0f;
  float split_gain = 0.0f;
  bool is_categorical = false;
  std::uint32_t cat_begin = 0;  // the node's left-going ids: categories[cat_begin, cat_end)
  std::uint32_t cat_end = 0;

  bool is_leaf() const { return left == -1 && right == -1; }
  bool operator==(const Node&) const = default;
};

// The category id of a feature value: truncation toward zero, saturating (NaN
// and negative values give 0, values past 2^32 - 1 give 2^32 - 1). Prediction
// walkers go through `in_category_set`, which keeps negative values out of
// every set.
inline std::uint32_t category_id(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(value);
}

// Whether a present value of a categorical split's feature belongs to the
// split's category set [first, last), which goes to the left child. A value
// below zero is no category and belongs to no set, so it goes where the
// categories outside the set go (-0.0 is category 0, 2.9 is category 2).
// Every walker routes categorical values through here so that they all agree;
// callers handle NaN (missing) themselves.
inline bool in_category_set(const std::uint32_t* first, const std::uint32_t* last, float value) {
  if (value < 0.0f) return false;
  const std::uint32_t id = category_id(value);
  // Eight comparisons a step without an early exit, which the compiler turns
  // into vector compares; sets are short.
  constexpr std::ptrdiff_t kStep = 8;
  for (; last - first >= kStep; first += kStep) {
    bool found = false;
    for (std::ptrdiff_t j = 0; j < kStep; ++j) found |= first[j] == id;
    if (found) return true;
  }
  for (; first != last; ++first) {
    if (*first == id) return true;
  }
  return false;
}

// Whether a row whose value of the node's feature is `value` (none when
// missing) goes to the left child of the split `node`. `categories` is the
// tree's category list.
inline bool goes_left(std::span<const std::uint32_t> categories, const Node& node, std::optional<float> value) {
  if (node.is_categorical) {
    LORVANE_ENSURE(node.cat_begin <= node.cat_end && node.cat_end <= categories.size(),
                   "category range outside the tree's categories");
    if (!value) return node.default_left;
    return in_category_set(categories.data() + node.cat_begin, categories.data() + node.cat_end, *value);
  }
  if (!value) return node.default_left;
  // Equal values and a present NaN go right.
  return *value < node.split_cond;
}

// Makes `node` a numeric split whose values below `threshold` reach `left`,
// the others `right`, and missing values `left` when `default_left`. A tree
// holds finite thresholds only. +inf sends every value left: the last cut of
// a feature whose largest value is the largest finite float, above which no
// finite number lies, or XGBoost's threshold there. The node then takes the
// lowest finite threshold, below which no value lies, and its links and
// default side trade places, so the same rows reach the same children. -inf
// sends every value right, as the lowest finite threshold does. A NaN is kept,
// for validation to refuse.
void set_numeric_split(Node& node, float threshold, bool default_left, NodeId left, NodeId right);

// The split `expand` commits: a feature, the side of missing values, and a
// numeric threshold or the left-going category ids (borrowed for the call).
struct SplitSpec {
  std::uint32_t feature = 0;
  bool default_left = false;
  std::variant<float, std::span<const std::uint32_t>> condition = 0.0f;

  static SplitSpec numeric(std::uint32_t feature, bool default_left, float threshold) {
    return {feature, default_left, threshold};
  }
  static SplitSpec categorical(std::uint32_t feature, bool default_left, std::span<const std::uint32_t> left_ids) {
    return {feature, default_left, left_ids};
  }
};

class TreeCategories;

struct RegTree {
  // A single root leaf to begin with (not a braced list: GCC 12 then warns of
  // uninitialised reads wherever a tree is built).
  std::vector<Node> nodes = std::vector<Node>(1);
  std::vector<std::uint32_t> categories;  // left-going ids of all categorical splits
  std::size_t size_leaf_vector = 0;       // 0: scalar leaves; 2 or more: width of every leaf vector
  std::vector<float> leaf_vectors;        // size_leaf_vector values per node
  std::optional<LinearLeaves> linear;

  std::size_t num_nodes() const { return nodes.size(); }

  // An independent deep copy.
  RegTree clone() const { return *this; }

  // The value of the leaf that row `row` of `data` reaches: `leaf_value`, or the
  // leaf's linear model when the tree has one. Vector-leaf trees answer the
  // scalar `leaf_value` too.
  float predict_row(const data::DMatrix& data, std::size_t row) const {
    return predict_cells([&](std::uint32_t feature) { return data.get(row, feature); });
  }

  // As `predict_row`, for a row whose cells `cell(feature)` gives
  // (std::optional<float>, none when missing or out of range): lets bulk callers
  // read rows without the per-cell lookups of `DMatrix::get`.
  template <class Cell>
  float predict_cells(Cell&& cell) const;

  // As `predict_cells`, testing category membership through `categories`, the
  // sets of this tree laid out once (category_sets.h, which defines this):
  // the form for walks over many rows.
  template <class Cell>
  float predict_cells(const TreeCategories& categories, Cell&& cell) const;

  // The walk behind both: `goes_left_of(id, node, value)` routes a row at
  // node `id`.
  template <class GoesLeft, class Cell>
  float predict_cells_by(GoesLeft&& goes_left_of, Cell&& cell) const;

  // Splits leaf `nid`: the left and right children get the given values and
  // hessian sums and are appended as (n, n + 1), n being the node count before
  // the call, which is returned. The split node keeps its `leaf_value`,
  // `sum_hess` and `split_gain`; new vector-leaf entries are zero.
  std::pair<NodeId, NodeId> expand(NodeId nid, const SplitSpec& split, float left_value, float left_hess,
                                   float right_value, float right_hess);

  // Multiplies the leaves' values and vectors by `factor` in 32 bits, and every
  // linear intercept and coefficient by `factor` in 64 bits.
  void scale_leaves(float factor);

  // Whether the tree keeps every structural rule for a model of `n_features`
  // features: valid children and split features, finite numbers, category
  // ranges, leaf-vector and linear-leaf layouts, every node reached from the root
  // along exactly one path.
  bool is_valid_for_features(std::size_t n_features) const;

  bool operator==(const RegTree&) const = default;
};

template <class Cell>
float RegTree::predict_cells(Cell&& cell) const {
  return predict_cells_by(
      [&](NodeId, const Node& node, std::optional<float> value) { return goes_left(categories, node, value); }, cell);
}

template <class GoesLeft, class Cell>
float RegTree::predict_cells_by(GoesLeft&& goes_left_of, Cell&& cell) const {
  LORVANE_ENSURE(!nodes.empty(), "prediction from a tree without nodes");
  std::size_t id = 0;
  for (;;) {
    const Node& node = nodes[id];
    if (node.is_leaf()) break;
    const NodeId next = goes_left_of(static_cast<NodeId>(id), node, cell(node.split_feature)) ? node.left : node.right;
    LORVANE_ENSURE(static_cast<std::size_t>(static_cast<std::uint32_t>(next)) < nodes.size(),
                   "child index outside the tree's nodes");
    id = static_cast<std::size_t>(next);
  }
  if (linear) return linear->evaluate(id, nodes[id].leaf_value, cell);
  return nodes[id].leaf_value;
}

}  // namespace lorvane::tree
