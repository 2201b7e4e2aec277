/*
 * Checks the section table format from both ends: the bytes that a Writer produces, and what
 * Sections makes of them. Tests build a table through Writer and table_of, or lay the bytes out by
 * hand with raw_table when they need particular flags, duplicates or damage. The bytes go to
 * Sections::parse with a predicate telling which names the reader knows, and typed accessors then
 * read the payloads back. Failures are compared by their whole message through message_of, so
 * rewording an error breaks these tests.
 */
#include "model/sections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "thrown.h"

namespace lorvane::model {
namespace {

bool knows_ab(std::string_view name) { return name == "a" || name == "b"; }

// The writer is taken by value and finished as an rvalue, so a caller with a named writer moves it
// in and must not use it afterwards.
Bytes table_of(Writer writer) {
  Bytes out;
  std::move(writer).finish(out);
  return out;
}

std::string message_of(const std::function<void()>& action) {
  return thrown_display(ErrorKind::BadModelFormat, action);
}

// A hand-built table: entries given as (name, flag, payload).
Bytes raw_table(const std::vector<std::tuple<std::string, std::uint8_t, Bytes>>& entries) {
  // Nothing is checked here, so duplicate names and odd flags pass through as the error tests
  // need. The name length goes into a single byte, which limits names to 255 bytes.
  Bytes out;
  le::append(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [name, flag, payload] : entries) {
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(flag);
    le::append(out, static_cast<std::uint64_t>(payload.size()));
  }
  // Payloads need a second pass because they follow the complete header, not their own entries.
  for (const auto& entry : entries) out.insert(out.end(), std::get<2>(entry).begin(), std::get<2>(entry).end());
  return out;
}

TEST(SectionTable, WriterLayoutIsExactAndRoundTrips) {
  Writer writer;
  writer.scalar_u64("a", 7);
  writer.string("b", "hi", kOptionalSection);
  // The size has to be read before finish consumes the writer. It covers the table alone: 4 bytes
  // of count, two entries of 11 bytes and 10 payload bytes make 36, without the prefix byte.
  const std::size_t expected_size = writer.table_size();
  Bytes out = {0xEE};  // a prefix the writer must keep
  std::move(writer).finish(out);

  const Bytes expected = {0xEE, 2, 0, 0, 0,                      // count
                          1, 'a', 1, 8, 0, 0, 0, 0, 0, 0, 0,    // a: required, 8 bytes
                          1, 'b', 0, 2, 0, 0, 0, 0, 0, 0, 0,    // b: optional, 2 bytes
                          7, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'};    // payloads in entry order
  EXPECT_EQ(out, expected);
  EXPECT_EQ(expected_size, out.size() - 1);

  // Bytes after the last payload are no error; parse hands them back through rest().
  out.insert(out.end(), {9, 9, 9});
  const Sections sections = Sections::parse(ByteView(out).subspan(1), knows_ab);
  EXPECT_EQ(sections.u64("a"), 7U);
  EXPECT_EQ(sections.str("b"), "hi");
  EXPECT_EQ(Bytes(sections.rest().begin(), sections.rest().end()), (Bytes{9, 9, 9}));
}

TEST(SectionTable, TypedArraysRoundTrip) {
  const std::vector<float> floats = {1.5f, -0.0f, 3e38f};
  const std::vector<std::uint32_t> u32 = {0, 1, 0xFFFFFFFFU};
  const std::vector<std::int32_t> i32 = {-1, 2};
  const std::vector<double> f64 = {0.1, -2.5};
  const std::vector<std::uint64_t> u64 = {1ULL << 63};
  Writer writer;
  writer.array("f", std::span<const float>(floats));
  writer.array("u", std::span<const std::uint32_t>(u32));
  writer.array("i", std::span<const std::int32_t>(i32));
  writer.array("d", std::span<const double>(f64));
  writer.array("q", std::span<const std::uint64_t>(u64));
  writer.array_u32_of("n", 3, [](std::size_t i) { return i * 10; });
  writer.array("e", std::span<const float>());
  const Bytes table = table_of(std::move(writer));
  const Sections s = Sections::parse(table, [](std::string_view) { return true; });
  const std::vector<float> f_back = s.array<float>("f");
  ASSERT_EQ(f_back.size(), 3U);
  // -0.0f compares equal to 0.0f, so the vector comparison alone would not notice a lost sign.
  EXPECT_TRUE(std::signbit(f_back[1]));
  EXPECT_EQ(f_back, floats);
  EXPECT_EQ(s.array<std::uint32_t>("u"), u32);
  EXPECT_EQ(s.array_exact<std::int32_t>("i", 2), i32);
  EXPECT_EQ(s.array_exact<double>("d", 2), f64);
  EXPECT_EQ(s.array<std::uint64_t>("q"), u64);
  EXPECT_EQ(s.array<std::uint32_t>("n"), (std::vector<std::uint32_t>{0, 10, 20}));
  // The table records no element type: the three floats read just as well as 12 single bytes.
  EXPECT_EQ(s.array<std::uint8_t>("f").size(), 12U);
  // An empty payload: empty arrays and text, but not one value.
  EXPECT_TRUE(s.array<float>("e").empty());
  EXPECT_EQ(s.str("e"), "");
  EXPECT_EQ(message_of([&] { s.u64("e"); }), "model format error: section `e` is not one value");
}

TEST(SectionTable, EmptyTableIsFourZeroBytes) {
  const Bytes table = table_of(Writer());
  EXPECT_EQ(table, (Bytes{0, 0, 0, 0}));
  const Bytes with_rest = {0, 0, 0, 0, 5};
  const Sections s = Sections::parse(with_rest, knows_ab);
  EXPECT_TRUE(s.entries().empty());
  EXPECT_EQ(s.rest().size(), 1U);
}

TEST(SectionTable, EveryTruncationFails) {
  // The table has 4 + 11 + 12 + 4 = 31 bytes, so the cuts run from 0 to 30. Section `zz` is
  // unknown and optional, yet losing its one payload byte must still fail.
  const Bytes table = raw_table({{"a", 1, Bytes{1, 2, 3}}, {"zz", 0, Bytes{4}}});
  for (std::size_t cut = 0; cut < table.size(); ++cut) {
    const ByteView part = ByteView(table).first(cut);
    EXPECT_EQ(message_of([&] { Sections::parse(part, knows_ab); }), "model format error: truncated data")
        << "cut at " << cut;
  }
}

TEST(SectionTable, ParseErrors) {
  struct Case {
    const char* what;
    Bytes data;
    const char* message;
  };
  Bytes bad_name = {1, 0, 0, 0, 1, 0xFF};  // the name is whole, the rest is missing
  const std::vector<Case> cases = {
      {"name not UTF-8 before truncation", bad_name, "section name is not UTF-8"},
      {"unknown required", raw_table({{"x", 1, Bytes{1}}}),
       "the data needs section `x`, which this version cannot read"},
      {"flag 3 is required", raw_table({{"x", 3, Bytes{}}}),
       "the data needs section `x`, which this version cannot read"},
      {"known twice", raw_table({{"a", 0, Bytes{}}, {"a", 1, Bytes{}}}), "section `a` appears twice"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { Sections::parse(c.data, knows_ab); }), std::string("model format error: ") + c.message)
        << c.what;
  }
  // The payload check comes first: an unknown required section that runs past the end is truncated.
  Bytes past_end = raw_table({{"x", 1, Bytes{1, 2}}});
  past_end.pop_back();
  EXPECT_EQ(message_of([&] { Sections::parse(past_end, knows_ab); }), "model format error: truncated data");
}

// Flags 0 and 2 let an unknown section pass, while 1 and 3 refuse it in the test above. The
// repeated `x` is accepted, unlike a repeated known name. Skipped payloads still count towards
// offsets: `a` must read 3, not the 1 that comes first.
TEST(SectionTable, UnknownOptionalSectionsAreSkipped) {
  const Bytes table = raw_table({{"x", 0, Bytes{1}}, {"y", 2, Bytes{2}}, {"x", 0, Bytes{}}, {"a", 0, Bytes{3}}});
  const Sections s = Sections::parse(table, knows_ab);
  ASSERT_EQ(s.entries().size(), 1U);
  EXPECT_FALSE(s.has("x"));
  EXPECT_EQ(s.array<std::uint8_t>("a"), (Bytes{3}));  // a known section's flag is not looked at
}

TEST(SectionTable, AccessorErrors) {
  Writer writer;
  // Twelve bytes are three floats but one and a half doubles, so this section serves both length
  // errors.
  writer.push("a", 1, Bytes(12, 0));
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue.
  writer.push("b", 1, Bytes{0xC3, 0x28});
  const Bytes table = table_of(std::move(writer));
  const Sections s = Sections::parse(table, knows_ab);
  const std::string prefix = "model format error: ";
  EXPECT_EQ(message_of([&] { s.bytes("zz"); }), prefix + "missing section `zz`");
  EXPECT_EQ(message_of([&] { s.array<float>("zz"); }), prefix + "missing section `zz`");
  EXPECT_EQ(message_of([&] { s.array<double>("a"); }), prefix + "section `a` is not a whole number of values");
  EXPECT_EQ(message_of([&] { s.array_exact<float>("a", 2); }), prefix + "section `a` has the wrong length");
  // This many eight-byte values overflows size_t when turned into bytes; the answer must still be
  // a length error.
  EXPECT_EQ(message_of([&] { s.array_exact<double>("a", SIZE_MAX / 4); }), prefix + "section `a` has the wrong length");
  EXPECT_EQ(s.array_exact<float>("a", 3).size(), 3U);
  EXPECT_EQ(message_of([&] { s.bytes_exact("a", std::nullopt); }), prefix + "section `a` has the wrong length");
  EXPECT_EQ(message_of([&] { s.str("b"); }), prefix + "section `b` is not UTF-8");
  EXPECT_EQ(message_of([&] { s.f64("a"); }), prefix + "section `a` is not one value");
  EXPECT_EQ(unknown_value("objective.dist_gradient", "newton").display(),
            prefix + "unknown `objective.dist_gradient` value `newton`");
}

}  // namespace
}  // namespace lorvane::model
