// Checked size arithmetic for everything that sizes an allocation. An impossible
// size is refused as `InvalidData` naming what was being sized, never wrapped.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace lorvane {

// a × b × ..., or `InvalidData` (what) when the product passes SIZE_MAX.
std::size_t checked_product(std::string_view what, std::initializer_list<std::size_t> factors);
// a + b, or `InvalidData` (what) on overflow.
std::size_t checked_sum(std::string_view what, std::size_t a, std::size_t b);

}  // namespace lorvane
