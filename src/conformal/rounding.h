// Directed rounding for conformal intervals: scores never fall below the exact
// residual, and interval ends never fall inside the 64-bit interval.
#pragma once

namespace lorvane::conformal {

// a − b rounded toward +∞: the nearest 64-bit difference, moved one step up
// (nextUp; from ±0 to the smallest positive subnormal) when the exact
// difference lies above it. NaN and infinities stay as they are.
double difference_up(double a, double b);

// The largest 32-bit float not above `value` (NaN stays NaN).
float lower_end(double value);
// The smallest 32-bit float not below `value` (NaN stays NaN).
float upper_end(double value);

}  // namespace lorvane::conformal
