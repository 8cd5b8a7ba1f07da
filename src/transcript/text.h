// Internal: the byte-level text helpers the transcript code shares (UTF-8 walking, Unicode
// white space, trimming, field splitting, HTML character references, lower-casing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovira::transcript::text {

// Decodes the code point at s[i]; `len` receives its byte length. A malformed or truncated
// sequence is one byte long and decodes as U+FFFD, so every byte is covered once.
char32_t decode(std::string_view s, size_t i, size_t* len);

// The Unicode White_Space property.
bool isSpace(char32_t cp);

// Byte length of the white space that starts at s[i] (0 when s[i] starts no white space).
size_t spaceAt(std::string_view s, size_t i);

// Trims Unicode white space from both ends; `front` receives the bytes cut at the start.
std::string_view trim(std::string_view s, size_t* front = nullptr);

bool isBlank(std::string_view s);

// Maximal runs of non-white-space characters, in order.
std::vector<std::string_view> fields(std::string_view s);

// Calls f(field, code points of the field) for each field of `s`, in order.
template <class F>
void forEachField(std::string_view s, F&& f) {
  size_t i = 0, start = 0, points = 0;
  bool inField = false;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool space;
    if (b < 0x80) {
      space = b == ' ' || (b >= 0x09 && b <= 0x0D);
    } else {
      space = isSpace(decode(s, i, &len));
    }
    if (space) {
      if (inField) f(s.substr(start, i - start), points);
      inField = false;
    } else {
      if (!inField) {
        inField = true;
        start = i;
        points = 0;
      }
      ++points;
    }
    i += len;
  }
  if (inField) f(s.substr(start), points);
}

size_t countCodePoints(std::string_view s);

// Simple (one to one) lower-case mapping of one code point.
char32_t lowerCodePoint(char32_t cp);

// Simple (one to one) lower-case mapping, code point by code point.
std::string lower(std::string_view s);

// Appends `s` with HTML character references (named and numeric) decoded.
void appendDecoded(std::string& out, std::string_view s);

}  // namespace dovira::transcript::text
