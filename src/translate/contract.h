// The translation contract: profiles (a DeepL plan or a local Ollama model), the translation
// options kept in the settings, their checks, their strict JSON reading and the cache key.
// Every function here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace dovira::translate {

// A translation error: its text is a dotted "translation." code; errors with the same code
// mean the same thing wherever they were made (compare `code`, found with `as<CodeError>`).
class CodeError final : public ErrorNode {
 public:
  explicit CodeError(std::string c) : code(std::move(c)) {}
  std::string text() const override { return code; }
  std::string code;
};

// Every refusal of the contract.
inline const Error ErrInvalid = makeError<CodeError>("translation.invalid");

// The fixed translate URLs of DeepL's two plans.
inline constexpr std::string_view kDeepLFreeEndpoint = "https://api-free.deepl.com/v2/translate";
inline constexpr std::string_view kDeepLProEndpoint = "https://api.deepl.com/v2/translate";

inline constexpr size_t kMaxProfiles = 20;
inline constexpr int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1
inline constexpr int kPromptVersion = 1;

// One stored profile; JSON keys are the field names.
struct Profile {
  std::string id;
  int64_t revision = 0;
  std::string name;
  std::string kind;            // "deepl" or "ollama"
  std::string endpointPreset;  // "free" or "pro" for DeepL, empty for Ollama
  std::string endpoint;
  std::string model;  // empty for DeepL
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The "translation" object of the settings.
struct Options {
  std::string profileId;
  std::string targetLang = "zh-Hans";
  bool autoAfterCheck = false;
  bool sendContext = false;
  friend bool operator==(const Options&, const Options&) = default;
};

Options DefaultOptions();

// Everything one translation depends on; in memory only.
struct Identity {
  ::dovira::translate::Profile Profile;
  std::string SourceLang;
  std::string TargetLang;
  std::string SourceHash;  // 64 lower-case hex digits
  bool SendContext = false;
  std::string Previous;
  std::string Next;
  int PromptVersion = kPromptVersion;
};

// At most `max` bytes, valid UTF-8 and no NUL.
bool Text(std::string_view text, size_t max);

// True when nothing but Unicode white space is left of `s`.
bool isBlank(std::string_view s);

// 1 to 128 characters of ASCII letters, digits, ".", "_", ":", "/", "-", not starting with "-".
bool validModel(std::string_view model);

// 1 to 64 characters of ASCII letters, digits, "_" and "-".
bool validProfileID(std::string_view id);

Error CheckOptions(std::string_view profileId, std::string_view targetLang, bool autoAfterCheck,
                   bool sendContext);
Error ValidateProfile(const Profile& profile);
// `profiles` null stands for an absent list, which is refused.
Error ValidateConfig(std::string_view profileId, const std::vector<Profile>* profiles,
                     std::string_view targetLang, bool autoAfterCheck, bool sendContext);

// One member of a JSON object as written: its decoded name and its raw value text.
struct RawMember {
  std::string name;
  std::string_view raw;
};

// Splits `bytes` that hold exactly one JSON object (white space around it aside) into its
// members, in order, refusing syntax errors, a repeated name and anything after the object.
// The values are checked as JSON but kept as written. The error is ErrInvalid; callers with
// codes of their own map it.
Result<std::vector<RawMember>> ScanObject(std::string_view bytes);
// The same for one JSON array: its elements as written.
Result<std::vector<std::string_view>> ScanArray(std::string_view bytes);

// `ScanObject` restricted to `allowed` names, with null values refused: a map from name to raw
// value (absent names are missing).
Result<std::vector<RawMember>> StrictObject(std::string_view bytes,
                                            const std::vector<std::string_view>& allowed);

Result<Options> DecodeOptions(std::string_view bytes);
Result<std::vector<Profile>> DecodeProfiles(std::string_view bytes);

// The 64-hex-digit key of one translation in the engine's cache.
Result<std::string> CacheKey(const Identity& identity);

}  // namespace dovira::translate
