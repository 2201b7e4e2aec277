/*
 * Every validator writes its test as the negation of the accepted range, so NaN, which fails every
 * comparison, is refused along with out-of-range values.
 */
#include "check.h"

#include <cmath>

#include "error.h"
#include "text.h"

namespace lorvane::check {

void non_negative(std::string_view name, double x) {
  if (!(std::isfinite(x) && x >= 0.0))
    throw LorvaneError::invalid_parameter(name, format("must be >= 0, got {}", x));
}

void unit(std::string_view name, double x) {
  if (!(std::isfinite(x) && x >= 0.0 && x <= 1.0))
    throw LorvaneError::invalid_parameter(name, format("must be in [0, 1], got {}", x));
}

void narrows(std::string_view name, double x, bool positive) {
  // 2^-150: the largest double that rounds to a zero float (ties to even).
  constexpr double kSmallestNonZeroAfterRounding = 0x1p-150;
  const float narrowed = static_cast<float>(x);
  const bool finite = std::isfinite(narrowed);
  // A large value such as 1e39 narrows to infinity and is refused either way, while 1e-46 stays
  // finite but would become zero, so only `positive` refuses it.
  const bool ok = positive ? finite && x > kSmallestNonZeroAfterRounding : finite;
  if (!ok)
    throw LorvaneError::invalid_parameter(
        name, format("must stay {}finite in f32, got {}", positive ? "positive and " : "", x));
}

void strictly_positive(std::string_view name, double x) {
  if (!(std::isfinite(x) && x > 0.0))
    throw LorvaneError::invalid_parameter(name, format("must be > 0, got {}", x));
}

void open_unit(std::string_view name, double x) {
  // No finiteness test is needed: the upper bound already excludes infinity.
  if (!(x > 0.0 && x <= 1.0))
    throw LorvaneError::invalid_parameter(name, format("must be in (0, 1], got {}", x));
}

}  // namespace lorvane::check
