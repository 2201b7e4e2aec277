#include "objective/multiclass.h"

#include <cmath>

#include "error.h"
#include "simd/kernels.h"
#include "simd/scalar.h"

namespace lorvane::objective {

void Softmax::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                       std::span<GradPair> out) const {
  const std::size_t k = num_class_;
  // Each block is one kernel call; the kernel picks its 8-lane form for 2 and 4
  // classes and counts its lane groups from the block's first row.
  rowwise_cells(k, 1, margins, labels, weights, out, [k](const RowBlock& block) {
    simd::short_softmax_gradient(block.margins, block.labels, block.weights, block.out, k);
  });
}

void Softmax::pred_transform(std::span<float> values) const { simd::short_softmax_rows(values, num_class_); }

std::vector<float> Softmax::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = num_class_;
  if (k == 0) return {};
  const std::span<const float> labels = info.labels.value_or(std::span<const float>());
  if (info.weights) LORVANE_ENSURE(info.weights->size() >= labels.size(), "one weight per label");

  // Class totals in 64 bits: 32-bit counts stop growing at 2^24 rows.
  std::vector<double> counts(k, 0.0);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::uint64_t c = simd::scalar::label_class(labels[i]);
    if (c >= k) continue;
    counts[c] += info.weights ? static_cast<double>((*info.weights)[i]) : 1.0;
  }
  double total = -0.0;
  if (info.weights) {
    for (const float w : *info.weights) total += static_cast<double>(w);
  } else {
    total = static_cast<double>(static_cast<float>(labels.size()));
  }
  const double inverse_total = 1.0 / total;

  // Centred log frequencies; a class that never occurs gets ln(1e-6) before centring.
  std::vector<float> margins(k);
  const float classes = static_cast<float>(k);
  float mean = -0.0f;
  for (std::size_t c = 0; c < k; ++c) {
    const float frequency = static_cast<float>(counts[c] * inverse_total);
    margins[c] = std::log(frequency + 1e-6f);
    mean += margins[c] / classes;
  }
  for (float& m : margins) m = m - mean;
  return margins;
}

void Softmax::validate_info(const data::MetaInfo& info) const {
  const float classes = static_cast<float>(num_class_);
  // The difference test also refuses NaN and the infinities.
  refuse_labels_if(info, [classes](float y) { return y >= classes || y < 0.0f || y - std::trunc(y) != 0.0f; });
}

metric::EvalMetric Softmax::default_metric() const { return metric::EvalMetric(metric::EvalMetric::Kind::MLogLoss); }

}  // namespace lorvane::objective
