/*
 * Checks how an objective and its base score turn into XGBoost's JSON fields and back. The writing
 * tests compare whole parameter blocks, and the reading tests feed hand-made blocks to
 * `objective_params_from_json` and compare either the parsed field or the exact error text. Base
 * scores go through a loss built from the objective, because the text holds output-scale values
 * while the model holds margins. The tests share no state, so they can run in any order.
 */
#include "model/xgboost/objective.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/model_fixture.h"
#include "objective/objective.h"

namespace lorvane::model::xgboost {
namespace {

using json::Json;
using objective::Objective;
using testing::error_text;
using Kind = Objective::Kind;

ModelObjective builtin(Objective objective) { return ModelObjective::trained_with(objective); }

// Numbers inside a parameter block are written as JSON strings. The second argument of
// `objective_to_json` surfaces as `max_delta_step` for `count:poisson`, while `survival:cox` gets
// no block at all, only its name.
TEST(XgboostObjective, BlocksWritten) {
  EXPECT_EQ(objective_to_json(builtin(Objective(Kind::CountPoisson)), 0.7),
            Json({{"name", "count:poisson"}, {"poisson_regression_param", {{"max_delta_step", "0.7"}}}}));
  EXPECT_EQ(objective_to_json(builtin(Objective(Kind::MultiSoftprob, objective::Multiclass(3))), 0.0),
            Json({{"name", "multi:softprob"}, {"softmax_multiclass_param", {{"num_class", "3"}}}}));
  EXPECT_EQ(objective_to_json(builtin(Objective(objective::Quantiles(std::vector<double>{0.1, 0.9}))), 0.0)
                ["quantile_loss_param"]["quantile_alpha"],
            "[0.1,0.9]");
  EXPECT_EQ(objective_to_json(builtin(Objective(Kind::SurvivalCox)), 0.0), Json({{"name", "survival:cox"}}));
  // The 8 given to `LambdaRank` comes out as the pair count per sample, and the pair method `topk`
  // is written next to it.
  const Json rank = objective_to_json(builtin(Objective(Kind::RankNdcg, objective::LambdaRank(8))), 0.0);
  EXPECT_EQ(rank["lambdarank_param"]["lambdarank_num_pair_per_sample"], "8");
  EXPECT_EQ(rank["lambdarank_param"]["lambdarank_pair_method"], "topk");
}

TEST(XgboostObjective, ParametersRead) {
  // With no block, the defaults depend on the objective's name: 0.7 for `count:poisson`, but 0.0
  // for `reg:squarederror`.
  EXPECT_EQ(objective_params_from_json(nullptr, "count:poisson").max_delta_step, 0.7);
  EXPECT_EQ(objective_params_from_json(nullptr, "reg:squarederror").max_delta_step, 0.0);
  const auto read = [](Json block, std::string_view name = "reg:quantileerror") {
    return objective_params_from_json(&block, name);
  };
  // Levels are rounded to 32-bit floats before they are widened: the text 0.1 becomes about
  // 0.10000000149, which differs from the double 0.1, hence the `f` suffixes. 0.5 is exact in both
  // types and needs none.
  EXPECT_EQ(read({{"quantile_loss_param", {{"quantile_alpha", "(0.1, 0.9)"}}}}).quantile_alpha,
            (std::vector<double>{0.1f, 0.9f}));
  EXPECT_EQ(read({{"quantile_loss_param", {{"quantile_alpha", "0.5"}}}}).quantile_alpha,
            (std::vector<double>{0.5}));
  // The levels must arrive as text; a real JSON array is refused even when its numbers are valid.
  EXPECT_EQ(error_text([&] { read({{"quantile_loss_param", {{"quantile_alpha", {0.5}}}}}); }),
            "model format error: invalid `quantile_alpha` [0.5]");
  // 4294967295, the largest 32-bit unsigned value, is not kept as a count but reads as 32, whereas
  // 8 below is kept.
  EXPECT_EQ(read({{"lambdarank_param", {{"lambdarank_num_pair_per_sample", "4294967295"}}}})
                .lambdarank_num_pair_per_sample,
            32u);
  EXPECT_EQ(read({{"lambdarank_param", {{"lambdarank_num_pair_per_sample", "8"}}}}).lambdarank_num_pair_per_sample,
            8u);
  EXPECT_EQ(error_text([&] { read({{"lambdarank_param", {{"lambdarank_num_pair_per_sample", "8.5"}}}}); }),
            "model format error: invalid `lambdarank_num_pair_per_sample` \"8.5\"");
  EXPECT_EQ(error_text([&] { read({{"reg_loss_param", "x"}}); }),
            "model format error: objective parameter block `reg_loss_param` is not an object: \"x\"");
  EXPECT_EQ(error_text([&] { read({{"aft_loss_param", {{"aft_loss_distribution", "cauchy"}}}}); }),
            "model format error: invalid `aft_loss_distribution` \"cauchy\"");
  EXPECT_EQ(read({{"aft_loss_param", {{"aft_loss_distribution", "extreme"}}}}).aft_loss_distribution,
            objective::AftDistribution::Extreme);
  for (const char* name : {"dist:normal", "rank:xendcg"}) {
    EXPECT_EQ(error_text([&] { reject_extension_objective(name); }),
              std::string("model format error: objective `") + name +
                  "` is a lorvane extension that XGBoost models cannot carry; save the model in the native binary "
                  "or JSON format");
  }
}

TEST(XgboostObjective, BaseScore) {
  // The logistic loss maps margin 0 to probability 0.5, so the text holds 0.5 and reading it gives
  // 0 again.
  const auto logistic = builtin(Objective(Kind::BinaryLogistic, objective::RegLoss(1.0))).build_loss(1, 0.0);
  const float zero[] = {0.0f};
  EXPECT_EQ(format_base_score(zero, *logistic), "[0.5]");
  EXPECT_EQ(parse_base_score("[0.5]", logistic.get(), 1), std::vector<float>{0.0f});
  const auto softprob = builtin(Objective(Kind::MultiSoftprob, objective::Multiclass(3))).build_loss(1, 0.0);
  const float margins[] = {0.25f, -1.0f, 2.0f};
  // Softprob margins are written unchanged, one per class, with no normalizing across the classes.
  EXPECT_EQ(format_base_score(margins, *softprob), "[0.25,-1,2]");
  // A null loss means no transform: the listed numbers are the margins themselves.
  EXPECT_EQ(parse_base_score(" [ 1 , 2 ] ", nullptr, 2), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(parse_base_score("[3]", nullptr, 3), (std::vector<float>{3.0f, 3.0f, 3.0f}));
  // XGBoost before 3.1 writes one bare number for every output.
  EXPECT_EQ(parse_base_score("5E-1", logistic.get(), 1), std::vector<float>{0.0f});
  EXPECT_EQ(parse_base_score(" 2.5E0 ", nullptr, 3), (std::vector<float>{2.5f, 2.5f, 2.5f}));
  const std::string prefix = "model format error: ";
  // Brackets must pair up, a list needs them, and round ones, accepted for `quantile_alpha`, are
  // refused here. Hexadecimal floats are refused too.
  for (const char* bad : {"", "[]", "[1,]", "[x]", "(1)", "[1", "1]", "1,2", "1 2", "0x1p-1"})
    EXPECT_EQ(error_text([&] { parse_base_score(bad, nullptr, 1); }),
              prefix + "invalid `base_score` `" + bad + "`");
  // A single entry is normally repeated for each output, as `[3]` is above, but not beyond 65536
  // outputs, whether it is bracketed or bare.
  for (const char* one : {"[1]", "1"})
    EXPECT_EQ(error_text([&] { parse_base_score(one, nullptr, 70000); }),
              prefix + "`base_score` has one entry for 70000 outputs; above 65536 outputs it must list one entry per "
                       "output");
  // Two entries for three outputs are neither one value to repeat nor a full list.
  EXPECT_EQ(error_text([&] { parse_base_score("[1,2]", nullptr, 3); }),
            prefix + "`base_score` has 2 entries for 3 outputs");
}

}  // namespace
}  // namespace lorvane::model::xgboost
