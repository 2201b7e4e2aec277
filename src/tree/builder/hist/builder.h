// `HistTreeBuilder`: grows one regression tree from the binned training matrix
// and one gradient pair per row.
//
// Life cycle, for one tree:
//   1. The caller (boosting engine, online updates) assembles the builder from
//      the validated parameters, the histogram backend, an optional reuse
//      record and the tree's quantization seed.
//   2. It calls `build_inner` once with the binned index, the pairs, the tree's
//      rows and its column sampler. The call prepares the backend, hands
//      symmetric growth to `SymmetricTreeBuilder`, and otherwise grows
//      depthwise (level by level) or loss-guided (best gain first, the pool
//      building promising nodes' children ahead): each accepted split is
//      committed to the tree, its rows divided, the smaller child histogrammed
//      and its sibling derived by subtraction, and both children evaluated.
//   3. It gets back the tree, with unscaled leaf values, and the rows of every
//      leaf when asked; then the builder is dropped.
// Parallel work (sibling pairs, a level's children, children built ahead, and
// the histograms, partitions and feature scans inside them) runs on the calling
// pool, and every parallel step keeps the order of its results: the tree, its
// node numbering and the leaf rows do not depend on the number of threads.
// Errors of the backend pass through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "config/params.h"
#include "data/ghist.h"
#include "objective/grad_pair.h"
#include "tree/builder/evaluate.h"
#include "tree/builder/shared.h"
#include "tree/builder/hist_pool.h"
#include "tree/hist/backend.h"
#include "tree/regtree.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace lorvane::tree::builder {

// A grown tree and, when asked for, the rows of its leaves.
using GrownTree = std::pair<RegTree, std::vector<LeafRows>>;

struct HistTreeBuilder {
  SearchMode search;
  double path_smooth = 0.0;
  BuilderConfig config;
  // The tree's reuse record; null unless reuse penalties are on. The only part
  // of the builder a build changes: accepted splits are recorded in it.
  std::unique_ptr<HistReuse> reuse;
  std::shared_ptr<hist::HistogramBackend> backend;
  std::uint64_t quant_seed = 0;  // base seed of the quantization streams
  // Where node histograms come from and go back to; a run shares one between
  // its trees.
  std::shared_ptr<HistogramPool> pool = std::make_shared<HistogramPool>();
  // Loss-guided growth keeps the histograms of its open nodes within this many
  // bytes where it can: past it, histograms that were built from their node's
  // rows are dropped, lowest gain first, and built again from the same rows, bit
  // for bit, when the node is split. Histograms made by sibling subtraction
  // cannot be rebuilt to the same bits and are always kept.
  std::size_t held_histogram_bytes = std::size_t{256} << 20;

  // The builder for one tree: extra trees when `extra_trees` is set, else path
  // smoothing when `path_smooth` > 0, else the plain search. `params` must
  // outlive the builder.
  HistTreeBuilder(const config::TrainingParams& params, std::shared_ptr<hist::HistogramBackend> backend,
                  std::unique_ptr<HistReuse> reuse, std::uint64_t quant_seed);

  // Grows the tree on `rows` (ids of index rows, any order). `gpairs` holds one
  // pair per index row. The leaf list is empty unless `keep_leaf_rows` is set;
  // then it holds every leaf that had an open node, in retirement order.
  GrownTree build_inner(const data::GHistIndex& index, std::span<const objective::GradPair> gpairs,
                        std::span<const std::uint32_t> rows, ColumnSampler& sampler, bool keep_leaf_rows) const;
};

}  // namespace lorvane::tree::builder
