// The approximate mode's update: every tree is rebuilt from the root, node by
// node, from its cached statistics corrected by the changed rows only.
//
// For one update:
//   1. `Incremental::run` turns the deletions and additions into per-row
//      deltas of gradient statistics, moves every tree's cached pairs to the
//      new rows at once, finds the deleted and added rows' leaves in every
//      old tree, and walks the trees in order.
//   2. Per tree, every node a delta reaches is corrected (sums, and the
//      histogram of internal nodes in ranges of features, in parallel) and
//      its current split ranked among the candidates of its corrected
//      histogram. Then, breadth-first: a leaf takes the Newton value of its
//      corrected sums; an internal node whose split still ranks within the
//      tolerance keeps it; any other node has its subtree regrown by the
//      histogram tree builder on the node's current rows.
//   3. Rows that pass through a regrown subtree have their gradients
//      recomputed from the next tree on; every other kept row reuses its cached
//      pair.
// The cache given is updated in place (copying its per-node histograms would
// cost more than most updates), and a `CacheJournal` records how to undo the
// change: the caller commits by dropping the journal, or rolls back with it.
// Every histogram cell receives its additions in delta order, however the
// work is split, so the results never depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "training/online/cache.h"
#include "training/online/mod.h"
#include "training/result.h"
#include "tree/regtree.h"

namespace lorvane::training::online {

// One row's change of gradient statistics.
struct Delta {
  std::span<const std::uint32_t> bins;  // ascending, borrowed from the journal's memo
  bool one_per_feature = false;          // bins[f] is feature f's bin
  std::size_t row = 0;
  double grad = 0.0;
  double hess = 0.0;
  bool from_deleted = false;  // `row` indexes the deleted rows, else the new data
};

// Everything an update changed in a cache, and what it takes to restore it bit
// for bit. A histogram bin is corrected in place by adding the deltas that
// reach its node; an addition whose reverse subtraction gives back the old
// value exactly is undone by that subtraction, any other one keeps the old
// value. Every record is written before the change it describes, so a
// rollback restores the cache whatever point the update failed at.
struct CacheJournal {
  // The old value of a bin whose addition cannot be subtracted back exactly.
  struct KeptBin {
    std::uint32_t delta = 0;  // its index in `NodeEdit::deltas`
    std::uint32_t position = 0;  // of the bin in the delta's bins
    tree::GradStats old;
  };
  // A node's histogram is corrected in independent bin ranges (whole
  // features), each its deltas in order, so ranges run in parallel.
  struct RangeEdit {
    std::uint32_t first_feature = 0;
    std::uint32_t end_feature = 0;
    std::size_t applied = 0;  // bin additions done, in delta then bin order
    std::vector<KeptBin> kept;
  };
  // One node of an old tree whose statistics the update changed.
  struct NodeEdit {
    std::size_t node = 0;  // in the old tree
    tree::GradStats old_sum;
    bool allocated = false;            // its histogram was allocated by the update
    std::span<const Delta* const> deltas;  // added to the sums and histogram in this order
    std::vector<RangeEdit> ranges;
  };
  struct TreeEdit {
    bool nodes_taken = false;          // the entry's nodes are in `old_nodes`
    std::vector<NodeCache> old_nodes;  // the cache entry's nodes, those carried over moved out
    // The entry's gradient pairs are rewritten in place: kept rows moved down
    // over the deleted ones, added rows appended, refreshed rows overwritten.
    bool pairs_rewritten = false;
    std::size_t old_size = 0;
    std::vector<objective::GradPair> deleted_pairs;  // of the deleted rows, in order
    std::vector<std::pair<std::size_t, objective::GradPair>> overwritten;  // (new row, old pair), kept rows
    std::vector<NodeCache> new_nodes;  // until `stored`
    std::vector<std::pair<std::size_t, std::size_t>> moves;  // (new node, old node) carried over
    std::vector<NodeEdit> edits;  // reserved: an old node is edited at most once
    std::vector<Delta> deltas;
    // Per old node, its range [first, end) of `routed`: the deltas whose rows
    // pass through it, in order.
    std::vector<const Delta*> routed;
    std::vector<std::pair<std::size_t, std::size_t>> routed_at;
    bool stored = false;  // the new nodes are in the cache entry
  };

  bool started = false;
  bool no_missing = true;
  std::vector<std::size_t> deleted_ids;  // ascending rows of the old data
  std::vector<std::size_t> kept_source;  // per kept row of the new data, its old row
  // The sorted global bins of the deleted rows, and of the new rows once they
  // first change, packed in blocks that never move once filled (the deltas
  // borrow them), in the order the rows were memoized.
  std::vector<std::vector<std::uint32_t>> bin_blocks;
  std::vector<std::span<const std::uint32_t>> deleted_bins;
  std::vector<std::span<const std::uint32_t>> new_bins;
  std::vector<std::uint8_t> new_memoized;  // per new row
  std::vector<TreeEdit> trees;  // one per tree of the model, made up front

  // Copies `bins` into the blocks; the span stays valid for the journal's life.
  std::span<const std::uint32_t> store(std::span<const std::uint32_t> bins);

  // Puts `cache` back exactly as it was before the update; never fails.
  void roll_back(Cache& cache) noexcept;
};

struct Incremental {
  const config::TrainingParams& params;
  const data::DMatrix& old_data;
  const data::DMatrix& new_data;
  std::span<const std::uint8_t> deleted;  // one byte per row of `old_data`
  const model::BoostedModel& model;
  double tolerance = 0.0;

  struct Result {
    std::vector<tree::RegTree> trees;
    UpdateReport report;
  };

  // Runs on the calling thread; `hook` is called after every tree, and a stop
  // ends the update with `interrupted()`. Updates `cache` in place and records
  // in `journal` (empty on entry) how to undo that, also when it fails.
  Result run(Cache& cache, const RoundHook& hook, CacheJournal& journal) const;
};

// Copies `subtree` into `tree` at leaf `at`, scaling its leaf values by `eta`.
void graft(tree::RegTree& tree, tree::NodeId at, const tree::RegTree& subtree, float eta);

}  // namespace lorvane::training::online
