/*
 * Checks how training parameters become a BuilderConfig and how the helpers built on it behave:
 * which features a path may still use, how a split narrows the weight bounds of its children, how
 * leaf values are computed, and how gradient rows are summed. The tests build a TrainingParams,
 * wrap it in a BuilderConfig and compare results exactly, because rounding is part of what is
 * being pinned down. Bounds returned by child_bounds are also passed on to finalize_leaf_values,
 * which rejects an interval whose lower end is above its upper end.
 */
#include "tree/builder/shared.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"

namespace lorvane::tree::builder {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BuilderConfig, RegularisersRoundThroughF32) {
  config::TrainingParams params;
  params.lambda = 0.1;
  params.alpha = 0.3;
  params.min_child_weight = 0.7;
  params.max_delta_step = config::MaxDeltaStep{config::MaxDeltaStep::Bound, 0.2};
  const BuilderConfig config(params);
  // The literal is the double value of 0.1f. A regulariser copied straight from the double
  // parameter would be 0.1 and fail this exact comparison.
  EXPECT_EQ(config.regularisers.lambda, 0.10000000149011612);
  EXPECT_EQ(config.regularisers.alpha, static_cast<double>(0.3f));
  EXPECT_EQ(config.regularisers.min_child_weight, static_cast<double>(0.7f));
  EXPECT_EQ(config.regularisers.max_delta_step, static_cast<double>(0.2f));
  // The config refers to the caller's parameters rather than copying them, so they must outlive
  // it.
  EXPECT_EQ(&config.params, &params);
}

// With no step set, the Poisson objective supplies 0.7 rounded through float, while squared error
// gets 0.0. An explicit Unbounded also gives 0.0, so it has to stay distinguishable from an unset
// value or Poisson would cap it again.
TEST(BuilderConfig, StepBoundByObjective) {
  config::TrainingParams poisson;
  poisson.objective = objective::Objective(objective::Objective::Kind::CountPoisson);
  EXPECT_EQ(BuilderConfig(poisson).regularisers.max_delta_step, 0.699999988079071);

  config::TrainingParams unbounded = poisson;
  unbounded.max_delta_step = config::MaxDeltaStep{config::MaxDeltaStep::Unbounded, 0.0};
  EXPECT_EQ(BuilderConfig(unbounded).regularisers.max_delta_step, 0.0);

  config::TrainingParams squared;  // "reg:squarederror", unset
  EXPECT_EQ(BuilderConfig(squared).regularisers.max_delta_step, 0.0);
}

TEST(BuilderConfig, MonotoneAndInteractionGroups) {
  config::TrainingParams params;
  using config::Monotone;
  params.monotone_constraints = {Monotone::Increasing, Monotone::None, Monotone::Decreasing};
  params.interaction_constraints = {{2, 0, 2}, {}, {5}};
  const BuilderConfig config(params);
  EXPECT_EQ(config.monotone, (std::vector<std::int8_t>{1, 0, -1}));
  EXPECT_EQ(config.monotone_of(2), -1);
  EXPECT_EQ(config.monotone_of(3), 0);  // beyond the list: unconstrained
  ASSERT_TRUE(config.interaction);
  // Each group comes out sorted and without duplicates, so {2, 0, 2} becomes {0, 2}. The empty
  // group is kept in its place.
  EXPECT_EQ(*config.interaction, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {}, {5}}));

  const config::TrainingParams defaults;
  // Without constraints the optional is empty, which differs from holding an empty list of groups.
  EXPECT_FALSE(BuilderConfig(defaults).interaction);
}

TEST(NextAllowed, FollowsTheGroupsThatCoverThePath) {
  config::TrainingParams params;
  params.interaction_constraints = {{0, 1}, {1, 2}};
  const BuilderConfig config(params);

  // A null parent state means the path starts here. Feature 1 is in both {0, 1} and {1, 2}, so the
  // allowed set is their union, {0, 1, 2}.
  const auto after_1 = config.next_allowed(nullptr, 1);
  ASSERT_TRUE(after_1);
  EXPECT_EQ(after_1->path, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(after_1->allowed, (std::vector<std::uint32_t>{0, 1, 2}));

  // The path is now {1, 2}. Group {0, 1} lacks feature 2 and drops out, which removes feature 0
  // from the allowed set.
  const auto after_1_2 = config.next_allowed(&*after_1, 2);
  EXPECT_EQ(after_1_2->path, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(after_1_2->allowed, (std::vector<std::uint32_t>{1, 2}));

  // A feature already on the path leaves it unchanged.
  EXPECT_EQ(config.next_allowed(&*after_1_2, 1), after_1_2);

  // A feature in no group: only itself afterwards.
  const auto after_3 = config.next_allowed(nullptr, 3);
  EXPECT_EQ(after_3->allowed, (std::vector<std::uint32_t>{3}));

  // A path no single group covers may only reuse its own features.
  const auto after_0 = config.next_allowed(nullptr, 0);
  const auto after_0_2 = config.next_allowed(&*after_0, 2);
  EXPECT_EQ(after_0_2->path, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(after_0_2->allowed, (std::vector<std::uint32_t>{0, 2}));

  // No constraints: no state, whatever the parent.
  const config::TrainingParams defaults;
  const BuilderConfig free(defaults);
  EXPECT_FALSE(free.next_allowed(&*after_1, 0));
}

// With a direction, the children share the midpoint of their weights as a common bound: weights 1
// and 3 meet at 2, so an increasing split gives the left child an upper bound of 2 and the right
// child a lower bound of 2. Direction 0 hands both children the parent's bounds.
TEST(ChildBounds, MidpointSplitsTheParentByDirection) {
  struct Case {
    WeightBounds parent;
    std::int8_t direction;
    bool sides_swapped;
    double left_weight;
    double right_weight;
    WeightBounds left;
    WeightBounds right;
  };
  const WeightBounds free{};
  const Case cases[] = {
      {free, 0, false, 1.0, 3.0, free, free},
      {free, 1, false, 1.0, 3.0, {-kInf, 2.0}, {2.0, kInf}},
      {free, -1, false, 3.0, 1.0, {2.0, kInf}, {-kInf, 2.0}},
      {free, 1, true, 3.0, 1.0, {2.0, kInf}, {-kInf, 2.0}},  // swapped sides reverse the direction
      {{0.0, 4.0}, -1, false, 4.0, 0.0, {2.0, 4.0}, {0.0, 2.0}},
      {{0.0, 4.0}, 1, false, 4.0, 4.0, {0.0, 4.0}, {4.0, 4.0}},  // both weights at a bound
  };
  for (const Case& c : cases) {
    const auto [left, right] = child_bounds(c.parent, c.direction, c.sides_swapped, c.left_weight, c.right_weight);
    // The direction is widened to int because an int8_t would be streamed as a character.
    EXPECT_EQ(left, c.left) << int{c.direction} << ' ' << c.left_weight << ' ' << c.right_weight;
    EXPECT_EQ(right, c.right) << int{c.direction} << ' ' << c.left_weight << ' ' << c.right_weight;
  }
}

TEST(ChildBounds, MidpointOneRoundingStepOutsideCollapsesOntoTheParentsBound) {
  // `high` lies halfway between two adjacent floats and rounds up to the
  // upper one (its last bit even), so the scorer clamps weights to `above`,
  // whose midpoint with itself is beyond the parent's upper bound. The same
  // mirrored at the lower bound (`low` rounds down to `below`).
  const float above = 1.0143730640411377f;
  const float under = std::nextafter(above, 0.0f);
  // The sum of two adjacent floats and its half are exact in double, so this is a true tie and the
  // rounding is decided by the even last bit.
  const double high = (static_cast<double>(under) + static_cast<double>(above)) / 2;
  ASSERT_EQ(static_cast<double>(static_cast<float>(high)), static_cast<double>(above));
  const double low = -high;
  const double below = -static_cast<double>(above);
  ASSERT_EQ(static_cast<double>(static_cast<float>(low)), below);

  struct Case {
    WeightBounds parent;
    std::int8_t direction;
    double left_weight;
    double right_weight;
    WeightBounds left;
    WeightBounds right;
  };
  const Case cases[] = {
      {{0.5, high}, -1, above, above, {high, high}, {0.5, high}},
      {{0.5, high}, 1, above, above, {0.5, high}, {high, high}},
      {{low, 0.5}, 1, below, below, {low, low}, {low, 0.5}},
      {{low, 0.5}, -1, below, below, {low, 0.5}, {low, low}},
  };
  for (const Case& c : cases) {
    const auto [left, right] = child_bounds(c.parent, c.direction, false, c.left_weight, c.right_weight);
    EXPECT_EQ(left, c.left) << c.parent.lower << ' ' << int{c.direction};
    EXPECT_EQ(right, c.right) << c.parent.lower << ' ' << int{c.direction};
    // Every leaf under the split gets a value.
    std::vector<Node> nodes(2);
    // Opposite gradients pull the two leaves in opposite directions, so values are clamped from
    // both sides. Had the midpoint been stored unclamped, one child would have its lower bound
    // above its upper bound and finalize_leaf_values would throw.
    const std::vector<GradStats> sums{{-1.0, 1.0}, {1.0, 1.0}};
    const std::vector<WeightBounds> bounds{left, right};
    const config::TrainingParams params;
    EXPECT_NO_THROW(finalize_leaf_values(nodes, sums, bounds, BuilderConfig(params)));
  }
}

TEST(ChildBounds, MidpointBeyondTheRoundedBoundsIsAnInternalError) {
  const WeightBounds parent{0.0, 1.0};
  // Both bounds, 0 and 1, are exact floats, so rounding cannot excuse any overshoot. One float
  // step above 1 is already too far, and so is -1e-30, which does not round to zero as a float.
  const double one_up = static_cast<double>(std::nextafter(1.0f, 2.0f));
  for (const double weight : {one_up, -1e-30, kNaN}) {
    for (const std::int8_t direction : {1, -1}) {
      EXPECT_THROW(child_bounds(parent, direction, false, weight, weight), InternalError) << weight;
    }
  }
  // Without a direction the weights are not looked at.
  EXPECT_EQ(child_bounds(parent, 0, false, kNaN, kNaN), std::make_pair(parent, parent));
}

TEST(FinalizeLeafValues, ClosedFormPerLeaf) {
  config::TrainingParams params;
  params.lambda = 1.0;
  params.alpha = 1.0;
  params.min_child_weight = 2.0;
  params.max_delta_step = config::MaxDeltaStep{config::MaxDeltaStep::Bound, 2.0};
  const BuilderConfig config(params);

  struct Case {
    GradStats sums;
    WeightBounds bounds;
    float expected;
  };
  // The third case works out as -(-100 + 1) / 6 = 16.5 before the step bound cuts it to 2. In the
  // fifth, the hessian is below min_child_weight, so the weight is 0 and then rises to the lower
  // bound 0.5: clamping comes last.
  const Case cases[] = {
      {{-7.0, 5.0}, {}, 1.0f},               // -(-7 + 1) / 6
      {{0.5, 9.0}, {}, 0.0f},                // |G| <= alpha
      {{-100.0, 5.0}, {}, 2.0f},             // capped
      {{-7.0, 1.5}, {}, 0.0f},               // H < min_child_weight
      {{-7.0, 0.0}, {0.5, kInf}, 0.5f},      // zero weight clamped into its bounds
      {{-7.0, 5.0}, {-kInf, 0.25}, 0.25f},   // weight above the upper bound
  };
  // Default-constructed nodes count as leaves. Nodes, sums and bounds are parallel lists matched
  // by index.
  std::vector<Node> nodes(std::size(cases));
  std::vector<GradStats> sums;
  std::vector<WeightBounds> bounds;
  for (const Case& c : cases) {
    sums.push_back(c.sums);
    bounds.push_back(c.bounds);
  }
  // An interior node keeps its value.
  nodes.push_back(Node{});
  nodes.back().left = 1;
  nodes.back().right = 2;
  nodes.back().leaf_value = 9.0f;
  // As a leaf, these sums would give 1.0, so a surviving 9.0 shows that the node was skipped.
  sums.push_back({-7.0, 5.0});
  bounds.push_back({});

  finalize_leaf_values(nodes, sums, bounds, config);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(nodes[i].leaf_value, cases[i].expected) << i;
  EXPECT_EQ(nodes.back().leaf_value, 9.0f);
}

TEST(FinalizeLeafValues, UnsetPoissonStepCapsEveryLeaf) {
  config::TrainingParams params;
  params.objective = objective::Objective(objective::Objective::Kind::CountPoisson);
  // A zero minimum keeps the small hessians from forcing these leaves to 0, leaving the step bound
  // to decide the value.
  params.min_child_weight = 0.0;
  std::vector<Node> nodes(2);
  const std::vector<GradStats> sums{{-50.0, 1.0}, {50.0, 1.0}};
  const std::vector<WeightBounds> bounds(2);
  finalize_leaf_values(nodes, sums, bounds, BuilderConfig(params));
  EXPECT_EQ(nodes[0].leaf_value, 0.7f);
  EXPECT_EQ(nodes[1].leaf_value, -0.7f);
}

TEST(FinalizeLeafValues, BrokenInputsAreInternalErrors) {
  const config::TrainingParams params;
  const BuilderConfig config(params);
  std::vector<Node> nodes(2);
  const std::vector<GradStats> one_sum(1);
  const std::vector<WeightBounds> two_bounds(2);
  // Two nodes with one sum: the lengths must agree.
  EXPECT_THROW(finalize_leaf_values(nodes, one_sum, two_bounds, config), InternalError);

  const std::vector<GradStats> sums(2);
  // One interval is inverted and the other has a NaN lower end, for which a plain lower > upper
  // test would be false.
  for (const WeightBounds bad : {WeightBounds{1.0, 0.0}, WeightBounds{kNaN, 1.0}}) {
    const std::vector<WeightBounds> bounds{WeightBounds{}, bad};
    // The exception is caught by hand because its message must also name the lower bound.
    try {
      finalize_leaf_values(nodes, sums, bounds, config);
      ADD_FAILURE() << "bounds accepted";
    } catch (const InternalError& e) {
      EXPECT_NE(std::string(e.what()).find("lower"), std::string::npos) << e.what();
    }
  }
}

TEST(SumRows, WidensAndAddsInListOrder) {
  const std::vector<objective::GradPair> pairs{{1.5f, 0.25f}, {-2.0f, 1.0f}, {0.1f, 0.5f}};
  const std::vector<std::uint32_t> rows{2, 0, 2};
  const GradStats sums = sum_rows(pairs, rows);
  // Row 2 is listed twice and counts twice. The additions follow the list order in double, since
  // another order could round differently.
  EXPECT_EQ(sums.grad, (static_cast<double>(0.1f) + 1.5) + static_cast<double>(0.1f));
  EXPECT_EQ(sums.hess, 1.25);
  EXPECT_EQ(sum_rows(pairs, {}), GradStats{});
  // Row 3 is one past the last pair, the smallest index out of range.
  const std::vector<std::uint32_t> beyond{3};
  EXPECT_THROW(sum_rows(pairs, beyond), InternalError);
}

}  // namespace
}  // namespace lorvane::tree::builder
