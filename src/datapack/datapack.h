// Checks shared by the data-pack format and its users: language tags and the three-part version
// numbers of packs and of the application. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dovira::datapack {

// A datapack error: its text is a dotted "dict." code, and errors with the same code mean the
// same thing wherever they were made (compare `code`, found with `as<CodeError>`).
class CodeError final : public ErrorNode {
 public:
  explicit CodeError(std::string c) : code(std::move(c)) {}
  std::string text() const override { return code; }
  std::string code;
};

inline const Error ErrVersion = makeError<CodeError>("dict.version");

// True when `code` is the code of a datapack error in the chain of `err`.
bool hasCode(const Error& err, std::string_view code);

// A language tag: shorter than 64 bytes, a lower-case primary subtag of 2 or 3 letters, then
// any number of "-" and 2 to 8 ASCII letters or digits ("en", "zh-Hans", "pt-BR").
bool ValidLanguage(std::string_view tag);

// A version: exactly three "."-separated decimal parts, no leading zero unless the part is
// "0", each at most 2,147,483,647. Anything else is "dict.version".
Result<std::array<int32_t, 3>> versionParts(std::string_view version);

// -1, 0 or 1 as `a` is lower than, equal to or higher than `b`, part by part from the left;
// "dict.version" when either is malformed.
Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace dovira::datapack
