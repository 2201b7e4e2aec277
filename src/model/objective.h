// The objective a model keeps (`ModelObjective`) and the twelve objective
// parameters it stores (`StoredObjectiveParams`).
//
// Life cycle:
//   1. Training records its objective with `ModelObjective::trained_with`; a
//      user-supplied loss is kept by name only, so such a model saves and
//      reloads as its name.
//   2. Writing a model: `name()`, then `StoredObjectiveParams::of` with the
//      model's `max_delta_step`, then the format's encoding (the native
//      `objective.*` sections, or `objective_params_json` for the JSON document).
//   3. Reading a model: `StoredObjectiveParams::defaults_for` the stored name,
//      overlaid with what the file holds (`PartialStoredObjectiveParams::
//      completed` for the JSON document), then `ModelObjective::from_stored`.
//      The model's own `max_delta_step` is the stored one; the objective never
//      sees it.
//   4. Model validation checks the width (`check_objective_width`, validate.h);
//      prediction asks for the `Loss` with `build_loss`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "objective/distributional/family.h"
#include "objective/params.h"
#include "objective/objective.h"

namespace lorvane::model {

struct StoredObjectiveParams;

class ModelObjective {
 public:
  // The record of a trained objective: a copy of a built-in objective, or the
  // name alone of a user-supplied loss.
  static ModelObjective trained_with(const objective::Objective& objective);
  // An objective known only by its name (no loss, no parameters).
  static ModelObjective named(std::string name);
  // Rebuilds a stored objective. The name's distribution family must equal
  // `params.distribution`; a built-in name gives that objective with the
  // stored parameters validated ("reg:linear" comes back as
  // "reg:squarederror"), any other name the named form, its parameters dropped.
  // Fails with `BadModelFormat`.
  static ModelObjective from_stored(std::string_view name, const StoredObjectiveParams& params,
                                    std::uint64_t num_class);

  // The canonical name of a built-in objective, or the stored name.
  std::string_view name() const { return name_; }
  // The built-in objective, or null for the named form.
  const objective::Objective* builtin() const { return builtin_ ? &*builtin_ : nullptr; }
  bool is_named() const { return !builtin_; }

  // The objective's loss for a model of `n_targets` targets and this
  // `max_delta_step` (no multi-output tree strategy, seed 0), as prediction and
  // the width check use it; null for the named form. Errors of the loss
  // factory pass through.
  objective::LossPtr build_loss(std::size_t n_targets, double max_delta_step) const;

  friend bool operator==(const ModelObjective&, const ModelObjective&) = default;

 private:
  ModelObjective(std::optional<objective::Objective> builtin, std::string name)
      : builtin_(std::move(builtin)), name_(std::move(name)) {}

  std::optional<objective::Objective> builtin_;
  std::string name_;  // for a built-in objective its canonical name, computed once
};

// The twelve stored parameters, in their stored order (native sections, JSON
// keys and the JSON array form).
struct StoredObjectiveParams {
  double scale_pos_weight = 1.0;
  double max_delta_step = 0.0;  // the model's, carried with the objective's
  double tweedie_variance_power = 1.5;
  double huber_slope = 1.0;
  std::uint64_t lambdarank_num_pair_per_sample = 32;
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  objective::AftDistribution aft_loss_distribution = objective::AftDistribution::Normal;
  double aft_loss_distribution_scale = 1.0;
  objective::DistGradient dist_gradient = objective::DistGradient::Fisher;
  // Never unset when stored: an unset direction is stored as random, and random
  // is handed back to the objective as unset.
  objective::DistSplitDirection dist_split_direction = objective::DistSplitDirection::Random;
  std::optional<objective::distributional::DistFamily> distribution;

  // The parameters to store for a model with this objective and
  // `max_delta_step`; `distribution` is the family of the objective's name.
  static StoredObjectiveParams of(const ModelObjective& objective, double max_delta_step);
  // What a reader assumes for parameters a file does not hold: the defaults,
  // `max_delta_step` 0.7 for exactly "count:poisson", the name's family.
  static StoredObjectiveParams defaults_for(std::string_view name);

  bool operator==(const StoredObjectiveParams&) const = default;
};

// `objective_params` of the JSON document as read: each parameter given or not.
struct PartialStoredObjectiveParams {
  std::optional<double> scale_pos_weight;
  std::optional<double> max_delta_step;
  std::optional<double> tweedie_variance_power;
  std::optional<double> huber_slope;
  std::optional<std::uint64_t> lambdarank_num_pair_per_sample;
  std::optional<std::vector<double>> quantile_alpha;
  std::optional<std::vector<double>> expectile_alpha;
  std::optional<objective::AftDistribution> aft_loss_distribution;
  std::optional<double> aft_loss_distribution_scale;
  std::optional<objective::DistGradient> dist_gradient;
  std::optional<objective::DistSplitDirection> dist_split_direction;
  // Absent, given as no family (null), or given as a family.
  std::optional<std::optional<objective::distributional::DistFamily>> distribution;

  // `defaults_for(objective_name)` with every given parameter put in place.
  StoredObjectiveParams completed(std::string_view objective_name) const;
};

// Reads the value of "objective_params": an object whose twelve keys are all
// optional (others skipped, a repeated one refused), or an array of at most
// twelve values in stored order. Null and other kinds fail with "invalid type:
// ..., expected struct PartialStoredObjectiveParams". Float keys take any
// number, `lambdarank_num_pair_per_sample` an unsigned integer, the alpha keys
// arrays of numbers; the enumerated keys take the value's name as a string or
// as the only key of an object whose value is null; "distribution" also takes
// null for no family. Errors are the reader's `Json` errors, positioned.
PartialStoredObjectiveParams read_objective_params(json::Reader& in);

// The "objective_params" object as the JSON document writes it. Keys are
// inserted in stored order, which is the written order: a writer must iterate
// the object as built, not sort it. Float parameters are 64-bit float values
// (a non-finite one is written as null), `lambdarank_num_pair_per_sample` an
// unsigned integer, the enumerations strings with the value's name, and
// "distribution" the family's JSON name or null.
json::Json objective_params_json(const StoredObjectiveParams& params);

// A 64-bit float as the JSON value model holds it: the number, or null when it
// is not finite (the records' JSON writers share this rule).
json::Json json_float(double value);

// Whether the objective is the built-in "reg:squarederror" with a
// `scale_pos_weight` of exactly 1.0 (the objective of Boulevard fits).
bool is_plain_squared_error(const ModelObjective& objective);

}  // namespace lorvane::model
