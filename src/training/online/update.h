// The approximate mode's update: every tree is rebuilt from the root, node by
// node, from its cached statistics corrected by the changed rows only.
//
// For one update:
//   1. `Incremental::run` turns the deletions and additions into per-row
//      deltas of gradient statistics and walks the trees in order.
//   2. Per tree, breadth-first: a leaf takes the Newton value of its corrected
//      sums; an internal node whose split still ranks within the tolerance
//      among the candidates of its corrected histogram keeps it and passes each
//      delta to the child its row goes to; any other node has its subtree
//      regrown by the histogram tree builder on the node's current rows.
//   3. Rows that pass through a regrown subtree have their gradients
//      recomputed from the next tree on; every other kept row reuses its cached
//      pair.
// The cache given is updated in place (copying its per-node histograms would
// cost more than most updates), and a `CacheJournal` records how to undo the
// change: the caller commits by dropping the journal, or rolls back with it.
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
  std::span<const std::uint32_t> bins;  // borrowed from the journal's memo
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
  // One node of an old tree whose statistics the update changed.
  struct NodeEdit {
    std::size_t node = 0;  // in the old tree
    tree::GradStats old_sum;
    bool allocated = false;            // its histogram was allocated by the update
    std::vector<const Delta*> deltas;  // added to the histogram in this order
    std::size_t applied = 0;           // bin additions done, in delta then bin order
    std::size_t first_kept = 0;        // its first entry of `TreeEdit::kept`
  };
  // The old value of a bin whose addition cannot be subtracted back exactly.
  struct KeptBin {
    std::size_t addition = 0;  // its number within the node's bin additions
    tree::GradStats old;
  };
  struct TreeEdit {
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
    std::vector<KeptBin> kept;
    std::vector<Delta> deltas;
    bool stored = false;  // the new nodes are in the cache entry
  };

  bool started = false;
  bool no_missing = true;
  std::vector<std::size_t> deleted_ids;  // ascending rows of the old data
  std::vector<std::size_t> kept_source;  // per kept row of the new data, its old row
  // `row_bins` of the deleted rows, and of the new rows once they first change.
  std::vector<std::vector<std::uint32_t>> deleted_bins;
  std::vector<std::optional<std::vector<std::uint32_t>>> new_bins;
  std::vector<TreeEdit> trees;  // in tree order, reserved up front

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
