/*
 * Checks that size arithmetic returns exact results and throws on overflow instead of wrapping.
 */
#include "checked.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "error.h"

namespace lorvane {
namespace {

TEST(Checked, ProductsAndSums) {
  EXPECT_EQ(checked_product("margins", {3, 4, 5}), 60u);
  // A zero factor makes the product 0, so even SIZE_MAX beside it is no overflow.
  EXPECT_EQ(checked_product("margins", {SIZE_MAX, 0}), 0u);
  try {
    checked_product("margins", {SIZE_MAX / 2, 3});
    FAIL();
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(std::string(e.what()).rfind("invalid margins: the size ", 0), 0u);
  }
  EXPECT_THROW(checked_sum("bins", SIZE_MAX, 1), LorvaneError);
  EXPECT_EQ(checked_sum("bins", 1, 2), 3u);
}

}  // namespace
}  // namespace lorvane
