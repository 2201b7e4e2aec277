/*
 * Checks the tree side of the JSON code: parsing text into a `Json` value, writing it back as
 * compact text, formatting floats, and converting nodes to C++ types. The parser decides which
 * kind a number gets from its spelling, and the writer and the typed getters then depend on that
 * kind. Syntax errors come from `parse` and carry a line and column; refusals by the getters have
 * none, because a getter sees only the value and not the text it came from.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "error.h"
#include "thrown.h"

namespace lorvane::json {
namespace {

// The display text of the error that `action` throws.
std::string error_of(const std::function<void()>& action) { return thrown_display(ErrorKind::Json, action); }

// The digits are the fewest that read back as the same double, and the result keeps a fraction or
// an exponent so that it parses as a float again. Plain notation covers magnitudes from 1e-5 up to
// below 1e16: 1e15 is written out in full while 1e16 and 1e-6 switch to an exponent.
TEST(JsonFloatText, ShortestWithFractionOrExponent) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e20, "1e20"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text);
}

TEST(JsonParse, NumberKindsStayDistinct) {
  // In this library `is_number_integer` holds for signed and unsigned integers alike, so the
  // stricter unsigned check is needed to pin down the kind of a non-negative number.
  EXPECT_TRUE(parse("5").is_number_unsigned());
  EXPECT_EQ(parse("18446744073709551615").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(parse("-5").is_number_integer());
  // The magnitude of this number, 2^63, does not fit a positive signed integer, so it cannot be
  // had by reading the digits as an `int64_t` and negating.
  EXPECT_EQ(parse("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(parse("5.0").is_number_float());
  EXPECT_TRUE(parse("5e0").is_number_float());
  // -0 and integers beyond 64 bits are floats.
  const Json negative_zero = parse("-0");
  ASSERT_TRUE(negative_zero.is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
  EXPECT_TRUE(parse("18446744073709551616").is_number_float());
  EXPECT_TRUE(parse("-9223372036854775809").is_number_float());
  // The integer is one below the smallest `int64_t`. Doubles near 2^63 are more than 1 apart, so
  // the nearest one is -2^63 itself.
  EXPECT_EQ(parse("-9223372036854775809").get<double>(), -9223372036854775808.0);
  // Floats are rounded correctly; underflow gives a signed zero, overflow an error.
  EXPECT_EQ(parse("0.1").get<double>(), 0.1);
  // This value sits at the border between subnormal and normal doubles, where a small rounding
  // slip would pick a neighbour. It is compared with the same literal as read by the compiler.
  EXPECT_EQ(parse("2.2250738585072011e-308").get<double>(), 2.2250738585072011e-308);
  EXPECT_EQ(parse("1e-400").get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(parse("-1e-400").get<double>()));
  // A zero mantissa stays zero however large the exponent is, so size alone must not trigger the
  // range error.
  EXPECT_EQ(parse("0e999999999999999999").get<double>(), 0.0);
  EXPECT_EQ(error_of([] { parse("1e400"); }), "number out of range at line 1 column 5");
  // The exponent has twenty digits and exceeds 64 bits. It has to count as overflow and not wrap
  // round to a small number; column 24 is its last digit.
  EXPECT_EQ(error_of([] { parse("[-1e99999999999999999999]"); }), "number out of range at line 1 column 24");
}

TEST(JsonParse, ObjectsKeepKeysInByteOrderOnce) {
  const Json value = parse(R"({"b": 1, "a": [true, null, "x"], "\u00e9": {}, "B": 2, "b": 3})");
  std::string keys;
  // Iteration follows the bytes of the keys, not the order of the text: `B` is 0x42, `a` 0x61, `b`
  // 0x62, and the accented letter starts with 0xC3.
  for (const auto& [key, member] : value.items()) keys += key + ",";
  EXPECT_EQ(keys, "B,a,b,\xC3\xA9,");
  // `value` is const, and the const `operator[]` neither inserts nor reports a missing key, so it
  // may be used only with keys known to be present.
  EXPECT_EQ(value["b"].get<std::uint64_t>(), 3u);  // the last of a repeated key
  EXPECT_EQ(write(value), "{\"B\":2,\"a\":[true,null,\"x\"],\"b\":3,\"\xC3\xA9\":{}}");
}

TEST(JsonParse, StringEscapes) {
  EXPECT_EQ(parse(R"("a\"\\\/\b\f\n\r\t")").get<std::string>(), "a\"\\/\b\f\n\r\t");
  // Hex digits are accepted in either case, and the code points become UTF-8 of two and three
  // bytes.
  EXPECT_EQ(parse(R"("\u00e9\u20AC")").get<std::string>(), "\xC3\xA9\xE2\x82\xAC");
  // The two halves form one code point: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which takes four
  // bytes in UTF-8.
  EXPECT_EQ(parse(R"("\ud83d\ude00")").get<std::string>(), "\xF0\x9F\x98\x80");
  // The expected string is built with an explicit length because a literal would end at its first
  // NUL and compare as empty.
  EXPECT_EQ(parse(R"("\u0000")").get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(parse("\"caf\xC3\xA9\"").get<std::string>(), "caf\xC3\xA9");
}

TEST(JsonParse, SyntaxErrorsWithPositions) {
  // Columns count the bytes read on the line: errors found on looking at a byte
  // name that byte; errors found after reading a token name its last byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"((0,1))", "expected value at line 1 column 1"},
      {"[[0,1]] x", "trailing characters at line 1 column 9"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"{\n  \"a\": nul\n}", "expected ident at line 3 column 0"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},      // overlong
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of([&] { parse(text); }), message) << text;
}

TEST(JsonParse, NonFiniteLiteralsOnlyWhereAccepted) {
  const Json read = parse(" [NaN, Infinity,-Infinity, -1.5]", NonFinite::Accept);
  // Asserted before the elements are indexed, so a short array stops here.
  ASSERT_EQ(read.size(), 4u);
  // NaN is unequal to itself, so it is tested by its class and not by comparison.
  EXPECT_TRUE(std::isnan(read[0].get<double>()));
  EXPECT_EQ(read[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(read[2].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(read[3], Json(-1.5));
  // Only XGBoost's spellings; and the default reader still refuses them all.
  const std::pair<std::string, std::string> refused[] = {
      {"nan", "expected ident at line 1 column 2"},
      {"Nan", "expected ident at line 1 column 3"},
      {"inf", "expected value at line 1 column 1"},
      {"Inf", "EOF while parsing a value at line 1 column 3"},
      {"-inf", "invalid number at line 1 column 2"},
      {"+Infinity", "expected value at line 1 column 1"},
      {"[Infinityx]", "expected `,` or `]` at line 1 column 10"},
  };
  for (const auto& [text, message] : refused)
    EXPECT_EQ(error_of([&] { parse(text, NonFinite::Accept); }), message) << text;
  // Under the default setting a minus sign has to be followed by a digit, so the error falls on
  // the `I` in column 6.
  EXPECT_EQ(error_of([&] { parse("[1, -Infinity]"); }), "invalid number at line 1 column 6");
}

TEST(JsonParse, NestingLimit) {
  // Exactly `kMaxDepth` levels are still accepted; the refusal begins with the next opening
  // bracket, byte 129.
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_NO_THROW(parse(deepest));
  // Objects count towards the same limit as arrays. The number in the middle is a scalar and adds
  // no level.
  const std::string objects = [] {
    std::string text;
    for (std::size_t k = 0; k < kMaxDepth; ++k) text += "{\"a\":";
    return text + "1" + std::string(kMaxDepth, '}');
  }();
  EXPECT_NO_THROW(parse(objects));
  EXPECT_EQ(error_of([] { parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')); }),
            "recursion limit exceeded at line 1 column 129");
  // Unclosed deep input stops at the limit rather than exhausting the stack.
  EXPECT_EQ(error_of([] { parse(std::string(100000, '[')); }), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonWrite, CompactText) {
  Json value = Json::object();
  // JSON has no spelling for NaN or infinity, so both are written as null.
  value["z"] = Json::array({1u, -2, 0.5, 1e20, std::nan(""), -std::numeric_limits<double>::infinity()});
  value["a"] = "q\"\\\b\f\n\r\t\x01\x1f\x7f \xC3\xA9";
  value["m"] = Json::object({{"y", nullptr}, {"x", false}});
  EXPECT_EQ(write(value),
            "{\"a\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\","
            "\"m\":{\"x\":false,\"y\":null},\"z\":[1,-2,0.5,1e20,null,null]}");
  // Writing and parsing again gives the same value.
  const Json round = parse(write(value));
  // The texts are compared, not the trees: the NaN and the infinity came back as null, so `round`
  // is not equal to `value`, though writing it gives identical text.
  EXPECT_EQ(write(round), write(value));
}

TEST(JsonTypedValues, Conversions) {
  EXPECT_EQ(as_u64(parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(as_u64(Json(5)), 5u);  // a non-negative integer built as a signed one
  EXPECT_EQ(as_u32(parse("4294967295")), 4294967295u);
  EXPECT_EQ(as_i32(parse("-2147483648")), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(as_i64(parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
  // `as_f64` takes all three number kinds; these lines cover unsigned, signed and float in turn.
  EXPECT_EQ(as_f64(parse("2")), 2.0);
  EXPECT_EQ(as_f64(parse("-3")), -3.0);
  EXPECT_EQ(as_f64(parse("0.25")), 0.25);
  EXPECT_TRUE(as_bool(parse("true")));
  EXPECT_EQ(as_string(parse("\"x\"")), "x");
  EXPECT_EQ(as_array(parse("[1,2]")).size(), 2u);
  EXPECT_NO_THROW(as_unit(parse("null")));
}

TEST(JsonTypedValues, RefusalsNameWhatWasFound) {
  using Getter = std::function<void(const Json&)>;
  // The getters return different types, so each is wrapped in a lambda that drops the result and
  // lets them share one table.
  const Getter u64 = [](const Json& v) { as_u64(v); };
  const Getter usize = [](const Json& v) { as_usize(v); };
  const Getter u32 = [](const Json& v) { as_u32(v); };
  const Getter i32 = [](const Json& v) { as_i32(v); };
  const Getter f64 = [](const Json& v) { as_f64(v); };
  const Getter boolean = [](const Json& v) { as_bool(v); };
  const Getter string = [](const Json& v) { as_string(v); };
  const Getter array = [](const Json& v) { as_array(v); };
  const Getter unit = [](const Json& v) { as_unit(v); };
  // A float is refused by the integer getters even when it is whole, as with `6.0`. Null is
  // refused by `as_f64`, so a NaN that was written as null does not read back as a number.
  const std::tuple<const char*, Getter, const char*> cases[] = {
      {"6.0", usize, "invalid type: floating point `6.0`, expected usize"},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"2147483648", i32, "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", i32, "invalid value: integer `-2147483649`, expected i32"},
      {"1.5", i32, "invalid type: floating point `1.5`, expected i32"},
      {"\"0.3\"", f64, "invalid type: string \"0.3\", expected f64"},
      {"null", f64, "invalid type: null, expected f64"},
      {"1", boolean, "invalid type: integer `1`, expected a boolean"},
      {"true", string, "invalid type: boolean `true`, expected a string"},
      {"{}", array, "invalid type: map, expected a sequence"},
      {"[]", string, "invalid type: sequence, expected a string"},
      {"1", unit, "invalid type: integer `1`, expected unit"},
      {"\"0.5\"", array, "invalid type: string \"0.5\", expected a sequence"},
  };
  for (const auto& [text, getter, message] : cases) {
    // Parsing happens outside `error_of`, so a syntax error in a row cannot pass for a refusal by
    // the getter.
    const Json value = parse(text);
    EXPECT_EQ(error_of([&] { getter(value); }), message) << text;
  }
}

}  // namespace
}  // namespace lorvane::json
