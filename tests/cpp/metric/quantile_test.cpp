#include "metric/quantile.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "metric/fixture.h"

namespace lorvane::metric {
namespace {

using namespace testing;

TEST(QuantileError, AgreesWithScikitLearnsPinballLoss) {
  const std::vector<float> labels = {3.0, 0.5, 2.0, 7.0, 1.0, 4.0};
  const std::vector<float> predictions = {2.0, 0.5, 2.5, 6.0, 1.0, 4.5};
  const std::vector<float> weights = {1, 2, 0.5, 3, 1.5, 0.25};
  // mean_pinball_loss(y, q, alpha=float32(0.3), sample_weight=w); the cells are
  // scored in 32 bits.
  EXPECT_NEAR(QuantileError({0.3f}).eval(predictions, labels, weights_of(weights)), 0.1772727325107112, 1e-7);
}

TEST(LevelMetrics, PerCellLosses) {
  EXPECT_EQ(QuantileError({0.5f}).eval(std::vector<float>{2, 2}, std::vector<float>{1, 3}, std::nullopt), 0.5);
  // Label 0 under predictions 1 and 1: 0.9 at level 0.1, 0.1 at level 0.9.
  EXPECT_NEAR(QuantileError({0.1f, 0.9f}).eval(std::vector<float>{1, 1}, std::vector<float>{0}, std::nullopt), 0.5,
              1e-7);
  EXPECT_EQ(ExpectileError({0.5f}).eval(std::vector<float>{2, 0}, std::vector<float>{1, 1}, std::nullopt), 0.5);
  // Level 0.2: over-predicting by 1 costs 0.8, under-predicting 0.2.
  EXPECT_NEAR(ExpectileError({0.2f}).eval(std::vector<float>{2}, std::vector<float>{1}, std::nullopt), 0.8, 1e-7);
  EXPECT_NEAR(ExpectileError({0.2f}).eval(std::vector<float>{0}, std::vector<float>{1}, std::nullopt), 0.2, 1e-7);
  // An infinite difference costs ∞, not NaN.
  EXPECT_EQ(QuantileError({0.5f}).eval(std::vector<float>{kInfF}, std::vector<float>{0}, std::nullopt), kInf);
}

// Within a row, predictions run by level, then by target.
TEST(LevelMetrics, LabelMatrixLayout) {
  const std::vector<float> labels = {0, 10};  // one row, two targets
  const std::vector<float> predictions = {1, 10, 0, 14};  // (τ0, t0) (τ0, t1) (τ1, t0) (τ1, t1)
  const std::vector<float> weights = {2};
  const data::MetaInfo info = info_of(labels, 2, &weights);
  // Level 0.25: t0 over by 1 → 0.75, t1 exact → 0; level 0.75: t0 exact, t1 over by 4 → 1.
  EXPECT_DOUBLE_EQ(QuantileError({0.25f, 0.75f}).eval_info(predictions, info), (0.75 + 0 + 0 + 1) / 4);
  EXPECT_EQ(QuantileError({0.25f, 0.75f}).prediction_width(info), 4u);
  EXPECT_EQ(QuantileError({0.25f, 0.75f}).prediction_width(data::MetaInfo{}), 2u);
}

TEST(LevelMetrics, InputsThatDoNotFitScoreNaNAndZeroWeightsScoreZero) {
  const std::vector<float> labels = {1, 2, 3};
  const std::vector<float> five(5, 1.0f), six(6, 1.0f);
  const QuantileError quantile({0.1f, 0.9f});
  const ExpectileError expectile({0.1f, 0.9f});
  for (const LevelMetric* metric : std::initializer_list<const LevelMetric*>{&quantile, &expectile}) {
    EXPECT_TRUE(std::isnan(metric->eval(five, labels, std::nullopt))) << metric->name();
    EXPECT_TRUE(std::isnan(metric->eval(six, labels, weights_of({1, 1, 1, 1})))) << metric->name();
    EXPECT_TRUE(std::isnan(metric->eval({}, {}, std::nullopt))) << metric->name();
    EXPECT_EQ(metric->eval(six, labels, weights_of({0, 0, 0})), 0.0) << metric->name();
    // No layout check: a view without labels or without rows scores NaN.
    EXPECT_TRUE(std::isnan(metric->eval_info(six, data::MetaInfo{})));
    data::MetaInfo no_rows = info_of(labels);
    no_rows.n_rows = 0;
    EXPECT_TRUE(std::isnan(metric->eval_info(six, no_rows)));
    data::MetaInfo uneven = info_of(labels);
    uneven.n_rows = 2;
    EXPECT_TRUE(std::isnan(metric->eval_info(six, uneven)));
    EXPECT_FALSE(metric->maximize());
  }
}

TEST(LevelMetrics, ValidateInfo) {
  data::MetaInfo info;
  EXPECT_NO_THROW(QuantileError({0.5f}).validate_info(info));
  info.n_rows = 3;
  expect_refused(ExpectileError({0.5f}), info, "labels", "missing; metric `expectile` needs labels");
}

}  // namespace
}  // namespace lorvane::metric
