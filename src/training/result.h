// What a training run reports: the per-round hook's view of a round
// (`RoundEval`, answered with `RoundControl`), the evaluation history and the
// final `TrainResult`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/model.h"

namespace lorvane::training {

// The names and scores of every scored round. A row holds datasets × metrics
// scores, evaluation-set-major (all metrics of the first set, then the next).
struct EvalHistory {
  std::vector<std::string> datasets;
  std::vector<std::string> metrics;
  std::vector<double> scores;   // one row per scored round
  std::size_t start_round = 0;  // rounds already in the model when the run began

  std::size_t row_width() const { return datasets.size() * metrics.size(); }
  std::size_t rows() const { return row_width() == 0 ? 0 : scores.size() / row_width(); }
};

// One finished round as the hook sees it, borrowed for the call only.
struct RoundEval {
  std::span<const double> scores;  // this round's row; empty without evaluation sets
  std::size_t iteration = 0;       // counted from the start of the model
  const EvalHistory* names = nullptr;  // labels of `scores`; null when they are empty
};

enum class RoundControl : std::uint8_t { Continue, Stop };

// Called after every round on the thread that runs the training body; never
// concurrently with itself.
using RoundHook = std::function<RoundControl(const RoundEval&)>;

// `hook` (none: always continue) as a hook that also sets `stopped` when it
// answers Stop, for callers that must tell a stopped run from a finished one.
inline RoundHook watched(const RoundHook& hook, bool& stopped) {
  return [&hook, &stopped](const RoundEval& round) {
    const RoundControl answer = hook ? hook(round) : RoundControl::Continue;
    if (answer == RoundControl::Stop) stopped = true;
    return answer;
  };
}

struct TrainResult {
  model::BoostedModel model;
  EvalHistory history;
  // The watched score of the best round; only with early stopping and scores.
  std::optional<double> best_score;
};

}  // namespace lorvane::training
