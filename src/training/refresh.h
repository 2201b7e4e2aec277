// Leaf refresh (`process_type` "update"): the rounds of a run that walks the
// training rows through an existing model's trees instead of growing new ones.
//
// Life cycle:
//   1. At set-up the round loop moves the model's trees out into the old-tree
//      list (dropping tree weights and the compact forest); the model starts
//      empty and the margin caches hold the initial margins only.
//   2. Each round takes the old trees of that round one by one, recomputes
//      every node's hessian sum and split gain (and, with `refresh_leaf`, every
//      leaf value) from the current gradients, adds the tree to the margins and
//      appends it with weight 1. Later rounds see the refreshed earlier rounds.
// Tree structure never changes; trees of rounds that do not run are dropped.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/model.h"
#include "objective/grad_pair.h"
#include "tree/gain.h"
#include "tree/regtree.h"
#include "training/margins.h"

namespace lorvane::training {

struct Run;

// Per-node gradient and hessian totals of all rows of `data` routed through
// `tree` (every node on a row's path receives its pair). Batches of 4,096 rows
// are summed apart and added in batch order, so totals never depend on the
// number of threads.
std::vector<tree::GradStats> node_stats_batched(const tree::RegTree& tree, const data::DMatrix& data,
                                                std::span<const objective::GradPair> pairs);

// One update round r: refreshes the P × k old trees of round r (taken from
// `old_trees`), updates the caches and appends them to `model`.
void refresh_round(const Run& run, model::BoostedModel& model, std::vector<tree::RegTree>& old_trees,
                   std::size_t round, MarginCaches& caches, std::span<objective::GradPair> gradients,
                   std::vector<objective::GradPair>& group_scratch);

}  // namespace lorvane::training
