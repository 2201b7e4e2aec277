// From the caller's JSON-like values to the decoded dictionary `Flat`, and from
// `Flat` to the objective and metrics of a parameter set.
//
// Order of use (the Python `Params` constructor drives it): for each item,
// `canonical_key`, then `normalize`, then `flat_from` on that one entry to
// judge the value alone under its key's name; then `flat_from` on the whole
// dictionary under the name "params", and `Flat::into_params`.
//
// Values stay the caller's: they are read and rewritten in place, never copied,
// and no list is dropped here, so that when a refusal or a failed allocation
// leaves these functions a long list given as a value is released by its
// owner (json/release.h), never dropped whole.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "config/xgboost/schema.h"
#include "metric/metric.h"
#include "objective/objective.h"

namespace lorvane::config::xgboost {

// Rewrites the value of one canonical key, in place, into the form decoding
// accepts: a single metric name or level into a list, XGBoost's integer and
// text forms of monotone constraints into direction names, interaction
// constraints given as JSON text into the value it holds. Other values stay
// as they are. Errors are `InvalidParameter` named by `key`; on an error the
// value may be partly rewritten.
void normalize(std::string_view key, Json& value);

// One entry of a dictionary being decoded: a key and its value, which the
// caller keeps.
using Entry = std::pair<std::string_view, const Json*>;

// Decodes (key, value) entries, visiting them in ascending byte order of their
// keys; the first bad entry fails as `InvalidParameter` named `name` whose
// message is the JSON reader's text. Supplies no defaults.
Flat flat_from(std::string_view name, std::span<const Entry> entries);

// The same for the members of `dictionary`, which must be an object.
Flat flat_from(std::string_view name, const Json& dictionary);

struct ObjectiveAndMetrics {
  objective::Objective objective;
  std::vector<metric::EvalMetric> eval_metric;
};

// The objective built from its name and parameters, the refusal of objective
// parameters nothing reads, and the parsed metrics: the first steps of
// `Flat::into_params`.
ObjectiveAndMetrics objective_and_metrics(const Flat& flat);

}  // namespace lorvane::config::xgboost
