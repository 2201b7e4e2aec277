/*
 * Turns rows and gradient pairs into a tree, node by node. An entry carries a node's histogram,
 * rows and best split from step to step: root makes the first, accepts judges it, prepare_split
 * commits the split and draws the children's features, build_children makes both child entries,
 * and record_leaf retires an entry that stays a leaf. prepare_split changes the tree, the node
 * store, the reuse record and the sampler, so the order of its calls shapes the result;
 * build_children is const and can run for several nodes at once. finish comes last and moves the
 * tree out.
 */
#include "tree/builder/hist/grower.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>

#include "error.h"
#include "parallel.h"
#include "text.h"
#include "tree/hist/cpu.h"
#include "tree/hist/walk.h"
#include "total_order.h"

namespace lorvane::tree::builder::growth {

namespace {

bool all_finite(std::span<const GradStats> hist) {
  return std::all_of(hist.begin(), hist.end(),
                     [](const GradStats& bin) { return std::isfinite(bin.grad) && std::isfinite(bin.hess); });
}

}  // namespace

// Consecutive features of about `kGroupBins` bins together, in feature order:
// fixed by the index alone.
std::vector<FeatureGroup> feature_groups(const data::GHistIndex& index) {
  std::vector<FeatureGroup> groups;
  const std::vector<std::uint32_t>& ptrs = index.cuts.ptrs;
  std::uint32_t first = 0;
  for (std::uint32_t f = 0; f < index.n_features; ++f) {
    // A group closes with the feature that brings it to kGroupBins, so it can run over, and the
    // last one can fall short. Were the limit 100, three features of 60 bins each would give one
    // group of 120 bins and one of 60.
    if (ptrs[f + 1] - ptrs[first] >= kGroupBins || f + 1 == index.n_features) {
      groups.push_back(FeatureGroup{first, f + 1, ptrs[first], ptrs[f + 1]});
      first = f + 1;
    }
  }
  return groups;
}

std::int64_t gain_order_key(double gain) { return total_order_key(gain); }

Grower::Grower(const HistTreeBuilder& builder, const data::GHistIndex& index,
               std::span<const objective::GradPair> gpairs, ColumnSampler& sampler, bool keep_leaf_rows)
    : builder_(builder),
      index_(index),
      gpairs_(gpairs),
      sampler_(sampler),
      keep_leaf_rows_(keep_leaf_rows),
      parallel_(parallel::max_threads() >= 2) {
  if (builder.reuse) reuse_view_ = builder.reuse->penalties();
  // The context keeps pointers to the builder's configuration and to reuse_view_, so both must
  // stay where they are for as long as nodes are searched.
  context_ = SearchContext{builder.search, builder.path_smooth, &builder.config,
                           reuse_view_ ? &*reuse_view_ : nullptr};
  const auto& quant = builder.config.params.use_quantized_grad;
  // Renewing quantized leaves needs their rows too, so rows may be collected although the caller
  // did not ask for them; finish then keeps them back.
  if (keep_leaf_rows || (quant && quant->quant_train_renew_leaf)) store_.leaf_rows.emplace();
  store_.pool = builder.pool.get();
  // Left empty in all other cases, which makes by_feature_groups answer false.
  if (parallel_ && index.dense && dynamic_cast<const hist::CpuBackend*>(builder.backend.get()) != nullptr) {
    feature_groups_ = feature_groups(index);
  }
}

BestSplit Grower::evaluate_node(std::span<const GradStats> hist, const FeatureSet& features,
                                const InteractionState* interaction, const NodeSummary& summary,
                                std::span<const std::uint64_t> marks) const {
  return evaluate(context_, index_, hist, features.features(), interaction, summary, marks);
}

NodeEntry Grower::root(std::span<const std::uint32_t> rows) {
  const std::size_t n_bins = index_.cuts.total_bins();
  NodeEntry entry;
  GradStats sums;
  const auto& quant = builder_.config.params.use_quantized_grad;
  if (!quant) {
    entry.hist = builder_.pool->take(n_bins);
    // A backend that walks a one-feature index's rows once for both saves the
    // second pass over them.
    std::optional<GradStats> walked;
    if (index_.n_features == 1) walked = builder_.backend->build_with_sums(index_, rows, gpairs_, entry.hist);
    if (walked) {
      sums = *walked;
    } else {
      // The two tasks share only inputs: one writes the sums, the other the histogram.
      parallel::both(
          parallel_, [&] { sums = sum_rows(gpairs_, rows); },
          [&] { builder_.backend->build(index_, rows, gpairs_, entry.hist); });
    }
  } else {
    // Held by shared pointer because each quantized node keeps a reference to these same gradients
    // and steps for building its children.
    auto gradients = std::make_shared<const hist::QuantizedGradients>(hist::QuantizedGradients::quantize(
        gpairs_, static_cast<std::uint32_t>(quant->num_grad_quant_bins), quant->stochastic_rounding,
        builder_.quant_seed));
    // Integer sums of the quanta are exact, whatever their order.
    std::int64_t grad_quanta = 0;
    std::int64_t hess_quanta = 0;
    const std::span<const std::int32_t> packed = gradients->packed;
    for (const std::uint32_t row : rows) {
      LORVANE_ENSURE(row < packed.size(), format("row {} is beyond the {} gradient pairs", row, packed.size()));
      const auto [g, h] = hist::unpack(packed[row]);
      grad_quanta += g;
      hess_quanta += h;
    }
    // Scaled once, after summing: 12 quanta at a step of 0.25 give 3.0.
    sums = GradStats{static_cast<double>(grad_quanta) * gradients->grad_step,
                     static_cast<double>(hess_quanta) * gradients->hess_step};
    hist::PackedHistogram packed_hist = gradients->build(index_, rows);
    entry.hist = builder_.pool->take(n_bins);
    hist::QuantizedGradients::dequantize_into(packed_hist, entry.hist, gradients->grad_step, gradients->hess_step);
    entry.quant = hist::QuantNode{std::move(packed_hist), std::move(gradients)};
  }

  // Every later histogram is a restriction of the root's, so the root's bins
  // decide whether subtraction would have kept every bin finite.
  by_bins_ = !quant && !store_.leaf_rows && index_.n_features == 1 &&
             !(builder_.path_smooth > 0.0) && builder_.backend->sums_in_list_order(index_) &&
             all_finite(entry.hist);

  // The root takes one draw and each split takes two more in prepare_split, so the order of
  // commits decides which node gets which features.
  const FeatureSet features = sampler_.sample(0);
  const SplitRegularisers& reg = builder_.config.regularisers;
  // A root without positive hessian gets weight 0 instead of a division by it. finish uses this
  // weight again for a tree that never split under path smoothing.
  root_weight_ = sums.hess > 0.0 ? capped_weight(reg, sums.grad, sums.hess) : 0.0;
  const NodeSummary summary{sums.grad, sums.hess, -INFINITY, INFINITY, 0, rows.size(), root_weight_, sampler_.seed()};
  entry.best = evaluate_node(entry.hist, features, nullptr, summary);
  // Marks a histogram that can be dropped and built again from the node's rows; by_bins_ nodes
  // carry no rows, so theirs does not qualify.
  entry.hist_from_rows = !quant && !by_bins_;
  // With one feature a split sends whole bins to a side, so under by_bins_ the children come from
  // the parent's bins and the rows are never moved.
  if (!by_bins_) entry.rows.assign(rows.begin(), rows.end());
  entry.tree_seed = sampler_.seed();

  tree_.nodes[0].sum_hess = to_f32(sums.hess);
  tree_.nodes[0].leaf_value = 0.0f;
  // Sums and bounds are indexed by node id; the root is entry 0 and prepare_split appends two
  // entries per split.
  store_.sums.assign(1, sums);
  store_.bounds.assign(1, WeightBounds{});
  return entry;
}

// A gain of exactly 1e-6 is refused, while a gain equal to gamma or a child hessian equal to
// min_child_weight passes. A NaN gain fails the first comparison. Depthwise growth passes false
// for check_depth because its own loop counts levels. With the check and max_depth 3, a node at
// depth 2 may split and one at depth 3 may not.
bool Grower::accepts(const NodeEntry& entry, bool check_depth) const {
  const BestSplit& best = entry.best;
  const config::TrainingParams& params = builder_.config.params;
  const double min_child_weight = builder_.config.regularisers.min_child_weight;
  const bool taken = best.gain > 1e-6 && best.gain >= params.gamma && best.right.hess >= min_child_weight &&
                     best.left.hess > 0.0 && best.right.hess > 0.0 && best.left.hess >= min_child_weight;
  if (!taken) return false;
  return !check_depth || params.max_depth == 0 || entry.depth < params.max_depth;
}

std::pair<WeightBounds, WeightBounds> Grower::child_bounds(const NodeEntry& entry) const {
  return builder::child_bounds(entry.bounds, builder_.config.monotone_of(entry.best.feature),
                               entry.best.sides_swapped, entry.best.left_weight, entry.best.right_weight);
}

// Does the part of a split that must happen in order, since it numbers nodes and advances the
// sampler. It returns nothing when the children are final and nobody needs their rows; otherwise
// the result goes to build_children. The caller must have checked accepts first.
std::optional<PendingSplit> Grower::prepare_split(NodeEntry entry, bool children_are_leaves) {
  const BestSplit& best = entry.best;
  const auto [left_bounds, right_bounds] = child_bounds(entry);

  SplitSpec spec;
  if (best.rule.is_categorical()) {
    spec = SplitSpec::categorical(best.feature, best.default_left, best.rule.categories());
  } else {
    const Threshold& threshold = best.rule.threshold();
    // Stays in place when the threshold is neither a bin nor a value; no finite float lies below
    // it.
    float cond = std::numeric_limits<float>::lowest();
    if (threshold.kind == Threshold::Kind::Bin) {
      // The bin is a position in the cut values of the whole index, not one counted from the
      // feature's first bin.
      LORVANE_ENSURE(threshold.bin < index_.cuts.values.size(), "split bin beyond the cut values");
      cond = index_.cuts.values[threshold.bin];
    } else if (threshold.kind == Threshold::Kind::Value) {
      cond = threshold.value;
    }
    spec = SplitSpec::numeric(best.feature, best.default_left, cond);
  }
  const auto node = static_cast<NodeId>(entry.node);
  const auto [left_node, right_node] =
      commit_split(tree_, node, spec, to_f32(best.left_weight), to_f32(best.left.hess), to_f32(best.right_weight),
                   to_f32(best.right.hess));
  tree_.nodes[entry.node].split_gain = to_f32(best.gain);
  if (builder_.reuse) builder_.reuse->record_split(best.feature, best.rule);
  // Left before right, in step with the node ids: after the root's split the store holds three
  // entries, the children's at 1 and 2. finish looks sums up by node id, so a push left out here
  // would shift all later nodes.
  store_.sums.push_back(best.left);
  store_.bounds.push_back(left_bounds);
  store_.sums.push_back(best.right);
  store_.bounds.push_back(right_bounds);

  const config::TrainingParams& params = builder_.config.params;
  const std::size_t depth = entry.depth + 1;
  // With max_depth 3, splitting a node at depth 2 gives children at depth 3, which depthwise
  // growth will not split. When leaf rows are kept, such a split still goes on to build_children,
  // because its rows must be divided.
  const bool leaf_only = children_are_leaves || (params.grow_policy == config::GrowPolicy::Depthwise &&
                                                 params.max_depth != 0 && depth >= params.max_depth);
  if (leaf_only && !store_.leaf_rows) {
    // The children stay leaves valued from their sums; the draws still happen
    // so that the sampler's stream stays in step.
    (void)sampler_.sample(depth);
    (void)sampler_.sample(depth);
    return std::nullopt;
  }
  // Two separate statements keep the left draw ahead of the right one.
  FeatureSet left_features = sampler_.sample(depth);
  FeatureSet right_features = sampler_.sample(depth);
  // `best` refers into the entry, so it must not be read once the entry has moved.
  return PendingSplit{std::move(entry), std::move(left_features), std::move(right_features),
                      static_cast<std::size_t>(left_node), static_cast<std::size_t>(right_node), left_bounds,
                      right_bounds, leaf_only};
}

// Divides the parent's rows, gets both children's histograms by one of four routes, and finds
// their best splits. It consumes the split and writes no member of the grower, which lets
// depthwise growth run it for a whole level in parallel. Leaf-only splits skip histograms and
// search, and their children carry just rows, bounds and position.
ChildEntries Grower::build_children(PendingSplit split) const {
  NodeEntry& parent = split.entry;
  const BestSplit& best = parent.best;
  PartitionedRows parts;
  if (!by_bins_) {
    parts = partition_rows(index_, std::move(parent.rows), best.rule, best.feature, best.default_left,
                           builder_.pool.get());
  }

  std::optional<InteractionState> interaction =
      builder_.config.next_allowed(parent.interaction ? &*parent.interaction : nullptr, best.feature);
  const InteractionState* state = interaction ? &*interaction : nullptr;
  // Under by_bins_ nothing was partitioned, so the row counts in both summaries are 0; the
  // gradient and hessian sums come from the split itself and still hold.
  const NodeSummary left_summary{best.left.grad,    best.left.hess,    split.left_bounds.lower,
                                 split.left_bounds.upper, split.left_node, parts.left.size(),
                                 best.left_weight,  parent.tree_seed};
  const NodeSummary right_summary{best.right.grad,    best.right.hess,    split.right_bounds.lower,
                                  split.right_bounds.upper, split.right_node, parts.right.size(),
                                  best.right_weight,  parent.tree_seed};

  ChildEntries children;
  NodeEntry& left = children.first;
  NodeEntry& right = children.second;
  bool evaluated = false;
  if (!split.leaf_only) {
    if (by_bins_) {
      // Not built from rows: these histograms are never dropped.
      ChildHistograms hists = children_by_bins(index_, best.rule, best.feature, std::move(parent.hist),
                                               builder_.pool.get(), std::move(parent.support));
      left.hist = std::move(hists.left);
      right.hist = std::move(hists.right);
      left.support = std::move(hists.built_marks);
      right.support = std::move(hists.sibling_marks);
    } else if (parent.quant) {
      // The smaller child from its rows, the sibling by exact integer
      // subtraction at the parent's width, in the parent's buffer. The float
      // histograms come from the pool that the parents' and the leaves' go
      // back to: taken fresh, every node's would stay in the pool for the
      // rest of the run.
      const std::shared_ptr<const hist::QuantizedGradients> gradients = parent.quant->gradients;
      // Equal sizes build the left child: 40 and 60 rows build the left, 60 and 40 the right.
      const bool build_left = parts.left.size() <= parts.right.size();
      hist::PackedHistogram built = gradients->build(index_, build_left ? parts.left : parts.right);
      hist::PackedHistogram sibling = std::move(parent.quant->packed_hist);
      // The gradients were copied out above, so dropping the parent's node here does not free
      // them.
      parent.quant.reset();
      sibling.subtract(built);
      hist::PackedHistogram& left_packed = build_left ? built : sibling;
      hist::PackedHistogram& right_packed = build_left ? sibling : built;
      const std::size_t n_bins = index_.cuts.total_bins();
      left.hist = builder_.pool->take(n_bins);
      right.hist = builder_.pool->take(n_bins);
      // Both float histograms are filled before the packed ones move into the child entries below.
      hist::QuantizedGradients::dequantize_into(left_packed, left.hist, gradients->grad_step, gradients->hess_step);
      hist::QuantizedGradients::dequantize_into(right_packed, right.hist, gradients->grad_step, gradients->hess_step);
      left.quant = hist::QuantNode{std::move(left_packed), gradients};
      right.quant = hist::QuantNode{std::move(right_packed), gradients};
    } else if (by_feature_groups(parts, parent)) {
      // This route also searches the children, so the shared evaluation further down has to be
      // skipped.
      children_by_feature_groups(split, parts, state, left_summary, right_summary, children);
      evaluated = true;
    } else {
      ChildHistograms hists = child_histograms(*builder_.backend, index_, gpairs_, parts.left, parts.right,
                                               std::move(parent.hist), builder_.pool.get(), std::move(parent.support));
      left.hist = std::move(hists.left);
      right.hist = std::move(hists.right);
      // The marks come back by role, built or sibling, whereas the histograms come back by side,
      // so the marks have to be matched to their side here.
      left.support = std::move(hists.built_left ? hists.built_marks : hists.sibling_marks);
      right.support = std::move(hists.built_left ? hists.sibling_marks : hists.built_marks);
      (hists.built_left ? left : right).hist_from_rows = true;
    }
  }
  // A leaf-only split's parent keeps its histogram until here.
  if (builder_.pool) builder_.pool->give(std::move(parent.hist), parent.support);
  // Leaf-only and quantized splits have just handed back a full buffer; on the other routes the
  // histogram had already been moved on.
  parent.hist = {};

  if (!split.leaf_only && !evaluated) {
    parallel::both(
        parallel_ && parts.left.size() + parts.right.size() >= kParallelNodeRows,
        [&] { left.best = evaluate_node(left.hist, split.left_features, state, left_summary, left.support); },
        [&] { right.best = evaluate_node(right.hist, split.right_features, state, right_summary, right.support); });
  }

  left.rows = std::move(parts.left);
  right.rows = std::move(parts.right);
  // Copied to one child and moved to the other only now, because `state` points at it during both
  // searches.
  left.interaction = interaction;
  right.interaction = std::move(interaction);
  left.node = split.left_node;
  right.node = split.right_node;
  left.depth = right.depth = parent.depth + 1;
  left.bounds = split.left_bounds;
  right.bounds = split.right_bounds;
  left.tree_seed = right.tree_seed = parent.tree_seed;
  return children;
}

// Tells whether the children can be built and searched group by group in one pass. For 5,120 bins
// the row test needs 640 cells: 100 built rows of 20 features make 2,000 and pass, 10 rows make
// 200 and do not.
bool Grower::by_feature_groups(const PartitionedRows& parts, const NodeEntry& parent) const {
  // The group route leaves the children's marks unset, so a parent that carries marks takes the
  // ordinary route.
  if (feature_groups_.size() < 2 || !parent.support.empty()) return false;
  const std::size_t built = std::min(parts.left.size(), parts.right.size());
  // The backend would walk the built child's rows on the calling thread, so
  // its sums are the feature-range walks' bit for bit; and it holds rows
  // enough that its histogram is not better subtracted bin by named bin.
  return built < hist::kParallelRows && built * index_.n_features >= index_.cuts.total_bins() / 8;
}

// Builds, subtracts and searches in one parallel pass. Groups own separate ranges of bins, so
// tasks write to the shared histograms without locks. The parent's buffer becomes the sibling's
// histogram, which is why the parent must still hold its full histogram on entry.
void Grower::children_by_feature_groups(PendingSplit& split, const PartitionedRows& parts,
                                        const InteractionState* state, const NodeSummary& left_summary,
                                        const NodeSummary& right_summary, ChildEntries& children) const {
  NodeEntry& parent = split.entry;
  NodeEntry& left = children.first;
  NodeEntry& right = children.second;
  const std::size_t n_bins = index_.cuts.total_bins();
  const bool build_left = parts.left.size() <= parts.right.size();
  const std::span<const std::uint32_t> built_rows = build_left ? parts.left : parts.right;
  // A fresh buffer is all zeros too.
  bool zeroed = true;
  // When the buffer comes back uncleared, `zeroed` turns false and each task clears its own
  // group's range before adding to it.
  std::vector<GradStats> built =
      builder_.pool ? builder_.pool->take_zeroed(n_bins, zeroed) : std::vector<GradStats>(n_bins);
  std::vector<GradStats> sibling = std::move(parent.hist);
  (build_left ? left : right).hist_from_rows = true;
  // References, not copies: they name the two buffers by side, while the loop below works on them
  // by role.
  std::vector<GradStats>& left_hist = build_left ? built : sibling;
  std::vector<GradStats>& right_hist = build_left ? sibling : built;

  // The searches are set up over bins that are not final yet. A group's features may be scanned
  // only after its bins are built and subtracted, and the buffers must stay put until both
  // searches finish.
  NodeSearch left_search(context_, index_, left_hist, split.left_features.features(), state, left_summary);
  NodeSearch right_search(context_, index_, right_hist, split.right_features.features(), state, right_summary);
  // Each group: the built child's bins from its rows, the sibling's by
  // subtraction, then both children's candidates among the group's features.
  parallel::for_each_index(feature_groups_.size(), 1, true, [&](std::size_t g) {
    const FeatureGroup& group = feature_groups_[g];
    GradStats* built_bins = built.data() + group.first_bin;
    const std::size_t width = group.end_bin - group.first_bin;
    if (!zeroed) std::memset(static_cast<void*>(built_bins), 0, width * sizeof(GradStats));
    // Takes the whole histogram, not `built_bins`, because the walk is told its range by feature.
    hist::walk::accumulate_features(index_, built_rows, gpairs_, built, group.first_feature, group.end_feature,
                                    true);
    GradStats* sibling_bins = sibling.data() + group.first_bin;
    // In place: a bin with parent hessian 10 and built hessian 4 leaves 6 for the sibling. Doing
    // this before the scan is what makes the sibling's bins valid.
    for (std::size_t b = 0; b < width; ++b) sibling_bins[b] -= built_bins[b];
    for (NodeSearch* search : {&left_search, &right_search}) {
      const std::span<const std::uint32_t> candidates = search->candidates();
      // Binary search relies on candidates in ascending order. With candidates 1, 4, 7, 9 and a
      // group of features 4 to 7, the positions are 1 and 3, so features 4 and 7 are scanned. A
      // group without candidates gives an empty range.
      const auto begin = std::lower_bound(candidates.begin(), candidates.end(), group.first_feature);
      const auto end = std::lower_bound(begin, candidates.end(), group.end_feature);
      search->scan(static_cast<std::size_t>(begin - candidates.begin()),
                   static_cast<std::size_t>(end - candidates.begin()));
    }
  });
  // Runs after all groups are done, and before the histograms are moved into the entries.
  left.best = left_search.finish();
  right.best = right_search.finish();
  left.hist = std::move(left_hist);
  right.hist = std::move(right_hist);
}

// Ends an entry's life: the histogram goes back to the pool and the rows are kept only if a list
// was opened for them. The leaf's value is not touched here; it comes from the stored sums in
// finish.
void NodeStore::record_leaf(NodeEntry entry) {
  if (pool != nullptr) pool->give(std::move(entry.hist), entry.support);
  if (leaf_rows) leaf_rows->push_back(LeafRows{std::move(entry.rows), entry.node});
}

// Moves the tree and the leaf rows out of the grower, so it can be called only once, after every
// open node has been split or recorded as a leaf.
GrownTree Grower::finish() {
  const auto& quant = builder_.config.params.use_quantized_grad;
  if (quant && quant->quant_train_renew_leaf) {
    for (const LeafRows& leaf : *store_.leaf_rows) {
      LORVANE_ENSURE(leaf.node < store_.sums.size(), "leaf node beyond the node store");
      // Replaces the quantized sums by sums of the original pairs; it has to come before the leaf
      // values are computed from them.
      store_.sums[leaf.node] = sum_rows(gpairs_, leaf.rows);
    }
  }
  // Path-smoothed leaves keep the weights that prepare_split gave them, since recomputing from a
  // node's own sums would lose the smoothing.
  if (!(builder_.path_smooth > 0.0)) {
    finalize_leaf_values(tree_.nodes, store_.sums, store_.bounds, builder_.config);
  } else if (tree_.nodes.size() == 1) {
    // A lone root never went through a split, so it still has the 0 set in root.
    tree_.nodes[0].leaf_value = to_f32(root_weight_);
  }
  std::vector<LeafRows> leaves;
  // Rows gathered just for leaf renewal are not returned.
  if (keep_leaf_rows_) leaves = std::move(*store_.leaf_rows);
  return {std::move(tree_), std::move(leaves)};
}

}  // namespace lorvane::tree::builder::growth
