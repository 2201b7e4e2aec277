/*
 * Checks multiclass log loss and error rate on rows of class probabilities, laid out one row after
 * another with one score per class. Scoring and validation treat bad input differently: eval
 * answers NaN, while validate_info refuses the view with a message naming the metric and the
 * offending label. Empty input and a zero weight total score 0.
 */
#include "metric/multiclass.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "metric/fixture.h"

namespace lorvane::metric {
namespace {

using namespace testing;

// Rows of three class probabilities, each summing to exactly 1.
const std::vector<float> kScores = {0.5f,  0.25f,  0.25f, 0.125f, 0.625f, 0.25f,  0.25f, 0.25f,
                                    0.5f,  0.75f,  0.125f, 0.125f, 0.375f, 0.375f, 0.25f};
const std::vector<float> kClasses = {0, 1, 1, 2, 1};
// The weights sum to 8. Rows 2, 3 and 4 are misclassified and weigh 0.5 + 3 + 1.5 = 5, hence the
// error of 5/8 = 0.625 below.
const std::vector<float> kWeights = {1, 2, 0.5, 3, 1.5};

TEST(ClassMetrics, AgreeWithScikitLearnOnWeightedData) {
  // log_loss(y, P, sample_weight=w, labels=[0, 1, 2])
  EXPECT_NEAR(MLogLoss(3).eval(kScores, kClasses, weights_of(kWeights)), 1.2544837655210572, 1e-14);
  // zero_one_loss(y, P.argmax(1), sample_weight=w); row 4 ties at 0.375 and
  // argmax takes the first.
  EXPECT_DOUBLE_EQ(MError(3).eval(kScores, kClasses, weights_of(kWeights)), 0.625);
}

TEST(ClassMetrics, ArgmaxTakesTheFirstOfEqualMaxima) {
  const std::vector<float> scores = {0.4f, 0.4f, 0.2f};
  // Classes 0 and 1 tie at 0.4 and class 0 is predicted, so label 1 is an error and label 0 is
  // not.
  EXPECT_EQ(MError(3).eval(scores, std::vector<float>{1}, std::nullopt), 1.0);
  EXPECT_EQ(MError(3).eval(scores, std::vector<float>{0}, std::nullopt), 0.0);
  // A NaN score never takes over the maximum.
  EXPECT_EQ(MError(3).eval(std::vector<float>{0.1f, kNaNF, 0.3f}, std::vector<float>{2}, std::nullopt), 0.0);
}

TEST(ClassMetrics, ProbabilitiesAreClampedToTheUnitInterval) {
  // A true class with probability 0 is charged as if it had 1e-15, which keeps the loss finite at
  // about 34.5. A NaN probability costs the same, and 1.5 counts as 1 and costs nothing.
  const double floor_cost = -std::log(1e-15);
  EXPECT_DOUBLE_EQ(MLogLoss(2).eval(std::vector<float>{1.0f, 0.0f}, std::vector<float>{1}, std::nullopt),
                   floor_cost);
  EXPECT_DOUBLE_EQ(MLogLoss(2).eval(std::vector<float>{1.0f, kNaNF}, std::vector<float>{1}, std::nullopt),
                   floor_cost);
  EXPECT_EQ(MLogLoss(2).eval(std::vector<float>{0.0f, 1.5f}, std::vector<float>{1}, std::nullopt), 0.0);
}

TEST(ClassMetrics, InputsThatDoNotFitScoreNaN) {
  const MLogLoss metric(3);
  const std::vector<float> scores = {0.2f, 0.3f, 0.5f};
  // A label must be a whole number from 0 to 2, so the class count itself is already out of range.
  for (const float label : {1.5f, -1.0f, 3.0f, kNaNF, kInfF})
    EXPECT_TRUE(std::isnan(metric.eval(scores, std::vector<float>{label}, std::nullopt))) << label;
  // One label needs exactly three scores and, if weights are given, exactly one weight.
  EXPECT_TRUE(std::isnan(metric.eval(std::span(scores).first(2), std::vector<float>{1}, std::nullopt)));
  EXPECT_TRUE(std::isnan(metric.eval(scores, std::vector<float>{1}, weights_of({1, 1}))));
  EXPECT_EQ(metric.eval({}, {}, std::nullopt), 0.0);
  // A weight total of 0 gives 0 rather than the NaN of 0/0.
  EXPECT_EQ(metric.eval(scores, std::vector<float>{1}, weights_of({0})), 0.0);
}

TEST(ClassMetrics, ValidateInfoChecksClassIndices) {
  const MLogLoss mlogloss(3);
  // Both 2.5 and 3 are invalid; the message reports the first in row order.
  const std::vector<float> labels = {0, 2, 2.5f, 3};
  expect_refused(mlogloss, info_of(labels), "labels",
                 "metric `mlogloss` reads labels as class indices in 0..3, got 2.5");
  const std::vector<float> too_large = {3};
  expect_refused(MError(3), info_of(too_large), "labels",
                 "metric `merror` reads labels as class indices in 0..3, got 3");
  // Labels are checked even when the view holds no rows.
  data::MetaInfo empty_rows = info_of(too_large);
  empty_rows.n_rows = 0;
  expect_refused(MError(3), empty_rows, "labels", "metric `merror` reads labels as class indices in 0..3, got 3");
  data::MetaInfo unlabeled;
  unlabeled.n_rows = 2;
  expect_refused(mlogloss, unlabeled, "labels", "missing; metric `mlogloss` needs labels");
  const std::vector<float> fine = {0, 1, 2};
  EXPECT_NO_THROW(mlogloss.validate_info(info_of(fine)));
  // The width is the number of classes, although the view has a single label per row.
  EXPECT_EQ(mlogloss.prediction_width(info_of(fine)), 3u);
  EXPECT_FALSE(mlogloss.supports_label_matrix());
}

}  // namespace
}  // namespace lorvane::metric
