#include "objective/survival/cox.h"

#include <cmath>
#include <vector>

#include "error.h"
#include "objective/survival/order.h"

namespace lorvane::objective::survival {

void Cox::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                   std::span<GradPair> out) const {
  const std::size_t n = labels.size();
  LORVANE_ENSURE(margins.size() >= n && out.size() >= n && (!weights || weights->size() >= n),
                 "margins, weights and gradient buffer cover every label");
  if (n == 0) return;
  const std::vector<std::size_t> order = abs_label_order(labels);
  const auto hazard = [&](std::size_t row) { return std::exp(static_cast<double>(margins[row])); };

  // Risk-set sums as suffix sums along the time order: the total of exp(margin)
  // over every row from a position on. Summing positives from the end keeps each
  // one positive, where taking leaving groups off a running total could cancel
  // to zero or below and flip the gradients' signs.
  std::vector<double> at_risk(n + 1, 0.0);
  for (std::size_t k = n; k-- > 0;) at_risk[k] = hazard(order[k]) + at_risk[k + 1];

  double risk = 0.0;
  double previous_time = 0.0;
  double events = 0.0;          // A: Σ 1/R over the events so far
  double events_squared = 0.0;  // B: Σ 1/R²
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t row = order[k];
    const double g = hazard(row);
    const double w = weights ? static_cast<double>((*weights)[row]) : 1.0;
    const double time = std::fabs(static_cast<double>(labels[row]));
    const bool event = labels[row] > 0.0f;
    // A group of equal times shares the risk set of its first row; a NaN time
    // never starts a group, so it joins the group before it.
    if (k == 0 || time > previous_time) risk = at_risk[k];
    if (event) {
      events += 1.0 / risk;
      events_squared += 1.0 / (risk * risk);
    }
    const double delta = event ? 1.0 : 0.0;
    out[row] = GradPair{static_cast<float>((events * g - delta) * w),
                        static_cast<float>((events * g - g * g * events_squared) * w)};
    previous_time = time;
  }
}

void Cox::pred_transform(std::span<float> values) const {
  for (float& v : values) v = std::exp(v);
}

void Cox::probs_to_margins(std::span<float> values) const {
  for (float& v : values) v = std::log(v);
}

void Cox::validate_base_score(double base_score) const {
  require_positive_base_score(base_score);
}

metric::EvalMetric Cox::default_metric() const {
  return metric::EvalMetric(metric::EvalMetric::Kind::CoxNLogLik);
}

}  // namespace lorvane::objective::survival
