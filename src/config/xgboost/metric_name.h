// The metric-name parser: one `eval_metric` entry ("rmse", "ndcg@5",
// "tweedie-nloglik@1.3", ...) into an `EvalMetric`.
//
// The parameter dictionary parses its entries one by one with the objective
// parameters of the same dictionary as context; the first failure ends its parse.
// Names are compared byte for byte: no case folding, no trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "metric/metric.h"
#include "objective/distributional/family.h"
#include "objective/params.h"

namespace lorvane::config::xgboost {

// The objective parameters a metric may read, as given to the dictionary (or
// their defaults), and the family of a "dist:*" objective.
struct MetricContext {
  std::span<const double> quantile_alpha;
  std::span<const double> expectile_alpha;
  double huber_slope = 1.0;
  double aft_loss_distribution_scale = 1.0;
  objective::AftDistribution aft_loss_distribution = objective::AftDistribution::Normal;
  std::optional<objective::distributional::DistFamily> family;
};

// The cutoff after the at sign of "ndcg", "map" and "pre": none without a
// suffix, else a positive decimal integer (leading zeros allowed). Refusals are
// `InvalidParameter` "eval_metric" naming the whole `text`.
std::optional<std::size_t> rank_cutoff(std::string_view text, std::optional<std::string_view> suffix);

// Throws `InvalidParameter` (key "eval_metric", or the objective parameter's key
// for a refused parameter) or `UnknownName` (kind "metric").
metric::EvalMetric parse_metric_name(std::string_view text, const MetricContext& context);

}  // namespace lorvane::config::xgboost
