// Cross-validation over caller-supplied folds.
//
// Use:
//   1. The caller fills a `CrossValidation`: parameters, dataset, folds, round
//      count, and optionally early stopping and fold-local target statistics.
//   2. `run` consumes it: it checks every fold against the dataset before
//      anything is trained, builds the metric list as training does, trains one
//      model per fold (in fold order, each with the fold's test rows as the one
//      evaluation set "test"), and summarises each metric's fold scores per
//      round as (mean, population standard deviation).
//   3. With early stopping, every metric's curve is cut after the best round of
//      the last metric's mean curve.
// The fold models are dropped; nothing but the summaries is returned. An
// optional round hook is called after every round of every fold; when it
// answers stop, the run ends with `interrupted()` once that round is done
// (summaries of shortened folds would mislead). An optional `Cancellation` is
// handed to every fold's training (checked between the chunks of its sketch
// and binning, and between rounds); once requested, the run throws
// `Cancelled`. `gblinear` is refused before any fold trains: the linear
// booster scores no evaluation sets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cancellation.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "data/target_stats.h"
#include "error.h"
#include "training/cv/fold.h"
#include "training/result.h"

namespace lorvane::training::cv {

struct CvResult {
  std::string metric;
  std::vector<std::pair<double, double>> rounds;  // (mean, standard deviation) per round
};

struct TargetStatsRequest {
  data::OrderedTargetEncoder encoder;
  std::vector<std::size_t> columns;
};

struct CrossValidation {
  const config::TrainingParams& params;
  const data::DMatrix& data;
  std::vector<Fold> folds;
  std::size_t num_boost_round = 0;
  std::optional<std::size_t> early_stopping_rounds = std::nullopt;  // at least 1 when set
  std::optional<TargetStatsRequest> target_stats = std::nullopt;
  RoundHook round_hook = {};
  Cancellation cancellation = {};

  std::vector<CvResult> run() &&;

 private:
  std::vector<CvResult> run_folds();
};

// The error of a run whose round hook stopped a fold.
LorvaneError interrupted();

// Cuts every result after the best round of the last result's mean curve,
// found with `patience` rounds of patience; `maximize` is that metric's
// direction.
void cut_at_best_round(std::vector<CvResult>& results, std::size_t patience, bool maximize);

}  // namespace lorvane::training::cv
