/*
 * Checks how a record of shrinkage factors and base intercepts turns into tree weights and scaled
 * intercepts. An iteration's weight is the product of the factors that come after its own, and the
 * intercepts take the product of all factors used. The same record is then validated, with exact
 * error texts, and compared bit for bit with weights and intercepts that a caller supplies.
 */
#include "model/shrinkage.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "model/model_fixture.h"

namespace lorvane::model {
namespace {

using testing::error_text;

TEST(ShrinkageTest, ScalingIsTheClosedFormOfTheRecurrence) {
  const Shrinkage record{{1.0, 0.5, 0.5}, {2.0f, -0.5f}};
  // The first iteration weighs 0.5 × 0.5 = 0.25, the second 0.5, and the last 1.0, the empty
  // product. The second argument repeats each weight, here twice. The intercepts take all three
  // factors: 2.0 × 0.25 = 0.5.
  const ShrinkageScaling all = record.scaling(3, 2);
  EXPECT_EQ(all.weights, (std::vector<float>{0.25f, 0.25f, 0.5f, 0.5f, 1.0f, 1.0f}));
  EXPECT_EQ(all.intercepts, (std::vector<float>{0.5f, -0.125f}));

  // With no iterations the product is empty, so the base intercepts come back unscaled.
  const ShrinkageScaling none = record.scaling(0, 2);
  EXPECT_TRUE(none.weights.empty());
  EXPECT_EQ(none.intercepts, record.base_score);

  // A prefix uses its own factors only.
  const ShrinkageScaling two = record.scaling(2, 1);
  EXPECT_EQ(two.weights, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(two.intercepts, (std::vector<float>{1.0f, -0.25f}));
}

TEST(ShrinkageTest, ScalingMultipliesIn64BitsFromTheLastFactorDown) {
  // 0.1 × 0.3 rounded once to 32 bits differs from the 32-bit product of the
  // rounded factors.
  const Shrinkage record{{1.0, 0.1, 0.3}, {1.0f}};
  const ShrinkageScaling closed = record.scaling(3, 1);
  // The product grows downwards from the last weight: 1.0, then 0.3, then 0.3 × 0.1. The intercept
  // goes one step further, through the first factor.
  EXPECT_EQ(closed.weights[0], static_cast<float>(1.0 * 0.3 * 0.1));
  EXPECT_EQ(closed.weights[1], static_cast<float>(0.3));
  EXPECT_EQ(closed.intercepts[0], static_cast<float>(1.0 * 0.3 * 0.1 * 1.0));
}

TEST(ShrinkageTest, ValidateMessages) {
  const std::string coefficients = "model format error: shrinkage coefficients must be in (0, 1], the first one 1";
  struct Case {
    std::vector<double> factors;
    std::size_t iterations;
    std::string expected;  // empty: passes
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first factor must be exactly 1, so {0.9} fails although it lies in (0, 1]. The range is
  // open at zero: -0.0 fails like 0.0, while 1e-300 passes.
  const Case cases[] = {
      {{}, 0, ""},
      {{1.0, 1.0}, 2, ""},
      {{1.0, 0.5, 1e-300}, 3, ""},
      {{1.0, 0.0}, 2, coefficients},
      {{1.0, -0.0}, 2, coefficients},
      {{0.9}, 1, coefficients},
      {{1.0, 1.5}, 2, coefficients},
      {{1.0, nan}, 2, coefficients},
      // The count is checked before any factor.
      {{0.0, 0.0}, 3, "model format error: the shrinkage record holds 2 coefficients for 3 iterations"},
  };
  for (const Case& c : cases) {
    const Shrinkage record{c.factors, {0.5f}};
    if (c.expected.empty()) {
      EXPECT_NO_THROW(record.validate(c.iterations, 1));
    } else {
      EXPECT_EQ(error_text([&] { record.validate(c.iterations, 1); }), c.expected);
    }
  }
  // A NaN and a wrong number of intercepts share one message; the printed list tells them apart.
  const Shrinkage intercepts{{1.0}, {0.5f, std::nanf("")}};
  EXPECT_EQ(error_text([&] { intercepts.validate(1, 2); }),
            "model format error: the shrinkage record must hold one finite intercept per output (2 outputs, got "
            "[0.5, NaN])");
  EXPECT_EQ(error_text([&] { Shrinkage{{1.0}, {0.5f}}.validate(1, 2); }),
            "model format error: the shrinkage record must hold one finite intercept per output (2 outputs, got "
            "[0.5])");
}

TEST(ShrinkageTest, MatchesComparesBitPatterns) {
  const Shrinkage record{{1.0, 0.5}, {1.0f, 0.0f}};
  const std::vector<float> intercepts = {0.5f, 0.0f};
  EXPECT_TRUE(record.matches(2, TreeWeights{std::vector<float>{0.5f, 0.5f, 1.0f, 1.0f}}, intercepts));
  // Extra weights are not looked at; too few never match.
  EXPECT_TRUE(record.matches(2, TreeWeights{std::vector<float>{0.5f, 0.5f, 1.0f, 1.0f, 9.0f}}, intercepts));
  EXPECT_FALSE(record.matches(2, TreeWeights{std::vector<float>{0.5f, 0.5f, 1.0f}}, intercepts));
  // -0.0 equals 0.0 as a number, but its sign bit differs.
  EXPECT_FALSE(record.matches(2, TreeWeights{std::vector<float>{0.5f, 0.5f, 1.0f, 1.0f}},
                              std::vector<float>{0.5f, -0.0f}));
  EXPECT_FALSE(record.matches(2, TreeWeights{std::vector<float>{0.5f, 0.5f, 1.0f, 1.0f}},
                              std::vector<float>{0.5f}));
  // Absent weights stand for 1.0 everywhere.
  EXPECT_FALSE(record.matches(2, TreeWeights{}, intercepts));
  // Factors of 1.0 give all six trees the weight 1.0.
  EXPECT_TRUE((Shrinkage{{1.0, 1.0}, {1.0f}}.matches(3, TreeWeights{}, std::vector<float>{1.0f})));
}

}  // namespace
}  // namespace lorvane::model
