// Distributional metrics: "nll" (negative log-likelihood) and "crps" (continuous
// ranked probability score) of the predicted distributions of a "dist:*" model.
//
// Life cycle: `EvalMetric::build` creates them with the objective's family; the
// engine scores every evaluation set with `eval_info` each round. Predictions are
// the distribution parameters themselves (the loss's `eval_transform` of the
// margins), k per row: 1 for the poisson family, 2 otherwise. One `Dist` is
// evaluated per label on the pool, each into its own slot; the scores are then
// reduced sequentially in label order, so results never depend on the thread
// count.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "metric/metric.h"
#include "objective/distributional/family.h"

namespace lorvane::metric {

// What the two share: the family, the prediction width and the weighted mean of
// the per-label scores.
class DistMetric : public Metric {
 public:
  explicit DistMetric(objective::distributional::DistFamily family) : family_(family) {}
  objective::distributional::DistFamily family() const { return family_; }

  bool maximize() const override { return false; }
  bool supports_label_matrix() const override { return false; }
  std::optional<std::size_t> prediction_width(const data::MetaInfo&) const override;

 protected:
  objective::distributional::DistFamily family_;
};

// −log_prob(label); a label the distribution cannot produce scores +∞.
class DistNll final : public DistMetric {
 public:
  using DistMetric::DistMetric;
  std::string name() const override { return "nll"; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
};

class DistCrps final : public DistMetric {
 public:
  using DistMetric::DistMetric;
  std::string name() const override { return "crps"; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
};

}  // namespace lorvane::metric
