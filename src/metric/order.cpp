#include "metric/order.h"

#include <algorithm>
#include <bit>

namespace lorvane::metric {

std::vector<std::size_t> argsort_desc(std::span<const float> scores) {
  // Numbers compare by value (so -0 equals +0) and NaNs by their total-order key;
  // one integer key per score does both, with -0 mapped onto +0's key 0.
  std::vector<std::int32_t> keys(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) keys[i] = scores[i] == 0.0f ? 0 : total_order_key(scores[i]);
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  stable_sort(order, [&keys](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  return order;
}

std::vector<data::GroupRange> group_ranges(std::size_t n_rows, const data::GroupInfo* groups) {
  std::vector<data::GroupRange> ranges;
  const auto usable = [&](const std::vector<std::uint64_t>& offsets) {
    if (offsets.empty() || offsets.front() != 0 || offsets.back() != n_rows) return false;
    return std::is_sorted(offsets.begin(), offsets.end());
  };
  if (groups != nullptr && usable(groups->offsets)) {
    for (const data::GroupRange range : groups->iter_ranges())
      if (range.start < range.end) ranges.push_back(range);
  } else if (n_rows > 0) {
    ranges.push_back({0, n_rows});
  }
  return ranges;
}

}  // namespace lorvane::metric
