#include "objective/count.h"

#include <charconv>
#include <cmath>
#include <string>

#include "error.h"
#include "objective/params.h"
#include "simd/kernels.h"
#include "simd/scalar.h"
#include "text.h"

namespace lorvane::objective {

namespace {

// Per-cell rules: 32-bit arithmetic, one rounding per operation in the written
// order (no contraction). The exponentials are not bounded: a margin above about
// 88.72 gives an infinite exponential.

struct PoissonRule {
  float max_delta_step;
  GradPair operator()(float margin, float label, float weight) const {
    // The shifted hessian damps each Newton step; the gradient is the plain one.
    return {(std::exp(margin) - label) * weight, std::exp(margin + max_delta_step) * weight};
  }
};

struct GammaRule {
  float scale_pos_weight;
  GradPair operator()(float margin, float label, float weight) const {
    const float w = label == 1.0f ? weight * scale_pos_weight : weight;
    const float r = label / std::exp(margin);
    return {(1.0f - r) * w, r * w};
  }
};

struct TweedieRule {
  float b;  // 1 - ρ
  float c;  // 2 - ρ
  GradPair operator()(float margin, float label, float weight) const {
    const float e1 = std::exp(b * margin);
    const float e2 = std::exp(margin * c);
    return {(e2 - label * e1) * weight, (c * e2 - (b * label) * e1) * weight};
  }
};

}  // namespace

std::vector<float> log_label_mean(const data::MetaInfo& info) {
  const float mean = static_cast<float>(weighted_label_mean(info));
  return {std::log(mean)};
}

double poisson_deviance(float margin, float label) {
  const double m = margin;
  const double y = label;
  const double mu = std::exp(m);
  if (y > 0.0) return (std::log(y) - m) * y - (y - mu);
  return mu;
}

// --- LogLinkLoss ---

void LogLinkLoss::pred_transform(std::span<float> values) const { simd::exp_inplace(values); }

std::vector<float> LogLinkLoss::base_margins_info(const data::MetaInfo& info) const { return log_label_mean(info); }

void LogLinkLoss::probs_to_margins(std::span<float> values) const {
  for (float& x : values) x = std::log(x);
}

void LogLinkLoss::validate_base_score(double base_score) const { require_positive_base_score(base_score); }

void LogLinkLoss::margins_to_probs(std::span<float> values) const { simd::scalar::exp_inplace(values); }

// --- Poisson ---

void Poisson::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                       std::span<GradPair> out) const {
  rowwise_cells(1, 1, margins, labels, weights, out, elementwise_gradient(PoissonRule{max_delta_step_}));
}

void Poisson::validate_info(const data::MetaInfo& info) const {
  refuse_labels_if(info, [](float y) { return y < 0.0f; });
}

std::optional<PointwiseLoss> Poisson::pointwise_loss() const { return PointwiseLoss(poisson_deviance); }

metric::EvalMetric Poisson::default_metric() const {
  return metric::EvalMetric(metric::EvalMetric::Kind::PoissonNLogLik);
}

// --- Gamma ---

void Gamma::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                     std::span<GradPair> out) const {
  rowwise_cells(1, 1, margins, labels, weights, out, elementwise_gradient(GammaRule{scale_pos_weight_}));
}

std::vector<float> Gamma::base_margins_info(const data::MetaInfo& info) const {
  if (std::fabs(scale_pos_weight_ - 1.0f) <= 1e-6f) return log_label_mean(info);
  // The weighted log mean is no longer the Newton step; the shared estimator
  // also runs the step through exp and ln (an overflowing step becomes +inf).
  // The exponential is the scalar one, which this one value always took, so
  // that the trained base score does not move with the prediction kernels.
  return newton_step_margins(info, [this](std::span<float> values) { margins_to_probs(values); });
}

void Gamma::validate_info(const data::MetaInfo& info) const {
  refuse_labels_if(info, [](float y) { return y <= 0.0f; });
}

std::optional<PointwiseLoss> Gamma::pointwise_loss() const {
  const double positive_factor = scale_pos_weight_;
  return PointwiseLoss([positive_factor](float margin, float label) {
    const double m = margin;
    const double y = label;
    const double factor = label == 1.0f ? positive_factor : 1.0;
    return (((std::exp(-m) * y + m) - std::log(y)) - 1.0) * factor;
  });
}

metric::EvalMetric Gamma::default_metric() const { return metric::EvalMetric(metric::EvalMetric::Kind::GammaNLogLik); }

// --- TweedieLoss ---

void TweedieLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                           std::span<GradPair> out) const {
  rowwise_cells(1, 1, margins, labels, weights, out, elementwise_gradient(TweedieRule{1.0f - rho_, 2.0f - rho_}));
}

void TweedieLoss::validate_info(const data::MetaInfo& info) const {
  refuse_labels_if(info, [](float y) { return y < 0.0f; });
}

std::optional<PointwiseLoss> TweedieLoss::pointwise_loss() const {
  const double rho = rho_;
  if (std::fabs(rho - 1.0) < 1e-9) return PointwiseLoss(poisson_deviance);
  const double a = 2.0 - rho;
  const double b = 1.0 - rho;
  return PointwiseLoss([a, b](float margin, float label) {
    const double m = margin;
    const double y = label;
    return std::exp(m * a) / a + (std::pow(y, a) / (a * b) - y * std::exp(b * m) / b);
  });
}

metric::EvalMetric TweedieLoss::default_metric() const {
  // The 32-bit power printed in its shortest form and read back, so that a power
  // given as 1.3 (held as 1.29999995) reaches the metric as exactly 1.3.
  const std::string text = format_f32(rho_);
  double power = power_;
  double parsed = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error == std::errc() && end == text.data() + text.size()) {
    try {
      power = Tweedie(parsed).power();
    } catch (const LorvaneError&) {
      // Unreachable for a power `Tweedie` accepted; keep the loss's own.
    }
  }
  return metric::EvalMetric::tweedie(power);
}

}  // namespace lorvane::objective
