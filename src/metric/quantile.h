// Level metrics: "quantile" (mean pinball loss) and "expectile" (mean asymmetric
// squared loss) of models that predict several levels per row.
//
// Life cycle: `EvalMetric::build` creates them with the levels rounded to 32-bit
// floats; the engine scores every evaluation set with `eval_info` each round.
// Predictions hold rows × levels × targets values, grouped within a row by level
// and then by target: level j of target t in row i sits at i·L·T + j·T + t. Each
// call is one sequential pass in row, level, target order with 64-bit sums.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metric/metric.h"

namespace lorvane::metric {

// What the two share: the levels, the prediction layout and its checks.
class LevelMetric : public Metric {
 public:
  // At least one level.
  explicit LevelMetric(std::vector<float> levels);
  const std::vector<float>& levels() const { return levels_; }

  bool maximize() const override { return false; }
  // `eval_info` on a view with one target per label.
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
  // levels × (the number of targets when the data has labels, else 1).
  std::optional<std::size_t> prediction_width(const data::MetaInfo& info) const override;

 protected:
  std::vector<float> levels_;
};

// τ·d above the prediction and (1 − τ)·|d| below it, d = label − prediction.
class QuantileError final : public LevelMetric {
 public:
  using LevelMetric::LevelMetric;
  std::string name() const override { return "quantile"; }
  // No layout check: arrays that do not fit score NaN.
  double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const override;
};

// (1 − τ)·d² for an over-prediction d = prediction − label ≥ 0, τ·d² below.
class ExpectileError final : public LevelMetric {
 public:
  using LevelMetric::LevelMetric;
  std::string name() const override { return "expectile"; }
  // No layout check: arrays that do not fit score NaN.
  double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const override;
};

}  // namespace lorvane::metric
