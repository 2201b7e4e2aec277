// "reg:absoluteerror": the absolute error, one output per label column, so that
// one model fits several targets at once.
//
// The absolute loss has no usable second derivative, so every gradient call
// first measures a per-output residual scale s and then differentiates the
// smooth loss s²·(sqrt(1 + (d/s)²) - 1); the hessian is the secant grad / d.
//
// Life cycle: `build_loss` creates it with max(n_targets, 1) outputs; the engine
// checks the label columns, takes the initial margins (a Newton step from the
// column means), then asks for gradients every round. Immutable and shared by
// every pool thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "objective/loss.h"

namespace lorvane::objective {

class AbsoluteError final : public Loss {
 public:
  // `n_targets` >= 1 label columns, and as many outputs.
  explicit AbsoluteError(std::size_t n_targets);

  std::string name() const override { return "reg:absoluteerror"; }
  std::size_t n_outputs() const override { return n_targets_; }
  // `labels` holds n_targets labels per row, row-major.
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float>) const override {}
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // Refuses data whose label columns (1 without labels) differ from n_targets.
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::size_t n_targets_;
};

// The residual scale s_j of each of `k` outputs: the square of the weighted mean
// of sqrt|m - y| over the rows (64-bit sums in row order), or 0 when the weights
// sum to nearly 0 or the margins are too short. `labels_per_row` is k when every
// output has its own label column and 1 when all outputs share the row's label.
// Shared by the absolute and the quantile losses.
std::vector<float> residual_scales(std::size_t k, std::size_t labels_per_row, std::span<const float> margins,
                                   std::span<const float> labels, Weights weights);

}  // namespace lorvane::objective
