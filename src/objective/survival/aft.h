// `AftLoss`: the loss of "survival:aft", accelerated failure time regression, and
// the standardised noise distributions it shares with the "aft-nloglik" metric.
//
// The model says ln T = margin + σ ε with ε standard normal, logistic or minimum
// extreme-value. A row's target is an interval [lower, upper] of times that
// expresses exact, right-, left- and interval-censored observations in one form.
// Life cycle: `build_loss` fixes σ and the distribution; `validate_info` requires
// label bounds with lower <= upper on every row; every round `gradient_info`
// fills the gradients of the interval's negative log-likelihood, guarded and
// clamped so that gradients stay in [−15, 15] and hessians in [1e-16, 15].
#pragma once

#include <cmath>
#include <limits>

#include "objective/loss.h"
#include "objective/params.h"

namespace lorvane::objective::survival {

namespace aft {

// Each distribution supplies, at a standardised value z, the density `pdf`, the
// distribution function `cdf`, and the density's first and second derivatives.
struct Normal {
  static double pdf(double z) { return std::exp(-z * z / 2.0) / 2.5066282746310002; }
  static double cdf(double z) { return (1.0 + std::erf(z / 1.4142135623730951)) / 2.0; }
  static double grad_pdf(double z) { return -z * pdf(z); }
  static double hess_pdf(double z) { return (z * z - 1.0) * pdf(z); }
};

// The logistic distribution; w = e^z overflows far in the upper tail, where the
// limits are taken explicitly.
struct Logistic {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  static double pdf(double z) {
    const double w = std::exp(z);
    if (w == kInf || w * w == kInf) return 0.0;
    return w / ((1.0 + w) * (1.0 + w));
  }
  static double cdf(double z) {
    const double w = std::exp(z);
    return w == kInf ? 1.0 : w / (1.0 + w);
  }
  static double grad_pdf(double z) {
    const double w = std::exp(z);
    if (w == kInf) return 0.0;
    return (1.0 - w) * pdf(z) / (1.0 + w);
  }
  static double hess_pdf(double z) {
    const double w = std::exp(z);
    if (w == kInf || w * w == kInf) return 0.0;
    return pdf(z) * (w * w - 4.0 * w + 1.0) / ((1.0 + w) * (1.0 + w));
  }
};

// The minimum extreme-value (Gumbel) distribution.
struct Extreme {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  static double pdf(double z) {
    const double w = std::exp(z);
    return w == kInf ? 0.0 : w * std::exp(-w);
  }
  static double cdf(double z) { return 1.0 - std::exp(-std::exp(z)); }
  static double grad_pdf(double z) {
    const double w = std::exp(z);
    return w == kInf ? 0.0 : (1.0 - w) * pdf(z);
  }
  static double hess_pdf(double z) {
    const double w = std::exp(z);
    if (w == kInf || w * w == kInf) return 0.0;
    return (w * w - 3.0 * w + 1.0) * pdf(z);
  }
};

}  // namespace aft

// Fills one pair per row of `out` from the bounds, margins and optional weights
// (each at least as long as `out`), with the form compiled for `distribution`.
void dispatch(AftDistribution distribution, std::span<const float> margins, std::span<const float> lower,
              std::span<const float> upper, float sigma, Weights weights, std::span<GradPair> out);

class AftLoss final : public Loss {
 public:
  // `sigma` is positive and finite (`Aft` checks it).
  AftLoss(float sigma, AftDistribution distribution) : sigma_(sigma), distribution_(distribution) {}

  float sigma() const { return sigma_; }
  AftDistribution distribution() const { return distribution_; }

  std::string name() const override { return "survival:aft"; }
  // Every row uncensored at its label.
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // The label bounds when the data has them, else the labels as both bounds.
  void gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  // Margins to predicted times, exp in 32 bits.
  void pred_transform(std::span<float> values) const override;
  // −ln 2 (a predicted time of 0.5), whatever the data.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // The metrics read log times: margins are left as they are.
  void eval_transform(std::span<float>) const override {}
  void probs_to_margins(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
  void validate_info(const data::MetaInfo& info) const override;
  bool requires_labels() const override { return false; }
  metric::EvalMetric default_metric() const override;

 private:
  float sigma_;
  AftDistribution distribution_;
};

}  // namespace lorvane::objective::survival
