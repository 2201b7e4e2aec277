/*
 * Checks the step from an objective name and its parameters to a concrete loss object. Tests fill
 * an ObjectiveParts, turn it into an Objective through from_parts, and call build_loss with the
 * options of one training run, such as target count and seeds. They then inspect the result
 * through the Loss interface or by downcasting to the expected class. Coverage includes names and
 * output counts, parameter forwarding, label matrices, the split direction of distributional
 * losses, and losses supplied by the user, which skip the name lookup.
 */
#include "objective/factory.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "objective/absolute.h"
#include "objective/classification.h"
#include "objective/count.h"
#include "objective/custom.h"
#include "objective/distributional/loss.h"
#include "objective/multi_target.h"
#include "objective/multiclass.h"
#include "objective/ranking.h"
#include "objective/regression.h"
#include "objective/survival/aft.h"
#include "objective/xendcg.h"

namespace lorvane::objective {
namespace {

using distributional::DistLoss;

// Returns the objective by value so that callers can chain build_loss onto the call. The name must
// be one that from_parts accepts, because the optional is dereferenced after the check.
Objective built(std::string_view name, const ObjectiveParts& parts = {}) {
  std::optional<Objective> objective = Objective::from_parts(name, parts);
  EXPECT_TRUE(objective.has_value()) << name;
  return *objective;
}

// Changes the target count alone and leaves the other options at their defaults.
LossOptions targets(std::size_t n) {
  LossOptions options;
  options.n_targets = n;
  return options;
}

TEST(BuildLoss, EveryBuiltInObjectiveReportsItsName) {
  ObjectiveParts parts;
  parts.num_class = 3;
  parts.quantile_alpha = {0.1, 0.5, 0.9};
  parts.expectile_alpha = {0.5};
  // The second value is the expected output count. With the parts above, the multiclass objectives
  // give 3 from num_class and the quantile loss gives 3 from its three levels, while the single
  // expectile level gives 1.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"reg:squarederror", 1}, {"reg:squaredlogerror", 1}, {"reg:pseudohubererror", 1},
      {"reg:absoluteerror", 1}, {"reg:quantileerror", 3},  {"reg:expectileerror", 1},
      {"reg:logistic", 1},      {"binary:logistic", 1},    {"binary:logitraw", 1},
      {"binary:hinge", 1},      {"multi:softmax", 3},      {"multi:softprob", 3},
      {"count:poisson", 1},     {"reg:gamma", 1},          {"reg:tweedie", 1},
      {"rank:pairwise", 1},     {"rank:ndcg", 1},          {"rank:map", 1},
      {"rank:xendcg", 1},       {"survival:cox", 1},       {"survival:aft", 1},
      {"dist:normal", 2},       {"dist:lognormal", 2},     {"dist:gamma", 2},
      {"dist:poisson", 1},      {"dist:negbinomial", 2},
  };
  for (const auto& [name, outputs] : cases) {
    const LossPtr loss = built(name, parts).build_loss(targets(1));
    // ASSERT ends the test here on a null loss, because the next lines dereference it.
    ASSERT_NE(loss, nullptr) << name;
    EXPECT_EQ(loss->name(), name);
    EXPECT_EQ(loss->n_outputs(), outputs) << name;
  }
  // An alias builds the same loss as the canonical name and reports that canonical name, not the
  // one it was requested by.
  EXPECT_EQ(built("reg:linear").build_loss({})->name(), "reg:squarederror");
}

TEST(BuildLoss, ParametersReachTheLoss) {
  ObjectiveParts parts;
  parts.scale_pos_weight = 0.1;
  parts.huber_slope = 2.5;
  parts.tweedie_variance_power = 1.25;
  const LossPtr squared_loss = built("reg:squarederror", parts).build_loss({});
  const auto* squared = dynamic_cast<const SquaredError*>(squared_loss.get());
  ASSERT_NE(squared, nullptr);
  // The parameter is set as a double but the loss keeps it as a float, so the literal must be
  // 0.1f: 0.1 has no exact binary form and the two widths differ. Values such as 2.5 and 1.25 are
  // exact in both.
  EXPECT_EQ(squared->scale_pos_weight(), 0.1f);

  const LossPtr logitraw = built("binary:logitraw", parts).build_loss({});
  const auto* logistic = dynamic_cast<const LogisticLoss*>(logitraw.get());
  ASSERT_NE(logistic, nullptr);
  EXPECT_EQ(logistic->mode(), LogisticMode::Raw);
  EXPECT_EQ(dynamic_cast<const LogisticLoss&>(*built("reg:logistic").build_loss({})).mode(),
            LogisticMode::Regression);
  // Predictions of "binary:logitraw" stay margins; its metrics see probabilities.
  std::vector<float> values{0.0f};
  // Both transforms work in place on the same buffer. This one must run first: it leaves the
  // margin 0 untouched, and eval_transform then turns it into sigmoid(0) = 0.5.
  logitraw->pred_transform(values);
  EXPECT_EQ(values[0], 0.0f);
  logitraw->eval_transform(values);
  EXPECT_EQ(values[0], 0.5f);

  // A reference cast throws std::bad_cast on the wrong class, which fails the test without a null
  // check. The temporary loss lives until the end of the statement, so its accessor is read in the
  // same expression.
  EXPECT_EQ(dynamic_cast<const PseudoHuberLoss&>(*built("reg:pseudohubererror", parts).build_loss({})).huber_slope(),
            2.5);
  EXPECT_EQ(dynamic_cast<const TweedieLoss&>(*built("reg:tweedie", parts).build_loss({})).power(), 1.25);
  EXPECT_EQ(dynamic_cast<const Gamma&>(*built("reg:gamma", parts).build_loss({})).scale_pos_weight(), 0.1f);

  LossOptions options;
  // The step limit travels in the build options, not in the objective's parts, so a default
  // Objective is enough here. The seed for rank:xendcg further down takes the same route.
  options.max_delta_step = 0.7;
  EXPECT_EQ(dynamic_cast<const Poisson&>(*built("count:poisson").build_loss(options)).max_delta_step(), 0.7f);

  ObjectiveParts ranking;
  ranking.lambdarank_num_pair_per_sample = 8;
  const LossPtr ndcg = built("rank:ndcg", ranking).build_loss({});
  EXPECT_EQ(dynamic_cast<const LambdaMart&>(*ndcg).pair_count(), 8u);
  EXPECT_EQ(dynamic_cast<const LambdaMart&>(*ndcg).kind(), LambdaMart::Kind::Ndcg);

  ObjectiveParts aft;
  aft.aft_loss_distribution = AftDistribution::Extreme;
  aft.aft_loss_distribution_scale = 0.1;
  const LossPtr aft_loss = built("survival:aft", aft).build_loss({});
  EXPECT_EQ(dynamic_cast<const survival::AftLoss&>(*aft_loss).distribution(), AftDistribution::Extreme);
  EXPECT_EQ(dynamic_cast<const survival::AftLoss&>(*aft_loss).sigma(), 0.1f);

  LossOptions seeded;
  seeded.seed = 99;
  EXPECT_EQ(dynamic_cast<const Xendcg&>(*built("rank:xendcg").build_loss(seeded)).seed(), 99u);

  ObjectiveParts softmax;
  softmax.num_class = 4;
  const LossPtr softprob = built("multi:softprob", softmax).build_loss({});
  EXPECT_EQ(dynamic_cast<const Softmax&>(*softprob).num_class(), 4u);
  // Both multiclass names build the same class from the same parts; this flag is what tells them
  // apart.
  EXPECT_TRUE(dynamic_cast<const Softmax&>(*softprob).softprob());
  EXPECT_FALSE(dynamic_cast<const Softmax&>(*built("multi:softmax", softmax).build_loss({})).softprob());
}

TEST(BuildLoss, LabelMatrices) {
  // These objectives have no label-matrix support of their own and are wrapped. The wrapper passes
  // on the inner objective's name, so callers still see the name they asked for.
  for (const char* name : {"reg:squarederror", "reg:pseudohubererror", "reg:logistic", "binary:logistic"}) {
    const LossPtr loss = built(name).build_loss(targets(3));
    const auto* wrapper = dynamic_cast<const MultiTarget*>(loss.get());
    ASSERT_NE(wrapper, nullptr) << name;
    EXPECT_EQ(wrapper->n_outputs(), 3u);
    EXPECT_EQ(wrapper->name(), name);
  }

  // Absolute error handles several targets itself, so the result is the loss class directly,
  // without a wrapper. A target count of 0 is treated as 1.
  const LossPtr absolute = built("reg:absoluteerror").build_loss(targets(3));
  EXPECT_NE(dynamic_cast<const AbsoluteError*>(absolute.get()), nullptr);
  EXPECT_EQ(absolute->n_outputs(), 3u);
  EXPECT_EQ(built("reg:absoluteerror").build_loss(targets(0))->n_outputs(), 1u);

  // Zero targets build the plain loss.
  const LossPtr plain = built("reg:squarederror").build_loss(targets(0));
  EXPECT_NE(dynamic_cast<const SquaredError*>(plain.get()), nullptr);

  ObjectiveParts parts;
  // Supplying a class count and a quantile level leaves the label matrix as the reason for
  // refusal, which the exact message below confirms.
  parts.num_class = 3;
  parts.quantile_alpha = {0.5};
  for (const char* name : {"binary:logitraw", "reg:squaredlogerror", "binary:hinge", "multi:softmax",
                           "reg:quantileerror", "count:poisson", "dist:normal", "rank:pairwise",
                           "rank:xendcg", "survival:cox", "survival:aft"}) {
    // A try block, unlike EXPECT_THROW, gives access to the error's kind and text. Any other
    // exception type escapes and fails the test.
    try {
      built(name, parts).build_loss(targets(2));
      ADD_FAILURE() << name << " accepted a label matrix";
    } catch (const LorvaneError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
      EXPECT_EQ(e.what(), "invalid labels: objective `" + std::string(name) + "` supports one target per row, got 2");
    }
  }
}

TEST(BuildLoss, DistSplitDirectionFollowsTheSplitSeed) {
  // Builds the loss for one split seed and returns its direction. The result is a copy, so it
  // remains valid after the loss is destroyed at the end of the lambda. An absent seed must show
  // up in the loss as 0.
  const auto direction = [](const Objective& objective, std::optional<std::uint64_t> split_seed) {
    LossOptions options;
    options.split_seed = split_seed;
    const LossPtr loss = objective.build_loss(options);
    const auto& dist = dynamic_cast<const DistLoss&>(*loss);
    EXPECT_EQ(dist.seed(), split_seed.value_or(0));
    return dist.split_direction();
  };
  ObjectiveParts parts;
  parts.dist_gradient = DistGradient::Hessian;
  const Objective unset = built("dist:normal", parts);
  // The split seed decides whether there is a direction at all: without one the result is empty,
  // even for the cyclic setting below. With a seed, an unset direction becomes Random and a
  // configured one is kept.
  EXPECT_EQ(direction(unset, std::nullopt), std::nullopt);
  EXPECT_EQ(direction(unset, 42), DistSplitDirection::Random);
  parts.dist_split_direction = DistSplitDirection::Cyclic;
  const Objective cyclic = built("dist:gamma", parts);
  EXPECT_EQ(direction(cyclic, std::nullopt), std::nullopt);
  EXPECT_EQ(direction(cyclic, 7), DistSplitDirection::Cyclic);
  const LossPtr loss = cyclic.build_loss({});
  EXPECT_EQ(dynamic_cast<const DistLoss&>(*loss).family(), distributional::DistFamily::Gamma);
  EXPECT_EQ(dynamic_cast<const DistLoss&>(*loss).dist_gradient(), DistGradient::Hessian);
}

TEST(BuildLoss, UserSuppliedLossIsShared) {
  const auto custom = std::make_shared<CustomLoss>(
      "mine", metric::EvalMetric(metric::EvalMetric::Kind::Rmse),
      [](std::span<const float>, std::span<const float>, Weights, std::span<GradPair>) {}, 2, std::nullopt,
      std::nullopt, 0.0f);
  const Objective objective{LossPtr(custom)};
  // Comparing raw pointers proves that build_loss hands back the caller's own object, neither
  // copied nor wrapped, for target counts of 0, 1, 2 and 5 alike.
  for (std::size_t n : {0u, 1u, 2u, 5u}) EXPECT_EQ(objective.build_loss(targets(n)).get(), custom.get());
}

}  // namespace
}  // namespace lorvane::objective
