#include "metric/survival.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "metric/fixture.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::metric {
namespace {

using namespace testing;
using objective::AftDistribution;

data::MetaInfo bounded_info(const std::vector<float>& lower, const std::vector<float>& upper,
                            const std::vector<float>* weights = nullptr) {
  data::MetaInfo info;
  info.label_bounds = data::LabelBoundsView{lower, upper};
  info.n_rows = lower.size();
  if (weights != nullptr) info.weights = std::span<const float>(*weights);
  return info;
}

TEST(CoxNLogLik, EventsShareTheRiskSetOfTheirTime) {
  const CoxNLogLik cox;
  // Risk sets 3 for the event at 1, 1 for the event at 3.
  EXPECT_DOUBLE_EQ(cox.eval(std::vector<float>{1, 1, 1}, std::vector<float>{1, -2, 3}, std::nullopt),
                   std::log(3.0) / 2.0);
  // Both events at time 2 see the whole risk set.
  EXPECT_DOUBLE_EQ(cox.eval(std::vector<float>{1, 1}, std::vector<float>{2, 2}, std::nullopt), std::log(2.0));
  // Rows arrive in any order; ties at time 2 are a censoring and an event. The
  // log of a prediction is taken in 32 bits, that of a risk set in 64.
  EXPECT_DOUBLE_EQ(cox.eval(std::vector<float>{2, 4, 1}, std::vector<float>{3, -2, 2}, std::nullopt),
                   (std::log(7.0) - (static_cast<double>(std::log(2.0f)) - std::log(2.0))) / 2.0);
}

TEST(CoxNLogLik, InputsWithoutEventsOrThatDoNotFitScoreNaN) {
  const CoxNLogLik cox;
  EXPECT_TRUE(std::isnan(cox.eval(std::vector<float>{1, 1}, std::vector<float>{-1, -2}, std::nullopt)));
  EXPECT_TRUE(std::isnan(cox.eval({}, {}, std::nullopt)));
  EXPECT_TRUE(std::isnan(cox.eval(std::vector<float>{1, 1}, std::vector<float>{1, 2}, weights_of({1}))));
  EXPECT_TRUE(std::isnan(cox.eval(std::vector<float>{1}, std::vector<float>{1, 2}, std::nullopt)));
  // Weights take part only in the length check.
  EXPECT_EQ(cox.eval(std::vector<float>{1, 2}, std::vector<float>{1, 2}, weights_of({5, 0})),
            cox.eval(std::vector<float>{1, 2}, std::vector<float>{1, 2}, std::nullopt));
}

// Taking the first group's sum off a running total leaves 1e20 + 1 − 1e20 = 0
// for the last risk set; the suffix sums keep it at 1.
TEST(CoxNLogLik, LastRiskSetNeverRoundsToZero) {
  const float big = 1e20f;
  const double value = CoxNLogLik().eval(std::vector<float>{big, 1.0f}, std::vector<float>{1, 2}, std::nullopt);
  const double first = -(static_cast<double>(std::log(big)) - std::log(static_cast<double>(big) + 1.0));
  EXPECT_TRUE(std::isfinite(value));
  EXPECT_DOUBLE_EQ(value, (first - 0.0) / 2.0);
}

TEST(AftNLogLik, IntervalLikelihoods) {
  const AftNLogLik normal(1.0f, AftDistribution::Normal);
  // Uncensored at 1 with margin 0: P = 1/√(2π).
  EXPECT_DOUBLE_EQ(normal.eval(std::vector<float>{0}, std::vector<float>{1}, std::nullopt),
                   0.5 * std::log(2.0 * std::numbers::pi));
  // Right-censored at 1: P = 0.5.
  const std::vector<float> one = {1}, infinite = {kInfF}, zero = {0};
  EXPECT_DOUBLE_EQ(normal.eval_info(zero, bounded_info(one, infinite)), std::log(2.0));
  // A probability that underflows is floored at 1e-12.
  const std::vector<float> far = {1e30f}, farther = {2e30f};
  EXPECT_DOUBLE_EQ(normal.eval_info(zero, bounded_info(far, farther)), -std::log(1e-12));
  EXPECT_NEAR(-std::log(1e-12), 27.631, 1e-3);

  // References from SciPy 1.17 (scipy.stats), arguments rounded to float32:
  // −ln(logistic.cdf((ln 5 − 0.3)/2) − logistic.cdf((ln 2 − 0.3)/2))
  const std::vector<float> two = {2}, five = {5}, margin_03 = {0.3f};
  EXPECT_NEAR(AftNLogLik(2.0f, AftDistribution::Logistic).eval_info(margin_03, bounded_info(two, five)),
              2.2156066220324546, 1e-13);
  // −ln(gumbel_l.pdf((ln 1.5 − 0.25)/0.5) / (0.5 · 1.5))
  EXPECT_NEAR(AftNLogLik(0.5f, AftDistribution::Extreme).eval(std::vector<float>{0.25f}, std::vector<float>{1.5f},
                                                              std::nullopt),
              0.7660816956853155, 1e-13);
  // Left-censored below 3 (lower bound 0): −ln(norm.cdf((ln 3 + 0.5)/1.5))
  const std::vector<float> three = {3}, margin = {-0.5f};
  EXPECT_NEAR(AftNLogLik(1.5f, AftDistribution::Normal).eval_info(margin, bounded_info(zero, three)),
              0.1546327546158789, 1e-13);
}

TEST(IntervalRegressionAccuracy, ShareOfPredictedTimesInsideTheInterval) {
  const IntervalRegressionAccuracy accuracy;
  const std::vector<float> margins = {0, 0};
  const std::vector<float> lower = {0.5f, 2}, upper = {2, 3};
  EXPECT_EQ(accuracy.eval_info(margins, bounded_info(lower, upper)), 0.5);
  const std::vector<float> weights = {3, 1};
  EXPECT_EQ(accuracy.eval_info(margins, bounded_info(lower, upper, &weights)), 0.75);
  // All weights 0: the sum is returned undivided.
  const std::vector<float> zero_weights = {0, 0};
  EXPECT_EQ(accuracy.eval_info(margins, bounded_info(lower, upper, &zero_weights)), 0.0);
  // An infinite upper bound accepts every time above the lower one; a NaN margin
  // is never inside.
  const std::vector<float> open_upper = {kInfF, kInfF}, big_margins = {80, kNaNF};
  EXPECT_EQ(accuracy.eval_info(big_margins, bounded_info(lower, open_upper)), 0.5);
  // `eval` reads the labels as exact times.
  EXPECT_EQ(accuracy.eval(std::vector<float>{0}, std::vector<float>{1}, std::nullopt), 1.0);
  EXPECT_TRUE(accuracy.maximize());
}

TEST(IntervalMetrics, EmptyAndMismatchedViews) {
  const AftNLogLik aft(1.0f, AftDistribution::Normal);
  const IntervalRegressionAccuracy accuracy;
  for (const IntervalMetric* metric : std::initializer_list<const IntervalMetric*>{&aft, &accuracy}) {
    EXPECT_EQ(metric->eval({}, {}, std::nullopt), 0.0) << metric->name();
    EXPECT_TRUE(std::isnan(metric->eval(std::vector<float>{0, 0, 0}, std::vector<float>{1, 1}, std::nullopt)));
    EXPECT_TRUE(std::isnan(metric->eval(std::vector<float>{0, 0}, std::vector<float>{1, 1}, weights_of({1}))));
    const std::vector<float> lower = {1, 1}, upper = {2};
    EXPECT_TRUE(std::isnan(metric->eval_info(std::vector<float>{0, 0}, bounded_info(lower, upper))));
    EXPECT_FALSE(metric->supports_label_matrix());
  }
}

TEST(SurvivalMetrics, ValidateInfo) {
  data::MetaInfo info;
  const AftNLogLik aft(1.0f, AftDistribution::Logistic);
  EXPECT_NO_THROW(aft.validate_info(info));
  info.n_rows = 2;
  expect_refused(aft, info, "label_bounds", "missing; metric `aft-nloglik` needs label bounds or labels");
  expect_refused(IntervalRegressionAccuracy(), info, "label_bounds",
                 "missing; metric `interval-regression-accuracy` needs label bounds or labels");
  expect_refused(CoxNLogLik(), info, "labels", "missing; metric `cox-nloglik` needs labels");
  const std::vector<float> lower = {1, 1}, upper = {2, 2};
  EXPECT_NO_THROW(aft.validate_info(bounded_info(lower, upper)));
  const std::vector<float> labels = {1, 2};
  EXPECT_NO_THROW(aft.validate_info(info_of(labels)));
}

// From 16,384 rows the values are computed on the pool, then summed in row order.
TEST(IntervalMetrics, ParallelValuesDoNotChangeTheScore) {
  const std::size_t n = 40000;
  std::vector<float> margins(n), lower(n), upper(n), weights(n);
  Rng rng(5);
  for (std::size_t i = 0; i < n; ++i) {
    margins[i] = static_cast<float>(rng.next_f64() * 4.0 - 2.0);
    lower[i] = static_cast<float>(rng.next_f64() * 3.0);
    upper[i] = (i % 7 == 0) ? kInfF : lower[i] + static_cast<float>(rng.next_f64() * 3.0);
    weights[i] = static_cast<float>(rng.next_f64());
  }
  const data::MetaInfo info = bounded_info(lower, upper, &weights);
  const AftNLogLik aft(1.2f, AftDistribution::Extreme);
  const IntervalRegressionAccuracy accuracy;
  for (const Metric* metric : std::initializer_list<const Metric*>{&aft, &accuracy}) {
    const auto score = [&] { return metric->eval_info(margins, info); };
    EXPECT_EQ(parallel::with_threads(1, score), parallel::with_threads(4, score)) << metric->name();
  }
}

}  // namespace
}  // namespace lorvane::metric
