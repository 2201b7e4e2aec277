// The texts of typed JSON reading: how a value that did not fit is named
// ("integer `-1`", "floating point `6.0`", "string \"x\"", "map", ...), the
// lists of accepted names ("`a` or `b`", "one of `a`, `b`, `c`") and the error
// sentences built from them ("invalid type: {}, expected {}", "missing field
// `{}`", ...).
//
// Every builder returns the `Json` case of `LorvaneError` without a position
// (line 0). The positioned reader (reader.h) attaches the place where reading
// stopped when such an error leaves one of its records or sequences; readers of
// in-memory values (value.h) leave it unpositioned, so its display is the bare
// sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace lorvane::json {

// Names of found values, as they stand after "invalid type: " or "invalid value: ".
std::string describe_unsigned(std::uint64_t value);  // integer `7`
std::string describe_signed(std::int64_t value);     // integer `-1`
std::string describe_float(double value);            // floating point `6.0`
std::string describe_bool(bool value);               // boolean `true`
std::string describe_string(std::string_view text);  // string "abc"
inline constexpr std::string_view kNullFound = "null";
inline constexpr std::string_view kSequenceFound = "sequence";
inline constexpr std::string_view kMapFound = "map";
inline constexpr std::string_view kUnitVariantFound = "unit variant";

// `text` in double quotes with debug escapes: \" \\ \t \n \r \0, and \u{hex}
// for other control and invisible characters; printable text stays as it is.
// Call it qualified (`json::quoted`): with a std::string argument an unqualified
// call also finds std::quoted.
std::string quoted(std::string_view text);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "struct Node with 11 elements" from "struct Node" and 11 ("1 element" for one).
std::string with_elements(std::string_view expected, std::size_t count);

LorvaneError invalid_type(std::string_view found, std::string_view expected);
LorvaneError invalid_value(std::string_view found, std::string_view expected);
LorvaneError invalid_length(std::size_t length, std::string_view expected);
LorvaneError missing_field(std::string_view name);
LorvaneError duplicate_field(std::string_view name);
LorvaneError unknown_field(std::string_view name, std::span<const std::string_view> expected);
LorvaneError unknown_variant(std::string_view name, std::span<const std::string_view> expected);

}  // namespace lorvane::json
