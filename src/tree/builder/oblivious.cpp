/*
 * Grows a tree level by level, cutting a level's nodes with one shared feature and bin position.
 * Per-node gains are added up for each position, and the winning position is then tested again in
 * each node, which either splits or stays a leaf. The search and that second test must agree on
 * which nodes admit the cut, so both go through `admissible` with sums added in the same order.
 * Rows and histograms move from parent to children, while `sums` and `bounds` gain entries as
 * nodes are added and are read at the end to set the leaf values.
 */
#include "tree/builder/oblivious.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "error.h"
#include "parallel.h"
#include "tree/builder/split.h"

namespace lorvane::tree::builder {

namespace {

// Expansions go parallel from this many rows in the expanded nodes together.
constexpr std::size_t kParallelExpansionRows = 4096;

// The score of one candidate in one node: its 32-bit gain and weights when the
// children are admissible, the monotone test passes and the gain is finite,
// above 1e-6 and at least `gamma`.
std::optional<SplitScore> admissible(const LevelNode& node, const GradStats& left, const GradStats& right,
                                     std::int8_t monotone, const BuilderConfig& config) {
  // The node's own bounds and gain enter the scorer, so one cut can pass in some nodes of a level
  // and fail in others.
  const SplitScorer scorer{&config.regularisers, node.bounds.lower, node.bounds.upper, node.parent_gain, monotone};
  const std::optional<SplitScore> score = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
  if (!score) return std::nullopt;
  const auto gain = static_cast<double>(score->gain);
  // The limit is inclusive for `gamma`: with gamma 0.5, a gain of 0.5 is admitted although it adds
  // 0 to the level's score. With gamma 0, the gain must still exceed 1e-6.
  if (!std::isfinite(gain) || !(gain > 1e-6) || !(gain >= config.params.gamma)) return std::nullopt;
  return score;
}

// `count` separates a position that no node admits from one whose admitted terms add up to exactly
// 0.0.
struct Accumulator {
  double score = 0.0;
  std::uint64_t count = 0;
};

// A level node whose split has been applied to the tree.
struct ExpandedNode {
  LevelNode level_node;
  GradStats left;
  GradStats right;
  std::size_t left_node = 0;
  std::size_t right_node = 0;
  WeightBounds left_bounds;
  WeightBounds right_bounds;
};

// The gain is taken under the node's own bounds, the same ones its candidates are later scored
// with.
LevelNode make_level_node(RowList rows, std::vector<GradStats> hist, std::size_t node, const GradStats& sums,
                          const WeightBounds& bounds, const BuilderConfig& config) {
  const float gain = node_gain(config.regularisers, sums.grad, sums.hess, bounds.lower, bounds.upper);
  return LevelNode{std::move(rows), std::move(hist), node, sums, bounds, gain};
}

// The partition rule and tree threshold of a level split.
struct AppliedRule {
  SplitRule rule;
  float split_cond;
};

// Rows are routed by global bin id, while the tree stores the cut value of that bin. If the
// feature's bins start at 10, position 2 with missing right gives bin 12 (10 to 12 go left); with
// missing left it gives bin 11, since bins from 12 on go right.
AppliedRule applied_rule(const LevelSplit& split, const data::GHistIndex& index) {
  const std::size_t first = index.cuts.ptrs[split.feature];
  if (!split.default_left) {
    const std::size_t bin = first + split.position;
    return {SplitRule::Numeric(Threshold::Bin(bin)), index.cuts.values[bin]};
  }
  // Every bin goes right here and only missing rows go left. Taking the bin before the position
  // would step out of the feature's range, so this case needs a rule of its own.
  if (split.position == 0) {
    return {SplitRule::Numeric(Threshold::MissingOnly()), std::numeric_limits<float>::lowest()};
  }
  const std::size_t bin = first + split.position - 1;
  return {SplitRule::Numeric(Threshold::Bin(bin)), index.cuts.values[bin]};
}

// The children's sums of a node under a level split, in the same order of
// additions the level search used for that candidate.
std::pair<GradStats, GradStats> child_sums(const LevelNode& node, const LevelSplit& split,
                                           const data::GHistIndex& index) {
  const std::size_t first = index.cuts.ptrs[split.feature];
  const std::size_t end = index.cuts.ptrs[split.feature + 1];
  LORVANE_ENSURE(node.hist.size() >= end, "level node histogram shorter than the split feature's bins");
  const GradStats* bins = node.hist.data();
  if (!split.default_left) {
    GradStats left;
    for (std::size_t b = first; b <= first + split.position; ++b) left += bins[b];
    return {left, node.sums - left};
  }
  // Repeats the search's own test for missing rows. The bins are added forward from the first,
  // because floating-point sums depend on order and the comparison is exact.
  bool no_missing = index.dense;
  if (!no_missing) {
    GradStats total;
    for (std::size_t b = first; b < end; ++b) total += bins[b];
    no_missing = total == node.sums;
  }
  // For such a node the search reused the missing-right term of the previous position, so the left
  // side is summed forward here too: position 3 adds bins 0 to 2 of the feature, as missing-right
  // position 2 does.
  if (no_missing) {
    GradStats left;
    for (std::size_t b = first; b < first + split.position; ++b) left += bins[b];
    return {left, node.sums - left};
  }
  GradStats right;
  // Summed from the last bin down, like the backward scan. Subtracting from the node's sums then
  // leaves the missing rows on the left.
  for (std::size_t b = end; b-- > first + split.position;) right += bins[b];
  return {node.sums - right, right};
}

}  // namespace

// Makes one pass over the nodes, adding each node's terms into tables indexed by position, and
// picks the winner only after all nodes have contributed. A node that rejects a position adds
// nothing to it and does not veto it.
std::optional<LevelSplit> SymmetricTreeBuilder::best_level_split(std::uint32_t feature, const data::GHistIndex& index,
                                                                 std::span<const LevelNode> nodes,
                                                                 const BuilderConfig& config) {
  LORVANE_ENSURE(static_cast<std::size_t>(feature) + 1 < index.cuts.ptrs.size(), "feature beyond the cut offsets");
  const std::size_t first = index.cuts.ptrs[feature];
  const std::size_t end = index.cuts.ptrs[feature + 1];
  const std::size_t n = end - first;
  if (!index.numeric_splittable(feature)) return std::nullopt;
  const bool dense = index.dense;
  const std::int8_t monotone = config.monotone_of(feature);
  const double gamma = config.params.gamma;

  std::vector<Accumulator> missing_right(n);
  std::vector<Accumulator> missing_left(dense ? 0 : n);
  // The node's missing-right terms, credited to the missing-left table when the
  // node has no missing rows; NaN where the candidate does not count.
  std::vector<double> terms(dense ? 0 : n);
  // While this stays false, the missing-left table only repeats missing-right cuts shifted by one
  // position, so it need not be offered.
  bool any_missing = false;

  for (const LevelNode& node : nodes) {
    LORVANE_ENSURE(node.hist.size() >= end, "level node histogram shorter than the feature's bins");
    const GradStats* bins = node.hist.data() + first;
    GradStats left;
    for (std::size_t p = 0; p < n; ++p) {
      left += bins[p];
      const std::optional<SplitScore> score = admissible(node, left, node.sums - left, monotone, config);
      // NaN marks a rejected position because 0.0 is a valid term, reached when the gain equals
      // `gamma`.
      double term = std::numeric_limits<double>::quiet_NaN();
      if (score) {
        term = static_cast<double>(score->gain) - gamma;
        missing_right[p].score += term;
        ++missing_right[p].count;
      }
      if (!dense) terms[p] = term;
    }
    if (dense) continue;
    // After the forward pass `left` holds all of the feature's bins, so equality with the node's
    // sums is taken to mean that no row lacks the feature.
    if (left == node.sums) {
      // Without missing rows, missing-left at p + 1 is the split missing-right
      // made at p.
      for (std::size_t p = 0; p + 1 < n; ++p) {
        if (std::isnan(terms[p])) continue;
        missing_left[p + 1].score += terms[p];
        ++missing_left[p + 1].count;
      }
      continue;
    }
    any_missing = true;
    GradStats right;
    // Runs down to position 0, where all bins go right and the left child holds just the missing
    // rows.
    for (std::size_t p = n; p-- > 0;) {
      right += bins[p];
      if (const std::optional<SplitScore> score = admissible(node, node.sums - right, right, monotone, config)) {
        missing_left[p].score += static_cast<double>(score->gain) - gamma;
        ++missing_left[p].count;
      }
    }
  }

  std::optional<LevelSplit> best;
  auto offer = [&](const Accumulator& acc, std::size_t p, bool default_left) {
    if (acc.count == 0) return;
    // The strict comparison keeps the first of equal scores. Missing-right positions are offered
    // first and ascending, so they win ties against missing-left ones, among which the highest
    // position wins.
    if (!best || acc.score > best->score) best = LevelSplit{p, acc.score, feature, default_left};
  };
  for (std::size_t p = 0; p < n; ++p) offer(missing_right[p], p, false);
  if (any_missing) {
    for (std::size_t p = n; p-- > 0;) offer(missing_left[p], p, true);
  }
  return best;
}

std::pair<RegTree, std::vector<LeafRows>> SymmetricTreeBuilder::build(const data::GHistIndex& index,
                                                                      std::span<const objective::GradPair> gpairs,
                                                                      std::span<const std::uint32_t> rows,
                                                                      ColumnSampler& sampler,
                                                                      bool keep_leaf_rows) const {
  backend.prepare(index, gpairs);
  const bool pool_parallel = parallel::max_threads() >= 2;
  const std::uint64_t max_depth = config.params.max_depth;

  const GradStats root_sums = sum_rows(gpairs, rows);
  std::vector<GradStats> root_hist(index.cuts.total_bins());
  backend.build(index, rows, gpairs, root_hist);

  RegTree tree;
  tree.nodes[0].sum_hess = to_f32(root_sums.hess);
  // Both lists start with the root's entry, and the root is node 0.
  std::vector<GradStats> sums{root_sums};
  std::vector<WeightBounds> bounds{WeightBounds{}};
  std::vector<LeafRows> leaves;
  std::optional<InteractionState> interaction;
  std::vector<LevelNode> level;
  level.push_back(
      make_level_node(RowList(rows.begin(), rows.end()), std::move(root_hist), 0, root_sums, WeightBounds{}, config));

  for (std::uint64_t depth = 0; depth < max_depth; ++depth) {
    // 1. One feature set for the whole level, narrowed by the path's state.
    const FeatureSet sampled = sampler.sample(depth);
    std::vector<std::uint32_t> features;
    for (const std::uint32_t f : sampled.features()) {
      // The binary search relies on `allowed` being sorted ascending.
      if (!interaction || std::binary_search(interaction->allowed.begin(), interaction->allowed.end(), f)) {
        features.push_back(f);
      }
    }

    // 2-3. The best feature; ties go to the lowest id.
    std::vector<std::optional<LevelSplit>> found(features.size());
    const bool parallel_search = pool_parallel && level.size() * index.cuts.total_bins() >= kParallelLevelNodeBins;
    // Each task writes only its own slot of `found`, so the choice below does not depend on the
    // order in which tasks finish.
    parallel::for_each_index(features.size(), 1, parallel_search, [&](std::size_t i) {
      found[i] = best_level_split(features[i], index, level, config);
    });
    std::optional<LevelSplit> chosen;
    for (const std::optional<LevelSplit>& candidate : found) {
      if (candidate && (!chosen || candidate->score > chosen->score)) chosen = candidate;
    }
    // The nodes stay in `level`, so their rows are still collected as leaves after the loop.
    if (!chosen) break;

    // 4. Apply the split to every node that admits it.
    const AppliedRule rule = applied_rule(*chosen, index);
    const std::int8_t monotone = config.monotone_of(chosen->feature);
    std::vector<ExpandedNode> expanded;
    for (LevelNode& node : level) {
      const auto [left, right] = child_sums(node, *chosen, index);
      const std::optional<SplitScore> score = admissible(node, left, right, monotone, config);
      if (!score) {
        // The rows must be taken now, since `level` is cleared before the next depth.
        if (keep_leaf_rows) leaves.push_back(LeafRows{std::move(node.rows), node.node});
        continue;
      }
      // Float weights: their midpoint never takes the overflow-safe path.
      const auto [left_bounds, right_bounds] = child_bounds(node.bounds, monotone, false, score->left_weight,
                                                            score->right_weight);
      const auto [left_node, right_node] =
          commit_split(tree, static_cast<NodeId>(node.node),
                       SplitSpec::numeric(chosen->feature, chosen->default_left, rule.split_cond), score->left_weight,
                       to_f32(left.hess), score->right_weight, to_f32(right.hess));
      tree.nodes[node.node].split_gain = score->gain;
      // Entries go in left first, then right. They are later passed beside `tree.nodes`, so this
      // order has to match the order in which the children join the tree.
      sums.push_back(left);
      bounds.push_back(left_bounds);
      sums.push_back(right);
      bounds.push_back(right_bounds);
      expanded.push_back(ExpandedNode{LevelNode{}, left, right, static_cast<std::size_t>(left_node),
                                      static_cast<std::size_t>(right_node), left_bounds, right_bounds});
      // Moved only after the last read of `node` above; its rows and histogram are used up in the
      // expansion step.
      expanded.back().level_node = std::move(node);
    }
    level.clear();

    // 5-7. The path's interaction state; the last level needs nothing more
    // unless its rows are wanted.
    interaction = config.next_allowed(interaction ? &*interaction : nullptr, chosen->feature);
    const bool last = depth + 1 == max_depth;
    // The tree, `sums` and `bounds` are already complete for the new children, so only the row
    // lists would be missing.
    if (last && !keep_leaf_rows) break;

    // 8-9. Divide rows and derive histograms, one task per expanded node.
    std::size_t expanded_rows = 0;
    for (const ExpandedNode& e : expanded) expanded_rows += e.level_node.rows.size();
    const bool parallel_expand = pool_parallel && expanded.size() >= 2 && expanded_rows >= kParallelExpansionRows;
    // Sized in advance so that tasks fill separate slots and the next level keeps its
    // left-to-right order whatever the scheduling.
    std::vector<std::pair<LevelNode, LevelNode>> children(expanded.size());
    parallel::for_each_index(expanded.size(), 1, parallel_expand, [&](std::size_t i) {
      ExpandedNode& e = expanded[i];
      PartitionedRows parts = partition_rows(index, std::move(e.level_node.rows), rule.rule, chosen->feature,
                                             chosen->default_left);
      ChildHistograms hists;
      // Children at the maximum depth are not searched, so their histograms stay empty. Otherwise
      // the parent's buffer is handed over and becomes the larger child's histogram.
      if (!last) {
        hists = child_histograms(backend, index, gpairs, parts.left, parts.right, std::move(e.level_node.hist));
      }
      children[i] = {make_level_node(std::move(parts.left), std::move(hists.left), e.left_node, e.left,
                                     e.left_bounds, config),
                     make_level_node(std::move(parts.right), std::move(hists.right), e.right_node, e.right,
                                     e.right_bounds, config)};
    });
    level.reserve(2 * children.size());
    for (auto& [left, right] : children) {
      level.push_back(std::move(left));
      level.push_back(std::move(right));
    }
  }

  if (keep_leaf_rows) {
    // What remains are the children at the maximum depth, or a level for which no split was found.
    // With `max_depth` 0 that is the root with all its rows.
    for (LevelNode& node : level) leaves.push_back(LeafRows{std::move(node.rows), node.node});
  }
  finalize_leaf_values(tree.nodes, sums, bounds, config);
  return {std::move(tree), std::move(leaves)};
}

}  // namespace lorvane::tree::builder
