// The message catalog: one JSON document of ICU MessageFormat patterns ("@@locale" names its
// locale, "@key" members describe a message for translators), formatted with named arguments
// and plurals. A catalog is immutable once built and safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace dovira::locales {

// A named argument of a message: "{name}" or "{count, plural, ...}".
struct Arg {
  std::string name;
  std::variant<int64_t, double, std::string> value;
};

class Catalog {
 public:
  // Builds the catalog of `locale` from its JSON text. Refused: text that is not one JSON
  // object, a repeated key, a "@@locale" other than `locale`, a message key that is not lower
  // camel case or whose value is not a text, a description that is not {"description": text}
  // or that names no message, and a pattern that ICU cannot compile.
  static Result<Catalog> Parse(std::string_view locale, std::string_view json);

  const std::string& locale() const { return locale_; }
  // The JSON text the catalog was built from (what the page is given).
  const std::string& source() const { return source_; }
  // Message keys in the order of the document.
  const std::vector<std::string>& keys() const { return order_; }
  bool has(std::string_view key) const { return messages_.find(key) != messages_.end(); }
  // The unformatted pattern of a message; empty when the key is unknown.
  std::string_view pattern(std::string_view key) const;

  // Formats a message in the catalog's locale. An unknown key, or arguments ICU refuses,
  // give an error. Arguments the pattern does not name are ignored; a named argument that is
  // not given stays as "{name}".
  Result<std::string> Format(std::string_view key, std::span<const Arg> args = {}) const;

 private:
  std::string locale_;
  std::string source_;
  std::vector<std::string> order_;
  std::map<std::string, std::string, std::less<>> messages_;
};

}  // namespace dovira::locales
