#include "utf8.h"

#include "text.h"

namespace lorvane::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// What a byte from 0x80 up allows as a lead: the sequence width (0 when it
// cannot start a sequence) and the range its second byte must lie in. Narrowing
// that range is what excludes overlong forms, surrogates and code points past
// U+10FFFF; the later bytes are plain continuation bytes.
struct Lead {
  std::size_t width = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char lead) {
  Lead out;
  if (lead >= 0xC2 && lead <= 0xDF) {
    out.width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    out.width = 3;
    if (lead == 0xE0) out.low = 0xA0;
    if (lead == 0xED) out.high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    out.width = 4;
    if (lead == 0xF0) out.low = 0x90;
    if (lead == 0xF4) out.high = 0x8F;
  }
  return out;
}

// The first malformed sequence: where it starts, how many of its bytes are a
// valid prefix, and whether the text ended inside it.
struct Problem {
  std::size_t index = 0;
  std::size_t valid_prefix = 1;
  bool incomplete = false;
};

std::optional<Problem> first_problem(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = lead_of(bytes[i]);
    if (lead.width == 0) return Problem{i, 1, false};
    for (std::size_t good = 1; good < lead.width; ++good) {
      if (i + good >= n) return Problem{i, good, true};
      const unsigned char c = bytes[i + good];
      const bool ok = good == 1 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return Problem{i, good, false};
    }
    i += lead.width;
  }
  return std::nullopt;
}

}  // namespace

std::size_t decode(std::string_view text, std::size_t at, char32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(at);
  if (first < 0x80) {
    code = first;
    return 1;
  }
  const Lead lead = lead_of(first);
  if (lead.width == 0 || at + lead.width > text.size()) return 0;
  const unsigned char second = byte(at + 1);
  if (second < lead.low || second > lead.high) return 0;
  code = first & (0xFF >> (lead.width + 1));
  for (std::size_t k = 1; k < lead.width; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + k) & 0x3F);
  }
  return lead.width;
}

bool valid(std::string_view text) { return !first_problem(text).has_value(); }

std::optional<std::string> error(std::string_view text) {
  const std::optional<Problem> problem = first_problem(text);
  if (!problem) return std::nullopt;
  if (problem->incomplete) return format("incomplete utf-8 byte sequence from index {}", problem->index);
  return format("invalid utf-8 sequence of {} bytes from index {}", problem->valid_prefix, problem->index);
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = decode(text, at, c);
    out.push_back(length == 0 ? kReplacement : c);
    at += length == 0 ? 1 : length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  // One forward pass: skip leading white space, and remember where the last
  // non-white character ends.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = decode(text, at, c);
    const std::size_t next = at + (length == 0 ? 1 : length);
    if (length == 0 || !is_white_space(c)) {
      if (begin == text.size()) begin = at;
      end = next;
    }
    at = next;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace lorvane::utf8
