/*
 * Builds the wording of typed reading errors from small parts: descriptions of the value that was
 * found and lists of the names that would have been accepted. The sentence builders put these
 * parts into fixed formats and hand the result to one helper, which makes a JSON error with line
 * and column 0. A positioned reader takes the message out of such an error and throws it again
 * with a place. Found strings are quoted with escapes, while names between backticks are inserted
 * unchanged. No state is kept, so calls may come in any order.
 */
#include "json/messages.h"

#include "json/value.h"
#include "text.h"
#include "utf8.h"

namespace lorvane::json {

namespace {

// Characters that quoting writes as escapes although they are not ASCII controls:
// the C1 controls, combining marks and the invisible format characters.
bool is_invisible(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

void append_code_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  out += '}';
}

LorvaneError unpositioned(std::string description) {
  return LorvaneError::json(std::move(description), 0, 0);
}

}  // namespace

std::string describe_unsigned(std::uint64_t value) { return format("integer `{}`", value); }
std::string describe_signed(std::int64_t value) { return format("integer `{}`", value); }
std::string describe_float(double value) { return "floating point `" + float_text(value) + "`"; }
std::string describe_bool(bool value) { return format("boolean `{}`", value); }
std::string describe_string(std::string_view text) { return "string " + json::quoted(text); }

// Goes byte by byte through ASCII and by whole code points elsewhere, so a multi-byte character is
// either copied complete or written as one escape.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_code_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = utf8::decode(text, i, code);
    if (length == 0) {
      // Not UTF-8: shown as the replacement character.
      out += "\xEF\xBF\xBD";
      // Advancing a single byte resumes decoding right after the bad one, so each undecodable byte
      // gives its own replacement character.
      ++i;
    } else {
      if (is_invisible(code)) {
        append_code_escape(out, code);
      } else {
        out.append(text, i, length);
      }
      i += length;
    }
  }
  out += '"';
  return out;
}

// An empty list gives an empty string, which would leave a sentence ending in "expected ";
// unknown_field and unknown_variant therefore test for it first.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  switch (names.size()) {
    case 0:
      return out;
    case 1:
      return format("`{}`", names[0]);
    case 2:
      return format("`{}` or `{}`", names[0], names[1]);
    default:
      out = "one of ";
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += ", ";
        out += '`';
        out += names[k];
        out += '`';
      }
      return out;
  }
}

// The plural follows the count: 1 gives "1 element", while 0 and 11 give "elements".
std::string with_elements(std::string_view expected, std::size_t count) {
  return format("{} with {} element{}", expected, count, count == 1 ? "" : "s");
}

LorvaneError invalid_type(std::string_view found, std::string_view expected) {
  return unpositioned(format("invalid type: {}, expected {}", found, expected));
}

LorvaneError invalid_value(std::string_view found, std::string_view expected) {
  return unpositioned(format("invalid value: {}, expected {}", found, expected));
}

LorvaneError invalid_length(std::size_t length, std::string_view expected) {
  return unpositioned(format("invalid length {}, expected {}", length, expected));
}

LorvaneError missing_field(std::string_view name) { return unpositioned(format("missing field `{}`", name)); }

LorvaneError duplicate_field(std::string_view name) {
  return unpositioned(format("duplicate field `{}`", name));
}

LorvaneError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return unpositioned(format("unknown field `{}`, there are no fields", name));
  return unpositioned(format("unknown field `{}`, expected {}", name, one_of(expected)));
}

LorvaneError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return unpositioned(format("unknown variant `{}`, there are no variants", name));
  return unpositioned(format("unknown variant `{}`, expected {}", name, one_of(expected)));
}

}  // namespace lorvane::json
