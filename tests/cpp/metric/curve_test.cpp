#include "metric/curve.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "metric/fixture.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::metric {
namespace {

using namespace testing;

// Ties across classes at 0.4 and 0.1.
const std::vector<float> kScores = {0.1f, 0.4f, 0.35f, 0.8f, 0.4f, 0.7f, 0.2f, 0.4f, 0.9f, 0.1f};
const std::vector<float> kLabels = {0, 0, 1, 1, 1, 0, 1, 0, 1, 0};
const std::vector<float> kWeights = {1, 0.5, 2, 1, 3, 0.25, 1, 2, 0.5, 1.5};

const Auc kAuc;
const AucPr kAucPr;
const CurveMetric* const kCurveMetrics[] = {&kAuc, &kAucPr};

TEST(Auc, AgreesWithScikitLearnWithTies) {
  // roc_auc_score(y, s)
  EXPECT_NEAR(Auc().eval(kScores, kLabels, std::nullopt), 0.68, 1e-15);
  // Weights never enter the rank statistic.
  EXPECT_EQ(Auc().eval(kScores, kLabels, weights_of(kWeights)), Auc().eval(kScores, kLabels, std::nullopt));
  EXPECT_DOUBLE_EQ(Auc().eval(std::vector<float>{0.1f, 0.4f, 0.35f, 0.8f}, std::vector<float>{0, 0, 1, 1},
                              std::nullopt),
                   0.75);
}

// The reference is the trapezoid over scikit-learn's weighted curve with one
// point per distinct score: p, r, _ = precision_recall_curve(y, s,
// sample_weight=w); drop the appended (r=0, p=1) point, add (r=0, p=p[-1]), then
// sklearn.metrics.auc(r, p). Not average precision.
TEST(AucPr, IsTheWeightedTrapezoidOfTheCurve) {
  EXPECT_NEAR(AucPr().eval(kScores, kLabels, weights_of(kWeights)), 0.7676461514981279, 1e-14);
  EXPECT_NEAR(AucPr().eval(kScores, kLabels, std::nullopt), 0.743452380952381, 1e-14);
  // Rows of weight 0 add nothing to any sum.
  std::vector<float> scores = kScores, labels = kLabels, weights = kWeights;
  scores.insert(scores.end(), {0.95f, 0.05f});
  labels.insert(labels.end(), {0.0f, 1.0f});
  weights.insert(weights.end(), {0.0f, 0.0f});
  EXPECT_EQ(AucPr().eval(scores, labels, weights_of(weights)), AucPr().eval(kScores, kLabels, weights_of(kWeights)));
  // One tied point of precision 0.5 at recall 1, reached flat from recall 0.
  EXPECT_DOUBLE_EQ(AucPr().eval(std::vector<float>{0.3f, 0.3f}, std::vector<float>{1, 0}, std::nullopt), 0.5);
}

TEST(CurveMetrics, DegenerateColumns) {
  const std::vector<float> same = {0.3f, 0.3f, 0.3f, 0.3f};
  EXPECT_EQ(Auc().eval(same, std::vector<float>{1, 0, 0, 1}, std::nullopt), 0.5);
  for (const std::vector<float>& one_class : {std::vector<float>{1, 1, 1, 1}, std::vector<float>{0, 0, 0, 0}}) {
    EXPECT_EQ(Auc().eval(same, one_class, std::nullopt), 0.5);
    EXPECT_EQ(AucPr().eval(same, one_class, std::nullopt), 0.0);
  }
  EXPECT_EQ(Auc().eval({}, {}, std::nullopt), 0.5);
  EXPECT_EQ(AucPr().eval({}, {}, std::nullopt), 0.0);
  EXPECT_EQ(AucPr().eval(same, std::vector<float>{1, 0, 0, 1}, weights_of({0, 1, 1, 0})), 0.0);
}

TEST(CurveMetrics, LabelsArePositiveAboveOneHalf) {
  const std::vector<float> scores = {0.9f, 0.1f};
  // 0.51 above 0.1: perfect; 0.5 and NaN are negatives, so one class only.
  EXPECT_EQ(Auc().eval(scores, std::vector<float>{0.51f, 0.0f}, std::nullopt), 1.0);
  EXPECT_EQ(Auc().eval(scores, std::vector<float>{0.5f, 0.0f}, std::nullopt), 0.5);
  EXPECT_EQ(Auc().eval(scores, std::vector<float>{kNaNF, 0.0f}, std::nullopt), 0.5);
  EXPECT_EQ(AucPr().eval(scores, std::vector<float>{0.5f, 0.0f}, std::nullopt), 0.0);
}

TEST(CurveMetrics, NaNScoresRankByTheirSignBit) {
  const float positive_nan = std::bit_cast<float>(0x7fc00000u);
  const float negative_nan = std::bit_cast<float>(0xffc00000u);
  // A NaN with a clear sign bit ranks above every number, one with it set below.
  EXPECT_EQ(Auc().eval(std::vector<float>{positive_nan, 0.5f}, std::vector<float>{1, 0}, std::nullopt), 1.0);
  EXPECT_EQ(Auc().eval(std::vector<float>{negative_nan, 0.5f}, std::vector<float>{1, 0}, std::nullopt), 0.0);
  // Equal NaNs are separate runs ranked in row order.
  EXPECT_EQ(Auc().eval(std::vector<float>{positive_nan, positive_nan}, std::vector<float>{0, 1}, std::nullopt), 1.0);
}

TEST(CurveMetrics, LengthMismatchesScoreNaN) {
  const std::vector<float> three = {0.1f, 0.2f, 0.3f};
  for (const CurveMetric* metric : kCurveMetrics) {
    EXPECT_TRUE(std::isnan(metric->eval(std::span(three).first(2), three, std::nullopt))) << metric->name();
    EXPECT_TRUE(std::isnan(metric->eval(three, three, weights_of({1, 1})))) << metric->name();
    EXPECT_TRUE(metric->maximize());
  }
}

TEST(CurveMetrics, LabelMatrixAveragesItsColumns) {
  // Column 0 is kScores/kLabels' first six rows, column 1 its last six.
  std::vector<float> labels, predictions;
  for (std::size_t r = 0; r < 6; ++r) {
    labels.insert(labels.end(), {kLabels[r], kLabels[r + 4]});
    predictions.insert(predictions.end(), {kScores[r], kScores[r + 4]});
  }
  const std::vector<float> row_weights(kWeights.begin(), kWeights.begin() + 6);
  const data::MetaInfo info = info_of(labels, 2, &row_weights);
  const auto first = [](const std::vector<float>& v) { return std::span(v).subspan(0, 6); };
  const auto second = [](const std::vector<float>& v) { return std::span(v).subspan(4, 6); };
  const std::span<const float> weights(row_weights);
  for (const CurveMetric* metric : kCurveMetrics) {
    const double expected = (metric->eval(first(kScores), first(kLabels), weights) +
                             metric->eval(second(kScores), second(kLabels), weights)) /
                            2.0;
    EXPECT_DOUBLE_EQ(metric->eval_info(predictions, info), expected) << metric->name();
    // One prediction short: the last column does not fit, so the mean is NaN.
    EXPECT_TRUE(std::isnan(metric->eval_info(std::span(predictions).first(11), info))) << metric->name();
  }
}

TEST(CurveMetrics, EvalInfoOfOneColumnAndGroups) {
  const std::vector<float> weights = kWeights;
  const data::MetaInfo info = info_of(kLabels, 1, &weights);
  EXPECT_EQ(AucPr().eval_info(kScores, info), AucPr().eval(kScores, kLabels, weights_of(kWeights)));
  EXPECT_TRUE(std::isnan(AucPr().eval_info(std::span(kScores).first(9), info)));
  const data::GroupInfo groups{{0, 4, 10}};
  EXPECT_EQ(Auc().eval_grouped(kScores, kLabels, std::nullopt, &groups), Auc().eval(kScores, kLabels, std::nullopt));
}

TEST(CurveMetrics, ValidateInfo) {
  data::MetaInfo info;
  EXPECT_NO_THROW(Auc().validate_info(info));
  info.n_rows = 4;
  expect_refused(Auc(), info, "labels", "missing; metric `auc` needs labels");
  expect_refused(AucPr(), info, "labels", "missing; metric `aucpr` needs labels");
}

// Above 32,767 elements the sorts run on the pool; stable sorts give the same
// order, so the score does not depend on the thread count.
TEST(CurveMetrics, ParallelSortsDoNotChangeTheScore) {
  const std::size_t n = 50000;
  std::vector<float> scores(n), labels(n), weights(n);
  Rng rng(7);
  for (std::size_t i = 0; i < n; ++i) {
    scores[i] = static_cast<float>(rng.next_u64() % 500) / 500.0f;  // many ties
    labels[i] = (rng.next_u64() % 3 == 0) ? 1.0f : 0.0f;
    weights[i] = static_cast<float>(rng.next_u64() % 4) * 0.5f;
  }
  for (const CurveMetric* metric : kCurveMetrics) {
    const double one = parallel::with_threads(1, [&] { return metric->eval(scores, labels, weights_of(weights)); });
    const double four = parallel::with_threads(4, [&] { return metric->eval(scores, labels, weights_of(weights)); });
    EXPECT_EQ(one, four) << metric->name();
    EXPECT_GT(one, 0.0);
  }
}

}  // namespace
}  // namespace lorvane::metric
