/*
 * Looks up HTML character references in a static table and escapes text for HTML. The prefix
 * search measures the run of letters and digits, then hands candidates from longest to shortest to
 * the exact lookup, so both rest on one binary search and return pointers into the table that
 * callers must not free.
 */
#include "base/html_entities.h"

#include <algorithm>
#include <iterator>

namespace dovira::html {
namespace {

// The binary search needs these entries sorted by name in byte order: upper case before lower
// case, and "amp" before "amp;".
constexpr NamedReference kTable[] = {
#include "base/html_entities_table.inc"
};

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

const NamedReference* findNamedReference(std::string_view name) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), name,
                             [](const NamedReference& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kTable) && it->name == name) return it;
  return nullptr;
}

const NamedReference* longestNamedReference(std::string_view s) {
  // Every name is letters and digits, some with a final ";": the only candidate with ";" is the
  // whole run of letters and digits, and shorter candidates are legacy names without one.
  size_t run = 0;
  while (run < s.size() && run < kMaxNamedReferenceLength && isAsciiAlnum(s[run])) ++run;
  if (run == 0) return nullptr;
  if (run < s.size() && s[run] == ';') {
    if (const NamedReference* e = findNamedReference(s.substr(0, run + 1))) return e;
  }
  // For "notit;" this tries "notit" and "noti" before finding "not"; going downwards is what makes
  // the first hit the longest.
  for (size_t len = std::min(run, kMaxLegacyNamedReferenceLength); len > 0; --len) {
    if (const NamedReference* e = findNamedReference(s.substr(0, len))) return e;
  }
  return nullptr;
}

void appendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      default: continue;
    }
    // Copies the plain stretch before this character in one go: "a<b" appends "a", then "&lt;",
    // and the "b" follows after the loop.
    out.append(s.substr(start, i - start));
    out.append(rep);
    start = i + 1;
  }
  out.append(s.substr(start));
}

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  appendEscaped(out, s);
  return out;
}

}  // namespace dovira::html
