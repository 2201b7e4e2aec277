/*
 * Searches one feature of a leaf for its best split and scores candidates by how well their
 * weights hold up across five row folds. find_split orders the feature's bins, derives the missing
 * rows by subtraction and walks prefix sums, passing left and right statistics to feature_split,
 * which runs its cheap refusals before the five refits. The best score so far goes back into each
 * call, so later candidates can be dropped early. A tiny root that accepts nothing gets a second
 * walk under a gain-only rule. Nothing is kept between calls.
 */
#include "tree/builder/budget/split.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "error.h"
#include "total_order.h"
#include "tree/gain.h"

namespace lorvane::tree::builder::budget {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// The largest factors the score can apply to a gain (1.12^0.3 and 1.05^0.1):
// a candidate whose gain times this cannot pass the feature's best is skipped.
constexpr double kCategoricalBound = 1.0346;
// Both bounds are rounded up (1.05^0.1 is about 1.00489) and the other score factors are at most
// 1, so the skip cannot lose a winner. Raising a cap in feature_split means raising its bound
// here.
constexpr double kNumericBound = 1.0049;

bool finite_f32(double x) { return std::isfinite(to_f32(x)); }

struct SideStats {
  double grad;
  double hess;
  std::uint64_t rows;
};

SideStats totals(const FoldStats& stats) { return {stats.grad(), stats.hess(), stats.rows()}; }

// G_L^2/(H_L + eps) + G_R^2/(H_R + eps) - L, in the written form.
double split_gain(const SideStats& left, const SideStats& right, double leaf_score_value) {
  // With w = -G/(H + eps), -((H + eps)w^2 + 2Gw) reduces to G^2/(H + eps). For G = -4 and H = 2,
  // ignoring eps, w is 2 and the term is -(8 - 16) = 8.
  const double wl = side_weight(left.grad, left.hess);
  const double wr = side_weight(right.grad, right.hess);
  return -((right.hess + kHessEpsilon) * wr * wr + 2.0 * right.grad * wr) -
         (2.0 * left.grad * wl + (left.hess + kHessEpsilon) * wl * wl) - leaf_score_value;
}

double root_mean_square(const std::array<double, kFolds>& weights) {
  double squares = 0.0;
  for (const double w : weights) squares += w * w;
  return std::sqrt(squares / static_cast<double>(kFolds));
}

// The feature's bins in scan order: numeric features all their bins
// ascending; categorical ones only non-empty bins, by G/(H + eps) under the
// total order, ties by the lower bin.
std::vector<std::uint32_t> scan_order(bool categorical, std::span<const FoldStats> bins) {
  std::vector<std::uint32_t> order;
  order.reserve(bins.size());
  for (std::uint32_t b = 0; b < bins.size(); ++b) {
    if (!categorical || !bins[b].empty()) order.push_back(b);
  }
  if (categorical) {
    // Keys are indexed by bin, not by position, so they stay valid while the order is being
    // sorted. Entries of empty bins are never read.
    std::vector<std::int64_t> keys(bins.size());
    for (const std::uint32_t b : order) keys[b] = total_order_key(bins[b].grad() / (bins[b].hess() + kHessEpsilon));
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      // std::sort is not stable, so the bin number must settle equal keys to give a repeatable
      // order.
      return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
    });
  }
  return order;
}

// The small-root rule: any positive representable gain with both sides
// holding rows and hessian, scored by the gain alone.
std::optional<SplitEvaluation> small_root_split(const LeafContext& leaf, const FoldStats& left,
                                                const FoldStats& right) {
  const SideStats l = totals(left);
  const SideStats r = totals(right);
  // The negated comparisons also refuse NaN sums, which a plain <= 0 test would let through.
  if (!(l.hess > 0.0) || !(r.hess > 0.0) || l.rows == 0 || r.rows == 0) return std::nullopt;
  const double gain = split_gain(l, r, leaf.score);
  if (!(gain > 0.0)) return std::nullopt;
  if (!NodeCtx::representable(leaf.ctx, {l.grad, l.hess}, {r.grad, r.hess}, gain)) return std::nullopt;
  SplitEvaluation evaluation;
  evaluation.score = gain;
  evaluation.gain = gain;
  evaluation.ratio = 1.0;
  // No refit is done here, so all five folds carry the side's full weight and the ratio is the
  // neutral 1.
  evaluation.left_weights.fill(side_weight(l.grad, l.hess));
  evaluation.right_weights.fill(side_weight(r.grad, r.hess));
  return evaluation;
}

}  // namespace

double side_weight(double grad, double hess) { return -grad / (hess + kHessEpsilon); }

double leaf_score(double grad, double hess) {
  const double w = side_weight(grad, hess);
  return -((hess + kHessEpsilon) * w * w + 2.0 * grad * w);
}

float NodeCtx::leaf_value(double grad, double hess) const {
  double w = side_weight(grad, hess);
  // Without this test a max_weight of 0, the default, would clamp every leaf to zero.
  if (max_weight > 0.0) w = std::clamp(w, -max_weight, max_weight);
  return to_f32(w) * learning_rate;
}

bool NodeCtx::representable(const NodeCtx& ctx, std::pair<double, double> left, std::pair<double, double> right,
                            double gain) {
  if (!finite_f32(gain)) return false;
  for (const auto& [grad, hess] : {left, right}) {
    if (!finite_f32(hess) || !std::isfinite(ctx.leaf_value(grad, hess))) return false;
  }
  return true;
}

// Compares the spread of the weights with their mean absolute size, so weights of opposite sign do
// not cancel in the divisor. For 1, 1, 1, 1, 2 the deviation is 0.4 and the magnitude 1.2, giving
// about 0.75.
double fold_stability(const std::array<double, kFolds>& weights) {
  double magnitude = 0.0;
  double mean = 0.0;
  for (const double w : weights) {
    magnitude += std::abs(w);
    mean += w;
  }
  magnitude /= static_cast<double>(kFolds);
  mean /= static_cast<double>(kFolds);
  // Weights this close to zero count as fully stable; dividing by their magnitude would turn tiny
  // differences into instability.
  if (magnitude <= 0x1p-23) return 1.0;
  double deviation = 0.0;
  for (const double w : weights) deviation += (w - mean) * (w - mean);
  deviation = std::sqrt(deviation / static_cast<double>(kFolds));
  return std::min(1.0, std::max(0.5, 1.0 / (1.0 + deviation / (magnitude + 0.000001))));
}

Floor generalization_floor(bool categorical, std::size_t depth, std::uint64_t rows, double stability) {
  const double c = static_cast<double>(std::min<std::size_t>(depth, 3)) / 3.0;
  // The allowance fades with leaf size and is gone from 2048 rows on. A numeric leaf at depth 3
  // with 1024 rows and stability 1 has e = 0.5 and g = 0.005, so its floor is 0.995.
  const double e =
      std::clamp(1.0 - static_cast<double>(std::min<std::uint64_t>(rows, 2048)) / 2048.0, 0.0, 1.0);
  const double g = std::min(1.0, std::max(0.5, stability)) * (0.5 + 0.5 * c) * (categorical ? 0.006 : 0.01) * e;
  double floor = (categorical ? 0.99 + 0.004 * (1.0 - stability) : 1.0) - g;
  floor = std::max(floor, categorical ? 0.984 : 0.98);
  floor = std::min(floor, 1.0);
  return {floor, g};
}

std::optional<SplitEvaluation> feature_split(const LeafContext& leaf, bool categorical, const FoldStats& left,
                                             const FoldStats& right, double best_score) {
  const SideStats l = totals(left);
  const SideStats r = totals(right);
  if (l.rows == 0 || r.rows == 0) return std::nullopt;
  const double gain = split_gain(l, r, leaf.score);
  if (!(gain > 0.0)) return std::nullopt;
  // Replacing the best needs a strictly greater score, so equality is skipped too. With a numeric
  // best of 10.05, a gain of 10 can reach at most 10.049 and never pays for the refits.
  if (best_score >= (categorical ? kCategoricalBound : kNumericBound) * gain) return std::nullopt;
  if (!NodeCtx::representable(leaf.ctx, {l.grad, l.hess}, {r.grad, r.hess}, gain)) return std::nullopt;

  SplitEvaluation evaluation;
  evaluation.gain = gain;
  double training = 0.0;
  double held_out = 0.0;
  std::size_t valid = 0;
  const std::uint64_t all_rows = l.rows + r.rows;
  for (std::size_t j = 0; j < kFolds; ++j) {
    // A fold counts only if each side has rows inside it to test on and rows outside it to fit on.
    // A skipped fold leaves its weights at 0 and adds nothing to either sum.
    if (left.c[j] == 0 || right.c[j] == 0 || l.rows == left.c[j] || r.rows == right.c[j]) continue;
    ++valid;
    const std::uint64_t fold_rows = std::uint64_t{left.c[j]} + std::uint64_t{right.c[j]};
    // The weight is refitted without fold j by subtracting that fold's sums from the side's
    // totals, so no rows are revisited.
    const double vl = -(l.grad - left.g[j]) / (l.hess - left.h[j] + kHessEpsilon);
    const double vr = -(r.grad - right.g[j]) / (r.hess - right.h[j] + kHessEpsilon);
    // The loss of a weight is G*w + 0.5*(H + eps)*w^2, lower being better: first on fold j's own
    // sums, then on the sums the weight was fitted to.
    const double out_left = 0.5 * (left.h[j] + kHessEpsilon) * (vl * vl) + left.g[j] * vl;
    const double out_right = 0.5 * (right.h[j] + kHessEpsilon) * (vr * vr) + right.g[j] * vr;
    const double in_left = (l.grad - left.g[j]) * vl + 0.5 * (l.hess - left.h[j] + kHessEpsilon) * (vl * vl);
    const double in_right = (r.grad - right.g[j]) * vr + 0.5 * (r.hess - right.h[j] + kHessEpsilon) * (vr * vr);
    // Dividing by rows makes folds of different sizes comparable. The training divisor cannot be
    // zero, because a valid fold leaves rows outside it on both sides.
    held_out += (out_left + out_right) / static_cast<double>(fold_rows);
    training += (in_left + in_right) / static_cast<double>(all_rows - fold_rows);
    evaluation.left_weights[j] = vl;
    evaluation.right_weights[j] = vr;
  }
  // Below the root all five folds must be valid, so each child needs at least five rows, one per
  // fold.
  if (valid < kFolds && !leaf.is_root) return std::nullopt;

  const double own = -0.5 * leaf.score / static_cast<double>(leaf.rows);
  // The divisor stays five even when a root has skipped folds, so each of those counts as a loss
  // of zero.
  const double mean_training = training / static_cast<double>(kFolds);
  const double mean_held_out = held_out / static_cast<double>(kFolds);
  // Both means are measured against the unsplit leaf's loss per row. With own = -0.04, training =
  // -0.10 and held-out = -0.08 the ratio is 0.06 / 0.04 = 1.5.
  const double ratio = (own - mean_training) / (own - mean_held_out);
  // Only 0/0 or NaN sums are caught here; an infinite ratio goes on and is capped in the score.
  if (std::isnan(ratio)) return std::nullopt;
  evaluation.ratio = ratio;

  const double stability = 0.5 * (fold_stability(evaluation.left_weights) + fold_stability(evaluation.right_weights));
  if (!leaf.is_root && generalization_floor(categorical, leaf.depth, leaf.rows, stability).floor > ratio) {
    return std::nullopt;
  }
  if (categorical) {
    // The lower limit keeps the base of the power positive, since a root skips the floor test and
    // may arrive with a negative ratio.
    const double f = std::min(1.0, std::max(0.984, 0.99 + 0.004 * (1.0 - stability)));
    const double spread = root_mean_square(evaluation.left_weights) + root_mean_square(evaluation.right_weights);
    evaluation.score = gain * (0.75 + 0.25 * stability) * std::pow(std::min(1.12, std::max(f, ratio)), 0.3) /
                       (1.0 + 0.02 * spread);
  } else {
    // A ratio under 1 is scored as 1. Gain 10 with stability 0.75 and ratio 1.2 gives 10 * 0.98 *
    // 1.05^0.1, about 9.85.
    evaluation.score = gain * (0.92 + 0.08 * stability) * std::pow(std::min(1.05, std::max(1.0, ratio)), 0.1);
  }
  return evaluation;
}

std::optional<Candidate> find_split(const LeafContext& leaf, const data::HistCuts& cuts,
                                    std::span<const FoldStats> hist, std::uint32_t feature) {
  // The feature's end is read from the next entry of ptrs, so that entry must exist. The size_t
  // operand keeps the sum from wrapping in 32 bits.
  LORVANE_ENSURE(feature + std::size_t{1} < cuts.ptrs.size(), "feature outside the cut table");
  const std::size_t first = cuts.ptrs[feature];
  const std::size_t end = cuts.ptrs[feature + 1];
  LORVANE_ENSURE(first <= end && end <= hist.size(), "feature bins outside the histogram");
  const bool categorical = feature < cuts.categorical.size() && cuts.categorical[feature] != 0;
  const std::span<const FoldStats> bins = hist.subspan(first, end - first);

  const std::vector<std::uint32_t> order = scan_order(categorical, bins);
  FoldStats present;
  for (const FoldStats& bin : bins) present += bin;
  const FoldStats missing = leaf.stats - present;
  // Decided by the integer row counts, which subtract exactly; the gradient and hessian
  // differences may keep a rounding residue.
  const bool has_missing = !missing.empty();

  std::optional<Candidate> best;
  std::size_t best_position = 0;
  // Scans every position and direction, offering what `evaluate` accepts; the
  // first of equal scores stays.
  auto scan = [&](auto&& evaluate) {
    FoldStats prefix;
    for (std::size_t j = 0; j < order.size(); ++j) {
      prefix += bins[order[j]];
      const bool last = j + 1 == order.size();
      // An empty numeric bin leaves the prefix unchanged and would repeat the previous candidate.
      if (!categorical && bins[order[j]].empty()) continue;
      // At the last position the prefix holds all present rows, so the only split left is present
      // against missing.
      if (!has_missing && last) continue;
      for (const bool missing_left : {false, true}) {
        if (missing_left && (!has_missing || last)) continue;
        const FoldStats left = missing_left ? prefix + missing : prefix;
        const FoldStats right = missing_left ? present - prefix : (present - prefix) + missing;
        const double so_far = best ? best->evaluation.score : kNegInf;
        std::optional<SplitEvaluation> evaluation = evaluate(left, right, so_far);
        if (!evaluation || (best && !(evaluation->score > best->evaluation.score))) continue;
        if (!best) best.emplace();
        best->evaluation = *evaluation;
        best->left = left;
        best->right = right;
        best->feature = feature;
        best->default_left = missing_left;
        best_position = j;
      }
    }
  };
  scan([&](const FoldStats& left, const FoldStats& right, double so_far) {
    return feature_split(leaf, categorical, left, right, so_far);
  });
  // The first walk left no best, so this one starts without a score to beat.
  if (!best && leaf.is_root && leaf.rows < 9) {
    scan([&](const FoldStats& left, const FoldStats& right, double) { return small_root_split(leaf, left, right); });
  }
  if (!best) return std::nullopt;
  if (categorical) {
    // With the missing values on the prefix's side, the positions after the
    // prefix (never empty: the last position keeps the missing values right)
    // are listed instead, so that unlisted ids follow the missing values.
    const bool prefix_right = best->default_left;
    // With five positions, the best at position 1 and missing values on its side, positions 2 to 4
    // are listed.
    const std::size_t listed_begin = prefix_right ? best_position + 1 : 0;
    const std::size_t listed_end = prefix_right ? order.size() : best_position + 1;
    best->left_bins.reserve(listed_end - listed_begin);
    for (std::size_t j = listed_begin; j < listed_end; ++j) {
      // The order holds bins relative to the feature, so its first bin is added to make them
      // global.
      best->left_bins.push_back(static_cast<std::uint32_t>(first + order[j]));
    }
    if (prefix_right) {
      // The listed side becomes the left child, so statistics and fold weights must swap together,
      // and the missing values now go right.
      std::swap(best->left, best->right);
      std::swap(best->evaluation.left_weights, best->evaluation.right_weights);
      best->default_left = false;
      best->prefix_right = true;
    }
  } else {
    // Numeric order is the bins themselves, so this is the last global bin in the prefix.
    best->threshold_bin = first + order[best_position];
  }
  return best;
}

}  // namespace lorvane::tree::builder::budget
