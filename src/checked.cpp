/*
 * Sizes are combined with overflow-detecting builtins, and the first overflow throws an error that
 * spells out the operands.
 */
#include "checked.h"

#include <string>

#include "error.h"
#include "text.h"

namespace lorvane {

namespace {

[[noreturn]] void refuse(std::string_view what, std::initializer_list<std::size_t> factors, const char* op) {
  std::string shown;
  for (std::size_t f : factors) {
    if (!shown.empty()) shown += op;
    shown += std::to_string(f);
  }
  throw LorvaneError::invalid_data(what, format("the size {} overflows the address space", shown));
}

}  // namespace

std::size_t checked_product(std::string_view what, std::initializer_list<std::size_t> factors) {
  // An empty list gives 1. Factors multiply left to right, so a zero placed after an overflow does
  // not rescue the product, while a leading zero makes it 0.
  std::size_t product = 1;
  for (std::size_t f : factors)
    if (__builtin_mul_overflow(product, f, &product)) refuse(what, factors, " x ");
  return product;
}

std::size_t checked_sum(std::string_view what, std::size_t a, std::size_t b) {
  std::size_t sum;
  if (__builtin_add_overflow(a, b, &sum)) refuse(what, {a, b}, " + ");
  return sum;
}

}  // namespace lorvane
