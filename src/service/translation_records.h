// What the translation runtime and the `Translation` object share: the records exchanged with
// the page, the mapping of inner errors onto the public "translation." codes, and the two
// staleness checks of a request. A translation is only offered for a sentence the user has
// checked, and only while that sentence, its source and the selected profile are unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "translate/contract.h"
#include "translate/engine.h"

namespace dovira::service {

class Runtime;

// Segment, attempt, request and profile ids: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool translationID(std::string_view id);

struct TranslationProfileInput {
  std::string name, kind, endpointPreset, endpoint, model;
};

struct TranslationRequestInput {
  std::string segmentId, checkedAttemptId, sourceTextHash, targetLang, requestId;
};

struct TranslationResult {
  std::string requestId;
  std::string segmentId;
  std::string checkedAttemptId;
  std::string sourceTextHash;
  std::string profileId;
  int64_t profileRevision = 0;
  std::string text;
  std::string sourceLang;
  std::string targetLang;
  std::string providerIdentity;
  int64_t generatedAt = 0;
  bool cacheHit = false;
  friend bool operator==(const TranslationResult&, const TranslationResult&) = default;
};

struct TranslationCached {
  bool found = false;
  std::optional<TranslationResult> result;
};

struct TranslationFailure {
  std::string code, message;
};

struct TranslationJob {
  std::string requestId;
  std::string state;  // "queued", "running", "completed", "failed", "cancelled"
  std::optional<TranslationResult> result;
  std::optional<TranslationFailure> error;
};

struct TranslationStatus {
  bool configured = false;
  bool implemented = true;
  std::string reasonCode;
  std::optional<translate::Profile> profile;
  std::string targetLang;
  bool autoAfterCheck = false;
  bool sendContext = false;
  std::string cacheScope = "session";
};

struct TranslationTestResult {
  std::string profileId;
  int64_t profileRevision = 0;
  std::string code;
  int64_t checkedAt = 0;
};

// The page's argument objects. Absent members are empty; a member of the wrong type, or a
// value that is not an object, is "translation.invalid".
Result<TranslationProfileInput> decodeProfileInput(const json::Value& v);
// `TranslationQuery` is the same object without "requestId".
Result<TranslationRequestInput> decodeRequestInput(const json::Value& v);

json::Value toJSON(const translate::Profile& p);
json::Value toJSON(const TranslationResult& r);
json::Value toJSON(const TranslationCached& c);
json::Value toJSON(const TranslationJob& j);
json::Value toJSON(const TranslationStatus& s);
json::Value toJSON(const TranslationTestResult& t);

// "%s:%s:%d" of the profile's kind, id and revision.
std::string providerIdentity(const translate::Profile& p);

// The public coded error for an inner error: the credential store's states, a "translation."
// code of the public table (from the engine, the translators or a check), cancellation and
// deadline; anything else is "translation.failed". No error stays no error.
Error translationError(const Error& err);

// Builds the engine's input from what the page sent, under the domain mutex, only when the
// checked attempt, the segment, its source and the selected profile all agree. Errors are
// public coded errors.
Result<translate::Input> translationInput(Runtime& r, const Context& ctx, const std::string& segmentId,
                                          const std::string& attemptId, const std::string& hash,
                                          const std::string& targetLang, const std::string& requestId);

// Accepts a result only when it echoes `in` and `in` would still be built the same way now.
Result<TranslationResult> translationResult(Runtime& r, const Context& ctx, const translate::Input& in,
                                            const TranslationResult& result);

}  // namespace dovira::service
