#include "conformal/rounding.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace lorvane::conformal {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kMaxF = std::numeric_limits<float>::max();
constexpr float kTinyF = std::numeric_limits<float>::denorm_min();

TEST(DifferenceUp, ExactOrNextAbove) {
  struct Case {
    double a, b, expected;
  };
  const double one_tenth = static_cast<double>(0.1f);
  const Case cases[] = {
      {1.0, one_tenth, 1.0 - one_tenth},  // widened floats subtract exactly
      {one_tenth, 1.0, one_tenth - 1.0},
      {1.0, 0x1p-60, 1.0},                         // exact value below the nearest
      {0x1p-60, 1.0, std::nextafter(-1.0, 2.0)},  // exact value above the nearest
      {1.7e308, -1.7e308, kInf},
      {kInf, 1.0, kInf},
      {1.0, kInf, -kInf},
      {0.0, -0.0, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(difference_up(c.a, c.b), c.expected) << c.a << " - " << c.b;
  EXPECT_TRUE(std::isnan(difference_up(std::nan(""), 1.0)));
  EXPECT_TRUE(std::isnan(difference_up(kInf, kInf)));

  // Random pairs of widened floats up to 2^36 apart: never below the
  // exact difference (checked in long double, exact for these pairs), at most
  // one step above it.
  std::mt19937_64 random(5);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-18, 18);
  for (int trial = 0; trial < 2000; ++trial) {
    const double a = std::ldexp(static_cast<double>(mantissa(random)), exponent(random));
    const double b = std::ldexp(static_cast<double>(mantissa(random)), exponent(random));
    const double got = difference_up(a, b);
    const long double exact = static_cast<long double>(a) - static_cast<long double>(b);
    ASSERT_GE(static_cast<long double>(got), exact) << a << " - " << b;
    ASSERT_LT(static_cast<long double>(std::nextafter(got, -kInf)), exact) << a << " - " << b;
  }
}

TEST(OutwardEnds, NeverInsideTheInterval) {
  // Special points: zeros, subnormal underflow, beyond the float range.
  struct Case {
    double value;
    float lower, upper;
  };
  const Case cases[] = {
      {0.0, 0.0f, 0.0f},
      {1e-50, 0.0f, kTinyF},
      {-1e-50, -kTinyF, -0.0f},
      {1e300, kMaxF, kInfF},
      {-1e300, -kInfF, -kMaxF},
      {kInf, kInfF, kInfF},
      {-kInf, -kInfF, -kInfF},
      {static_cast<double>(kMaxF), kMaxF, kMaxF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower_end(c.value), c.lower) << c.value;
    EXPECT_EQ(upper_end(c.value), c.upper) << c.value;
  }
  EXPECT_TRUE(std::signbit(lower_end(-0.0)));
  EXPECT_TRUE(std::signbit(upper_end(-1e-50)));
  EXPECT_TRUE(std::isnan(lower_end(std::nan(""))));
  EXPECT_TRUE(std::isnan(upper_end(std::nan(""))));

  // A prediction of 1 ± 0.1: the ends are the neighbouring floats at or
  // outside the 64-bit ends.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> values(-1e4, 1e4);
  for (int trial = 0; trial < 2000; ++trial) {
    const double value = trial == 0 ? 1.0 - 0.1 : trial == 1 ? 1.0 + 0.1 : values(random);
    const float lower = lower_end(value), upper = upper_end(value);
    ASSERT_LE(static_cast<double>(lower), value);
    ASSERT_GT(static_cast<double>(std::nextafter(lower, kInfF)), value);
    ASSERT_GE(static_cast<double>(upper), value);
    ASSERT_LT(static_cast<double>(std::nextafter(upper, -kInfF)), value);
  }
}

}  // namespace
}  // namespace lorvane::conformal
