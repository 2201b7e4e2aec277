// The token half of the reader: white space, literals, numbers, strings, scalar
// reads and the positions of errors. Containers are read in containers.cpp.
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "json/messages.h"
#include "json/syntax.h"
#include "utf8.h"

namespace lorvane::json {

using namespace syntax;

namespace {

// Bytes that end the plain run of a string: the quote, the backslash and the
// control characters; bytes from 0x80 mark text that needs a UTF-8 check.
struct StringBytes {
  // One entry per byte value, so the scan in scan_string needs a single lookup per byte. Bytes
  // from 0x80 stay 0 and pass; scan_string notes them separately.
  unsigned char stop[256] = {};
  constexpr StringBytes() {
    for (int c = 0; c < 0x20; ++c) stop[c] = 1;
    stop[static_cast<unsigned char>('"')] = 1;
    stop[static_cast<unsigned char>('\\')] = 1;
  }
};
constexpr StringBytes kStringBytes;

// Returns -1 for a byte that is no hex digit; hex_escape relies on the sign to detect it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number token that no float can hold is too large (rather than too
// small): its leading significant digit stands left of the decimal point once
// the exponent is applied.
bool beyond_float_range(std::string_view token) {
  // The token must be a complete number as scan_number accepts it; the character accesses below
  // rely on that.
  std::size_t i = token.front() == '-' ? 1 : 0;
  long long magnitude = 0;  // decimal exponent of the leading significant digit, plus one
  bool significant = false;
  // Leading zeros do not count. "123.4" ends with magnitude 3, and "0.00123" with -2 after the
  // fraction loop has counted its two zeros.
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (significant) continue;
      if (token[i] != '0') {
        significant = true;
      } else {
        --magnitude;
      }
    }
  }
  // A zero stays zero whatever its exponent, as in "0e999".
  if (!significant) return false;
  long long exponent = 0;
  if (i < token.size()) {  // at 'e' or 'E'
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    // The cap keeps a very long exponent from overflowing: the product stays near 10^13 at most,
    // and the sign of the final sum is still right for realistic token lengths.
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  // "1e999" gives 1 + 999 = 1000, too large; "0.001e-400" gives -2 - 400 = -402, too small.
  return magnitude + exponent > 0;
}

// The float nearest to a number token's decimal text, or nothing when it is too
// large for T; a token too small for T gives a zero of its sign.
template <class T>
std::optional<T> float_from_text(const char* begin, const char* end) {
  T value = 0;
  const auto parsed = std::from_chars(begin, end, value);
  // from_chars reports too large and too small with the same code and leaves `value` unchanged, so
  // the token's text has to decide between them.
  if (parsed.ec == std::errc::result_out_of_range) {
    if (beyond_float_range(std::string_view(begin, static_cast<std::size_t>(end - begin)))) return std::nullopt;
    // "-1e-999" becomes -0.0, keeping its sign.
    return *begin == '-' ? -T(0) : T(0);
  }
  return value;
}

}  // namespace

// Keeps pointers into `text` without copying it, so the text must outlive the reader and the views
// that scan_string returns from it.
Reader::Reader(std::string_view text, NonFinite non_finite, RepeatedKey repeated) noexcept
    : begin_(text.data()),
      cursor_(text.data()),
      end_(text.data() + text.size()),
      non_finite_(non_finite),
      repeated_(repeated) {}

// Returns the next byte without consuming it, or -1 at the end. The unsigned cast keeps a byte
// 0xFF at 255, so it cannot be mistaken for the end.
int Reader::skip_white_space() {
  while (cursor_ != end_) {
    const char c = *cursor_;
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++cursor_;
  }
  return -1;
}

void Reader::fail_at(const char* at, std::string description) const {
  // Line and column are counted only on failure: the column is the number of
  // bytes read on the line, so it names the last byte consumed.
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin_, at, '\n'));
  const char* line_start = at;
  while (line_start != begin_ && line_start[-1] != '\n') --line_start;
  throw LorvaneError::json(std::move(description), line, static_cast<std::size_t>(at - line_start));
}

// For bytes already consumed: the position ends at the cursor.
void Reader::error(std::string description) const { fail_at(cursor_, std::move(description)); }

// For a byte that was looked at but not consumed: it is counted as if read. In "[1 2]" the cursor
// stands on the 2 at offset 3 and the column is 4. At the end of the text there is no such byte to
// add.
void Reader::peek_error(std::string description) const {
  fail_at(cursor_ == end_ ? end_ : cursor_ + 1, std::move(description));
}

// Throws a new error at the cursor. A JSON error gives its bare message, so no old position is
// repeated; other kinds give their full display text.
void Reader::reposition(const LorvaneError& error) const {
  fail_at(cursor_, error.kind() == ErrorKind::Json ? error.message() : error.display());
}

// To be called after the outermost value: anything but white space behind it is an error, as in "1
// 2".
void Reader::finish() {
  if (skip_white_space() != -1) peek_error(std::string(kTrailingCharacters));
}

// The caller has consumed the first letter. Each byte is consumed before it is compared, so the
// error falls after the wrong one. What follows the word is not examined here: in "nullx" the x is
// left for the next check.
void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (cursor_ == end_) error(std::string(kEofValue));
    if (*cursor_++ != expected) error(std::string(kExpectedIdent));
  }
}

// Expects the cursor on '-' or a digit. It checks the grammar and chooses a kind, but leaves
// floats unconverted: the token's bounds are kept so that the caller can convert the same text to
// double or float.
Reader::Number Reader::scan_number() {
  Number number{Number::Kind::Unsigned, 0, 0, cursor_, nullptr};
  const bool negative = *cursor_ == '-';
  if (negative) ++cursor_;
  if (cursor_ == end_) error(std::string(kEofValue));
  const char lead = *cursor_++;
  std::uint64_t significand = 0;
  bool is_float = false;
  if (lead == '0') {
    // A zero must stand alone before the point or exponent, so "01" is refused.
    if (cursor_ != end_ && is_digit(*cursor_)) peek_error(std::string(kInvalidNumber));
  } else if (is_digit(lead)) {
    significand = static_cast<std::uint64_t>(lead - '0');
    for (; cursor_ != end_ && is_digit(*cursor_); ++cursor_) {
      const auto digit = static_cast<std::uint64_t>(*cursor_ - '0');
      // Tests for overflow before multiplying. At 1844674407370955161 a further 5 gives exactly
      // the 64-bit maximum and is accepted, while a further 6 makes the number a float.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        is_float = true;  // too long for 64 bits: the integer is read as a float
      } else if (!is_float) {
        // After an overflow a smaller digit could pass the test above again; the is_float
        // condition keeps the significand frozen.
        significand = significand * 10 + digit;
      }
    }
  } else {
    error(std::string(kInvalidNumber));
  }
  if (cursor_ != end_ && *cursor_ == '.') {
    ++cursor_;
    is_float = true;
    if (cursor_ == end_) peek_error(std::string(kEofValue));
    // At least one digit must follow the point: "1.x" is refused, and "1." at the end of the text
    // is reported as an early end.
    if (!is_digit(*cursor_)) peek_error(std::string(kInvalidNumber));
    while (cursor_ != end_ && is_digit(*cursor_)) ++cursor_;
  }
  if (cursor_ != end_ && (*cursor_ == 'e' || *cursor_ == 'E')) {
    ++cursor_;
    is_float = true;
    if (cursor_ != end_ && (*cursor_ == '+' || *cursor_ == '-')) ++cursor_;
    if (cursor_ == end_) error(std::string(kEofValue));
    if (!is_digit(*cursor_++)) error(std::string(kInvalidNumber));
    while (cursor_ != end_ && is_digit(*cursor_)) ++cursor_;
  }
  number.end = cursor_;
  if (is_float) {
    number.kind = Number::Kind::Float;
  } else if (!negative) {
    number.unsigned_value = significand;
  } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // An integer has no negative zero, so -0 keeps its sign as a float. A significand of exactly
    // 2^63 is still allowed, since it is INT64_MIN.
    number.kind = Number::Kind::Float;  // -0 and integers below the signed range
  } else {
    number.kind = Number::Kind::Signed;
    // Negating in unsigned arithmetic avoids signed overflow: 5 becomes -5, and 2^63 converts to
    // INT64_MIN.
    number.signed_value = static_cast<std::int64_t>(0 - significand);
  }
  return number;
}

// Integers convert directly and may round above 2^53. Floats are read from the token text, and one
// too large for a double fails at the cursor.
double Reader::to_f64(const Number& number) const {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return static_cast<double>(number.unsigned_value);
    case Number::Kind::Signed:
      return static_cast<double>(number.signed_value);
    case Number::Kind::Float:
      break;
  }
  if (const auto value = float_from_text<double>(number.begin, number.end)) return *value;
  error(std::string(kNumberOutOfRange));
}

float Reader::to_f32(const Number& number) const {
  // Straight from the decimal text: going through a double would round twice.
  if (const auto value = float_from_text<float>(number.begin, number.end)) return *value;
  error(std::string(kNumberOutOfRange));
}

// A float too large for a double cannot be described: to_f64 throws, so the range error replaces
// the type error being built.
std::string Reader::describe_number(const Number& number) const {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return describe_unsigned(number.unsigned_value);
    case Number::Kind::Signed:
      return describe_signed(number.signed_value);
    case Number::Kind::Float:
      break;
  }
  return describe_float(to_f64(number));
}

// A view into scratch_ lasts until the next escaped string is read, so callers that keep the text
// must copy it.
std::string_view Reader::scan_string() {
  // The opening quote is consumed. Text without escapes is returned in place;
  // escaped text is assembled in the scratch buffer.
  bool copied = false;
  // Tracks raw input bytes only. Escapes append ASCII or encoded code points with surrogates ruled
  // out, so text that was otherwise ASCII needs no UTF-8 check.
  bool ascii = true;
  const char* start = cursor_;
  for (;;) {
    while (cursor_ != end_) {
      const auto c = static_cast<unsigned char>(*cursor_);
      if (kStringBytes.stop[c]) break;
      ascii &= c < 0x80;
      ++cursor_;
    }
    if (cursor_ == end_) error(std::string(kEofString));
    const char c = *cursor_;
    if (c == '"') {
      std::string_view text(start, static_cast<std::size_t>(cursor_ - start));
      ++cursor_;
      if (copied) {
        scratch_.append(text);
        text = scratch_;
      }
      // Checked on the assembled text once the closing quote is consumed, so the error is placed
      // after the string and not at the bad byte.
      if (!ascii && !utf8::valid(text)) error(std::string(kInvalidCodePoint));
      return text;
    }
    if (c == '\\') {
      // Cleared at the first escape only; later runs are added to what is there. For a\nb the run
      // "a" is copied, the newline appended, and the run "b" added at the closing quote.
      if (!copied) scratch_.clear();
      copied = true;
      scratch_.append(start, cursor_);
      ++cursor_;
      parse_escape();
      start = cursor_;
      continue;
    }
    ++cursor_;
    error(std::string(kControlCharacter));
  }
}

// Starts just after the backslash and appends the decoded character to scratch_. The escape letter
// is consumed first, so an unknown one is included in the error position.
void Reader::parse_escape() {
  if (cursor_ == end_) error(std::string(kEofString));
  switch (*cursor_++) {
    case '"': scratch_ += '"'; return;
    case '\\': scratch_ += '\\'; return;
    case '/': scratch_ += '/'; return;
    case 'b': scratch_ += '\b'; return;
    case 'f': scratch_ += '\f'; return;
    case 'n': scratch_ += '\n'; return;
    case 'r': scratch_ += '\r'; return;
    case 't': scratch_ += '\t'; return;
    case 'u': break;
    default: error(std::string(kInvalidEscape));
  }
  const char32_t first = hex_escape();
  // A trailing surrogate cannot come first; the test below then separates ordinary code points
  // from leading surrogates.
  if (first >= 0xDC00 && first <= 0xDFFF) error(std::string(kLoneSurrogate));
  if (first < 0xD800 || first > 0xDBFF) {
    utf8::append(scratch_, first);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (cursor_ == end_) error(std::string(kEofString));
    if (*cursor_++ != expected) error(std::string(kUnexpectedEndOfHexEscape));
  }
  const char32_t second = hex_escape();
  if (second < 0xDC00 || second > 0xDFFF) error(std::string(kLoneSurrogate));
  // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  utf8::append(scratch_, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
}

char32_t Reader::hex_escape() {
  // With fewer than four bytes left the string cannot be complete, so this is reported as an early
  // end, placed at the end of the text.
  if (end_ - cursor_ < 4) {
    cursor_ = end_;
    error(std::string(kEofString));
  }
  char32_t code = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(cursor_[k]);
    valid &= digit >= 0;
    // The mask keeps the -1 of a bad digit to four bits; the resulting code is discarded because
    // `valid` is then false.
    code = (code << 4) | static_cast<char32_t>(digit & 0xF);
  }
  cursor_ += 4;
  if (!valid) error(std::string(kInvalidEscape));
  return code;
}

// Does not return: it throws the type error, or the syntax error of a malformed scalar if one is
// met first. White space must have been skipped already.
void Reader::invalid_type_here(std::string_view expected) {
  // A scalar is read whole, so the position falls after it; an array or object
  // is not entered, so the position falls before it.
  std::string found;
  // The end of the text is mapped to 0, which has no case and so reaches the default.
  switch (cursor_ == end_ ? 0 : *cursor_) {
    case 'n':
      ++cursor_;
      parse_ident("ull");
      found = kNullFound;
      break;
    case 't':
      ++cursor_;
      parse_ident("rue");
      found = describe_bool(true);
      break;
    case 'f':
      ++cursor_;
      parse_ident("alse");
      found = describe_bool(false);
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      found = describe_number(scan_number());
      break;
    case '"':
      ++cursor_;
      found = describe_string(scan_string());
      break;
    case '[':
      found = kSequenceFound;
      break;
    case '{':
      found = kMapFound;
      break;
    default:
      peek_error(std::string(kExpectedValue));
  }
  error(invalid_type(found, expected).message());
}

// On false nothing but white space has been consumed, so the caller can go on to read the value. A
// word that starts with 'n' but is not null throws instead of giving false.
bool Reader::take_null() {
  if (skip_white_space() != 'n') return false;
  ++cursor_;
  parse_ident("ull");
  return true;
}

void Reader::read_unit() {
  const int c = skip_white_space();
  if (c == -1) peek_error(std::string(kEofValue));
  if (c != 'n') invalid_type_here("unit");
  ++cursor_;
  parse_ident("ull");
}

bool Reader::read_bool() {
  const int c = skip_white_space();
  if (c == -1) peek_error(std::string(kEofValue));
  if (c == 't') {
    ++cursor_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++cursor_;
    parse_ident("alse");
    return false;
  }
  invalid_type_here("a boolean");
}

// A negative or too large integer is an invalid value, while anything else is an invalid type.
// That includes 6.0, -0 and integers beyond 64 bits, which scan_number all classifies as floats.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const int c = skip_white_space();
  if (c == -1) peek_error(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) invalid_type_here(expected);
  const Number number = scan_number();
  switch (number.kind) {
    case Number::Kind::Unsigned:
      if (number.unsigned_value <= max) return number.unsigned_value;
      error(invalid_value(describe_unsigned(number.unsigned_value), expected).message());
    case Number::Kind::Signed:
      error(invalid_value(describe_signed(number.signed_value), expected).message());
    case Number::Kind::Float:
      break;
  }
  error(invalid_type(describe_float(to_f64(number)), expected).message());
}

// Expects min <= 0 <= max: non-negative numbers are compared with max alone and negative ones with
// min alone. For i32, -2147483648 is accepted and 2147483648 is an invalid value.
std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  const int c = skip_white_space();
  if (c == -1) peek_error(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) invalid_type_here(expected);
  const Number number = scan_number();
  switch (number.kind) {
    case Number::Kind::Unsigned:
      if (number.unsigned_value <= static_cast<std::uint64_t>(max)) {
        return static_cast<std::int64_t>(number.unsigned_value);
      }
      error(invalid_value(describe_unsigned(number.unsigned_value), expected).message());
    case Number::Kind::Signed:
      if (number.signed_value >= min) return number.signed_value;
      error(invalid_value(describe_signed(number.signed_value), expected).message());
    case Number::Kind::Float:
      break;
  }
  error(invalid_type(describe_float(to_f64(number)), expected).message());
}

std::uint64_t Reader::read_u64() { return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"); }

// Same range as read_u64; only the type name in the messages differs.
std::uint64_t Reader::read_usize() { return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "usize"); }

std::uint32_t Reader::read_u32() {
  // The range was checked against the 32-bit maximum, so the cast loses nothing.
  return static_cast<std::uint32_t>(read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::int32_t Reader::read_i32() {
  return static_cast<std::int32_t>(
      read_signed(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32"));
}

// Integers are accepted too: "6" reads as 6.0.
double Reader::read_f64() {
  const int c = skip_white_space();
  if (c == -1) peek_error(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) invalid_type_here("f64");
  return to_f64(scan_number());
}

// The range is that of float, so "1e39" fails here although read_f64 accepts it.
float Reader::read_f32() {
  const int c = skip_white_space();
  if (c == -1) peek_error(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) invalid_type_here("f32");
  return to_f32(scan_number());
}

// Returns the view of scan_string with its limited lifetime; read_string makes a copy that can be
// kept.
std::string_view Reader::read_str() {
  const int c = skip_white_space();
  if (c == -1) peek_error(std::string(kEofValue));
  if (c != '"') invalid_type_here("a string");
  ++cursor_;
  return scan_string();
}

std::string Reader::read_string() { return std::string(read_str()); }

}  // namespace lorvane::json
