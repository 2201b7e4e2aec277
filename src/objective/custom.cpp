/*
 * Adapts a set of stored callables to the `Loss` interface. Each gradient entry point ends in a
 * single call of the same stored function, and they differ only in where labels and weights come
 * from. The two optional callables are tested before use, so a missing one means unchanged
 * predictions or no split gradient. The methods are const and take no lock.
 */
#include "objective/custom.h"

#include "error.h"
#include "text.h"

namespace lorvane::objective {

CustomLoss::CustomLoss(std::string name, metric::EvalMetric default_metric, GradientFunction gradient,
                       std::size_t n_outputs, std::optional<TransformFunction> pred_transform,
                       std::optional<SplitGradientFunction> split_gradient, float base_margin)
    : name_(std::move(name)),
      default_metric_(std::move(default_metric)),
      gradient_(std::move(gradient)),
      n_outputs_(n_outputs),
      pred_transform_(std::move(pred_transform)),
      split_gradient_(std::move(split_gradient)),
      base_margin_(base_margin) {
  // Tests the member, since the parameter of the same purpose has already been moved from.
  LORVANE_ENSURE(static_cast<bool>(gradient_), "a custom objective has a gradient function");
}

void CustomLoss::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                          std::span<GradPair> out) const {
  gradient_(margins, labels, weights, out);
}

// The group layout is dropped here, so the user's function never sees group boundaries.
void CustomLoss::gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                                  const data::GroupInfo*, std::span<GradPair> out) const {
  gradient_(margins, labels, weights, out);
}

void CustomLoss::gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                               std::span<GradPair> out) const {
  // The labels go as the data holds them (a label matrix too), with row weights.
  gradient_(margins, info.labels.value_or(std::span<const float>()), info.weights, out);
}

// The iteration number is dropped too; only `split_gradient` passes it on.
void CustomLoss::gradient_info_at(std::span<const float> margins, const data::MetaInfo& info,
                                  std::span<GradPair> out, std::size_t) const {
  gradient_info(margins, info, out);
}

void CustomLoss::pred_transform(std::span<float> values) const {
  if (pred_transform_) (*pred_transform_)(values);
}

// Nothing is estimated from the labels: every output starts at the constant given at construction.
std::vector<float> CustomLoss::base_margins_info(const data::MetaInfo&) const {
  return std::vector<float>(n_outputs_, base_margin_);
}

void CustomLoss::validate_info(const data::MetaInfo& info) const {
  if (!info.labels) return;
  // With 3 outputs, 1 or 3 label columns pass and 2 are refused; label values are not checked.
  if (info.n_targets != 1 && info.n_targets != n_outputs_) {
    throw LorvaneError::invalid_data(
        "labels", format("a {}-column label matrix, but custom objective `{}` has {} outputs (one label per row or "
                         "per output expected)",
                         info.n_targets, name_, n_outputs_));
  }
}

// An empty result can also come from the user's function itself.
std::optional<SplitGradient> CustomLoss::split_gradient(std::size_t iteration,
                                                        std::span<const GradPair> pairs) const {
  if (!split_gradient_) return std::nullopt;
  return (*split_gradient_)(iteration, pairs);
}

}  // namespace lorvane::objective
