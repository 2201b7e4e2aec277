#include "metric/survival.h"

#include <cmath>
#include <limits>
#include <vector>

#include "error.h"
#include "objective/survival/aft.h"
#include "objective/survival/order.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::metric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Interval scores go parallel from this many rows, in pieces of at least
// `kIntervalGrain` rows.
constexpr std::size_t kParallelIntervalRows = 16384;
constexpr std::size_t kIntervalGrain = 4096;

// T / W over the rows, with row_value(margin, lower, upper) each row's 64-bit
// value; T undivided when W is 0.
template <class RowValue>
double interval_mean(std::span<const float> predictions, const data::MetaInfo& info, RowValue row_value) {
  const std::size_t n = predictions.size();
  std::span<const float> lower;
  std::span<const float> upper;
  if (info.label_bounds) {
    lower = info.label_bounds->lower;
    upper = info.label_bounds->upper;
    if (lower.size() != n || upper.size() != n) return kNaN;
  } else {
    lower = upper = info.labels.value_or(std::span<const float>());
    if (lower.size() != n) return kNaN;
  }
  const Weights weights = info.weights;
  if (weights && weights->size() != n) return kNaN;
  if (n == 0) return 0.0;

  const auto value = [&](std::size_t i) { return row_value(static_cast<double>(predictions[i]), lower[i], upper[i]); };
  // Both paths add the same values in row order, so they agree bit for bit.
  double total = 0.0;
  double weight_sum = 0.0;
  const auto add = [&](std::size_t i, double v) {
    if (weights) {
      const double w = (*weights)[i];
      total += v * w;
      weight_sum += w;
    } else {
      total += v;
    }
  };
  if (n < kParallelIntervalRows || parallel::max_threads() < 2) {
    for (std::size_t i = 0; i < n; ++i) add(i, value(i));
  } else {
    std::vector<double> values(n);
    parallel::for_each_index(n, kIntervalGrain, true, [&](std::size_t i) { values[i] = value(i); });
    for (std::size_t i = 0; i < n; ++i) add(i, values[i]);
  }
  if (!weights) weight_sum = static_cast<double>(n);
  return weight_sum != 0.0 ? total / weight_sum : total;
}

// −ln of the interval's probability under ln T = m + σ ε, floored at 1e-12.
template <class Distribution>
double aft_negative_log_likelihood(double margin, float lower, float upper, double sigma) {
  double probability;
  if (lower == upper) {
    const double time = lower;
    const double z = (std::log(time) - margin) / sigma;
    probability = Distribution::pdf(z) / (sigma * time);
  } else {
    const double low = lower;
    const double high = upper;
    const double below_upper = std::isinf(high) ? 1.0 : Distribution::cdf((std::log(high) - margin) / sigma);
    const double below_lower = low <= 0.0 ? 0.0 : Distribution::cdf((std::log(low) - margin) / sigma);
    probability = below_upper - below_lower;
  }
  constexpr double kFloor = 1e-12;
  return -std::log(probability > kFloor ? probability : kFloor);
}

template <class Distribution>
double aft_mean(std::span<const float> predictions, const data::MetaInfo& info, double sigma) {
  return interval_mean(predictions, info, [sigma](double margin, float lower, float upper) {
    return aft_negative_log_likelihood<Distribution>(margin, lower, upper, sigma);
  });
}

}  // namespace

double CoxNLogLik::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  const std::size_t n = labels.size();
  if (predictions.size() != n || (weights && weights->size() != n) || n == 0) return kNaN;
  const std::vector<std::size_t> order = objective::survival::abs_label_order(labels);

  // Risk-set sums as 64-bit suffix sums along the time order: a running total
  // that takes leaving groups off could cancel to zero or below for the last
  // groups, where every addend here stays positive.
  std::vector<double> at_risk(n + 1, 0.0);
  for (std::size_t k = n; k-- > 0;) at_risk[k] = static_cast<double>(predictions[order[k]]) + at_risk[k + 1];

  double total = 0.0;
  double events = 0.0;
  double risk = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t row = order[k];
    // A group of equal times keeps the risk set of its first row; a NaN time
    // never opens a group.
    if (k == 0 || std::fabs(labels[row]) > std::fabs(labels[order[k - 1]])) risk = at_risk[k];
    if (labels[row] > 0.0f) {
      total -= static_cast<double>(std::log(predictions[row])) - std::log(risk);
      events += 1.0;
    }
  }
  return events > 0.0 ? total / events : kNaN;
}

double IntervalMetric::eval(std::span<const float> predictions, std::span<const float> labels,
                            Weights weights) const {
  return eval_info(predictions, data::labels_view(labels, weights));
}

void IntervalMetric::validate_info(const data::MetaInfo& info) const {
  if (info.n_rows == 0 || info.label_bounds || (info.labels && !info.labels->empty())) return;
  throw LorvaneError::invalid_data("label_bounds", format("missing; metric `{}` needs label bounds or labels", name()));
}

double AftNLogLik::eval_info(std::span<const float> predictions, const data::MetaInfo& info) const {
  const double sigma = sigma_;
  switch (distribution_) {
    case objective::AftDistribution::Normal:
      return aft_mean<objective::survival::aft::Normal>(predictions, info, sigma);
    case objective::AftDistribution::Logistic:
      return aft_mean<objective::survival::aft::Logistic>(predictions, info, sigma);
    case objective::AftDistribution::Extreme:
      return aft_mean<objective::survival::aft::Extreme>(predictions, info, sigma);
  }
  LORVANE_ENSURE(false, "an AFT noise distribution");
  return kNaN;
}

double IntervalRegressionAccuracy::eval_info(std::span<const float> predictions, const data::MetaInfo& info) const {
  return interval_mean(predictions, info, [](double margin, float lower, float upper) {
    const double time = std::exp(margin);
    return static_cast<double>(lower) <= time && time <= static_cast<double>(upper) ? 1.0 : 0.0;
  });
}

}  // namespace lorvane::metric
