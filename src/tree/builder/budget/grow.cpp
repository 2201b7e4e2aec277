/*
 * Grows a tree best leaf first from a priority queue of open leaves, each owning a contiguous
 * range of one shared row array. Every pass pops the top leaf, rebuilds its histogram, searches
 * all features and then either records the leaf as final or permutes its range in place and queues
 * two children. Gradient sums are kept apart by fold from the root down, because the split search
 * works on the folds. One histogram buffer serves all leaves, so its contents belong to the leaf
 * of the current pass. Sums run in a fixed row order, serial or parallel, since reordering double
 * additions could change scores and thus the tree.
 */
#include "tree/builder/budget/grow.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <queue>
#include <utility>

#include "error.h"
#include "parallel.h"
#include "tree/builder/partition.h"
#include "tree/builder/shared.h"
#include "tree/builder/split.h"
#include "tree/gain.h"
#include "total_order.h"
#include "tree/hist/walk.h"

namespace lorvane::tree::builder::budget {

namespace {

// An open leaf.
struct Frontier {
  std::uint64_t node = 0;
  // Breaks ties of the score: the node id, except that the two children of a
  // split whose right child holds the scan's prefix take each other's, so the
  // prefix side comes first, as it does under every other split.
  std::uint64_t order = 0;
  // Half-open range in `GrownTree::rows`. The ranges of the open and final leaves are disjoint and
  // together cover every row.
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::size_t depth = 0;
  double score = 0.0;
  // Per-fold sums handed down from the split that made the leaf, so they are not summed again when
  // it is popped.
  FoldStats stats;
};

// Heap order: the highest score under the total order on top, then the
// smaller order key.
struct LowerPriority {
  // Returns true when `a` should be popped after `b`. Comparing integer keys keeps the ordering
  // strict even for a NaN score, which `<` on doubles would not. With equal scores, order 3 is
  // popped before order 4.
  bool operator()(const Frontier& a, const Frontier& b) const {
    const std::int64_t ka = total_order_key(a.score);
    const std::int64_t kb = total_order_key(b.score);
    if (ka != kb) return ka < kb;
    return a.order > b.order;
  }
};

// Callers derive the fold from the row id, not from the position in the leaf, so a row stays in
// the same fold however often its range is permuted.
void add_row(FoldStats& bin, std::size_t fold, double grad, double hess) {
  bin.g[fold] += grad;
  bin.h[fold] += hess;
  bin.c[fold] += 1;
}

// The leaf's histogram, each bin summing its rows in the leaf's row order.
void fill_histogram(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                    std::span<const objective::GradPair> gpairs, std::vector<FoldStats>& hist) {
  std::fill(hist.begin(), hist.end(), FoldStats{});
  // Each parallel task takes one feature and writes that feature's own bins, so no locking is
  // needed. Within a bin the rows still arrive in leaf order, which gives the same sums as the
  // row-wise loop below.
  const bool by_columns =
      rows.size() >= kParallelLeafRows && index.feature_major.has_value() && parallel::max_threads() > 1;
  if (by_columns) {
    const std::vector<hist::FeatureSlice<FoldStats>> slices =
        hist::feature_slices(index, std::span<FoldStats>(hist), 1);
    const bool marked = index.feature_major->kind == data::FeatureMajorBins::Kind::Marked;
    index.feature_major->bins.visit([&](const auto& ids) {
      const std::uint32_t marker = index.feature_major->bins.marker();
      // Dividing instead of multiplying rows by features avoids an overflow, and the `max` avoids
      // a division by zero.
      LORVANE_ENSURE(ids.size() / std::max<std::size_t>(index.n_rows, 1) >= index.n_features || index.n_rows == 0,
                     "feature-major copy shorter than the matrix");
      parallel::for_each_index(index.n_features, 1, true, [&](std::size_t feature) {
        const hist::FeatureSlice<FoldStats>& slice = slices[feature];
        const auto* column = ids.data() + feature * index.n_rows;
        for (const std::uint32_t row : rows) {
          const std::uint32_t id = column[row];
          // A marked cell adds to no bin, so a feature's bins can sum to less than the leaf's
          // totals.
          if (marked && id == marker) continue;
          // An id below `first_bin` wraps to a huge value here; the check rejects it before
          // `local` is used as an index.
          const std::size_t local = static_cast<std::size_t>(id) - slice.first_bin;
          LORVANE_ENSURE(id >= slice.first_bin && local < slice.bins.size(), "bin outside the histogram");
          add_row(slice.bins[local], row % kFolds, static_cast<double>(gpairs[row].grad),
                  static_cast<double>(gpairs[row].hess));
        }
      });
    });
    return;
  }
  index.bins.visit([&](const auto& ids) {
    for (const std::uint32_t row : rows) {
      const std::size_t fold = row % kFolds;
      const double grad = static_cast<double>(gpairs[row].grad);
      const double hess = static_cast<double>(gpairs[row].hess);
      for (std::uint64_t k = index.row_ptr[row]; k < index.row_ptr[row + 1]; ++k) {
        const std::uint32_t id = ids[k];
        LORVANE_ENSURE(id < hist.size(), "bin outside the histogram");
        add_row(hist[id], fold, grad, hess);
      }
    }
  });
}

// The best candidate over all features: the first in feature order among equal
// scores.
std::optional<Candidate> best_split(const LeafContext& leaf, const data::GHistIndex& index,
                                    std::span<const FoldStats> hist) {
  const bool in_parallel = leaf.rows >= kParallelLeafRows && parallel::max_threads() > 1;
  std::vector<std::optional<Candidate>> per_feature(index.n_features);
  // Each task fills its own slot and the winner is picked serially afterwards, so the choice does
  // not depend on which thread finishes first.
  parallel::for_each_index(index.n_features, 1, in_parallel, [&](std::size_t feature) {
    per_feature[feature] = find_split(leaf, index.cuts, hist, static_cast<std::uint32_t>(feature));
  });
  std::optional<Candidate> best;
  for (std::optional<Candidate>& candidate : per_feature) {
    if (!candidate) continue;
    if (!best || candidate->evaluation.score > best->evaluation.score) best = std::move(candidate);
  }
  return best;
}

// Charges the rows of a new child with its value: each row's decrement is
// replaced by the new one and the running mean moves by the differences, summed
// in row order.
void charge_rows(const NodeCtx& ctx, std::span<const std::uint32_t> rows, float value,
                 std::vector<double>& last_decrement, double& mean_decrement, std::size_t n_rows) {
  const bool in_parallel = rows.size() >= kParallelLeafRows && parallel::max_threads() > 1;
  // `ctx.decrement` may be called from several threads at once here. The loop below pairs values
  // with rows by a running index, so the chunks must come back in row order.
  const std::vector<std::vector<double>> chunks =
      parallel::map_chunks(rows.size(), kParallelLeafRows, in_parallel, [&](std::size_t begin, std::size_t end) {
        std::vector<double> values;
        values.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) values.push_back(ctx.decrement(rows[i], value));
        return values;
      });
  double change = 0.0;
  std::size_t i = 0;
  for (const std::vector<double>& chunk : chunks) {
    for (const double decrement : chunk) {
      const std::uint32_t row = rows[i++];
      // With 4 rows in total, a row going from 0.2 to 0.5 raises the mean by 0.3 / 4 = 0.075. The
      // divisor is the whole training set, because rows outside this child keep their earlier
      // decrement.
      change += decrement - last_decrement[row];
      last_decrement[row] = decrement;
    }
  }
  mean_decrement += change / static_cast<double>(n_rows);
}

}  // namespace

void GrownTree::apply(std::span<float> margins) const {
  for (const LeafRange& leaf : leaves) {
    LORVANE_ENSURE(leaf.node < tree.nodes.size() && leaf.begin <= leaf.end && leaf.end <= rows.size(),
                   "leaf range outside the grown tree");
    // Read from the tree at the time of the call, so a leaf value changed after growth is the one
    // added.
    const float value = tree.nodes[leaf.node].leaf_value;
    for (std::uint64_t i = leaf.begin; i < leaf.end; ++i) {
      const std::uint32_t row = rows[i];
      LORVANE_ENSURE(row < margins.size(), "leaf row outside the margins");
      margins[row] += value;
    }
  }
}

GrownTree grow(const data::GHistIndex& index, std::span<const objective::GradPair> gpairs, const NodeCtx& ctx) {
  const std::size_t n_rows = index.n_rows;
  LORVANE_ENSURE(gpairs.size() >= n_rows, "row id outside the gradient pairs");
  LORVANE_ENSURE(n_rows <= std::numeric_limits<std::uint32_t>::max(), "too many rows for 32-bit row ids");
  LORVANE_ENSURE(!ctx.limit_enabled || static_cast<bool>(ctx.decrement), "a decrement limit without its function");

  GrownTree result;
  result.rows.resize(n_rows);
  FoldStats root;
  for (std::size_t row = 0; row < n_rows; ++row) {
    result.rows[row] = static_cast<std::uint32_t>(row);
    add_row(root, row % kFolds, static_cast<double>(gpairs[row].grad), static_cast<double>(gpairs[row].hess));
  }
  const double root_hess = root.hess();
  const float root_value = ctx.leaf_value(root.grad(), root_hess);
  // The test is made on 32-bit values because the tree stores those: a double sum of 1e39 is
  // finite but exceeds the largest float.
  if (!std::isfinite(to_f32(root_hess)) || !std::isfinite(root_value)) {
    throw LorvaneError::model_format(
        "training produced an invalid model: the root's Hessian sum or leaf value is not a finite f32 (extreme "
        "labels or sample weights)");
  }
  RegTree& tree = result.tree;
  tree.nodes[0].leaf_value = root_value;
  tree.nodes[0].sum_hess = to_f32(root_hess);

  std::priority_queue<Frontier, std::vector<Frontier>, LowerPriority> open;
  open.push({0, 0, 0, n_rows, 0, leaf_score(root.grad(), root_hess), root});
  double mean_decrement = 0.0;
  // The root value is not charged. Every row starts at zero, and the first split charges its rows
  // against that.
  std::vector<double> last_decrement(ctx.limit_enabled ? n_rows : 0, 0.0);
  std::vector<FoldStats> hist(index.cuts.total_bins());

  for (;;) {
    // Tested before the limit, so a tree with nothing left to split reports `Exhausted` even if
    // its last split passed the limit.
    if (open.empty()) {
      result.stop = StopReason::Exhausted;
      break;
    }
    // The mean is checked between splits, so the split that passes the limit stays in the tree,
    // and a mean equal to the limit lets growth go on. When the node cap is met as well, it is the
    // reason reported.
    if (ctx.limit_enabled && mean_decrement > ctx.limit) {
      result.stop = tree.num_nodes() >= kMaxNodes ? StopReason::NodeCap : StopReason::LimitReached;
      break;
    }
    // Starting from one node and adding two per split, the count reaches 9,999 exactly after 4,999
    // splits, which leaves 5,000 leaves.
    if (tree.num_nodes() >= kMaxNodes) {
      result.stop = StopReason::NodeCap;
      break;
    }
    // Copied, because `pop` destroys the queue's element. Both stop tests come earlier, so a leaf
    // is not taken off the queue and then lost.
    const Frontier leaf = open.top();
    open.pop();
    const std::span<std::uint32_t> leaf_rows(result.rows.data() + leaf.begin, leaf.end - leaf.begin);
    fill_histogram(index, leaf_rows, gpairs, hist);
    const LeafContext context{ctx, leaf.depth, leaf_rows.size(), leaf.score, leaf.stats, leaf.node == 0};
    std::optional<Candidate> best = best_split(context, index, hist);
    // The leaf keeps the value it was given on creation. Other open leaves may still be
    // splittable, so the loop goes on.
    if (!best) {
      result.leaves.push_back({leaf.node, leaf.begin, leaf.end});
      continue;
    }

    std::vector<std::uint32_t> category_ids;
    // The split is described twice: `rule` speaks in bins or category ids to route the binned
    // rows, while `spec` carries the cut value or category ids for the tree node.
    SplitRule rule = SplitRule::Numeric(Threshold::Bin(best->threshold_bin));
    SplitSpec spec;
    if (!best->left_bins.empty()) {
      for (const std::uint32_t bin : best->left_bins) category_ids.push_back(category_id(index.cuts.values.at(bin)));
      std::sort(category_ids.begin(), category_ids.end());
      rule = SplitRule::Categorical(category_ids);
      spec = SplitSpec::categorical(best->feature, best->default_left, category_ids);
    } else {
      spec = SplitSpec::numeric(best->feature, best->default_left, index.cuts.values.at(best->threshold_bin));
    }
    PartitionedRows parts = partition_rows(index, std::vector<std::uint32_t>(leaf_rows.begin(), leaf_rows.end()),
                                           rule, best->feature, best->default_left);
    // The left and right counts come from the histogram, the parts from routing the rows. If they
    // differed, the children's sums would not describe the rows in their ranges.
    LORVANE_ENSURE(parts.left.size() == best->left.rows() && parts.right.size() == best->right.rows(),
                   "row partition disagrees with the split's row counts");
    std::copy(parts.left.begin(), parts.left.end(), leaf_rows.begin());
    std::copy(parts.right.begin(), parts.right.end(), leaf_rows.begin() + parts.left.size());

    const double left_hess = best->left.hess();
    const double right_hess = best->right.hess();
    const float left_value = ctx.leaf_value(best->left.grad(), left_hess);
    const float right_value = ctx.leaf_value(best->right.grad(), right_hess);
    const auto [left_id, right_id] = commit_split(tree, static_cast<NodeId>(leaf.node), spec, left_value,
                                                  to_f32(left_hess), right_value, to_f32(right_hess));
    tree.nodes[leaf.node].split_gain = to_f32(best->evaluation.gain);

    // For a leaf at [100, 160) with 40 left rows, `middle` is 140: the left child gets [100, 140)
    // and the right [140, 160).
    const std::uint64_t middle = leaf.begin + parts.left.size();
    struct Child {
      NodeId id;
      std::uint64_t order;
      std::uint64_t begin;
      std::uint64_t end;
      float value;
      const FoldStats* stats;
      const std::array<double, kFolds>* weights;
    };
    // The side holding the scan's prefix is taken first, whichever child it
    // is: the running mean sums the children's charges in this order and the
    // driver weighs the records in it.
    Child children[2] = {
        {left_id, static_cast<std::uint64_t>(left_id), leaf.begin, middle, left_value, &best->left,
         &best->evaluation.left_weights},
        {right_id, static_cast<std::uint64_t>(right_id), middle, leaf.end, right_value, &best->right,
         &best->evaluation.right_weights},
    };
    // With left id 5 and right id 6, the first swap puts node 6 first and the second gives it
    // order 5, leaving node 5 with order 6. On equal scores node 6 is then expanded first.
    if (best->prefix_right) {
      std::swap(children[0], children[1]);
      std::swap(children[0].order, children[1].order);
    }
    for (const Child& child : children) {
      if (ctx.limit_enabled) {
        charge_rows(ctx, std::span<const std::uint32_t>(result.rows.data() + child.begin, child.end - child.begin),
                    child.value, last_decrement, mean_decrement, n_rows);
      }
      result.children.push_back({best->evaluation.ratio, *child.weights, child.end - child.begin});
      // The sums are copied into the queue, as `child.stats` points into `best`, which ends with
      // this pass.
      open.push({static_cast<std::uint64_t>(child.id), child.order, child.begin, child.end, leaf.depth + 1,
                 leaf_score(child.stats->grad(), child.stats->hess()), *child.stats});
    }
  }
  // Leaves still open after an early stop are final too. Without this their rows would be in no
  // leaf range and `apply` would skip them.
  if (result.stop != StopReason::Exhausted) {
    while (!open.empty()) {
      result.leaves.push_back({open.top().node, open.top().begin, open.top().end});
      open.pop();
    }
  }
  return result;
}

}  // namespace lorvane::tree::builder::budget
