// Evaluation metrics: the `Metric` interface and the metric descriptions
// `EvalMetric`.
//
// Life cycle of a metric:
//   1. An `eval_metric` entry is parsed into an `EvalMetric` (the metric-name
//      parser in config/xgboost/metric_name.h), or a loss names its default one.
//   2. At the start of a training run `EvalMetric::build` turns it into a
//      `Metric`, owned by that run alone.
//   3. The engine asks `supports_label_matrix`, `validate_info` and
//      `prediction_width` of every evaluation set before training.
//   4. After every round it scores each evaluation set with `eval_info` on the
//      transformed margins.
// Metrics are immutable and hold no per-call state. Scoring never throws: input
// that does not fit scores NaN, a total weight of 0 scores 0; `validate_info` is
// where a dataset is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/meta.h"
#include "objective/distributional/family.h"
#include "objective/params.h"

namespace lorvane::metric {

// One weight per label cell, or none (every cell weighs 1).
using Weights = std::optional<std::span<const float>>;

class Metric {
 public:
  virtual ~Metric() = default;

  // The display name of the metric's `EvalMetric`.
  virtual std::string name() const = 0;
  // True when larger scores are better.
  virtual bool maximize() const = 0;
  // Predictions are row-major rows x width.
  virtual double eval(std::span<const float> predictions, std::span<const float> labels,
                      Weights weights) const = 0;
  // For metrics that need query groups; by default the groups are ignored.
  virtual double eval_grouped(std::span<const float> predictions, std::span<const float> labels,
                              Weights weights, const data::GroupInfo* groups) const;
  // The score of a whole dataset; by default NaN for a refused layout, otherwise
  // `eval_grouped` with the row weights and groups, or with the per-cell weights
  // and no groups for a label matrix.
  virtual double eval_info(std::span<const float> predictions, const data::MetaInfo& info) const;
  virtual bool supports_label_matrix() const { return true; }
  // By default refuses a dataset with rows but no labels.
  virtual void validate_info(const data::MetaInfo& info) const;
  // Prediction columns per row needed for this dataset; none means any width. By
  // default the number of targets when the dataset has labels, else 1.
  virtual std::optional<std::size_t> prediction_width(const data::MetaInfo& info) const;
};

// "tweedie-nloglik@" and the power, rounded through 6 significant digits so that
// a power that passed through a 32-bit float (1.2999999523162842) reads 1.3.
std::string tweedie_name(double power);

// The description of one built-in metric: a closed list of 24 variants, stored
// by number, each with its payload.
class EvalMetric {
 public:
  enum class Kind : std::uint8_t {
    Rmse,
    Rmsle,
    Mae,
    Mape,
    Mphe,
    LogLoss,
    Error,
    Auc,
    AucPr,
    MLogLoss,
    MError,
    PoissonNLogLik,
    GammaNLogLik,
    TweedieNLogLik,
    Ndcg,
    Map,
    Pre,
    Quantile,
    Expectile,
    CoxNLogLik,
    AftNLogLik,
    IntervalRegressionAccuracy,
    Nll,
    Crps,
  };
  static constexpr std::size_t kVariantCount = 24;

  // A variant without payload (an internal error for the others).
  explicit EvalMetric(Kind kind);
  static EvalMetric mphe(double slope);
  static EvalMetric tweedie(double power);
  // `kind` is Ndcg, Map or Pre; a cutoff is never 0.
  static EvalMetric ranking(Kind kind, std::optional<std::size_t> cutoff);
  static EvalMetric quantile(std::vector<double> levels);
  static EvalMetric expectile(std::vector<double> levels);
  static EvalMetric aft(double scale, objective::AftDistribution distribution);
  // `kind` is Nll or Crps.
  static EvalMetric distributional(Kind kind, objective::distributional::DistFamily family);

  Kind kind() const { return kind_; }
  // Payload accessors; each is meaningful only for the variants named.
  double slope() const { return number_; }                                  // Mphe
  double power() const { return number_; }                                  // TweedieNLogLik
  double scale() const { return number_; }                                  // AftNLogLik
  std::optional<std::size_t> cutoff() const { return cutoff_; }             // Ndcg, Map, Pre
  const std::vector<double>& levels() const { return levels_; }             // Quantile, Expectile
  objective::AftDistribution distribution() const { return distribution_; }  // AftNLogLik
  objective::distributional::DistFamily family() const { return family_; }  // Nll, Crps

  // The display name: "rmse", "ndcg@5", "tweedie-nloglik@1.5", ...
  std::string name() const;

  // Same variant with equal payload; floats compare numerically (NaN never equal).
  friend bool operator==(const EvalMetric& a, const EvalMetric& b);

  // The working metric for a model with `n_outputs` outputs; "mlogloss" and
  // "merror" need at least two. Defined with the metric implementations.
  std::unique_ptr<Metric> build(std::size_t n_outputs) const;

 private:
  struct WithPayload {};
  EvalMetric(WithPayload, Kind kind) : kind_(kind) {}

  Kind kind_;
  double number_ = 0.0;
  std::optional<std::size_t> cutoff_;
  std::vector<double> levels_;
  objective::AftDistribution distribution_ = objective::AftDistribution::Normal;
  objective::distributional::DistFamily family_ = objective::distributional::DistFamily::Normal;
};

}  // namespace lorvane::metric
