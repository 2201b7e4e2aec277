/*
 * Checks the pull reader that decodes typed records straight from JSON text without building a
 * tree first. Two sample field readers hand `read_struct` a table of field names plus a callback;
 * the reader passes back a field's index in that table, and the callback pulls the value from the
 * same `Reader`. `read_all` drives a whole document through such a function and then calls
 * `finish`, so leftover text counts as an error too. Failures are compared as complete messages
 * with line and column, which pins down how much input the reader had consumed when it gave up.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "json/messages.h"
#include "json/value.h"
#include "thrown.h"

namespace lorvane::json {
namespace {

// Two small records written the way the model readers are.
struct Point {
  std::uint32_t id = 0;
  double x = 0;
  float y = 0;
  bool flag = false;
  std::int32_t link = 0;
};

// The members cover the ways a field may be left out. `width` may be absent or null, `values`
// falls back to its empty default, and `extra` may be null but its key must be present, since its
// table entry has no `Presence` mark.
struct Bag {
  std::vector<Point> points;
  std::vector<std::uint32_t> ids;
  std::optional<std::uint64_t> width;
  std::vector<float> values;
  std::optional<Point> extra;
};

Point read_point(Reader& in) {
  // The order of this table does three jobs: it numbers the cases of the switch below, fixes the
  // positions of the array form, and decides which missing field is reported first. Reordering it
  // without the switch would put values into the wrong members.
  static constexpr Field kFields[] = {{"id"}, {"x"}, {"y"}, {"flag"}, {"link"}};
  static constexpr StructShape kShape{"struct Point", kFields};
  Point point;
  in.read_struct(kShape, [&](std::size_t field) {
    switch (field) {
      case 0: point.id = in.read_u32(); break;
      case 1: point.x = in.read_f64(); break;
      case 2: point.y = in.read_f32(); break;
      case 3: point.flag = in.read_bool(); break;
      case 4: point.link = in.read_i32(); break;
    }
  });
  return point;
}

Bag read_bag(Reader& in) {
  static constexpr Field kFields[] = {
      {"points"}, {"ids"}, {"width", Presence::Optional}, {"values", Presence::Defaulted}, {"extra"}};
  static constexpr StructShape kShape{"struct Bag", kFields};
  Bag bag;
  in.read_struct(kShape, [&](std::size_t field) {
    switch (field) {
      // `read_seq` calls back once per element, and the callback has to consume exactly that
      // element from `in`. Nested records therefore need no reader of their own.
      case 0: in.read_seq([&] { bag.points.push_back(read_point(in)); }); break;
      case 1: in.read_vec(bag.ids); break;
      // `take_null` consumes a null and reports true, which leaves the optional empty. On false
      // the value is still unread, so `read_u64` must follow to consume it.
      case 2: if (!in.take_null()) bag.width = in.read_u64(); break;
      case 3: in.read_vec(bag.values); break;
      case 4: if (!in.take_null()) bag.extra = read_point(in); break;
    }
  });
  return bag;
}

// `finish` has to run after `read`, because it accepts nothing but white space up to the end of
// the text. Without it, text after a complete value would go unnoticed.
template <class Read>
auto read_all(std::string_view text, Read read) {
  Reader in(text);
  auto value = read(in);
  in.finish();
  return value;
}

Bag parse_bag(std::string_view text) { return read_all(text, read_bag); }
Point parse_point(std::string_view text) { return read_all(text, read_point); }

// Gives the display text of the thrown error, or "no error" when the action returns normally, so
// accepted and refused inputs can share one table of cases.
std::string error_of(const std::function<void()>& action) { return thrown_display(ErrorKind::Json, action); }

// Comparing member by member makes a failure name the field that differs. The floating-point
// members are compared exactly, so a NaN would never match itself.
void expect_same(const Point& a, const Point& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(a.link, b.link);
}

// The object form shuffles the keys and adds the unknown keys `comment` and `other`, which have to
// be skipped whole, nested values included. The array form relies on position alone. In both, one
// point is written as an object and the other as an array, so the two forms are also mixed inside
// one document.
TEST(JsonReader, ObjectAndArrayFormsAgree) {
  const Bag from_object = parse_bag(R"({
    "comment": {"nested": [1, {"deep": [null, "x\"y"]}], "n": -1.5e3},
    "ids": [4294967295, 0],
    "points": [{"link": -2147483648, "flag": true, "y": 2, "x": 0.1, "id": 7, "other": []},
               [8, -3, 1.5, false, 2147483647]],
    "width": 3,
    "values": [0.25, 1],
    "extra": null
  })");
  const Bag from_array = parse_bag(R"([
    [[7, 0.1, 2, true, -2147483648], {"id": 8, "x": -3, "y": 1.5, "flag": false, "link": 2147483647}],
    [4294967295, 0], 3, [0.25, 1], null])");
  // The size is asserted, not just expected, because the lines after it index `points[0]` and
  // `points[1]`.
  for (const Bag* bag : {&from_object, &from_array}) {
    ASSERT_EQ(bag->points.size(), 2u);
    expect_same(bag->points[0], Point{7, 0.1, 2.0f, true, std::numeric_limits<std::int32_t>::min()});
    expect_same(bag->points[1], Point{8, -3.0, 1.5f, false, std::numeric_limits<std::int32_t>::max()});
    EXPECT_EQ(bag->ids, (std::vector<std::uint32_t>{4294967295u, 0}));
    EXPECT_EQ(bag->width, 3u);
    EXPECT_EQ(bag->values, (std::vector<float>{0.25f, 1.0f}));
    EXPECT_FALSE(bag->extra.has_value());
  }
}

TEST(JsonReader, OptionalAndDefaultedFields) {
  // Absent from the object form: the optional and the defaulted field.
  const Bag sparse = parse_bag(R"({"points": [], "ids": [], "extra": {"id": 1, "x": 2, "y": 3, "flag": true, "link": 4}})");
  EXPECT_FALSE(sparse.width.has_value());
  EXPECT_TRUE(sparse.values.empty());
  ASSERT_TRUE(sparse.extra.has_value());
  EXPECT_EQ(sparse.extra->link, 4);
  // An explicit null gives the same empty `width` as leaving the key out.
  EXPECT_FALSE(parse_bag(R"({"points": [], "ids": [], "width": null, "extra": null})").width.has_value());
  // The array form may end only where every later field takes its default.
  EXPECT_EQ(error_of([] { parse_bag("[[],[]]"); }),
            "invalid length 2, expected struct Bag with 5 elements at line 1 column 7");
  // The number reported is the index of the first field that cannot be defaulted. Here index 3,
  // `values`, is filled in and index 4, `extra`, is not, hence length 4 although three elements
  // were given. In the case above, `width` at index 2 already fails: an optional field may be
  // absent from an object but not from an array.
  EXPECT_EQ(error_of([] { parse_bag("[[],[],3]"); }),
            "invalid length 4, expected struct Bag with 5 elements at line 1 column 9");
  EXPECT_EQ(error_of([] { parse_point("[1, 2, 3, true]"); }),
            "invalid length 4, expected struct Point with 5 elements at line 1 column 15");
  // With the five fields read, a sixth element is refused at its first byte, the 7 in column 21. A
  // comma followed directly by the bracket, as in the next case, gets a message of its own at the
  // same column.
  EXPECT_EQ(error_of([] { parse_bag("[[],[],3,[1.5],null,7]"); }), "trailing characters at line 1 column 21");
  EXPECT_EQ(error_of([] { parse_bag("[[],[],3,[1.5],null,]"); }), "trailing comma at line 1 column 21");
}

TEST(JsonReader, MissingAndDuplicateFields) {
  // For a repeated key the column depends on what follows. In `{"id":1,"id":2}` the second key
  // ends at column 12 and a colon comes next, so the place stays 12. In `{"id":1,"id" }` the
  // closing brace comes next after the space, is read as well, and moves the place to 14.
  const std::pair<std::string, std::string> cases[] = {
      // The first missing required field in declared order, after the closing brace.
      {R"({"id":1})", "missing field `x` at line 1 column 8"},
      {R"({"link":1,"flag":true,"id":1})", "missing field `x` at line 1 column 29"},
      {"{\n}", "missing field `id` at line 2 column 1"},
      // A repeated key fails where it was read.
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"id" })", "duplicate field `id` at line 1 column 14"},
      // Unknown keys may repeat; their values are checked for syntax.
      {R"({"q":1,"q":2,"id":1,"x":1,"y":1,"flag":true,"link":1})", "no error"},
      {R"({"q":[1,],"id":1})", "trailing comma at line 1 column 9"},
  };
  // Streaming the input into the assertion shows which row of the table failed.
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of([&] { parse_point(text); }), message) << text;
}

// Two kinds of refusal are kept apart: an integer outside the target's range is an invalid value,
// anything of the wrong kind is an invalid type. On columns, `{"id":-1}` reports 8, the last byte
// of the number, while `{"id":[1]}` reports 6, the colon, because the bracket has not been
// consumed.
TEST(JsonReader, TypeAndRangeErrorsNameWhatWasFound) {
  // A scalar is read before it is refused; an array or object is refused before it.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "invalid type: null, expected struct Point at line 1 column 4"},
      {"\"p\"", "invalid type: string \"p\", expected struct Point at line 1 column 3"},
      {R"({"id":[1]})", "invalid type: sequence, expected u32 at line 1 column 6"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"id": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
      {R"({"id":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 9"},
      {R"({"id":1e400})", "number out of range at line 1 column 11"},
      {R"({"link":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {R"({"link":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 19"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"x":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 8"},
      {R"({"x":null})", "invalid type: null, expected f64 at line 1 column 9"},
      {R"({"y":{}})", "invalid type: map, expected f32 at line 1 column 5"},
      {"{\n  \"id\": 1,\n  \"x\": true\n}", "invalid type: boolean `true`, expected f64 at line 3 column 11"},
      {R"({"id":1,)", "EOF while parsing a value at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of([&] { parse_point(text); }), message) << text;
  EXPECT_EQ(error_of([] { parse_bag(R"({"points":{}})"); }),
            "invalid type: map, expected a sequence at line 1 column 10");
  // `take_null` commits to the literal once it sees the `n`, so a misspelt null is a syntax error
  // at the byte that breaks it and never reaches `read_u64`.
  EXPECT_EQ(error_of([] { parse_bag(R"({"width": nul})"); }), "expected ident at line 1 column 14");
  EXPECT_EQ(error_of([] { parse_bag(R"({"width": -1})"); }),
            "invalid value: integer `-1`, expected u64 at line 1 column 12");
}

TEST(JsonReader, UnsignedWidths) {
  const auto read_usize = [](std::string_view text) { return read_all(text, [](Reader& in) { return in.read_usize(); }); };
  const auto read_u64 = [](std::string_view text) { return read_all(text, [](Reader& in) { return in.read_u64(); }); };
  EXPECT_EQ(read_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // One above the 64-bit maximum no longer fits an integer and is read as a double, so the message
  // speaks of a floating point number, not of an integer out of range.
  EXPECT_EQ(error_of([&] { read_u64("18446744073709551616"); }),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(error_of([&] { read_usize("6.0"); }), "invalid type: floating point `6.0`, expected usize at line 1 column 3");
  // An integer zero cannot carry a sign, so `-0` is read as the float -0.0 and refused by the
  // integer readers.
  EXPECT_EQ(error_of([&] { read_usize("-0"); }), "invalid type: floating point `-0.0`, expected usize at line 1 column 2");
}

TEST(JsonReader, SinglePrecisionRoundsFromTheDecimalText) {
  std::vector<float> values;
  Reader in("[1.0000000596046448, 16777217, 0.1, -0, 1e-46, 3.4028235677973366e38, 2]");
  in.read_vec(values);
  ASSERT_EQ(values.size(), 7u);
  // Through a double, the first value would land on the midpoint and round down to 1.
  EXPECT_EQ(values[0], std::nextafter(1.0f, 2.0f));
  // 16777217 is 2^24 + 1, halfway between two neighbouring floats, and the tie goes to the even
  // one, 16777216.
  EXPECT_EQ(values[1], 16777216.0f);
  EXPECT_EQ(values[2], 0.1f);
  EXPECT_TRUE(std::signbit(values[3]));
  // 1e-46 is less than half the smallest subnormal float, so it underflows to zero without an
  // error.
  EXPECT_EQ(values[4], 0.0f);
  // This decimal lies just below the midpoint between the largest float and 2^128, so it rounds
  // down to the maximum; above the midpoint it would overflow.
  EXPECT_EQ(values[5], std::numeric_limits<float>::max());
  EXPECT_EQ(values[6], 2.0f);
  // The range check follows the width of the target element: 1e39 is refused for float here and
  // accepted for double below.
  EXPECT_EQ(error_of([&] { Reader big("[0, 1e39]"); big.read_vec(values); }), "number out of range at line 1 column 8");
  EXPECT_EQ(error_of([&] { Reader big("[-3.5e38]"); big.read_vec(values); }), "number out of range at line 1 column 8");
  // Double precision holds the same number.
  std::vector<double> wide;
  Reader wide_in("[1e39, -0.5, 3]");
  wide_in.read_vec(wide);
  EXPECT_EQ(wide, (std::vector<double>{1e39, -0.5, 3.0}));
  std::vector<std::uint64_t> counts;
  Reader counts_in("[18446744073709551615]");
  counts_in.read_vec(counts);
  // Going through a double would round this number up to 2^64, so an exact match shows that
  // integers keep their own path.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{18446744073709551615u}));
}

// A field reader that refuses one value with an error of another case.
Point read_checked(Reader& in) {
  static constexpr Field kFields[] = {{"check"}, {"o", Presence::Optional}};
  static constexpr StructShape kShape{"struct Checked", kFields};
  Point point;
  in.read_struct(kShape, [&](std::size_t field) {
    // The value is consumed before the checks, so an error thrown below is placed after the
    // number. Both thrown errors are made without a position; `read_struct` supplies it.
    const std::uint64_t value = in.read_u64();
    if (value == 13) throw LorvaneError::model_format("bad check");
    if (value == 14) throw invalid_type(kUnitVariantFound, "struct variant");
    if (field == 0) point.id = static_cast<std::uint32_t>(value);
  });
  return point;
}

TEST(JsonReader, CallbackErrorsArePlacedByTheirRecordOrSequence) {
  const auto checked = [](std::string_view text) { return error_of([&] { read_all(text, read_checked); }); };
  // The record's closing brace is read when it comes next, not otherwise.
  EXPECT_EQ(checked(R"({"check": 13})"), "model format error: bad check at line 1 column 13");
  // The white space up to column 14 is consumed in the search for a closing brace, but the comma
  // at column 15 is only looked at.
  EXPECT_EQ(checked(R"({"check": 13  , "o": 1})"), "model format error: bad check at line 1 column 14");
  EXPECT_EQ(checked(R"({"check": 14})"), "invalid type: unit variant, expected struct variant at line 1 column 13");
  EXPECT_EQ(checked(R"([1, 13])"), "model format error: bad check at line 1 column 7");

  const auto listed = [](std::string_view text) {
    return error_of([&] {
      Reader in(text);
      in.read_seq([&] {
        if (in.read_u64() == 13) throw LorvaneError::model_format("bad element");
      });
      in.finish();
    });
  };
  // A sequence reads on past its comma and the white space after it.
  EXPECT_EQ(listed("[1, 13 , 2]"), "model format error: bad element at line 1 column 9");
  EXPECT_EQ(listed("[1, 13 ]"), "model format error: bad element at line 1 column 8");
  EXPECT_EQ(listed("[1, 2]"), "no error");

  // An error that already has its place keeps it through every enclosing record.
  EXPECT_EQ(error_of([] { parse_bag(R"({"extra": {"id": 1}, "points": []})"); }),
            "missing field `x` at line 1 column 19");
  // `check` is not a field of `Point`, so its value is skipped and the record fails for want of
  // `id`. Column 25 is the inner closing brace; neither the sequence nor the outer record moves
  // it.
  EXPECT_EQ(error_of([] { parse_bag(R"({"points": [{"check": 13}]})"); }), "missing field `id` at line 1 column 25");
}

TEST(JsonReader, Variants) {
  // `tag.index` is a position in this list, and the error for an unknown name lists the names in
  // the same order.
  static constexpr std::string_view kNames[] = {"plain", "scaled", "pair"};
  {
    Reader in(R"("scaled")");
    const auto tag = in.read_variant(kNames);
    EXPECT_EQ(tag.index, 1u);
    EXPECT_FALSE(tag.has_payload);
    in.finish();
  }
  {
    Reader in(R"({"pair": [1, 2]} )");
    const auto tag = in.read_variant(kNames);
    EXPECT_EQ(tag.index, 2u);
    ASSERT_TRUE(tag.has_payload);
    std::vector<std::uint32_t> payload;
    in.read_vec(payload);
    // After an object-form tag the caller reads the payload and then has to call `end_variant`,
    // which consumes the closing brace. Otherwise `finish` would meet that brace as trailing text.
    in.end_variant();
    in.finish();
    EXPECT_EQ(payload, (std::vector<std::uint32_t>{1, 2}));
  }
  const auto tag_error = [](std::string_view text) {
    return error_of([&] {
      Reader in(text);
      // Only the object form has a payload to skip and a brace to close; a bare string is complete
      // once its name is read.
      if (in.read_variant(kNames).has_payload) {
        in.skip_value();
        in.end_variant();
      }
      in.finish();
    });
  };
  EXPECT_EQ(tag_error(R"("other")"), "unknown variant `other`, expected one of `plain`, `scaled`, `pair` at line 1 column 7");
  EXPECT_EQ(tag_error(R"({"other": 1})"),
            "unknown variant `other`, expected one of `plain`, `scaled`, `pair` at line 1 column 8");
  // A variant object holds exactly one key, so a comma after the payload is refused.
  EXPECT_EQ(tag_error(R"({"pair": [1], "x": 1})"), "expected value at line 1 column 12");
  EXPECT_EQ(tag_error(R"({"pair": [1])"), "EOF while parsing an object at line 1 column 12");
  EXPECT_EQ(tag_error(R"({5: 1})"), "invalid type: integer `5`, expected variant identifier at line 1 column 2");
  EXPECT_EQ(tag_error("5"), "expected value at line 1 column 1");
}

TEST(JsonReader, StringsAndValues) {
  Reader in(R"(["a\u0062c", "plain", {"k": [1, -1, 1.5, "\t"]}])");
  std::vector<std::string> texts;
  Json tail;
  std::size_t element = 0;
  in.read_seq([&] {
    // The counter goes up on every call, so the first two elements are read as strings and the
    // third as a whole tree.
    if (element++ < 2) {
      texts.push_back(in.read_string());
    } else {
      tail = in.read_value();
    }
  });
  in.finish();
  EXPECT_EQ(texts, (std::vector<std::string>{"abc", "plain"}));
  EXPECT_EQ(write(tail), R"({"k":[1,-1,1.5,"\t"]})");
  // Column 0 shows that the array was refused before its bracket was consumed.
  EXPECT_EQ(error_of([] { Reader bad("[1]"); bad.read_string(); }),
            "invalid type: sequence, expected a string at line 1 column 0");
}

TEST(JsonReader, NestingLimitHoldsInSkippedValues) {
  // The record itself is one level, so an unknown value may nest 127 more.
  const auto with_junk = [](std::size_t depth) {
    // The text before the brackets takes 9 bytes and the record's own brace is level one. With
    // `kMaxDepth` brackets, the 128th is byte 9 + 128 = 137 and would open level 129, which is
    // where the error is placed.
    return "{\"junk\": " + std::string(depth, '[') + std::string(depth, ']') +
           R"(, "id": 1, "x": 1, "y": 1, "flag": true, "link": 1})";
  };
  EXPECT_EQ(error_of([&] { parse_point(with_junk(kMaxDepth - 1)); }), "no error");
  EXPECT_EQ(error_of([&] { parse_point(with_junk(kMaxDepth)); }), "recursion limit exceeded at line 1 column 137");
}

TEST(JsonReader, OnlyWhiteSpaceMayFollow) {
  EXPECT_EQ(error_of([] { parse_point(R"({"id":1,"x":1,"y":1,"flag":true,"link":1} x)"); }),
            "trailing characters at line 1 column 43");
  EXPECT_EQ(error_of([] { parse_point("{\"id\":1,\"x\":1,\"y\":1,\"flag\":true,\"link\":1} \t\r\n"); }), "no error");
}

}  // namespace
}  // namespace lorvane::json
