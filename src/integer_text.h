// Strict decimal integer literals, for text read from files and parameter
// strings: an optional sign, then one or more ASCII digits, nothing else. Unlike
// the C library conversions they refuse leading blanks, a second sign and
// values that do not fit 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvane {

// An optional "+", then digits; the value must fit 64 unsigned bits.
std::optional<std::uint64_t> parse_unsigned_digits(std::string_view text);
// An optional "+" or "-", then digits; the value must fit 64 signed bits
// (a negative value down to INT64_MIN).
std::optional<std::int64_t> parse_signed_digits(std::string_view text);

}  // namespace lorvane
