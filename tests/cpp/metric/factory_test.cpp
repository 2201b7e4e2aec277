/*
 * Checks the step from a metric specification to the object that scores. A table builds every
 * listed specification and compares the concrete class, name and direction; further tests read
 * back the parameters carried into the object. The final cases cover a default cutoff and the
 * class metrics, which are refused unless the model has several outputs.
 */
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "metric/curve.h"
#include "metric/distributional.h"
#include "metric/elementwise.h"
#include "metric/metric.h"
#include "metric/multiclass.h"
#include "metric/quantile.h"
#include "metric/ranking.h"
#include "metric/survival.h"

namespace lorvane::metric {
namespace {

using Kind = EvalMetric::Kind;
using objective::AftDistribution;
using objective::distributional::DistFamily;

// The type is held by reference because std::type_info cannot be copied; the objects typeid refers
// to live until the program ends.
struct BuildCase {
  EvalMetric spec;
  const std::type_info& type;
  std::string name;
  bool maximize;
};

TEST(MetricFactory, EveryVariantBuildsItsMetric) {
  // The tweedie power is 1.3f widened to 64 bits, yet the name reads "@1.3", so the name is
  // expected to use the short 32-bit spelling instead of all the digits of the double.
  const BuildCase cases[] = {
      {EvalMetric(Kind::Rmse), typeid(Rmse), "rmse", false},
      {EvalMetric(Kind::Rmsle), typeid(Rmsle), "rmsle", false},
      {EvalMetric(Kind::Mae), typeid(Mae), "mae", false},
      {EvalMetric(Kind::Mape), typeid(Mape), "mape", false},
      {EvalMetric::mphe(1.5), typeid(PseudoHuberError), "mphe", false},
      {EvalMetric(Kind::LogLoss), typeid(LogLoss), "logloss", false},
      {EvalMetric(Kind::Error), typeid(ErrorRate), "error", false},
      {EvalMetric(Kind::Auc), typeid(Auc), "auc", true},
      {EvalMetric(Kind::AucPr), typeid(AucPr), "aucpr", true},
      {EvalMetric(Kind::MLogLoss), typeid(MLogLoss), "mlogloss", false},
      {EvalMetric(Kind::MError), typeid(MError), "merror", false},
      {EvalMetric(Kind::PoissonNLogLik), typeid(PoissonNLogLik), "poisson-nloglik", false},
      {EvalMetric(Kind::GammaNLogLik), typeid(GammaNLogLik), "gamma-nloglik", false},
      {EvalMetric::tweedie(1.2999999523162842), typeid(TweedieNLogLik), "tweedie-nloglik@1.3", false},
      {EvalMetric::ranking(Kind::Ndcg, 5), typeid(Ndcg), "ndcg@5", true},
      {EvalMetric::ranking(Kind::Map, std::nullopt), typeid(MeanAveragePrecision), "map", true},
      {EvalMetric::ranking(Kind::Pre, 32), typeid(Precision), "pre@32", true},
      {EvalMetric::quantile({0.1, 0.9}), typeid(QuantileError), "quantile", false},
      {EvalMetric::expectile({0.5}), typeid(ExpectileError), "expectile", false},
      {EvalMetric(Kind::CoxNLogLik), typeid(CoxNLogLik), "cox-nloglik", false},
      {EvalMetric::aft(1.1, AftDistribution::Logistic), typeid(AftNLogLik), "aft-nloglik", false},
      {EvalMetric(Kind::IntervalRegressionAccuracy), typeid(IntervalRegressionAccuracy),
       "interval-regression-accuracy", true},
      {EvalMetric::distributional(Kind::Nll, DistFamily::Gamma), typeid(DistNll), "nll", false},
      {EvalMetric::distributional(Kind::Crps, DistFamily::Poisson), typeid(DistCrps), "crps", false},
  };
  for (const BuildCase& c : cases) {
    // Three outputs satisfy the class metrics, which refuse zero or one, and the other
    // specifications in the table build with that count as well.
    const std::unique_ptr<Metric> metric = c.spec.build(3);
    // This check must be fatal, because the next line dereferences the pointer.
    ASSERT_NE(metric, nullptr);
    const Metric& built = *metric;
    // Applied to a reference to a polymorphic object, typeid reports the dynamic type, so this
    // tells the concrete class apart from its base.
    EXPECT_EQ(typeid(built), c.type) << c.name;
    EXPECT_EQ(metric->name(), c.name);
    // The specification and the built metric each report a name, and the two must stay in step.
    EXPECT_EQ(metric->name(), c.spec.name());
    EXPECT_EQ(metric->maximize(), c.maximize) << c.name;
  }
}

TEST(MetricFactory, PayloadsReachTheMetric) {
  const auto mphe = EvalMetric::mphe(0.1).build(1);
  // The specification takes 0.1 as a double and the metric holds the nearest float. A cast to the
  // wrong class throws std::bad_cast, which fails the test.
  EXPECT_EQ(dynamic_cast<const PseudoHuberError&>(*mphe).slope(), 0.1f);
  const auto tweedie = EvalMetric::tweedie(1.2999999523162842).build(1);
  // Unlike the slope, the power keeps its full 64-bit value, although its name is printed in short
  // form.
  EXPECT_EQ(dynamic_cast<const TweedieNLogLik&>(*tweedie).rho(), 1.2999999523162842);
  const auto quantile = EvalMetric::quantile({0.1, 0.9}).build(2);
  // Levels are narrowed to 32 bits one by one and keep their order.
  EXPECT_EQ(dynamic_cast<const QuantileError&>(*quantile).levels(), (std::vector<float>{0.1f, 0.9f}));
  const auto aft = EvalMetric::aft(1.1, AftDistribution::Extreme).build(1);
  EXPECT_EQ(dynamic_cast<const AftNLogLik&>(*aft).sigma(), 1.1f);
  EXPECT_EQ(dynamic_cast<const AftNLogLik&>(*aft).distribution(), AftDistribution::Extreme);
  const auto crps = EvalMetric::distributional(Kind::Crps, DistFamily::NegativeBinomial).build(2);
  EXPECT_EQ(dynamic_cast<const DistCrps&>(*crps).family(), DistFamily::NegativeBinomial);
  const auto ndcg = EvalMetric::ranking(Kind::Ndcg, std::nullopt).build(1);
  // For ndcg an absent cutoff stays absent, in contrast to precision below.
  EXPECT_EQ(dynamic_cast<const Ndcg&>(*ndcg).cutoff(), std::nullopt);
}

TEST(MetricFactory, PrecisionWithoutCutoffScoresTheTop32) {
  const auto pre = EvalMetric::ranking(Kind::Pre, std::nullopt).build(1);
  // The name stays "pre" although the metric works with a cutoff of 32; an explicit 32 is named
  // "pre@32", so the two remain distinguishable in output.
  EXPECT_EQ(pre->name(), "pre");
  EXPECT_EQ(dynamic_cast<const Precision&>(*pre).cutoff(), 32u);
}

TEST(MetricFactory, ClassMetricsNeedAMulticlassModel) {
  for (const Kind kind : {Kind::MLogLoss, Kind::MError}) {
    const EvalMetric spec(kind);
    // Zero and one are the two output counts below the smallest multiclass model.
    for (const std::size_t outputs : {std::size_t{0}, std::size_t{1}}) {
      try {
        spec.build(outputs);
        // Reached only when build returns normally; the failure is recorded and the loop goes on
        // to the remaining combinations.
        ADD_FAILURE() << spec.name() << " built for " << outputs << " output(s)";
      } catch (const LorvaneError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::InvalidParameter);
        EXPECT_EQ(error.subject(), "eval_metric");
        EXPECT_EQ(error.message(), "`" + spec.name() +
                                       "` scores one probability per class and needs a multiclass model, got " +
                                       std::to_string(outputs) + " output(s)");
      }
    }
  }
  // The output count passed to build becomes the number of classes.
  const auto mlogloss = EvalMetric(Kind::MLogLoss).build(3);
  EXPECT_EQ(dynamic_cast<const MLogLoss&>(*mlogloss).num_class(), 3u);
}

}  // namespace
}  // namespace lorvane::metric
