// `DistLoss`: the loss of the "dist:*" objectives, the negative log-likelihood of
// each row's label under the predictive distribution its margins describe.
//
// Life cycle:
//   1. `build_loss` creates it from the objective's family, gradient mode and
//      optional split direction; the direction and the seed are kept only when
//      the training run grows multi-output trees (the build options carry a split
//      seed), otherwise the loss has no split direction.
//   2. Before training the engine checks the labels (`validate_info`) and takes
//      the maximum-likelihood margins of one constant distribution
//      (`base_margins_info`); a scalar `base_score` is refused except for poisson.
//   3. Every round: `gradient` (k = 1 margin per row for poisson, 2 otherwise) and,
//      with multi-output trees, `split_gradient`, which hands the tree builder the
//      pairs of one parameter per round.
// All arithmetic is in 64-bit floats; only the outputs are rounded to 32 bits.
#pragma once

#include <cstdint>
#include <optional>

#include "objective/distributional/family.h"
#include "objective/loss.h"
#include "objective/params.h"

namespace lorvane::objective::distributional {

class DistLoss final : public Loss {
 public:
  // The stored direction byte of a loss without a split direction.
  static constexpr std::uint8_t kNoSplitDirection = 255;

  // `split_direction` absent: no reduced split gradient. `seed` drives the random
  // direction.
  DistLoss(DistFamily family, DistGradient dist_gradient, std::optional<DistSplitDirection> split_direction,
           std::uint64_t seed);

  DistFamily family() const { return family_; }
  DistGradient dist_gradient() const { return dist_gradient_; }
  std::optional<DistSplitDirection> split_direction() const { return split_direction_; }
  std::uint64_t seed() const { return seed_; }

  std::string name() const override;
  std::size_t n_outputs() const override { return param_count(family_); }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void probs_to_margins(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<SplitGradient> split_gradient(std::size_t iteration,
                                              std::span<const GradPair> pairs) const override;
  metric::EvalMetric default_metric() const override;

 private:
  DistFamily family_;
  DistGradient dist_gradient_;
  std::optional<DistSplitDirection> split_direction_;
  std::uint64_t seed_;
};

}  // namespace lorvane::objective::distributional
