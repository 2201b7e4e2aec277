// Validators for numeric settings. Each accepts `x` or throws `InvalidParameter`
// naming the key with one fixed sentence; none clamps or corrects the value.
#pragma once

#include <string_view>

namespace lorvane::check {

// Finite and >= 0 (negative zero accepted).
void non_negative(std::string_view name, double x);
// Finite and in [0, 1].
void unit(std::string_view name, double x);
// Finite after rounding to a 32-bit float; with `positive`, also above 2^-150 so
// that the rounded value is not zero.
void narrows(std::string_view name, double x, bool positive);
// Finite and > 0.
void strictly_positive(std::string_view name, double x);
// In (0, 1].
void open_unit(std::string_view name, double x);

}  // namespace lorvane::check
