/*
 * Grows a tree one depth level at a time from columns sorted once by value. For each level,
 * `build_inner` gives every open node a slot, maps each row to its node's slot, and lets
 * `scan_level` walk each sampled column while it updates all open nodes side by side. The winning
 * splits then extend the tree, the rows move to the children, and the children become the next
 * level's open nodes. Node sums, weight bounds and interaction states sit in vectors indexed by
 * node id, which must grow in step with the tree's nodes.
 */
#include "tree/builder/exact.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "data/sort.h"
#include "error.h"
#include "parallel.h"
#include "tree/builder/categorical.h"
#include "tree/category_sets.h"
#include "tree/builder/split.h"
#include "tree/gain.h"

namespace lorvane::tree::builder {

namespace {

using objective::GradPair;

// Marks a row that belongs to no open node, either because it was not listed for this tree or
// because it rests in a finished leaf.
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kLargest = std::numeric_limits<float>::max();

// The value-space scan state of one open node for the feature being scanned.
struct NodeScan {
  // `bound_enabled` is settled once per feature and node; `bound_active` is worked out again after
  // every scored candidate.
  bool bound_enabled = false;
  bool bound_active = false;
  double parent = 0.0;  // the node's own score
  // The sum of both children's scores that a candidate has to reach to matter, slightly lowered
  // for rounding. Valid only while `bound_active` is set.
  double bound = 0.0;   // B
  // Sums of the node's present rows walked so far in the current direction; missing rows never
  // enter it.
  GradStats accumulated;
  GradStats node;
  float last_value = 0.0f;
  bool allowed = false;
};

// The threshold between consecutive distinct values a < b: their midpoint,
// unless it rounds onto a, then b; so a goes left and b right.
float midpoint_threshold(float a, float b) {
  // The sum is formed in doubles so that two large floats do not overflow. For 1 and 3 this gives
  // 2. For 1 and the next float above it, the midpoint rounds back to 1, so the larger value
  // becomes the threshold.
  float m = to_f32((static_cast<double>(a) + static_cast<double>(b)) * 0.5);
  if (!std::isfinite(m)) m = a * 0.5f + b * 0.5f;
  return m == a ? b : m;
}

// What one depth level's feature scans read.
struct Level {
  // Two kinds of index meet here: `open`, `parent_scores` and the values in `slot_of_row` go by
  // slot, while `interaction`, `sums` and `bounds` go by node id and are reached through
  // `open[slot]`. With open nodes 3 and 4, slot 1 means node 4.
  const BuilderConfig& config;
  const SortedColumns& columns;
  std::span<const std::uint8_t> types;
  std::span<const GradPair> gpairs;
  std::span<const std::uint32_t> slot_of_row;
  std::span<const std::optional<InteractionState>> interaction;
  std::span<const GradStats> sums;
  std::span<const WeightBounds> bounds;
  std::span<const float> parent_scores;  // per slot
  std::span<const std::int32_t> open;
  std::size_t n_rows = 0;
  const ReuseSet* reuse = nullptr;
  bool skip_bounded = true;

  bool allows(std::size_t slot, std::uint32_t feature) const {
    const std::optional<InteractionState>& state = interaction[static_cast<std::size_t>(open[slot])];
    // A node without a state may use any feature. The binary search relies on `allowed` being in
    // ascending order.
    return !state || std::binary_search(state->allowed.begin(), state->allowed.end(), feature);
  }

  SplitScorer scorer(std::size_t slot, std::uint32_t feature) const {
    const WeightBounds& b = bounds[static_cast<std::size_t>(open[slot])];
    return SplitScorer{&config.regularisers, b.lower, b.upper, parent_scores[slot], config.monotone_of(feature)};
  }

  // `best` and `scratch` hold one entry per slot and belong to the caller. A scan changes nothing
  // in the level itself, so several threads can share one `Level` as long as each brings its own
  // vectors.
  void scan_feature(std::uint32_t feature, std::vector<BestSplit>& best, std::vector<NodeScan>& scratch,
                    std::vector<CategoryBin>& categories) const;

 private:
  void scan_categorical(std::uint32_t feature, std::vector<BestSplit>& best,
                        std::vector<CategoryBin>& categories) const;
  void scan_numeric(std::uint32_t feature, std::vector<BestSplit>& best, std::vector<NodeScan>& scratch) const;
  void refresh_bound(NodeScan& scan, const BestSplit& best, std::uint32_t feature) const;
  bool beyond_bound(const NodeScan& scan, const GradStats& left, const GradStats& right) const;
  void consider(std::size_t slot, std::uint32_t feature, float threshold, const GradStats& left,
                const GradStats& right, bool default_left, BestSplit& best, NodeScan& scan) const;
};

void Level::scan_feature(std::uint32_t feature, std::vector<BestSplit>& best, std::vector<NodeScan>& scratch,
                         std::vector<CategoryBin>& categories) const {
  LORVANE_ENSURE(feature < columns.n_columns() && feature < types.size(), "feature outside the sorted columns");
  if (types[feature] != 0) {
    scan_categorical(feature, best, categories);
  } else {
    scan_numeric(feature, best, scratch);
  }
}

void Level::scan_categorical(std::uint32_t feature, std::vector<BestSplit>& best,
                             std::vector<CategoryBin>& categories) const {
  const std::size_t begin = columns.offsets[feature];
  const std::size_t end = columns.offsets[feature + 1];
  const std::size_t n_slots = open.size();
  // Worked out once per slot, because both passes over the column ask for it at every entry.
  std::vector<std::uint8_t> allowed(n_slots);
  for (std::size_t s = 0; s < n_slots; ++s) allowed[s] = allows(s, feature) ? 1 : 0;

  // The distinct ids in walk order are the bins; each entry of an open,
  // allowed node is bucketed by its slot, keeping walk order, so that one
  // bin list at a time is filled (memory stays linear in the column however
  // many nodes are open).
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> entry_bin(end - begin);
  std::vector<std::size_t> slot_offsets(n_slots + 1, 0);
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t id = category_id(columns.values[i]);
    // The column is sorted by value, so equal ids are neighbours and comparing with the last one
    // is enough. Values 1, 1, 4 give ids 1, 4 and entry bins 0, 0, 1.
    if (ids.empty() || ids.back() != id) ids.push_back(id);
    entry_bin[i - begin] = static_cast<std::uint32_t>(ids.size() - 1);
    const std::uint32_t slot = slot_of_row[columns.rows[i]];
    // Counts are stored one place up, so the running sum below turns them into start offsets:
    // counts 2, 0, 3 become 0, 2, 2, 5.
    if (slot != kNoSlot && allowed[slot]) ++slot_offsets[slot + 1];
  }
  for (std::size_t s = 0; s < n_slots; ++s) slot_offsets[s + 1] += slot_offsets[s];
  std::vector<std::size_t> bucketed(slot_offsets.back());
  // Write cursors, one per slot. They are a copy because `slot_offsets` must keep the range limits
  // for the loop over the slots.
  std::vector<std::size_t> fill(slot_offsets.begin(), slot_offsets.end() - 1);
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t slot = slot_of_row[columns.rows[i]];
    // The condition has to match the counting pass exactly; an extra entry here would spill into
    // the next slot's range.
    if (slot != kNoSlot && allowed[slot]) bucketed[fill[slot]++] = i;
  }

  const std::size_t n_bins = ids.size();
  for (std::size_t s = 0; s < n_slots; ++s) {
    if (!allowed[s]) continue;
    // Every node gets the full list of the column's categories, so a category without rows in this
    // node stays in the list with zero sums.
    categories.assign(n_bins, CategoryBin{});
    for (std::size_t b = 0; b < n_bins; ++b) categories[b].category = ids[b];
    for (std::size_t k = slot_offsets[s]; k < slot_offsets[s + 1]; ++k) {
      const std::size_t i = bucketed[k];
      // `bucketed` holds positions in the whole column store, while `entry_bin` counts from the
      // start of this column.
      categories[entry_bin[i - begin]].sums.add(gpairs[columns.rows[i]]);
    }
    // The node's sums include its rows with a missing value, which the sweep recovers as the
    // difference from the bins.
    const GradStats& node = sums[static_cast<std::size_t>(open[s])];
    sweep_categorical(best[s], categories, scorer(s, feature), feature, reuse, node.grad, node.hess);
  }
}

void Level::refresh_bound(NodeScan& scan, const BestSplit& best, std::uint32_t feature) const {
  // While the best split belongs to a feature with a higher id than this one, the bound stays off
  // and each candidate goes to the scorer.
  scan.bound_active = scan.bound_enabled && best.feature <= feature;
  if (!scan.bound_active) return;
  const double k = best.gain;
  const double p = scan.parent;
  const double lambda = config.regularisers.lambda;
  // A gain is the children's scores minus the parent's, so beating gain k takes a children's sum
  // above p + k. Both margins lower the bound, which can only make skipping rarer. With p = 4 and
  // k = 2 the bound lies about 0.00001 below 6.
  scan.bound = (p + k) - 0x1p-19 * (std::fabs(k) + std::fabs(p)) -
               ((2.0 * lambda + scan.node.hess) * (1.0 + 0x1p-20) + 1.0) * 0x1p-144 * (1.0 + 0x1p-20);
}

// Whether the candidate's gain provably stays below the node's best: its
// exact gain bound, widened by the rounding of the 32-bit scorer.
bool Level::beyond_bound(const NodeScan& scan, const GradStats& left, const GradStats& right) const {
  const double lambda = config.regularisers.lambda;
  const double hl = left.hess + lambda;
  const double hr = right.hess + lambda;
  // The comparison is multiplied through by `hl * hr` to avoid divisions, which keeps its
  // direction only if both are positive. With lambda 1, left sums (2, 1) and right sums (-2, 3),
  // hl is 2 and hr is 4. The right side is then 4 * 4 + 4 * 2 = 24, a children's sum of 3, so a
  // bound of 6 gives 48 and the candidate is skipped.
  return hl > 0.0 && hr > 0.0 &&
         hl * hr * scan.bound > (left.grad * left.grad * hr + right.grad * right.grad * hl) * (1.0 + 0x1p-19);
}

void Level::consider(std::size_t slot, std::uint32_t feature, float threshold, const GradStats& left,
                     const GradStats& right, bool default_left, BestSplit& best, NodeScan& scan) const {
  // A skipped candidate leaves the best split as it was, so the bound needs no refresh on this
  // path.
  if (scan.bound_active && beyond_bound(scan, left, right)) return;
  if (const std::optional<SplitScore> score = scorer(slot, feature).loss_chg(left.grad, left.hess, right.grad,
                                                                              right.hess)) {
    SplitScore offered = *score;
    if (reuse != nullptr) {
      // A feature not used before pays both penalties. With 0.5 per feature and 0.25 per threshold
      // that is 0.75; a used feature pays 0.25 for a new threshold and nothing for a known one.
      float penalty = reuse->penalty_feature() + reuse->penalty_threshold();
      if (reuse->used()[feature] != 0) {
        // Thresholds are looked up by their bit pattern, so only an identical float counts as
        // seen; 0.0 and -0.0 are different entries.
        const bool seen = reuse->thresholds()[feature].contains(std::bit_cast<std::uint32_t>(threshold));
        penalty = seen ? 0.0f : reuse->penalty_threshold();
      }
      offered.gain = offered.gain - penalty;
    }
    if (std::isfinite(offered.gain)) {
      best.offer_numeric(Threshold::Value(threshold), offered, left, right, feature, default_left);
    }
  }
  // An accepted offer changes both the gain to beat and the feature that holds it, so the bound
  // has to follow before the next candidate.
  refresh_bound(scan, best, feature);
}

void Level::scan_numeric(std::uint32_t feature, std::vector<BestSplit>& best, std::vector<NodeScan>& scratch) const {
  const std::size_t begin = columns.offsets[feature];
  const std::size_t end = columns.offsets[feature + 1];
  const SplitRegularisers& regularisers = config.regularisers;
  const double min_child_weight = regularisers.min_child_weight;
  // The bound is built on the plain score G * G / (H + lambda), so any setting that changes that
  // score switches it off. The last test keeps both denominators at 0.001 or more, as each child
  // considered has a hessian of at least `min_child_weight`.
  const bool bound_eligible = skip_bounded && reuse == nullptr && config.monotone_of(feature) == 0 &&
                              regularisers.alpha == 0.0 && regularisers.max_delta_step == 0.0 &&
                              regularisers.lambda + min_child_weight >= 0.001;
  const std::size_t n_slots = open.size();
  for (std::size_t s = 0; s < n_slots; ++s) {
    NodeScan& scan = scratch[s];
    const std::size_t node = static_cast<std::size_t>(open[s]);
    scan.node = sums[node];
    scan.accumulated = GradStats{};
    scan.last_value = 0.0f;
    scan.allowed = allows(s, feature);
    scan.parent = static_cast<double>(parent_scores[s]);
    // Infinite limits mean that the node's weights are unconstrained; a clamped weight would no
    // longer give the plain score.
    scan.bound_enabled = bound_eligible && bounds[node].lower == -INFINITY && bounds[node].upper == INFINITY &&
                         std::isfinite(scan.parent);
    // `best` carries over from the features scanned before, so a strong earlier split can rule out
    // candidates from the first row on.
    refresh_bound(scan, best[s], feature);
  }

  const std::uint32_t* rows = columns.rows.data();
  const float* values = columns.values.data();
  const std::size_t length = end - begin;
  // The forward pass adds something only if the column has missing rows and at least two distinct
  // values. Without missing rows it would repeat the backward pass's partitions, and with a single
  // value both passes can only part present rows from missing ones. Comparing the two ends is
  // enough because the column is sorted.
  const bool ascending = length < n_rows && !(length > 0 && values[begin] == values[end - 1]);

  // Walking forward, the rows seen form the left child and missing rows go right with the rest.
  // Walking backward, the rows seen form the right child and missing rows go left.
  auto run = [&](bool forward) {
    for (std::size_t s = 0; s < n_slots; ++s) {
      // The forward pass ends with full totals in every slot, so each pass has to start from zero.
      scratch[s].accumulated = GradStats{};
      scratch[s].last_value = 0.0f;
    }
    for (std::size_t k = 0; k < length; ++k) {
      const std::size_t i = forward ? begin + k : end - 1 - k;
      const std::uint32_t row = rows[i];
      const std::uint32_t slot = slot_of_row[row];
      if (slot == kNoSlot) continue;
      NodeScan& scan = scratch[slot];
      if (!scan.allowed) continue;
      const float value = values[i];
      const GradStats& seen = scan.accumulated;
      // The split is tried before the current row is added, so `seen` covers earlier rows only,
      // and rows of equal value are never parted. The test for a nonzero hessian keeps the initial
      // `last_value` from passing as a real one even when `min_child_weight` is 0.
      if (seen.hess != 0.0 && seen.hess >= min_child_weight && value != scan.last_value) {
        // What remains after the rows seen includes the node's missing rows, which is how they
        // land on the opposite side.
        const GradStats other = scan.node - seen;
        if (other.hess >= min_child_weight) {
          if (forward) {
            // The smaller value goes first, and that is `last_value` only when walking forward.
            // Values 1, 2, 5 give thresholds 1.5 and 3.5 here, and 3.5 and 1.5 in the backward
            // pass.
            consider(slot, feature, midpoint_threshold(scan.last_value, value), seen, other, false, best[slot], scan);
          } else {
            consider(slot, feature, midpoint_threshold(value, scan.last_value), other, seen, true, best[slot], scan);
          }
        }
      }
      scan.accumulated.add(gpairs[row]);
      scan.last_value = value;
    }
    // Present rows on one side, missing rows on the other.
    for (std::size_t s = 0; s < n_slots; ++s) {
      NodeScan& scan = scratch[s];
      if (!scan.allowed) continue;
      const GradStats seen = scan.accumulated;
      const GradStats other = scan.node - seen;
      // Written as a negated conjunction so that a NaN hessian is rejected as well.
      if (!(seen.hess >= min_child_weight && other.hess >= min_child_weight)) continue;
      // The gap is larger than the value's own magnitude, so the threshold lands clear of all
      // present rows. If the last value is 3, the forward threshold is about 6.000001 and the
      // backward one about -0.000001.
      const float gap = std::fabs(scan.last_value) + 0.000001f;
      if (forward) {
        float threshold = scan.last_value + gap;
        if (!std::isfinite(threshold)) {
          // Only values strictly below the threshold go left, so a last value equal to the largest
          // float has no finite threshold that would keep it on the left.
          if (!(scan.last_value < kLargest)) continue;
          threshold = kLargest;
        }
        consider(s, feature, threshold, seen, other, false, best[s], scan);
      } else {
        float threshold = scan.last_value - gap;
        // No such exception is needed here, because a value equal to the threshold goes right,
        // where the present rows belong.
        if (!std::isfinite(threshold)) threshold = kLowest;
        consider(s, feature, threshold, other, seen, true, best[s], scan);
      }
    }
  };
  // Both passes write to the same `best`, so the backward pass already starts with the bound set
  // by the forward one.
  if (ascending) run(true);
  run(false);
}

// The best split of every open node over the level's features: serially, or in
// chunks of consecutive features merged in chunk order, which gives the same
// records.
std::vector<BestSplit> scan_level(const Level& level, std::span<const std::uint32_t> features) {
  const std::size_t n_slots = level.open.size();
  const int threads = parallel::max_threads();
  if (level.n_rows < kExactParallelRows || features.size() < 2 || threads < 2) {
    std::vector<BestSplit> best(n_slots);
    std::vector<NodeScan> scratch(n_slots);
    std::vector<CategoryBin> categories;
    for (const std::uint32_t feature : features) level.scan_feature(feature, best, scratch, categories);
    return best;
  }
  // Rounded up so that there are no more chunks than threads: 10 features on 4 threads give chunks
  // of 3, 3, 3 and 1.
  const std::size_t per_chunk =
      std::max<std::size_t>(1, (features.size() + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads));
  std::vector<std::vector<BestSplit>> chunks =
      parallel::map_chunks(features.size(), per_chunk, true, [&](std::size_t begin, std::size_t end) {
        std::vector<BestSplit> best(n_slots);
        // Each chunk needs its own records and scan states, since every column walk updates all
        // the slots.
        std::vector<NodeScan> scratch(n_slots);
        std::vector<CategoryBin> categories;
        for (std::size_t i = begin; i < end; ++i) level.scan_feature(features[i], best, scratch, categories);
        return best;
      });
  std::vector<BestSplit> best(n_slots);
  for (std::vector<BestSplit>& chunk : chunks) {
    for (std::size_t s = 0; s < n_slots; ++s) {
      const float gain = to_f32(chunk[s].gain);
      // The gain test drops slots where the chunk found no split, whose gain is 0. The others go
      // through the same acceptance test as single candidates, with their feature id.
      if (gain > 0.0f && std::isfinite(gain) && best[s].accepts(gain, chunk[s].feature)) best[s] = std::move(chunk[s]);
    }
  }
  return best;
}

}  // namespace

SortedColumns SortedColumns::from_dmatrix(const data::DMatrix& matrix) {
  data::CscMatrix csc = matrix.to_csc();
  SortedColumns sorted;
  sorted.n_rows = matrix.n_rows();
  const std::size_t n_cols = csc.n_cols;
  sorted.offsets.assign(n_cols + 1, 0);
  for (std::size_t j = 0; j < n_cols; ++j) {
    sorted.offsets[j + 1] = sorted.offsets[j] + (csc.indptr[j + 1] - csc.indptr[j]);
  }
  const std::size_t cells = sorted.offsets[n_cols];
  sorted.rows.resize(cells);
  sorted.values.resize(cells);
  const bool in_parallel = cells > kParallelSortCells && parallel::max_threads() > 1;
  parallel::for_each_index(n_cols, 1, in_parallel, [&](std::size_t j) {
    const data::CscMatrix::Column column = csc.column(j);
    std::vector<std::uint32_t> order(column.values.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Indices are sorted rather than values, so that rows and values can be permuted alike.
    // Stability keeps equal values in the column's own order, which fixes the order in which
    // gradients are later added: values 5, 1, 5 give the order 1, 0, 2.
    data::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) { return column.values[a] < column.values[b]; });
    // Each column writes only to its own range of the shared arrays, so the columns can be sorted
    // in parallel.
    const std::size_t base = sorted.offsets[j];
    for (std::size_t i = 0; i < order.size(); ++i) {
      sorted.rows[base + i] = column.rows[order[i]];
      sorted.values[base + i] = column.values[order[i]];
    }
  });
  return sorted;
}

std::pair<RegTree, std::vector<LeafRows>> ExactTreeBuilder::build_inner(const SortedColumns& columns,
                                                                       const data::DMatrix& matrix,
                                                                       std::span<const GradPair> gpairs,
                                                                       std::span<const std::uint32_t> rows,
                                                                       ColumnSampler& sampler, bool keep_leaf_rows) {
  const std::size_t n = matrix.n_rows();
  LORVANE_ENSURE(columns.n_rows == n && columns.n_columns() == matrix.n_cols(),
                 "sorted columns of another matrix");
  LORVANE_ENSURE(gpairs.size() >= n, "fewer gradient pairs than matrix rows");
  const config::TrainingParams& params = config_.params;
  const SplitRegularisers& regularisers = config_.regularisers;

  // The node id each row currently sits in, or -1 for a row that is not listed. Unlisted rows stay
  // at -1 to the end and are skipped in every pass.
  std::vector<std::int32_t> position(n, -1);
  for (const std::uint32_t row : rows) {
    LORVANE_ENSURE(row < n, "listed row beyond the matrix");
    position[row] = 0;
  }
  const GradStats root = sum_rows(gpairs, rows);

  RegTree tree;
  // Set by hand because the children's hessians are passed to `expand`, and nothing expands into
  // the root.
  tree.nodes[0].sum_hess = to_f32(root.hess);
  // These three vectors are indexed by node id and start with the root's entry.
  std::vector<GradStats> sums{root};
  std::vector<WeightBounds> bounds(1);
  std::vector<std::optional<InteractionState>> interaction(1);
  std::vector<std::int32_t> open{0};
  std::vector<std::uint32_t> slot_of_row(n, kNoSlot);
  std::vector<std::uint32_t> slot_of_node;
  const std::size_t depth_limit = params.max_depth;
  const bool rows_in_parallel = n >= kExactParallelRows && parallel::max_threads() > 1;

  for (std::size_t depth = 0; !open.empty();) {
    const FeatureSet feature_set = sampler.sample(depth);
    const std::size_t n_slots = open.size();
    // Rebuilt for each level at the tree's new size. Resetting every entry is what takes finished
    // leaves, and the rows in them, out of the scans.
    slot_of_node.assign(tree.num_nodes(), kNoSlot);
    std::vector<float> parent_scores(n_slots);
    for (std::size_t s = 0; s < n_slots; ++s) {
      const std::size_t node = static_cast<std::size_t>(open[s]);
      slot_of_node[node] = static_cast<std::uint32_t>(s);
      parent_scores[s] = node_gain(regularisers, sums[node].grad, sums[node].hess, bounds[node].lower,
                                   bounds[node].upper);
    }
    parallel::for_chunks(n, kExactParallelRows, rows_in_parallel, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        const std::int32_t p = position[r];
        slot_of_row[r] = p < 0 ? kNoSlot : slot_of_node[static_cast<std::size_t>(p)];
      }
    });

    // The level only views `sums`, `bounds` and `interaction`. The loop over the slots below
    // appends to these vectors and may move their storage, so the level must not be read once that
    // loop has begun.
    const Level level{.config = config_,
                      .columns = columns,
                      .types = matrix.feature_types(),
                      .gpairs = gpairs,
                      .slot_of_row = slot_of_row,
                      .interaction = interaction,
                      .sums = sums,
                      .bounds = bounds,
                      .parent_scores = parent_scores,
                      .open = open,
                      .n_rows = n,
                      .reuse = reuse_ ? &*reuse_ : nullptr,
                      .skip_bounded = skip_bounded_candidates};
    const std::vector<BestSplit> best = scan_level(level, feature_set.features());

    std::vector<std::int32_t> next;
    for (std::size_t s = 0; s < n_slots; ++s) {
      const BestSplit& split = best[s];
      const double min_child_weight = regularisers.min_child_weight;
      // Negated as a whole so that a NaN gain also leaves the node a leaf. The hessians are tested
      // against 0 separately because `min_child_weight` may itself be 0.
      if (!(split.gain > 1e-6 && split.gain >= params.gamma && split.left.hess > 0.0 && split.right.hess > 0.0 &&
            split.left.hess >= min_child_weight && split.right.hess >= min_child_weight)) {
        continue;
      }
      const auto node = static_cast<std::size_t>(open[s]);
      SplitSpec spec;
      if (split.rule.is_categorical()) {
        spec = SplitSpec::categorical(split.feature, split.default_left, split.rule.categories());
      } else {
        const Threshold& threshold = split.rule.threshold();
        LORVANE_ENSURE(threshold.kind == Threshold::Kind::Value,
                       "internal error: entered unreachable code: exact search records value-space thresholds");
        spec = SplitSpec::numeric(split.feature, split.default_left, threshold.value);
      }
      const auto [left, right] =
          tree.expand(static_cast<NodeId>(node), spec, to_f32(split.left_weight), to_f32(split.left.hess),
                      to_f32(split.right_weight), to_f32(split.right.hess));
      tree.nodes[node].split_gain = to_f32(split.gain);
      // `sides_swapped` goes along because the record's left and right may be the reverse of the
      // scorer's, which matters for the direction of a monotone constraint.
      const auto [left_bounds, right_bounds] = child_bounds(
          bounds[node], config_.monotone_of(split.feature), split.sides_swapped, split.left_weight,
          split.right_weight);
      std::optional<InteractionState> child_state =
          config_.next_allowed(interaction[node] ? &*interaction[node] : nullptr, split.feature);
      // Left before right, one pair for each expanded node: the position in these vectors has to
      // equal the child's node id.
      sums.push_back(split.left);
      sums.push_back(split.right);
      bounds.push_back(left_bounds);
      bounds.push_back(right_bounds);
      // Both children get the same interaction state, so it is copied for the left child before it
      // is moved for the right one.
      interaction.push_back(child_state);
      interaction.push_back(std::move(child_state));
      next.push_back(left);
      next.push_back(right);
    }

    if (!next.empty()) {
      // Recorded only after the whole level is applied, so all nodes of a level are priced against
      // the same record and this level's splits count from the next one on.
      if (reuse_) reuse_->record_tree(tree);
      // Built after the level's splits are in the tree, because the rows are about to be routed
      // through those splits.
      const TreeCategories categories(tree);
      parallel::for_chunks(n, kExactParallelRows, rows_in_parallel,
                           [&](std::size_t, std::size_t begin, std::size_t end) {
                             for (std::size_t r = begin; r < end; ++r) {
                               const std::int32_t p = position[r];
                               if (p < 0) continue;
                               const Node& node = tree.nodes[static_cast<std::size_t>(p)];
                               // A row whose node was not split keeps its position, which is then
                               // its final leaf.
                               if (node.is_leaf()) continue;
                               const bool left = goes_left(categories, p, node, matrix.get(r, node.split_feature));
                               position[r] = left ? node.left : node.right;
                             }
                           });
    }
    open = std::move(next);
    ++depth;
    // A limit of 0 means no limit. With a limit of 1 the root is split, `depth` becomes 1 and the
    // loop ends, leaving both children as leaves.
    if (depth_limit != 0 && depth >= depth_limit) break;
  }

  // Runs once growth is over, as only then is it settled which nodes remain leaves.
  finalize_leaf_values(tree.nodes, sums, bounds, config_);

  std::vector<LeafRows> leaves;
  if (keep_leaf_rows) {
    // Maps a node to its list in `leaves`, with -1 for none yet. Lists appear in the order in
    // which their first row is met, and a leaf that no row reaches gets none. Positions 2, 1, 2
    // give node 2 with rows 0 and 2, then node 1 with row 1.
    std::vector<std::int64_t> list_of_node(tree.num_nodes(), -1);
    for (std::size_t r = 0; r < n; ++r) {
      const std::int32_t p = position[r];
      if (p < 0) continue;
      std::int64_t& list = list_of_node[static_cast<std::size_t>(p)];
      if (list < 0) {
        list = static_cast<std::int64_t>(leaves.size());
        leaves.push_back(LeafRows{{}, static_cast<std::size_t>(p)});
      }
      leaves[static_cast<std::size_t>(list)].rows.push_back(static_cast<std::uint32_t>(r));
    }
  }
  return {std::move(tree), std::move(leaves)};
}

}  // namespace lorvane::tree::builder
