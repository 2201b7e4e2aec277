// The evaluation plan: which metrics run, in which order, and the datasets
// they refuse.
#include "training/eval.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "metric/custom.h"
#include "training/api.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;

// Trains for a round or two and reads the evaluation results back from the history and the round
// hook. Metrics come from the parameters, or from the default when none is named, with a custom
// metric appended last. Each round yields one flat row of scores, grouped by dataset and then by
// metric, and the history joins these rows in round order. A metric that does not fit the model's
// output count is refused with an error.
TEST(EvalPlan, DefaultMetricAlone) {
  const data::DMatrix dtrain = matrix(train_rows());
  TrainResult result = Trainer{.params = params(R"({"max_depth": 2})"), .dtrain = dtrain, .num_boost_round = 2}
                           .eval(dtrain, "train")
                           .train();
  EXPECT_EQ(result.history.metrics, std::vector<std::string>{"rmse"});
  EXPECT_EQ(result.history.scores.size(), 2u);
}

TEST(EvalPlan, RowsAreSetMajorWithTheCustomMetricLast) {
  const data::DMatrix dtrain = matrix(train_rows());
  const data::DMatrix dvalid = matrix(valid_rows());
  // A constant score makes the custom metric's slots recognisable whatever the model predicts.
  auto constant = std::make_shared<const metric::CustomMetric::Function>(
      [](std::span<const float>, std::span<const float>, metric::Weights) { return 7.0; });
  std::vector<std::vector<double>> rows;
  TrainResult result = Trainer{.params = params(R"({"max_depth": 2, "eval_metric": ["rmse", "mae"]})"),
                               .dtrain = dtrain,
                               .num_boost_round = 2,
                               .custom_metric = std::make_unique<metric::CustomMetric>("seven", constant, false)}
                           .eval(dtrain, "train")
                           .eval(dvalid, "valid")
                           .on_round([&](const RoundEval& report) {
                             // The scores are copied into a vector owned by the test, since they
                             // are read after training has ended.
                             rows.emplace_back(report.scores.begin(), report.scores.end());
                             EXPECT_NE(report.names, nullptr);
                             return RoundControl::Continue;
                           })
                           .train();
  EXPECT_EQ(result.history.metrics, (std::vector<std::string>{"rmse", "mae", "seven"}));
  EXPECT_EQ(result.history.datasets, (std::vector<std::string>{"train", "valid"}));
  ASSERT_EQ(rows.size(), 2u);
  // Two datasets times three metrics: train rmse, mae, seven, then valid rmse, mae, seven. The
  // custom metric therefore sits at indices 2 and 5.
  ASSERT_EQ(rows[1].size(), 6u);
  EXPECT_EQ(rows[1][2], 7.0);
  EXPECT_EQ(rows[1][5], 7.0);
  // Round 1 starts at offset 6 of the flat history, right after the six scores of round 0.
  EXPECT_EQ(std::vector<double>(result.history.scores.begin() + 6, result.history.scores.end()), rows[1]);
}

TEST(EvalPlan, RefusesMetricsThatDoNotFit) {
  const Rows rows = make_rows(2, 30);
  std::vector<float> classes(rows.n);
  // Labels cycle through 0, 1 and 2, which are valid for three classes, so the metric is the only
  // thing left to refuse.
  for (std::size_t r = 0; r < rows.n; ++r) classes[r] = static_cast<float>(r % 3);
  const data::DMatrix dtrain = matrix(rows).with_label_matrix(classes, 1);
  const config::TrainingParams p =
      params(R"({"objective": "multi:softprob", "num_class": 3, "eval_metric": "rmse"})");
  // The model gives three outputs per row while rmse reads one; the message names both counts and
  // the dataset.
  EXPECT_EQ(error_text([&] {
              Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 1}.eval(dtrain, "classes").train();
            }),
            "invalid parameter `eval_metric`: metric `rmse` reads 1 prediction(s) per row of dataset `classes`, but "
            "the model has 3 outputs");
}

}  // namespace
}  // namespace lorvane::training
