/*
 * Turns decimal literals into floating-point values and prepares text for error messages. Parsing
 * checks the whole grammar by hand and only then lets std::from_chars convert, so the accepted
 * syntax does not depend on the library. The syntax pass also records the magnitude of the number,
 * which decides between infinity and zero when the conversion reports a range error.
 */
#include "model/foreign_text.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

namespace lorvane::model {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `text` is folded, so `word` must be given in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    // std::from_chars accepts no leading plus, so the sign comes off here and is applied to the
    // result at the end; "-0" therefore yields negative zero.
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) {
    return negative ? -std::numeric_limits<T>::quiet_NaN() : std::numeric_limits<T>::quiet_NaN();
  }
  // Syntax first; the conversion below then sees only what it reads in full.
  std::size_t at = 0;
  std::size_t integer_digits = 0;
  std::size_t fraction_digits = 0;
  long leading_exponent = 0;  // decimal position of the first non-zero digit
  bool seen_nonzero = false;
  while (at < body.size() && is_digit(body[at])) {
    if (seen_nonzero || body[at] != '0') {
      if (!seen_nonzero) seen_nonzero = true;
      // The count ends at 3 for 123.4, at 0 for 0.5 and at -2 for 0.005.
      ++leading_exponent;
    }
    ++integer_digits;
    ++at;
  }
  if (at < body.size() && body[at] == '.') {
    ++at;
    while (at < body.size() && is_digit(body[at])) {
      if (!seen_nonzero) {
        if (body[at] != '0') seen_nonzero = true;
        else --leading_exponent;
      }
      ++fraction_digits;
      ++at;
    }
  }
  if (integer_digits + fraction_digits == 0) return std::nullopt;
  long exponent = 0;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    bool exponent_negative = false;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) {
      exponent_negative = body[at] == '-';
      ++at;
    }
    const std::size_t first = at;
    while (at < body.size() && is_digit(body[at])) {
      // Growth stops at six digits, at most 999,999, so a long exponent cannot overflow; its
      // remaining digits are still consumed as syntax.
      if (exponent < 100000) exponent = exponent * 10 + (body[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (at != body.size()) return std::nullopt;

  T value{};
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // For a double, 1e400 gives 1 + 400 = 401 and becomes infinity, while 1e-400 gives 1 - 400 =
  // -399 and becomes zero.
  if (result.ec == std::errc::result_out_of_range) {
    // Past the range on one side: the magnitude tells which.
    value = seen_nonzero && leading_exponent + exponent > 0 ? std::numeric_limits<T>::infinity() : T(0);
  } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<double> parse_decimal_f64(std::string_view text) { return parse_decimal<double>(text); }
std::optional<float> parse_decimal_f32(std::string_view text) { return parse_decimal<float>(text); }

std::string_view excerpt(std::string_view text) {
  constexpr std::size_t kLimit = 64;
  if (text.size() <= kLimit) return text;
  // `text[cut]` is the first byte dropped. With a three-byte character at offsets 63 to 65 the cut
  // moves back from 64 to 63, leaving out the whole character.
  std::size_t cut = kLimit;
  // A continuation byte (10xxxxxx) is not the first byte of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

const std::string& nested_text(const LorvaneError& error) {
  return error.kind() == ErrorKind::BadModelFormat ? error.message() : error.display();
}

}  // namespace lorvane::model
