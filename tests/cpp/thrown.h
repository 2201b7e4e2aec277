// Test helpers shared by the suites that check exact error texts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "error.h"

namespace lorvane {

// The display text of the `LorvaneError` that `action` throws, or `if_none`
// when it throws nothing; with `kind`, also checks the error is of that kind.
inline std::string thrown_text(const std::function<void()>& action, std::string_view if_none = "",
                               std::optional<ErrorKind> kind = std::nullopt) {
  try {
    action();
  } catch (const LorvaneError& error) {
    if (kind) {
      EXPECT_EQ(error.kind(), *kind);
    }
    return error.display();
  }
  return std::string(if_none);
}

// The display text of the error of `kind` that `action` throws; "no error" when
// it throws nothing.
inline std::string thrown_display(ErrorKind kind, const std::function<void()>& action) {
  return thrown_text(action, "no error", kind);
}

}  // namespace lorvane
