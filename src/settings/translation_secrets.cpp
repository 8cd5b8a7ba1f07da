// The credential names of DeepL profiles; kept apart from secrets.cpp because of the hash.
#include "base/crypto.h"
#include "settings/secrets.h"

namespace dovira::settings {

// The SHA-256 covers a fixed prefix, the kind and the endpoint, so a profile moved to another
// endpoint gets another name and does not pick up the key stored for the old one.
Result<std::string> translationSecretName(const translate::Profile& profile) {
  if (translate::ValidateProfile(profile) || profile.kind != "deepl") return ErrInvalidArgument;
  // Stored names depend on these exact bytes, newlines included; changing them makes keys saved
  // earlier unreachable.
  std::string input = "dovira-translation-credential-v1\n";
  input += profile.kind;
  input += '\n';
  input += profile.endpoint;
  return "translation." + profile.id + "." + sha256Hex(input) + ".api-key";
}

Result<TranslationSecrets> Secrets::ForTranslation(const translate::Profile& profile) const {
  DV_ASSIGN_OR_RETURN(auto name, translationSecretName(profile));
  if (!state_) return ErrInvalidArgument;
  return TranslationSecrets(state_, std::move(name));
}

Result<TranslationReader> AIReader::ForTranslation(const translate::Profile& profile) const {
  DV_ASSIGN_OR_RETURN(auto name, translationSecretName(profile));
  if (!state_) return ErrInvalidArgument;
  return TranslationReader(state_, std::move(name));
}

}  // namespace dovira::settings
