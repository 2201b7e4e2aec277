/*
 * Parses whole strings of decimal digits into 64-bit integers, giving nullopt for malformed or
 * out-of-range text. The signed parser strips a sign, then range-checks the magnitude from the
 * unsigned one.
 */
#include "integer_text.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace lorvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::uint64_t> parse_unsigned_digits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Refuses spaces, a minus and a second plus before conversion; overflow, as with 2^64, is caught
  // below.
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_signed_digits(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::optional<std::uint64_t> magnitude = parse_unsigned_digits(text);
  // The unsigned parser accepts a plus of its own, so "-+5" would otherwise pass.
  if (!magnitude || (!text.empty() && text.front() == '+')) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    if (*magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace lorvane
