// UTF-8 validation for untrusted text, and encoding of one code point.
#pragma once

#include <string>
#include <string_view>

namespace dovira {

// Whole text valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. NUL bytes
// are valid UTF-8 (callers that refuse them check separately).
bool validUtf8(std::string_view s);

// Appends the UTF-8 form of `cp`, which must be a Unicode scalar value.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace dovira
