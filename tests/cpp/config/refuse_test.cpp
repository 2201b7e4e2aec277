/*
 * Tests the comparison that rejects a parameter set differing from a reference, and the message
 * naming what differs. Dictionaries go through the fixture's key-by-key construction, or sets are
 * filled in directly, and refuse_changes_from either throws or stays silent, which the helpers
 * turn into text. A change inside a group of settings is mostly reported under the group's switch,
 * so the names expected here are not always the keys that were given.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "config/fixture.h"

namespace lorvane::config {
namespace {

using testing::built_from;
using testing::error_of;

constexpr std::string_view kBudgetReason = "budget mode derives the learning rate, tree shape, and round count itself";

// Gives "no error" when the sets agree, since that is what error_of returns if nothing is thrown.
std::string refusal(const TrainingParams& params, const TrainingParams& reference) {
  return error_of([&] { params.refuse_changes_from(reference, "budget", kBudgetReason); });
}

// Uses built_from, which skips validate, so a case may hold settings that were never checked
// together.
std::string refusal(const char* params, const char* reference) {
  return refusal(built_from(params), built_from(reference));
}

// `names` must already carry its backquotes and commas, in the sorted order the message uses.
std::string budget_message(const char* names) {
  return "invalid parameter `budget`: " + std::string(kBudgetReason) + "; leave " + names + " at the default";
}

// Both sides are built separately from the same text, so they can only match by value, including
// the nested booster settings and the lists.
TEST(RefuseChanges, IdenticalSetsPass) {
  const char* dictionary = R"({"booster": "dart", "rate_drop": 0.2, "eval_metric": ["auc", "ndcg@2"],
                               "objective": "binary:logistic", "monotone_constraints": [1, 0]})";
  EXPECT_EQ(refusal(dictionary, dictionary), "no error");
  EXPECT_EQ(refusal("{}", "{}"), "no error");
}

TEST(RefuseChanges, NamesEveryDifferenceSorted) {
  // The keys are given as max_depth then eta but reported as eta then max_depth, so the order
  // comes from sorting and not from the input.
  EXPECT_EQ(refusal(R"({"max_depth": 3, "eta": 0.1})", "{}"), budget_message("`eta`, `max_depth`"));
  // The parameter name and the reason belong to the caller; a second pair shows that neither is
  // fixed to the budget wording.
  EXPECT_EQ(error_of([] {
              built_from(R"({"subsample": 0.5})")
                  .refuse_changes_from(TrainingParams{}, "process_type",
                                       "`update` keeps the existing splits and refreshes them from every row, so it "
                                       "applies no sampling, growth, or split-search options");
            }),
            "invalid parameter `process_type`: `update` keeps the existing splits and refreshes them from every row, "
            "so it applies no sampling, growth, or split-search options; leave `subsample` at the default");
}

// Most rows switch a group on in both sets and change one setting inside it, so only the switch is
// named. Exceptions are model_shrink_rate, reported on its own beside langevin, and the bagging
// fractions, where a positive fraction of 1 is no change and only the negative one appears.
// scale_pos_weight is reported as the objective. Metrics compare in order, as do the features
// within an interaction group, and an explicit max_delta_step of 0 differs from leaving it unset,
// whereas reg:linear equals the default objective.
TEST(RefuseChanges, GroupSettingsCountAsTheirSwitch) {
  // (set, reference, names reported)
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"extra_trees": true, "extra_seed": 1})", R"({"extra_trees": true})", "`extra_trees`"},
      {R"({"process_type": "update", "refresh_leaf": false})", R"({"process_type": "update"})", "`process_type`"},
      {R"({"use_quantized_grad": true, "stochastic_rounding": false})", R"({"use_quantized_grad": true})",
       "`use_quantized_grad`"},
      {R"({"booster": "dart", "rate_drop": 0.1})", R"({"booster": "dart"})", "`booster`"},
      {R"({"booster": "boulevard", "boulevard_truncation": 2})", R"({"booster": "boulevard"})", "`booster`"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 5, "ebm_bag_fraction": 0.5,
           "ebm_early_stopping_tolerance": 0.1})",
       R"({"booster": "ebm", "ebm_early_stopping_rounds": 5, "ebm_bag_fraction": 0.5})", "`booster`"},
      {R"({"booster": "gblinear"})", "{}", "`booster`"},
      {R"({"linear_tree": true, "linear_lambda": 1})", R"({"linear_tree": true})", "`linear_tree`"},
      {R"({"langevin": true, "diffusion_temperature": 5})", R"({"langevin": true})", "`langevin`"},
      {R"({"langevin": true, "model_shrink_rate": 0.01})", R"({"langevin": true})", "`model_shrink_rate`"},
      {R"({"objective": "binary:logistic", "pos_bagging_fraction": 1, "neg_bagging_fraction": 0.5})",
       R"({"objective": "binary:logistic"})", "`neg_bagging_fraction`"},
      {R"({"eval_metric": ["mae", "rmse"]})", R"({"eval_metric": ["rmse", "mae"]})", "`eval_metric`"},
      {R"({"eval_metric": ["ndcg@3"]})", R"({"eval_metric": ["ndcg"]})", "`eval_metric`"},
      {R"({"scale_pos_weight": 2})", "{}", "`objective`"},
      {R"({"objective": "reg:linear"})", "{}", "no difference"},
      {R"({"max_delta_step": 0})", "{}", "`max_delta_step`"},
      {R"({"base_score": 0.5})", R"({"base_score": null})", "`base_score`"},
      {R"({"interaction_constraints": [[1, 0]]})", R"({"interaction_constraints": [[0, 1]]})",
       "`interaction_constraints`"},
      {R"({"posterior_sampling": true})", "{}", "`posterior_sampling`"},
  };
  for (const auto& [params, reference, names] : cases) {
    // The string_view makes this compare characters; two const char pointers would compare
    // addresses.
    const std::string expected = std::string_view(names) == "no difference" ? "no error" : budget_message(names);
    EXPECT_EQ(refusal(params, reference), expected) << params;
  }
}

// Changes every setting the expected message lists, in 39 assignments that give 40 names because
// balanced_bagging is reported as two fractions. A setting added to the comparison needs a
// non-default value here and its name in sorted position below, or this test no longer covers the
// full set.
TEST(RefuseChanges, AllFortySettings) {
  TrainingParams changed;
  // Default-made groups such as this one, QuantizedGrad and Langevin still count as changes,
  // because having the group at all is the difference.
  changed.booster = BoosterKind{DartParams{}};
  changed.nthread = 2;
  changed.seed = 3;
  changed.device = Device::Metal;
  changed.objective = objective::Objective(objective::Objective::Kind::CountPoisson);
  changed.base_score = 0.5;
  changed.eval_metric.emplace_back(metric::EvalMetric::Kind::Rmse);
  changed.eta = 0.1;
  changed.gamma = 1;
  changed.max_depth = 2;
  changed.max_leaves = 3;
  changed.min_child_weight = 4;
  changed.max_delta_step = MaxDeltaStep{MaxDeltaStep::Bound, 1.0};
  changed.subsample = 0.5;
  changed.colsample_bytree = 0.5;
  changed.colsample_bylevel = 0.5;
  changed.colsample_bynode = 0.5;
  changed.lambda = 2;
  changed.alpha = 2;
  changed.tree_method = TreeMethod::Hist;
  changed.grow_policy = GrowPolicy::Lossguide;
  changed.max_bin = 64;
  // A list whose only entry constrains nothing still differs from the default.
  changed.monotone_constraints = {Monotone::None};
  changed.interaction_constraints = {{0}};
  changed.num_parallel_tree = 2;
  changed.sampling_method = SamplingMethod::GradientBased;
  changed.balanced_bagging = BalancedBagging{0.5, 0.25};
  changed.bagging_by_query = 0.5;
  changed.multi_strategy = MultiStrategy::MultiOutputTree;
  changed.process_type = ProcessType::update(true);
  changed.extra_trees = 6;
  changed.path_smooth = 1;
  // Zero is a set value here, not an off state, so linear_tree appears in the message.
  changed.linear_tree = 0.0;
  changed.use_quantized_grad = QuantizedGrad{};
  changed.toad_penalty_feature = 1;
  changed.toad_penalty_threshold = 1;
  changed.langevin = Langevin{};
  changed.model_shrink_rate = ModelShrink{0.001, ModelShrinkMode::Constant};
  changed.posterior_sampling = true;
  EXPECT_EQ(refusal(changed, TrainingParams{}),
            budget_message("`alpha`, `bagging_by_query`, `base_score`, `booster`, `colsample_bylevel`, "
                           "`colsample_bynode`, `colsample_bytree`, `device`, `eta`, `eval_metric`, `extra_trees`, "
                           "`gamma`, `grow_policy`, `interaction_constraints`, `lambda`, `langevin`, `linear_tree`, "
                           "`max_bin`, "
                           "`max_delta_step`, `max_depth`, `max_leaves`, `min_child_weight`, `model_shrink_rate`, "
                           "`monotone_constraints`, `multi_strategy`, `neg_bagging_fraction`, `nthread`, "
                           "`num_parallel_tree`, `objective`, `path_smooth`, `pos_bagging_fraction`, "
                           "`posterior_sampling`, `process_type`, `sampling_method`, `seed`, `subsample`, "
                           "`toad_penalty_feature`, `toad_penalty_threshold`, `tree_method`, `use_quantized_grad`"));
  // Both directions name the same settings.
  EXPECT_EQ(refusal(TrainingParams{}, changed), refusal(changed, TrainingParams{}));
}

}  // namespace
}  // namespace lorvane::config
