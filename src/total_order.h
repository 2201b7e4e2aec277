// Integer keys for the IEEE 754 total order of floating-point values:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. Comparing keys sorts NaNs
// and signed zeros deterministically, where comparing the values would not.
#pragma once

#include <bit>
#include <cstdint>

namespace lorvane {

// Negative values keep their sign bit and flip the rest (a larger magnitude
// gives a smaller key); non-negative values are their own bits.
inline std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace lorvane
