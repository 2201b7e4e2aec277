// Emission of a parameter set in XGBoost's flat key form.
#include "config/xgboost/emit.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/params.h"
#include "error.h"
#include "json/release.h"
#include "text.h"

namespace lorvane::config::xgboost {

namespace emit {

json::Json json(double value) {
  if (!std::isfinite(value)) return json::Json(nullptr);
  return json::Json(value);
}

}  // namespace emit

namespace {

using lorvane::json::Json;
using objective::Objective;
using Metric = metric::EvalMetric;

// Never returns, so a branch that ends in this call needs no value or jump after it; `key` is the
// parameter the refusal is reported under.
[[noreturn]] void fail(std::string_view key, std::string message) {
  throw LorvaneError::invalid_parameter(key, std::move(message));
}

// The `std::uint64_t` parameter fixes the number's kind as unsigned. A plain `Json(1)` would hold
// a signed integer, a different kind to `same_value`.
Json unsigned_json(std::uint64_t value) { return Json(value); }

// JSON equality in the value model: numbers of different kinds differ (the
// integer 4 is not the float 4.0), which nlohmann's own equality ignores.
bool same_value(const Json& a, const Json& b) {
  // Comparing the kinds first also separates signed from unsigned integers, so both sides must be
  // built with the same kind for equal settings to match.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Order counts: the level lists [0.1, 0.5] and [0.5, 0.1] are different settings.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes and unique keys, finding each member of `a` in `b` is enough; no pass in
    // the other direction is needed.
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other)) return false;
    }
    return true;
  }
  // Only scalars of one kind get here. Two nulls are equal, so two non-finite numbers, both
  // written as null by `emit::json`, count as the same setting.
  return a == b;
}

using Pairs = std::vector<std::pair<std::string_view, Json>>;

// Empties the values so that dropping them allocates nothing (json/release.h):
// a level list may be long.
void release_values(Pairs& pairs) noexcept {
  for (auto& pair : pairs) lorvane::json::release(pair.second);
}

// The flat keys a metric reads its own parameters from.
Pairs metric_pairs(const Metric& metric) {
  // The keys are views, not copies, so they must point to text that outlives the list, as the
  // string literals below do.
  Pairs pairs;
  switch (metric.kind()) {
    case Metric::Kind::Mphe:
      pairs.emplace_back("huber_slope", emit::json(metric.slope()));
      break;
    case Metric::Kind::Quantile:
    case Metric::Kind::Expectile: {
      const char* key = metric.kind() == Metric::Kind::Quantile ? "quantile_alpha" : "expectile_alpha";
      // The pair gets its room before its list is made (json/release.h).
      Json& levels = pairs.emplace_back(key, nullptr).second;
      // The reference stays valid because nothing is appended to `pairs` between taking it and
      // this assignment.
      levels = objective::spec::json(metric.levels());
      break;
    }
    case Metric::Kind::AftNLogLik:
      pairs.emplace_back("aft_loss_distribution", Json(std::string(objective::name(metric.distribution()))));
      pairs.emplace_back("aft_loss_distribution_scale", emit::json(metric.scale()));
      break;
    default:
      break;
  }
  return pairs;
}

// The objective's parameters, then those the metrics imply, refusing a metric
// whose own setting contradicts the configuration.
Pairs parameter_pairs(const TrainingParams& params) {
  const Objective& objective = params.objective;
  const objective::ObjectiveParts parts = objective.parts();
  Pairs collected;
  // Declared after `collected`, so it is destroyed first and can still reach the list when an
  // exception leaves the function.
  const lorvane::json::OnUnwind released([&] { release_values(collected); });
  for (const objective::ObjectiveParam& row : objective::OBJECTIVE_PARAMS) {
    if (!row.reads(objective)) continue;
    std::optional<Json> value = row.value(parts);
    // A row the objective reads may still have no value; its key is then left out instead of being
    // written as null.
    if (!value) continue;
    // `owned` holds the value while `emplace_back` may throw. The slot starts as null and takes
    // the value only once its room exists, so the value has an owner at each step.
    const lorvane::json::Owned owned(std::move(*value));
    Json& slot = collected.emplace_back(row.key, nullptr).second;
    slot = std::move(*owned);
  }
  for (const Metric& metric : params.eval_metric) {
    // The flat names of these two metrics do not carry their family, so the family has to be
    // recoverable from the objective.
    if (metric.kind() == Metric::Kind::Nll || metric.kind() == Metric::Kind::Crps) {
      const bool same_family =
          objective.kind() == Objective::Kind::Dist && objective.dist().family == metric.family();
      if (!same_family)
        fail("eval_metric",
             format("`{}` of the `{}` family has no flat form with objective `{}` (XGBoost's form takes the "
                    "family from the `dist:*` objective)",
                    metric.name(), objective::distributional::objective_name(metric.family()), objective.name()));
    }
    // A key not collected yet is added; one already there must hold the same value. Later metrics
    // are thus checked against earlier ones too: if the objective gives no `huber_slope`, an
    // `mphe` with slope 1.0 adds it, and a second `mphe` with slope 2.0 is refused.
    Pairs implied = metric_pairs(metric);
    const lorvane::json::OnUnwind implied_released([&] { release_values(implied); });
    for (auto& [key, value] : implied) {
      auto found = std::find_if(collected.begin(), collected.end(),
                                [&key = key](const auto& pair) { return pair.first == key; });
      if (found == collected.end()) {
        // Appending may move the whole list, which invalidates `found`; from here on only the new
        // slot is used.
        Json& slot = collected.emplace_back(key, nullptr).second;
        slot = std::move(value);
      } else if (!same_value(found->second, value)) {
        fail("eval_metric", format("`{}` reads `{}` = {} in XGBoost's flat form, which the configuration sets to {}",
                                   metric.name(), key, lorvane::json::write(value),
                                   lorvane::json::write(found->second)));
      }
    }
    // Values equal to those the configuration holds are still here.
    release_values(implied);
  }
  return collected;
}

// XGBoost names the Tweedie metric by the exact power, not by the rounded power
// of the display name.
std::string flat_metric_name(const Metric& metric) {
  if (metric.kind() == Metric::Kind::TweedieNLogLik) return "tweedie-nloglik@" + format_f64(metric.power());
  return metric.name();
}

// -1 needs the signed kind while 0 and 1 are unsigned; `monotone_from_list` accepts both kinds
// when the list is read back.
Json monotone_json(Monotone direction) {
  switch (direction) {
    case Monotone::Increasing:
      return unsigned_json(1);
    case Monotone::Decreasing:
      return Json(std::int64_t{-1});
    case Monotone::None:
      break;
  }
  return unsigned_json(0);
}

}  // namespace

}  // namespace lorvane::config::xgboost

namespace lorvane::config {

// Works in three stages: refuse what has no flat form, gather each key once in a sorted map, then
// move the members into the result. Lists are built inside a slot that a guard already covers, so
// an exception at any point finds them through `pairs`, `out` or `result`.
nlohmann::ordered_json TrainingParams::to_xgboost() const {
  using json::Json;
  const auto number = [](double x) { return xgboost::emit::json(x); };
  // Tested before `validate()`, so a custom loss gets this message even if another field is
  // invalid as well.
  if (objective.kind() == objective::Objective::Kind::Custom)
    throw LorvaneError::invalid_parameter(
        "objective", format("the custom loss `{}` has no XGBoost flat form", objective.name()));
  validate();
  // Every value held here is emptied, not dropped whole, when a refusal or a
  // failed allocation leaves (json/release.h): the constraint lists may be long.
  xgboost::Pairs pairs = xgboost::parameter_pairs(*this);
  const json::OnUnwind pairs_released([&] { xgboost::release_values(pairs); });

  // Collected in a byte-ordered map, so the result lists its keys in ascending
  // byte order however they were added.
  std::map<std::string, Json, std::less<>> out;
  const json::OnUnwind out_released([&] {
    for (auto& member : out) json::release(member.second);
  });
  // The member `key`, made null for its value, which is made after it.
  auto slot = [&](std::string_view key) -> Json& {
    // `emplace` leaves an existing member alone and reports it through `inserted`, so a key
    // written twice fails here instead of replacing a value. References into a `std::map` survive
    // later insertions, which lets callers keep the returned one while they fill a list.
    const auto [member, inserted] = out.emplace(std::string(key), nullptr);
    LORVANE_ENSURE(inserted, format("key `{}` emitted twice", key));
    return member->second;
  };
  // Takes a finished value, so it serves scalars and names. Lists go through `slot` and grow in
  // place, where `out_released` can reach them.
  auto put = [&](std::string_view key, Json value) {
    Json& member = slot(key);
    member = std::move(value);
  };
  auto put_unsigned = [&](std::string_view key, std::uint64_t value) { put(key, Json(value)); };
  auto put_name = [&](std::string_view key, std::string_view value) { put(key, Json(std::string(value))); };

  put_name("booster", booster.name());
  if (const DartParams* dart = booster.dart()) {
    put("rate_drop", number(dart->rate_drop));
    put("skip_drop", number(dart->skip_drop));
    put("one_drop", Json(dart->one_drop));
  } else if (const BoulevardParams* boulevard = booster.boulevard()) {
    put("boulevard_dropout", number(boulevard->boulevard_dropout));
    // An unset truncation is written as 0.0, so the key is present for each boulevard booster.
    put("boulevard_truncation", number(boulevard->boulevard_truncation.value_or(0.0)));
  } else if (const EbmParams* ebm = booster.ebm()) {
    put_unsigned("ebm_interactions", ebm->ebm_interactions);
    put_unsigned("ebm_outer_bags", ebm->ebm_outer_bags);
    put("ebm_bag_fraction", number(ebm->ebm_bag_fraction));
    put("ebm_boulevard", Json(ebm->ebm_boulevard));
    // Without early stopping the rounds are written as 0 and the tolerance key is left out.
    put_unsigned("ebm_early_stopping_rounds", ebm->early_stopping ? ebm->early_stopping->rounds : 0);
    if (ebm->early_stopping) put("ebm_early_stopping_tolerance", number(ebm->early_stopping->tolerance));
  }
  put_unsigned("nthread", nthread);
  put_unsigned("seed", seed);
  put_name("device", name(device));
  put_name("objective", objective.name());
  // These keys share the map with the fixed ones, so a parameter named like a fixed key would trip
  // the check in `slot`.
  for (auto& [key, value] : pairs) {
    Json& member = slot(key);
    member = std::move(value);
  }
  if (base_score) put("base_score", number(*base_score));
  Json& metrics = slot("eval_metric");
  // The slot starts as null; making it an array first means that an empty metric list is written
  // as [] and not as null.
  metrics = Json::array();
  for (const metric::EvalMetric& metric : eval_metric) metrics.push_back(xgboost::flat_metric_name(metric));
  put("eta", number(eta));
  put("gamma", number(gamma));
  put_unsigned("max_depth", max_depth);
  put_unsigned("max_leaves", max_leaves);
  put("min_child_weight", number(min_child_weight));
  // 0 reads back as `MaxDeltaStep::Unbounded`.
  if (max_delta_step)
    put("max_delta_step", number(max_delta_step->kind == MaxDeltaStep::Bound ? max_delta_step->bound : 0.0));
  if (bagging_by_query) put("bagging_by_query", Json(true));
  // One key carries either rate: with `bagging_by_query` holding 0.5 and `subsample` at 1.0, the
  // output has `bagging_by_query` true and `subsample` 0.5.
  put("subsample", number(bagging_by_query.value_or(subsample)));
  put("colsample_bytree", number(colsample_bytree));
  put("colsample_bylevel", number(colsample_bylevel));
  put("colsample_bynode", number(colsample_bynode));
  put("lambda", number(lambda));
  put("alpha", number(alpha));
  put_name("tree_method", name(tree_method));
  put_name("grow_policy", name(grow_policy));
  put_unsigned("max_bin", max_bin);
  Json& monotone = slot("monotone_constraints");
  monotone = Json::array();
  for (Monotone direction : monotone_constraints) monotone.push_back(xgboost::monotone_json(direction));
  Json& interactions = slot("interaction_constraints");
  interactions = Json::array();
  for (const std::vector<std::uint32_t>& group : interaction_constraints) {
    // `features` refers into `interactions` and is valid only until the next group is appended,
    // which is after its last use. An empty group stays as an empty list.
    Json& features = interactions.emplace_back(Json::array());
    for (std::uint32_t feature : group) features.push_back(Json(std::uint64_t{feature}));
  }
  put_unsigned("num_parallel_tree", num_parallel_tree);
  put_name("sampling_method", name(sampling_method));
  if (balanced_bagging) {
    put("pos_bagging_fraction", number(balanced_bagging->pos_bagging_fraction));
    put("neg_bagging_fraction", number(balanced_bagging->neg_bagging_fraction));
  }
  put_name("multi_strategy", name(multi_strategy));
  put_name("process_type", process_type.is_update() ? "update" : "default");
  // Written only for an update process; with the default process the key is absent.
  if (process_type.is_update()) put("refresh_leaf", Json(process_type.refresh_leaf));
  // An optional setting is split in two: a flag that is always written and says whether it is set,
  // and its value, written only when it is. `linear_tree` and `use_quantized_grad` follow the same
  // pattern.
  put("extra_trees", Json(extra_trees.has_value()));
  if (extra_trees) put_unsigned("extra_seed", *extra_trees);
  put("path_smooth", number(path_smooth));
  put("linear_tree", Json(linear_tree.has_value()));
  if (linear_tree) put("linear_lambda", number(*linear_tree));
  put("use_quantized_grad", Json(use_quantized_grad.has_value()));
  if (use_quantized_grad) {
    put_unsigned("num_grad_quant_bins", use_quantized_grad->num_grad_quant_bins);
    put("stochastic_rounding", Json(use_quantized_grad->stochastic_rounding));
    put("quant_train_renew_leaf", Json(use_quantized_grad->quant_train_renew_leaf));
  }
  put("toad_penalty_feature", number(toad_penalty_feature));
  put("toad_penalty_threshold", number(toad_penalty_threshold));
  if (langevin) {
    put("langevin", Json(true));
    if (langevin->diffusion_temperature) put("diffusion_temperature", number(*langevin->diffusion_temperature));
  }
  // An explicit rate wins. With Langevin and posterior sampling both on and no rate set, neither
  // shrink key is written.
  if (model_shrink_rate) {
    put("model_shrink_rate", number(model_shrink_rate->rate));
    put_name("model_shrink_mode", name(model_shrink_rate->mode));
  } else if (langevin && !posterior_sampling) {
    // Read back, a Langevin set without `model_shrink_rate` would shrink at the
    // default rate; 0 keeps shrinkage off.
    put("model_shrink_rate", number(0.0));
  }
  put("posterior_sampling", Json(posterior_sampling));

  // Room first: an object of the value model copies its members whole
  // whenever it grows.
  Json result = json::object_with_room(out.size());
  const json::OnUnwind result_released([&] { json::release(result); });
  // Walking the map appends the members in ascending key order, which the returned `ordered_json`
  // keeps. Each member is made as null first and then takes its value by move.
  for (auto& [key, value] : out) {
    Json& member = result[key];
    member = std::move(value);
  }
  return result;
}

}  // namespace lorvane::config
