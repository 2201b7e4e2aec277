/*
 * Checks how a name and a set of ObjectiveParts become an Objective, and how an Objective turns
 * back into them. from_parts looks up the name, validates the parameters that objective reads and
 * returns an empty optional for an unknown name, while a bad parameter throws. name() and parts()
 * give the reverse direction, so feeding them back must produce an equal object. The last test
 * covers the OBJECTIVE_PARAMS table, whose rows render a parameter as JSON and tell which
 * objectives read it.
 */
#include "objective/objective.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error.h"

namespace lorvane::objective {
namespace {

using Kind = Objective::Kind;
using distributional::DistFamily;
using Json = nlohmann::ordered_json;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Smallest custom loss that can be instantiated. Its instances behave alike and share a name, so a
// difference between two of them can come only from their identity.
class NamedLoss final : public Loss {
 public:
  std::string name() const override { return "my-objective"; }
  void gradient(std::span<const float>, std::span<const float>, Weights, std::span<GradPair>) const override {}
  void pred_transform(std::span<float>) const override {}
  metric::EvalMetric default_metric() const override { return metric::EvalMetric(metric::EvalMetric::Kind::Rmse); }
};

// Callers must pass a name and parts that from_parts accepts, because the optional is dereferenced
// on return. An invalid parameter escapes as an exception.
Objective built(std::string_view name, const ObjectiveParts& parts = {}) {
  std::optional<Objective> objective = Objective::from_parts(name, parts);
  EXPECT_TRUE(objective.has_value()) << name;
  return *objective;
}

TEST(Objective, EveryBuiltInNameRoundTrips) {
  ObjectiveParts parts;
  // These three have defaults that their objectives refuse: num_class starts at 0 and the level
  // lists start empty.
  parts.num_class = 3;
  parts.quantile_alpha = {0.1, 0.9};
  parts.expectile_alpha = {0.5};
  const char* names[] = {
      "reg:squarederror", "reg:squaredlogerror", "reg:pseudohubererror", "reg:absoluteerror",
      "reg:quantileerror", "reg:expectileerror", "reg:logistic",          "binary:logistic",
      "binary:logitraw",  "binary:hinge",        "multi:softmax",         "multi:softprob",
      "count:poisson",    "reg:gamma",           "reg:tweedie",           "rank:pairwise",
      "rank:ndcg",        "rank:map",            "rank:xendcg",           "survival:cox",
      "survival:aft",     "dist:normal",         "dist:lognormal",        "dist:gamma",
      "dist:poisson",     "dist:negbinomial",
  };
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const Objective objective = built(names[i], parts);
    // The list follows the order of the Kind enumerators, so a new kind must be inserted at the
    // same position here. The five dist names, at indices 21 to 25, share one kind, hence the cap
    // at 21.
    EXPECT_EQ(static_cast<std::size_t>(objective.kind()), std::min<std::size_t>(i, 21)) << names[i];
    EXPECT_EQ(objective.name(), names[i]);
    EXPECT_EQ(built(objective.name(), objective.parts()), objective) << names[i];
    EXPECT_TRUE(Objective::is_built_in_name(names[i]));
  }
}

TEST(Objective, NamesCompareExactly) {
  EXPECT_EQ(built("reg:linear").kind(), Kind::SquaredError);
  // The alias is accepted on input but not kept: the object reports the canonical name.
  EXPECT_EQ(built("reg:linear").name(), "reg:squarederror");
  // No case folding, no trimming and no prefix matching: a known prefix with an unknown
  // distribution is still unknown.
  for (std::string_view name : {"REG:SQUAREDERROR", "reg:squarederror ", " reg:logistic", "dist:weibull", "", "custom"}) {
    EXPECT_FALSE(Objective::from_parts(name, {}).has_value()) << name;
    EXPECT_FALSE(Objective::is_built_in_name(name)) << name;
  }
  // Built in even though its default parts are refused.
  EXPECT_TRUE(Objective::is_built_in_name("multi:softprob"));
  EXPECT_TRUE(Objective::is_built_in_name("rank:map"));
  EXPECT_TRUE(Objective::is_built_in_name("reg:linear"));
}

TEST(Objective, OnlyTheNamedObjectivesParametersAreChecked) {
  ObjectiveParts parts;
  // The upper bound is exclusive, so 2 is the first refused power.
  parts.tweedie_variance_power = 2.0;
  try {
    Objective::from_parts("reg:tweedie", parts);
    ADD_FAILURE() << "power 2 accepted";
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.subject(), "tweedie_variance_power");
  }
  // The same parts pass here because squared error does not read the variance power.
  EXPECT_TRUE(Objective::from_parts("reg:squarederror", parts).has_value());

  try {
    Objective::from_parts("multi:softmax", {});
    ADD_FAILURE() << "num_class 0 accepted";
  } catch (const LorvaneError& e) {
    EXPECT_STREQ(e.what(), "invalid parameter `num_class`: multiclass objectives require num_class >= 2");
  }

  ObjectiveParts dist;
  dist.dist_gradient = DistGradient::Natural;
  const Objective gamma = built("dist:gamma", dist);
  EXPECT_EQ(gamma.dist(), (DistObjective{DistFamily::Gamma, DistGradient::Natural, std::nullopt}));
}

TEST(Objective, PartsKeepDefaultsOutsideTheObjective) {
  ObjectiveParts parts;
  parts.scale_pos_weight = 3.0;
  parts.huber_slope = 7.0;
  parts.num_class = 4;
  // Only scale_pos_weight is read by this objective, so the 7 and the 4 set above are dropped and
  // come back as the defaults 1 and 0.
  const ObjectiveParts out = built("binary:logitraw", parts).parts();
  EXPECT_EQ(out.scale_pos_weight, 3.0);
  EXPECT_EQ(out.huber_slope, 1.0);
  EXPECT_EQ(out.num_class, 0u);
  EXPECT_EQ(out.tweedie_variance_power, 1.5);
  EXPECT_EQ(out.lambdarank_num_pair_per_sample, 32u);
  EXPECT_EQ(out.aft_loss_distribution_scale, 1.0);
  EXPECT_EQ(out.aft_loss_distribution, AftDistribution::Normal);
  EXPECT_EQ(out.dist_gradient, DistGradient::Fisher);
  EXPECT_FALSE(out.dist_split_direction.has_value());
  EXPECT_TRUE(out.quantile_alpha.empty());
}

TEST(Objective, Equality) {
  ObjectiveParts three;
  three.scale_pos_weight = 3.0;
  EXPECT_EQ(built("reg:linear"), built("reg:squarederror"));
  EXPECT_NE(built("reg:squarederror"), built("reg:squarederror", three));
  // The two logistic names stay distinct objectives even with equal parameters.
  EXPECT_NE(built("binary:logistic"), built("reg:logistic"));
  ObjectiveParts split;
  split.dist_split_direction = DistSplitDirection::Random;
  EXPECT_NE(built("dist:normal"), built("dist:normal", split));
  EXPECT_NE(built("dist:normal"), built("dist:lognormal"));

  const LossPtr loss = std::make_shared<NamedLoss>();
  const Objective custom(loss);
  const Objective copy = custom;
  EXPECT_EQ(copy, custom);
  // Copying an Objective shares the custom loss, it does not clone it, and equality rests on that
  // shared pointer.
  EXPECT_EQ(copy.custom_loss().get(), loss.get());
  // A second instance with the same name is unequal.
  EXPECT_NE(custom, Objective(LossPtr(std::make_shared<NamedLoss>())));
  EXPECT_EQ(custom.name(), "my-objective");
}

TEST(Objective, WrongAccessorIsAnInvariantFailure) {
  EXPECT_THROW(built("reg:gamma").tweedie(), InternalError);
  // A kind must be constructed together with the parameter record that belongs to it. Leaving the
  // record out, or passing that of another kind as on the next line, raises InternalError, not a
  // parameter error meant for users.
  EXPECT_THROW(Objective(Kind::SquaredError), InternalError);
  EXPECT_THROW(Objective(Kind::RegTweedie, RegLoss(1.0)), InternalError);
}

TEST(Objective, LevelsJson) {
  const std::vector<double> levels{0.5, kNaN, kInf};
  // JSON has no NaN or infinity, so such levels are written as null and keep their position in the
  // array.
  EXPECT_EQ(spec::json(levels).dump(), "[0.5,null,null]");
}

TEST(ObjectiveParams, TableRows) {
  const char* keys[] = {"num_class",        "scale_pos_weight",      "tweedie_variance_power",
                        "huber_slope",      "lambdarank_num_pair_per_sample", "quantile_alpha",
                        "expectile_alpha",  "aft_loss_distribution", "aft_loss_distribution_scale",
                        "dist_gradient",    "dist_split_direction"};
  ASSERT_EQ(OBJECTIVE_PARAMS.size(), std::size(keys));
  // Order matters as well as content: rows are compared by position.
  for (std::size_t i = 0; i < OBJECTIVE_PARAMS.size(); ++i) EXPECT_EQ(OBJECTIVE_PARAMS[i].key, keys[i]);

  const auto row = [](std::string_view key) -> const ObjectiveParam& {
    // Iterates by reference because the lambda returns a reference to the table row; a copy would
    // be gone once the loop ends.
    for (const ObjectiveParam& p : OBJECTIVE_PARAMS)
      if (p.key == key) return p;
    throw std::logic_error("no row");
  };
  EXPECT_EQ(row("scale_pos_weight").applies_to,
            "`reg:squarederror`, `reg:gamma`, `reg:logistic`, `binary:logistic`, and `binary:logitraw`");

  ObjectiveParts parts;
  parts.scale_pos_weight = kInf;
  parts.num_class = 5;
  parts.quantile_alpha = {0.25};
  parts.aft_loss_distribution = AftDistribution::Extreme;
  // An infinite value is present but rendered as null. This differs from the unset split direction
  // below, which yields no value at all.
  EXPECT_EQ(row("scale_pos_weight").value(parts), Json(nullptr));
  EXPECT_EQ(row("num_class").value(parts)->dump(), "5");
  // The dumped text "5" would look the same for a signed number, so the stored type is checked
  // separately.
  EXPECT_TRUE(row("num_class").value(parts)->is_number_unsigned());
  EXPECT_EQ(row("quantile_alpha").value(parts)->dump(), "[0.25]");
  EXPECT_EQ(row("aft_loss_distribution").value(parts)->dump(), "\"extreme\"");
  EXPECT_EQ(row("dist_gradient").value(parts)->dump(), "\"fisher\"");
  EXPECT_FALSE(row("dist_split_direction").value(parts).has_value());
  parts.dist_split_direction = DistSplitDirection::All;
  EXPECT_EQ(row("dist_split_direction").value(parts)->dump(), "\"all\"");

  // Which objectives read each key.
  EXPECT_FALSE(row("lambdarank_num_pair_per_sample").reads(built("rank:xendcg")));
  // Of the two ranking objectives tried here, only rank:map reads the pair count.
  EXPECT_TRUE(row("lambdarank_num_pair_per_sample").reads(built("rank:map")));
  EXPECT_TRUE(row("scale_pos_weight").reads(built("reg:gamma")));
  EXPECT_FALSE(row("scale_pos_weight").reads(built("reg:pseudohubererror")));
  EXPECT_TRUE(row("dist_split_direction").reads(built("dist:poisson")));
  EXPECT_FALSE(row("huber_slope").reads(Objective(LossPtr(std::make_shared<NamedLoss>()))));
}

}  // namespace
}  // namespace lorvane::objective
