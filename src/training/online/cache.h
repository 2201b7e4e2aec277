// The update cache of an approximate-mode online model: per tree, the gradient
// pair each training row was fitted with, and per node the (gradient, hessian)
// sums of its rows, internal nodes also per global bin.
//
// Life cycle:
//   1. `build_cache` replays the boosting that produced a model on its training
//      data (fixed cuts sketched once, then one gradient pass, one row walk
//      and one margin pass per tree) and checks the first tree's leaves.
//   2. An update corrects the cache in place tree by tree, journalling how to
//      undo it (training/online/update.h), and rolls it back unless it
//      commits; the cuts never change.
// Memory: internal nodes × total bins × 16 bytes; a node's histogram is
// allocated when the first row reaches it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/quantile.h"
#include "model/model.h"
#include "objective/grad_pair.h"
#include "tree/gain.h"
#include "tree/regtree.h"

namespace lorvane::training::online {

struct NodeCache {
  std::vector<tree::GradStats> hist;  // internal nodes: one entry per global bin; empty for leaves
  tree::GradStats sum;                // over the node's rows
};

struct TreeCache {
  std::vector<NodeCache> nodes;                  // indexed as the tree's nodes
  std::vector<objective::GradPair> gpairs;       // one per training row
};

struct Cache {
  data::HistCuts cuts;
  std::vector<TreeCache> tree_caches;
  double tolerance = 0.0;
  bool no_missing = true;

  Cache clone() const { return *this; }
};

// Builds the cache of `model` (gbtree, scalar leaves, one output) trained with
// `params` on `data`, and checks the first tree's leaves against the Newton
// values of its rows (`IncompatibleModel` "model" when they disagree).
Cache build_cache(const config::TrainingParams& params, const data::DMatrix& data, const model::BoostedModel& model,
                  double tolerance);

// Adds `pair` to `node`'s sum and, when `bins` is given, to its histogram at
// every id of `bins`, allocating a zeroed histogram of `total_bins` first.
void add_to_node(NodeCache& node, const tree::GradStats& pair, std::span<const std::uint32_t> bins,
                 std::size_t total_bins);

// The global bin ids of the present cells of row `row` of `data` under `cuts`
// (dense rows in column order, compressed rows in stored order).
std::vector<std::uint32_t> row_bins(const data::HistCuts& cuts, const data::DMatrix& data, std::size_t row);

}  // namespace lorvane::training::online
