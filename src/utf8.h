// UTF-8 at the byte level, shared by every reader and message that handles text:
// the well-formedness rule (no overlong forms, no surrogates, nothing past
// U+10FFFF), decoding and encoding of single code points, and the few Unicode
// character operations parameter parsing needs. There is one definition of
// "well-formed" in the library, and it lives here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::utf8 {

// Decodes the sequence starting at `text[at]` into `code`; answers its length
// in bytes, or 0 when the bytes there are not a well-formed sequence (`code` is
// then unspecified). `at` must be inside `text`.
std::size_t decode(std::string_view text, std::size_t at, char32_t& code);

// True when all of `text` is well-formed UTF-8.
bool valid(std::string_view text);

// Describes the first malformed sequence of `text`, or nothing when it is
// well-formed: "invalid utf-8 sequence of 1 bytes from index 3" (a bad byte
// follows a valid prefix of that length) or "incomplete utf-8 byte sequence from
// index 7" (the text ends inside a sequence).
std::optional<std::string> error(std::string_view text);

// Appends the encoding of the scalar value `c` (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t c);

// The code points of `text`. A byte that does not start a well-formed sequence
// stands for itself as U+FFFD, so malformed input still compares sensibly.
std::vector<char32_t> code_points(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without white space (by the property above) at either end.
std::string_view trim(std::string_view text);

}  // namespace lorvane::utf8
