/*
 * Carries a model's objective and intercepts into the `objective` object and `base_score` text of
 * the document, and back. On the way out, the objective's kind picks one parameter block, whose
 * values are written as strings, and the intercepts become one bracketed list. On the way in the
 * steps depend on each other: the stored parameters start from the defaults for the name, they
 * shape the objective, the loss is built from that, and the `base_score` text needs both the loss
 * and its output count. Lookups go through the lenient readers of parse.h, and bad input ends in a
 * model format error.
 */
#include "model/xgboost/objective.h"

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "error.h"
#include "json/release.h"
#include "model/foreign_text.h"
#include "model/xgboost/base_score.h"
#include "model/xgboost/parse.h"
#include "objective/distributional/family.h"
#include "objective/objective.h"
#include "text.h"
#include "utf8.h"

namespace lorvane::model::xgboost {

namespace {

using json::Json;
using objective::Objective;
using Kind = objective::Objective::Kind;

[[noreturn]] void fail(std::string message) { throw LorvaneError::model_format(std::move(message)); }

// Levels are narrowed to 32 bits before printing, matching `read_levels`, which narrows what it
// reads. An empty list gives "[]".
std::string list_text(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += format_f32(static_cast<float>(values[i]));
  }
  return out + "]";
}

// XGBoost's marker for a pair count left unset.
constexpr std::uint64_t kUnsetPairCount = 4294967295u;

// Null means the document is silent (no objective, no such block or no such key), and the callers
// then keep their default. A block that is present but not an object is refused, because treating
// it as absent would hide a broken document.
const Json* objective_param(const Json* objective, std::string_view block, std::string_view key) {
  if (!objective) return nullptr;
  const Json* holder = member(*objective, block);
  if (!holder) return nullptr;
  if (!holder->is_object())
    fail(format("objective parameter block `{}` is not an object: {}", block, rendered(*holder)));
  return member(*holder, key);
}

// `out` is assigned only once the value has converted, so it must hold the default beforehand.
// Numeric strings are accepted, which is the form `objective_to_json` writes.
void read_f64(const Json* objective, std::string_view block, std::string_view key, double& out) {
  const Json* value = objective_param(objective, block, key);
  if (!value) return;
  const auto number = scalar_f64(*value);
  if (!number) fail(format("invalid `{}` {}", key, rendered(*value)));
  out = *number;
}

// Reads levels from a string holding one number or a list: "0.5" gives {0.5}, while "[0.25,0.75]"
// and "(0.25,0.75)" both give {0.25, 0.75}. A JSON array that is not wrapped in a string is
// refused.
void read_levels(const Json* objective, std::string_view block, std::string_view key, std::vector<double>& out) {
  const Json* value = objective_param(objective, block, key);
  if (!value) return;
  const auto invalid = [&] { fail(format("invalid `{}` {}", key, rendered(*value))); };
  if (!value->is_string()) invalid();
  std::string text(utf8::trim(value->get_ref<const std::string&>()));
  // Tuple parentheses become brackets so that the JSON parser can read the list. The size test
  // comes first because `front` and `back` need a non-empty string.
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text.front() = '[';
    text.back() = ']';
  }
  json::Owned parsed;
  try {
    *parsed = json::parse(text);
  } catch (const LorvaneError&) {
    // Replaces the parser's own error with one that names the key and shows the value as the
    // document has it, before trimming and bracket changes.
    invalid();
  }
  std::vector<double> levels;
  if (parsed->is_number()) {
    // Rounded to 32 bits but stored as a double, so 0.1 is held as the double equal to the nearest
    // float, not as 0.1 itself.
    levels.push_back(static_cast<float>(parsed->get<double>()));
  } else if (parsed->is_array()) {
    for (const Json& element : *parsed) {
      if (!element.is_number()) invalid();
      levels.push_back(static_cast<float>(element.get<double>()));
    }
  } else {
    invalid();
  }
  out = std::move(levels);
}

}  // namespace

void reject_extension_objective(std::string_view name) {
  if (objective::distributional::family_from_objective(name) || name == "rank:xendcg") {
    fail(format("objective `{}` is a lorvane extension that XGBoost models cannot carry; save the model in the "
                "native binary or JSON format",
                name));
  }
}

// `max_delta_step` is an argument of its own because it is kept on the model, not among the
// objective's parts.
Json objective_to_json(const ModelObjective& model_objective, double max_delta_step) {
  Json out = Json::object();
  // Filling the blocks can throw, and this guard then releases the half-built object.
  const json::OnUnwind released([&] { json::release(out); });
  out["name"] = std::string(model_objective.name());
  const Objective* builtin = model_objective.builtin();
  // An objective without a built-in behind it is written as its name alone, with no parameter
  // block.
  if (!builtin) return out;
  const objective::ObjectiveParts parts = builtin->parts();
  switch (builtin->kind()) {
    case Kind::SquaredError:
    case Kind::RegLogistic:
    case Kind::BinaryLogistic:
    case Kind::BinaryLogitRaw:
    case Kind::RegGamma:
      json::assign_strings(out["reg_loss_param"], {{"scale_pos_weight", format_f64(parts.scale_pos_weight)}});
      break;
    case Kind::PseudoHuberError:
      json::assign_strings(out["pseudo_huber_param"], {{"huber_slope", format_f64(parts.huber_slope)}});
      break;
    case Kind::QuantileError:
      json::assign_strings(out["quantile_loss_param"], {{"quantile_alpha", list_text(parts.quantile_alpha)}});
      break;
    case Kind::ExpectileError:
      json::assign_strings(out["expectile_loss_param"], {{"expectile_alpha", list_text(parts.expectile_alpha)}});
      break;
    case Kind::MultiSoftmax:
    case Kind::MultiSoftprob:
      json::assign_strings(out["softmax_multiclass_param"], {{"num_class", std::to_string(parts.num_class)}});
      break;
    case Kind::CountPoisson:
      json::assign_strings(out["poisson_regression_param"], {{"max_delta_step", format_f64(max_delta_step)}});
      break;
    case Kind::RegTweedie:
      json::assign_strings(out["tweedie_regression_param"],
                           {{"tweedie_variance_power", format_f64(parts.tweedie_variance_power)}});
      break;
    case Kind::RankPairwise:
    case Kind::RankNdcg:
    case Kind::RankMap:
      // Only the pair count depends on the model; the other six entries are constants, the same
      // for all three ranking kinds.
      json::assign_strings(
          out["lambdarank_param"],
          {{"lambdarank_num_pair_per_sample", std::to_string(parts.lambdarank_num_pair_per_sample)},
           {"lambdarank_bias_norm", "1"},
           {"lambdarank_normalization", "1"},
           {"lambdarank_pair_method", "topk"},
           {"lambdarank_score_normalization", "1"},
           {"lambdarank_unbiased", "0"},
           {"ndcg_exp_gain", "1"}});
      break;
    case Kind::SurvivalAft:
      json::assign_strings(out["aft_loss_param"],
                           {{"aft_loss_distribution", objective::name(parts.aft_loss_distribution)},
                            {"aft_loss_distribution_scale", format_f64(parts.aft_loss_distribution_scale)}});
      break;
    // The remaining kinds have no block to write, so their object holds just the name.
    default:
      break;
  }
  return out;
}

// Blocks are looked up whatever the name is, and each value found replaces the default set on the
// first line. A key the document lacks therefore keeps the default for `name`.
StoredObjectiveParams objective_params_from_json(const Json* objective, std::string_view name) {
  StoredObjectiveParams params = StoredObjectiveParams::defaults_for(name);
  if (!objective) return params;
  read_f64(objective, "reg_loss_param", "scale_pos_weight", params.scale_pos_weight);
  read_f64(objective, "poisson_regression_param", "max_delta_step", params.max_delta_step);
  read_f64(objective, "tweedie_regression_param", "tweedie_variance_power", params.tweedie_variance_power);
  read_f64(objective, "pseudo_huber_param", "huber_slope", params.huber_slope);
  read_f64(objective, "aft_loss_param", "aft_loss_distribution_scale", params.aft_loss_distribution_scale);
  if (const Json* value = objective_param(objective, "lambdarank_param", "lambdarank_num_pair_per_sample")) {
    const auto count = scalar_count(*value);
    if (!count) fail(format("invalid `{}` {}", "lambdarank_num_pair_per_sample", rendered(*value)));
    // The marker 4294967295 means no count was chosen, so the default stays; taking it literally
    // would ask for over four billion pairs.
    if (*count != kUnsetPairCount) params.lambdarank_num_pair_per_sample = *count;
  }
  read_levels(objective, "quantile_loss_param", "quantile_alpha", params.quantile_alpha);
  read_levels(objective, "expectile_loss_param", "expectile_alpha", params.expectile_alpha);
  if (const Json* value = objective_param(objective, "aft_loss_param", "aft_loss_distribution")) {
    try {
      // The empty error only jumps to the handler below, so a value of the wrong type and an
      // unknown distribution name give the same message.
      if (!value->is_string()) throw LorvaneError::model_format("");
      params.aft_loss_distribution = objective::aft_distribution_from_json(*value);
    } catch (const LorvaneError&) {
      fail(format("invalid `{}` {}", "aft_loss_distribution", rendered(*value)));
    }
  }
  return params;
}

// With a null result the reader takes the output count from `num_class` or `num_target` instead of
// from a loss.
objective::LossPtr build_objective(const ModelObjective& model_objective, std::size_t n_targets,
                                   double max_delta_step) {
  if (model_objective.is_named()) return nullptr;
  try {
    return model_objective.build_loss(n_targets, max_delta_step);
  } catch (const LorvaneError& error) {
    // With fewer than two targets the objective is named as the cause; with 3, say, the message
    // starts with "`num_target` 3".
    if (n_targets < 2) fail(format("objective `{}`: {}", model_objective.name(), nested_text(error)));
    fail(format("`num_target` {}: {}", n_targets, nested_text(error)));
  }
}

std::string format_base_score(std::span<const float> intercepts, const objective::Loss& loss) {
  std::vector<float> values(intercepts.begin(), intercepts.end());
  const std::string name = loss.name();
  if (name != "multi:softprob" && name != "multi:softmax") values = scores_for_margins(intercepts, loss);
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += format_f32(values[i]);
  }
  return out + "]";
}

// Works in a fixed order: read the numbers, spread a single one over the outputs, check the
// length, then convert to margins. For three outputs "5E-1" becomes {0.5, 0.5, 0.5} before
// conversion, while "[0.5,0.25]" is refused for having 2 entries.
std::vector<float> parse_base_score(std::string_view text, const objective::Loss* loss, std::size_t n_outputs) {
  const auto invalid = [&] { fail(format("invalid `base_score` `{}`", excerpt(text))); };
  const std::string_view trimmed = utf8::trim(text);
  std::vector<float> values;
  const auto read_value = [&](std::string_view piece) {
    const auto value = parse_decimal_f32(utf8::trim(piece));
    if (!value) invalid();
    values.push_back(*value);
  };
  if (!trimmed.empty() && trimmed.front() == '[') {
    // A lone "[" stops here, so the subtraction of 2 below cannot wrap around.
    if (trimmed.size() < 2 || trimmed.back() != ']') invalid();
    std::string_view inside = trimmed.substr(1, trimmed.size() - 2);
    for (;;) {
      const std::size_t comma = inside.find(',');
      // For the last piece `comma` is npos and `substr` takes all that is left. With "1,2" inside
      // the brackets, the first pass reads "1" and drops "1,", and the second reads "2" and stops.
      read_value(inside.substr(0, comma));
      if (comma == std::string_view::npos) break;
      inside.remove_prefix(comma + 1);
    }
  } else {
    // XGBoost before 3.1 writes one bare number ("5E-1"), for every output.
    read_value(trimmed);
  }
  constexpr std::size_t kBroadcastLimit = 65536;
  if (values.size() == 1) {
    // The output count can come straight from the document's `num_class`, so without this limit
    // one short number could demand a vector of enormous size.
    if (n_outputs > kBroadcastLimit)
      fail(format("`base_score` has one entry for {} outputs; above {} outputs it must list one entry per output",
                  n_outputs, kBroadcastLimit));
    values.assign(n_outputs, values.front());
  } else if (values.size() != n_outputs) {
    fail(format("`base_score` has {} entries for {} outputs", values.size(), n_outputs));
  }
  // Converts in place, after the length check, so the loss receives exactly `n_outputs` values.
  if (loss) loss->probs_to_margins(values);
  return values;
}

}  // namespace lorvane::model::xgboost
