// Survival metrics: "cox-nloglik", "aft-nloglik" and
// "interval-regression-accuracy".
//
// Life cycle: `EvalMetric::build` creates them (the AFT likelihood with its scale
// and noise distribution); the engine checks each evaluation set with
// `validate_info` and scores it every round. They read what the loss's
// `eval_transform` leaves: hazard ratios exp(margin) for the Cox metric, the
// margins themselves (log times) for the interval metrics, which read each row's
// label interval from the label bounds (or the labels as both bounds). Interval
// scores of large inputs are computed on the pool into one slot per row and
// summed in row order, so results never depend on the thread count.
#pragma once

#include <span>
#include <string>

#include "metric/metric.h"
#include "objective/params.h"

namespace lorvane::metric {

// Negative partial log-likelihood per observed event (a label above 0 is an
// event at time |label|, any other label a censoring). All events of one time
// share the risk set of that time. Weights take part only in the length check.
class CoxNLogLik final : public Metric {
 public:
  std::string name() const override { return "cox-nloglik"; }
  bool maximize() const override { return false; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
  bool supports_label_matrix() const override { return false; }
};

// Scores label intervals against margins; `eval` reads the labels as exact
// times. Datasets need label bounds or labels.
class IntervalMetric : public Metric {
 public:
  // `eval_info` on a view of the labels as one target column, with the weights.
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
  bool supports_label_matrix() const override { return false; }
  void validate_info(const data::MetaInfo& info) const override;
};

// Mean negative log-likelihood of the intervals; each row's probability is
// floored at 1e-12 (a NaN probability too), so one row adds at most ≈ 27.63.
class AftNLogLik final : public IntervalMetric {
 public:
  // `sigma` is the scale rounded to 32 bits.
  AftNLogLik(float sigma, objective::AftDistribution distribution) : sigma_(sigma), distribution_(distribution) {}
  float sigma() const { return sigma_; }
  objective::AftDistribution distribution() const { return distribution_; }

  std::string name() const override { return "aft-nloglik"; }
  bool maximize() const override { return false; }
  // No layout check: lengths that do not fit score NaN.
  double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const override;

 private:
  float sigma_;
  objective::AftDistribution distribution_;
};

// The weighted share of rows whose predicted time exp(margin) lies inside the
// row's interval.
class IntervalRegressionAccuracy final : public IntervalMetric {
 public:
  std::string name() const override { return "interval-regression-accuracy"; }
  bool maximize() const override { return true; }
  // No layout check: lengths that do not fit score NaN.
  double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const override;
};

}  // namespace lorvane::metric
