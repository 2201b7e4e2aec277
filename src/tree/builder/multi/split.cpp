/*
 * Finds the best split of one tree node when a leaf holds one weight per target. Control runs from
 * `evaluate`, which filters the features, to `search_feature`, which picks a numeric scan, a
 * one-hot search or a sorted partition. Each of these builds left and right sums per target,
 * passes them to `split_gain`, subtracts the node's own score and offers the difference to a
 * `Candidate`. Node sums, node scores, bounds and histogram must be filled before the call and
 * stay unchanged during it, since feature searches may share them across threads.
 */
#include "tree/builder/multi/split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "error.h"
#include "parallel.h"
#include "tree/regtree.h"

namespace lorvane::tree::builder::multi {

namespace {

// Marks a split that is not allowed. Subtracting a finite node score leaves it infinite, so
// `improves` drops it without a separate flag.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The accept rule of one search: a larger or equal feature needs a greater
// gain, a smaller one only must not be worse.
bool improves(const Candidate& best, float gain, std::uint32_t feature) {
  if (!std::isfinite(gain)) return false;
  // A fresh record has feature 0 and gain 0, so the first split taken must gain more than 0.
  // Within one feature an equal gain loses, so the split tried first is kept.
  if (feature >= best.feature) return gain > best.gain;
  return !(gain < best.gain);
}

// `w` held to [lower, upper]; a NaN weight stays NaN.
float within(float w, float lower, float upper) {
  if (w < lower) return lower;
  if (w > upper) return upper;
  return w;
}

// A running accumulator of nt sums and the other side derived from the node.
struct Sides {
  std::vector<GradStats> accumulated;
  std::vector<GradStats> other;
  explicit Sides(std::size_t targets) : accumulated(targets), other(targets) {}

  void add(std::span<const GradStats> bin) {
    for (std::size_t t = 0; t < accumulated.size(); ++t) accumulated[t] += bin[t];
  }
  void derive_other(std::span<const GradStats> node) {
    for (std::size_t t = 0; t < accumulated.size(); ++t) other[t] = node[t] - accumulated[t];
  }
};

// Copies both sides, because the spans view buffers the scan goes on changing. `kind`, `bin`,
// `categories` and `listed_left` are left for the caller to set.
void record(Candidate& best, float gain, std::uint32_t feature, std::span<const GradStats> left,
            std::span<const GradStats> right, bool missing_left) {
  best.left.assign(left.begin(), left.end());
  best.right.assign(right.begin(), right.end());
  best.gain = gain;
  best.feature = feature;
  best.missing_left = missing_left;
}

}  // namespace

void Candidate::merge(Candidate& best, Candidate&& other) {
  if (!std::isfinite(other.gain)) return;
  // With equal gains of 2.0, feature 3 replaces feature 5 but feature 5 does not replace feature
  // 3. The outcome of a tie therefore does not depend on which of the two came first.
  const bool take = other.feature < best.feature ? !(best.gain > other.gain) : other.gain > best.gain;
  if (take) best = std::move(other);
}

float Search::unbounded_weight(const GradStats& sums) const {
  if (sums.hess <= 0.0) return 0.0f;
  return to_f32(capped_weight(config.regularisers, sums.grad, sums.hess));
}

float Search::weight(std::size_t node, std::size_t target, const GradStats& sums) const {
  const float w = unbounded_weight(sums);
  if (!has_bounds()) return w;
  const std::size_t at = node * targets + target;
  // Bounds are stored flat, one run of `targets` entries per node. Only `lower` is checked, so
  // `upper` must have the same length.
  LORVANE_ENSURE(at < lower.size(), "node outside the growth state");
  return within(w, lower[at], upper[at]);
}

float Search::merged_weight(std::size_t node, std::size_t target, const GradStats& left,
                            const GradStats& right) const {
  // Both sides share one weight w, so their penalties add up: lambda w² and 2 alpha |w| each count
  // twice. Doubling both makes the weight rule fit that joint score. The bounds are read unchecked
  // here; `split_gain` calls this only when they exist and after `weight` has checked the index.
  SplitRegularisers doubled = config.regularisers;
  doubled.lambda *= 2.0;
  doubled.alpha *= 2.0;
  const GradStats sums = left + right;
  const float w = sums.hess <= 0.0 ? 0.0f : to_f32(capped_weight(doubled, sums.grad, sums.hess));
  const std::size_t at = node * targets + target;
  return within(w, lower[at], upper[at]);
}

double Search::weighted_score(const GradStats& sums, float w) const {
  const SplitRegularisers& p = config.regularisers;
  const double wd = static_cast<double>(w);
  // The product is taken in 32 bits and only then widened; squaring `wd` instead could shift gains
  // slightly and change which split wins. With G = -4, H = 3, lambda = 1, alpha = 0 and w = 1 the
  // score is -(-8 + 4) = 4, the same as G²/(H + lambda).
  const double square = static_cast<double>(w * w);
  return -(2.0 * sums.grad * wd + (sums.hess + p.lambda) * square + 2.0 * p.alpha * std::fabs(wd));
}

double Search::split_gain(std::size_t node, std::int8_t direction, std::span<const GradStats> left,
                          std::span<const GradStats> right) const {
  LORVANE_ENSURE(left.size() == targets && right.size() == targets, "split sides of another width");
  const SplitRegularisers& p = config.regularisers;
  double left_hess = 0.0;
  double right_hess = 0.0;
  for (std::size_t t = 0; t < targets; ++t) {
    left_hess += left[t].hess;
    right_hess += right[t].hess;
  }
  const double count = static_cast<double>(targets);
  for (const double mean : {left_hess / count, right_hess / count}) {
    // The limit applies to the mean over targets, so one target may have no hessian: 3 and 0 give
    // a mean of 1.5, which passes a `min_child_weight` of 1. The negated test also rejects NaN.
    if (!(mean > 0.0) || mean < p.min_child_weight) return kNegInf;
  }
  double left_gain = 0.0;
  double right_gain = 0.0;
  if (!has_bounds()) {
    auto closed = [&](const GradStats& sums) {
      if (sums.hess <= 0.0) return 0.0;
      // T(G)²/(H + lambda) is the score at the uncapped best weight. Once a step limit may move
      // the weight, the score has to be worked out at the weight actually used.
      if (p.max_delta_step == 0.0) {
        const double t = soft_threshold(sums.grad, p.alpha);
        return t * t / (sums.hess + p.lambda);
      }
      const double w = capped_weight(p, sums.grad, sums.hess);
      return -(2.0 * sums.grad * w + (sums.hess + p.lambda) * w * w + 2.0 * p.alpha * std::fabs(w));
    };
    for (std::size_t t = 0; t < targets; ++t) {
      left_gain += closed(left[t]);
      right_gain += closed(right[t]);
    }
    return left_gain + right_gain;
  }
  for (std::size_t t = 0; t < targets; ++t) {
    float wl = weight(node, t, left[t]);
    float wr = weight(node, t, right[t]);
    // Checked per target. A split against the direction is not refused: both sides are scored at
    // one common weight, so that target gains nothing from having different leaves. Equal weights
    // satisfy either direction, and the negated comparisons treat NaN as a breach.
    if ((direction > 0 && !(wl <= wr)) || (direction < 0 && !(wr <= wl))) {
      wl = wr = merged_weight(node, t, left[t], right[t]);
    }
    left_gain += weighted_score(left[t], wl);
    right_gain += weighted_score(right[t], wr);
  }
  return left_gain + right_gain;
}

// The scanned bins pile up on one side and the other is the node's sums minus them, so rows
// missing this feature fall to the derived side: right when going forward, left when going
// backward.
bool Search::enumerate_numeric(std::span<const GradStats> hist, std::size_t node, std::size_t first,
                               std::size_t end, std::uint32_t feature, bool forward, Candidate& best) const {
  const std::span<const GradStats> sums = node_sums.subspan(node * targets, targets);
  const double score = node_scores[node];
  const std::int8_t direction = config.monotone_of(feature);
  Sides sides(targets);
  for (std::size_t k = 0; k < end - first; ++k) {
    const std::size_t bin = forward ? first + k : end - 1 - k;
    sides.add(hist.subspan(bin * targets, targets));
    sides.derive_other(sums);
    const std::span<const GradStats> left = forward ? sides.accumulated : sides.other;
    const std::span<const GradStats> right = forward ? sides.other : sides.accumulated;
    // The gain is rounded to 32 bits before it is compared, so differences below that precision
    // count as ties.
    const float gain = to_f32(split_gain(node, direction, left, right) - score);
    if (!improves(best, gain, feature)) continue;
    record(best, gain, feature, left, right, !forward);
    // Going backward, the current bin has already moved right, so the left side ends one bin
    // earlier. With bins 10 to 12, the first step puts 12 on the right and records bin 11; the
    // last step leaves no bin on the left.
    if (forward || bin > first) {
      best.kind = Candidate::Kind::Bin;
      best.bin = forward ? bin : bin - 1;
    } else {
      best.kind = Candidate::Kind::BelowFirst;
      best.bin = 0;
    }
  }
  // After a forward scan the accumulator holds every bin of the feature, so whatever the node has
  // beyond it belongs to missing values. The comparison is exact: any difference in any target,
  // rounding included, asks for the backward scan.
  if (!forward) return false;
  for (std::size_t t = 0; t < targets; ++t) {
    if (sums[t].grad != sides.accumulated[t].grad || sums[t].hess != sides.accumulated[t].hess) return true;
  }
  return false;
}

void Search::one_hot(std::size_t node, std::span<const GradStats> hist, std::size_t first, std::size_t end,
                     std::uint32_t feature, Candidate& result) const {
  const std::span<const GradStats> sums = node_sums.subspan(node * targets, targets);
  const double score = node_scores[node];
  const std::int8_t direction = config.monotone_of(feature);
  // What remains of the node's sums after all the feature's bins are taken away belongs to the
  // rows with no value for it.
  std::vector<GradStats> missing(sums.begin(), sums.end());
  for (std::size_t bin = first; bin < end; ++bin) {
    for (std::size_t t = 0; t < targets; ++t) missing[t] -= hist[bin * targets + t];
  }
  Candidate best;
  std::vector<GradStats> left(targets);
  std::vector<GradStats> right(targets);
  for (std::size_t bin = first; bin < end; ++bin) {
    // The variant without missing values comes first and wins ties. If nothing is missing and the
    // remainder is exactly zero, both variants score the same and missing values are sent left.
    for (const bool with_missing : {false, true}) {
      for (std::size_t t = 0; t < targets; ++t) {
        right[t] = hist[bin * targets + t];
        if (with_missing) right[t] += missing[t];
        left[t] = sums[t] - right[t];
      }
      const float gain = to_f32(split_gain(node, direction, left, right) - score);
      if (!improves(best, gain, feature)) continue;
      record(best, gain, feature, left, right, !with_missing);
      best.kind = Candidate::Kind::Categorical;
      best.categories.assign(1, category_id(index.cuts.values[bin]));
    }
  }
  // A fresh candidate is not categorical, so `kind` also tells whether any bin was accepted.
  if (best.kind == Candidate::Kind::Categorical) Candidate::merge(result, std::move(best));
}

void Search::sorted_partition(std::size_t node, std::span<const GradStats> hist, std::size_t first,
                              std::size_t end, std::uint32_t feature, Candidate& result) const {
  const std::span<const GradStats> sums = node_sums.subspan(node * targets, targets);
  const double score = node_scores[node];
  const std::int8_t direction = config.monotone_of(feature);
  const std::size_t n = end - first;
  std::vector<float> node_weight(targets);
  for (std::size_t t = 0; t < targets; ++t) node_weight[t] = unbounded_weight(sums[t]);
  std::vector<double> bin_score(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t t = 0; t < targets; ++t) {
      // Reduces a bin's weight vector to one sortable number, its dot product with the node's
      // weights. For node weights (1, 2), a bin with (0.5, -1) scores -1.5 and sorts before one
      // with (1, 1), which scores 3.
      bin_score[j] += static_cast<double>(unbounded_weight(hist[(first + j) * targets + t]) * node_weight[t]);
    }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A stable sort keeps bins of equal score in bin order, so the partitions tried are
  // reproducible.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bin_score[a] < bin_score[b]; });
  // `n` must be at least 1 or the subtraction wraps; `search_feature` sends only features with 4
  // or more bins here. Four bins give 3 steps, so one bin always stays behind, and 100 bins give
  // 63 steps from each end.
  const std::size_t steps = std::min<std::size_t>(n, 64) - 1;

  std::vector<GradStats> moved(targets);
  std::vector<GradStats> rest(targets);
  for (const bool front : {true, false}) {
    Candidate best;
    std::size_t best_count = 0;
    std::fill(moved.begin(), moved.end(), GradStats{});
    for (std::size_t p = 1; p <= steps; ++p) {
      const std::size_t j = front ? order[p - 1] : order[n - p];
      for (std::size_t t = 0; t < targets; ++t) {
        moved[t] += hist[(first + j) * targets + t];
        rest[t] = sums[t] - moved[t];
      }
      // Both passes list the moved bins: the front pass has them on the right
      // side, the back pass on the left. The missing values stay with the
      // rest, and so does every category that no bin holds.
      const std::span<const GradStats> left = front ? rest : moved;
      const std::span<const GradStats> right = front ? moved : rest;
      const float gain = to_f32(split_gain(node, direction, left, right) - score);
      if (!improves(best, gain, feature)) continue;
      record(best, gain, feature, left, right, front);
      best_count = p;
    }
    if (best_count == 0) continue;
    best.kind = Candidate::Kind::Categorical;
    best.listed_left = !front;
    best.categories.clear();
    // Only the winning step count was kept, so the list is rebuilt from it in the order the pass
    // moved the bins. With 5 bins, a back pass that was best at 2 lists `order[4]` and `order[3]`.
    for (std::size_t q = 0; q < best_count; ++q) {
      const std::size_t j = front ? order[q] : order[n - 1 - q];
      best.categories.push_back(category_id(index.cuts.values[first + j]));
    }
    // `Candidate` promises ascending categories, whereas the bins were taken in score order.
    std::sort(best.categories.begin(), best.categories.end());
    Candidate::merge(result, std::move(best));
  }
}

Candidate Search::search_feature(std::size_t node, std::span<const GradStats> hist, std::uint32_t feature) const {
  // `ptrs` needs one entry past the feature to mark where its bins end. The sum is widened first
  // so that the largest 32-bit feature number does not wrap to 0.
  LORVANE_ENSURE(feature + std::size_t{1} < index.cuts.ptrs.size(), "feature outside the cut table");
  const std::size_t first = index.cuts.ptrs[feature];
  const std::size_t end = index.cuts.ptrs[feature + 1];
  LORVANE_ENSURE(first <= end && end * targets <= hist.size(), "feature bins outside the histogram");
  Candidate result;
  if (first == end) return result;
  const bool categorical = feature < index.cuts.categorical.size() && index.cuts.categorical[feature] != 0;
  if (!categorical) {
    if (enumerate_numeric(hist, node, first, end, feature, true, result)) {
      // Continues from the forward result, so sending missing values left must gain strictly more
      // to replace it.
      enumerate_numeric(hist, node, first, end, feature, false, result);
    }
  } else if (end - first < 4) {
    one_hot(node, hist, first, end, feature, result);
  } else {
    sorted_partition(node, hist, first, end, feature, result);
  }
  return result;
}

Candidate Search::evaluate(std::size_t node, std::span<const GradStats> hist, std::span<const std::uint32_t> features,
                           const std::vector<std::uint32_t>* allowed, std::size_t rows) const {
  LORVANE_ENSURE(node < node_scores.size(), "node outside the growth state");
  std::vector<std::uint32_t> candidates;
  candidates.reserve(features.size());
  for (const std::uint32_t feature : features) {
    // The binary search requires `allowed` to be sorted ascending; a null pointer means no
    // restriction.
    if (allowed == nullptr || std::binary_search(allowed->begin(), allowed->end(), feature)) {
      candidates.push_back(feature);
    }
  }
  const bool in_parallel = rows >= kParallelSearchRows && candidates.size() >= 2 && parallel::max_threads() >= 2;
  std::vector<Candidate> per_feature(candidates.size());
  // Each task writes only its own slot, so no lock is needed, and the merge below runs on the
  // calling thread once the slots are filled.
  parallel::for_each_index(candidates.size(), 1, in_parallel,
                           [&](std::size_t i) { per_feature[i] = search_feature(node, hist, candidates[i]); });
  Candidate result;
  for (Candidate& candidate : per_feature) Candidate::merge(result, std::move(candidate));
  return result;
}

}  // namespace lorvane::tree::builder::multi
