/*
 * Trains one model per fold and reduces the test scores to a mean and a standard deviation per
 * metric and round. `run` opens the thread pool and hands over to `run_folds`, which checks all
 * folds before training the first, collects the scores by metric and round, and averages them once
 * the last fold is done. Early stopping acts on the averaged curves at the end, so it shortens the
 * results and not the trainings.
 */
#include "training/cv/cv.h"

#include <cmath>
#include <limits>
#include <memory>

#include "error.h"
#include "parallel.h"
#include "text.h"
#include "training/api.h"
#include "training/eval.h"

namespace lorvane::training::cv {

namespace {

void check_rows(const data::DMatrix& data, std::size_t fold, std::string_view list_name,
                const std::vector<std::size_t>& rows) {
  if (rows.empty())
    throw LorvaneError::invalid_parameter("folds", format("fold {} has no {} rows", fold, list_name));
  // The bounds are checked before the group sizes are asked for, since that call takes the same
  // row numbers.
  for (const std::size_t row : rows)
    if (row >= data.n_rows())
      throw LorvaneError::invalid_parameter(
          "folds", format("fold {}: {} row {} is out of bounds for {} rows", fold, list_name, row, data.n_rows()));
  const std::optional<data::SelectedGroupSizes> groups = data.selected_group_sizes(rows);
  if (groups && groups->refused())
    throw LorvaneError::invalid_parameter("folds", format("fold {}: its {} rows {}", fold, list_name, groups->refusal));
}

}  // namespace

// Builds the error without throwing it; the caller throws, which discards the scores of folds
// already finished.
LorvaneError interrupted() {
  return LorvaneError::invalid_parameter("on_round", "the cross-validation was interrupted; nothing is returned");
}

// The last metric alone picks the round, and all metrics are cut to it. Minimizing 0.50, 0.40,
// 0.45, 0.41 with patience 2 stops at the fourth value and keeps two rounds. A tie does not count
// as better, so the earliest best round wins. If every mean is NaN, one round is kept.
void cut_at_best_round(std::vector<CvResult>& results, std::size_t patience, bool maximize) {
  if (results.empty() || results.back().rounds.empty()) return;
  const auto& curve = results.back().rounds;
  double best = maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  std::size_t best_round = 0;
  std::size_t waited = 0;
  for (std::size_t r = 0; r < curve.size(); ++r) {
    const double mean = curve[r].first;
    // A NaN mean compares false both ways, so it never counts as better.
    if (maximize ? mean > best : mean < best) {
      best = mean;
      best_round = r;
      waited = 0;
    } else if (++waited >= patience) {
      break;
    }
  }
  for (CvResult& result : results)
    if (result.rounds.size() > best_round + 1) result.rounds.resize(best_round + 1);
}

std::vector<CvResult> CrossValidation::run() && {
  // Every step (the folds' rows, their encodings, the trainings) runs in the
  // call's pool; with `nthread` 1, on this thread alone.
  return parallel::with_threads(static_cast<int>(params.nthread), [&] { return run_folds(); });
}

std::vector<CvResult> CrossValidation::run_folds() {
  if (folds.empty()) throw LorvaneError::invalid_parameter("folds", "no folds");
  for (std::size_t f = 0; f < folds.size(); ++f) {
    check_rows(data, f, "training", folds[f].train);
    check_rows(data, f, "test", folds[f].test);
  }
  if (params.booster.is(config::BoosterType::Gblinear))
    throw LorvaneError::invalid_parameter(
        "booster", "cross-validation does not support `gblinear`: it scores every fold's test rows after each round, "
                   "and the linear booster scores no evaluation sets");

  const objective::LossPtr loss = params.loss(data.n_targets());
  const std::vector<std::unique_ptr<metric::Metric>> metrics = configured_metrics(params.eval_metric, *loss);
  // Taken from the last metric because `cut_at_best_round` reads the last curve.
  const bool maximize = metrics.back()->maximize();

  // scores[m][r]: the fold scores of metric m in round r, in fold order.
  std::vector<std::vector<std::vector<double>>> scores(metrics.size());
  for (Fold& fold : folds) {
    cancellation.check();
    data::DMatrix train_rows = data.select_rows(fold.train);
    cancellation.check();
    data::DMatrix test_rows = data.select_rows(fold.test);
    cancellation.check();
    if (target_stats) {
      // The encoder is fitted on the training rows alone and then applied to the test rows, so
      // test labels do not reach the encoding they are scored with.
      data::TargetStatsFit fit = target_stats->encoder.fit_transform(train_rows, target_stats->columns);
      test_rows = fit.fitted.transform(test_rows);
      train_rows = std::move(fit.encoded);
    }
    bool stopped = false;
    TrainResult result = Trainer{.params = params, .dtrain = train_rows, .num_boost_round = num_boost_round}
                             .eval(test_rows, "test")
                             .on_round(watched(round_hook, stopped))
                             .cancel_on(cancellation)
                             .train();
    // An interrupted training still returns a result, so the flag has to be tested before its
    // history is used.
    if (stopped) throw interrupted();
    const EvalHistory& history = result.history;
    const std::size_t width = history.row_width();
    const std::size_t rounds = history.rows();
    const std::size_t kept = std::min(metrics.size(), width);
    for (std::size_t r = 0; r < rounds; ++r)
      for (std::size_t m = 0; m < kept; ++m) {
        if (scores[m].size() <= r) scores[m].resize(r + 1);
        // The history is one flat array, a row per round: with a width of 3, metric 1 of round 2
        // is at index 7. Rounds arrive in ascending order, so each list that the resize adds gets
        // a score at once and none stays empty.
        scores[m][r].push_back(history.scores[r * width + m]);
      }
  }

  std::vector<CvResult> results(metrics.size());
  for (std::size_t m = 0; m < metrics.size(); ++m) {
    results[m].metric = metrics[m]->name();
    results[m].rounds.reserve(scores[m].size());
    for (const std::vector<double>& round : scores[m]) {
      // Counts the folds that reached this round, which may be fewer than all of them. Dividing by
      // this count gives the population deviation: scores 0.2 and 0.4 yield mean 0.3 and deviation
      // 0.1.
      const auto n = static_cast<double>(round.size());
      double sum = -0.0;
      for (const double score : round) sum += score;
      const double mean = sum / n;
      double squares = -0.0;
      for (const double score : round) squares += (score - mean) * (score - mean);
      results[m].rounds.emplace_back(mean, std::sqrt(squares / n));
    }
  }
  if (early_stopping_rounds) cut_at_best_round(results, *early_stopping_rounds, maximize);
  return results;
}

}  // namespace lorvane::training::cv
