/*
 * Fixes the wording of JSON error messages. Small helpers name the value that was found, quote
 * text and list the allowed names; the error builders join these pieces into a LorvaneError. The
 * comparisons are exact, so any change of wording shows up here.
 */
#include "json/messages.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace lorvane::json {
namespace {

// Floats keep a ".0" so that 6.0 cannot be mistaken for the integer 6, and negative zero keeps its
// sign. The unsigned case is 2^64 - 1, which does not fit a signed integer.
TEST(JsonMessages, FoundValueNames) {
  EXPECT_EQ(describe_unsigned(18446744073709551615u), "integer `18446744073709551615`");
  EXPECT_EQ(describe_signed(-1), "integer `-1`");
  EXPECT_EQ(describe_float(6.0), "floating point `6.0`");
  EXPECT_EQ(describe_float(-0.0), "floating point `-0.0`");
  EXPECT_EQ(describe_float(1e20), "floating point `1e20`");
  EXPECT_EQ(describe_bool(true), "boolean `true`");
  EXPECT_EQ(describe_bool(false), "boolean `false`");
  EXPECT_EQ(describe_string("0.3"), "string \"0.3\"");
}

TEST(JsonMessages, QuotedEscapesControlAndInvisibleCharacters) {
  // Code points are escaped in lower-case hex without padding, except for the short forms such as
  // \t and \0. Printable non-ASCII text stays, and a byte that is not UTF-8 becomes U+FFFD. The
  // string with a NUL needs its explicit length, or it would end after "a". The zero-width case
  // splits its literal because "b" is a hex digit and would otherwise join the escape before it.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\"abc\""},
      {"(1,x)", "\"(1,x)\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},   // é and € stay
      {"\xC2\x85", "\"\\u{85}\""},                                      // C1 control
      {"a\xE2\x80\x8B" "b", "\"a\\u{200b}b\""},                           // zero-width space
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                       // emoji stays
      {"\xFF", "\"\xEF\xBF\xBD\""},                                      // not UTF-8
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(json::quoted(text), expected) << text;
}

// The wording depends on the count: one name stands alone, two are joined by "or", and the longer
// list of four gets "one of" with commas.
TEST(JsonMessages, NameLists) {
  const std::array<std::string_view, 4> names{"auto", "exact", "approx", "hist"};
  EXPECT_EQ(one_of(std::span(names).first(1)), "`auto`");
  EXPECT_EQ(one_of(std::span(names).first(2)), "`auto` or `exact`");
  EXPECT_EQ(one_of(names), "one of `auto`, `exact`, `approx`, `hist`");
}

// The builders know only the message, not where the reader stood. The cases include the singular
// "1 element" and an empty list of fields, which has a sentence of its own.
TEST(JsonMessages, ErrorTextsCarryNoPosition) {
  const std::array<std::string_view, 3> names{"none", "increasing", "decreasing"};
  const std::pair<LorvaneError, std::string> cases[] = {
      {invalid_type(describe_float(6.0), "usize"), "invalid type: floating point `6.0`, expected usize"},
      {invalid_value(describe_signed(-1), "u64"), "invalid value: integer `-1`, expected u64"},
      {invalid_value(kMapFound, "map with a single key"), "invalid value: map, expected map with a single key"},
      {invalid_type(kNullFound, "f64"), "invalid type: null, expected f64"},
      {invalid_length(10, with_elements("struct Node", 11)), "invalid length 10, expected struct Node with 11 elements"},
      {invalid_length(0, with_elements("struct variant Parameterization::Edm", 1)),
       "invalid length 0, expected struct variant Parameterization::Edm with 1 element"},
      {missing_field("linear"), "missing field `linear`"},
      {duplicate_field("nodes"), "duplicate field `nodes`"},
      {unknown_variant("up", names), "unknown variant `up`, expected one of `none`, `increasing`, `decreasing`"},
      {unknown_field("x", std::span(names).first(2)), "unknown field `x`, expected `none` or `increasing`"},
      {unknown_field("x", {}), "unknown field `x`, there are no fields"},
  };
  // The text must match in full, so a prefix or position added by display() would also fail.
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.kind(), ErrorKind::Json);
    EXPECT_EQ(error.first_number(), 0u);
    EXPECT_EQ(error.display(), text);
  }
}

}  // namespace
}  // namespace lorvane::json
