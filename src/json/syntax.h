// Internal to the JSON reader: the texts of its syntax errors and the number
// token, shared by the token readers (reader.cpp) and the container readers
// (containers.cpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "error.h"
#include "json/reader.h"

namespace lorvane::json::syntax {

inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Errors that already name their place pass through enclosing containers.
inline bool positioned(const LorvaneError& error) {
  return error.kind() == ErrorKind::Json && error.first_number() != 0;
}

}  // namespace lorvane::json::syntax

namespace lorvane::json {

// A number token: integers that fit keep their kind; everything else (fractions,
// exponents, -0, integers beyond 64 bits) is a float converted on demand.
struct Reader::Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
  std::uint64_t unsigned_value;
  std::int64_t signed_value;
  const char* begin;
  const char* end;
};

}  // namespace lorvane::json
