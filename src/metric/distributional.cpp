#include "metric/distributional.h"

#include <limits>
#include <vector>

#include "objective/distributional/dist.h"
#include "parallel.h"

namespace lorvane::metric {

namespace {

using objective::distributional::Dist;
using objective::distributional::DistFamily;
using objective::distributional::param_count;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The weighted mean of score(dist, label) over the labels; a label of weight
// exactly 0 is skipped without building its distribution.
template <class Score>
double mean_score(DistFamily family, std::span<const float> predictions, std::span<const float> labels,
                  Weights weights, Score score) {
  const std::size_t k = param_count(family);
  const std::size_t n = labels.size();
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n, k, &cells) || cells != predictions.size()) return kNaN;
  if (weights && weights->size() != n) return kNaN;

  // Per-label costs vary widely (a count CRPS can sum 200,000 blocks), so the
  // range is split adaptively; each label owns its slot, which keeps the result
  // independent of the split.
  std::vector<double> scores(n, 0.0);
  parallel::for_ranges(n, true, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i != end; ++i) {
      if (weights && (*weights)[i] == 0.0f) continue;
      const double first = predictions[i * k];
      const double second = k > 1 ? static_cast<double>(predictions[i * k + 1]) : 0.0;
      scores[i] = score(Dist(family, first, second), static_cast<double>(labels[i]));
    }
  });

  double total = 0.0;
  double weight_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (weights) {
      const double w = (*weights)[i];
      if (w == 0.0) continue;
      total += w * scores[i];
      weight_sum += w;
    } else {
      total += scores[i];
    }
  }
  if (!weights) weight_sum = static_cast<double>(n);
  return weight_sum > 0.0 ? total / weight_sum : 0.0;
}

}  // namespace

std::optional<std::size_t> DistMetric::prediction_width(const data::MetaInfo&) const { return param_count(family_); }

double DistNll::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  return mean_score(family_, predictions, labels, weights,
                    [](const Dist& dist, double label) { return -dist.log_prob(label); });
}

double DistCrps::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  return mean_score(family_, predictions, labels, weights,
                    [](const Dist& dist, double label) { return dist.crps(label); });
}

}  // namespace lorvane::metric
