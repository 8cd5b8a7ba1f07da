// UTF-8 validation for untrusted text, and encoding of one code point.
#pragma once

#include <string>
#include <string_view>

namespace dovira {

// Whole text valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. NUL bytes
// are valid UTF-8 (callers that refuse them check separately).
bool validUtf8(std::string_view s);

// The code point of the UTF-8 sequence that starts at `s[i]` (`i` < size), its length in `*len`.
// An invalid or cut-short sequence (overlong, surrogate, above U+10FFFF, a stray continuation
// byte) is one byte long and decodes as U+FFFD, so a walk covers every byte once.
char32_t decodeUtf8(std::string_view s, size_t i, size_t* len);

// Appends the UTF-8 form of `cp`, which must be a Unicode scalar value.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace dovira
