// Budget mode: training from a single knob, `budget` in (0, 5), which sets
// the learning rate, the patience and the round limit; the tree shape is left
// to the budget-mode tree builder.
//
// `train_with_budget`, in order:
//   1. checks the configuration, the parameters (every tuning setting must stay
//      at its default), the data and the objective (one output, a pointwise
//      loss);
//   2. starts a model from the intercepts and bins the data once;
//   3. each round grows one tree with the budget-mode builder (given a
//      loss-reduction target while recent trees have not been stopped by it),
//      adds its leaves to the margins, rescores the training loss and the
//      tree's fold stability, and stops on the first of five conditions
//      (`BudgetStop`).
// Every tree has weight 1: the learning rate is inside its leaf values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "tree/builder/budget/grow.h"

namespace lorvane::training::budget {

inline constexpr double kBudgetLimit = 5.0;

struct BudgetConfig {
  double budget = 1.0;
  std::optional<std::size_t> iteration_limit;
  std::optional<std::size_t> stopping_rounds;

  void validate() const;
  double learning_rate() const;
  std::size_t patience() const;
  std::size_t effective_iteration_limit() const;
};

enum class BudgetStop : std::uint8_t { NoSplit, WeakTrees, NoImprovement, RoundLimit, NonFiniteLoss };

struct BudgetResult {
  model::BoostedModel model;
  double learning_rate = 0.0;
  BudgetStop stop_reason = BudgetStop::RoundLimit;
};

// Refuses every setting budget mode derives itself (all but the objective,
// `base_score`, `max_bin`, `nthread` and, for count:poisson, `max_delta_step`).
void reject_tuned_params(const config::TrainingParams& params);

// How well a grown tree's splits hold across the builder's folds: the largest
// stability-weighted ratio, or (weighted) their clamped weighted mean.
double tree_generalization(std::span<const tree::builder::budget::ChildRecord> records, bool weighted);

BudgetResult train_with_budget(const config::TrainingParams& params, const data::DMatrix& dtrain,
                               const BudgetConfig& config);

}  // namespace lorvane::training::budget
