#include "backend/exact_sum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "parallel.h"

namespace lorvane::backend {

namespace {

constexpr std::size_t kChunkPairs = 4096;
constexpr double kTwo53 = 9007199254740992.0;

// 2^e as a double, built from its exponent bits (e in the normal range) or as
// a subnormal; exact for every e the float summaries produce.
double power_of_two(std::int32_t e) { return std::ldexp(1.0, e); }

}  // namespace

std::int32_t lowest_bit_exponent(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  const std::uint32_t fraction = bits & 0x7FFFFFu;
  if (exponent == 0) return -149 + std::countr_zero(fraction);
  return static_cast<std::int32_t>(exponent) - 150 + std::countr_zero(fraction | 0x800000u);
}

SumDomain SumDomain::combine(const SumDomain& a, const SumDomain& b) {
  SumDomain out;
  out.max_abs = std::max(a.max_abs, b.max_abs);  // neither holds NaN: only finite values enter
  out.low_exp = std::min(a.low_exp, b.low_exp);
  out.finite = a.finite && b.finite;
  return out;
}

SumDomain SumDomain::of_slice(std::span<const objective::GradPair> pairs, int column) {
  const auto parts = parallel::map_chunks(pairs.size(), kChunkPairs, true, [&](std::size_t begin, std::size_t end) {
    SumDomain part;
    for (std::size_t i = begin; i < end; ++i) {
      const float x = column == 0 ? pairs[i].grad : pairs[i].hess;
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
      if ((bits & 0x7F800000u) == 0x7F800000u) {
        part.finite = false;
        continue;
      }
      if ((bits & 0x7FFFFFFFu) == 0) continue;
      part.max_abs = std::max(part.max_abs, std::fabs(x));
      part.low_exp = std::min(part.low_exp, lowest_bit_exponent(x));
    }
    return part;
  });
  SumDomain out;
  for (const SumDomain& part : parts) out = combine(out, part);
  return out;
}

std::int64_t to_fixed(float x, std::int32_t low_exp) {
  if (low_exp == kNoLowExp) return 0;
  const double scaled = static_cast<double>(x) * power_of_two(-low_exp);
  if (std::isnan(scaled)) return 0;
  // Saturate by hand: an out-of-range conversion is undefined behaviour.
  if (scaled >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

double from_fixed(std::int64_t sum, std::int32_t low_exp) {
  if (low_exp == kNoLowExp) return 0.0;
  return static_cast<double>(sum) * power_of_two(low_exp);
}

bool exact_bounds(const SumDomain& grad, const SumDomain& hess, std::uint64_t rows, std::uint64_t slices) {
  if (!grad.finite || !hess.finite) return false;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 53;
  const std::uint64_t per_slice = slices == 0 ? rows : rows / slices + (rows % slices != 0);
  for (const SumDomain* domain : {&grad, &hess}) {
    if (domain->low_exp == kNoLowExp) continue;
    // M = max_abs × 2^-low_exp is an integer; compared in doubles (exact up to
    // 2^53), then used as an integer.
    const double scaled = static_cast<double>(domain->max_abs) * power_of_two(-domain->low_exp);
    if (!(scaled <= kTwo53)) return false;
    const auto m = static_cast<std::uint64_t>(scaled);
    if (rows != 0 && m > kLimit / rows) return false;  // M × n <= 2^53 without overflow
    const std::uint64_t high = m / 65536 + (m % 65536 != 0);
    const std::uint64_t counter_limit = high >= (std::uint64_t{1} << 31) ? 0 : 2147483647 / high;
    if (per_slice > std::min<std::uint64_t>(65536, counter_limit)) return false;
  }
  return true;
}

}  // namespace lorvane::backend
