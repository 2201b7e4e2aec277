/*
 * Ranks row indices by one integer key per label, built before the sort, so that the comparison
 * stays a strict weak order even when labels contain NaN, which a float comparison would not.
 */
#include "objective/survival/order.h"

#include <bit>
#include <cstdint>

#include "data/sort.h"

namespace lorvane::objective::survival {

std::vector<std::size_t> abs_label_order(std::span<const float> labels) {
  std::vector<std::uint32_t> keys(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) keys[i] = std::bit_cast<std::uint32_t>(labels[i]) & 0x7FFFFFFFu;
  std::vector<std::size_t> order(labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  data::stable_sort(order, [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

}  // namespace lorvane::objective::survival
