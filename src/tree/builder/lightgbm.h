// The LightGBM-style split search, used by node evaluation instead of the plain
// search when `path_smooth` > 0 or `extra_trees` is on.
//
// One node evaluation:
//   1. chooses the node's scoring once: `Smoothed` (child weights pulled toward
//      the node's own output) when `path_smooth` > 0, otherwise the plain
//      32-bit parent gain of `SplitScorer`;
//   2. with extra trees, seeds one generator from `extra_seed`, the tree seed
//      and the node index, consumed in feature order;
//   3. visits the candidate features in order on the calling thread: numeric
//      features offer every threshold (or one random threshold with extra
//      trees) through `Candidate::offer_numeric` and the offer rule;
//      categorical features order their categories by gradient over hessian
//      and sweep prefixes of that order, under their own acceptance rule
//      (a gain above the running best by more than 1e-6, no tie-break).
// It uses neither the filtered scan engine nor reuse penalties.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/ghist.h"
#include "tree/builder/evaluate.h"
#include "tree/builder/split.h"
#include "tree/gain.h"

namespace lorvane::tree::builder::lightgbm {

// A candidate's smoothed gain and child weights, all in 64 bits.
struct SmoothedScore {
  double gain = 0.0;
  double left_weight = 0.0;
  double right_weight = 0.0;
};

// The path-smoothing scorer of one node.
struct Smoothed {
  double path_smooth = 0.0;    // > 0
  double n_rows = 0.0;         // the node's row count
  double parent_output = 0.0;  // the weight the children are pulled toward
  double rows_per_hess = 0.0;  // n_rows / the node's hessian sum
  double parent_gain = 0.0;    // the node's own smoothed gain

  // The record of a node with `summary`'s sums, row count and output.
  static Smoothed for_node(const SplitRegularisers& params, double path_smooth, const NodeSummary& summary);

  // Nothing when a child's hessian sum is not > 0 and >= `min_child_weight` or
  // the monotone test refuses the smoothed weights. `lower` > `upper` is an
  // internal error.
  std::optional<SmoothedScore> score(const SplitRegularisers& params, std::int8_t monotone, double left_grad,
                                     double left_hess, double right_grad, double right_hess, double lower,
                                     double upper) const;
};

// How the node's candidates are scored, chosen once per node.
struct NodeScoring {
  std::optional<Smoothed> smoothed;  // present when `path_smooth` > 0
  float parent_gain = 0.0f;          // the plain 32-bit parent gain otherwise
};

// The context of one feature.
struct Candidate {
  const SplitRegularisers* params = nullptr;
  const NodeScoring* scoring = nullptr;
  GradStats sums;  // the node's sums
  double lower = -INFINITY;
  double upper = INFINITY;
  std::uint32_t feature = 0;
  std::int8_t monotone = 0;

  // Scores one numeric candidate and offers it to `best` by the offer rule;
  // smoothed gains and weights are rounded to 32 bits first.
  void offer_numeric(BestSplit& best, const Threshold& threshold, const GradStats& left, const GradStats& right,
                     bool default_left) const;
};

// The LightGBM branch of node evaluation; `features` are the candidates left
// after the interaction filter.
BestSplit search(const SearchContext& context, const data::GHistIndex& index, std::span<const GradStats> hist,
                 std::span<const std::uint32_t> features, const NodeSummary& summary);

}  // namespace lorvane::tree::builder::lightgbm
