/*
 * Recomputes the statistics of an existing model's trees on the run's data while leaving their
 * splits as they are. `refresh_round` takes gradients at the current margins, totals them per node
 * with `node_stats_batched`, rewrites each node from the totals and moves the tree into the new
 * model. Gradients are computed once per round, so trees of one round do not react to each other.
 * Rounds must run in ascending order, because each one starts from the margins left by those
 * before it.
 */
#include "training/refresh.h"

#include <algorithm>
#include <cmath>

#include "error.h"
#include "parallel.h"
#include "training/train.h"
#include "training/validate.h"
#include "training/walk.h"

namespace lorvane::training {

namespace {

using objective::GradPair;
using tree::GradStats;

// A fixed size keeps the grouping of floating-point additions, and so the totals, independent of
// the thread count.
constexpr std::size_t kRefreshBatchRows = 4096;

// The closed forms of a refreshed node, from its totals.
struct RefreshRegularisers {
  double lambda = 0.0;
  double alpha = 0.0;
  double bound = 0.0;  // 0: no bound

  double weight(const GradStats& s) const {
    // Written as a negation so that a NaN hessian also gives 0, as does a node that no row
    // reaches.
    if (!(s.hess > 0.0)) return 0.0;
    // With gradient -6, hessian 3, `lambda` 1 and `alpha` 0 the weight is 6 / 4 = 1.5; a bound of
    // 1 cuts it to 1.
    double w = -tree::soft_threshold(s.grad, alpha) / (s.hess + lambda);
    if (bound > 0.0) w = std::clamp(w, -bound, bound);
    return w;
  }

  double gain(const GradStats& s) const {
    if (!(s.hess > 0.0)) return 0.0;
    const double t = tree::soft_threshold(s.grad, alpha);
    if (bound == 0.0) return t * t / (s.hess + lambda);
    const double w = weight(s);
    // The short form above holds only at the unclamped weight. With t = -6 and a denominator of 4
    // it gives 36 / 4 = 9, while a weight clamped to 1 gives -(-12 + 4) = 8.
    return -(2.0 * t * w + (s.hess + lambda) * w * w);
  }
};

void add_batch(const tree::RegTree& tree, const tree::TreeCategories& categories, const data::DMatrix& data,
               std::span<const GradPair> pairs, std::size_t begin, std::size_t end, std::vector<GradStats>& sums) {
  for (std::size_t row = begin; row < end; ++row) {
    const RowCells cells(data, row);
    const GradPair& pair = pairs[row];
    std::size_t id = 0;
    for (;;) {
      // Added before the leaf test, so a row counts in every node on its path from the root down
      // to and including its leaf.
      sums[id].add(pair);
      const tree::Node& node = tree.nodes[id];
      if (node.is_leaf()) break;
      const tree::NodeId next =
          tree::goes_left(categories, static_cast<tree::NodeId>(id), node, cells(node.split_feature)) ? node.left
                                                                                                      : node.right;
      LORVANE_ENSURE(next >= 0 && static_cast<std::size_t>(next) < tree.nodes.size(),
                     "child index outside the tree's nodes");
      id = static_cast<std::size_t>(next);
    }
  }
}

}  // namespace

std::vector<GradStats> node_stats_batched(const tree::RegTree& tree, const data::DMatrix& data,
                                          std::span<const GradPair> pairs) {
  const std::size_t n_nodes = tree.nodes.size();
  const std::size_t n_rows = data.n_rows();
  LORVANE_ENSURE(pairs.size() >= n_rows, "one gradient pair per row");
  std::vector<GradStats> totals(n_nodes);
  const std::size_t n_batches = parallel::chunk_count(n_rows, kRefreshBatchRows);
  // At most this many batch results are alive at once.
  const std::size_t wave = 4 * static_cast<std::size_t>(std::max(1, parallel::max_threads()));
  std::vector<std::vector<GradStats>> partials;
  const tree::TreeCategories categories(tree);
  for (std::size_t first = 0; first < n_batches; first += wave) {
    const std::size_t count = std::min(wave, n_batches - first);
    // Also resets the sums to zero for each wave. Every task writes only its own entry, so no
    // locking is needed.
    partials.assign(count, std::vector<GradStats>(n_nodes));
    parallel::for_each_index(count, 1, true, [&](std::size_t i) {
      const std::size_t begin = (first + i) * kRefreshBatchRows;
      add_batch(tree, categories, data, pairs, begin, std::min(n_rows, begin + kRefreshBatchRows), partials[i]);
    });
    // Merged on the calling thread in batch order, so the size of a wave does not affect rounding.
    for (const std::vector<GradStats>& partial : partials) {
      for (std::size_t node = 0; node < n_nodes; ++node) totals[node] += partial[node];
    }
  }
  return totals;
}

void refresh_round(const Run& run, model::BoostedModel& model, std::vector<tree::RegTree>& old_trees,
                   std::size_t round, MarginCaches& caches, std::span<GradPair> gradients,
                   std::vector<GradPair>& group_scratch) {
  const config::TrainingParams& params = run.params;
  const std::size_t k = run.loss->n_outputs();
  const std::size_t p = static_cast<std::size_t>(params.num_parallel_tree);
  const std::size_t n = run.dtrain.n_rows();

  run.loss->gradient_info_at(caches.train_margins, run.info, gradients, round);
  // Both checks come before any tree of the round is moved out of `old_trees`.
  check_gradients(*run.loss, gradients);
  reject_split_gradient(*run.loss, round, gradients);

  const RefreshRegularisers regularisers{static_cast<double>(tree::to_f32(params.lambda)),
                                         static_cast<double>(tree::to_f32(params.alpha)),
                                         static_cast<double>(tree::to_f32(params.step_bound()))};
  // The parallel trees of a group share one step: `eta` 0.3 with 3 trees scales each leaf by 0.1.
  const float leaf_scale = static_cast<float>(params.eta) / static_cast<float>(p);
  const bool refresh_leaf = params.process_type.refresh_leaf;

  for (std::size_t slot = 0; slot < p * k; ++slot) {
    // Trees of one group are adjacent. With p = 2 and k = 3, slot 3 belongs to group 1, and in
    // round 4 its index is 4 * 6 + 3 = 27.
    const std::size_t group = slot / p;
    std::span<const GradPair> pairs = gradients;
    if (k > 1) {
      group_scratch.resize(n);
      // Gradients hold the k outputs of a row side by side; this gathers one output into a
      // contiguous array.
      for (std::size_t r = 0; r < n; ++r) group_scratch[r] = gradients[r * k + group];
      pairs = group_scratch;
    }
    const std::size_t index = round * p * k + slot;
    LORVANE_ENSURE(index < old_trees.size(), "refresh round beyond the model's trees");
    // Leaves a moved-from entry behind, so each old tree can be refreshed only once.
    tree::RegTree tree = std::move(old_trees[index]);

    const std::vector<GradStats> totals = node_stats_batched(tree, run.dtrain, pairs);
    for (std::size_t id = 0; id < tree.nodes.size(); ++id) {
      tree::Node& node = tree.nodes[id];
      const GradStats& s = totals[id];
      node.sum_hess = static_cast<float>(s.hess);
      if (!node.is_leaf()) {
        // Children's gains minus the parent's, read from the double totals, so the order in which
        // nodes are rewritten does not matter.
        const double gain = regularisers.gain(totals[static_cast<std::size_t>(node.left)]) +
                            regularisers.gain(totals[static_cast<std::size_t>(node.right)]) - regularisers.gain(s);
        node.split_gain = static_cast<float>(gain);
      } else if (refresh_leaf) {
        node.leaf_value = leaf_scale * static_cast<float>(regularisers.weight(s));
      }
    }
    // Must precede the push, which moves the tree away.
    caches.add_tree(tree, false, group, std::nullopt);
    model.push_tree_weighted(std::move(tree), 1.0f);
  }
}

}  // namespace lorvane::training
