#include "text.h"

#include <charconv>
#include <cmath>

#include "error.h"

namespace lorvane {

namespace {

template <class T>
std::string format_float(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits come from the scientific form ("d.ddde±x");
  // they are then laid out positionally, padding with zeros as needed.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  LORVANE_ENSURE(result.ec == std::errc(), "float did not fit the print buffer");
  std::string_view text(buffer, result.ptr - buffer);

  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // The value is 0.digits × 10^(exponent + 1): `point` digits stand before the point.
  const long point = exponent + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string format_f64(double value) { return format_float(value); }
std::string format_f32(float value) { return format_float(value); }

std::string format_f32_exact_whole(float value) {
  if (!std::isfinite(value) || value != std::trunc(value)) return format_float(value);
  // Fixed with no fractional digits prints the exact value; a float's integer
  // part has at most 39 digits.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
  LORVANE_ENSURE(result.ec == std::errc(), "float did not fit the print buffer");
  return std::string(buffer, result.ptr);
}

namespace detail {

void append_pattern_piece(std::string& out, std::string_view& pattern) {
  auto hole = pattern.find("{}");
  LORVANE_ENSURE(hole != std::string_view::npos, "format pattern has fewer holes than arguments");
  out += pattern.substr(0, hole);
  pattern.remove_prefix(hole + 2);
}

}  // namespace detail

}  // namespace lorvane
