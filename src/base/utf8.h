// UTF-8 validation for untrusted text.
#pragma once

#include <string_view>

namespace dovira {

// Whole text valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. NUL bytes
// are valid UTF-8 (callers that refuse them check separately).
bool validUtf8(std::string_view s);

}  // namespace dovira
