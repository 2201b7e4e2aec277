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
// The cache given is updated in place; the caller drops it on failure.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // ends the update with `interrupted()`.
  Result run(Cache& cache, const RoundHook& hook) const;
};

// Copies `subtree` into `tree` at leaf `at`, scaling its leaf values by `eta`.
void graft(tree::RegTree& tree, tree::NodeId at, const tree::RegTree& subtree, float eta);

}  // namespace lorvane::training::online
