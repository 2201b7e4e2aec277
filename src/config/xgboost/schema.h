// The vocabulary of the flat parameter dictionary: its 70 canonical keys, their
// aliases, the error for an unknown key with its nearest-name suggestion, and
// `Flat`, the decoded dictionary with one optional member per key.
//
// Life cycle of a dictionary:
//   1. every key the caller gives goes through `canonical_key`;
//   2. its value is rewritten by `normalize` and checked alone by `flat_from`
//      (parse.h);
//   3. the whole dictionary is decoded by `flat_from` into a `Flat`, which holds
//      exactly what was given: decoding supplies no defaults;
//   4. `Flat::into_params` applies the defaults and builds the `TrainingParams`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/enums.h"
#include "error.h"
#include "json/value.h"
#include "objective/params.h"

namespace lorvane::config {
struct TrainingParams;
}

namespace lorvane::config::xgboost {

using json::Json;

// The canonical keys, in the order of the `Flat` members. This order is also the
// order of the "unknown field" message and of the suggestion candidates.
inline constexpr std::array<std::string_view, 70> KEYS{
    "booster",
    "nthread",
    "seed",
    "device",
    "objective",
    "num_class",
    "base_score",
    "eval_metric",
    "tweedie_variance_power",
    "huber_slope",
    "lambdarank_num_pair_per_sample",
    "quantile_alpha",
    "expectile_alpha",
    "aft_loss_distribution",
    "aft_loss_distribution_scale",
    "dist_gradient",
    "dist_split_direction",
    "eta",
    "gamma",
    "max_depth",
    "max_leaves",
    "min_child_weight",
    "max_delta_step",
    "subsample",
    "colsample_bytree",
    "colsample_bylevel",
    "colsample_bynode",
    "lambda",
    "alpha",
    "scale_pos_weight",
    "tree_method",
    "grow_policy",
    "max_bin",
    "monotone_constraints",
    "interaction_constraints",
    "num_parallel_tree",
    "sampling_method",
    "pos_bagging_fraction",
    "neg_bagging_fraction",
    "bagging_by_query",
    "multi_strategy",
    "process_type",
    "refresh_leaf",
    "extra_trees",
    "extra_seed",
    "path_smooth",
    "linear_tree",
    "linear_lambda",
    "use_quantized_grad",
    "num_grad_quant_bins",
    "stochastic_rounding",
    "quant_train_renew_leaf",
    "rate_drop",
    "skip_drop",
    "one_drop",
    "toad_penalty_feature",
    "toad_penalty_threshold",
    "langevin",
    "diffusion_temperature",
    "model_shrink_rate",
    "model_shrink_mode",
    "posterior_sampling",
    "boulevard_dropout",
    "boulevard_truncation",
    "ebm_interactions",
    "ebm_outer_bags",
    "ebm_bag_fraction",
    "ebm_boulevard",
    "ebm_early_stopping_rounds",
    "ebm_early_stopping_tolerance",
};

struct Alias {
  std::string_view alias;
  std::string_view key;
};

inline constexpr std::array<Alias, 6> ALIASES{{
    {"learning_rate", "eta"},
    {"min_split_loss", "gamma"},
    {"reg_lambda", "lambda"},
    {"reg_alpha", "alpha"},
    {"random_state", "seed"},
    {"n_jobs", "nthread"},
}};

// The canonical form of a dictionary key: the entry of `KEYS` itself (so the
// view outlives the argument). An alias resolves to its key; "missing" is
// refused as belonging to the data; anything else fails with `unknown_key`.
std::string_view canonical_key(std::string_view key);

// The `UnknownName` error of kind "parameter" for `key`, with the nearest
// candidate (by edit distance over characters, ties to the alphabetically
// first) as suggestion when it is close enough.
LorvaneError unknown_key(std::string_view key);

// Values that only exist in the dictionary.
enum class FlatBooster : std::uint8_t { gbtree, dart, gblinear, boulevard, ebm };
enum class FlatProcess : std::uint8_t { default_, update };

inline constexpr std::array<std::string_view, 5> kFlatBoosterNames{"gbtree", "dart", "gblinear",
                                                                   "boulevard", "ebm"};
inline constexpr std::array<std::string_view, 2> kFlatProcessNames{"default", "update"};

// `base_score` and `max_delta_step` may be given as null: an explicit request
// for no value, which is not the same as leaving the key out.
struct NullableNumber {
  std::optional<double> value;  // none: given as null
};

// `model_shrink_rate` and `boulevard_truncation` switch their feature off when
// given as 0 (or -0); any other number, NaN included, is a value.
struct SwitchNumber {
  std::optional<double> value;  // none: given as 0
};

// The decoded dictionary: one member per key of `KEYS`, in that order, absent
// when the key was not given. Holds its strings and lists itself.
struct Flat {
  std::optional<FlatBooster> booster;
  std::optional<std::uint64_t> nthread;
  std::optional<std::uint64_t> seed;
  std::optional<Device> device;
  std::optional<std::string> objective;
  std::optional<std::uint64_t> num_class;
  std::optional<NullableNumber> base_score;
  std::optional<std::vector<std::string>> eval_metric;
  std::optional<double> tweedie_variance_power;
  std::optional<double> huber_slope;
  std::optional<std::uint64_t> lambdarank_num_pair_per_sample;
  std::optional<std::vector<double>> quantile_alpha;
  std::optional<std::vector<double>> expectile_alpha;
  std::optional<objective::AftDistribution> aft_loss_distribution;
  std::optional<double> aft_loss_distribution_scale;
  std::optional<objective::DistGradient> dist_gradient;
  std::optional<objective::DistSplitDirection> dist_split_direction;
  std::optional<double> eta;
  std::optional<double> gamma;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> max_leaves;
  std::optional<double> min_child_weight;
  std::optional<NullableNumber> max_delta_step;
  std::optional<double> subsample;
  std::optional<double> colsample_bytree;
  std::optional<double> colsample_bylevel;
  std::optional<double> colsample_bynode;
  std::optional<double> lambda;
  std::optional<double> alpha;
  std::optional<double> scale_pos_weight;
  std::optional<TreeMethod> tree_method;
  std::optional<GrowPolicy> grow_policy;
  std::optional<std::uint64_t> max_bin;
  std::optional<std::vector<Monotone>> monotone_constraints;
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction_constraints;
  std::optional<std::uint64_t> num_parallel_tree;
  std::optional<SamplingMethod> sampling_method;
  std::optional<double> pos_bagging_fraction;
  std::optional<double> neg_bagging_fraction;
  std::optional<bool> bagging_by_query;
  std::optional<MultiStrategy> multi_strategy;
  std::optional<FlatProcess> process_type;
  std::optional<bool> refresh_leaf;
  std::optional<bool> extra_trees;
  std::optional<std::uint64_t> extra_seed;
  std::optional<double> path_smooth;
  std::optional<bool> linear_tree;
  std::optional<double> linear_lambda;
  std::optional<bool> use_quantized_grad;
  std::optional<std::uint64_t> num_grad_quant_bins;
  std::optional<bool> stochastic_rounding;
  std::optional<bool> quant_train_renew_leaf;
  std::optional<double> rate_drop;
  std::optional<double> skip_drop;
  std::optional<bool> one_drop;
  std::optional<double> toad_penalty_feature;
  std::optional<double> toad_penalty_threshold;
  std::optional<bool> langevin;
  std::optional<double> diffusion_temperature;
  std::optional<SwitchNumber> model_shrink_rate;
  std::optional<ModelShrinkMode> model_shrink_mode;
  std::optional<bool> posterior_sampling;
  std::optional<double> boulevard_dropout;
  std::optional<SwitchNumber> boulevard_truncation;
  std::optional<std::uint64_t> ebm_interactions;
  std::optional<std::uint64_t> ebm_outer_bags;
  std::optional<double> ebm_bag_fraction;
  std::optional<bool> ebm_boulevard;
  std::optional<std::uint64_t> ebm_early_stopping_rounds;
  std::optional<double> ebm_early_stopping_tolerance;

  // True when the member of `key` was given, in any state (null and 0 included);
  // false for a key outside `KEYS`.
  bool is_set(std::string_view key) const;

  // Decodes `value` into the member of `key` (one of `KEYS`): null counts as a
  // wrong type except for the two nullable members. Throws the JSON reader's
  // error, without position.
  void present(std::string_view key, const Json& value);

  // Applies every default and builds the parameter set (build.cpp).
  TrainingParams into_params() &&;
};

}  // namespace lorvane::config::xgboost
