// The few Unicode operations the parameter dictionary needs: splitting a UTF-8
// text into code points and trimming Unicode white space.
#pragma once

#include <string_view>
#include <vector>

namespace lorvane::config::xgboost::utf8 {

// The code points of `text`. A byte that does not start a well-formed sequence
// stands for itself as U+FFFD, so malformed input still compares sensibly.
std::vector<char32_t> code_points(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without white space (by the property above) at either end.
std::string_view trim(std::string_view text);

}  // namespace lorvane::config::xgboost::utf8
