// JSON values: the in-memory value model, whole-text parsing, the compact
// writer, and typed readers of single values.
//
// The value model: null, booleans, numbers held as an unsigned 64-bit integer
// (non-negative integers), a signed 64-bit integer (negative integers) or a
// finite 64-bit float (anything written with a fraction or an exponent, and -0;
// non-finite only where the caller asked for `NonFinite::Accept`),
// strings, arrays, and objects whose keys are unique and ordered by their bytes.
// `parse` builds objects in that order (a repeated key keeps its last value,
// unless the caller's `RepeatedKey` refuses it) and the writer lists keys in
// that order whatever order they were inserted in.
//
// Typical use:
//   Json value = json::parse(text);            // LorvaneError (Json case) on bad text
//   std::uint64_t n = json::as_u64(value["n"]); // "invalid type: ..., expected u64"
//   std::string text = json::write(value);     // compact, serde-style numbers
//
// For documents read into records with positions (model files), use the
// streaming `Reader` of reader.h instead of building a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lorvane::json {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that text may hold.
inline constexpr std::size_t kMaxDepth = 128;

// Whether the literals NaN, Infinity and -Infinity stand for numbers. RFC 8259
// has none, but XGBoost writes them in its model documents (a NaN split
// condition, an infinite bound) and reads them back, so its documents are read
// with `Accept`; every other reader refuses them as no value.
enum class NonFinite : std::uint8_t { Refuse, Accept };

// Called with a key that an object being read holds more than once, once the
// object is read; it may throw to refuse the text. When it returns, or when
// there is none, the object keeps one of the key's values (the reader says
// which). Readers of documents whose objects are maps pass one, so that a
// document never reads one way here and another way elsewhere.
using RepeatedKey = void (*)(std::string_view key);

// One JSON value (RFC 8259), surrounded by nothing but JSON white space. Syntax
// errors are the `Json` case of `LorvaneError` with the reader's description
// ("expected value", "trailing characters", "EOF while parsing a list", ...) and
// the 1-based line and column where reading stopped.
Json parse(std::string_view text, NonFinite non_finite = NonFinite::Refuse, RepeatedKey repeated = nullptr);

// Compact JSON text: no blanks, keys in ascending byte order, strings with the
// escapes \" \\ \b \f \n \r \t and \u00xx for other control characters (all
// other characters unchanged), floats by `append_float`, a non-finite float as null.
std::string write(const Json& value);
void append(std::string& out, const Json& value);

// The members of the object `value` in the order the writers emit them: by key
// bytes, whatever order they were inserted in (the value model keeps insertion
// order; a stable sort keeps that order among equal keys).
using Member = std::pair<const std::string, Json>;
std::vector<const Member*> sorted_members(const Json& value);

// An empty object with room for `members` members. The value model keeps an
// object's members in a vector, and their keys are const, so the vector copies
// every member (deeply) whenever it grows: an object that will hold large
// values gets its room before the first of them.
Json object_with_room(std::size_t members);

// The shortest text that reads back to `value`, always with a fraction or an
// exponent: 1.0, 0.5, 1e20, 1.5e-7, -0.0. Plain digits while the decimal
// exponent lies in [-5, 15]; otherwise "d.ddde±x" without a plus sign. NaN and
// the infinities print as NaN, inf and -inf (they never stand in JSON text).
void append_float(std::string& out, double value);
std::string float_text(double value);

// How a value is named in "invalid type" and "invalid value" messages.
std::string describe(const Json& value);

// Typed readers of one value. A value of another kind fails with "invalid type:
// {found}, expected {expected}"; an integer outside the type's range with
// "invalid value: {found}, expected {expected}". Errors carry no position.
std::uint64_t as_u64(const Json& value, std::string_view expected = "u64");
std::uint64_t as_usize(const Json& value);
std::uint32_t as_u32(const Json& value);
std::int64_t as_i64(const Json& value);
std::int32_t as_i32(const Json& value);
// Any number; integers are converted to the nearest 64-bit float.
double as_f64(const Json& value);
bool as_bool(const Json& value);                          // expected "a boolean"
const std::string& as_string(const Json& value);          // expected "a string"
const std::vector<Json>& as_array(const Json& value);     // expected "a sequence"
void as_unit(const Json& value);                          // null; expected "unit"

}  // namespace lorvane::json
