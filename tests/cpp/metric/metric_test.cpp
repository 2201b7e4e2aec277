/*
 * Checks how EvalMetric values are named, numbered and compared, and what a Metric subclass
 * inherits when it overrides only the scoring calls. The inherited part is observed through a spy
 * with a constant score of 1.0: eval_info turns a MetaInfo view into arguments, the spy's
 * eval_grouped notes the groups, and the base eval_grouped leads on to eval, which notes labels
 * and weights. A score other than 1.0 therefore comes from the default code and not from the spy.
 * Each test builds its own spy, so recordings do not carry over between tests.
 */
#include "metric/metric.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"

namespace lorvane::metric {
namespace {

using Kind = EvalMetric::Kind;
using objective::AftDistribution;
using objective::distributional::DistFamily;

// Records what the default `eval_info` hands on.
class SpyMetric final : public Metric {
 public:
  std::string name() const override { return "spy"; }
  bool maximize() const override { return false; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override {
    // The contents are copied because a span may view a buffer that lives only for the call, such
    // as weights spread over cells.
    seen_labels = std::vector<float>(labels.begin(), labels.end());
    seen_weights = weights ? std::optional(std::vector<float>(weights->begin(), weights->end())) : std::nullopt;
    return 1.0;
  }
  double eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                      const data::GroupInfo* groups) const override {
    // Only the address is kept, so a test can tell that the caller's own table was handed on.
    // Going through the base version afterwards is what gets labels and weights recorded too.
    seen_groups = groups;
    return Metric::eval_grouped(predictions, labels, weights, groups);
  }

  // Mutable because the scoring methods are const and still have to record their arguments.
  mutable std::vector<float> seen_labels;
  mutable std::optional<std::vector<float>> seen_weights;
  mutable const data::GroupInfo* seen_groups = nullptr;
};

TEST(EvalMetric, DisplayNames) {
  const std::pair<EvalMetric, std::string> cases[] = {
      {EvalMetric(Kind::Rmse), "rmse"},
      {EvalMetric::mphe(2.5), "mphe"},
      {EvalMetric(Kind::PoissonNLogLik), "poisson-nloglik"},
      {EvalMetric::tweedie(1.5), "tweedie-nloglik@1.5"},
      {EvalMetric::tweedie(1.0), "tweedie-nloglik@1"},
      {EvalMetric::tweedie(static_cast<double>(1.3f)), "tweedie-nloglik@1.3"},
      {EvalMetric::ranking(Kind::Ndcg, std::nullopt), "ndcg"},
      {EvalMetric::ranking(Kind::Ndcg, 5), "ndcg@5"},
      {EvalMetric::ranking(Kind::Map, 12), "map@12"},
      {EvalMetric::ranking(Kind::Pre, std::nullopt), "pre"},
      {EvalMetric::quantile({0.1, 0.9}), "quantile"},
      {EvalMetric::expectile({0.5}), "expectile"},
      {EvalMetric::aft(1.0, AftDistribution::Logistic), "aft-nloglik"},
      {EvalMetric(Kind::IntervalRegressionAccuracy), "interval-regression-accuracy"},
      {EvalMetric::distributional(Kind::Nll, DistFamily::Gamma), "nll"},
      {EvalMetric::distributional(Kind::Crps, DistFamily::Poisson), "crps"},
  };
  for (const auto& [metric, name] : cases) EXPECT_EQ(metric.name(), name);
  // Pins the integer values of two kinds, so inserting or reordering enumerators ahead of them
  // fails here.
  EXPECT_EQ(static_cast<int>(Kind::Crps), 23);
  EXPECT_EQ(static_cast<int>(Kind::TweedieNLogLik), 13);
}

TEST(EvalMetric, TweedieName) {
  EXPECT_EQ(tweedie_name(1.2999999523162842), "tweedie-nloglik@1.3");
  // The power is cut to six significant digits, so 1.123456789 becomes 1.12346.
  EXPECT_EQ(tweedie_name(1.123456789), "tweedie-nloglik@1.12346");
  EXPECT_EQ(tweedie_name(std::numeric_limits<double>::quiet_NaN()), "tweedie-nloglik@NaN");
}

TEST(EvalMetric, Equality) {
  EXPECT_EQ(EvalMetric(Kind::Auc), EvalMetric(Kind::Auc));
  EXPECT_NE(EvalMetric(Kind::Auc), EvalMetric(Kind::AucPr));
  EXPECT_EQ(EvalMetric::ranking(Kind::Pre, 32), EvalMetric::ranking(Kind::Pre, 32));
  EXPECT_NE(EvalMetric::ranking(Kind::Pre, 32), EvalMetric::ranking(Kind::Pre, std::nullopt));
  EXPECT_NE(EvalMetric::ranking(Kind::Ndcg, 3), EvalMetric::ranking(Kind::Map, 3));
  EXPECT_NE(EvalMetric::mphe(1.0), EvalMetric::mphe(2.0));
  // NaN differs from itself, so two metrics built with the same NaN power are unequal.
  EXPECT_NE(EvalMetric::tweedie(std::nan("")), EvalMetric::tweedie(std::nan("")));
  EXPECT_NE(EvalMetric::quantile({0.1}), EvalMetric::quantile({0.1, 0.2}));
  EXPECT_EQ(EvalMetric::quantile({0.1, 0.2}), EvalMetric::quantile({0.1, 0.2}));
  // Equal level lists do not make metrics equal when their kinds differ.
  EXPECT_NE(EvalMetric::quantile({0.1}), EvalMetric::expectile({0.1}));
  EXPECT_NE(EvalMetric::aft(1.0, AftDistribution::Normal), EvalMetric::aft(1.0, AftDistribution::Extreme));
  EXPECT_NE(EvalMetric::distributional(Kind::Nll, DistFamily::Gamma),
            EvalMetric::distributional(Kind::Nll, DistFamily::Normal));
  // A quantile metric cannot be built from its kind alone, since it needs levels, and a ranking
  // cutoff of 0 is refused as well.
  EXPECT_THROW(EvalMetric(Kind::Quantile), InternalError);
  EXPECT_THROW(EvalMetric::ranking(Kind::Ndcg, 0), InternalError);
}

TEST(MetricDefaults, EvalInfoPassesRowWeightsAndGroups) {
  const SpyMetric metric;
  const std::vector<float> predictions{0.1f, 0.2f, 0.3f};
  const std::vector<float> labels{1.0f, 0.0f, 1.0f};
  const std::vector<float> weights{1.0f, 2.0f, 3.0f};
  // Offsets 0, 1, 3 describe two groups: row 0, then rows 1 and 2.
  const data::GroupInfo groups{{0, 1, 3}};
  data::MetaInfo info;
  info.labels = labels;
  info.weights = weights;
  info.groups = &groups;
  info.n_rows = 3;
  EXPECT_EQ(metric.eval_info(predictions, info), 1.0);
  EXPECT_EQ(metric.seen_labels, labels);
  EXPECT_EQ(metric.seen_weights, weights);
  EXPECT_EQ(metric.seen_groups, &groups);
}

// With several targets per row the metric sees one label per cell, so each row weight is repeated
// once per target. Here 2 rows by 3 targets turn weights 1, 2 into 1, 1, 1, 2, 2, 2. The groups
// count rows, not cells, and are not handed on.
TEST(MetricDefaults, EvalInfoSpreadsWeightsOverALabelMatrix) {
  const SpyMetric metric;
  const std::vector<float> predictions(6, 0.0f);
  const std::vector<float> labels{1, 2, 3, 4, 5, 6};
  const std::vector<float> weights{1.0f, 2.0f};
  const data::GroupInfo groups{{0, 2}};
  data::MetaInfo info;
  info.labels = labels;
  info.n_targets = 3;
  info.weights = weights;
  info.groups = &groups;
  info.n_rows = 2;
  EXPECT_EQ(metric.eval_info(predictions, info), 1.0);
  EXPECT_EQ(metric.seen_weights, (std::vector<float>{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(metric.seen_groups, nullptr);

  // Without weights the cells weigh 1 (none passed on).
  info.weights = std::nullopt;
  metric.eval_info(predictions, info);
  EXPECT_FALSE(metric.seen_weights.has_value());
}

// Two labels cannot fill three rows. The spy would have returned 1.0, so NaN shows that the layout
// was rejected without using its score, and without throwing.
TEST(MetricDefaults, EvalInfoScoresARefusedLayoutNaN) {
  const SpyMetric metric;
  const std::vector<float> labels{1.0f, 2.0f};
  data::MetaInfo info;
  info.labels = labels;
  info.n_rows = 3;
  EXPECT_TRUE(std::isnan(metric.eval_info({}, info)));
}

TEST(MetricDefaults, ValidateInfoNeedsLabelsForRows) {
  const SpyMetric metric;
  data::MetaInfo info;
  EXPECT_NO_THROW(metric.validate_info(info));  // zero rows, no labels
  info.n_rows = 2;
  // Labels that are present but empty are refused just like absent ones, which the last check
  // covers.
  info.labels = std::span<const float>();
  try {
    metric.validate_info(info);
    // Records a failure without leaving the test, so the check for absent labels still runs.
    ADD_FAILURE() << "empty labels accepted";
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_STREQ(e.what(), "invalid labels: missing; metric `spy` needs labels");
  }
  info.labels = std::nullopt;
  EXPECT_THROW(metric.validate_info(info), LorvaneError);
}

// Without labels a row takes one prediction; with a label matrix it takes one per target, here 3.
TEST(MetricDefaults, PredictionWidth) {
  const SpyMetric metric;
  const std::vector<float> labels(6, 0.0f);
  data::MetaInfo info;
  info.n_rows = 2;
  EXPECT_EQ(metric.prediction_width(info), 1u);
  info.labels = labels;
  info.n_targets = 3;
  EXPECT_EQ(metric.prediction_width(info), 3u);
  EXPECT_TRUE(metric.supports_label_matrix());
}

}  // namespace
}  // namespace lorvane::metric
