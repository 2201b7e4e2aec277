// The state of one `HistTreeBuilder::build_inner` call and the steps both
// growth policies share. Internal to the histogram builder.
//
// One build:
//   1. `Grower::root` sums the rows, builds the root histogram (float, or packed
//      from quantized gradients) and evaluates the root;
//   2. the growth driver (`grow_depthwise` or `grow_lossguide`) takes open nodes
//      in its order: a node that fails `accepts` is retired with
//      `NodeStore::record_leaf`, an accepted one is committed with
//      `prepare_split` (tree, sums, bounds, reuse record, feature sets) and its
//      children made with `build_children` (partition, histograms by sibling
//      subtraction, evaluation);
//   3. `finish` sets the leaf values and returns the tree and leaf rows.
// `build_children` only reads the grower's fixed state (never the tree, the
// store, the sampler or the look-ahead maps), so several may run at once and
// while the calling thread goes on; every other step mutates the grower and
// runs on the calling thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/ghist.h"
#include "objective/grad_pair.h"
#include "parallel.h"
#include "tree/builder/evaluate.h"
#include "tree/builder/hist/builder.h"
#include "tree/builder/partition.h"
#include "tree/builder/shared.h"
#include "tree/builder/split.h"
#include "tree/hist/quantized.h"
#include "tree/regtree.h"
#include "tree/sampler.h"

namespace lorvane::tree::builder::growth {

// Child pairs and levels below this many rows stay on the calling thread.
inline constexpr std::size_t kParallelNodeRows = 4096;
// The most nodes whose children loss-guided growth keeps built ahead or being
// built ahead (children built ahead are candidates themselves, so the pairs
// reach further down than the heap).
inline constexpr std::size_t kMaxBuiltAhead = 64;
// Loss-guided growth holds at least this many histograms whatever its budget
// (`HistTreeBuilder::held_histogram_bytes`).
inline constexpr std::size_t kMinHeldHistograms = 8;

// Small nodes of a dense index are built feature group by feature group, one
// task per group of consecutive features holding about this many bins.
inline constexpr std::size_t kGroupBins = 1024;

struct FeatureGroup {
  std::uint32_t first_feature = 0;
  std::uint32_t end_feature = 0;
  std::size_t first_bin = 0;
  std::size_t end_bin = 0;
};

std::vector<FeatureGroup> feature_groups(const data::GHistIndex& index);

// One open node: its split has been searched but not yet decided.
struct NodeEntry {
  std::optional<hist::QuantNode> quant;  // quantized training only
  RowList rows;  // empty when the grower splits histograms by bins
  std::vector<GradStats> hist;  // empty for the children of a leaf-only split, or dropped
  // `hist` is the backend's build over `rows` (not a difference of two
  // histograms), so building it again from the rows gives the same bits.
  bool hist_from_rows = false;
  // When not empty: a bit per bin, set for every bin of `hist` that may hold
  // anything (the others hold +0.0 sums); handed down from the built child
  // that first had it.
  std::vector<std::uint64_t> support;
  BestSplit best;
  std::optional<InteractionState> interaction;
  std::size_t node = 0;   // index in the tree's nodes
  // Loss-guided look-ahead: names the entry among the tree's open nodes and
  // the children built ahead, whose `node` is not known until their parent's
  // split is committed.
  std::uint64_t key = 0;
  std::size_t depth = 0;  // 0 at the root
  WeightBounds bounds;
  std::uint64_t tree_seed = 0;  // the sampler's seed, passed to evaluation
};

// An accepted split whose children have not been built yet.
struct PendingSplit {
  NodeEntry entry;
  FeatureSet left_features;
  FeatureSet right_features;
  std::size_t left_node = 0;
  std::size_t right_node = 0;
  WeightBounds left_bounds;
  WeightBounds right_bounds;
  bool leaf_only = false;  // the children are final leaves: no histograms, no search
};

using ChildEntries = std::pair<NodeEntry, NodeEntry>;

// Bookkeeping beside the tree, one entry per tree node in node order.
struct NodeStore {
  std::vector<GradStats> sums;
  std::vector<WeightBounds> bounds;
  std::optional<std::vector<LeafRows>> leaf_rows;  // present while leaf rows are recorded
  HistogramPool* pool = nullptr;                    // takes back the histograms of retired nodes

  // Retires an open node as a leaf: its rows are recorded when leaf rows are,
  // and everything else it holds is released.
  void record_leaf(NodeEntry entry);
};

// The key loss-guided growth orders nodes by: the IEEE-754 total order of the
// gain (negative values below positive ones, a NaN with a clear sign above +inf).
std::int64_t gain_order_key(double gain);

class Grower {
 public:
  Grower(const HistTreeBuilder& builder, const data::GHistIndex& index, std::span<const objective::GradPair> gpairs,
         ColumnSampler& sampler, bool keep_leaf_rows);

  NodeEntry root(std::span<const std::uint32_t> rows);
  void grow_depthwise(NodeEntry root);
  void grow_lossguide(NodeEntry root);
  GrownTree finish();

  // The acceptance test; `check_depth` adds loss-guided growth's depth limit.
  bool accepts(const NodeEntry& entry, bool check_depth) const;
  // Commits the entry's split; nothing when the children are leaves that need
  // no further work (a leaf-only split without recorded rows). The split is
  // leaf-only at depthwise growth's depth limit, or when `children_are_leaves`.
  std::optional<PendingSplit> prepare_split(NodeEntry entry, bool children_are_leaves = false);
  ChildEntries build_children(PendingSplit split) const;

 private:
  // The children's weight bounds from the entry's split and its feature's
  // monotone direction.
  std::pair<WeightBounds, WeightBounds> child_bounds(const NodeEntry& entry) const;
  BestSplit evaluate_node(std::span<const GradStats> hist, const FeatureSet& features,
                          const InteractionState* interaction, const NodeSummary& summary,
                          std::span<const std::uint64_t> marks = {}) const;
  // Loss-guided look-ahead: E's children, built ahead, taken from the pool's
  // computation, or built here; then E's split is committed.
  ChildEntries children_ahead(NodeEntry entry, std::vector<NodeEntry>& heap, std::size_t leaves);
  // Loss-guided look-ahead: hands the pool the most promising nodes, the largest
  // gains first, until it has as many computations as threads or the pairs
  // waiting reach their bound.
  void speculate(std::vector<NodeEntry>& heap, std::size_t leaves);
  // Moves the pool's finished computations into `built_ahead_`.
  void collect_built();
  // The split of a node built ahead: the tree's feature set on both sides and
  // placeholder node indices.
  PendingSplit look_ahead_split(NodeEntry work) const;
  // Waits for the computations still running and gives back every histogram
  // built ahead; rethrows the first error of a computation never taken.
  void finish_speculation();
  bool look_ahead_enabled() const;
  // Whether a split's children are built by feature groups: a pool of two
  // threads or more, the processor backend over a dense index, a parent with
  // no support marks, and a smaller child that the backend would walk on one
  // thread and that names more than an eighth of the bins.
  bool by_feature_groups(const PartitionedRows& parts, const NodeEntry& parent) const;
  // Both children's histograms and best splits in one parallel pass over the
  // feature groups; each group's bins of the built child are walked from its
  // rows, subtracted from the parent's into the sibling, and both children's
  // candidates among the group's features scanned while the bins are at hand.
  void children_by_feature_groups(PendingSplit& split, const PartitionedRows& parts, const InteractionState* state,
                                  const NodeSummary& left_summary, const NodeSummary& right_summary,
                                  ChildEntries& children) const;
  // Loss-guided growth: gives back to the pool the histograms of the children
  // that its acceptance test refuses.
  void release_unsplittable(ChildEntries& children) const;
  // Loss-guided growth: drops rebuildable histograms of open nodes, lowest gain
  // first, while more are held than the budget allows.
  void bound_held_histograms(std::vector<NodeEntry>& heap) const;
  // Builds a dropped histogram again from the node's rows.
  void restore_histogram(NodeEntry& entry) const;
  // The most histograms loss-guided growth holds at once, where it can.
  std::size_t max_held_histograms() const;

  const HistTreeBuilder& builder_;
  const data::GHistIndex& index_;
  std::span<const objective::GradPair> gpairs_;
  ColumnSampler& sampler_;
  bool keep_leaf_rows_;
  bool parallel_;  // the pool has at least two threads
  // Children's histograms come from their parent's by bins and no node keeps
  // rows (`children_by_bins`): an index of one feature whose backend sums in
  // list order, a finite root histogram, and nothing that needs rows or row
  // counts (leaf rows, quantized gradients, path smoothing). Set by `root`.
  bool by_bins_ = false;
  std::vector<FeatureGroup> feature_groups_;  // empty when children are never built by groups
  std::optional<ReusePenalties> reuse_view_;
  SearchContext context_;
  RegTree tree_;
  NodeStore store_;
  double root_weight_ = 0.0;
  // Loss-guided look-ahead: children built ahead, by the parent's key; the
  // computations still with the pool, by the same key; and the computations
  // taken, kept until the pool is done with their tasks. Declared last, so
  // that on an error the computations end before anything they read.
  std::unordered_map<std::uint64_t, ChildEntries> built_ahead_;
  std::uint64_t next_key_ = 1;  // the root's key is 0
  std::unordered_map<std::uint64_t, std::unique_ptr<parallel::Deferred<ChildEntries>>> building_;
  std::vector<std::unique_ptr<parallel::Deferred<ChildEntries>>> taken_;
};

}  // namespace lorvane::tree::builder::growth
