/*
 * Checks how metric names in text form become metric specifications. Plain names must survive a
 * round trip, suffixes after "@" carry a cutoff or a variance power, and other parameters come
 * from a context filled from the objective. Refusals are compared as full messages, which also
 * pins which check speaks first when a text has several faults.
 */
#include "config/xgboost/metric_name.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "thrown.h"

namespace lorvane::config::xgboost {
namespace {

using metric::EvalMetric;
using Kind = EvalMetric::Kind;
using objective::distributional::DistFamily;

// The display text of the parse error, or "" on success.
std::string refusal(std::string_view text, const MetricContext& context = {}) {
  return thrown_text([&] { parse_metric_name(text, context); });
}

TEST(MetricName, PlainNames) {
  const char* names[] = {"rmse",          "rmsle",           "mae",           "mape",
                         "logloss",       "error",           "auc",           "aucpr",
                         "mlogloss",      "merror",          "poisson-nloglik", "gamma-nloglik",
                         "cox-nloglik",   "interval-regression-accuracy"};
  for (const char* name : names) {
    const EvalMetric metric = parse_metric_name(name, {});
    // Parsing a plain name and printing it again must return the same text.
    EXPECT_EQ(metric.name(), name);
  }
  EXPECT_EQ(parse_metric_name("cox-nloglik", {}).kind(), Kind::CoxNLogLik);
}

TEST(MetricName, RankingCutoffs) {
  const EvalMetric ndcg = parse_metric_name("ndcg@3", {});
  EXPECT_EQ(ndcg.kind(), Kind::Ndcg);
  EXPECT_EQ(ndcg.cutoff(), 3u);
  EXPECT_EQ(ndcg.name(), "ndcg@3");
  EXPECT_EQ(parse_metric_name("map", {}).cutoff(), std::nullopt);
  // Leading zeros are accepted and disappear from the canonical name.
  EXPECT_EQ(parse_metric_name("pre@05", {}).name(), "pre@5");
  // This is 2^64 − 1, the largest 64-bit unsigned value, so the cutoff must be parsed without
  // going through a signed or floating type.
  EXPECT_EQ(parse_metric_name("pre@18446744073709551615", {}).cutoff(), 18446744073709551615u);

  // The cutoff must be bare decimal digits with a value above zero: signs, spaces, hex and
  // exponents are refused, as are the twenty nines, which overflow 64 bits.
  for (std::string suffix : {"0", "", "+3", " 3", "3@4", "99999999999999999999", "3 ", "0x3", "1e2"})
    EXPECT_EQ(refusal("ndcg@" + suffix),
              "invalid parameter `eval_metric`: `ndcg@" + suffix + "`: the `@k` cutoff must be a positive integer");
  // The trailing "-" is judged before the number: "map@-" has no digits and "pre@00-" has a zero
  // cutoff, yet both get the message about the variant.
  for (std::string text : {"ndcg@3-", "map@-", "pre@00-"})
    EXPECT_EQ(refusal(text), "invalid parameter `eval_metric`: `" + text +
                                 "`: the `-` variants of the ranking metrics are not implemented");
}

TEST(MetricName, UnknownNames) {
  // Without an "@" the whole text is looked up as a name, matched with case and spaces intact, so
  // "ndcg-" is merely unknown and not an unsupported variant.
  for (std::string text : {"ndcg-", "NDCG", "RMSE", "rmse ", "", "tweedie", "custom"}) {
    try {
      parse_metric_name(text, {});
      ADD_FAILURE() << text;
    } catch (const LorvaneError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::UnknownName);
      EXPECT_EQ(e.what(), "unknown metric `" + text + "`");
    }
  }
}

TEST(MetricName, SuffixOnlyAfterCutoffNames) {
  EXPECT_EQ(refusal("rmse@3"), "invalid parameter `eval_metric`: `rmse@3`: `rmse` takes no `@` suffix");
  EXPECT_EQ(refusal("rmse@"), "invalid parameter `eval_metric`: `rmse@`: `rmse` takes no `@` suffix");
  // An unknown base gets the suffix message as well, not the unknown-name error, so the suffix is
  // examined first.
  EXPECT_EQ(refusal("foo@1"), "invalid parameter `eval_metric`: `foo@1`: `foo` takes no `@` suffix");
  EXPECT_EQ(refusal("@1"), "invalid parameter `eval_metric`: `@1`: `` takes no `@` suffix");
  // The context has no distribution family here, but the suffix is reported ahead of that.
  EXPECT_EQ(refusal("crps@1"), "invalid parameter `eval_metric`: `crps@1`: `crps` takes no `@` suffix");
}

TEST(MetricName, TweediePower) {
  EXPECT_EQ(parse_metric_name("tweedie-nloglik", {}).power(), 1.5);
  // The default power is written out in the name, so a reader of the output sees which power was
  // applied.
  EXPECT_EQ(parse_metric_name("tweedie-nloglik", {}).name(), "tweedie-nloglik@1.5");
  EXPECT_EQ(parse_metric_name("tweedie-nloglik@1", {}).power(), 1.0);
  EXPECT_EQ(parse_metric_name("tweedie-nloglik@1", {}).name(), "tweedie-nloglik@1");
  EXPECT_EQ(parse_metric_name("tweedie-nloglik@1.25", {}).power(), 1.25);
  // The power accepts a leading plus and an exponent, which the ranking cutoff does not.
  EXPECT_EQ(parse_metric_name("tweedie-nloglik@+1.5e0", {}).power(), 1.5);
  // This lies just below 1 but is accepted, while 1.99999999 is refused below. Rounded to 32 bits
  // they are 1 and 2, which is consistent with a range check on the rounded value; the stored
  // power still keeps its 64-bit digits.
  EXPECT_EQ(parse_metric_name("tweedie-nloglik@0.99999999", {}).power(), 0.99999999);
  for (std::string suffix : {"2", "abc", "", "1.99999999", "inf", "nan", " 1.5", "1.5 ", "0x1.8p0", "0.5", "-1.5"})
    EXPECT_EQ(refusal("tweedie-nloglik@" + suffix), "invalid parameter `eval_metric`: `tweedie-nloglik@" + suffix +
                                                        "`: the variance power `@rho` must be in [1, 2)");
}

TEST(MetricName, ObjectiveParameters) {
  const std::vector<double> levels{0.1, 0.5};
  MetricContext context;
  context.quantile_alpha = levels;
  context.huber_slope = 2.0;
  context.aft_loss_distribution = objective::AftDistribution::Extreme;
  context.aft_loss_distribution_scale = 0.5;
  // None of these three names carries its parameters in the text; the same name yields a different
  // specification under another context.
  EXPECT_EQ(parse_metric_name("quantile", context), EvalMetric::quantile(levels));
  EXPECT_EQ(parse_metric_name("mphe", context), EvalMetric::mphe(2.0));
  EXPECT_EQ(parse_metric_name("aft-nloglik", context), EvalMetric::aft(0.5, objective::AftDistribution::Extreme));

  // Quantile levels have no default, so an empty context is refused, and the error names the
  // parameter to set instead of `eval_metric`.
  EXPECT_EQ(refusal("quantile"),
            "invalid parameter `quantile_alpha`: is required and must list at least one value");
  EXPECT_EQ(refusal("expectile"),
            "invalid parameter `expectile_alpha`: is required and must list at least one value");
  // Both values are invalid, but each metric complains only about the parameter it uses. Zero is
  // refused too, since the bound is strict.
  MetricContext bad;
  bad.huber_slope = 0.0;
  bad.aft_loss_distribution_scale = -1.0;
  EXPECT_EQ(refusal("mphe", bad), "invalid parameter `huber_slope`: must be > 0, got 0");
  EXPECT_EQ(refusal("aft-nloglik", bad), "invalid parameter `aft_loss_distribution_scale`: must be > 0, got -1");
}

TEST(MetricName, DistributionMetricsNeedADistObjective) {
  MetricContext context;
  context.family = DistFamily::Gamma;
  EXPECT_EQ(parse_metric_name("crps", context), EvalMetric::distributional(Kind::Crps, DistFamily::Gamma));
  // The family chosen by the objective is copied into the specification, because the metric name
  // does not say how to read the predictions.
  EXPECT_EQ(parse_metric_name("nll", context).family(), DistFamily::Gamma);
  // With no family in the context there is nothing to interpret the predictions with, so the name
  // is refused even though it is known.
  EXPECT_EQ(refusal("crps"),
            "invalid parameter `eval_metric`: `crps` scores predicted distributions and needs a `dist:*` objective");
}

}  // namespace
}  // namespace lorvane::config::xgboost
