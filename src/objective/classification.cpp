#include "objective/classification.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "error.h"
#include "simd/kernels.h"
#include "simd/scalar.h"

namespace lorvane::objective {

namespace {

// The probabilities a clamped logit accepts; the upper one is 0.99999899 as a
// 32-bit float, so margins run from -13.81551 to 13.74516.
constexpr float kMinProbability = 1e-6f;
constexpr float kMaxProbability = 0.999999f;

bool is_probability_label(float label) { return label >= 0.0f && label <= 1.0f; }

GradPair hinge_cell(float margin, float label, float weight) {
  const double t = 2.0 * static_cast<double>(label) - 1.0;
  const double z = static_cast<double>(margin) * t;
  if (z < 1.0) return {static_cast<float>(-t * static_cast<double>(weight)), weight};
  // Past the margin (or NaN): no gradient, and the smallest normal hessian
  // whatever the weight, so leaves of such rows stay defined.
  return {0.0f, FLT_MIN};
}

}  // namespace

void clamped_logit_inplace(std::span<float> values) {
  for (float& x : values) {
    float q = x;  // NaN fails both comparisons and stays NaN
    if (q < kMinProbability) q = kMinProbability;
    if (q > kMaxProbability) q = kMaxProbability;
    x = -std::log(1.0f / q - 1.0f);
  }
}

// --- LogisticLoss ---

std::string LogisticLoss::name() const {
  switch (mode_) {
    case LogisticMode::Binary:
      return "binary:logistic";
    case LogisticMode::Regression:
      return "reg:logistic";
    case LogisticMode::Raw:
      return "binary:logitraw";
  }
  LORVANE_ENSURE(false, "unknown logistic mode");
  return {};
}

void LogisticLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                            std::span<GradPair> out) const {
  // Blocks start at multiples of 8,192 rows, so every row falls in the same
  // 8-lane group of the vector kernel with and without parallelism.
  rowwise_cells(1, 1, margins, labels, weights, out, [spw = scale_pos_weight_](const RowBlock& block) {
    simd::logistic_gradient(block.margins, block.labels, block.weights, spw, block.out);
  });
}

void LogisticLoss::pred_transform(std::span<float> values) const {
  if (!raw()) simd::sigmoid_inplace(values);
}

void LogisticLoss::eval_transform(std::span<float> values) const { simd::sigmoid_inplace(values); }

void LogisticLoss::probs_to_margins(std::span<float> values) const {
  if (!raw()) clamped_logit_inplace(values);
}

void LogisticLoss::margins_to_probs(std::span<float> values) const {
  if (!raw()) simd::scalar::sigmoid_inplace(values);
}

std::vector<float> LogisticLoss::base_margins_info(const data::MetaInfo& info) const {
  if (std::fabs(scale_pos_weight_ - 1.0f) > 1e-6f) {
    // The Newton step from zero; the shared estimator passes it through the
    // sigmoid and back through the clamped logit when predictions are
    // probabilities, and leaves it as it is for raw margins. The sigmoid is the
    // scalar one, which this one value always took, so that the trained base
    // score does not move with the prediction kernels.
    return newton_step_margins(info, [this](std::span<float> values) { margins_to_probs(values); });
  }
  std::vector<float> margin{static_cast<float>(weighted_label_mean(info))};
  if (!raw()) clamped_logit_inplace(margin);
  return margin;
}

void LogisticLoss::validate_base_score(double base_score) const {
  if (raw()) return;
  if (!(base_score > 0.0 && base_score < 1.0)) refuse_base_score();
}

void LogisticLoss::validate_info(const data::MetaInfo& info) const {
  refuse_labels_if(info, [](float label) { return !is_probability_label(label); });
}

std::optional<PointwiseLoss> LogisticLoss::pointwise_loss() const {
  const double positive_factor = scale_pos_weight_;
  return PointwiseLoss([positive_factor](float margin, float label) {
    const double m = margin;
    const double y = label;
    const double factor = label == 1.0f ? positive_factor : 1.0;
    // log(1 + e^m) - y·m in a form that cannot overflow; std::max keeps a NaN
    // margin (its first operand).
    const double softplus = std::max(m, 0.0) + std::log1p(std::exp(-std::fabs(m)));
    return (softplus - y * m) * factor;
  });
}

metric::EvalMetric LogisticLoss::default_metric() const {
  return metric::EvalMetric(mode_ == LogisticMode::Regression ? metric::EvalMetric::Kind::Rmse
                                                              : metric::EvalMetric::Kind::LogLoss);
}

// --- Hinge ---

void Hinge::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                     std::span<GradPair> out) const {
  rowwise_cells(1, 1, margins, labels, weights, out, elementwise_gradient(hinge_cell));
}

void Hinge::pred_transform(std::span<float> values) const {
  for (float& x : values) x = x > 0.0f ? 1.0f : 0.0f;
}

metric::EvalMetric Hinge::default_metric() const { return metric::EvalMetric(metric::EvalMetric::Kind::Error); }

}  // namespace lorvane::objective
