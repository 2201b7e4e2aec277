// Text helpers of the foreign model readers (XGBoost documents and LightGBM
// text): strict decimal literals, which must refuse what a C library conversion
// would accept (leading blanks, hexadecimal forms, "nan(...)"), and the bounded
// excerpt of input text that messages quote, and the text of one error placed
// inside another's message. Integer literals are read by integer_text.h.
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

#include "error.h"

namespace lorvane::model {

std::optional<double> parse_decimal_f64(std::string_view text);
std::optional<float> parse_decimal_f32(std::string_view text);

// `text` cut to at most 64 bytes, moved back to a UTF-8 character boundary, so
// that no message carries an unbounded piece of the input.
std::string_view excerpt(std::string_view text);

// `error` as it reads inside a model-format message: a model-format error by
// its bare message (its display would repeat the "model format error: " prefix
// of the message that holds it), any other by its display text.
const std::string& nested_text(const LorvaneError& error);

}  // namespace lorvane::model
