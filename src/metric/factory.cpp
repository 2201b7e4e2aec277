// `EvalMetric::build`: every metric description to its working metric.
#include <memory>
#include <vector>

#include "error.h"
#include "metric/curve.h"
#include "metric/distributional.h"
#include "metric/elementwise.h"
#include "metric/metric.h"
#include "metric/multiclass.h"
#include "metric/quantile.h"
#include "metric/ranking.h"
#include "metric/survival.h"
#include "text.h"

namespace lorvane::metric {

namespace {

// "pre" without a cutoff scores the top 32 of each query.
constexpr std::size_t kDefaultPrecisionCutoff = 32;

// Narrows each level to 32 bits, keeping order and count.
std::vector<float> rounded_levels(const std::vector<double>& levels) {
  std::vector<float> rounded;
  rounded.reserve(levels.size());
  for (const double level : levels) rounded.push_back(static_cast<float>(level));
  return rounded;
}

}  // namespace

// Dispatches on the stored kind and hands ownership of a new metric to the caller. Only the two
// multiclass kinds read `n_outputs`; the others build whatever the model's width.
std::unique_ptr<Metric> EvalMetric::build(std::size_t n_outputs) const {
  switch (kind_) {
    case Kind::Rmse:
      return std::make_unique<Rmse>();
    case Kind::Rmsle:
      return std::make_unique<Rmsle>();
    case Kind::Mae:
      return std::make_unique<Mae>();
    case Kind::Mape:
      return std::make_unique<Mape>();
    case Kind::Mphe:
      // Narrowed here because `PseudoHuberError` stores its slope and computes its cell loss in 32
      // bits.
      return std::make_unique<PseudoHuberError>(static_cast<float>(slope()));
    case Kind::LogLoss:
      return std::make_unique<LogLoss>();
    case Kind::Error:
      return std::make_unique<ErrorRate>();
    case Kind::Auc:
      return std::make_unique<Auc>();
    case Kind::AucPr:
      return std::make_unique<AucPr>();
    case Kind::MLogLoss:
    case Kind::MError:
      // Shared by both multiclass kinds and run before either is constructed, so 0 or 1 outputs
      // throw and 2 is the smallest accepted count.
      if (n_outputs < 2)
        throw LorvaneError::invalid_parameter(
            "eval_metric",
            format("`{}` scores one probability per class and needs a multiclass model, got {} output(s)", name(),
                   n_outputs));
      if (kind_ == Kind::MLogLoss) return std::make_unique<MLogLoss>(n_outputs);
      return std::make_unique<MError>(n_outputs);
    case Kind::PoissonNLogLik:
      return std::make_unique<PoissonNLogLik>();
    case Kind::GammaNLogLik:
      return std::make_unique<GammaNLogLik>();
    case Kind::TweedieNLogLik:
      // The metric receives the description's full name, so both report the same text; unlike the
      // Huber slope, the power stays in 64 bits.
      return std::make_unique<TweedieNLogLik>(name(), power());
    case Kind::Ndcg:
      // The cutoff is passed on as it stands here and for `Map`; only `Pre` replaces a missing one
      // with a default.
      return std::make_unique<Ndcg>(name(), cutoff());
    case Kind::Map:
      return std::make_unique<MeanAveragePrecision>(name(), cutoff());
    case Kind::Pre:
      return std::make_unique<Precision>(name(), cutoff().value_or(kDefaultPrecisionCutoff));
    case Kind::Quantile:
      return std::make_unique<QuantileError>(rounded_levels(levels()));
    case Kind::Expectile:
      return std::make_unique<ExpectileError>(rounded_levels(levels()));
    case Kind::CoxNLogLik:
      return std::make_unique<CoxNLogLik>();
    case Kind::AftNLogLik:
      return std::make_unique<AftNLogLik>(static_cast<float>(scale()), distribution());
    case Kind::IntervalRegressionAccuracy:
      return std::make_unique<IntervalRegressionAccuracy>();
    case Kind::Nll:
      return std::make_unique<DistNll>(family());
    case Kind::Crps:
      return std::make_unique<DistCrps>(family());
  }
  // Each case above returns or throws, so only a value outside the listed kinds gets here. With no
  // default label, compilers can warn when a new kind lacks a case.
  LORVANE_ENSURE(false, "a metric variant");
  return nullptr;
}

}  // namespace lorvane::metric
