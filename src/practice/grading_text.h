// Small text helpers of the grading code: strict UTF-8 checks and decoding, lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace dovira::practice {

// The code points of well-formed UTF-8 text; a byte that starts no valid sequence gives U+FFFD.
void decodeCodePoints(std::string_view text, std::u32string& out);
size_t countCodePoints(std::string_view text);

// The first code point of the text as its UTF-8 bytes; empty for an empty text.
std::string_view firstCodePoint(std::string_view text);

// Simple lower-case mapping of every code point (ASCII fast path).
std::string lowerCase(std::string_view text);

// The words joined with the separator between them.
std::string joinWords(const std::vector<std::string>& words, std::string_view sep);

}  // namespace dovira::practice
