/*
 * Follows an objective from training to its stored parameters, through JSON, and back. An
 * objective is either a builtin, rebuilt together with its parameters, or a bare name kept when
 * there is nothing to rebuild. Parameters leave as one fixed record; read from JSON they first
 * form a partial record, which is then completed with the defaults that belong to the objective's
 * name. The tests mostly run such round trips and compare both ends, then pin the exact wording of
 * the refusals, so a changed message or field order shows up here.
 */
#include "model/objective.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "model/model_fixture.h"
#include "model/validate.h"
#include "objective/custom.h"

namespace lorvane::model {
namespace {

using objective::DistGradient;
using objective::DistSplitDirection;
using objective::Objective;
using objective::distributional::DistFamily;
using testing::error_text;

// The gradient callback writes nothing to its output span, so this loss is fit for checks on its
// name and not for boosting.
objective::LossPtr custom_loss(std::string name) {
  auto gradient = [](std::span<const float>, std::span<const float>, objective::Weights,
                     std::span<objective::GradPair>) {};
  return std::make_shared<objective::CustomLoss>(std::move(name), metric::EvalMetric(metric::EvalMetric::Kind::Rmse),
                                                 gradient, 2, std::nullopt, std::nullopt, 0.0f);
}

TEST(ModelObjectiveTest, CustomLossesAreKeptByName) {
  const ModelObjective kept = ModelObjective::trained_with(Objective(custom_loss("my_loss")));
  EXPECT_TRUE(kept.is_named());
  EXPECT_EQ(kept.name(), "my_loss");
  // What is kept is the name without the callable, so null is the expected answer, and code that
  // builds a loss from a reloaded model has to handle it.
  EXPECT_EQ(kept.build_loss(1, 0.0), nullptr);

  // Written with every parameter at its default, reloaded as the name alone.
  const StoredObjectiveParams stored = StoredObjectiveParams::of(kept, 0.0);
  EXPECT_EQ(stored, StoredObjectiveParams::defaults_for("my_loss"));
  const ModelObjective reloaded = ModelObjective::from_stored("my_loss", stored, 0);
  EXPECT_EQ(reloaded, kept);
  EXPECT_NO_THROW(check_objective_width(reloaded, 5, 1, 7, 0.0));
}

TEST(ModelObjectiveTest, FromStoredRebuildsBuiltins) {
  // An older spelling is accepted on load but not preserved: the objective becomes the builtin and
  // reports `reg:squarederror` from then on.
  const ModelObjective linear = ModelObjective::from_stored("reg:linear", StoredObjectiveParams::defaults_for("reg:linear"), 0);
  ASSERT_FALSE(linear.is_named());
  EXPECT_EQ(linear.name(), "reg:squarederror");
  EXPECT_EQ(linear.builtin()->kind(), Objective::Kind::SquaredError);

  StoredObjectiveParams params = StoredObjectiveParams::defaults_for("reg:tweedie");
  params.tweedie_variance_power = 1.25;
  const ModelObjective tweedie = ModelObjective::from_stored("reg:tweedie", params, 0);
  EXPECT_EQ(tweedie.builtin()->tweedie().power(), 1.25);
  // The other fields still hold the defaults for this name, so writing the rebuilt objective gives
  // back the whole record and not just the power.
  EXPECT_EQ(StoredObjectiveParams::of(tweedie, 0.0), params);

  // The class count comes from the last argument, not from the parameter record, which has no
  // field for it.
  const ModelObjective softmax = ModelObjective::from_stored("multi:softmax", StoredObjectiveParams::defaults_for(""), 4);
  EXPECT_EQ(softmax.builtin()->multiclass().num_class(), 4u);

  params.tweedie_variance_power = 2.0;
  const std::string refused = error_text([&] { ModelObjective::from_stored("reg:tweedie", params, 0); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // parameter's name is pinned and the rest of the message is free to change.
  EXPECT_EQ(refused.rfind("model format error: invalid objective parameters: invalid parameter `tweedie_variance_power`", 0), 0u)
      << refused;
}

TEST(ModelObjectiveTest, UnknownNamesDropTheirParameters) {
  StoredObjectiveParams params = StoredObjectiveParams::defaults_for("acme:loss");
  params.huber_slope = 3.0;
  params.quantile_alpha = {0.5};
  const ModelObjective named = ModelObjective::from_stored("acme:loss", params, 0);
  EXPECT_TRUE(named.is_named());
  EXPECT_EQ(named.name(), "acme:loss");
  // Slope 3.0 and alpha 0.5 went in, yet the defaults come out. A bare name has nowhere to hold
  // parameters, so saving a reloaded model of this kind does not carry them along.
  EXPECT_EQ(StoredObjectiveParams::of(named, 0.0), StoredObjectiveParams::defaults_for("acme:loss"));
}

// The family is held twice, in the objective's name and in the record, and loading insists that
// the two agree. A missing family under a `dist:` name is refused just as a family under a plain
// name is.
TEST(ModelObjectiveTest, DistributionMustMatchTheName) {
  StoredObjectiveParams gamma = StoredObjectiveParams::defaults_for("dist:gamma");
  EXPECT_EQ(gamma.distribution, DistFamily::Gamma);
  EXPECT_NO_THROW(ModelObjective::from_stored("dist:gamma", gamma, 0));
  gamma.distribution.reset();
  EXPECT_EQ(error_text([&] { ModelObjective::from_stored("dist:gamma", gamma, 0); }),
            "model format error: objective parameters name distribution None for objective `dist:gamma`");

  StoredObjectiveParams squared = StoredObjectiveParams::defaults_for("reg:squarederror");
  squared.distribution = DistFamily::Normal;
  EXPECT_EQ(error_text([&] { ModelObjective::from_stored("reg:squarederror", squared, 0); }),
            "model format error: objective parameters name distribution Some(Normal) for objective "
            "`reg:squarederror`");
  // The record began as the defaults of another objective. Agreement is judged against the name
  // passed to the load, so with the family changed to negative binomial it is accepted under
  // `dist:negbinomial`.
  squared.distribution = DistFamily::NegativeBinomial;
  EXPECT_NO_THROW(ModelObjective::from_stored("dist:negbinomial", squared, 0));
}

TEST(ModelObjectiveTest, RandomSplitDirectionIsStoredForUnset) {
  const ModelObjective unset = ModelObjective::trained_with(
      Objective(objective::DistObjective{DistFamily::Normal, DistGradient::Natural, std::nullopt}));
  // The step limit is not part of the objective; it is supplied as a separate argument and lands
  // in the record's `max_delta_step`.
  StoredObjectiveParams stored = StoredObjectiveParams::of(unset, 0.5);
  EXPECT_EQ(stored.dist_split_direction, DistSplitDirection::Random);
  EXPECT_EQ(stored.dist_gradient, DistGradient::Natural);
  EXPECT_EQ(stored.distribution, DistFamily::Normal);
  EXPECT_EQ(stored.max_delta_step, 0.5);

  const ModelObjective reloaded = ModelObjective::from_stored("dist:normal", stored, 0);
  // Random stands for unset in the stored form and turns back into an empty optional on load.
  // Without that step the reloaded objective would not equal the one it was written from.
  EXPECT_EQ(reloaded.builtin()->dist().split_direction, std::nullopt);
  EXPECT_EQ(reloaded, unset);

  stored.dist_split_direction = DistSplitDirection::Cyclic;
  EXPECT_EQ(ModelObjective::from_stored("dist:normal", stored, 0).builtin()->dist().split_direction,
            DistSplitDirection::Cyclic);
}

TEST(StoredObjectiveParamsTest, DefaultsFor) {
  EXPECT_EQ(StoredObjectiveParams::defaults_for("count:poisson").max_delta_step, 0.7);
  // Names are matched exactly: one trailing space is enough to lose the Poisson step limit of 0.7
  // and fall back to 0.0.
  EXPECT_EQ(StoredObjectiveParams::defaults_for("count:poisson ").max_delta_step, 0.0);
  EXPECT_EQ(StoredObjectiveParams::defaults_for("dist:lognormal").distribution, DistFamily::LogNormal);
  const StoredObjectiveParams plain = StoredObjectiveParams::defaults_for("reg:squarederror");
  EXPECT_EQ(plain, StoredObjectiveParams{});
}

// Calling finish after the record makes leftover text an error; without it, a valid record
// followed by other characters would pass. The result stays partial, so callers choose the
// objective name to complete it with.
PartialStoredObjectiveParams read(std::string_view text) {
  json::Reader in(text);
  PartialStoredObjectiveParams params = read_objective_params(in);
  in.finish();
  return params;
}

std::string read_error(std::string_view text) {
  return error_text([&] { read(text); }, ErrorKind::Json);
}

TEST(ObjectiveParamsJsonTest, EmptyObjectGivesTheDefaults) {
  EXPECT_EQ(read("{}").completed("count:poisson"), StoredObjectiveParams::defaults_for("count:poisson"));
  // A key the record does not know is skipped along with its whole nested value, and the result is
  // the same as for an empty object.
  EXPECT_EQ(read(R"({"comment": [1, {"x": null}]})").completed("dist:gamma"),
            StoredObjectiveParams::defaults_for("dist:gamma"));
}

TEST(ObjectiveParamsJsonTest, GivenKeysReplaceDefaults) {
  // Besides replacing defaults, this input shows what spellings are taken: an integer for a
  // floating-point field, and an enum value written as a one-key object holding null.
  // `scale_pos_weight` is left out on purpose, so its default can be checked below.
  const StoredObjectiveParams params =
      read(R"({"huber_slope": 2, "quantile_alpha": [0.1, 0.9], "lambdarank_num_pair_per_sample": 8,
              "aft_loss_distribution": {"logistic": null}, "dist_gradient": "hessian",
              "dist_split_direction": "all", "distribution": null, "max_delta_step": 0.25})")
          .completed("dist:normal");
  EXPECT_EQ(params.huber_slope, 2.0);
  EXPECT_EQ(params.quantile_alpha, (std::vector<double>{0.1, 0.9}));
  EXPECT_EQ(params.lambdarank_num_pair_per_sample, 8u);
  EXPECT_EQ(params.aft_loss_distribution, objective::AftDistribution::Logistic);
  EXPECT_EQ(params.dist_gradient, DistGradient::Hessian);
  EXPECT_EQ(params.dist_split_direction, DistSplitDirection::All);
  EXPECT_EQ(params.distribution, std::nullopt);  // given as null: not replaced by the name's family
  EXPECT_EQ(params.max_delta_step, 0.25);
  EXPECT_EQ(params.scale_pos_weight, 1.0);

  // The array form takes the keys in stored order; a short array leaves the rest.
  const StoredObjectiveParams array = read(R"([2.0, 0.5, 1.25])").completed("reg:tweedie");
  EXPECT_EQ(array.scale_pos_weight, 2.0);
  EXPECT_EQ(array.max_delta_step, 0.5);
  EXPECT_EQ(array.tweedie_variance_power, 1.25);
  EXPECT_EQ(array.huber_slope, 1.0);
  // The nested optional separates two states: the outer one tells whether the key was given, the
  // inner one whether it named a family. Flattening it would make an explicit null look like an
  // absent key, and completion would then fill in the name's family.
  EXPECT_EQ(read(R"([1, 0, 1.5, 1, 32, [], [], "normal", 1, "fisher", "random", "gamma"])").distribution,
            std::optional<std::optional<DistFamily>>(DistFamily::Gamma));
}

TEST(ObjectiveParamsJsonTest, Refusals) {
  EXPECT_EQ(read_error("null"), "invalid type: null, expected struct PartialStoredObjectiveParams at line 1 column 4");
  // Column 32 is the closing quote of the second key, so a duplicate is refused before its value
  // is read.
  EXPECT_EQ(read_error(R"({"huber_slope": 1, "huber_slope": 2})"),
            "duplicate field `huber_slope` at line 1 column 32");
  EXPECT_EQ(read_error(R"({"huber_slope": null})"), "invalid type: null, expected f64 at line 1 column 20");
  EXPECT_EQ(read_error(R"({"lambdarank_num_pair_per_sample": 1.5})"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 38");
  EXPECT_EQ(read_error(R"({"dist_gradient": "newton"})"),
            "unknown variant `newton`, expected one of `fisher`, `hessian`, `natural` at line 1 column 26");
  // The JSON spelling is `log_normal`, while the objective's name is `dist:lognormal`; the two are
  // not interchangeable.
  EXPECT_EQ(read_error(R"({"distribution": "lognormal"})"),
            "unknown variant `lognormal`, expected one of `normal`, `log_normal`, `gamma`, `poisson`, "
            "`negative_binomial` at line 1 column 28");
  // The record has twelve fields, and column 67 is the thirteenth element. A short array is
  // completed, a long one is refused.
  EXPECT_EQ(read_error(R"([1, 0, 1.5, 1, 32, [], [], "normal", 1, "fisher", "random", null, 0])"),
            "trailing characters at line 1 column 67");
}

TEST(ObjectiveParamsJsonTest, WrittenInStoredOrder) {
  StoredObjectiveParams params = StoredObjectiveParams::defaults_for("dist:poisson");
  params.expectile_alpha = {0.25};
  const json::Json value = objective_params_json(params);
  std::vector<std::string> keys;
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  // The order is part of the format, because the array form assigns values by position. Moving a
  // field would change what existing arrays mean.
  EXPECT_EQ(keys, (std::vector<std::string>{"scale_pos_weight", "max_delta_step", "tweedie_variance_power",
                                            "huber_slope", "lambdarank_num_pair_per_sample", "quantile_alpha",
                                            "expectile_alpha", "aft_loss_distribution", "aft_loss_distribution_scale",
                                            "dist_gradient", "dist_split_direction", "distribution"}));
  EXPECT_EQ(value.dump(),
            R"({"scale_pos_weight":1.0,"max_delta_step":0.0,"tweedie_variance_power":1.5,"huber_slope":1.0,)"
            R"("lambdarank_num_pair_per_sample":32,"quantile_alpha":[],"expectile_alpha":[0.25],)"
            R"("aft_loss_distribution":"normal","aft_loss_distribution_scale":1.0,"dist_gradient":"fisher",)"
            R"("dist_split_direction":"random","distribution":"poisson"})");
  // A record without a family writes the key with null instead of omitting it. On reading, that
  // null keeps the family empty, whereas an omitted key would take the family of the name.
  EXPECT_TRUE(objective_params_json(StoredObjectiveParams{})["distribution"].is_null());

  // What is written reads back to the same record.
  EXPECT_EQ(read(value.dump()).completed("dist:poisson"), params);
}

}  // namespace
}  // namespace lorvane::model
