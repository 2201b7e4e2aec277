// `Trainer`: round counts, hooks, continuation, the run-level refusals, and
// the mended output-count faults of user-supplied objectives.
#include "training/api.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metric/custom.h"
#include "model/predict.h"
#include "objective/custom.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;

// Flat margin values, so that two models can be compared with exact float equality.
std::vector<float> margins_of(const model::BoostedModel& model, const data::DMatrix& data) {
  return model::predict_margin(model, data, model::Iterations::default_range()).values;
}

// The fixed `base_score` of 0.5 keeps the intercept from being estimated from the labels, so tests
// can expect exactly 0.5 and tell it from an estimated one.
const char* const kSquared = R"({"objective": "reg:squarederror", "max_depth": 3, "eta": 0.3, "base_score": 0.5})";

TEST(Trainer, ZeroRoundsKeepTheModelAndScoreNothing) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(kSquared);
  // The evaluation set is registered although no round runs: its name must still reach the
  // history, while the scores and the best score stay empty.
  TrainResult result = Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 0}.eval(dtrain, "train").train();
  EXPECT_EQ(result.model.num_trees(), 0u);
  EXPECT_EQ(result.model.base_score, std::vector<float>{0.5f});
  EXPECT_TRUE(result.history.scores.empty());
  EXPECT_EQ(result.history.datasets, std::vector<std::string>{"train"});
  EXPECT_FALSE(result.best_score);
}

TEST(Trainer, HookSeesEveryRoundAndCanStop) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(kSquared);
  std::vector<std::size_t> seen;
  std::vector<std::size_t> widths;
  // With no evaluation set added, the hook still runs each round but gets an empty score list and
  // a null `names`, so a hook must not dereference `names` unconditionally.
  TrainResult result = Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 5}
                           .on_round([&](const RoundEval& report) {
                             seen.push_back(report.iteration);
                             widths.push_back(report.scores.size());
                             EXPECT_EQ(report.names, nullptr);
                             // Stop is returned from the second call, when that round's tree is
                             // already part of the model. The run therefore ends with 2 trees out
                             // of the 5 asked for, not 1.
                             return seen.size() == 2 ? RoundControl::Stop : RoundControl::Continue;
                           })
                           .train();
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(widths, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(result.model.num_trees(), 2u);
}

TEST(Trainer, CancellationEndsTheRunAfterItsRoundAndReturnsNothing) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(kSquared);
  // `cancel` observes this flag rather than a copy of its value: the stores made later through
  // `flag` end runs that were given `cancel`. The flag is declared first so that it outlives the
  // object watching it.
  std::atomic<bool> flag{false};
  const Cancellation cancel(flag);

  // Armed but never requested: the same model as a plain run.
  const model::BoostedModel plain = train(p, dtrain, 6);
  const TrainResult armed = Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 6}.cancel_on(cancel).train();
  ASSERT_EQ(armed.model.num_trees(), plain.num_trees());
  // Trees are compared one by one, so merely attaching a cancellation must not alter any split or
  // leaf.
  for (std::size_t t = 0; t < plain.num_trees(); ++t) EXPECT_EQ(armed.model.trees()[t], plain.trees()[t]) << t;

  // Requested during round 2: the hook is not asked again and no model escapes.
  std::vector<std::size_t> seen;
  // Runs a training whose hook requests cancellation at round `request_at`. An empty `request_at`
  // equals no iteration, so such a run never sets the flag itself.
  const auto run = [&](std::size_t rounds, std::optional<std::size_t> request_at) {
    return Trainer{.params = p, .dtrain = dtrain, .num_boost_round = rounds}
        .on_round([&, request_at](const RoundEval& report) {
          seen.push_back(report.iteration);
          // The hook goes on returning Continue after setting the flag, so the run can end only
          // through the cancellation and not through the hook's own Stop.
          if (report.iteration == request_at) flag.store(true);
          return RoundControl::Continue;
        })
        .cancel_on(cancel)
        .train();
  };
  // Round 2 appears in `seen` because its hook makes the request. Of the 1000 rounds none follows
  // it, and the exception replaces the result, so the caller gets no partial model.
  EXPECT_THROW(run(1000, 2), Cancelled);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));

  // Requested before the run: no round is trained.
  seen.clear();
  // The flag is still true from the previous run and is deliberately not reset, which makes this a
  // request that precedes the first round. These steps depend on their order.
  EXPECT_THROW(run(5, std::nullopt), Cancelled);
  EXPECT_TRUE(seen.empty());
}

TEST(Trainer, ContinuationEqualsOneLongRun) {
  const data::DMatrix dtrain = matrix(train_rows());
  const data::DMatrix dvalid = matrix(valid_rows());
  const config::TrainingParams p = params(kSquared);
  const model::BoostedModel straight = train(p, dtrain, 10);
  const model::BoostedModel first = train(p, dtrain, 4);
  std::vector<std::size_t> iterations;
  // 4 rounds from `first` plus 6 more must equal the straight run of 10. `num_boost_round` counts
  // the added rounds, not the total. The evaluation set is present only here, so the comparison
  // also shows that scoring leaves the trees alone.
  TrainResult continued = Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 6, .init_model = &first}
                              .eval(dvalid, "valid")
                              .on_round([&](const RoundEval& report) {
                                iterations.push_back(report.iteration);
                                EXPECT_EQ(report.scores.size(), 1u);
                                return RoundControl::Continue;
                              })
                              .train();
  ASSERT_EQ(continued.model.num_trees(), 10u);
  for (std::size_t t = 0; t < 10; ++t) EXPECT_EQ(continued.model.trees()[t], straight.trees()[t]) << t;
  EXPECT_EQ(margins_of(continued.model, dvalid), margins_of(straight, dvalid));
  // Iterations are numbered on from the initial model, so the hook sees 4 to 9 rather than 0 to 5,
  // and `start_round` records the same offset.
  EXPECT_EQ(iterations, (std::vector<std::size_t>{4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(continued.history.start_round, 4u);
  EXPECT_EQ(first.num_trees(), 4u);  // the init model is never changed
}

TEST(Trainer, ContinuationWithoutBaseScoreKeepsTheModelsIntercepts) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams with_base = params(kSquared);
  const config::TrainingParams estimated = params(R"({"objective": "reg:squarederror", "max_depth": 3})");
  const model::BoostedModel first = train(with_base, dtrain, 2);
  // `estimated` names no `base_score`, so the intercept has to come from `first`. Estimating it
  // again would shift the predictions of the trees already grown on 0.5.
  const model::BoostedModel continued =
      Trainer{.params = estimated, .dtrain = dtrain, .num_boost_round = 1, .init_model = &first}.train().model;
  EXPECT_EQ(continued.base_score, std::vector<float>{0.5f});
  // The control: from scratch, the same parameters give an intercept other than 0.5, so the match
  // above cannot be a coincidence of the data.
  EXPECT_NE(train(estimated, dtrain, 0).base_score, std::vector<float>{0.5f});
}

TEST(Trainer, PoissonStepBoundDefaultsToSevenTenths) {
  const data::DMatrix dtrain = matrix(train_rows()).clone();
  std::vector<float> counts(train_rows().n);
  // Labels cycle through 0, 1, 2, 3, since a Poisson objective needs counts that are not negative.
  for (std::size_t r = 0; r < counts.size(); ++r) counts[r] = static_cast<float>(r % 4);
  const data::DMatrix poisson = dtrain.clone().with_label_matrix(counts, 1);
  EXPECT_EQ(train(params(R"({"objective": "count:poisson"})"), poisson, 1).max_delta_step, 0.7);
  // An explicit 0 must survive as 0. The default of 0.7 applies only when the key is absent, so
  // the two cases cannot be told apart by value alone.
  EXPECT_EQ(train(params(R"({"objective": "count:poisson", "max_delta_step": 0})"), poisson, 1).max_delta_step, 0.0);
}

// Runs share nothing but their inputs: concurrent calls, each in its own pool,
// give the models of calls made one after the other.
TEST(Trainer, ConcurrentRunsAreIndependent) {
  const data::DMatrix dtrain = matrix(train_rows(), true);
  // Row sampling here and column sampling in `b` make both runs draw random numbers, so a
  // generator shared between runs would show up as different trees. The thread counts differ as
  // well.
  const config::TrainingParams a = params(R"({"objective": "binary:logistic", "nthread": 2, "subsample": 0.6})");
  const config::TrainingParams b = params(R"({"objective": "binary:logistic", "nthread": 3, "colsample_bytree": 0.5})");
  const model::BoostedModel alone_a = train(a, dtrain, 5);
  const model::BoostedModel alone_b = train(b, dtrain, 5);
  // Each thread fills only its own optional, and both are joined before either is read, so the
  // test needs no lock.
  std::optional<model::BoostedModel> together_a;
  std::optional<model::BoostedModel> together_b;
  std::thread first([&] { together_a.emplace(train(a, dtrain, 5)); });
  std::thread second([&] { together_b.emplace(train(b, dtrain, 5)); });
  first.join();
  second.join();
  EXPECT_EQ(together_a->trees(), alone_a.trees());
  EXPECT_EQ(together_b->trees(), alone_b.trees());
}

TEST(Trainer, RunLevelRefusals) {
  const data::DMatrix dtrain = matrix(train_rows());
  const Rows one = make_rows(5, 1);
  const data::DMatrix single = matrix(one);
  struct Case {
    const char* json;
    const data::DMatrix* data;
    const char* message;
  };
  // The sampling cases use the single-row matrix to reach the limit of the shrink coefficient:
  // with eta 2 it is 1 - 2 / (2 * 1) = 0 and refused, with eta 0.3 it is 1 - 0.3 / 2 = 0.85 and
  // accepted. Entries with "no error" must train a round, which keeps the refusals from growing
  // too broad.
  const Case cases[] = {
      {R"({"process_type": "update"})", &dtrain,
       "invalid parameter `process_type`: `update` refreshes an existing model; use Trainer::init_model"},
      {R"({"posterior_sampling": true, "eta": 2})", &single,
       "invalid parameter `posterior_sampling`: the shrink coefficient 1 - eta / (2 * rows) must stay positive, got "
       "eta 2 for 1 rows"},
      {R"({"posterior_sampling": true, "eta": 0.3})", &single, "no error"},
      {R"({"booster": "ebm"})", &dtrain, "no error"},
      {R"({"tree_method": "exact", "grow_policy": "lossguide"})", &dtrain,
       "invalid parameter `grow_policy`: `lossguide` growth requires `tree_method=hist`"},
      {R"({"tree_method": "exact"})", &dtrain, "no error"},
      {R"({"objective": "multi:softprob", "num_class": 3, "multi_strategy": "multi_output_tree"})", &dtrain,
       "no error"},
  };
  for (const Case& c : cases) {
    const config::TrainingParams p = params(c.json);
    std::vector<float> labels(c.data->n_rows());
    // Labels 0, 1 and 2 are valid classes for the `num_class` 3 case, and the other cases can
    // train on them too.
    for (std::size_t r = 0; r < labels.size(); ++r) labels[r] = static_cast<float>(r % 3);
    const data::DMatrix labelled = c.data->clone().with_label_matrix(labels, 1);
    EXPECT_EQ(error_text([&] { train(p, labelled, 1); }), c.message) << c.json;
  }
}

// A user-supplied objective whose output count is 0 would divide by zero in the
// round loop; one whose count overflows rows × outputs would size the margins
// wrongly. Both are refused before training starts.
TEST(Trainer, CustomObjectiveOutputCountsAreChecked) {
  const data::DMatrix dtrain = matrix(train_rows());
  // Builds parameters around a squared-error objective that reports the given output count, so the
  // calls below differ in that count alone.
  auto custom = [](std::size_t outputs) {
    config::TrainingParams p = params(R"({"max_depth": 2})");
    p.objective = objective::Objective(std::make_shared<objective::CustomLoss>(
        "mine", metric::EvalMetric(metric::EvalMetric::Kind::Rmse),
        [](std::span<const float> margins, std::span<const float> labels, objective::Weights,
           std::span<objective::GradPair> out) {
          // The gradient is margin minus label with a constant hessian of 1. The modulo keeps the
          // label index in range when there are more margins than labels.
          for (std::size_t i = 0; i < out.size(); ++i) out[i] = {margins[i] - labels[i % labels.size()], 1.0f};
        },
        outputs, std::nullopt, std::nullopt, 0.0f));
    return p;
  };
  EXPECT_EQ(error_text([&] { train(custom(0), dtrain, 1); }),
            "invalid parameter `objective`: `mine` has 0 outputs per row; an objective needs at least 1");
  // A quarter of the largest word is 2^62 - 1; times 256 rows that is about 2^70, which does not
  // fit in 64 bits.
  EXPECT_EQ(error_text([&] { train(custom(std::numeric_limits<std::size_t>::max() / 4), dtrain, 1); }),
            "invalid margins: 256 rows × 4611686018427387903 outputs overflows the unsigned machine word");
  // With one output the same objective trains normally, so the refusals above come from the count
  // and not from the objective itself.
  EXPECT_EQ(train(custom(1), dtrain, 2).num_trees(), 2u);
}

// Scripted scores through a custom metric, one per round.
std::unique_ptr<metric::Metric> scripted(std::vector<double> scores, bool maximize) {
  // The call count lives behind a shared pointer because the lambda is not mutable and is stored
  // as const; copies of it would also advance the same count.
  auto calls = std::make_shared<std::size_t>(0);
  auto function = std::make_shared<const metric::CustomMetric::Function>(
      [scores = std::move(scores), calls](std::span<const float>, std::span<const float>, metric::Weights) {
        // Past the end of the script the last score repeats. `scores` must not be empty, or
        // `size() - 1` would wrap around. One score per round also requires exactly one evaluation
        // set, as each further set would use up a score.
        return scores[std::min((*calls)++, scores.size() - 1)];
      });
  return std::make_unique<metric::CustomMetric>("scripted", function, maximize);
}

TEST(EarlyStopping, ScriptedScores) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(kSquared);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> scores;
    bool maximize;
    std::size_t rounds_run;
    std::size_t best_iteration;
    double best_score;
  };
  // With a patience of 2, the first case has its best score 0.4 at round 1, fails to improve at
  // rounds 2 and 3 and stops after 4 rounds, so 0.3 is never reached. In the NaN case the first
  // round already counts as a failure, so 2 rounds use up the patience, while the best iteration
  // is still reported as 0.
  const Case cases[] = {
      {{0.5, 0.4, 0.45, 0.41, 0.3}, false, 4, 1, 0.4},
      {{0.7, 0.7, 0.7, 0.9}, true, 3, 0, 0.7},  // equal is no improvement: the first round keeps it
      {{nan, nan, nan}, false, 2, 0, nan},      // NaN is never better
  };
  for (const Case& c : cases) {
    TrainResult result = Trainer{.params = p,
                                 .dtrain = dtrain,
                                 .num_boost_round = 10,
                                 .early_stopping_rounds = 2,
                                 .custom_metric = scripted(c.scores, c.maximize)}
                             .eval(dtrain, "train")
                             .train();
    // The rounds trained after the best one stay in the model; `best_iteration` only marks the
    // best.
    EXPECT_EQ(result.model.num_trees(), c.rounds_run);
    EXPECT_EQ(result.model.best_iteration, c.best_iteration);
    ASSERT_TRUE(result.best_score.has_value());
    // NaN compares unequal to itself, so an equality check would fail even on the right result.
    if (std::isnan(c.best_score)) {
      EXPECT_TRUE(std::isnan(*result.best_score));
    } else {
      EXPECT_EQ(*result.best_score, c.best_score);
    }
    // The default metric comes first, the custom metric is watched.
    EXPECT_EQ(result.history.metrics, (std::vector<std::string>{"rmse", "scripted"}));
  }
}

TEST(EarlyStopping, ShrinkageRunIsCutToTheBestIteration) {
  const data::DMatrix dtrain = matrix(train_rows());
  // `model_shrink_rate` is what sets this run apart from the previous test, where the later trees
  // were kept.
  const config::TrainingParams p = params(
      R"({"objective": "reg:squarederror", "max_depth": 3, "base_score": 0.5, "model_shrink_rate": 0.1})");
  TrainResult result = Trainer{.params = p,
                               .dtrain = dtrain,
                               .num_boost_round = 10,
                               .early_stopping_rounds = 2,
                               .custom_metric = scripted({0.5, 0.4, 0.45, 0.41}, false)}
                           .eval(dtrain, "train")
                           .train();
  EXPECT_EQ(result.model.best_iteration, 1u);
  // The best score 0.4 falls at round 1, and the run stops after round 3 with 4 rounds trained.
  // Only rounds 0 and 1 are kept, so 2 trees remain.
  EXPECT_EQ(result.model.num_trees(), 2u);
  ASSERT_TRUE(result.model.shrinkage.has_value());
  // The shrink factors are cut together with the trees, leaving one for each round kept.
  EXPECT_EQ(result.model.shrinkage->factors.size(), 2u);
}

}  // namespace
}  // namespace lorvane::training
