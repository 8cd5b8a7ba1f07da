// The HTML named character references (the WHATWG list, the legacy names that also match
// without ";" included), shared by every component that decodes HTML text, and the escaping of
// text put into HTML, shared by every component that writes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovira::html {

struct NamedReference {
  std::string_view name;   // without the "&"; ends in ";" where the name has one
  std::string_view value;  // the replacement, UTF-8
};

// The longest name, ";" included ("CounterClockwiseContourIntegral;").
inline constexpr size_t kMaxNamedReferenceLength = 32;
// Every name that also matches without ";" is at most this long ("frac12", "middot").
inline constexpr size_t kMaxLegacyNamedReferenceLength = 6;

// The entry whose name is exactly `name`, or null.
const NamedReference* findNamedReference(std::string_view name);

// The longest name that `s` starts with (`s` begins right after the "&"), as the HTML
// tokenizer matches it, or null.
const NamedReference* longestNamedReference(std::string_view s);

// Appends `s` with & < > " ' replaced by references, safe in element text and quoted attributes.
void appendEscaped(std::string& out, std::string_view s);
std::string escaped(std::string_view s);

}  // namespace dovira::html
