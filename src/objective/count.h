// The log-link losses: "count:poisson", "reg:gamma" and "reg:tweedie", one output
// per row whose margin is the logarithm of the predicted mean.
//
// Life cycle: `build_loss` creates one (never for a label matrix); the engine
// validates labels and any `base_score`, takes the initial margin, then asks for
// gradients every round and for the exponential when it evaluates and predicts.
// Immutable and shared by every pool thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "objective/loss.h"

namespace lorvane::objective {

// [ln(μ)] with μ the weighted label mean rounded to 32 bits; no layout check, so
// a mean of 0 gives -inf (which the engine refuses as an intercept).
std::vector<float> log_label_mean(const data::MetaInfo& info);

// The Poisson deviance of one cell (64-bit): (ln y - m)·y - (y - e^m) for y > 0,
// else e^m.
double poisson_deviance(float margin, float label);

// What the three losses share: the mean is e^margin, so predictions are the
// exponential, a probability-scale `base_score` becomes its logarithm and must be
// positive, and the initial margin is the log of the label mean.
class LogLinkLoss : public Loss {
 public:
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void probs_to_margins(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
  // The scalar exponential: base scores are a handful of values written into
  // model files, and keep the arithmetic they have always had.
  void margins_to_probs(std::span<float> values) const override;
};

// "count:poisson": grad = (e^m - y)·w, hess = e^(m + max_delta_step)·w.
class Poisson final : public LogLinkLoss {
 public:
  // `max_delta_step` only shifts the hessian here; bounding leaves is the tree
  // builders' business.
  explicit Poisson(float max_delta_step) : max_delta_step_(max_delta_step) {}

  float max_delta_step() const { return max_delta_step_; }

  std::string name() const override { return "count:poisson"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Refuses the first label below 0.
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  float max_delta_step_;
};

// "reg:gamma": r = y / e^m, grad = (1 - r)·w', hess = r·w', where w' carries
// scale_pos_weight on rows labelled exactly 1.
class Gamma final : public LogLinkLoss {
 public:
  explicit Gamma(float scale_pos_weight) : scale_pos_weight_(scale_pos_weight) {}

  float scale_pos_weight() const { return scale_pos_weight_; }

  std::string name() const override { return "reg:gamma"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // The log of the label mean only while scale_pos_weight is 1.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // Refuses the first label at or below 0.
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  float scale_pos_weight_;
};

// "reg:tweedie" with variance power ρ in [1, 2).
class TweedieLoss final : public LogLinkLoss {
 public:
  // The power as validated (`Tweedie`); kept in 64 bits and rounded to 32 bits
  // for the arithmetic.
  explicit TweedieLoss(double power) : power_(power), rho_(static_cast<float>(power)) {}

  double power() const { return power_; }

  std::string name() const override { return "reg:tweedie"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Refuses the first label below 0.
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  // "tweedie-nloglik" with the power as the user would have written it.
  metric::EvalMetric default_metric() const override;

 private:
  double power_;
  float rho_;
};

}  // namespace lorvane::objective
