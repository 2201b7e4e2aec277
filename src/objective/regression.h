// The squared-error family: "reg:squarederror", "reg:squaredlogerror" and
// "reg:pseudohubererror", one output per row.
//
// Life cycle: `build_loss` creates one of these from the validated parameter
// record (wrapping squared error and pseudo-Huber in `MultiTarget` for a label
// matrix); the engine then asks it for initial margins once and for gradients
// every round. The records are immutable and shared by every pool thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "objective/loss.h"

namespace lorvane::objective {

// "reg:squarederror" (also built for "reg:linear"): grad = (m - y)·w', hess = w',
// where w' = w·scale_pos_weight on rows labelled exactly 1.
class SquaredError final : public Loss {
 public:
  explicit SquaredError(float scale_pos_weight) : scale_pos_weight_(scale_pos_weight) {}

  float scale_pos_weight() const { return scale_pos_weight_; }

  std::string name() const override { return "reg:squarederror"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  bool const_hess() const override { return true; }
  void pred_transform(std::span<float>) const override {}
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  float scale_pos_weight_;
};

// "reg:squaredlogerror": squared error between log1p(margin) and log1p(label),
// with the margin held above -0.999999.
class SquaredLogError final : public Loss {
 public:
  std::string name() const override { return "reg:squaredlogerror"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float>) const override {}
  // Refuses the first label at or below -1.
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;
};

// "reg:pseudohubererror": the smooth Huber loss s²·(sqrt(1 + (r/s)²) - 1).
class PseudoHuberLoss final : public Loss {
 public:
  // The slope as validated (`PseudoHuber`); kept in 64 bits for the metric and
  // rounded to 32 bits for the arithmetic.
  explicit PseudoHuberLoss(double huber_slope)
      : huber_slope_(huber_slope), slope_(static_cast<float>(huber_slope)) {}

  double huber_slope() const { return huber_slope_; }

  std::string name() const override { return "reg:pseudohubererror"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float>) const override {}
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  double huber_slope_;
  float slope_;
};

}  // namespace lorvane::objective
