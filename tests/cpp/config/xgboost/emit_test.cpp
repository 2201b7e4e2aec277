/*
 * Pins the flat JSON dictionary that `to_xgboost` produces from a set of training parameters: its
 * keys, their order, the spelling of its numbers, and the sets it refuses to emit. Table rows
 * state only their difference from the emission of an empty dictionary, which
 * `changes_from_default` works out. The round-trip test feeds an emission back in and compares
 * both the sets and the texts. Where a dictionary is not the starting point, the tests fill a
 * `TrainingParams` by hand and call `to_xgboost` on it directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "config/fixture.h"
#include "config/xgboost/emit.h"
#include "objective/custom.h"

namespace lorvane::config {
namespace {

using json::Json;
using testing::built_from_items;
using testing::error_of;
using testing::params_from;

// The set of an empty dictionary, as emitted. Every key here is one the
// dictionary reads back.
constexpr std::string_view kDefaultEmission =
    R"j({"alpha":0.0,"booster":"gbtree","colsample_bylevel":1.0,"colsample_bynode":1.0,)j"
    R"j("colsample_bytree":1.0,"device":"cpu","eta":0.3,"eval_metric":[],"extra_trees":false,)j"
    R"j("gamma":0.0,"grow_policy":"depthwise","interaction_constraints":[],"lambda":1.0,)j"
    R"j("linear_tree":false,"max_bin":256,"max_depth":6,"max_leaves":0,"min_child_weight":1.0,)j"
    R"j("monotone_constraints":[],"multi_strategy":"one_output_per_tree","nthread":0,)j"
    R"j("num_parallel_tree":1,"objective":"reg:squarederror","path_smooth":0.0,)j"
    R"j("posterior_sampling":false,"process_type":"default","sampling_method":"uniform",)j"
    R"j("scale_pos_weight":1.0,"seed":0,"subsample":1.0,"toad_penalty_feature":0.0,)j"
    R"j("toad_penalty_threshold":0.0,"tree_method":"auto","use_quantized_grad":false})j";

// The entries of `emitted` that are new or differ (in kind or value) from the
// default emission, and the default keys it leaves out, as compact JSON texts.
std::pair<std::string, std::string> changes_from_default(const Json& emitted) {
  const Json defaults = json::parse(kDefaultEmission);
  Json changed = Json::object();
  for (auto it = emitted.begin(); it != emitted.end(); ++it) {
    const auto base = defaults.find(it.key());
    // The end check comes first, since `*base` may not be read for a key the reference lacks.
    // Comparing written texts keeps an integer 2 apart from a float 2.0, which nlohmann's `==` on
    // numbers would call equal. A key such as `num_class` gets in by the first condition,
    // `max_depth` 4 against 6 by the second.
    if (base == defaults.end() || json::write(*base) != json::write(*it)) changed[it.key()] = *it;
  }
  // A key that vanished cannot show up in the loop above, so the defaults are walked as well. With
  // `multi:softprob` this yields `["scale_pos_weight"]`; with nothing dropped the empty array
  // writes as `[]`, the text the rows expect.
  Json removed = Json::array();
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    if (!emitted.contains(it.key())) removed.push_back(it.key());
  return {json::write(changed), json::write(removed)};
}

// The texts are compared byte for byte, so the kind of each number counts too: `max_depth` has to
// come out as `6` and `gamma` as `0.0`.
TEST(ToXgboost, DefaultSetInByteOrder) {
  const Json emitted = params_from("{}").to_xgboost();
  EXPECT_EQ(json::write(emitted), kDefaultEmission);
  // The iteration order itself is ascending byte order, not only the writer's.
  std::vector<std::string> keys;
  for (auto it = emitted.begin(); it != emitted.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // A sorted check passes on any ascending list, even an empty one, so the leading names are
  // spelled out as well. Taking eight assumes at least that many keys, which the reference text
  // has.
  const std::vector<std::string> first(keys.begin(), keys.begin() + 8);
  EXPECT_EQ(first, (std::vector<std::string>{"alpha", "booster", "colsample_bylevel", "colsample_bynode",
                                             "colsample_bytree", "device", "eta", "eval_metric"}));
}

// (dictionary, entries changed from the default emission, default keys left out).
//
// The cases with XGBoost's objectives and boosters were fed to xgboost.train
// (XGBoost 3.2.0, Python): it trains with every one of them, and every setting
// it echoes in `Booster.save_config()` equals the emitted value. Its Python
// wrapper needs the monotone list as a tuple and the index interaction lists
// as JSON text; the core accepts both as emitted.
TEST(ToXgboost, EmissionTable) {
  // Numbers take the kind of their setting: `huber_slope` given as 2 comes out as 2.0. A lone
  // metric name becomes a list of one. Dependent keys come with the setting that uses them:
  // `langevin` alone adds a shrink rate of 0.001 and the mode `constant`, while an explicit rate
  // of 0 keeps the rate and drops the mode. Likewise `ebm_early_stopping_rounds` of 10 brings in a
  // tolerance of 1e-05, absent at 0 rounds. `scale_pos_weight` is left out for objectives such as
  // `multi:softprob` and `rank:ndcg`, but stays for `binary:logistic`.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"j({"objective": "binary:logistic", "eta": 0.1, "max_depth": 4, "eval_metric": ["auc", "logloss"],
            "subsample": 0.8, "colsample_bytree": 0.5, "seed": 7, "nthread": 2})j",
       R"j({"colsample_bytree":0.5,"eta":0.1,"eval_metric":["auc","logloss"],"max_depth":4,"nthread":2,)j"
       R"j("objective":"binary:logistic","seed":7,"subsample":0.8})j",
       "[]"},
      {R"j({"objective": "multi:softprob", "num_class": 3, "tree_method": "hist", "grow_policy": "lossguide",
            "max_leaves": 16, "max_bin": 64, "eval_metric": "mlogloss"})j",
       R"j({"eval_metric":["mlogloss"],"grow_policy":"lossguide","max_bin":64,"max_leaves":16,"num_class":3,)j"
       R"j("objective":"multi:softprob","tree_method":"hist"})j",
       R"j(["scale_pos_weight"])j"},
      {R"j({"objective": "reg:pseudohubererror", "huber_slope": 2, "eval_metric": "mphe", "max_delta_step": 0})j",
       R"j({"eval_metric":["mphe"],"huber_slope":2.0,"max_delta_step":0.0,"objective":"reg:pseudohubererror"})j",
       R"j(["scale_pos_weight"])j"},
      {R"j({"objective": "reg:squarederror", "quantile_alpha": [0.1, 0.9], "eval_metric": ["quantile"]})j",
       R"j({"eval_metric":["quantile"],"quantile_alpha":[0.1,0.9]})j", "[]"},
      {R"j({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9],
            "monotone_constraints": "(1,0,-1)", "interaction_constraints": "[[0,1],[2]]"})j",
       R"j({"interaction_constraints":[[0,1],[2]],"monotone_constraints":[1,0,-1],)j"
       R"j("objective":"reg:quantileerror","quantile_alpha":[0.1,0.5,0.9]})j",
       R"j(["scale_pos_weight"])j"},
      {R"j({"objective": "survival:aft", "aft_loss_distribution": "logistic", "aft_loss_distribution_scale": 1.5,
            "eval_metric": "aft-nloglik"})j",
       R"j({"aft_loss_distribution":"logistic","aft_loss_distribution_scale":1.5,"eval_metric":["aft-nloglik"],)j"
       R"j("objective":"survival:aft"})j",
       R"j(["scale_pos_weight"])j"},
      {R"j({"objective": "reg:tweedie", "tweedie_variance_power": 1.3, "eval_metric": "tweedie-nloglik@1.3"})j",
       R"j({"eval_metric":["tweedie-nloglik@1.3"],"objective":"reg:tweedie","tweedie_variance_power":1.3})j",
       R"j(["scale_pos_weight"])j"},
      {R"j({"objective": "rank:ndcg", "lambdarank_num_pair_per_sample": 8, "eval_metric": ["ndcg@5", "map"],
            "bagging_by_query": true, "subsample": 0.5})j",
       R"j({"bagging_by_query":true,"eval_metric":["ndcg@5","map"],"lambdarank_num_pair_per_sample":8,)j"
       R"j("objective":"rank:ndcg","subsample":0.5})j",
       R"j(["scale_pos_weight"])j"},
      {R"j({"booster": "dart", "rate_drop": 0.1, "skip_drop": 0.5, "one_drop": true, "num_parallel_tree": 2})j",
       R"j({"booster":"dart","num_parallel_tree":2,"one_drop":true,"rate_drop":0.1,"skip_drop":0.5})j", "[]"},
      {R"j({"booster": "gblinear", "lambda": 0.5, "alpha": 0.1})j",
       R"j({"alpha":0.1,"booster":"gblinear","lambda":0.5})j", "[]"},
      {R"j({"objective": "binary:logistic", "pos_bagging_fraction": 0.5, "base_score": 0.25, "max_delta_step": 1.5,
            "posterior_sampling": true})j",
       R"j({"base_score":0.25,"max_delta_step":1.5,"neg_bagging_fraction":1.0,"objective":"binary:logistic",)j"
       R"j("pos_bagging_fraction":0.5,"posterior_sampling":true})j",
       "[]"},
      // Settings of this library only.
      {R"j({"langevin": true})j", R"j({"langevin":true,"model_shrink_mode":"constant","model_shrink_rate":0.001})j",
       "[]"},
      {R"j({"langevin": true, "model_shrink_rate": 0})j", R"j({"langevin":true,"model_shrink_rate":0.0})j", "[]"},
      {R"j({"langevin": true, "diffusion_temperature": 100, "model_shrink_rate": 0.01,
            "model_shrink_mode": "decreasing"})j",
       R"j({"diffusion_temperature":100.0,"langevin":true,"model_shrink_mode":"decreasing",)j"
       R"j("model_shrink_rate":0.01})j",
       "[]"},
      {R"j({"booster": "boulevard"})j",
       R"j({"booster":"boulevard","boulevard_dropout":0.0,"boulevard_truncation":0.0})j", "[]"},
      {R"j({"booster": "boulevard", "boulevard_truncation": 3, "boulevard_dropout": 0.5})j",
       R"j({"booster":"boulevard","boulevard_dropout":0.5,"boulevard_truncation":3.0})j", "[]"},
      {R"j({"booster": "ebm"})j",
       R"j({"booster":"ebm","ebm_bag_fraction":1.0,"ebm_boulevard":false,"ebm_early_stopping_rounds":0,)j"
       R"j("ebm_interactions":0,"ebm_outer_bags":1})j",
       "[]"},
      {R"j({"booster": "ebm", "ebm_early_stopping_rounds": 10, "ebm_bag_fraction": 0.8, "ebm_interactions": 3})j",
       R"j({"booster":"ebm","ebm_bag_fraction":0.8,"ebm_boulevard":false,"ebm_early_stopping_rounds":10,)j"
       R"j("ebm_early_stopping_tolerance":1e-05,"ebm_interactions":3,"ebm_outer_bags":1})j",
       "[]"},
      {R"j({"objective": "dist:normal", "dist_gradient": "natural", "dist_split_direction": "cyclic",
            "multi_strategy": "multi_output_tree", "eval_metric": ["nll", "crps"]})j",
       R"j({"dist_gradient":"natural","dist_split_direction":"cyclic","eval_metric":["nll","crps"],)j"
       R"j("multi_strategy":"multi_output_tree","objective":"dist:normal"})j",
       R"j(["scale_pos_weight"])j"},
      {R"j({"objective": "dist:poisson"})j", R"j({"dist_gradient":"fisher","objective":"dist:poisson"})j",
       R"j(["scale_pos_weight"])j"},
      {R"j({"extra_trees": true, "linear_tree": true, "linear_lambda": 0.5, "use_quantized_grad": true,
            "stochastic_rounding": false, "process_type": "update", "refresh_leaf": false, "alpha": 2})j",
       R"j({"alpha":2.0,"extra_seed":6,"extra_trees":true,"linear_lambda":0.5,"linear_tree":true,)j"
       R"j("num_grad_quant_bins":4,)j"
       R"j("process_type":"update","quant_train_renew_leaf":false,"refresh_leaf":false,)j"
       R"j("stochastic_rounding":false,"use_quantized_grad":true})j",
       "[]"},
  };
  for (const auto& [dictionary, changed, removed] : cases) {
    const auto [got_changed, got_removed] = changes_from_default(params_from(dictionary).to_xgboost());
    // The expected changes pass through the same parser and writer as the result, so spacing in a
    // row does not matter. The list of dropped keys is compared as it stands and has to be in
    // compact form already.
    EXPECT_EQ(got_changed, json::write(json::parse(changed))) << dictionary;
    EXPECT_EQ(got_removed, removed) << dictionary;
  }
}

// Reading the emission back through the dictionary gives the same set, which
// emits the same dictionary again.
TEST(ToXgboost, RoundTripsThroughTheDictionary) {
  // An explicit `model_shrink_rate` of 0 is the delicate row: if the emission left it out, reading
  // back would fill in 0.001, as the table above shows for `langevin` alone. The long tweedie
  // power is there for its digits: cut to 1.3 it would come back as a different double.
  const char* dictionaries[] = {
      "{}",
      R"j({"booster": "dart", "rate_drop": 0.25, "one_drop": true, "eval_metric": ["rmse", "mae"]})j",
      R"j({"booster": "boulevard", "eta": 0.5})j",
      R"j({"booster": "boulevard", "boulevard_truncation": 2})j",
      R"j({"booster": "ebm", "ebm_early_stopping_rounds": 10, "ebm_bag_fraction": 0.8,
           "ebm_early_stopping_tolerance": 0.001})j",
      R"j({"langevin": true})j",
      R"j({"langevin": true, "model_shrink_rate": 0})j",
      R"j({"posterior_sampling": true, "langevin": true})j",
      R"j({"max_delta_step": 0, "base_score": -1.5, "monotone_constraints": [1, -1, 0],
           "interaction_constraints": [[2, 0], [1]]})j",
      R"j({"objective": "rank:pairwise", "bagging_by_query": true, "subsample": 0.25, "eval_metric": "pre@4"})j",
      R"j({"objective": "reg:tweedie", "tweedie_variance_power": 1.2999999523162842,
           "eval_metric": "tweedie-nloglik@1.2999999523162842"})j",
      R"j({"objective": "survival:aft", "aft_loss_distribution": "extreme", "eval_metric": "aft-nloglik"})j",
      R"j({"objective": "reg:expectileerror", "expectile_alpha": [0.2, 0.8], "eval_metric": "expectile"})j",
      R"j({"objective": "dist:negbinomial", "dist_split_direction": "all", "multi_strategy": "multi_output_tree"})j",
      R"j({"use_quantized_grad": true, "num_grad_quant_bins": 7, "quant_train_renew_leaf": true,
           "process_type": "update", "device": "cpu", "nthread": 3, "seed": 9})j",
  };
  for (const char* dictionary : dictionaries) {
    const TrainingParams params = params_from(dictionary);
    const Json emitted = params.to_xgboost();
    TrainingParams again = built_from_items(emitted);
    again.validate();
    // This check holds the reread set against the first one and must not throw. The next compares
    // what the two emit, where a number that changed kind, such as 1 for 1.0, would show.
    EXPECT_NO_THROW(again.refuse_changes_from(params, "roundtrip", "differs")) << dictionary;
    EXPECT_EQ(json::write(again.to_xgboost()), json::write(emitted)) << dictionary;
  }
}

// A metric without a power is emitted with 1.5 spelled out, so the name carries its own power. An
// integral power stays `@1` and does not turn into `@1.0`.
TEST(ToXgboost, TweedieMetricNamedByItsExactPower) {
  const Json emitted = params_from(R"j({"eval_metric": ["tweedie-nloglik", "tweedie-nloglik@1"]})j").to_xgboost();
  EXPECT_EQ(json::write(emitted["eval_metric"]), R"j(["tweedie-nloglik@1.5","tweedie-nloglik@1"])j");
  TrainingParams params;
  // `name()` gives the short form 1.3, whereas the emission has to write the digits that lead back
  // to the same double; 1.3 parsed as a double is a different value from 1.2999999523162842.
  params.eval_metric.push_back(metric::EvalMetric::tweedie(1.2999999523162842));
  EXPECT_EQ(params.eval_metric[0].name(), "tweedie-nloglik@1.3");
  EXPECT_EQ(json::write(params.to_xgboost()["eval_metric"]), R"j(["tweedie-nloglik@1.2999999523162842"])j");
}

// The sets are filled field by field and the test never calls `validate`, so each refusal has to
// come from `to_xgboost` itself. The full message is compared, which pins the parameter that gets
// the blame as well as the values quoted.
TEST(ToXgboost, Refusals) {
  // A user-supplied loss is refused before validation looks at the (invalid) eta.
  TrainingParams custom;
  custom.eta = -1;
  // The gradient callback does nothing, since the refusal needs just the loss's name, which the
  // message quotes as `mine`. A message about `eta` here would mean that the order of the checks
  // had changed.
  custom.objective = objective::Objective(std::make_shared<objective::CustomLoss>(
      "mine", metric::EvalMetric(metric::EvalMetric::Kind::Rmse),
      [](auto, auto, auto, std::span<objective::GradPair>) {}, 1, std::nullopt, std::nullopt, 0.0f));
  EXPECT_EQ(error_of([&] { custom.to_xgboost(); }),
            "invalid parameter `objective`: the custom loss `mine` has no XGBoost flat form");

  TrainingParams invalid;
  // Zero lies just outside the allowed range, as the bound is exclusive. The error shows that
  // emission validates the set before it returns anything.
  invalid.subsample = 0;
  EXPECT_EQ(error_of([&] { invalid.to_xgboost(); }), "invalid parameter `subsample`: must be > 0");

  TrainingParams huber;
  huber.objective = objective::Objective(objective::PseudoHuber(2.0));
  // The metric carries its own slope, but the flat form has a single `huber_slope` for the
  // objective and the metric. With 2.0 on both sides one key serves both.
  huber.eval_metric.push_back(metric::EvalMetric::mphe(2.0));
  EXPECT_EQ(json::write(huber.to_xgboost()["huber_slope"]), "2.0");
  // A second `mphe` with slope 3.0 would need another value in the same key. The emission just
  // accepted above shows that this metric alone causes the refusal.
  huber.eval_metric.push_back(metric::EvalMetric::mphe(3.0));
  EXPECT_EQ(error_of([&] { huber.to_xgboost(); }),
            "invalid parameter `eval_metric`: `mphe` reads `huber_slope` = 3.0 in XGBoost's flat form, which the "
            "configuration sets to 2.0");

  // Here no objective sets `quantile_alpha`; the two metrics clash with each other. The first one
  // fixes the key at [0.5], so the [0.25,0.75] of the second is the one refused.
  TrainingParams quantiles;
  quantiles.eval_metric.push_back(metric::EvalMetric::quantile({0.5}));
  quantiles.eval_metric.push_back(metric::EvalMetric::quantile({0.25, 0.75}));
  EXPECT_EQ(error_of([&] { quantiles.to_xgboost(); }),
            "invalid parameter `eval_metric`: `quantile` reads `quantile_alpha` = [0.25,0.75] in XGBoost's flat "
            "form, which the configuration sets to [0.5]");

  TrainingParams aft;
  aft.objective = objective::Objective(objective::Aft(objective::AftDistribution::Normal, 1.0));
  // Both sides use a scale of 1.0, so the distribution is the sole disagreement. Mind the argument
  // order: `Aft` takes the distribution first, `EvalMetric::aft` the scale.
  aft.eval_metric.push_back(metric::EvalMetric::aft(1.0, objective::AftDistribution::Logistic));
  EXPECT_EQ(error_of([&] { aft.to_xgboost(); }),
            "invalid parameter `eval_metric`: `aft-nloglik` reads `aft_loss_distribution` = \"logistic\" in "
            "XGBoost's flat form, which the configuration sets to \"normal\"");

  TrainingParams family;
  family.objective = objective::Objective(
      objective::DistObjective{objective::distributional::DistFamily::Gamma, objective::DistGradient::Fisher, {}});
  // The metric has a family of its own, but the flat form has no key for it and takes the family
  // from the objective. Written next to a Gamma objective, this Normal `crps` would be read back
  // as a Gamma one.
  family.eval_metric.push_back(
      metric::EvalMetric::distributional(metric::EvalMetric::Kind::Crps,
                                         objective::distributional::DistFamily::Normal));
  EXPECT_EQ(error_of([&] { family.to_xgboost(); }),
            "invalid parameter `eval_metric`: `crps` of the `dist:normal` family has no flat form with objective "
            "`dist:gamma` (XGBoost's form takes the family from the `dist:*` objective)");
}

// JSON has no spelling for NaN or infinity, so the helper turns them into null, while the sign of
// a negative zero is kept.
TEST(EmitJson, NonFiniteFloatsBecomeNull) {
  EXPECT_EQ(json::write(xgboost::emit::json(0.5)), "0.5");
  EXPECT_EQ(json::write(xgboost::emit::json(-0.0)), "-0.0");
  // `is_null()` looks at the value itself; checking the written text could not tell a null from a
  // float that a writer merely prints as null.
  EXPECT_TRUE(xgboost::emit::json(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(xgboost::emit::json(-std::numeric_limits<double>::infinity()).is_null());
}

}  // namespace
}  // namespace lorvane::config
