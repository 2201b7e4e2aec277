/*
 * Pins down which numbers the parameter checks accept and the exact text of their refusals. Each
 * check runs through one helper that turns a thrown error into its message and a pass into an
 * empty string, so both outcomes are compared as strings. The values sit on the edges: signed
 * zero, NaN, infinities and the limits of float.
 */
#include "check.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "error.h"

namespace lorvane {
namespace {

// EXPECT is used because ASSERT cannot return from a function that yields a string. Exceptions of
// other types pass through and fail the test.
std::string refusal(auto&& call) {
  try {
    call();
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidParameter);
    return e.what();
  }
  return "";
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Check, NonNegative) {
  // -0.0 compares equal to zero and passes, while infinity is refused although the message speaks
  // only of the lower bound.
  EXPECT_EQ(refusal([] { check::non_negative("alpha", -0.0); }), "");
  EXPECT_EQ(refusal([] { check::non_negative("alpha", -1.0); }), "invalid parameter `alpha`: must be >= 0, got -1");
  EXPECT_EQ(refusal([] { check::non_negative("alpha", kInf); }), "invalid parameter `alpha`: must be >= 0, got inf");
}

TEST(Check, Unit) {
  EXPECT_EQ(refusal([] { check::unit("subsample", kNaN); }), "invalid parameter `subsample`: must be in [0, 1], got NaN");
  EXPECT_EQ(refusal([] { check::unit("subsample", std::nextafter(1.0, 2.0)); }),
            "invalid parameter `subsample`: must be in [0, 1], got 1.0000000000000002");
  EXPECT_EQ(refusal([] { check::unit("subsample", -0.0); }), "");
  EXPECT_EQ(refusal([] { check::unit("subsample", 1.0); }), "");
}

TEST(Check, NarrowsClassification) {
  // This double lies halfway between the largest float and 2^128, and the tie rounds up to
  // infinity.
  const double overflow_edge = 3.4028235677973366e38;  // rounds to an infinite float
  struct Case {
    double x;
    bool accepted_plain;
    bool accepted_positive;
  };
  const Case cases[] = {
      {kNaN, false, false},        {kInf, false, false},       {-kInf, false, false},
      {-5.0, true, false},         {-0.0, true, false},        {0.0, true, false},
      {0x1p-150, true, false},     {1e-45, true, true},        {1.0, true, true},
      {3.4e38, true, true},        {overflow_edge, false, false}, {-overflow_edge, false, false},
  };
  // The flag adds the demand that the narrowed value be above zero. 0x1p-150 is half the smallest
  // subnormal float and rounds to 0, so only the plain form takes it; 1e-45 rounds up to that
  // subnormal and passes both.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { check::narrows("k", c.x, false); }).empty(), c.accepted_plain) << c.x;
    EXPECT_EQ(refusal([&] { check::narrows("k", c.x, true); }).empty(), c.accepted_positive) << c.x;
  }
  EXPECT_EQ(refusal([] { check::narrows("scale", 1e39, false); }),
            "invalid parameter `scale`: must stay finite in f32, got 1000000000000000000000000000000000000000");
  EXPECT_EQ(refusal([] { check::narrows("scale", 1e-46, true); }),
            "invalid parameter `scale`: must stay positive and finite in f32, got "
            "0.0000000000000000000000000000000000000000000001");
}

TEST(Check, PositiveAndOpenUnit) {
  EXPECT_EQ(refusal([] { check::strictly_positive("eta", 0.0); }), "invalid parameter `eta`: must be > 0, got 0");
  EXPECT_EQ(refusal([] { check::strictly_positive("eta", kInf); }), "invalid parameter `eta`: must be > 0, got inf");
  // The interval is open at 0 but closed at 1.
  EXPECT_EQ(refusal([] { check::open_unit("rate", 0.0); }), "invalid parameter `rate`: must be in (0, 1], got 0");
  EXPECT_EQ(refusal([] { check::open_unit("rate", kNaN); }), "invalid parameter `rate`: must be in (0, 1], got NaN");
  EXPECT_EQ(refusal([] { check::open_unit("rate", 1.0); }), "");
}

}  // namespace
}  // namespace lorvane
