/*
 * Decodes UTF-8 strictly, one sequence at a time, and builds both the splitting and the trimming
 * of text on that one decoder. The decoder moves the caller's position forward by at least one
 * byte on each call, which is what ends the loops around it. It must be called with a position
 * inside the text.
 */
#include "config/xgboost/utf8.h"

#include <cstddef>
#include <cstdint>

namespace lorvane::config::xgboost::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the sequence at `text[at]`, advancing `at` past it.
char32_t decode_at(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // `minimum` is the smallest code point that needs this length, used below to refuse overlong
    // forms.
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  if (at + length > text.size()) {
    ++at;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // Bytes C1 81 would give (1 << 6) | 1 = 0x41, below the minimum 0x80, so they are refused. Only
  // the lead byte is skipped, and 81 then yields a second U+FFFD.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += length;
  return c;
}

}  // namespace

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  // Each code point uses at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out.push_back(decode_at(text, at));
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  // Forward pass: skip leading white space, and remember where the last
  // non-white character ends.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = decode_at(text, at);
    if (!is_white_space(c)) {
      // `text.size()` marks that no character was found yet; a real start is always smaller.
      if (begin == text.size()) begin = start;
      end = at;
    }
  }
  // Reached for empty or all-white text, where `end` is still 0.
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace lorvane::config::xgboost::utf8
