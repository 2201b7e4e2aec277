// The update cache of an approximate-mode online model: per tree, the gradient
// pair each training row was fitted with, and per node the (gradient, hessian)
// sums of its rows, internal nodes also per global bin.
//
// Life cycle:
//   1. `build_cache` replays the boosting that produced a model on its training
//      data (fixed cuts sketched once, then one gradient pass, one
//      `accumulate_rows` over all rows and one margin pass per tree) and
//      checks the first tree's leaves. A `Cancellation` is checked between
//      steps and between trees, and skips the rest of the sketch's columns,
//      the binning's rows or a tree's row work once requested; the build then
//      throws `Cancelled` and returns nothing.
//   2. An update corrects the cache in place tree by tree, journalling how to
//      undo it (training/online/update.h), and rolls it back unless it
//      commits; the cuts never change.
// Memory: internal nodes × total bins × 16 bytes of histograms (a node's is
// allocated when the first row reaches it), and trees × rows × 8 bytes of
// gradient pairs.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "cancellation.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "data/ghist.h"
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
// Throws `Cancelled` once `cancel` is requested.
Cache build_cache(const config::TrainingParams& params, const data::DMatrix& data, const model::BoostedModel& model,
                  double tolerance, const Cancellation& cancel = {});

// Adds the (gradient, hessian) pair of every listed row (`gpairs[row]`) to the
// sum of every node on its path from node `start` of `tree` to its leaf, and
// to the histogram of every internal node on that path at each of the row's
// bins in `index` (row r of `index` and of `data` is the same row; `data`
// routes the rows). An internal node gets a zeroed histogram of `total_bins`
// when the first row reaches it; nodes no row reaches stay as they were.
//
// Every sum and every bin takes its rows one by one in list order, so the
// results equal, bit for bit, those of adding each row in turn along its path
// with `add_to_node`, whatever the thread count. The nodes below `start` (and
// `start` itself) must be fresh: no histogram and zero sums.
//
// The rows are first routed to their leaves and sorted into one list per depth
// of the subtree (4 bytes per row and depth, beside the histograms); then one
// pool of tasks, each of one node and a range of its features, fills the sums
// and histograms of all depths. Once `cancel` is requested, the tasks not yet
// started are skipped and `Cancelled` is thrown, leaving `nodes` partly filled.
void accumulate_rows(const tree::RegTree& tree, std::size_t start, std::span<const std::uint32_t> rows,
                     const data::GHistIndex& index, const data::DMatrix& data,
                     std::span<const objective::GradPair> gpairs, std::size_t total_bins,
                     std::vector<NodeCache>& nodes, const Cancellation& cancel = {});

// Adds `pair` to `node`'s sum and, when `bins` is given, to its histogram at
// every id of `bins`, allocating a zeroed histogram of `total_bins` first.
void add_to_node(NodeCache& node, const tree::GradStats& pair, std::span<const std::uint32_t> bins,
                 std::size_t total_bins);

// The global bin ids of the present cells of row `row` of `data` under `cuts`
// (dense rows in column order, compressed rows in stored order).
std::vector<std::uint32_t> row_bins(const data::HistCuts& cuts, const data::DMatrix& data, std::size_t row);

}  // namespace lorvane::training::online
