#include "tree/builder/online.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lorvane::tree::builder {

namespace {

// Calls visit(left, right, threshold, default_left) for every candidate of
// `feature`, forward then (when rows may miss it) backward.
template <class Visit>
void for_each_split(const data::HistCuts& cuts, std::span<const GradStats> hist, const GradStats& sum,
                    bool no_missing, std::uint32_t feature, Visit&& visit) {
  const std::uint32_t first = cuts.ptrs[feature];
  const std::uint32_t end = cuts.ptrs[feature + 1];
  GradStats left;
  for (std::uint32_t j = first; j < end; ++j) {
    left.grad += hist[j].grad;
    left.hess += hist[j].hess;
    visit(left, GradStats{sum.grad - left.grad, sum.hess - left.hess}, cuts.values[j], false);
  }
  // `left` now holds the feature's whole histogram.
  if (no_missing || (left.grad == sum.grad && left.hess == sum.hess)) return;
  GradStats right;
  for (std::uint32_t j = end; j-- > first;) {
    right.grad += hist[j].grad;
    right.hess += hist[j].hess;
    const float threshold = j == first ? std::numeric_limits<float>::lowest() : cuts.values[j - 1];
    visit(GradStats{sum.grad - right.grad, sum.hess - right.hess}, right, threshold, true);
  }
}

}  // namespace

SplitRanking rank_current_split(const data::HistCuts& cuts, std::span<const GradStats> hist, const GradStats& sum,
                                const SplitRegularisers& regularisers, bool no_missing, const CurrentSplit& current,
                                std::optional<double> tolerance) {
  const double infinity = std::numeric_limits<double>::infinity();
  const SplitScorer scorer{&regularisers, -infinity, infinity,
                           node_gain(regularisers, sum.grad, sum.hess, -infinity, infinity), 0};
  auto valid_gain = [&](const GradStats& left, const GradStats& right) -> std::optional<float> {
    const std::optional<SplitScore> score = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
    if (!score || !std::isfinite(score->gain)) return std::nullopt;
    return score->gain;
  };
  // A single bin splits only its rows from those that lack the feature. (A
  // node's bins and sum take its rows in the same order, so a single bin that
  // every row of the node holds equals the sum and gives no candidate.)
  auto scanned = [&](std::uint32_t feature) {
    const std::uint32_t bins = cuts.ptrs[feature + 1] - cuts.ptrs[feature];
    return !(feature < cuts.categorical.size() && cuts.categorical[feature] != 0) &&
           (bins >= 2 || (bins == 1 && !no_missing));
  };

  SplitRanking ranking;
  // The current split's own gain first, so that one pass then counts.
  if (current.feature < cuts.n_features && scanned(current.feature))
    for_each_split(cuts, hist, sum, no_missing, current.feature,
                   [&](const GradStats& left, const GradStats& right, float threshold, bool default_left) {
                     if (threshold == current.threshold && default_left == current.default_left)
                       if (const std::optional<float> gain = valid_gain(left, right)) ranking.current_gain = gain;
                   });
  // Without a current split the node is regrown whatever the others score.
  if (!ranking.current_gain) return ranking;
  // Most candidates score far below the current split, and a bound without
  // divisions shows it. A side's 32-bit loss at any weight is at least
  // -G^2 / (H + lambda) up to roundings of a few parts in 10^7 (the exact
  // minimum of (H + lambda) w^2 + 2 G w, which `alpha` and the cap only raise),
  // so a gain is at most (GL^2 / DL + GR^2 / DR)(1 + 2e-5) - parent + 2e-5 |parent|.
  // Below the current gain, the candidate is valid (every quantity finite
  // under the limits checked) and not better; otherwise it is scored exactly.
  const double parent = static_cast<double>(scorer.parent_gain);
  const bool bounded = regularisers.alpha == 0.0 && std::fabs(parent) < 1e35;
  const double ceiling = static_cast<double>(*ranking.current_gain) + parent - 2e-5 * std::fabs(parent);
  auto surely_below = [&](const GradStats& left, const GradStats& right) {
    const double dl = left.hess + regularisers.lambda;
    const double dr = right.hess + regularisers.lambda;
    const double gl2 = left.grad * left.grad;
    const double gr2 = right.grad * right.grad;
    return bounded && dl > 0.0 && dr > 0.0 && std::fabs(left.grad) < 1e15 * dl &&
           std::fabs(right.grad) < 1e15 * dr && gl2 < 1e35 * dl && gr2 < 1e35 * dr &&
           (1.0 + 2e-5) * (gl2 * dr + gr2 * dl) < ceiling * dl * dr;
  };
  const double fraction = tolerance.value_or(1.0);
  auto allowance = [&](std::size_t candidates) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(fraction * static_cast<double>(candidates))));
  };
  // Candidates the features not scanned yet can still add, at most.
  std::size_t unscanned = 0;
  for (std::uint32_t feature = 0; feature < cuts.n_features; ++feature)
    if (scanned(feature)) unscanned += (cuts.ptrs[feature + 1] - cuts.ptrs[feature]) * (no_missing ? 1 : 2);
  for (std::uint32_t feature = 0; feature < cuts.n_features; ++feature) {
    if (!scanned(feature)) continue;
    if (tolerance) {
      // The final counts lie in [candidates, candidates + unscanned] and
      // [better, better + unscanned]; the allowance grows with the count.
      if (ranking.better + unscanned < allowance(ranking.candidates)) {
        ranking.within = true;
        return ranking;
      }
      if (ranking.better >= allowance(ranking.candidates + unscanned)) return ranking;
    }
    unscanned -= (cuts.ptrs[feature + 1] - cuts.ptrs[feature]) * (no_missing ? 1 : 2);
    for_each_split(cuts, hist, sum, no_missing, feature,
                   [&](const GradStats& left, const GradStats& right, float, bool) {
                     if (!(left.hess > 0.0 && right.hess > 0.0 && left.hess >= regularisers.min_child_weight &&
                           right.hess >= regularisers.min_child_weight))
                       return;
                     if (surely_below(left, right)) {
                       ++ranking.candidates;
                       return;
                     }
                     const std::optional<float> gain = valid_gain(left, right);
                     if (!gain) return;
                     ++ranking.candidates;
                     if (*gain > *ranking.current_gain) ++ranking.better;
                   });
  }
  ranking.within = ranking.better < allowance(ranking.candidates);
  return ranking;
}

}  // namespace lorvane::tree::builder
