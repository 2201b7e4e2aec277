#include "text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lorvane {
namespace {

TEST(NumberPrinting, F64Forms) {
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
  EXPECT_EQ(format_f32(std::numeric_limits<float>::max()), "340282350000000000000000000000000000000");
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), "-inf");
}

TEST(Format, FillsHolesInOrder) {
  EXPECT_EQ(format("a {} b {} c {}", std::size_t{3}, 2.5, "x"), "a 3 b 2.5 c x");
  EXPECT_EQ(format("no holes"), "no holes");
  EXPECT_EQ(format("{}{}", -1, std::string("s")), "-1s");
}

}  // namespace
}  // namespace lorvane
