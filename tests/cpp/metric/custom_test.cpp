/*
 * Exercises a metric that wraps a caller-supplied function: which inputs reach the function, which
 * labels and weights it receives, and what the wrapper reports about itself. A recorder builds the
 * metric around a lambda that writes back into the recorder, so a test evaluates first and then
 * reads the call count or the copied arrays.
 */
#include "metric/custom.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "metric/fixture.h"

namespace lorvane::metric {
namespace {

using namespace testing;

// Counts calls and keeps what the last call received.
struct Recorder {
  int calls = 0;
  std::vector<float> labels;
  std::optional<std::vector<float>> weights;

  // The lambda captures a pointer to this recorder, so the recorder must outlive the metric and
  // must not be moved while the metric is in use.
  CustomMetric metric(bool maximize = false) {
    auto function = std::make_shared<const CustomMetric::Function>(
        [this](std::span<const float> predictions, std::span<const float> seen_labels, Weights seen_weights) {
          ++calls;
          labels.assign(seen_labels.begin(), seen_labels.end());
          weights = seen_weights ? std::optional(std::vector<float>(seen_weights->begin(), seen_weights->end()))
                                 : std::nullopt;
          // Ten predictions give 10.5, which ties the score to the function's own return value.
          return static_cast<double>(predictions.size()) + 0.5;
        });
    return CustomMetric("my-metric", function, maximize);
  }
};

TEST(CustomMetric, CallsTheFunctionOnlyWhenTheArraysFit) {
  Recorder recorder;
  const CustomMetric metric = recorder.metric();
  const std::vector<float> ten(10, 0.5f), five(5, 1.0f), three(3, 1.0f);
  EXPECT_EQ(metric.eval(ten, five, std::nullopt), 10.5);  // two columns per label
  EXPECT_EQ(recorder.calls, 1);
  // Three labels cannot divide ten predictions into whole columns.
  EXPECT_TRUE(std::isnan(metric.eval(ten, three, std::nullopt)));
  EXPECT_TRUE(std::isnan(metric.eval(ten, {}, std::nullopt)));
  EXPECT_TRUE(std::isnan(metric.eval({}, {}, std::nullopt)));
  EXPECT_TRUE(std::isnan(metric.eval(three, five, std::nullopt)));
  EXPECT_TRUE(std::isnan(metric.eval(ten, five, weights_of({1, 1}))));
  // The count is still one, so the NaN scores above were produced without calling the function.
  EXPECT_EQ(recorder.calls, 1);
}

TEST(CustomMetric, LabelMatrixGetsPerCellWeights) {
  Recorder recorder;
  const CustomMetric metric = recorder.metric(true);
  const std::vector<float> labels = {1, 2, 3, 4};
  const std::vector<float> weights = {2, 0.5};
  // Four labels in two columns make two rows. Row weights 2 and 0.5 reach the function once per
  // cell, as 2, 2, 0.5, 0.5, and four predictions return 4.5.
  EXPECT_EQ(metric.eval_info(std::vector<float>(4, 0.0f), info_of(labels, 2, &weights)), 4.5);
  EXPECT_EQ(recorder.labels, labels);
  ASSERT_TRUE(recorder.weights.has_value());
  EXPECT_EQ(*recorder.weights, (std::vector<float>{2, 2, 0.5, 0.5}));
  EXPECT_EQ(metric.name(), "my-metric");
  EXPECT_TRUE(metric.maximize());
  EXPECT_TRUE(metric.supports_label_matrix());
  EXPECT_EQ(metric.prediction_width(info_of(labels, 2)), std::nullopt);
  EXPECT_EQ(metric.prediction_width(data::MetaInfo{}), std::nullopt);
  data::MetaInfo unlabeled;
  unlabeled.n_rows = 2;
  expect_refused(metric, unlabeled, "labels", "missing; metric `my-metric` needs labels");
}

}  // namespace
}  // namespace lorvane::metric
