// `CustomLoss`: the loss of a user-supplied objective, whose gradients (and
// optionally output transform and split gradient) come from functions handed in
// by the Python layer.
//
// Life cycle: the Python layer builds one for the `obj` argument of `train` and
// places it in the objective; `build_loss` hands out that same object however
// many targets the data has. The functions are called on the calling thread,
// once per operation, and must be callable from any thread; they cannot report
// errors through the core (a failing gradient function leaves the buffer in a
// defined state itself).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "objective/loss.h"

namespace lorvane::objective {

class CustomLoss final : public Loss {
 public:
  // Receives the margins (rows x n_outputs), the labels as the data holds them
  // (empty when there are none), the row weights or none, and the output buffer,
  // every cell of which it must write.
  using GradientFunction = std::function<void(std::span<const float> margins, std::span<const float> labels,
                                              Weights weights, std::span<GradPair> out)>;
  using TransformFunction = std::function<void(std::span<float> values)>;
  using SplitGradientFunction =
      std::function<std::optional<SplitGradient>(std::size_t iteration, std::span<const GradPair> pairs)>;

  CustomLoss(std::string name, metric::EvalMetric default_metric, GradientFunction gradient,
             std::size_t n_outputs, std::optional<TransformFunction> pred_transform,
             std::optional<SplitGradientFunction> split_gradient, float base_margin);

  std::string name() const override { return name_; }
  std::size_t n_outputs() const override { return n_outputs_; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        const data::GroupInfo* groups, std::span<GradPair> out) const override;
  void gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  void gradient_info_at(std::span<const float> margins, const data::MetaInfo& info, std::span<GradPair> out,
                        std::size_t iteration) const override;
  // The transform function, or the identity without one.
  void pred_transform(std::span<float> values) const override;
  // n_outputs copies of the base margin.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // Accepts one label per row or one per output, and data without labels.
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<SplitGradient> split_gradient(std::size_t iteration,
                                              std::span<const GradPair> pairs) const override;
  metric::EvalMetric default_metric() const override { return default_metric_; }

 private:
  std::string name_;
  metric::EvalMetric default_metric_;
  GradientFunction gradient_;
  std::size_t n_outputs_;
  std::optional<TransformFunction> pred_transform_;
  std::optional<SplitGradientFunction> split_gradient_;
  float base_margin_;
};

}  // namespace lorvane::objective
