// Text forming for messages.
//
// Numbers in messages follow one rule: integers in plain decimal; floats in the
// shortest decimal that reads back to the same value, positional (never an
// exponent), whole values without a fractional part, "-0", "NaN", "inf", "-inf".
// `format` fills each "{}" of a pattern with the next argument in that form.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace lorvane {

std::string format_f64(double value);
std::string format_f32(float value);
// `format_f32`, except that a whole value prints every digit of the integer it
// is: 2^32 reads "4294967296", where its shortest digits give "4294967300". For
// values that stand for integers (category ids), whose padded digits would name
// an integer the data does not hold.
std::string format_f32_exact_whole(float value);

namespace detail {

inline void append_text(std::string& out, std::string_view text) { out += text; }
inline void append_text(std::string& out, const char* text) { out += text; }
inline void append_text(std::string& out, const std::string& text) { out += text; }
inline void append_text(std::string& out, char c) { out += c; }
inline void append_text(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void append_text(std::string& out, double x) { out += format_f64(x); }
inline void append_text(std::string& out, float x) { out += format_f32(x); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append_text(std::string& out, T value) {
  out += std::to_string(value);
}

void append_pattern_piece(std::string& out, std::string_view& pattern);

}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  // Each step copies the pattern up to the next "{}" and then the argument.
  ((detail::append_pattern_piece(out, pattern), detail::append_text(out, args)), ...);
  out += pattern;
  return out;
}

}  // namespace lorvane
