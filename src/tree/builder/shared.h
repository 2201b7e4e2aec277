// The small layer every tree builder shares: the per-tree configuration, the
// interaction-constraint state of a node, closed-form leaf values, row sums and
// the row lists of finished leaves.
//
// Life cycle, for one tree:
//   1. The caller (boosting engine, online updates) makes a `BuilderConfig` from
//      the validated `TrainingParams`; it never changes afterwards and may be
//      read by every parallel task of the build.
//   2. While growing, the builder sums rows with `sum_rows`, and gives the two
//      children of each split the `InteractionState` from `next_allowed` (absent
//      throughout when no interaction constraints are configured).
//   3. After growth, `finalize_leaf_values` writes every leaf's value from the
//      node's sums and weight bounds; the builder returns `LeafRows` beside the
//      tree when asked.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.h"
#include "objective/grad_pair.h"
#include "tree/gain.h"
#include "tree/regtree.h"

namespace lorvane::tree::builder {

// Which features a node's descendants may still split on, under interaction
// constraints. Both lists are ascending and duplicate-free.
struct InteractionState {
  std::vector<std::uint32_t> path;     // features of the splits from the root down to this node
  std::vector<std::uint32_t> allowed;  // features this node and its descendants may use

  bool operator==(const InteractionState&) const = default;
};

// The rows of one finished leaf, in the order the row partition produced them.
struct LeafRows {
  std::vector<std::uint32_t> rows;
  std::size_t node = 0;  // the leaf's index in the tree's `nodes`

  bool operator==(const LeafRows&) const = default;
};

// Bounds on a node's weight from monotone constraints.
struct WeightBounds {
  double lower = -INFINITY;
  double upper = INFINITY;

  bool operator==(const WeightBounds&) const = default;
};

struct BuilderConfig {
  // Per feature in order: +1 increasing, -1 decreasing, 0 none; features past
  // the end are unconstrained.
  std::vector<std::int8_t> monotone;
  // Absent without interaction constraints; otherwise the groups in configured
  // order, each ascending and duplicate-free (an empty group stays).
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction;
  // The parameter set this configuration was made from; it must outlive it.
  const config::TrainingParams& params;
  // `lambda`, `alpha`, `max_delta_step`, `min_child_weight`, each rounded
  // through a 32-bit float.
  SplitRegularisers regularisers;

  // From a validated parameter set; cannot fail.
  explicit BuilderConfig(const config::TrainingParams& params);
  // The configuration keeps a reference to the parameters: a temporary would dangle.
  explicit BuilderConfig(config::TrainingParams&&) = delete;

  std::int8_t monotone_of(std::uint32_t feature) const {
    return feature < monotone.size() ? monotone[feature] : std::int8_t{0};
  }

  // The state both children of a split on `feature` receive, given the split
  // node's own state (null for none). Absent when no constraints are set.
  std::optional<InteractionState> next_allowed(const InteractionState* parent, std::uint32_t feature) const;
};

// The closed-form value of a leaf with sums (G, H) and bounds [lo, hi], in 64
// bits: 0 when H <= 0 or H < `min_child_weight`, otherwise -T(G) / (H + lambda)
// (so a NaN H gives NaN); then the `max_delta_step` cap when > 0, then the
// clamp to the bounds, which applies to the zero weight too.
double leaf_weight(const SplitRegularisers& params, const GradStats& sums, const WeightBounds& bounds);

// The bounds of the two children of a split on a feature of monotone
// direction `direction` (+1, -1, 0), given the parent's bounds and the split's
// left and right weights: the child whose weight must be the smaller gets
// (lower, mid) and the other (mid, upper), mid being the weights' midpoint held
// inside [lower, upper] (weights rounded to 32 bits can put it one rounding
// step outside; the child beyond it then gets [bound, bound]);
// `sides_swapped` (the tree's left child is the scorer's right side) reverses
// the direction. Direction 0 gives both children the parent's bounds. A
// midpoint outside the parent's bounds rounded to 32 bits as well is an
// internal error.
std::pair<WeightBounds, WeightBounds> child_bounds(const WeightBounds& parent, std::int8_t direction,
                                                   bool sides_swapped, double left_weight, double right_weight);

// `RegTree::expand` for a split the search chose: a numeric threshold of +inf
// (the last cut of a feature whose largest value is the largest finite float,
// above which no finite number lies) is held as `set_numeric_split` holds it.
// The children are numbered, and the returned indices ordered, as `expand`
// does.
std::pair<NodeId, NodeId> commit_split(RegTree& tree, NodeId node, const SplitSpec& split, float left_value,
                                       float left_hess, float right_value, float right_hess);

// Writes every leaf's `leaf_value` (the leaf weight rounded to 32 bits) from
// the i-th sum and bound pair of the i-th node. Interior nodes and all other
// fields are untouched; no learning rate is applied. Fewer sums or bounds than
// nodes, or a leaf's bounds with lo > hi or a NaN, are internal errors.
void finalize_leaf_values(std::span<Node> nodes, std::span<const GradStats> sums,
                          std::span<const WeightBounds> bounds, const BuilderConfig& config);

// The sums of the listed rows' pairs, widened and added in list order; every
// row id must be below the number of pairs.
GradStats sum_rows(std::span<const objective::GradPair> pairs, std::span<const std::uint32_t> rows);

}  // namespace lorvane::tree::builder
