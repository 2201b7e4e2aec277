/*
 * Checks how a flat dictionary of XGBoost-style keys becomes a `TrainingParams`. Keys that belong
 * together are gathered into optional groups, where an empty group means the feature is off, and
 * some keys are moved or normalised on the way. The tests cover the defaults, the contents of the
 * groups, the step bound handed on to the loss, the refusals made while building, and the metrics
 * that borrow objective parameters. Refusals are compared by full text, so both the wording and
 * the order of the building steps are fixed here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/fixture.h"
#include "objective/count.h"
#include "objective/custom.h"

namespace lorvane::config {
namespace {

using testing::built_from;
using testing::error_of;
using testing::params_from;
using Kind = objective::Objective::Kind;

// Lists the defaults one by one, so that changing one shows up as a named failure. The last
// assertion then ties the builder to the type's own initialisers: a default changed in just one of
// the two places breaks this test.
TEST(IntoParams, EmptyDictionaryGivesTheDefaults) {
  const TrainingParams p = params_from("{}");
  EXPECT_TRUE(p.booster.is(BoosterType::Gbtree));
  EXPECT_EQ(p.objective.kind(), Kind::SquaredError);
  // `scale_pos_weight` is stored inside the objective's loss parameters and not as a field of the
  // set, so it is read through `reg_loss()`.
  EXPECT_EQ(p.objective.reg_loss().scale_pos_weight(), 1.0);
  EXPECT_EQ(p.eta, 0.3);
  EXPECT_EQ(p.gamma, 0.0);
  EXPECT_EQ(p.max_depth, 6u);
  EXPECT_EQ(p.max_leaves, 0u);
  EXPECT_EQ(p.min_child_weight, 1.0);
  // Unset is not the same as an explicit 0. With `count:poisson` an unset bound lets the loss use
  // 0.7, while 0 switches the bound off.
  EXPECT_FALSE(p.max_delta_step);
  EXPECT_EQ(p.subsample, 1.0);
  EXPECT_EQ(p.colsample_bytree, 1.0);
  EXPECT_EQ(p.colsample_bylevel, 1.0);
  EXPECT_EQ(p.colsample_bynode, 1.0);
  EXPECT_EQ(p.lambda, 1.0);
  EXPECT_EQ(p.alpha, 0.0);
  EXPECT_EQ(p.tree_method, TreeMethod::Auto);
  EXPECT_EQ(p.grow_policy, GrowPolicy::Depthwise);
  EXPECT_EQ(p.max_bin, 256u);
  EXPECT_TRUE(p.monotone_constraints.empty());
  EXPECT_TRUE(p.interaction_constraints.empty());
  EXPECT_EQ(p.num_parallel_tree, 1u);
  EXPECT_EQ(p.sampling_method, SamplingMethod::Uniform);
  EXPECT_EQ(p.multi_strategy, MultiStrategy::OneOutputPerTree);
  EXPECT_FALSE(p.process_type.is_update());
  EXPECT_EQ(p.device, Device::Cpu);
  EXPECT_EQ(p.nthread, 0u);
  EXPECT_EQ(p.seed, 0u);
  EXPECT_EQ(p.path_smooth, 0.0);
  EXPECT_EQ(p.toad_penalty_feature, 0.0);
  EXPECT_EQ(p.toad_penalty_threshold, 0.0);
  // Unset has to stay distinguishable from a given score: validation accepts a Boulevard EBM
  // without one and refuses it with 0.5.
  EXPECT_FALSE(p.base_score);
  EXPECT_TRUE(p.eval_metric.empty());
  // The `||` chain is false only if each of these optionals is empty, so a failure says that one
  // of them is set but not which one.
  EXPECT_FALSE(p.balanced_bagging || p.bagging_by_query || p.extra_trees || p.linear_tree ||
               p.use_quantized_grad || p.langevin || p.model_shrink_rate);
  EXPECT_FALSE(p.posterior_sampling);
  // The default-constructed set is the same set.
  EXPECT_NO_THROW(p.refuse_changes_from(TrainingParams{}, "k", "r"));
}

// Each block checks which group a key switches on, what the group's omitted keys become, and which
// explicit values leave it empty. The `ASSERT_TRUE` checks come before the dereferences because
// reading an empty optional is undefined behaviour.
TEST(IntoParams, GroupsAndTheirDefaults) {
  {
    // Turning on `langevin` brings model shrinkage with it, at a constant rate of 0.001. With the
    // default eta of 0.3 the coefficient is 1 - 0.001 * 0.3 = 0.9997. The temperature stays unset
    // instead of being filled in.
    const TrainingParams p = params_from(R"({"langevin": true})");
    ASSERT_TRUE(p.langevin);
    EXPECT_FALSE(p.langevin->diffusion_temperature);
    ASSERT_TRUE(p.model_shrink_rate);
    EXPECT_EQ(p.model_shrink_rate->rate, 0.001);
    EXPECT_EQ(p.model_shrink_rate->mode, ModelShrinkMode::Constant);
  }
  {
    // Posterior sampling derives its own shrink rate from the row count, so the 0.001 that
    // `langevin` would bring is left out. Storing it would make validation refuse the set.
    const TrainingParams p = params_from(R"({"langevin": true, "posterior_sampling": true})");
    EXPECT_TRUE(p.langevin);
    EXPECT_FALSE(p.model_shrink_rate);
  }
  {
    // The `langevin` group stays empty although Langevin boosting is on. Code that needs to know
    // whether it is on must ask `langevin_active()` and not test the optional.
    const TrainingParams p = params_from(R"({"posterior_sampling": true})");
    EXPECT_FALSE(p.langevin);
    EXPECT_FALSE(p.model_shrink_rate);
    EXPECT_TRUE(p.langevin_active());
  }
  {
    // An explicit 0 overrides the 0.001 that `langevin` brings by default, which is how Langevin
    // boosting runs without shrinkage.
    const TrainingParams p = params_from(R"({"langevin": true, "model_shrink_rate": 0})");
    EXPECT_FALSE(p.model_shrink_rate);
  }
  {
    const TrainingParams p = params_from(R"({"model_shrink_rate": 0.5, "model_shrink_mode": "decreasing"})");
    ASSERT_TRUE(p.model_shrink_rate);
    EXPECT_EQ(p.model_shrink_rate->mode, ModelShrinkMode::Decreasing);
  }
  // The optional holds the seed itself, not a flag: 6 when `extra_seed` is missing, the given
  // number otherwise, and empty when `extra_trees` is false.
  EXPECT_EQ(params_from(R"({"extra_trees": true})").extra_trees, 6u);
  EXPECT_EQ(params_from(R"({"extra_trees": true, "extra_seed": 9})").extra_trees, 9u);
  EXPECT_FALSE(params_from(R"({"extra_trees": false})").extra_trees);
  EXPECT_EQ(params_from(R"({"use_quantized_grad": true})").use_quantized_grad, (QuantizedGrad{4, true, false}));
  // 2 and 127 are the inclusive ends of the range; 1 and 128 are refused further down.
  for (std::uint64_t bins : {2u, 127u}) {
    const std::string dictionary =
        R"({"use_quantized_grad": true, "num_grad_quant_bins": )" + std::to_string(bins) + "}";
    EXPECT_EQ(params_from(dictionary).use_quantized_grad->num_grad_quant_bins, bins);
  }
  EXPECT_EQ(params_from(R"({"process_type": "update"})").process_type, ProcessType::update(true));
  EXPECT_EQ(params_from(R"({"process_type": "update", "refresh_leaf": false})").process_type,
            ProcessType::update(false));
  // -0.0 is not below 0, so it passes the range rule, and it compares equal to 0.0. The optional
  // holds the lambda, so a value of 0 still means that linear trees are on.
  EXPECT_EQ(params_from(R"({"linear_tree": true, "linear_lambda": -0.0})").linear_tree, 0.0);
  // A fraction of 1 drops no rows, so no group is made. That also keeps the default regression
  // objective valid, since balanced bagging needs a `binary:*` one.
  EXPECT_FALSE(params_from(R"({"pos_bagging_fraction": 1})").balanced_bagging);
  // One fraction below 1 is enough to create the group, and the class that was not mentioned gets
  // 1.0.
  EXPECT_EQ(params_from(R"({"objective": "binary:logistic", "neg_bagging_fraction": 0.5})").balanced_bagging,
            (BalancedBagging{1.0, 0.5}));
  {
    // The 0.5 moves from `subsample` to `bagging_by_query`, where it is the fraction of queries
    // kept. `subsample` goes back to 1 because validation refuses the two together.
    const TrainingParams p = params_from(R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.5})");
    EXPECT_EQ(p.bagging_by_query, 0.5);
    EXPECT_EQ(p.subsample, 1.0);
  }
  {
    // A `rate_drop` of 1 is allowed, as its range includes both ends, whereas `boulevard_dropout`
    // must stay below 1.
    const TrainingParams p = params_from(R"({"booster": "dart", "rate_drop": 1})");
    ASSERT_TRUE(p.booster.dart());
    EXPECT_EQ(*p.booster.dart(), (DartParams{1.0, 0.0, false}));
  }
  {
    // 0 is read as no truncation and leaves the field empty, while a negative value such as -1 is
    // refused.
    const TrainingParams p = params_from(R"({"booster": "boulevard", "boulevard_truncation": 0})");
    ASSERT_TRUE(p.booster.boulevard());
    EXPECT_FALSE(p.booster.boulevard()->boulevard_truncation);
  }
  {
    // Early stopping needs rows that a bag does not train on, so the dictionary must also set a
    // bag fraction below 1; without it the builder refuses.
    const TrainingParams p =
        params_from(R"({"booster": "ebm", "ebm_early_stopping_rounds": 10, "ebm_bag_fraction": 0.8})");
    ASSERT_TRUE(p.booster.ebm() && p.booster.ebm()->early_stopping);
    EXPECT_EQ(p.booster.ebm()->early_stopping->tolerance, 1e-5);
    EXPECT_EQ(p.booster.ebm()->early_stopping->rounds, 10u);
  }
  EXPECT_EQ(params_from(R"({"booster": "ebm", "ebm_outer_bags": 1024})").booster.ebm()->ebm_outer_bags, 1024u);
  // 0 rounds means no early stopping, so the missing bag fraction is no problem here.
  EXPECT_FALSE(params_from(R"({"booster": "ebm", "ebm_early_stopping_rounds": 0})").booster.ebm()->early_stopping);
}

// There are three states: unset, explicitly unbounded (written as 0) and bounded. A JSON null
// counts as unset, the same as leaving the key out.
TEST(IntoParams, MaxDeltaStepStatesAndTheLossStepBound) {
  EXPECT_EQ(params_from(R"({"max_delta_step": 0})").max_delta_step, (MaxDeltaStep{MaxDeltaStep::Unbounded, 0}));
  EXPECT_FALSE(params_from(R"({"max_delta_step": null})").max_delta_step);
  EXPECT_FALSE(params_from(R"({"base_score": null})").base_score);
  EXPECT_EQ(params_from(R"({"base_score": 0.5})").base_score, 0.5);

  // (dictionary, step bound handed to the loss)
  const std::pair<const char*, double> cases[] = {
      {R"({"objective": "count:poisson"})", 0.7},
      {R"({"objective": "count:poisson", "max_delta_step": 0})", 0.0},
      {R"({"objective": "count:poisson", "max_delta_step": 2})", 2.0},
      {R"({"objective": "count:poisson", "max_delta_step": null})", 0.7},
      {R"({})", 0.0},
      {R"({"max_delta_step": 2})", 2.0},
  };
  for (const auto& [text, bound] : cases) {
    const TrainingParams p = params_from(text);
    EXPECT_EQ(p.step_bound(), bound) << text;
    // The argument is the number of targets per row. The bound has to reach the loss object
    // itself, so checking `step_bound()` alone would not be enough.
    const objective::LossPtr loss = p.loss(1);
    // The Poisson loss keeps its bound as a float, and 0.7 differs between float and double, so
    // the expected value is narrowed before comparing. The other rows use the default objective,
    // which the else branch confirms by name.
    if (const auto* poisson = dynamic_cast<const objective::Poisson*>(loss.get()))
      EXPECT_EQ(poisson->max_delta_step(), static_cast<float>(bound)) << text;
    else
      EXPECT_EQ(loss->name(), "reg:squarederror");
  }
  EXPECT_EQ(error_of([] { params_from(R"({"objective": "binary:logitraw"})").loss(2); }),
            "invalid labels: objective `binary:logitraw` supports one target per row, got 2");
}

TEST(IntoParams, RefusalsInStepOrder) {
  // For several keys being present is what counts, not the value: `one_drop` false or
  // `refresh_leaf` true is refused when its feature is off, although it changes nothing. Rows with
  // two problems fix the step order, so `huber_slope` with the metric `mphe@1` is reported for the
  // slope. Rules within one group are settled here, while the constant shrink rule, which also
  // needs eta, is left to validation. `eta` with `learning_rate` counts as setting one parameter
  // twice.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"objective": "reg:linear", "num_class": 3})",
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; nothing reads it "
       "with objective `reg:squarederror`"},
      {R"({"objective": "reg:nonsense"})", "unknown objective `reg:nonsense`"},
      {R"({"objective": "multi:softmax"})",
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {R"({"huber_slope": 2})",
       "invalid parameter `huber_slope`: applies only to `reg:pseudohubererror` and the `mphe` metric; nothing "
       "reads it with objective `reg:squarederror`"},
      {R"({"huber_slope": 2, "eval_metric": "mphe@1"})",
       "invalid parameter `huber_slope`: applies only to `reg:pseudohubererror` and the `mphe` metric; nothing "
       "reads it with objective `reg:squarederror`"},
      {R"({"objective": "rank:xendcg", "lambdarank_num_pair_per_sample": 4})",
       "invalid parameter `lambdarank_num_pair_per_sample`: applies only to the `rank:*` objectives; nothing "
       "reads it with objective `rank:xendcg`"},
      {R"({"objective": "dist:gamma", "scale_pos_weight": 2})",
       "invalid parameter `scale_pos_weight`: applies only to `reg:squarederror`, `reg:gamma`, `reg:logistic`, "
       "`binary:logistic`, and `binary:logitraw`; nothing reads it with objective `dist:gamma`"},
      {R"({"eval_metric": ["rmse", "quantile"]})",
       "invalid parameter `quantile_alpha`: is required and must list at least one value"},
      {R"({"eval_metric": "crps"})",
       "invalid parameter `eval_metric`: `crps` scores predicted distributions and needs a `dist:*` objective"},
      {R"({"rate_drop": 0.1})", "invalid parameter `rate_drop`: applies only with `booster=dart`"},
      {R"({"one_drop": false})", "invalid parameter `one_drop`: applies only with `booster=dart`"},
      {R"({"booster": "dart", "boulevard_truncation": 0})",
       "invalid parameter `boulevard_truncation`: applies only with `booster=boulevard`"},
      {R"({"ebm_boulevard": false})", "invalid parameter `ebm_boulevard`: applies only with `booster=ebm`"},
      {R"({"booster": "ebm", "ebm_early_stopping_tolerance": 0.1})",
       "invalid parameter `ebm_early_stopping_tolerance`: applies only with `ebm_early_stopping_rounds > 0`"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 0, "ebm_early_stopping_tolerance": 0.1})",
       "invalid parameter `ebm_early_stopping_tolerance`: applies only with `ebm_early_stopping_rounds > 0`"},
      {R"({"refresh_leaf": true})", "invalid parameter `refresh_leaf`: applies only with `process_type=update`"},
      {R"({"extra_trees": false, "extra_seed": 1})",
       "invalid parameter `extra_seed`: applies only with `extra_trees=true`"},
      {R"({"linear_lambda": 1})", "invalid parameter `linear_lambda`: applies only with `linear_tree=true`"},
      {R"({"stochastic_rounding": true})",
       "invalid parameter `stochastic_rounding`: applies only with `use_quantized_grad=true`"},
      {R"({"diffusion_temperature": 5})",
       "invalid parameter `diffusion_temperature`: applies only with `langevin=true`"},
      {R"({"model_shrink_mode": "decreasing"})",
       "invalid parameter `model_shrink_mode`: applies only with a `model_shrink_rate` other than 0"},
      {R"({"model_shrink_mode": "decreasing", "model_shrink_rate": 0})",
       "invalid parameter `model_shrink_mode`: applies only with a `model_shrink_rate` other than 0"},
      {R"({"booster": "dart", "rate_drop": 1.5})", "invalid parameter `rate_drop`: must be in [0, 1], got 1.5"},
      {R"({"booster": "dart", "skip_drop": -0.5})", "invalid parameter `skip_drop`: must be in [0, 1], got -0.5"},
      {R"({"booster": "boulevard", "boulevard_dropout": 1})",
       "invalid parameter `boulevard_dropout`: must be in [0, 1), got 1"},
      {R"({"booster": "boulevard", "boulevard_truncation": -1})",
       "invalid parameter `boulevard_truncation`: must be finite and > 0 (leave it unset for none), got -1"},
      {R"({"booster": "ebm", "ebm_outer_bags": 0})", "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 0"},
      {R"({"booster": "ebm", "ebm_outer_bags": 1025})",
       "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 1025"},
      {R"({"booster": "ebm", "ebm_bag_fraction": 0})",
       "invalid parameter `ebm_bag_fraction`: must be in (0, 1], got 0"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 10})",
       "invalid parameter `ebm_early_stopping_rounds`: each bag stops on the rows it does not train on; set "
       "`ebm_bag_fraction < 1`"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 10, "ebm_bag_fraction": 0.5, "ebm_boulevard": true})",
       "invalid parameter `ebm_early_stopping_rounds`: a Boulevard EBM averages every round, so it cannot stop at "
       "a best round"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "ebm_outer_bags": 2})",
       "invalid parameter `ebm_outer_bags`: a bagged Boulevard EBM has no kernel ridge limit its inference "
       "covers; use one bag of every row"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "ebm_bag_fraction": 0.5})",
       "invalid parameter `ebm_outer_bags`: a bagged Boulevard EBM has no kernel ridge limit its inference "
       "covers; use one bag of every row"},
      {R"({"linear_tree": true, "linear_lambda": -1})", "invalid parameter `linear_lambda`: must be >= 0, got -1"},
      {R"({"use_quantized_grad": true, "num_grad_quant_bins": 128})",
       "invalid parameter `num_grad_quant_bins`: must be in [2, 127], got 128"},
      {R"({"use_quantized_grad": true, "num_grad_quant_bins": 1})",
       "invalid parameter `num_grad_quant_bins`: must be in [2, 127], got 1"},
      {R"({"pos_bagging_fraction": 0})", "invalid parameter `pos_bagging_fraction`: must be in (0, 1], got 0"},
      {R"({"pos_bagging_fraction": 0.5, "neg_bagging_fraction": 1.5})",
       "invalid parameter `neg_bagging_fraction`: must be in (0, 1], got 1.5"},
      {R"({"bagging_by_query": true})",
       "invalid parameter `bagging_by_query`: needs `subsample` < 1, the fraction of queries kept each round, got 1"},
      {R"({"bagging_by_query": true, "subsample": 0})",
       "invalid parameter `bagging_by_query`: the fraction of queries kept must be in (0, 1), got 0"},
      {R"({"posterior_sampling": true, "langevin": false})",
       "invalid parameter `langevin`: `posterior_sampling` requires Langevin boosting; leave `langevin` unset or "
       "true"},
      {R"({"posterior_sampling": true, "model_shrink_rate": 0})",
       "invalid parameter `model_shrink_rate`: is derived by `posterior_sampling` (constant, 1 / (2 * rows)); "
       "leave it unset"},
      {R"({"langevin": true, "diffusion_temperature": 0})",
       "invalid parameter `diffusion_temperature`: must be > 0, got 0"},
      {R"({"model_shrink_rate": -1})",
       "invalid parameter `model_shrink_rate`: must be > 0 (leave model shrinkage unset for none), got -1"},
      {R"({"model_shrink_rate": 1, "model_shrink_mode": "decreasing"})",
       "invalid parameter `model_shrink_rate`: must be in (0, 1) in the decreasing mode, got 1"},
      {R"({"eta": 0.1, "learning_rate": 0.2})", "invalid parameter `eta`: is set twice (through an alias)"},
  };
  // The build runs inside `error_of` because here the builder's own refusal is the result under
  // test. Capturing the structured binding `text` in a lambda needs C++20.
  for (const auto& [text, expected] : cases) EXPECT_EQ(error_of([&] { built_from(text); }), expected) << text;
}

// The objective is the default `reg:squarederror`, which reads none of these three parameters.
// They are accepted because a listed metric reads each one, and the values must end up inside that
// metric.
TEST(IntoParams, MetricsMayReadObjectiveParameters) {
  const TrainingParams p = params_from(
      R"({"huber_slope": 2, "aft_loss_distribution_scale": 3, "quantile_alpha": [0.1, 0.9],
          "eval_metric": ["mphe", "aft-nloglik", "quantile", "ndcg@3"]})");
  // Stops the test if the count is wrong, since the indexing below would otherwise run past the
  // end of the list.
  ASSERT_EQ(p.eval_metric.size(), 4u);
  EXPECT_EQ(p.eval_metric[0], metric::EvalMetric::mphe(2.0));
  // The scale of 3 comes from the dictionary; the distribution is not given and falls back to
  // `Normal`.
  EXPECT_EQ(p.eval_metric[1], metric::EvalMetric::aft(3.0, objective::AftDistribution::Normal));
  EXPECT_EQ(p.eval_metric[2], metric::EvalMetric::quantile({0.1, 0.9}));
  EXPECT_EQ(p.eval_metric[3].name(), "ndcg@3");
  // Metrics keep their order and duplicates.
  EXPECT_EQ(params_from(R"({"eval_metric": ["mae", "rmse", "mae"]})").eval_metric.size(), 3u);
  // Levels that no configured metric reads are refused.
  EXPECT_EQ(error_of([] { built_from(R"({"quantile_alpha": 0.2, "eval_metric": "mphe"})"); }),
            "invalid parameter `quantile_alpha`: applies only to `reg:quantileerror` and the `quantile` metric; "
            "nothing reads it with objective `reg:squarederror`");
}

// Copying a set must not duplicate the user's loss, so the copy and the original point to one
// object.
TEST(IntoParams, CloneSharesAUserSuppliedLoss) {
  TrainingParams p = params_from("{}");
  auto loss = std::make_shared<objective::CustomLoss>(
      "mine", metric::EvalMetric(metric::EvalMetric::Kind::Rmse),
      [](auto, auto, auto, std::span<objective::GradPair>) {}, 1, std::nullopt, std::nullopt, 0.0f);
  // Converts to the general loss pointer, while `loss` stays as a second owner whose address can
  // be compared below.
  p.objective = objective::Objective(objective::LossPtr(loss));
  const TrainingParams copy = p;
  // Comparing addresses proves the sharing; an equal but separate loss would fail here.
  EXPECT_EQ(copy.objective.custom_loss().get(), loss.get());
  EXPECT_EQ(copy.objective, p.objective);
}

}  // namespace
}  // namespace lorvane::config
