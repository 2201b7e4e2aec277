/*
 * Moves an objective between its live form and the flat parameter record a model file keeps, and
 * reads and writes that record as JSON. On saving, `of` copies the built-in objective's parts into
 * the record and `objective_params_json` turns the record into an object. On loading,
 * `read_objective_params` notes which values were given, `completed` lays them over the defaults
 * for the name, and `from_stored` has the objective rebuilt from them. The name links both
 * directions: the distribution family is derived from it on saving and compared with it on
 * loading.
 */
#include "model/objective.h"

#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "error.h"
#include "json/release.h"
#include "objective/factory.h"
#include "text.h"

namespace lorvane::model {

namespace {

using objective::distributional::DistFamily;

// Indexed by the numeric value of `DistFamily`, so the order must follow the enum and a new family
// needs an entry here. Used in error text only; the stored names come from `json_name` and
// `objective_name`.
constexpr std::array<std::string_view, 5> kFamilyMessageNames{"Normal", "LogNormal", "Gamma", "Poisson",
                                                              "NegativeBinomial"};

std::string describe_family(const std::optional<DistFamily>& family) {
  if (!family) return "None";
  return format("Some({})", kFamilyMessageNames[static_cast<std::size_t>(*family)]);
}

}  // namespace

ModelObjective ModelObjective::trained_with(const objective::Objective& trained) {
  // With no built-in copy, `build_loss` returns null for this model and `of` stores default
  // parameters for it.
  if (trained.kind() == objective::Objective::Kind::Custom) return named(trained.name());
  return ModelObjective(trained, trained.name());
}

ModelObjective ModelObjective::named(std::string name) { return ModelObjective(std::nullopt, std::move(name)); }

ModelObjective ModelObjective::from_stored(std::string_view name, const StoredObjectiveParams& params,
                                           std::uint64_t num_class) {
  const std::optional<DistFamily> family = objective::distributional::family_from_objective(name);
  // Two empty optionals compare equal, so a name without a family passes when none is stored; a
  // family on one side only fails, as do two different ones. This runs before the build, so it
  // also covers names that end up in the named form.
  if (family != params.distribution) {
    throw LorvaneError::model_format(format("objective parameters name distribution {} for objective `{}`",
                                            describe_family(params.distribution), name));
  }
  objective::ObjectiveParts parts;
  parts.quantile_alpha = params.quantile_alpha;
  parts.expectile_alpha = params.expectile_alpha;
  parts.num_class = num_class;
  parts.scale_pos_weight = params.scale_pos_weight;
  parts.tweedie_variance_power = params.tweedie_variance_power;
  parts.huber_slope = params.huber_slope;
  parts.lambdarank_num_pair_per_sample = params.lambdarank_num_pair_per_sample;
  parts.aft_loss_distribution_scale = params.aft_loss_distribution_scale;
  parts.aft_loss_distribution = params.aft_loss_distribution;
  parts.dist_gradient = params.dist_gradient;
  // The counterpart of `value_or` in `of`. The two must change together, or a save and reload
  // would alter the direction.
  if (params.dist_split_direction != objective::DistSplitDirection::Random) {
    parts.dist_split_direction = params.dist_split_direction;
  }
  std::optional<objective::Objective> built;
  try {
    // An empty result means the name is not a built-in one, which is no error; refused parameters
    // throw. Only `LorvaneError` is turned into a model format error, so something like
    // `std::bad_alloc` passes through unchanged.
    built = objective::Objective::from_parts(name, parts);
  } catch (const LorvaneError& refused) {
    throw LorvaneError::model_format(format("invalid objective parameters: {}", refused.display()));
  }
  if (!built) return named(std::string(name));
  // Copied before the move. As arguments of one call, the name could be read after `built` was
  // moved from, because the order of argument evaluation is unspecified.
  std::string canonical = built->name();
  return ModelObjective(std::move(built), std::move(canonical));
}

objective::LossPtr ModelObjective::build_loss(std::size_t n_targets, double max_delta_step) const {
  if (!builtin_) return nullptr;
  objective::LossOptions options;
  options.n_targets = n_targets;
  // The step limit joins the objective only here; `from_stored` leaves it out of the parts, so the
  // caller has to pass the model's stored value.
  options.max_delta_step = max_delta_step;
  return builtin_->build_loss(options);
}

StoredObjectiveParams StoredObjectiveParams::of(const ModelObjective& model_objective, double max_delta_step) {
  StoredObjectiveParams params;
  if (const objective::Objective* builtin = model_objective.builtin()) {
    // `parts` is a local object, so its lists can be moved out below without touching the model's
    // objective.
    objective::ObjectiveParts parts = builtin->parts();
    params.scale_pos_weight = parts.scale_pos_weight;
    params.tweedie_variance_power = parts.tweedie_variance_power;
    params.huber_slope = parts.huber_slope;
    params.lambdarank_num_pair_per_sample = parts.lambdarank_num_pair_per_sample;
    params.quantile_alpha = std::move(parts.quantile_alpha);
    params.expectile_alpha = std::move(parts.expectile_alpha);
    params.aft_loss_distribution = parts.aft_loss_distribution;
    params.aft_loss_distribution_scale = parts.aft_loss_distribution_scale;
    params.dist_gradient = parts.dist_gradient;
    params.dist_split_direction = parts.dist_split_direction.value_or(objective::DistSplitDirection::Random);
  }
  // Set outside the branch because a named objective needs them too. The family comes from the
  // same lookup on the name that `from_stored` repeats, so the saved pair passes its check.
  params.max_delta_step = max_delta_step;
  params.distribution = objective::distributional::family_from_objective(model_objective.name());
  return params;
}

StoredObjectiveParams StoredObjectiveParams::defaults_for(std::string_view name) {
  StoredObjectiveParams params;
  params.max_delta_step = name == "count:poisson" ? 0.7 : 0.0;
  // Filling in the family here lets a file that holds no distribution pass the family check in
  // `from_stored`.
  params.distribution = objective::distributional::family_from_objective(name);
  return params;
}

// Tests whether a value was given, not what it is, so a zero or an empty list still replaces the
// default. For "count:poisson", a given `max_delta_step` of 0.0 ends as 0.0, while an absent one
// stays 0.7.
StoredObjectiveParams PartialStoredObjectiveParams::completed(std::string_view objective_name) const {
  StoredObjectiveParams params = StoredObjectiveParams::defaults_for(objective_name);
  if (scale_pos_weight) params.scale_pos_weight = *scale_pos_weight;
  if (max_delta_step) params.max_delta_step = *max_delta_step;
  if (tweedie_variance_power) params.tweedie_variance_power = *tweedie_variance_power;
  if (huber_slope) params.huber_slope = *huber_slope;
  if (lambdarank_num_pair_per_sample) params.lambdarank_num_pair_per_sample = *lambdarank_num_pair_per_sample;
  if (quantile_alpha) params.quantile_alpha = *quantile_alpha;
  if (expectile_alpha) params.expectile_alpha = *expectile_alpha;
  if (aft_loss_distribution) params.aft_loss_distribution = *aft_loss_distribution;
  if (aft_loss_distribution_scale) params.aft_loss_distribution_scale = *aft_loss_distribution_scale;
  if (dist_gradient) params.dist_gradient = *dist_gradient;
  if (dist_split_direction) params.dist_split_direction = *dist_split_direction;
  // The outer optional says whether the key was given. An explicit null therefore overwrites the
  // family derived from the name with none, and `from_stored` then refuses the record if the name
  // has a family.
  if (distribution) params.distribution = *distribution;
  return params;
}

namespace {

using json::Field;
using json::Presence;

// A field's position here is the number `read_objective_params` switches on, so reordering or
// inserting an entry means renumbering the cases there.
constexpr Field kParamFields[] = {
    {"scale_pos_weight", Presence::Defaulted},
    {"max_delta_step", Presence::Defaulted},
    {"tweedie_variance_power", Presence::Defaulted},
    {"huber_slope", Presence::Defaulted},
    {"lambdarank_num_pair_per_sample", Presence::Defaulted},
    {"quantile_alpha", Presence::Defaulted},
    {"expectile_alpha", Presence::Defaulted},
    {"aft_loss_distribution", Presence::Defaulted},
    {"aft_loss_distribution_scale", Presence::Defaulted},
    {"dist_gradient", Presence::Defaulted},
    {"dist_split_direction", Presence::Defaulted},
    {"distribution", Presence::Defaulted},
};
constexpr json::StructShape kParamShape{"struct PartialStoredObjectiveParams", kParamFields};

// The families' JSON names in variant order, as the variant reader lists them.
// Made when the library loads: no first use can be under way in another
// thread at a fork.
const std::array<std::string_view, 5> family_json_names = [] {
  std::array<std::string_view, 5> out;
  for (std::size_t k = 0; k < out.size(); ++k) {
    // `read_objective_params` casts a position in this list straight to `DistFamily`, so
    // `kDistFamilies` has to list the families in enum order.
    out[k] = objective::distributional::json_name(objective::distributional::kDistFamilies[k]);
  }
  return out;
}();

// A unit variant: its name as a string, or {"name": null}.
std::size_t read_stored(json::Reader& in, std::span<const std::string_view> names) {
  const json::Reader::VariantTag tag = in.read_variant(names);
  // In the object form the null after the name is still unread. It must be consumed before the
  // variant is closed, or the reader would not be at the next value.
  if (tag.has_payload) {
    in.read_unit();
    in.end_variant();
  }
  return tag.index;
}

}  // namespace

PartialStoredObjectiveParams read_objective_params(json::Reader& in) {
  PartialStoredObjectiveParams params;
  in.read_struct(kParamShape, [&](std::size_t field) {
    switch (field) {
      case 0:
        params.scale_pos_weight = in.read_f64();
        break;
      case 1:
        params.max_delta_step = in.read_f64();
        break;
      case 2:
        params.tweedie_variance_power = in.read_f64();
        break;
      case 3:
        params.huber_slope = in.read_f64();
        break;
      case 4:
        params.lambdarank_num_pair_per_sample = in.read_u64();
        break;
      case 5:
        // `emplace` marks the list as given before its elements are read, so an empty array counts
        // as a given empty list.
        in.read_vec(params.quantile_alpha.emplace());
        break;
      case 6:
        in.read_vec(params.expectile_alpha.emplace());
        break;
      case 7:
        // The index found in the name list becomes the enum value directly, so the list must
        // follow the enum's order. The same holds for the gradient and split direction below.
        params.aft_loss_distribution =
            static_cast<objective::AftDistribution>(read_stored(in, objective::kAftDistributionNames));
        break;
      case 8:
        params.aft_loss_distribution_scale = in.read_f64();
        break;
      case 9:
        params.dist_gradient = static_cast<objective::DistGradient>(read_stored(in, objective::kDistGradientNames));
        break;
      case 10:
        params.dist_split_direction =
            static_cast<objective::DistSplitDirection>(read_stored(in, objective::kDistSplitDirectionNames));
        break;
      case 11:
        if (in.take_null()) {
          // Sets the outer optional to hold an empty inner one. Assigning `std::nullopt` instead
          // would clear the outer one and make the null look like an absent key.
          params.distribution.emplace(std::nullopt);
        } else {
          params.distribution.emplace(static_cast<DistFamily>(read_stored(in, family_json_names)));
        }
        break;
    }
  });
  return params;
}

json::Json json_float(double value) {
  // JSON numbers cannot express NaN or infinity.
  if (!std::isfinite(value)) return json::Json(nullptr);
  return json::Json(value);
}

bool is_plain_squared_error(const ModelObjective& model_objective) {
  // False for the named form, even if its name reads "reg:squarederror". The kind is tested before
  // `reg_loss()` is called.
  const objective::Objective* builtin = model_objective.builtin();
  return builtin != nullptr && builtin->kind() == objective::Objective::Kind::SquaredError &&
         builtin->reg_loss().scale_pos_weight() == 1.0;
}

json::Json objective_params_json(const StoredObjectiveParams& params) {
  json::Json out = json::Json::object();
  // Members are made in place (json/release.h).
  const json::OnUnwind released([&] { json::release(out); });
  out["scale_pos_weight"] = json_float(params.scale_pos_weight);
  out["max_delta_step"] = json_float(params.max_delta_step);
  out["tweedie_variance_power"] = json_float(params.tweedie_variance_power);
  out["huber_slope"] = json_float(params.huber_slope);
  out["lambdarank_num_pair_per_sample"] = params.lambdarank_num_pair_per_sample;
  // Taking the reference first creates the member before the list is converted; in a single
  // assignment the right side would be evaluated first. The reference is not used after the next
  // key is inserted.
  json::Json& quantile_alpha = out["quantile_alpha"];
  quantile_alpha = objective::spec::json(params.quantile_alpha);
  json::Json& expectile_alpha = out["expectile_alpha"];
  expectile_alpha = objective::spec::json(params.expectile_alpha);
  out["aft_loss_distribution"] = std::string(objective::name(params.aft_loss_distribution));
  out["aft_loss_distribution_scale"] = json_float(params.aft_loss_distribution_scale);
  out["dist_gradient"] = std::string(objective::name(params.dist_gradient));
  out["dist_split_direction"] = std::string(objective::name(params.dist_split_direction));
  if (params.distribution) {
    out["distribution"] = std::string(objective::distributional::json_name(*params.distribution));
  } else {
    // The key is written even without a family, so reading it back gives an explicit "no family"
    // rather than an absent key.
    out["distribution"] = nullptr;
  }
  return out;
}

}  // namespace lorvane::model
