/*
 * Refuses an identity that breaks the contract's rules, then hashes its parts as one JSON array,
 * so that equal parts give equal keys.
 */
#include "base/crypto.h"
#include "base/json.h"
#include "datapack/datapack.h"
#include "translate/contract.h"

namespace dovira::translate {

namespace {

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> CacheKey(const Identity& id) {
  // An Error converts to true when it holds a failure, so a bad profile ends here.
  if (ValidateProfile(id.Profile) || !datapack::ValidLanguage(id.SourceLang) ||
      !datapack::ValidLanguage(id.TargetLang) || !isLowerHex64(id.SourceHash) ||
      id.PromptVersion != kPromptVersion || !Text(id.Previous, 8192) || !Text(id.Next, 8192) ||
      id.Previous.size() + id.Next.size() > 8192 ||
      (!id.SendContext && (!id.Previous.empty() || !id.Next.empty()))) {
    return ErrInvalid;
  }
  // Order and types count: moving or dropping an element changes the hash. Profile.name is left
  // out, so renaming a profile keeps its key.
  json::Value key = json::Value::array({
      "dovira-translation-cache-v1", id.Profile.id, id.Profile.revision, id.Profile.kind,
      id.Profile.endpointPreset, id.Profile.endpoint, id.Profile.model, id.SourceLang,
      id.TargetLang, id.SourceHash, id.SendContext, id.Previous, id.Next, id.PromptVersion});
  auto bytes = json::write(key);
  if (!bytes) return ErrInvalid;
  return sha256Hex(*bytes);
}

}  // namespace dovira::translate
