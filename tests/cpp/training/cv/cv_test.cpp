// Cross-validation: fold checks before training, summaries, and the early
// stopping cut.
#include "training/cv/cv.h"

#include <atomic>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "thrown.h"
#include "training/api.h"
#include "training/training_rows.h"

namespace lorvane::training::cv {
namespace {

using namespace lorvane::training::testing;

// Pins down cross-validation from both ends: the early stopping cut is fed hand-made curves, while
// the other tests run CrossValidation on small generated data. Each of those runs takes
// parameters, a matrix and a list of folds, trains the folds one after another, and returns one
// CvResult per metric with a (mean, deviation) pair per round. Invalid folds or boosters, a
// stopping hook and a raised cancellation flag all surface as exceptions, so no partial summary
// comes back. The helper here builds a result with the given means and zero deviations, since the
// cut tests vary only the means.
CvResult curve(std::vector<double> means) {
  CvResult result{"m", {}};
  for (const double mean : means) result.rounds.emplace_back(mean, 0.0);
  return result;
}

TEST(CutAtBestRound, FollowsTheLastMetricsMeanCurve) {
  // With patience 2, the last curve is best at round 1 (0.4), and rounds 2 and 3 do not beat it.
  // The scan ends there, so the 0.3 in round 4 is not reached and two rounds stay. The flat first
  // curve is cut to the same length.
  std::vector<CvResult> results{curve({9, 9, 9, 9, 9}), curve({0.5, 0.4, 0.45, 0.41, 0.3})};
  cut_at_best_round(results, 2, false);
  EXPECT_EQ(results[0].rounds.size(), 2u);
  EXPECT_EQ(results[1].rounds.size(), 2u);
  results = {curve({0.5, 0.4, 0.45, 0.41, 0.3})};
  // Patience 10 outlasts the five rounds, so the minimum 0.3 in round 4 is found and nothing is
  // removed.
  cut_at_best_round(results, 10, false);
  EXPECT_EQ(results[0].rounds.size(), 5u);
  results = {curve({0.1, 0.3, 0.2, 0.25})};
  // When maximising, 0.3 in round 1 is best. Patience never runs out, yet the rounds after the
  // best one are still dropped.
  cut_at_best_round(results, 100, true);
  EXPECT_EQ(results[0].rounds.size(), 2u);
}

TEST(CrossValidation, ChecksEveryFoldBeforeTraining) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(R"({"objective": "reg:squarederror"})");
  const std::size_t n = dtrain.n_rows();
  auto run = [&](std::vector<Fold> folds) {
    // The returned callable runs after this lambda has returned, so it must own a copy of the
    // folds; the parameters and the matrix outlive it and stay references.
    return [&, folds] { (void)CrossValidation{.params = p, .data = dtrain, .folds = folds, .num_boost_round = 1}.run(); };
  };
  EXPECT_EQ(thrown_text(run({})), "invalid parameter `folds`: no folds");
  // Fold 0 is valid here, so the message must carry the index of the failing fold, 1.
  EXPECT_EQ(thrown_text(run({{{0, 1}, {2}}, {{0}, {}}})), "invalid parameter `folds`: fold 1 has no test rows");
  // Row n is the smallest index out of bounds, because valid rows run from 0 to n - 1.
  EXPECT_EQ(thrown_text(run({{{0, n}, {2}}})),
            "invalid parameter `folds`: fold 0: training row " + std::to_string(n) + " is out of bounds for " +
                std::to_string(n) + " rows");
}

TEST(CrossValidation, SummarisesFoldsWithThePopulationDeviation) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(R"({"objective": "reg:squarederror", "base_score": 0.5})");
  std::vector<Fold> folds = Fold::k_fold(dtrain.n_rows(), 2, 3);
  const std::vector<CvResult> results =
      CrossValidation{.params = p, .data = dtrain, .folds = folds, .num_boost_round = 3}.run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].metric, "rmse");
  ASSERT_EQ(results[0].rounds.size(), 3u);
  // Each fold by hand.
  std::vector<double> last;
  // Training on the very same folds, with rows selected in fold order, is what lets the summary be
  // compared with these scores.
  for (const Fold& fold : folds) {
    const data::DMatrix train = dtrain.select_rows(fold.train);
    const data::DMatrix test = dtrain.select_rows(fold.test);
    TrainResult result = Trainer{.params = p, .dtrain = train, .num_boost_round = 3}.eval(test, "test").train();
    // One metric on one evaluation set gives one score per round, so the last entry belongs to
    // round 2.
    last.push_back(result.history.scores.back());
  }
  const double mean = (last[0] + last[1]) / 2;
  EXPECT_DOUBLE_EQ(results[0].rounds[2].first, mean);
  // For two values the population deviation is half their distance: 1.0 and 2.0 give 0.5, where
  // the sample formula would give about 0.707.
  EXPECT_DOUBLE_EQ(results[0].rounds[2].second, std::abs(last[0] - last[1]) / 2);

  // Zero rounds with early stopping on must still return an entry for the metric, with an empty
  // curve and no best round to look up.
  const std::vector<CvResult> none =
      CrossValidation{.params = p, .data = dtrain, .folds = folds, .num_boost_round = 0, .early_stopping_rounds = 2}
          .run();
  EXPECT_TRUE(none[0].rounds.empty());
}

TEST(CrossValidation, RefusesGblinearBeforeAnyFoldTrains) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(R"({"objective": "reg:squarederror", "booster": "gblinear"})");
  std::size_t rounds = 0;
  // Counts finished rounds in any fold; a count of zero shows that the refusal came before
  // training.
  const RoundHook count = [&](const RoundEval&) {
    ++rounds;
    return RoundControl::Continue;
  };
  EXPECT_EQ(thrown_text([&] {
              (void)CrossValidation{.params = p,
                                    .data = dtrain,
                                    .folds = Fold::k_fold(dtrain.n_rows(), 3, 1),
                                    .num_boost_round = 2,
                                    .round_hook = count}
                  .run();
            }),
            "invalid parameter `booster`: cross-validation does not support `gblinear`: it scores every fold's test "
            "rows after each round, and the linear booster scores no evaluation sets");
  EXPECT_EQ(rounds, 0u);
}

TEST(CrossValidation, AHookThatStopsEndsTheWholeRunAfterThatRound) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(R"({"objective": "reg:squarederror", "base_score": 0.5})");
  const std::vector<Fold> folds = Fold::k_fold(dtrain.n_rows(), 3, 4);
  auto run = [&](RoundHook hook) {
    return CrossValidation{
        .params = p, .data = dtrain, .folds = folds, .num_boost_round = 4, .round_hook = std::move(hook)}
        .run();
  };
  // Stopped in the second round of the second fold: no further round or fold.
  std::vector<std::size_t> seen;
  // Four rounds per fold make the sixth call round 1 of fold 1. The hook refers to the outer
  // vector, so its copies share one count.
  const RoundHook stop_at_sixth = [&](const RoundEval& round) {
    seen.push_back(round.iteration);
    return seen.size() == 6 ? RoundControl::Stop : RoundControl::Continue;
  };
  EXPECT_EQ(thrown_text([&] { (void)run(stop_at_sixth); }),
            "invalid parameter `on_round`: the cross-validation was interrupted; nothing is returned");
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 0, 1}));

  // A hook that never stops changes no bit of the summaries.
  const std::vector<CvResult> plain = run({});
  const std::vector<CvResult> hooked = run([](const RoundEval&) { return RoundControl::Continue; });
  ASSERT_EQ(plain.size(), hooked.size());
  // Means and deviations are compared exactly, because watching the rounds must not alter the
  // arithmetic.
  for (std::size_t m = 0; m < plain.size(); ++m) EXPECT_EQ(plain[m].rounds, hooked[m].rounds);
}

TEST(CrossValidation, ACancellationEndsTheRunAndAnIdleOneChangesNothing) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(R"({"objective": "reg:squarederror", "base_score": 0.5})");
  const std::vector<Fold> folds = Fold::k_fold(dtrain.n_rows(), 3, 1);
  std::atomic<bool> flag{false};
  // Watches the flag, which this test never clears once it is set. The idle run therefore has to
  // come before the requested one, and the last run has to come after it.
  const Cancellation cancel(flag);
  std::vector<std::size_t> seen;
  auto run = [&](std::optional<std::size_t> request_at, const Cancellation& watch) {
    return CrossValidation{.params = p,
                           .data = dtrain,
                           .folds = folds,
                           .num_boost_round = 4,
                           .round_hook = [&, request_at](const RoundEval& round) {
                             seen.push_back(round.iteration);
                             // An empty request never equals a round number, so passing nullopt
                             // leaves the flag alone.
                             if (round.iteration == request_at) flag.store(true);
                             // Continue is returned even after the flag is raised, so the run can
                             // only end through the cancellation.
                             return RoundControl::Continue;
                           },
                           .cancellation = watch}
        .run();
  };
  const std::vector<CvResult> plain = run(std::nullopt, {});
  const std::vector<CvResult> armed = run(std::nullopt, cancel);
  ASSERT_EQ(armed.size(), plain.size());
  EXPECT_EQ(armed[0].metric, plain[0].metric);
  EXPECT_EQ(armed[0].rounds, plain[0].rounds);

  // Requested in the first fold's round 1: that fold ends after it, and no
  // other fold trains.
  seen.clear();
  EXPECT_THROW((void)run(1, cancel), Cancelled);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  // Requested before: nothing trains.
  seen.clear();
  // The flag is still set from the run before, so this one is cancelled before its first round.
  EXPECT_THROW((void)run(std::nullopt, cancel), Cancelled);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace lorvane::training::cv
