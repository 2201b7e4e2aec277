// Exact fixed-point sums of 32-bit floats.
//
// The GPU never adds floats: each column (gradient or Hessian) of a slice of
// gradient pairs is summarised by a `SumDomain`, every value is held as the
// integer x × 2^-low_exp, and the GPU adds integers. Within `exact_bounds`,
// every bin's integer sum times 2^low_exp is the exact sum of its values, so it
// equals any 64-bit float accumulation of them, whatever the order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "objective/grad_pair.h"

namespace lorvane::backend {

inline constexpr std::int32_t kNoLowExp = 2147483647;

struct SumDomain {
  float max_abs = 0.0f;           // largest |x| among finite values, 0 when none
  std::int32_t low_exp = kNoLowExp;  // smallest exponent of a lowest set bit; none: kNoLowExp
  bool finite = true;             // no infinity or NaN in the column

  // Summary of one column (0 gradient, 1 Hessian) of `pairs`, in parallel over
  // chunks of 4,096 pairs; the result does not depend on the split.
  static SumDomain of_slice(std::span<const objective::GradPair> pairs, int column);
  static SumDomain combine(const SumDomain& a, const SumDomain& b);

  bool operator==(const SumDomain&) const = default;
};

// The exponent e of the lowest set bit of a finite non-zero float (x is an odd
// integer times 2^e).
std::int32_t lowest_bit_exponent(float x);

// x × 2^-low_exp as a signed 64-bit integer, saturating (NaN gives 0); 0 for a
// column with no non-zero value.
std::int64_t to_fixed(float x, std::int32_t low_exp);
// The value an integer sum stands for: sum × 2^low_exp (0.0 for no exponent).
double from_fixed(std::int64_t sum, std::int32_t low_exp);

// Whether a node of `rows` rows split into `slices` row slices can be summed
// exactly on the GPU under the two columns' summaries.
bool exact_bounds(const SumDomain& grad, const SumDomain& hess, std::uint64_t rows, std::uint64_t slices);

}  // namespace lorvane::backend
