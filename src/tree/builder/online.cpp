#include "tree/builder/online.h"

#include <cmath>
#include <limits>
#include <vector>

namespace lorvane::tree::builder {

SplitRanking rank_current_split(const data::HistCuts& cuts, std::span<const GradStats> hist, const GradStats& sum,
                                const SplitRegularisers& regularisers, bool no_missing, const CurrentSplit& current) {
  const double infinity = std::numeric_limits<double>::infinity();
  const SplitScorer scorer{&regularisers, -infinity, infinity, node_gain(regularisers, sum.grad, sum.hess, -infinity, infinity), 0};
  std::vector<float> gains;
  SplitRanking ranking;
  auto consider = [&](const GradStats& left, const GradStats& right, std::uint32_t feature, float threshold,
                      bool default_left) {
    const std::optional<SplitScore> score = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
    if (!score || !std::isfinite(score->gain)) return;
    gains.push_back(score->gain);
    if (feature == current.feature && threshold == current.threshold && default_left == current.default_left)
      ranking.current_gain = score->gain;
  };
  for (std::uint32_t feature = 0; feature < cuts.n_features; ++feature) {
    if (feature < cuts.categorical.size() && cuts.categorical[feature] != 0) continue;
    const std::uint32_t first = cuts.ptrs[feature];
    const std::uint32_t end = cuts.ptrs[feature + 1];
    if (end - first < 2) continue;
    GradStats left;
    for (std::uint32_t j = first; j < end; ++j) {
      left.grad += hist[j].grad;
      left.hess += hist[j].hess;
      consider(left, GradStats{sum.grad - left.grad, sum.hess - left.hess}, feature, cuts.values[j], false);
    }
    // `left` now holds the feature's whole histogram.
    if (no_missing || (left.grad == sum.grad && left.hess == sum.hess)) continue;
    GradStats right;
    for (std::uint32_t j = end; j-- > first;) {
      right.grad += hist[j].grad;
      right.hess += hist[j].hess;
      const float threshold = j == first ? std::numeric_limits<float>::lowest() : cuts.values[j - 1];
      consider(GradStats{sum.grad - right.grad, sum.hess - right.hess}, right, feature, threshold, true);
    }
  }
  ranking.candidates = gains.size();
  if (ranking.current_gain)
    for (const float gain : gains) ranking.better += gain > *ranking.current_gain ? 1 : 0;
  return ranking;
}

}  // namespace lorvane::tree::builder
