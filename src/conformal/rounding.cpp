#include "conformal/rounding.h"

#include <cmath>
#include <limits>

namespace lorvane::conformal {

namespace {

// `value` rounded to the nearest 32-bit float, beyond the finite range as IEEE
// 754 rounds (to ±∞ from half a unit past the largest float on), written out
// so that no out-of-range conversion is left to the compiler.
float nearest_float(double value) {
  constexpr double largest = std::numeric_limits<float>::max();
  constexpr double overflow = largest + 0x1p103;  // half a unit in the last place past it
  if (std::fabs(value) > largest) {
    const float saturated =
        std::fabs(value) >= overflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return value < 0.0 ? -saturated : saturated;
  }
  return static_cast<float>(value);
}

}  // namespace

double difference_up(double a, double b) {
  const double negated = -b;
  const double sum = a + negated;
  // Two-sum: `error` is exactly (a − b) − sum whenever sum is finite; a
  // non-finite sum makes it NaN and leaves the sum unmoved.
  const double from_negated = sum - a;
  const double error = (a - (sum - from_negated)) + (negated - from_negated);
  if (error > 0.0) return std::nextafter(sum, std::numeric_limits<double>::infinity());
  return sum;
}

float lower_end(double value) {
  const float nearest = nearest_float(value);
  if (static_cast<double>(nearest) > value) return std::nextafter(nearest, -std::numeric_limits<float>::infinity());
  return nearest;
}

float upper_end(double value) {
  const float nearest = nearest_float(value);
  if (static_cast<double>(nearest) < value) return std::nextafter(nearest, std::numeric_limits<float>::infinity());
  return nearest;
}

}  // namespace lorvane::conformal
