/*
 * Checks the metrics that average a loss over single cells. Shared arrays feed a table of
 * scikit-learn references, while smaller cases pin each loss at its domain edges, where logarithms
 * and ratios give infinity or NaN or meet a floor. A list with one instance of each metric runs
 * the common rules for empty input, zero weights, mismatched sizes and label matrices. The last
 * tests go through dataset descriptions, where row weights are spread over cells and layouts are
 * checked.
 */
#include "metric/elementwise.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metric/fixture.h"

namespace lorvane::metric {
namespace {

using namespace testing;

// Shared fixture of the scikit-learn comparisons (every value exact in 32 bits).
const std::vector<float> kWeights = {1, 2, 0.5, 3, 1.5, 0.25};
const std::vector<float> kSignedPredictions = {2.5, 0.0, 2.0, 8.0, 1.5, 3.25};
const std::vector<float> kSignedLabels = {3.0, -0.5, 2.0, 7.0, 1.0, 4.0};
// The signed pair with its second row moved above zero in both arrays, because the gamma and
// tweedie references take logarithms or powers that need positive values.
const std::vector<float> kPositivePredictions = {2.5, 0.25, 2.0, 8.0, 1.5, 3.25};
const std::vector<float> kPositiveLabels = {3.0, 0.5, 2.0, 7.0, 1.0, 4.0};
// At a threshold of 0.5 the third and fourth rows are misclassified. Their weights are 0.5 and 3
// out of a total of 8.25, which gives the expected error rate of 3.5 / 8.25 = 0.42424.
const std::vector<float> kProbabilities = {0.9f, 0.2f, 0.6f, 0.4f, 0.75f, 0.05f};
const std::vector<float> kBinaryLabels = {1, 0, 0, 1, 1, 0};

// One row of the reference table. The array pointers refer to the namespace-scope vectors above,
// which outlive the table, and the shared pointer lets rows hold different metric classes.
struct PeerCase {
  std::string label;
  std::shared_ptr<CellMetric> metric;
  const std::vector<float>* predictions;
  const std::vector<float>* labels;
  bool weighted;
  double expected;
  double tolerance;  // relative; the 32-bit per-cell metrics round each cell
};

// References from scikit-learn 1.9 (sklearn.metrics) on the arrays above, cast
// float32 -> float64 first. The count metrics drop from the deviance the terms
// that depend on the label alone: poisson = mean_poisson_deviance / 2 −
// average(y ln y − y), gamma = mean_gamma_deviance / 2 + average(ln y + 1),
// tweedie(ρ) = mean_tweedie_deviance(power=ρ) / 2 − average(y^(2−ρ) / ((1−ρ)(2−ρ))).
TEST(CellMetrics, AgreeWithScikitLearnOnWeightedData) {
  // The weighted mae can be followed by hand: absolute errors 0.5, 0.5, 0, 1, 0.5, 0.75 times the
  // weights add up to 5.4375, and 5.4375 / 8.25 = 0.65909.
  const PeerCase cases[] = {
      // root_mean_squared_error(y, p, sample_weight=w)
      {"rmse", std::make_shared<Rmse>(), &kSignedPredictions, &kSignedLabels, true, 0.7190587281616534, 1e-14},
      // root_mean_squared_error(y, p)
      {"rmse unweighted", std::make_shared<Rmse>(), &kSignedPredictions, &kSignedLabels, false, 0.6208193510729725,
       1e-14},
      // mean_absolute_error(y, p, sample_weight=w)
      {"mae", std::make_shared<Mae>(), &kSignedPredictions, &kSignedLabels, true, 0.6590909090909091, 1e-14},
      // root_mean_squared_log_error(y, p, sample_weight=w)
      {"rmsle", std::make_shared<Rmsle>(), &kPositivePredictions, &kPositiveLabels, true, 0.1584868337045747, 1e-6},
      // mean_absolute_percentage_error(y, p, sample_weight=w)
      {"mape", std::make_shared<Mape>(), &kPositivePredictions, &kPositiveLabels, true, 0.28995310245310246, 1e-6},
      // log_loss(y, p, sample_weight=w)
      {"logloss", std::make_shared<LogLoss>(), &kProbabilities, &kBinaryLabels, true, 0.5094559553159745, 1e-14},
      // zero_one_loss(y, p > 0.5, sample_weight=w)
      {"error", std::make_shared<ErrorRate>(), &kProbabilities, &kBinaryLabels, true, 0.4242424242424242, 1e-14},
      {"poisson", std::make_shared<PoissonNLogLik>(), &kPositivePredictions, &kPositiveLabels, true,
       -1.9937393998597532, 1e-13},
      {"gamma", std::make_shared<GammaNLogLik>(), &kPositivePredictions, &kPositiveLabels, true, 1.850200478047736,
       1e-13},
      {"tweedie 1.5", std::make_shared<TweedieNLogLik>(tweedie_name(1.5), 1.5), &kPositivePredictions,
       &kPositiveLabels, true, 6.756334024095232, 1e-13},
      {"tweedie 1.2", std::make_shared<TweedieNLogLik>(tweedie_name(1.2), 1.2), &kPositivePredictions,
       &kPositiveLabels, true, 15.912912034515342, 1e-13},
  };
  for (const PeerCase& c : cases) {
    const Weights weights = c.weighted ? weights_of(kWeights) : std::nullopt;
    // The tolerance is scaled by the magnitude of the reference. Without the absolute value, the
    // negative poisson reference would yield a negative bound that no difference can satisfy.
    EXPECT_NEAR(c.metric->eval(*c.predictions, *c.labels, weights), c.expected,
                c.tolerance * std::fabs(c.expected))
        << c.label;
  }
}

// Builds fresh instances for the tests of shared behaviour. A metric added here is also held to
// their rules on empty input, zero weights, wrong sizes and row weights, so it must minimize and
// accept a label matrix.
std::vector<std::shared_ptr<CellMetric>> all_cell_metrics() {
  return {std::make_shared<Rmse>(),           std::make_shared<Rmsle>(),
          std::make_shared<Mae>(),            std::make_shared<Mape>(),
          std::make_shared<PseudoHuberError>(1.0f), std::make_shared<LogLoss>(),
          std::make_shared<ErrorRate>(),      std::make_shared<PoissonNLogLik>(),
          std::make_shared<GammaNLogLik>(),   std::make_shared<TweedieNLogLik>(tweedie_name(1.5), 1.5)};
}

TEST(CellMetrics, EmptyZeroWeightAndMismatchedInputs) {
  const std::vector<float> empty;
  // Positive labels up to 1 and predictions of 0.5 suit the regression, probability and count
  // losses alike, so a NaN below comes from the array sizes and not from a loss outside its
  // domain.
  const std::vector<float> labels = {0.25f, 0.5f, 0.75f, 1.0f};
  const std::vector<float> predictions = {0.5f, 0.5f, 0.5f, 0.5f};
  const std::vector<float> zero_weights = {0, 0, 0, 0};
  const std::vector<float> three_weights = {1, 1, 1};
  for (const auto& metric : all_cell_metrics()) {
    EXPECT_EQ(metric->eval(empty, empty, std::nullopt), 0.0) << metric->name();
    // All weights are zero, so the plain average would be 0/0; the score is defined as 0 instead.
    EXPECT_EQ(metric->eval(predictions, labels, weights_of(zero_weights)), 0.0) << metric->name();
    // Three predictions against four labels.
    EXPECT_TRUE(std::isnan(metric->eval(std::span(predictions).first(3), labels, std::nullopt))) << metric->name();
    EXPECT_TRUE(std::isnan(metric->eval(predictions, labels, weights_of(three_weights)))) << metric->name();
    // Weights for cells that are not there.
    EXPECT_TRUE(std::isnan(metric->eval(empty, empty, weights_of(three_weights)))) << metric->name();
    EXPECT_FALSE(metric->maximize());
    EXPECT_TRUE(metric->supports_label_matrix());
  }
}

TEST(CellMetrics, PerCellLosses) {
  const std::vector<float> weights = {3, 1};
  // The squared errors are 0 and 4, so the unweighted mean is 2 and the score √2. With weights 3
  // and 1 the mean is 4 / 4 = 1.
  EXPECT_DOUBLE_EQ(Rmse().eval(std::vector<float>{1, 2}, std::vector<float>{1, 4}, std::nullopt), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(Rmse().eval(std::vector<float>{1, 2}, std::vector<float>{1, 4}, weights_of(weights)), 1.0);

  // The loss takes ln(1 + x), and −2 on either side asks for the logarithm of −1.
  EXPECT_TRUE(std::isnan(Rmsle().eval(std::vector<float>{-2.0f}, std::vector<float>{1.0f}, std::nullopt)));
  EXPECT_TRUE(std::isnan(Rmsle().eval(std::vector<float>{1.0f}, std::vector<float>{-2.0f}, std::nullopt)));
  // A prediction of exactly −1 gives ln 0 = −∞, whose squared difference is +∞ rather than NaN.
  EXPECT_EQ(Rmsle().eval(std::vector<float>{-1.0f}, std::vector<float>{0.5f}, std::nullopt), kInf);

  // The error is divided by the label, so a zero label gives 1/0 = ∞ for a wrong prediction and
  // 0/0 = NaN for a matching one.
  EXPECT_EQ(Mape().eval(std::vector<float>{1.0f}, std::vector<float>{0.0f}, std::nullopt), kInf);
  EXPECT_TRUE(std::isnan(Mape().eval(std::vector<float>{0.0f}, std::vector<float>{0.0f}, std::nullopt)));

  // The log loss clamps at the 32-bit float nearest 1e-16 in both terms.
  const double floor_cost = -std::log(static_cast<double>(1e-16f));
  EXPECT_NEAR(floor_cost, 36.84, 0.01);
  // Without the clamp, a confident wrong prediction would cost infinity, whichever class it
  // misses.
  EXPECT_DOUBLE_EQ(LogLoss().eval(std::vector<float>{0.0f}, std::vector<float>{1.0f}, std::nullopt), floor_cost);
  EXPECT_DOUBLE_EQ(LogLoss().eval(std::vector<float>{1.0f}, std::vector<float>{0.0f}, std::nullopt), floor_cost);
  // The long constant is 0.3f widened to 64 bits. Spelling it out shows that a fractional label
  // contributes to both terms and that the arithmetic is done in double precision.
  EXPECT_DOUBLE_EQ(LogLoss().eval(std::vector<float>{0.5f}, std::vector<float>{0.3f}, std::nullopt),
                   -0.30000001192092896 * std::log(0.5) - (1.0 - 0.30000001192092896) * std::log(0.5));

  // The threshold is strict: a prediction of 0.5 counts as negative and misses label 1, while 0.51
  // is positive and hits it.
  EXPECT_EQ(ErrorRate().eval(std::vector<float>{0.5f}, std::vector<float>{1.0f}, std::nullopt), 1.0);
  EXPECT_EQ(ErrorRate().eval(std::vector<float>{0.51f}, std::vector<float>{1.0f}, std::nullopt), 0.0);
  // A label of 0.5 falls on the negative side too, so a prediction of 0.2 agrees with it and costs
  // nothing.
  EXPECT_EQ(ErrorRate().eval(std::vector<float>{0.2f}, std::vector<float>{0.5f}, std::nullopt), 0.0);

  // Count metrics floor the mean at 1e-8; a NaN mean takes the floor too.
  EXPECT_DOUBLE_EQ(PoissonNLogLik().eval(std::vector<float>{0.0f}, std::vector<float>{1.0f}, std::nullopt),
                   1e-8 - std::log(1e-8));
  // The floor has to be taken in a way that replaces NaN, since NaN fails ordered comparisons and
  // could otherwise pass through into the logarithm.
  EXPECT_DOUBLE_EQ(PoissonNLogLik().eval(std::vector<float>{kNaNF}, std::vector<float>{1.0f}, std::nullopt),
                   1e-8 - std::log(1e-8));
  // The gamma loss is y/μ + ln μ, so at the floor the ratio term is 1 / 1e-8 = 1e8.
  EXPECT_DOUBLE_EQ(GammaNLogLik().eval(std::vector<float>{0.0f}, std::vector<float>{1.0f}, std::nullopt),
                   std::log(1e-8) + 1e8);

  // Pseudo-Huber with slope 2: s²(√(1 + (d/s)²) − 1) at d = 3, in 32 bits.
  const float h = 3.0f / 2.0f;
  // With h = 1.5 this is (√3.25 − 1) · 4, about 3.211. The expected value is computed in float as
  // well, so that rounding matches and exact equality can hold.
  EXPECT_EQ(PseudoHuberError(2.0f).eval(std::vector<float>{1.0f}, std::vector<float>{4.0f}, std::nullopt),
            static_cast<double>((std::sqrt(h * h + 1.0f) - 1.0f) * 4.0f));
}

// The Tweedie form divides by 1 − ρ; at ρ = 1 the metric scores the Poisson form
// instead of −∞ or NaN.
TEST(CellMetrics, TweedieAtPowerOneScoresThePoissonForm) {
  const TweedieNLogLik tweedie(tweedie_name(1.0), 1.0);
  // The power is printed in its shortest form, without a trailing ".0".
  EXPECT_EQ(tweedie.name(), "tweedie-nloglik@1");
  const std::vector<float> labels = {0.0f, 2.0f, 5.0f};
  const std::vector<float> predictions = {0.5f, 1.5f, 4.0f};
  const std::vector<float> weights = {1.0f, 2.0f, 0.5f};
  const double value = tweedie.eval(predictions, labels, weights_of(weights));
  EXPECT_TRUE(std::isfinite(value));
  // Exact equality, weights and a zero label included, not just a close limit.
  EXPECT_EQ(value, PoissonNLogLik().eval(predictions, labels, weights_of(weights)));
  // Just off the pole the Tweedie form approaches the same value up to terms of
  // the labels alone, so it stays finite.
  EXPECT_TRUE(std::isfinite(TweedieNLogLik(tweedie_name(1.001), 1.001).eval(predictions, labels, std::nullopt)));
}

TEST(CellMetrics, EvalInfoSpreadsRowWeightsOverALabelMatrix) {
  // Two targets, row weights [2, 1]: the first row's two cells weigh 2 each.
  const std::vector<float> labels = {1, 2, 3, 4};
  const std::vector<float> predictions = {1, 3, 3, 6};
  const std::vector<float> row_weights = {2, 1};
  const std::vector<float> cell_weights = {2, 2, 1, 1};
  const data::MetaInfo info = info_of(labels, 2, &row_weights);
  // NaN never equals NaN, so this also requires each metric to return a number here, even the
  // probability metrics, which receive predictions above 1.
  for (const auto& metric : all_cell_metrics())
    EXPECT_EQ(metric->eval_info(predictions, info), metric->eval(predictions, labels, weights_of(cell_weights)))
        << metric->name();
  // The cell errors are 0, 1, 0, 2. Each row weight counts once per target, so the divisor is 2 ·
  // (2 + 1) = 6 and the score is 4 / 6.
  EXPECT_DOUBLE_EQ(Mae().eval_info(predictions, info), (2.0 * 1 + 1.0 * 2) / 6);
}

TEST(CellMetrics, EvalInfoOfARefusedLayoutIsNaN) {
  const std::vector<float> labels = {1, 2, 3};
  const std::vector<float> predictions = {1, 2, 3};
  const std::vector<float> weights = {1, 1};
  data::MetaInfo info = info_of(labels, 1, &weights);
  // Two row weights cannot cover three rows.
  EXPECT_TRUE(std::isnan(Rmse().eval_info(predictions, info)));
  info = info_of(labels);
  // Here the weights are absent, and the conflict is three single-column labels against two
  // claimed rows.
  info.n_rows = 2;
  EXPECT_TRUE(std::isnan(Rmse().eval_info(predictions, info)));
  // Without labels the cells are empty: nothing to score.
  data::MetaInfo unlabeled;
  EXPECT_EQ(Rmse().eval_info({}, unlabeled), 0.0);
}

TEST(CellMetrics, EvalGroupedIgnoresGroups) {
  const std::vector<float> labels = {1, 0, 1, 1};
  const std::vector<float> predictions = {0.7f, 0.6f, 0.2f, 0.9f};
  // The boundaries cut the four rows into groups of one and three. A cell average has no use for
  // them, so the score must equal the ungrouped one exactly.
  const data::GroupInfo groups{{0, 1, 4}};
  const LogLoss metric;
  EXPECT_EQ(metric.eval_grouped(predictions, labels, std::nullopt, &groups),
            metric.eval(predictions, labels, std::nullopt));
}

TEST(CellMetrics, ValidateInfoNeedsLabels) {
  const TweedieNLogLik tweedie(tweedie_name(1.5), 1.5);
  data::MetaInfo info;
  info.n_rows = 3;
  // The message carries the full name with its power, so the user can tell which configured metric
  // was refused.
  expect_refused(tweedie, info, "labels", "missing; metric `tweedie-nloglik@1.5` needs labels");
  const std::vector<float> empty;
  // Labels that are set but empty count as missing while the dataset claims three rows. With zero
  // rows the same empty labels are accepted.
  info.labels = std::span<const float>(empty);
  expect_refused(Rmse(), info, "labels", "missing; metric `rmse` needs labels");
  info.n_rows = 0;
  EXPECT_NO_THROW(Rmse().validate_info(info));
}

}  // namespace
}  // namespace lorvane::metric
