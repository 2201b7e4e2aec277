// Scoring the evaluation sets after every round, early stopping, and the
// per-round hook.
//
// Life cycle, for one run:
//   1. The training body creates a `RoundReporter` holding only the hook.
//   2. A booster's trainer builds the run's `EvalPlan` once
//      (`Run::eval_plan`: the configured metrics, checked against every
//      evaluation set) and arms the reporter with `watch`.
//   3. After every round `finish_round` scores the sets, records the row in
//      the history, updates early stopping and calls the hook; it answers
//      whether training stops.
//   4. `into_result` turns the reporter and the model into the `TrainResult`,
//      setting the model's best iteration when early stopping was on.
// Everything here runs on the thread of the training body.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "data/meta.h"
#include "metric/metric.h"
#include "objective/loss.h"
#include "training/eval_set.h"
#include "training/result.h"

namespace lorvane::training {

// The metrics of `eval_metric` in order, or the loss's default metric when the
// list is empty, each built for the loss's output count.
std::vector<std::unique_ptr<metric::Metric>> configured_metrics(std::span<const metric::EvalMetric> eval_metric,
                                                                const objective::Loss& loss);

struct EvalPlan {
  std::vector<data::MetaInfo> infos;                      // one per evaluation set
  std::vector<std::unique_ptr<metric::Metric>> metrics;   // configured, then the custom metric
  std::vector<float> scratch;                             // one set's transformed margins
  std::vector<double> round_scores;                       // the current round's row
  objective::LossPtr loss;
  std::span<const EvalSet> evals;
};

// Checks the metrics against every evaluation set and returns the plan with
// empty buffers. `training_targets` is the training set's label-column count.
EvalPlan make_eval_plan(std::span<const metric::EvalMetric> eval_metric, objective::LossPtr loss,
                        std::size_t training_targets, std::span<const EvalSet> evals,
                        std::unique_ptr<metric::Metric> custom_metric);

class RoundReporter {
 public:
  enum class Direction : std::uint8_t { Minimize, Maximize, Off };

  explicit RoundReporter(RoundHook hook = {}) : round_hook_(std::move(hook)) {}

  // Arms the reporter at the start of the round loop; `start_round` is the
  // number of rounds already in the model.
  void watch(EvalPlan plan, std::size_t early_stopping_rounds, std::size_t start_round);

  // Scores round `round` from each evaluation set's margins (rows × k) and
  // returns true when training stops after it.
  bool finish_round(std::size_t round, std::span<const std::vector<float>> eval_margins);

  // Only calls the hook (rounds without evaluation, as in the linear booster).
  bool report_unscored(std::size_t round);

  TrainResult into_result(model::BoostedModel model) &&;

  const EvalHistory& history() const { return history_; }
  Direction direction() const { return direction_; }
  std::size_t best_iteration() const { return best_iteration_; }
  double best_score() const { return best_score_; }

 private:
  EvalHistory history_;
  std::optional<EvalPlan> plan_;
  std::size_t early_stopping_rounds_ = 0;
  double best_score_ = std::numeric_limits<double>::infinity();
  std::size_t best_iteration_ = 0;
  std::size_t rounds_without_improvement_ = 0;
  Direction direction_ = Direction::Off;
  RoundHook round_hook_;
};

}  // namespace lorvane::training
