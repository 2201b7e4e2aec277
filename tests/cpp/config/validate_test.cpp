/*
 * Pins down which parameter sets `validate` refuses, and the exact text of each refusal. A
 * dictionary is first built into a `TrainingParams` and only then validated, so the dictionaries
 * here have to get past the builder; other states are set field by field on a default object. Both
 * routes end in `validation_error`, which turns the outcome into a string, with "no error" for
 * success. Comparing whole messages also fixes the order of the rules, because a set that breaks
 * several of them reports just one. Rewording a message or moving a rule can therefore mean
 * changing these tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/fixture.h"
#include "objective/custom.h"

namespace lorvane::config {
namespace {

using testing::built_from;
using testing::error_of;

// Builds the set outside the lambda given to `error_of`, so that only `validate` is observed. A
// dictionary that the builder refuses throws out of this helper and fails the test, instead of
// having its message compared as if validation had produced it. `{"rate_drop": 0.1}` is such a
// case: it is refused while building, so it belongs with the builder's tests.
std::string validation_error(const char* dictionary) {
  const TrainingParams params = built_from(dictionary);
  return error_of([&] { params.validate(); });
}

// Validates a set the caller already holds, for fields assigned by hand and for checking one
// object twice. A string literal picks the overload above, since it decays to `const char*`, while
// a `TrainingParams` matches this one.
std::string validation_error(const TrainingParams& params) {
  return error_of([&] { params.validate(); });
}

// Each dictionary builds, and validation refuses it with exactly this text (the
// first failing rule in rule order).
TEST(Validate, RefusalsFromDictionaries) {
  // 1e39 is a valid double but lies above the largest f32, about 3.4e38, so it would become
  // infinite; 1e-50 lies below the smallest f32 above zero, about 1.4e-45, and would become 0.
  // Messages name the canonical key, so `n_jobs` is reported as `nthread`. Some rows break more
  // than one rule and so fix their order: with `colsample_bylevel` and `colsample_bynode` both at
  // 0.5 under gblinear, the level rule answers first. The monotone row needs the raw-string
  // delimiter `j`, because its text contains `)"`, which would end a plain raw string.
  const std::pair<const char*, const char*> cases[] = {
      // Ranges of `validate` itself.
      {R"({"eta": 0})", "invalid parameter `eta`: must be > 0, got 0"},
      {R"({"eta": 1e39})", "invalid parameter `eta`: must stay positive and finite in f32, got "
                           "1000000000000000000000000000000000000000"},
      {R"({"gamma": -1})", "invalid parameter `gamma`: must be >= 0, got -1"},
      {R"({"min_child_weight": 1e39})", "invalid parameter `min_child_weight`: must stay finite in f32, got "
                                        "1000000000000000000000000000000000000000"},
      {R"({"max_delta_step": -1})",
       "invalid parameter `max_delta_step`: a bound must be > 0 (no bound is `MaxDeltaStep::Unbounded`), got -1"},
      {R"({"max_delta_step": 1e-50})",
       "invalid parameter `max_delta_step`: must stay positive and finite in f32, got "
       "0.00000000000000000000000000000000000000000000000001"},
      {R"({"lambda": -0.5})", "invalid parameter `lambda`: must be >= 0, got -0.5"},
      {R"({"alpha": -2})", "invalid parameter `alpha`: must be >= 0, got -2"},
      {R"({"subsample": 1.5})", "invalid parameter `subsample`: must be in [0, 1], got 1.5"},
      {R"({"subsample": 0})", "invalid parameter `subsample`: must be > 0"},
      {R"({"colsample_bylevel": -0.1})", "invalid parameter `colsample_bylevel`: must be in [0, 1], got -0.1"},
      {R"({"toad_penalty_threshold": -1})", "invalid parameter `toad_penalty_threshold`: must be >= 0, got -1"},
      {R"({"booster": "gblinear", "toad_penalty_threshold": 1})",
       "invalid parameter `toad_penalty_feature`: reuse penalties need a tree booster (`gbtree` or `dart`)"},
      {R"({"toad_penalty_threshold": 1, "extra_trees": true})",
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with `extra_trees`, "
       "`path_smooth`, or `grow_policy=symmetric`"},
      {R"({"device": "metal"})",
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      {R"({"device": "webgpu", "tree_method": "approx"})",
       "invalid parameter `device`: `webgpu` requires `tree_method = hist` (or `auto`)"},
      {R"({"device": "webgpu", "use_quantized_grad": true})",
       "invalid parameter `device`: `webgpu` does not support `use_quantized_grad`"},
      {R"({"device": "webgpu", "booster": "gblinear"})",
       "invalid parameter `device`: `webgpu` needs a tree booster (`gbtree` or `dart`)"},
      {R"({"device": "webgpu", "process_type": "update"})",
       "invalid parameter `device`: `webgpu` does not support `process_type = update` (refresh grows no trees)"},
      {R"({"objective": "dist:normal", "dist_split_direction": "all"})",
       "invalid parameter `dist_split_direction`: chooses the structure of shared trees and needs "
       "`multi_strategy=multi_output_tree`"},
      {R"({"num_parallel_tree": 0})", "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 0"},
      {R"({"num_parallel_tree": 65537})", "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 65537"},
      // Training builds a pool of exactly `nthread` threads.
      {R"({"nthread": 65537})", "invalid parameter `nthread`: must be in [0, 65536], got 65537"},
      {R"({"n_jobs": 18446744073709551615})",
       "invalid parameter `nthread`: must be in [0, 65536], got 18446744073709551615"},
      // gblinear.
      {R"({"booster": "gblinear", "num_parallel_tree": 2})",
       "invalid parameter `num_parallel_tree`: gblinear grows no trees, so it cannot grow forests; must be 1"},
      {R"({"booster": "gblinear", "subsample": 0.5})",
       "invalid parameter `subsample`: gblinear updates from every row and does not subsample; must be 1"},
      {R"({"booster": "gblinear", "sampling_method": "gradient_based"})",
       "invalid parameter `sampling_method`: gblinear does not sample rows; `gradient_based` needs a tree booster"},
      {R"({"booster": "gblinear", "colsample_bylevel": 0.5, "colsample_bynode": 0.5})",
       "invalid parameter `colsample_bylevel`: gblinear updates every feature and does not sample columns; must "
       "be 1"},
      {R"({"booster": "gblinear", "monotone_constraints": [0, -1]})",
       "invalid parameter `monotone_constraints`: gblinear does not apply monotone constraints"},
      {R"({"booster": "gblinear", "interaction_constraints": [[0, 1]]})",
       "invalid parameter `interaction_constraints`: gblinear does not apply interaction constraints"},
      // Tree shape.
      {R"({"max_bin": 1})", "invalid parameter `max_bin`: must be >= 2, got 1"},
      {R"({"grow_policy": "lossguide", "max_depth": 0})",
       "invalid parameter `max_leaves`: lossguide growth needs a bound: set max_leaves or max_depth"},
      {R"({"grow_policy": "symmetric", "booster": "gblinear"})",
       "invalid parameter `grow_policy`: `symmetric` growth needs a tree booster (`gbtree` or `dart`)"},
      {R"({"grow_policy": "symmetric", "max_depth": 0})",
       "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got no limit"},
      {R"({"grow_policy": "symmetric", "max_depth": 17})",
       "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got 17"},
      {R"({"grow_policy": "symmetric", "max_depth": 16, "max_leaves": 8})",
       "invalid parameter `max_leaves`: symmetric growth sizes trees by max_depth; leave max_leaves unset"},
      // Training modes.
      {R"({"multi_strategy": "multi_output_tree", "grow_policy": "symmetric"})",
       "invalid parameter `grow_policy`: `symmetric` growth is not supported with "
       "`multi_strategy=multi_output_tree`"},
      {R"({"multi_strategy": "multi_output_tree", "toad_penalty_feature": 0.1})",
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with "
       "`multi_strategy=multi_output_tree`"},
      {R"({"use_quantized_grad": true, "tree_method": "exact"})",
       "invalid parameter `use_quantized_grad`: quantized training needs a tree booster with `tree_method` hist, "
       "approx or auto"},
      {R"({"use_quantized_grad": true, "multi_strategy": "multi_output_tree"})",
       "invalid parameter `use_quantized_grad`: quantized training grows one-output trees only"},
      {R"({"use_quantized_grad": true, "grow_policy": "symmetric"})",
       "invalid parameter `use_quantized_grad`: quantized training is not supported with `grow_policy=symmetric`"},
      {R"({"use_quantized_grad": true, "quant_train_renew_leaf": true, "path_smooth": 1})",
       "invalid parameter `quant_train_renew_leaf`: leaf renewal is not supported with `path_smooth`"},
      // Query bagging.
      {R"({"booster": "gblinear", "bagging_by_query": true, "subsample": 0.5})",
       "invalid parameter `bagging_by_query`: query bagging needs a tree booster: `gblinear` samples no rows"},
      {R"({"bagging_by_query": true, "subsample": 0.5})",
       "invalid parameter `bagging_by_query`: query bagging needs a `rank:*` objective, not `reg:squarederror`"},
      {R"({"objective": "rank:map", "bagging_by_query": true, "subsample": 0.5, "pos_bagging_fraction": 0.5})",
       "invalid parameter `bagging_by_query`: query bagging is not supported together with class-balanced bagging"},
      {R"({"objective": "rank:xendcg", "bagging_by_query": true, "subsample": 0.5,
           "sampling_method": "gradient_based"})",
       "invalid parameter `sampling_method`: query bagging keeps whole queries; `gradient_based` is not supported "
       "with it"},
      // Class-balanced bagging.
      {R"({"booster": "gblinear", "pos_bagging_fraction": 0.5})",
       "invalid parameter `pos_bagging_fraction`: balanced bagging needs a tree booster: `gblinear` samples no "
       "rows"},
      {R"({"objective": "reg:logistic", "pos_bagging_fraction": 0.5})",
       "invalid parameter `pos_bagging_fraction`: balanced bagging needs a `binary:*` objective, not "
       "`reg:logistic`"},
      {R"({"objective": "binary:hinge", "pos_bagging_fraction": 0.5, "subsample": 0.8})",
       "invalid parameter `subsample`: balanced bagging replaces `subsample` (LightGBM ignores `bagging_fraction` "
       "then); leave it at 1"},
      {R"({"objective": "binary:logitraw", "neg_bagging_fraction": 0.5, "sampling_method": "gradient_based"})",
       "invalid parameter `sampling_method`: balanced bagging samples uniformly within each class; "
       "`gradient_based` is not supported with it"},
      // Tree options.
      {R"({"path_smooth": -1})", "invalid parameter `path_smooth`: must be >= 0, got -1"},
      {R"({"booster": "gblinear", "linear_tree": true})",
       "invalid parameter `linear_tree`: requires a tree booster (`gbtree` or `dart`)"},
      {R"({"extra_trees": true, "linear_tree": true, "tree_method": "exact"})",
       "invalid parameter `extra_trees`: requires the histogram tree builder (`tree_method` `hist`, `approx` or "
       "`auto`)"},
      {R"({"path_smooth": 1, "multi_strategy": "multi_output_tree"})",
       "invalid parameter `path_smooth`: is not supported with `multi_strategy=multi_output_tree`"},
      {R"({"linear_tree": true, "path_smooth": 1, "grow_policy": "symmetric", "max_depth": 4})",
       "invalid parameter `path_smooth`: is not supported with `grow_policy=symmetric` (level-wise split search)"},
      {R"({"linear_tree": true, "objective": "reg:quantileerror", "quantile_alpha": 0.5})",
       "invalid parameter `linear_tree`: is not supported with the adaptive-leaf objective `reg:quantileerror`"},
      {R"j({"linear_tree": true, "monotone_constraints": "(0,1)"})j",
       "invalid parameter `linear_tree`: is not supported with monotone constraints (the linear-leaf fit ignores "
       "monotone bounds)"},
      // Langevin boosting and model shrinkage.
      {R"({"posterior_sampling": true, "langevin": true, "diffusion_temperature": 5})",
       "invalid parameter `diffusion_temperature`: is derived by `posterior_sampling` (the training row count); "
       "leave it unset"},
      {R"({"langevin": true, "eta": 1e-40, "diffusion_temperature": 1e-40})",
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: 1.4142135623730953e40 for eta 1e-40 and "
       "temperature 1e-40"},
      {R"({"langevin": true, "eta": 1e10, "diffusion_temperature": 1e300})",
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: 0e0 for eta 1e10 and temperature 1e300"},
      {R"({"model_shrink_rate": 4})",
       "invalid parameter `model_shrink_rate`: the constant shrink coefficient 1 - model_shrink_rate * eta must "
       "stay positive, got rate 4 with eta 0.3"},
      {R"({"model_shrink_rate": 0.1, "booster": "dart"})",
       "invalid parameter `model_shrink_rate`: requires `booster = gbtree`"},
      {R"({"langevin": true, "process_type": "update"})",
       "invalid parameter `langevin`: is not supported with `process_type = update` (refresh grows no trees)"},
      {R"({"posterior_sampling": true, "num_parallel_tree": 2})",
       "invalid parameter `langevin`: requires `num_parallel_tree = 1`"},
      {R"({"langevin": true, "monotone_constraints": [1]})",
       "invalid parameter `langevin`: is not supported with monotone constraints"},
      {R"({"langevin": true, "path_smooth": 0.5})",
       "invalid parameter `langevin`: is not supported with `linear_tree` or `path_smooth`"},
      {R"({"langevin": true, "use_quantized_grad": true, "quant_train_renew_leaf": true})",
       "invalid parameter `langevin`: is not supported with `quant_train_renew_leaf` (the Langevin leaf "
       "re-estimation would replace the renewed leaves)"},
      {R"({"langevin": true, "sampling_method": "gradient_based", "subsample": 0.5})",
       "invalid parameter `langevin`: is not supported with `sampling_method = gradient_based` (the noise would "
       "distort its row probabilities)"},
      // Boulevard.
      {R"({"booster": "boulevard", "objective": "binary:logistic"})",
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` "
       "only, got `binary:logistic`"},
      {R"({"booster": "boulevard", "scale_pos_weight": 2})",
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` "
       "only, got `reg:squarederror` at `scale_pos_weight = 2`"},
      {R"({"booster": "boulevard", "objective": "count:poisson"})",
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` "
       "only, got `count:poisson`"},
      {R"({"booster": "boulevard", "objective": "binary:logistic", "pos_bagging_fraction": 0.5})",
       "invalid parameter `pos_bagging_fraction`: class-balanced bagging keeps a row with a probability set by its "
       "label, so a leaf is no longer a linear smoother of the labels; Boulevard needs uniform `subsample`"},
      {R"({"booster": "boulevard", "eta": 1.5})",
       "invalid parameter `eta`: Boulevard's learning rate must be in (0, 1], got 1.5"},
      {R"({"booster": "boulevard", "num_parallel_tree": 4, "boulevard_dropout": 0.1, "eta": 1})",
       "invalid parameter `boulevard_dropout`: BRAT-P (`num_parallel_tree > 1`) leaves one tree per round out "
       "instead of dropping trees at random; must be 0"},
      {R"({"booster": "boulevard", "num_parallel_tree": 4})",
       "invalid parameter `eta`: BRAT-P (`num_parallel_tree > 1`) has no learning rate; must be 1, got 0.3"},
      {R"({"booster": "boulevard", "alpha": 1})",
       "invalid parameter `alpha`: L1 regularization makes leaf values nonlinear in the labels, which Boulevard "
       "inference cannot represent; must be 0"},
      {R"({"booster": "boulevard", "max_delta_step": 1})",
       "invalid parameter `max_delta_step`: clipping leaves makes leaf values nonlinear in the labels, which "
       "Boulevard inference cannot represent; leave it unbounded"},
      {R"({"booster": "boulevard", "monotone_constraints": [-1]})",
       "invalid parameter `monotone_constraints`: clipping leaves to monotone bounds makes leaf values nonlinear "
       "in the labels, which Boulevard inference cannot represent"},
      {R"({"booster": "boulevard", "use_quantized_grad": true})",
       "invalid parameter `use_quantized_grad`: quantized gradients makes leaf values nonlinear in the labels, "
       "which Boulevard inference cannot represent"},
      {R"({"booster": "boulevard", "linear_tree": true})",
       "invalid parameter `linear_tree`: linear leaves are not constant smoothers; Boulevard needs constant leaves"},
      {R"({"booster": "boulevard", "path_smooth": 0.5})",
       "invalid parameter `path_smooth`: smoothed leaves mix in their ancestors' rows; must be 0"},
      {R"({"booster": "boulevard", "sampling_method": "gradient_based"})",
       "invalid parameter `sampling_method`: gradient-based sampling reweights rows by their residuals; Boulevard "
       "needs uniform subsampling"},
      {R"({"booster": "boulevard", "process_type": "update"})",
       "invalid parameter `process_type`: `update` refreshes existing trees; Boulevard models are grown in one run"},
      // EBM.
      {R"({"booster": "ebm", "num_parallel_tree": 2})",
       "invalid parameter `num_parallel_tree`: `booster = ebm` grows one tree per term at a time; must be 1"},
      {R"({"booster": "ebm", "colsample_bynode": 0.5})",
       "invalid parameter `colsample_bynode`: `booster = ebm` fixes every tree's features to its term; must be 1"},
      {R"({"booster": "ebm", "interaction_constraints": [[0]]})",
       "invalid parameter `interaction_constraints`: `booster = ebm` fixes every tree's features to its term; "
       "must be empty"},
      {R"({"booster": "ebm", "linear_tree": true})",
       "invalid parameter `linear_tree`: EBM shape functions need constant leaves"},
      {R"({"booster": "ebm", "toad_penalty_feature": 1})",
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with `booster = ebm`"},
      {R"({"booster": "ebm", "process_type": "update"})",
       "invalid parameter `process_type`: `update` refreshes existing trees; EBM models are grown in one run"},
      {R"({"booster": "ebm", "sampling_method": "gradient_based"})",
       "invalid parameter `sampling_method`: `booster = ebm` samples rows uniformly (`subsample`)"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "objective": "binary:logistic", "neg_bagging_fraction": 0.5})",
       "invalid parameter `pos_bagging_fraction`: class-balanced bagging keeps a row with a probability set by its "
       "label, so a leaf is no longer a linear smoother of the labels; Boulevard needs uniform `subsample`"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "objective": "reg:absoluteerror"})",
       "invalid parameter `objective`: `ebm_boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` only, "
       "got `reg:absoluteerror`"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "eta": 2})",
       "invalid parameter `eta`: Boulevard's learning rate must be in (0, 1], got 2"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "base_score": 0.5})",
       "invalid parameter `base_score`: the Boulevard EBM's centered terms leave the label mean as the intercept; "
       "leave it unset"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "path_smooth": 1})",
       "invalid parameter `path_smooth`: smoothed leaves mix in their ancestors' rows; must be 0"},
  };
  // The numeric rows can be worked by hand. With eta and temperature both 1e-40 the product is
  // 1e-80, and sqrt(2 / 1e-80) is about 1.41e40, too large for f32. With 1e10 and 1e300 the
  // product overflows a double to infinity, so the scale is 0. The constant shrink row gives 1 - 4
  // * 0.3 = -0.2 with the default eta. The dictionary is streamed into the assertion so that a
  // failure names its row.
  for (const auto& [text, expected] : cases) EXPECT_EQ(validation_error(text), expected) << text;
}

// These sets sit on the allowed side of a limit that the refusals above test from the other side,
// or combine options that resemble a refused pair. If a rule became one step too strict, for
// example `>=` turned into `>`, the refusal table could still pass while a row here would fail.
TEST(Validate, AcceptedBorderCases) {
  // -0.0 compares equal to 0 and so meets `>= 0`. 65536 is the last allowed count, 65537 being
  // refused. A column fraction may be 0, although `subsample` may not. Lossguide growth needs just
  // one bound, so `max_depth` 6 makes `max_leaves` 0 acceptable. Monotone constraints of [0, 0]
  // restrict no feature and do not clash with `linear_tree`. For Boulevard, a `max_delta_step` of
  // 0 means no bound, which is the state its rule asks for.
  const char* accepted[] = {
      R"({"gamma": -0.0})",
      R"({"colsample_bytree": 0, "colsample_bylevel": 0, "colsample_bynode": 0})",
      R"({"num_parallel_tree": 65536})",
      R"({"nthread": 65536})",
      R"({"grow_policy": "lossguide", "max_depth": 6, "max_leaves": 0})",
      R"({"grow_policy": "symmetric", "max_depth": 16})",
      R"({"grow_policy": "symmetric", "linear_tree": true})",
      R"({"langevin": true, "eta": 0.3})",
      R"({"booster": "boulevard", "max_delta_step": 0, "eta": 1})",
      R"({"booster": "boulevard", "num_parallel_tree": 4, "eta": 1})",
      R"({"booster": "ebm", "ebm_boulevard": true})",
      R"({"linear_tree": true, "monotone_constraints": [0, 0]})",
      R"({"monotone_constraints": [1, -1], "extra_trees": true})",
      R"({"objective": "dist:normal", "dist_split_direction": "all", "multi_strategy": "multi_output_tree"})",
      R"({"device": "webgpu"})",
      R"({"booster": "gblinear", "toad_penalty_feature": 0})",
  };
  for (const char* text : accepted) {
    // Kept in a variable so that both checks below run on the same object. Passing the text twice
    // would build a new set each time and hide a change left behind by the first run.
    const TrainingParams params = built_from(text);
    EXPECT_EQ(validation_error(params), "no error") << text;
    // Validation has no side effects: a valid set stays valid.
    EXPECT_EQ(validation_error(params), "no error") << text;
  }
}

// Parameter values in these messages are plain decimals padded with zeros. The significant digits
// are the short form, not the full binary value: 1e300 has no exact double, so printing it exactly
// would give non-zero digits where zeros are expected here. The message about the Langevin noise
// scale differs, since it does use an exponent.
TEST(Validate, NumbersShownInFullWithoutExponent) {
  // 1e-300 has its 1 in the 300th decimal place, hence 299 zeros after the point. As a double it
  // is above zero, so the plain `> 0` rule lets it pass; it is refused because it would round to 0
  // in f32.
  EXPECT_EQ(validation_error(R"({"eta": 1e-300})"),
            "invalid parameter `eta`: must stay positive and finite in f32, got 0." + std::string(299, '0') + "1");
  // Here the 1 is followed by 300 zeros. The text asks for a finite value and not, as with `eta`,
  // for a positive one, because `gamma` may be 0, which is its default.
  EXPECT_EQ(validation_error(R"({"gamma": 1e300})"),
            "invalid parameter `gamma`: must stay finite in f32, got 1" + std::string(300, '0'));
}

// JSON cannot write NaN or infinity, and the builder resolves or refuses some combinations before
// validation sees them. Code that fills a `TrainingParams` directly skips the builder, so
// `validate` has to hold these rules by itself. Each block starts from a default set and changes
// just the fields under test.
TEST(Validate, RulesOnValuesNoDictionaryHolds) {
  TrainingParams params;
  // NaN compares false with every number, so a check written as `gamma < 0` would let it through.
  // The condition has to be phrased so that NaN fails it, as `!(gamma >= 0)` does.
  params.gamma = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(validation_error(params), "invalid parameter `gamma`: must be >= 0, got NaN");

  // A fresh set drops the NaN left by the previous block. Otherwise two rules would be broken at
  // once, and the message could name `gamma` instead of the field being tested. The blocks below
  // reset for the same reason.
  params = TrainingParams{};
  params.base_score = std::numeric_limits<double>::infinity();
  EXPECT_EQ(validation_error(params), "invalid parameter `base_score`: must be finite");

  params = TrainingParams{};
  // Query bagging is accepted with `rank:*` objectives only. Under the default `reg:squarederror`
  // the set would break the objective rule as well, and the test would no longer single out the
  // `subsample` rule.
  params.objective = objective::Objective(objective::Objective::Kind::RankNdcg, objective::LambdaRank(32));
  // From a dictionary, the builder moves the `subsample` fraction into this field and puts
  // `subsample` back to 1. Setting both to 0.5 by hand gives a state that the builder does not
  // leave behind, with two sampling fractions at the same time.
  params.bagging_by_query = 0.5;
  params.subsample = 0.5;
  EXPECT_EQ(validation_error(params),
            "invalid parameter `subsample`: query bagging replaces `subsample` with its query fraction; leave it at 1");

  params = TrainingParams{};
  params.posterior_sampling = true;
  // The builder refuses a given `model_shrink_rate` together with posterior sampling, even a rate
  // of 0, with this same text. The rate here is harmless by itself: with the default eta of 0.3
  // the coefficient is 1 - 0.1 * 0.3 = 0.97, which is positive. The refusal therefore comes from
  // the clash alone.
  params.model_shrink_rate = ModelShrink{0.1, ModelShrinkMode::Constant};
  EXPECT_EQ(validation_error(params),
            "invalid parameter `model_shrink_rate`: is derived by `posterior_sampling` (constant, 1 / (2 * rows)); "
            "leave it unset");
}

// A model is reloaded by the name of its objective, so a clash would replace the user's loss with
// the built-in one of that name. The refused names come from different objective families, and the
// last case shows that a free name passes.
TEST(Validate, CustomLossMustNotTakeABuiltInName) {
  // Takes the name by value and moves it into the loss. Each call returns an independent set that
  // differs from the others in that name alone, so a refusal can be traced to the name.
  auto custom = [](std::string name) {
    TrainingParams params;
    // The gradient callback is empty because these cases validate and do not train. The loss is
    // held by a shared pointer, so it lives on in the returned set after this lambda ends.
    params.objective = objective::Objective(std::make_shared<objective::CustomLoss>(
        std::move(name), metric::EvalMetric(metric::EvalMetric::Kind::Rmse),
        [](auto, auto, auto, std::span<objective::GradPair>) {}, 1, std::nullopt, std::nullopt, 0.0f));
    return params;
  };
  // `reg:linear` is an alias: a dictionary that uses it gets an objective that reports itself as
  // `reg:squarederror`. Aliases must therefore be reserved too, and the message repeats the
  // spelling the user chose, not the canonical one.
  EXPECT_EQ(validation_error(custom("reg:linear")),
            "invalid parameter `objective`: the custom loss is named `reg:linear`, a built-in objective's name, as "
            "which a saved model would reload; rename the loss");
  // In a dictionary `multi:softmax` is refused without `num_class`, yet its bare name is reserved
  // all the same. The name check must not depend on the objective's other parameters being
  // present.
  EXPECT_EQ(validation_error(custom("multi:softmax")),
            "invalid parameter `objective`: the custom loss is named `multi:softmax`, a built-in objective's name, as "
            "which a saved model would reload; rename the loss");
  EXPECT_EQ(validation_error(custom("dist:gamma")),
            "invalid parameter `objective`: the custom loss is named `dist:gamma`, a built-in objective's name, as "
            "which a saved model would reload; rename the loss");
  // Passing here also shows that the empty callback and the unset optional arguments are not what
  // causes the refusals above.
  EXPECT_EQ(validation_error(custom("custom")), "no error");
}

}  // namespace
}  // namespace lorvane::config
