// Text helpers of the foreign model readers (XGBoost documents and LightGBM
// text): strict number literals, which must refuse what a C library conversion
// would accept (leading blanks, hexadecimal forms, "nan(...)"), and the bounded
// excerpt of input text that messages quote.
//
// Decimal: an optional sign, digits with an optional fraction (either side of
// the point may be empty, not both), an optional exponent (e or E, optional
// sign, digits); or inf, infinity, nan in any letter case with an optional
// sign. The whole text must be the literal. The result is the correctly rounded
// value at the requested width; magnitudes past the range become infinities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvane::model {

std::optional<double> parse_decimal_f64(std::string_view text);
std::optional<float> parse_decimal_f32(std::string_view text);

// An optional "+" (and "-" when `allow_minus`), then one or more ASCII digits;
// the value must fit 64 bits (a negative value down to INT64_MIN).
std::optional<std::uint64_t> parse_unsigned_digits(std::string_view text);
std::optional<std::int64_t> parse_signed_digits(std::string_view text);

// `text` cut to at most 64 bytes, moved back to a UTF-8 character boundary, so
// that no message carries an unbounded piece of the input.
std::string_view excerpt(std::string_view text);

}  // namespace lorvane::model
