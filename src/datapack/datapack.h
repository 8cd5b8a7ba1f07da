// The data-pack format's shared vocabulary: its error codes, the identifier pattern, language
// tags and the three-part version numbers of packs and of the application. Pure functions,
// safe from any thread. The manifest, identity and archive checks have headers of their own.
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
// The codes of the format's own checks.
inline const Error ErrCancelled = makeError<CodeError>("dict.cancelled");
inline const Error ErrLimit = makeError<CodeError>("dict.limit");
inline const Error ErrPath = makeError<CodeError>("dict.path");
inline const Error ErrManifest = makeError<CodeError>("dict.manifest");
inline const Error ErrChecksum = makeError<CodeError>("dict.checksum");
inline const Error ErrIO = makeError<CodeError>("dict.io");
inline const Error ErrSignature = makeError<CodeError>("dict.signature");
inline const Error ErrInvalid = makeError<CodeError>("dict.invalid");
inline const Error ErrSchema = makeError<CodeError>("dict.schema");
inline const Error ErrUnsupportedType = makeError<CodeError>("dict.unsupported_type");
inline const Error ErrPermission = makeError<CodeError>("dict.permission");
inline const Error ErrUnsupportedFormat = makeError<CodeError>("dict.unsupported_format");
inline const Error ErrUnsupportedEncryption = makeError<CodeError>("dict.unsupported_encryption");
inline const Error ErrUnsupportedCompression = makeError<CodeError>("dict.unsupported_compression");
inline const Error ErrConflict = makeError<CodeError>("dict.conflict");
// Codes the dictionary installer raises with the same type.
inline const Error ErrBusy = makeError<CodeError>("dict.busy");
inline const Error ErrNotFound = makeError<CodeError>("dict.not_found");
inline const Error ErrReimportRequired = makeError<CodeError>("dict.reimport_required");
inline const Error ErrSelectionExpired = makeError<CodeError>("dict.selection_expired");
inline const Error ErrTimedOut = makeError<CodeError>("dict.timed_out");
inline const Error ErrUnavailable = makeError<CodeError>("dict.unavailable");
inline const Error ErrUnsupportedEncoding = makeError<CodeError>("dict.unsupported_encoding");

// The identifier pattern of package ids, publisher ids, key ids and package prefixes:
// ^[a-z0-9][a-z0-9._-]{0,127}$.
bool validIdentifier(std::string_view s);

// 64 lower-case hexadecimal digits.
bool lowerHex64(std::string_view s);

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
