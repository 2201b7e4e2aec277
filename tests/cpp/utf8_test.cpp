#include "utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvane {
namespace {

TEST(Utf8, DescribesTheFirstProblem) {
  EXPECT_EQ(utf8::error("plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::nullopt);
  EXPECT_EQ(utf8::error("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8::error("\xE2\x82"), "incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(utf8::error("x\xE2\x82z"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(utf8::error("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // a surrogate
  EXPECT_EQ(utf8::error("\xC0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");      // overlong
  EXPECT_EQ(utf8::error("\xF4\x90\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // past U+10FFFF
}

// The validator, the decoder and the encoder must agree on one rule: every
// sequence the decoder accepts re-encodes to the same bytes, and a text is valid
// exactly when the decoder walks through it.
TEST(Utf8, DecoderValidatorAndEncoderAgree) {
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                       0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> texts = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& prefix : texts)
      if (prefix.size() + 1 == static_cast<std::size_t>(length))
        for (unsigned char b : interesting) longer.push_back(prefix + static_cast<char>(b));
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const std::string& text : texts) {
    bool walks = true;
    for (std::size_t at = 0; at < text.size();) {
      char32_t code = 0;
      const std::size_t length = utf8::decode(text, at, code);
      if (length == 0) {
        walks = false;
        break;
      }
      std::string again;
      utf8::append(again, code);
      EXPECT_EQ(again, text.substr(at, length));
      at += length;
    }
    EXPECT_EQ(utf8::valid(text), walks);
    EXPECT_EQ(utf8::error(text).has_value(), !walks);
  }
}

TEST(Utf8, CodePointsAndTrimming) {
  EXPECT_EQ(utf8::code_points("a\xC3\xA9\xFF"), (std::vector<char32_t>{U'a', 0xE9, 0xFFFD}));
  EXPECT_EQ(utf8::trim("\xE3\x80\x80 eta\xC2\xA0\t"), "eta");  // ideographic and no-break spaces
  EXPECT_EQ(utf8::trim(" \xFF "), "\xFF");                      // a stray byte is not white space
  EXPECT_EQ(utf8::trim(" \xE2\x80\x83 "), "");
}

}  // namespace
}  // namespace lorvane
