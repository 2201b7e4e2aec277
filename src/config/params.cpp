#include "config/params.h"

#include "objective/factory.h"

namespace lorvane::config {

namespace {

// The Poisson loss bounds its step by default, also in the tree builders.
constexpr double kPoissonDefaultStep = 0.7;

}  // namespace

double TrainingParams::step_bound() const {
  if (max_delta_step) return max_delta_step->kind == MaxDeltaStep::Bound ? max_delta_step->bound : 0.0;
  return objective.kind() == objective::Objective::Kind::CountPoisson ? kPoissonDefaultStep : 0.0;
}

objective::LossPtr TrainingParams::loss(std::size_t n_targets) const {
  objective::LossOptions options;
  if (multi_strategy == MultiStrategy::MultiOutputTree) options.split_seed = seed;
  options.n_targets = n_targets;
  options.max_delta_step = step_bound();
  options.seed = seed;
  return objective.build_loss(options);
}

}  // namespace lorvane::config
