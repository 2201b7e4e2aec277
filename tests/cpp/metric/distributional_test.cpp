/*
 * Checks the negative log likelihood and the CRPS of predicted distributions against SciPy
 * references, hand-computable single labels, arrays of the wrong size, dataset descriptions and
 * different thread counts. Predictions are one flat array, row after row, with two parameters per
 * row for families such as Normal and Gamma and one rate per row for Poisson. Scores are weighted
 * averages over rows, so the tests also pin what happens when the weights or the rows vanish.
 */
#include "metric/distributional.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "metric/fixture.h"
#include "parallel.h"

namespace lorvane::metric {
namespace {

using namespace testing;
using objective::distributional::DistFamily;

// References from SciPy 1.17 (scipy.stats) with float32 inputs.
TEST(DistMetrics, AgreeWithScipy) {
  // Rows (mu, sigma); weights [1, 2, 0.5, 0]:
  // average(−norm.logpdf(y, mu, sigma), weights=w), and the closed-form normal
  // CRPS σ(z(2Φ(z) − 1) + 2φ(z) − 1/√π) averaged the same way.
  const std::vector<float> normal = {0.0f, 1.0f, -0.5f, 2.0f, 1.5f, 0.5f, 1.0f, 0.75f};
  const std::vector<float> labels = {0.5f, -1.0f, 2.0f, 0.25f};
  const std::vector<float> weights = {1, 2, 0.5, 0};
  // The weights sum to 3.5, and the fourth row has weight 0, so it adds nothing to either the sum
  // or the divisor.
  EXPECT_NEAR(DistNll(DistFamily::Normal).eval(normal, labels, weights_of(weights)), 1.3410016105875064, 1e-13);
  EXPECT_NEAR(DistCrps(DistFamily::Normal).eval(normal, labels, weights_of(weights)), 0.43314660635982183, 1e-12);
  // Rows (mean, shape): mean(−gamma.logpdf(y, a=shape, scale=mean/shape)).
  const std::vector<float> gamma = {1.0f, 2.0f, 1.5f, 0.5f, 0.75f, 4.0f};
  EXPECT_NEAR(DistNll(DistFamily::Gamma).eval(gamma, std::vector<float>{0.5f, 2.0f, 1.0f}, std::nullopt),
              0.9569837439733835, 1e-12);
  // One rate per row: mean(−poisson.logpmf(y, rate)).
  EXPECT_NEAR(DistNll(DistFamily::Poisson).eval(std::vector<float>{1.0f, 2.5f, 0.5f}, std::vector<float>{0, 3, 1},
                                                std::nullopt),
              1.2453448180551783, 1e-12);
}

TEST(DistMetrics, SingleLabels) {
  // With rate 1 and count 0 the likelihood is e^-1, so its negative logarithm is exactly 1.
  EXPECT_DOUBLE_EQ(DistNll(DistFamily::Poisson).eval(std::vector<float>{1}, std::vector<float>{0}, std::nullopt), 1.0);
  // At z = 0 the closed form leaves 2φ(0) − 1/√π = 0.79788 − 0.56419 = 0.23369.
  EXPECT_NEAR(DistCrps(DistFamily::Normal).eval(std::vector<float>{0, 1}, std::vector<float>{0}, std::nullopt),
              0.2336949772551091, 1e-14);
  // A count the distribution cannot produce is infinitely unlikely, unless its
  // weight leaves it out.
  const DistNll poisson(DistFamily::Poisson);
  EXPECT_EQ(poisson.eval(std::vector<float>{1, 1}, std::vector<float>{-1, 0}, std::nullopt), kInf);
  // The row has to be skipped rather than multiplied by its weight, because 0 times infinity is
  // NaN. What remains is the second row's loss of 1.
  EXPECT_DOUBLE_EQ(poisson.eval(std::vector<float>{1, 1}, std::vector<float>{-1, 0}, weights_of({0, 1})), 1.0);
}

TEST(DistMetrics, InputsThatDoNotFitScoreNaNAndZeroWeightsScoreZero) {
  const DistNll nll(DistFamily::Normal);
  const DistCrps crps(DistFamily::LogNormal);
  const std::vector<float> labels = {1, 2, 3};
  const std::vector<float> five(5, 1.0f), six(6, 1.0f);
  for (const DistMetric* metric : std::initializer_list<const DistMetric*>{&nll, &crps}) {
    // Three labels need six parameters, so five cannot be split into rows.
    EXPECT_TRUE(std::isnan(metric->eval(five, labels, std::nullopt))) << metric->name();
    EXPECT_TRUE(std::isnan(metric->eval(six, labels, weights_of({1, 1})))) << metric->name();
    // A zero weight total would make the average 0/0; the expected score is 0, the same as for no
    // rows at all.
    EXPECT_EQ(metric->eval(six, labels, weights_of({0, 0, 0})), 0.0) << metric->name();
    EXPECT_EQ(metric->eval({}, {}, std::nullopt), 0.0) << metric->name();
    EXPECT_EQ(metric->prediction_width(info_of(labels)), 2u);
    EXPECT_FALSE(metric->supports_label_matrix());
  }
  // The Poisson width is known from the family alone, so it is answered even for a default dataset
  // description.
  EXPECT_EQ(DistCrps(DistFamily::Poisson).prediction_width(data::MetaInfo{}), 1u);
}

TEST(DistMetrics, EvalInfoAndValidateInfo) {
  const DistNll nll(DistFamily::Poisson);
  const std::vector<float> labels = {0, 2, 1};
  const std::vector<float> weights = {1, 0.5, 2};
  const std::vector<float> rates = {1.0f, 2.0f, 0.5f};
  EXPECT_EQ(nll.eval_info(rates, info_of(labels, 1, &weights)), nll.eval(rates, labels, weights_of(weights)));
  data::MetaInfo refused = info_of(labels, 1, &weights);
  // Three labels no longer match the two rows claimed, and eval_info reports that as NaN instead
  // of throwing.
  refused.n_rows = 2;
  EXPECT_TRUE(std::isnan(nll.eval_info(rates, refused)));
  data::MetaInfo info;
  // A default description passes without labels; once it claims three rows, labels become
  // mandatory.
  EXPECT_NO_THROW(nll.validate_info(info));
  info.n_rows = 3;
  expect_refused(nll, info, "labels", "missing; metric `nll` needs labels");
}

TEST(DistMetrics, ThreadCountDoesNotChangeTheScore) {
  std::vector<float> predictions, labels, weights;
  // The periods 17, 5, 23 and 4 share no factor, so no combination of parameters, label and weight
  // repeats within the 3000 rows. Every fourth weight is 0.
  for (int i = 0; i < 3000; ++i) {
    predictions.insert(predictions.end(), {1.0f + static_cast<float>(i % 17), 0.5f + static_cast<float>(i % 5)});
    labels.push_back(static_cast<float>(i % 23));
    weights.push_back(static_cast<float>(i % 4));
  }
  const DistCrps crps(DistFamily::NegativeBinomial);
  const auto score = [&] { return crps.eval(predictions, labels, weights_of(weights)); };
  // The comparison is exact on purpose: floating-point sums depend on the order of addition, so
  // work must be split and combined the same way whatever the thread count.
  EXPECT_EQ(parallel::with_threads(1, score), parallel::with_threads(4, score));
}

}  // namespace
}  // namespace lorvane::metric
