// "reg:quantileerror" and "reg:expectileerror": one output per level.
//
// `Quantile` smooths the pinball loss with a per-level residual scale measured
// on every gradient call (tanh step, secant hessian); its predictions are sorted
// within a row so that they never cross. `Expectile` is the asymmetric squared
// loss over a monotone parameterisation: output 0 is the lowest expectile and
// each further output adds softplus(margin) + 1e-6, so a row's predictions are
// strictly increasing.
//
// Life cycle: `build_loss` creates one from the validated levels (never for a
// label matrix); the engine checks that labels have one column, takes the
// initial margins (empirical quantiles, or a corrected mean made monotone), then
// asks for gradients every round and for the transform when it evaluates and
// predicts. Immutable and shared by every pool thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "objective/loss.h"

namespace lorvane::objective {

// Row indices ordered by label, ascending; equal labels keep row order.
std::vector<std::size_t> stable_order(std::span<const float> labels);

class Quantile final : public Loss {
 public:
  // The levels as validated (`Quantiles`): non-empty, in [0, 1], non-decreasing.
  explicit Quantile(std::vector<double> levels);

  const std::vector<double>& levels() const { return levels_; }

  std::string name() const override { return "reg:quantileerror"; }
  std::size_t n_outputs() const override { return alphas_.size(); }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Sorts each row of outputs ascending.
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // Intercepts are written as they are: unsorted.
  void margins_to_probs(std::span<float>) const override {}
  // Refuses a label matrix.
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::vector<double> levels_;
  std::vector<float> alphas_;
};

class Expectile final : public Loss {
 public:
  // The levels as validated (`Expectiles`): non-empty, in [0, 1], non-decreasing.
  explicit Expectile(std::vector<double> levels);

  const std::vector<double>& levels() const { return levels_; }

  std::string name() const override { return "reg:expectileerror"; }
  std::size_t n_outputs() const override { return alphas_.size(); }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // The monotone transform of each row.
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // The inverse monotone transform, treating the whole slice as one row.
  void probs_to_margins(std::span<float> values) const override;
  // Refuses a label matrix.
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::vector<double> levels_;
  std::vector<float> alphas_;
};

// The monotone transform of rows of `k` values in place: v_k <- v_(k-1) +
// softplus(v_k) + 1e-6; trailing values past the last whole row are left alone.
void monotone_transform(std::span<float> values, std::size_t k);
// Its inverse over one row holding the whole slice.
void inverse_monotone_transform(std::span<float> values);

}  // namespace lorvane::objective
