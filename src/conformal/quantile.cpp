#include "conformal/quantile.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "total_order.h"

namespace lorvane::conformal {

namespace {

// ⌊product⌋ as a count, 0 for a negative product or NaN and the largest count
// beyond it.
std::size_t saturating_floor(double product) {
  if (!(product >= 1.0)) return 0;
  constexpr double limit = static_cast<double>(std::numeric_limits<std::size_t>::max());
  if (product >= limit) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(product);
}

}  // namespace

double conformal_quantile(std::span<double> scores, double alpha) {
  const std::size_t n = scores.size();
  const std::size_t k = saturating_floor(alpha * (static_cast<double>(n) + 1.0));
  if (k < 1 || n == 0) return std::numeric_limits<double>::infinity();
  // 0 < alpha < 1 keeps k <= n; the clamp only guards the position.
  const std::size_t position = n - std::min(k, n);
  const auto wanted = scores.begin() + static_cast<std::ptrdiff_t>(position);
  std::nth_element(scores.begin(), wanted, scores.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  return *wanted;
}

}  // namespace lorvane::conformal
