/*
 * Scores the evaluation sets after each training round and decides whether training goes on.
 * make_eval_plan does every compatibility check before the first round, so finish_round can score
 * without checking shapes again. The history is one flat array with one row per round: evaluation
 * sets on the outside, metrics on the inside. The last cell of a row, the last metric on the last
 * set, is the one score that drives early stopping, in watch, finish_round and into_result alike.
 * watch must run before finish_round for anything to be scored, and into_result consumes the
 * reporter.
 */
#include "training/eval.h"

#include <algorithm>
#include <utility>

#include "error.h"
#include "text.h"

namespace lorvane::training {

std::vector<std::unique_ptr<metric::Metric>> configured_metrics(std::span<const metric::EvalMetric> eval_metric,
                                                                const objective::Loss& loss) {
  const std::size_t k = loss.n_outputs();
  std::vector<std::unique_ptr<metric::Metric>> metrics;
  if (eval_metric.empty()) {
    metrics.push_back(loss.default_metric().build(k));
    return metrics;
  }
  metrics.reserve(eval_metric.size());
  for (const metric::EvalMetric& spec : eval_metric) metrics.push_back(spec.build(k));
  return metrics;
}

EvalPlan make_eval_plan(std::span<const metric::EvalMetric> eval_metric, objective::LossPtr loss,
                        std::size_t training_targets, std::span<const EvalSet> evals,
                        std::unique_ptr<metric::Metric> custom_metric) {
  const std::size_t k = loss->n_outputs();
  EvalPlan plan;
  plan.metrics = configured_metrics(eval_metric, *loss);
  // Appended last on purpose: when present, the custom metric fills the final cell of each row, so
  // it sets the direction in watch and decides early stopping.
  if (custom_metric) plan.metrics.push_back(std::move(custom_metric));

  if (training_targets > 1) {
    for (const auto& metric : plan.metrics) {
      if (!metric->supports_label_matrix()) {
        throw LorvaneError::invalid_parameter(
            "eval_metric", format("metric `{}` does not support multi-target labels", metric->name()));
      }
    }
  }

  plan.infos.reserve(evals.size());
  // infos runs parallel to evals, and finish_round relies on the shared index. Each set's data
  // pointer must be non-null here.
  for (const EvalSet& set : evals) plan.infos.push_back(set.data->info());

  for (std::size_t i = 0; i < evals.size(); ++i) {
    const data::MetaInfo& info = plan.infos[i];
    const std::string& name = evals[i].name;
    for (const auto& metric : plan.metrics) {
      try {
        metric->validate_info(info);
      } catch (LorvaneError& error) {
        throw std::move(error).in_dataset(name);
      }
      // A metric that reports a width must read exactly the model's k outputs. Otherwise k only
      // has to divide evenly among the label columns.
      if (const std::optional<std::size_t> width = metric->prediction_width(info)) {
        if (*width != k) {
          throw LorvaneError::invalid_parameter(
              "eval_metric", format("metric `{}` reads {} prediction(s) per row of dataset `{}`, but the model has "
                                    "{} outputs",
                                    metric->name(), *width, name, k));
        }
      } else {
        // The floor of 1 keeps the modulo below from dividing by zero. With k = 6, 3 label columns
        // pass, while 4 leave a remainder of 2 and throw.
        const std::size_t columns = info.labels ? std::max<std::size_t>(info.n_targets, 1) : 1;
        if (k % columns != 0) {
          throw LorvaneError::invalid_parameter(
              "eval_metric", format("metric `{}` needs a whole number of the model's {} outputs per label column of "
                                    "dataset `{}` ({} columns)",
                                    metric->name(), k, name, columns));
        }
      }
    }
  }
  plan.loss = std::move(loss);
  // Only a span is kept, so the caller's EvalSet array must outlive the plan.
  plan.evals = evals;
  return plan;
}

void RoundReporter::watch(EvalPlan plan, std::size_t early_stopping_rounds, std::size_t start_round) {
  early_stopping_rounds_ = early_stopping_rounds;
  if (early_stopping_rounds == 0) {
    direction_ = Direction::Off;
  } else if (!plan.metrics.empty() && plan.metrics.back()->maximize()) {
    direction_ = Direction::Maximize;
    best_score_ = -std::numeric_limits<double>::infinity();
  } else {
    direction_ = Direction::Minimize;
    best_score_ = std::numeric_limits<double>::infinity();
  }
  // If no score ever improves, for instance because all are NaN, the best iteration stays at this
  // first round.
  best_iteration_ = start_round;
  rounds_without_improvement_ = 0;
  // Without evaluation sets no plan is stored, and finish_round on a fresh reporter falls back to
  // the hook alone.
  if (plan.evals.empty()) return;
  history_.datasets.clear();
  for (const EvalSet& set : plan.evals) history_.datasets.push_back(set.name);
  history_.metrics.clear();
  for (const auto& metric : plan.metrics) history_.metrics.push_back(metric->name());
  history_.scores.clear();
  history_.start_round = start_round;
  plan_ = std::move(plan);
}

bool RoundReporter::report_unscored(std::size_t round) {
  if (!round_hook_) return false;
  return round_hook_(RoundEval{{}, round, nullptr}) == RoundControl::Stop;
}

bool RoundReporter::finish_round(std::size_t round, std::span<const std::vector<float>> eval_margins) {
  if (!plan_) return report_unscored(round);
  EvalPlan& plan = *plan_;
  LORVANE_ENSURE(eval_margins.size() == plan.evals.size(), "one margin list per evaluation set");

  plan.round_scores.clear();
  for (std::size_t i = 0; i < plan.evals.size(); ++i) {
    // The transform works in place, so it gets a copy; the caller's raw margins stay untouched.
    plan.scratch.assign(eval_margins[i].begin(), eval_margins[i].end());
    plan.loss->eval_transform(plan.scratch);
    for (const auto& metric : plan.metrics) plan.round_scores.push_back(metric->eval_info(plan.scratch, plan.infos[i]));
  }
  // Appended before the stopping test, so the round that ends training still has its row in the
  // history.
  history_.scores.insert(history_.scores.end(), plan.round_scores.begin(), plan.round_scores.end());

  bool stop = false;
  if (direction_ != Direction::Off && !plan.round_scores.empty()) {
    const double x = plan.round_scores.back();
    // A NaN is never better.
    const bool better = direction_ == Direction::Minimize ? x < best_score_ : x > best_score_;
    if (better) {
      best_score_ = x;
      best_iteration_ = round;
      rounds_without_improvement_ = 0;
    } else {
      ++rounds_without_improvement_;
      // The comparison is strict, so a tie counts as no improvement. With a limit of 3 and the
      // best score at round 10, rounds 11, 12 and 13 raise the count to 3 and training stops after
      // 13.
      stop = rounds_without_improvement_ >= early_stopping_rounds_;
    }
  }

  if (round_hook_) {
    const std::size_t width = history_.row_width();
    const std::size_t rows = history_.rows();
    RoundEval report{{}, round, nullptr};
    if (rows > 0) {
      // The span points into the history's last row, and a later append may reallocate it, so a
      // hook must copy scores it wants to keep.
      report.scores = std::span<const double>(history_.scores).subspan((rows - 1) * width, width);
      report.iteration = rows - 1 + history_.start_round;
      report.names = &history_;
    }
    // The hook can request a stop but cannot cancel one that early stopping has already decided.
    if (round_hook_(report) == RoundControl::Stop) stop = true;
  }
  return stop;
}

TrainResult RoundReporter::into_result(model::BoostedModel model) && {
  std::optional<double> best_score;
  if (direction_ != Direction::Off && !history_.scores.empty()) {
    const std::size_t b = best_iteration_;
    const std::size_t width = history_.row_width();
    if (b >= history_.start_round && width > 0 && b - history_.start_round < history_.rows()) {
      // Picks the score that drove early stopping. With start_round 10, best iteration 12 and
      // width 6, this is row 2, cell 2 * 6 + 5 = 17.
      best_score = history_.scores[(b - history_.start_round) * width + width - 1];
    }
    if (model.shrinkage) {
      const std::size_t per_iteration = model.trees_per_iteration();
      // 20 trees at 2 per iteration make 10 rounds; a best iteration of 6 then cuts the model to
      // its first 7.
      const std::size_t rounds = per_iteration == 0 ? 0 : model.num_trees() / per_iteration;
      if (b + 1 < rounds) {
        const model::Shrinkage record = *model.shrinkage;
        model = model::BoostedModel::shrunk_prefix(model, record, b + 1);
      }
    }
    // Set after the possible replacement above, which would otherwise overwrite it.
    model.best_iteration = b;
  }
  plan_.reset();
  round_hook_ = nullptr;
  return TrainResult{std::move(model), std::move(history_), best_score};
}

}  // namespace lorvane::training
