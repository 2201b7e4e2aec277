/*
 * Checks the JSON text that the model writer produces, from single numbers up to documents of
 * several megabytes. The number tests append one value to an empty string and compare its exact
 * spelling; the layout tests drive a PrettyWriter through begin, key, value and end calls in
 * document order. The last tests send one long run of numbers through TextPieces and compare the
 * joined result with a plain string. They also raise a shared abandon flag, which has to be
 * lowered again before another test runs.
 */
#include "model/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cancellation.h"

namespace lorvane::model {
namespace {

std::string f32_text(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

std::string f64_text(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

TEST(JsonNumbers, ThirtyTwoBitFields) {
  // Very large and very small magnitudes switch to exponent form: 1e-6 and 1e12 are still written
  // out, 1e-7 and 1e13 are not. Whole numbers written out keep a `.0`, the sign of zero survives,
  // and infinities and NaN become null because JSON has no spelling for them.
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {123456.0f, "123456.0"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {2.5e-8f, "2.5e-8"},
      {0.0015f, "0.0015"},
      {12.34f, "12.34"},
      {1200.0f, "1200.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-1.5f, "-1.5"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(f32_text(value), text) << text;
}

TEST(JsonNumbers, SixtyFourBitFields) {
  // The limits differ from the 32-bit ones: 1e-6 already takes an exponent, while 1.5e13 is still
  // written out and the upper switch comes between 1e15 and 1e16.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e13, "15000000000000.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(f64_text(value), text) << text;
  // A 32-bit value widened keeps its 64-bit digits.
  EXPECT_EQ(f64_text(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(PrettyWriter, Layout) {
  std::string out;
  PrettyWriter writer(out);
  writer.begin_object();
  writer.key("empty array");
  writer.begin_array();
  writer.end_array();
  writer.key("empty object");
  writer.begin_object();
  writer.end_object();
  writer.key("list");
  writer.begin_array();
  writer.u64(1);
  writer.begin_array();
  writer.i64(-2);
  writer.end_array();
  writer.null();
  writer.end_array();
  writer.key("text");
  // The quote, the backslash, the newline and 0x01 have to be escaped in JSON; 0x7f and the UTF-8
  // pair C3 A9 need no escape and pass through as they are.
  writer.string("a\"b\\c\n\x01\x7f\xC3\xA9");
  writer.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"empty array\": [],\n"
            "  \"empty object\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [\n"
            "      -2\n"
            "    ],\n"
            "    null\n"
            "  ],\n"
            "  \"text\": \"a\\\"b\\\\c\\n\\u0001\x7f\xC3\xA9\"\n"
            "}");
}

TEST(PrettyWriter, NestedDocumentsContinueTheIndentation) {
  std::string out;
  // Starting at depth 1 puts members at four spaces and the closing brace at two. The opening
  // brace gets no indentation, so it can follow a key already written on that line.
  PrettyWriter writer(out, 1);
  writer.begin_object();
  writer.key("a");
  writer.boolean(false);
  writer.end_object();
  EXPECT_EQ(out, "{\n    \"a\": false\n  }");
}

TEST(PrettyWriter, JsonValuesSortKeysUnlessAsBuilt) {
  nlohmann::ordered_json value;
  value["b"] = 0.5;
  value["a"] = nlohmann::ordered_json::array({1, -1});
  std::string sorted;
  PrettyWriter(sorted).value(value);
  EXPECT_EQ(sorted, "{\n  \"a\": [\n    1,\n    -1\n  ],\n  \"b\": 0.5\n}");
  std::string as_built;
  // ordered_json remembers that `b` was inserted before `a`; passing true keeps that order instead
  // of sorting.
  PrettyWriter(as_built).value(value, true);
  EXPECT_EQ(as_built, "{\n  \"b\": 0.5,\n  \"a\": [\n    1,\n    -1\n  ]\n}");
}

// A text of several megabytes (a large model's runs to hundreds): written into
// pieces it reads the same as written into one string, no piece grows much
// past its size, and joining it into bytes stops at an exit check instead of
// copying the whole in one step.
TEST(TextPieces, LongTextsAreWrittenAndJoinedAPieceAtATime) {
  const auto write = [](PrettyWriter& writer) {
    writer.begin_array();
    // A line takes at most 12 bytes, as the last value 99999.75 does with two spaces, a comma and
    // a newline, so the text stays under 5 MB.
    for (int i = 0; i < 400'000; ++i) writer.f64(i * 0.25);
    writer.end_array();
  };
  std::string whole;
  PrettyWriter whole_writer(whole);
  write(whole_writer);
  ASSERT_GT(whole.size(), 3 * TextPieces::kPieceBytes);

  TextPieces pieces;
  PrettyWriter pieces_writer(pieces);
  write(pieces_writer);
  // The 64 bytes of slack leave room for the write that crosses the limit.
  EXPECT_LT(pieces.current().size(), TextPieces::kPieceBytes + 64);
  // Joins run on a copy, so `pieces` still holds the text for the checks below.
  EXPECT_EQ(TextPieces(pieces).text(), whole);
  const Bytes bytes = TextPieces(pieces).bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), whole);

  abandon_all();
  EXPECT_THROW(TextPieces(pieces).bytes(), Cancelled);
  // EXPECT_THROW lets the test go on after a failure, so the flag is lowered either way; left up,
  // it would cancel joins in later tests.
  every_call_abandoned.store(false);
}

// The same text copied straight into a caller's buffer (the Python layer's
// `bytes` object): byte for byte the joined text, and once the process exits
// the copy stops before its next piece, leaving the buffer as it was.
TEST(TextPieces, CopiesIntoABufferAPieceAtATime) {
  TextPieces pieces;
  PrettyWriter writer(pieces);
  writer.begin_array();
  for (int i = 0; i < 400'000; ++i) writer.f64(i * 0.25);
  writer.end_array();
  const std::string whole = TextPieces(pieces).text();
  ASSERT_GT(whole.size(), 3 * TextPieces::kPieceBytes);
  ASSERT_EQ(pieces.size(), whole.size());

  // The written text has no `#` in it, so a byte that the copy missed would show up in the
  // comparison.
  Bytes buffer(whole.size(), '#');
  TextPieces(pieces).copy_into(buffer);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), whole);

  std::fill(buffer.begin(), buffer.end(), '#');
  // The flag is up before the copy begins, so the check has to come ahead of the first piece too,
  // or a prefix would be overwritten.
  abandon_all();
  EXPECT_THROW(TextPieces(pieces).copy_into(buffer), Cancelled);
  every_call_abandoned.store(false);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t byte) { return byte == '#'; }));
}

}  // namespace
}  // namespace lorvane::model
