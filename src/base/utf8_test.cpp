#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace dovira {
namespace {

// Each malformed form is one byte of U+FFFD, so a walk covers every byte once and a good
// character after it is read whole.
TEST(DecodeUtf8, GoodAndMalformedSequences) {
  struct Case {
    const char* name;
    std::string text;
    char32_t cp;
    size_t len;
  };
  const Case cases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2},
      {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"overlong two", "\xC0\x80", 0xFFFD, 1},
      {"overlong three", "\xE0\x80\x80", 0xFFFD, 1},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1},
      {"lead F5", "\xF5\x80\x80\x80", 0xFFFD, 1},
      {"stray continuation", "\x80" "a", 0xFFFD, 1},
      {"cut short", "\xE2\x82", 0xFFFD, 1},
      {"broken by ascii", "\xE2" "ab", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    size_t len = 0;
    EXPECT_EQ(decodeUtf8(c.text, 0, &len), c.cp) << c.name;
    EXPECT_EQ(len, c.len) << c.name;
  }
  // Decoding and encoding again gives the same bytes for valid text.
  const std::string text = "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  std::string again;
  for (size_t i = 0, len = 0; i < text.size(); i += len) appendUtf8(again, decodeUtf8(text, i, &len));
  EXPECT_EQ(again, text);
}

}  // namespace
}  // namespace dovira
