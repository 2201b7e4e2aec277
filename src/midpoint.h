// The midpoint of two doubles without overflow: (a + b) × 0.5 while both
// magnitudes are at most half the largest finite double (the rounding every
// caller's results were fixed with), else 0.5 × a + 0.5 × b.
#pragma once

#include <cmath>

namespace lorvane {

inline double midpoint(double a, double b) {
  constexpr double kHalfMax = 8.988465674311579e307;
  if (std::fabs(a) <= kHalfMax && std::fabs(b) <= kHalfMax) return (a + b) * 0.5;
  return 0.5 * a + 0.5 * b;
}

}  // namespace lorvane
