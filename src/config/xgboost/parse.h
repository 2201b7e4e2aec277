// From the caller's JSON-like values to the decoded dictionary `Flat`, and from
// `Flat` to the objective and metrics of a parameter set.
//
// Order of use (the Python `Params` constructor drives it): for each item,
// `canonical_key`, then `normalize`, then `flat_from` on a one-entry dictionary
// to judge that value alone under its key's name; then `flat_from` on the whole
// dictionary under the name "params", and `Flat::into_params`.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "config/xgboost/schema.h"
#include "metric/metric.h"
#include "objective/objective.h"

namespace lorvane::config::xgboost {

// Rewrites the value of one canonical key into the form decoding accepts:
// a single metric name or level into a list, XGBoost's integer and text forms of
// monotone constraints into direction names, interaction constraints given as
// JSON text into the value it holds. Other values come back unchanged. Errors
// are `InvalidParameter` named by `key`.
Json normalize(std::string_view key, Json value);

// Decodes a dictionary of canonical keys, visiting the keys in ascending byte
// order; the first bad entry fails as `InvalidParameter` named `name` whose
// message is the JSON reader's text. Supplies no defaults.
Flat flat_from(std::string_view name, Json dictionary);

struct ObjectiveAndMetrics {
  objective::Objective objective;
  std::vector<metric::EvalMetric> eval_metric;
};

// The objective built from its name and parameters, the refusal of objective
// parameters nothing reads, and the parsed metrics: the first steps of
// `Flat::into_params`.
ObjectiveAndMetrics objective_and_metrics(const Flat& flat);

}  // namespace lorvane::config::xgboost
