// The ordering of survival rows by time, shared by the Cox loss and the
// "cox-nloglik" metric.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace lorvane::objective::survival {

// Row indices by ascending |label| (the label's bits with the sign cleared, read
// as an unsigned integer: -0 equals +0, NaNs sort after +inf by their bits),
// stable, so rows of equal time keep ascending row order. Large inputs sort on
// the pool with the same result.
std::vector<std::size_t> abs_label_order(std::span<const float> labels);

}  // namespace lorvane::objective::survival
