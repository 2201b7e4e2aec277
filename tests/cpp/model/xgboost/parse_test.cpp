/*
 * Checks the helpers that read loosely typed JSON fields, where a number may arrive as a number, a
 * boolean or text. The scalar helpers answer with an empty optional when a value does not fit,
 * while the parameter and column helpers raise an error that names the key and quotes the
 * offending value. The cases sit on the edges of the accepted ranges, so a changed bound or
 * rounding rule shows up here.
 */
#include "model/xgboost/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "model/foreign_text.h"
#include "model/model_fixture.h"

namespace lorvane::model::xgboost {
namespace {

using json::Json;
using testing::error_text;

// Integral value decides, not spelling: `1e3` and `3.0` are counts, `3.5` is not. As text or as a
// JSON integer, 2^64 - 1 passes and the text of 2^64 fails, but the double 9007199254740994.0,
// which is 2^53 + 2, is refused although it is integral.
TEST(XgboostParse, CountRule) {
  const struct {
    Json value;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {"12", 12},
      {"+12", 12},
      {"1e3", 1000},
      {"3.0", 3},
      {true, 1},
      {-0.0, 0},
      {"18446744073709551615", 18446744073709551615u},
      {Json(18446744073709551615u), 18446744073709551615u},
      {"3.5", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 12", std::nullopt},
      {-3, std::nullopt},
      {9007199254740994.0, std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0x10", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scalar_count(c.value), c.count) << json::write(c.value);
}

TEST(XgboostParse, LenientNumbers) {
  EXPECT_EQ(scalar_f64(Json("-.5e1")), -5.0);
  EXPECT_EQ(scalar_f64(Json("5.")), 5.0);
  EXPECT_TRUE(std::isnan(*scalar_f64(Json("NaN"))));
  EXPECT_EQ(scalar_f64(Json("-Infinity")), -std::numeric_limits<double>::infinity());
  // Overflow gives infinity and underflow gives zero instead of a failure. The zero's sign goes
  // unchecked, since -0.0 equals 0.0.
  EXPECT_EQ(scalar_f64(Json("1e999")), std::numeric_limits<double>::infinity());
  EXPECT_EQ(scalar_f64(Json("-1e-999")), 0.0);
  // The whole text must be one decimal number or a special name, so spaces, separators,
  // hexadecimal and trailing characters all fail.
  for (const char* bad : {".", "e5", "1e", "1.5 ", " 1", "0x1p3", "nan(1)", "1_000", "--1", "inf1"})
    EXPECT_EQ(scalar_f64(Json(bad)), std::nullopt) << bad;
  EXPECT_EQ(scalar_f64(Json::array()), std::nullopt);
}

TEST(XgboostParse, CountParamAndColumns) {
  const Json object = {{"num_class", "abc"}, {"n", 5}, {"a", {1, "2", true}}, {"b", {1.5, -2}}, {"c", {-1, 2}}};
  // The fallback serves a missing key, and also a value that is no object at all; a key that is
  // present but unreadable is an error instead.
  EXPECT_EQ(count_param(object, "absent", 7), 7u);
  EXPECT_EQ(count_param(Json(3), "num_class", 9), 9u);
  EXPECT_EQ(error_text([&] { count_param(object, "num_class", 0); }),
            "model format error: invalid `num_class` \"abc\"");
  EXPECT_EQ(error_text([&] { column(object, "n", false, 0); }), "model format error: `n` is not an array");
  EXPECT_EQ(error_text([&] { column(object, "a", true, 5); }), "model format error: `a` has 3 entries, not 5");
  EXPECT_EQ(error_text([&] { column(object, "z", true, 5); }), "model format error: missing `z`");
  // Entries may mix numbers, text and booleans, with `true` read as 1.
  EXPECT_EQ(integer_column(object, "a", 3, -1, 2147483647), (std::vector<std::int64_t>{1, 2, 1}));
  EXPECT_EQ(error_text([&] { integer_column(object, "b", 2, -1, 2147483647); }),
            "model format error: `b` contains an invalid entry 1.5");
  EXPECT_EQ(error_text([&] { integer_column(Json{{"b", {-2}}}, "b", 1, -1, 2147483647); }),
            "model format error: `b` contains an invalid entry -2");
  // 2147483648 is one above the upper bound given, just as -2 is one below the lower bound.
  EXPECT_EQ(error_text([&] { integer_column(Json{{"b", {2147483648.0}}}, "b", 1, -1, 2147483647); }),
            "model format error: `b` contains an invalid entry 2147483648");
  EXPECT_EQ(error_text([&] { integer_column(Json{{"b", {nullptr}}}, "b", 1, -1, 1); }),
            "model format error: `b` contains a non-numeric entry");

  EXPECT_TRUE(strict_nonnegative_integer_array(object, "absent").empty());
  EXPECT_EQ(strict_nonnegative_integer_array(Json{{"x", {0, 1, "2"}}}, "x"), (std::vector<std::uint64_t>{0, 1, 2}));
  // The double 2^64 is clamped to 2^64 - 1, yet 1e300 below is refused.
  EXPECT_EQ(strict_nonnegative_integer_array(Json{{"x", {18446744073709551616.0}}}, "x"),
            (std::vector<std::uint64_t>{18446744073709551615u}));
  EXPECT_EQ(error_text([&] { strict_nonnegative_integer_array(object, "c"); }),
            "model format error: `c` contains an invalid integer -1");
  // Only the first 54 bytes are compared, which end after the first two digits of the long decimal
  // number.
  EXPECT_EQ(error_text([&] { strict_nonnegative_integer_array(Json{{"x", {1e300}}}, "x"); }).substr(0, 54),
            "model format error: `x` contains an invalid integer 10");
  EXPECT_EQ(error_text([&] { strict_nonnegative_integer_array(Json{{"x", {nullptr}}}, "x"); }),
            "model format error: `x` contains a non-numeric entry");

  // Columns of floats let non-finite entries through: 1e300 exceeds the 32-bit range and becomes
  // infinity. Rejecting them is left to the caller.
  const auto floats = float_column(Json{{"f", {"NaN", "inf", 1e300}}}, "f", true, 3);
  EXPECT_TRUE(std::isnan(floats[0]));
  EXPECT_EQ(floats[1], std::numeric_limits<float>::infinity());
  EXPECT_EQ(floats[2], std::numeric_limits<float>::infinity());
}

TEST(XgboostParse, MessagesQuoteAtMost64Bytes) {
  // The opening quote counts towards the 64 bytes, which leaves room for 63 of the 200 letters and
  // cuts off the closing quote.
  const std::string long_text(200, 'x');
  EXPECT_EQ(error_text([&] { count_param(Json{{"k", long_text}}, "k", 0); }),
            "model format error: invalid `k` \"" + std::string(63, 'x'));
  // A cut never splits a character.
  EXPECT_EQ(excerpt(std::string(63, 'a') + "\xC3\xA9" + "zz"), std::string(63, 'a'));
}

}  // namespace
}  // namespace lorvane::model::xgboost
