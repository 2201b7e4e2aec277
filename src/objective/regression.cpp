#include "objective/regression.h"

#include <algorithm>
#include <cmath>

#include "error.h"

namespace lorvane::objective {

namespace {

// Every rule below is 32-bit arithmetic with one rounding per operation in the
// written order; the build forbids contraction, so a vectorised loop gives the
// same bits as this cell-by-cell form.

struct SquaredErrorRule {
  float scale_pos_weight;
  GradPair operator()(float margin, float label, float weight) const {
    const float w = label == 1.0f ? weight * scale_pos_weight : weight;
    return {(margin - label) * w, w};
  }
};

// The 32-bit float nearest -0.999999: log1p stays finite above it.
constexpr float kLogMarginFloor = -0.999999f;
constexpr float kSquaredLogHessFloor = 1e-6f;

GradPair squared_log_error_cell(float margin, float label, float weight) {
  // Written so that a NaN margin takes the floor.
  const float p = margin > kLogMarginFloor ? margin : kLogMarginFloor;
  const float lp = std::log1p(p);
  const float ly = std::log1p(label);
  const float p1 = p + 1.0f;
  const float grad = ((lp - ly) / p1) * weight;
  // The denominator is squared in 64 bits: (p + 1)² underflows in 32 bits near
  // the floor.
  const float numerator = (ly - lp) + 1.0f;
  const double q = static_cast<double>(p1);
  float hess = static_cast<float>(static_cast<double>(numerator) / (q * q));
  hess = hess >= kSquaredLogHessFloor ? hess : kSquaredLogHessFloor;
  return {grad, hess * weight};
}

struct PseudoHuberRule {
  float slope;
  GradPair operator()(float margin, float label, float weight) const {
    const float d2 = slope * slope;
    const float r = margin - label;
    const float r2 = r * r;
    const float t = std::sqrt(r2 / d2 + 1.0f);
    return {(r / t) * weight, (d2 / ((d2 + r2) * t)) * weight};
  }
};

}  // namespace

// --- SquaredError ---

void SquaredError::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                            std::span<GradPair> out) const {
  rowwise_cells(1, 1, margins, labels, weights, out, elementwise_gradient(SquaredErrorRule{scale_pos_weight_}));
}

std::vector<float> SquaredError::base_margins_info(const data::MetaInfo& info) const {
  // With a positive-class weight the mean is no longer the Newton step.
  if (std::fabs(scale_pos_weight_ - 1.0f) > 1e-6f) return Loss::base_margins_info(info);
  return {static_cast<float>(weighted_label_mean(info))};
}

std::optional<PointwiseLoss> SquaredError::pointwise_loss() const {
  const double positive_factor = 0.5 * static_cast<double>(scale_pos_weight_);
  return PointwiseLoss([positive_factor](float margin, float label) {
    const double m = margin;
    const double y = label;
    const double c = label == 1.0f ? positive_factor : 0.5;
    return ((m - y) * (m - y)) * c;
  });
}

metric::EvalMetric SquaredError::default_metric() const { return metric::EvalMetric(metric::EvalMetric::Kind::Rmse); }

// --- SquaredLogError ---

void SquaredLogError::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                               std::span<GradPair> out) const {
  rowwise_cells(1, 1, margins, labels, weights, out, elementwise_gradient(squared_log_error_cell));
}

void SquaredLogError::validate_info(const data::MetaInfo& info) const {
  refuse_labels_if(info, [](float label) { return label <= -1.0f; });
}

metric::EvalMetric SquaredLogError::default_metric() const {
  return metric::EvalMetric(metric::EvalMetric::Kind::Rmsle);
}

// --- PseudoHuberLoss ---

void PseudoHuberLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                               std::span<GradPair> out) const {
  rowwise_cells(1, 1, margins, labels, weights, out, elementwise_gradient(PseudoHuberRule{slope_}));
}

std::optional<PointwiseLoss> PseudoHuberLoss::pointwise_loss() const {
  const double slope = slope_;
  const double d2 = slope * slope;
  // d2·(sqrt(1 + r²/d2) - 1), rearranged so small residuals keep their precision.
  return PointwiseLoss([d2](float margin, float label) {
    const double r = static_cast<double>(margin) - static_cast<double>(label);
    const double r2 = r * r;
    return r2 / (std::sqrt(r2 / d2 + 1.0) + 1.0);
  });
}

metric::EvalMetric PseudoHuberLoss::default_metric() const { return metric::EvalMetric::mphe(huber_slope_); }

}  // namespace lorvane::objective
