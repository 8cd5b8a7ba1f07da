/*
 * Decodes, counts, lower-cases and joins UTF-8 text. sequenceLength alone decides whether a
 * sequence is well formed, and decodeAt may only be given a nonzero length that it returned. Where
 * it returns 0, callers step over a single byte, so their loops keep advancing and countCodePoints
 * agrees with the length of what decodeCodePoints produces.
 */
#include "base/utf8.h"
#include "practice/grading_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace dovira::practice {

namespace {

// Length of the well-formed sequence at i, or 0.
size_t sequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = b(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    // The bounds test comes first, so a sequence cut off by the end of the text fails without
    // reading past it.
    return k < left && b(i + k) >= lo && b(i + k) <= hi;
  };
  if (b0 < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
    // surrogate.
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would exceed
    // U+10FFFF.
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

char32_t decodeAt(std::string_view s, size_t i, size_t len) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      // For C3 89 this is (3 << 6) | 9 = C9, the letter É.
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}


}  // namespace


void decodeCodePoints(std::string_view text, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequenceLength(text, i);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(decodeAt(text, i, n));
      i += n;
    }
  }
}

size_t countCodePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const size_t n = sequenceLength(text, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string_view firstCodePoint(std::string_view text) {
  if (text.empty()) return text;
  const size_t n = sequenceLength(text, 0);
  // The result is a view into text, so it must not outlive the text's storage.
  return text.substr(0, n == 0 ? 1 : n);
}

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = sequenceLength(text, i);
    if (n == 0) {
      // A malformed byte grows to the three bytes of U+FFFD, so offsets into the input do not hold
      // for the output.
      appendUtf8(out, 0xFFFD);
      ++i;
      continue;
    }
    appendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(decodeAt(text, i, n)))));
    i += n;
  }
  return out;
}

std::string joinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace dovira::practice
