// `MultiTarget`: trains a one-label loss on a label matrix, one output per
// target, every (row, target) cell computed by the inner loss's own rule with
// its label and its row's weight.
//
// Life cycle: `build_loss` wraps squared error, pseudo-Huber and the logistic
// losses of "reg:logistic" and "binary:logistic" in one when the data has two or
// more targets; the wrapper owns its inner loss alone. The engine then calls it
// like any loss; the wrapper flattens the matrix into one long column of cells
// and forwards. Immutable and shared by every pool thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "objective/loss.h"

namespace lorvane::objective {

class MultiTarget final : public Loss {
 public:
  // `n_targets` >= 2.
  MultiTarget(std::unique_ptr<const Loss> inner, std::size_t n_targets);

  const Loss& inner() const { return *inner_; }

  std::string name() const override { return inner_->name(); }
  std::size_t n_outputs() const override { return n_targets_; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        const data::GroupInfo* groups, std::span<GradPair> out) const override;
  void gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  void gradient_info_at(std::span<const float> margins, const data::MetaInfo& info, std::span<GradPair> out,
                        std::size_t iteration) const override;
  bool const_hess() const override { return inner_->const_hess(); }
  void pred_transform(std::span<float> values) const override { inner_->pred_transform(values); }
  // One estimate per target, each from its own label column.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override { inner_->eval_transform(values); }
  void probs_to_margins(std::span<float> values) const override { inner_->probs_to_margins(values); }
  void validate_base_score(double base_score) const override { inner_->validate_base_score(base_score); }
  void margins_to_probs(std::span<float> values) const override { inner_->margins_to_probs(values); }
  // Refuses other than n_targets label columns, then lets the inner loss check
  // the cells.
  void validate_info(const data::MetaInfo& info) const override;
  bool requires_labels() const override { return inner_->requires_labels(); }
  metric::EvalMetric default_metric() const override { return inner_->default_metric(); }

 private:
  std::unique_ptr<const Loss> inner_;
  std::size_t n_targets_;
};

}  // namespace lorvane::objective
