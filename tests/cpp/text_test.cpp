/*
 * Pins the exact text that the number printers and the `{}` formatter produce. Doubles and floats
 * go through separate printers because the shortest digits that identify a value depend on its
 * width, and a third printer spells out whole floats in full. Each test compares literal strings
 * and shares no state with the others.
 */
#include "text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lorvane {
namespace {

TEST(NumberPrinting, F64Forms) {
  // Very small and very large values must come out in positional notation, with no exponent. Zero
  // and infinity keep their sign, while NaN prints the same with either sign.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e-7, "0.0000001"},
      {1.0000000000000002, "1.0000000000000002"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e39, "1000000000000000000000000000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(format_f64(value), text) << text;
}

TEST(NumberPrinting, F32UsesSingleShortestDigits) {
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(16777216.0f), "16777216");
  // The digits 34028235 already identify this float, so zeros fill the remaining places;
  // `format_f32_exact_whole` prints the true digits of the same value.
  EXPECT_EQ(format_f32(std::numeric_limits<float>::max()), "340282350000000000000000000000000000000");
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(NumberPrinting, F32ExactWholePrintsEveryDigitOfAnInteger) {
  const std::pair<float, const char*> cases[] = {
      {4294967296.0f, "4294967296"},  // shortest digits: 4294967300
      {4294967040.0f, "4294967040"},
      {16777217.0f, "16777216"},  // the float nearest 2^24 + 1
      {-1e11f, "-99999997952"},
      {1e20f, "100000002004087734272"},
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440"},
      {-0.0f, "-0"},
      {7.0f, "7"},
      {7.25f, "7.25"},  // not whole: shortest digits
      {0.1f, "0.1"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(format_f32_exact_whole(value), text) << text;
}

TEST(Format, FillsHolesInOrder) {
  EXPECT_EQ(format("a {} b {} c {}", std::size_t{3}, 2.5, "x"), "a 3 b 2.5 c x");
  EXPECT_EQ(format("no holes"), "no holes");
  EXPECT_EQ(format("{}{}", -1, std::string("s")), "-1s");
}

}  // namespace
}  // namespace lorvane
