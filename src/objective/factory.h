// The build options of `Objective::build_loss`, which turns an objective into
// its working `Loss` (declared with `Objective` in objective.h).
//
// The training parameters fill the options once per training run; prediction
// transforms and model checks pass no split seed and seed 0. A label matrix of
// two or more targets is handled here: the elementwise regression and logistic
// losses are wrapped in `MultiTarget`, the absolute error and a user-supplied
// loss read it themselves, every other objective is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "objective/objective.h"

namespace lorvane::objective {

struct LossOptions {
  // The training seed, present only when training grows multi-output trees; read
  // by the distributional loss.
  std::optional<std::uint64_t> split_seed;
  // Label columns of the training data.
  std::size_t n_targets = 1;
  // The Poisson loss's hessian shift (the training parameters resolve the unset
  // and the explicitly unbounded cases).
  double max_delta_step = 0.0;
  // The training seed, read by the XE-NDCG loss.
  std::uint64_t seed = 0;
};

}  // namespace lorvane::objective
