// API keys in the system credential store, behind two narrow handles: `Secrets` writes (the
// settings and translation services), `AIReader` reads (the AI and DeepL clients). A key read
// is a `Secret` that hands out copies of its bytes only on request and prints as a redacted
// text, as does every handle here; keys never enter "config.json", a log line or an error.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/credentials/credentials.h"
#include "settings/errors.h"
#include "translate/contract.h"

namespace dovira::settings {

inline constexpr size_t kMaxSecretNameBytes = 256;
inline constexpr size_t kMaxSecretValueBytes = 2560;

// The names of the two AI providers' keys.
inline constexpr std::string_view kAnthropicKeyName = "ai.anthropic";
inline constexpr std::string_view kOpenAICompatibleKeyName = "ai.openai-compatible";

// What the program needs from the credential store: Delete, Get and Set by name.
using SecretBackend = credentials::Store;

// A copy of key bytes, overwritten with zeros when it goes away; prints as "[redacted]".
using KeyBytes = credentials::SecretBytes;

// A key read from the store. Immutable; copies share the bytes, which are overwritten with
// zeros when the last copy goes away.
class Secret {
 public:
  Secret() = default;
  // A fresh copy of the bytes on every call (empty for an empty Secret).
  KeyBytes BytesForAI() const;
  KeyBytes BytesForTranslation() const;
  bool empty() const { return !bytes_ || bytes_->empty(); }

 private:
  friend class AIReader;
  friend class TranslationReader;
  explicit Secret(KeyBytes&& bytes);
  std::shared_ptr<const KeyBytes> bytes_;
};
std::ostream& operator<<(std::ostream& os, const Secret&);

struct secretState;

// The writing handle of one DeepL profile's key. An empty handle answers every call with
// "settings.invalid_argument".
class TranslationSecrets {
 public:
  TranslationSecrets() = default;
  // An empty value deletes the key.
  Error Set(std::string_view value) const;
  Error Clear() const;
  Result<bool> Has() const;

 private:
  friend class Secrets;
  TranslationSecrets(std::shared_ptr<secretState> s, std::string name)
      : state_(std::move(s)), name_(std::move(name)) {}
  std::shared_ptr<secretState> state_;
  std::string name_;
};
std::ostream& operator<<(std::ostream& os, const TranslationSecrets&);

// The reading handle of one DeepL profile's key.
class TranslationReader {
 public:
  TranslationReader() = default;
  Result<Secret> Read() const;

 private:
  friend class AIReader;
  TranslationReader(std::shared_ptr<secretState> s, std::string name)
      : state_(std::move(s)), name_(std::move(name)) {}
  std::shared_ptr<secretState> state_;
  std::string name_;
};
std::ostream& operator<<(std::ostream& os, const TranslationReader&);

class Secrets {
 public:
  Secrets() = default;
  // Stores `value` under `name`; an empty value deletes. A name that is blank, over 256 bytes
  // or holds NUL, a value over 2,560 bytes or one holding a line break (keys travel in HTTP
  // headers) gives "settings.invalid_argument".
  Error Set(std::string_view name, std::string_view value) const;
  // Deleting a name that holds nothing succeeds.
  Error Delete(std::string_view name) const;
  // False without an error when nothing is stored under the name.
  Result<bool> Has(std::string_view name) const;
  // The key handle of a valid DeepL profile.
  Result<TranslationSecrets> ForTranslation(const translate::Profile& profile) const;

 private:
  friend std::pair<Secrets, class AIReader> NewSecrets(std::shared_ptr<SecretBackend>);
  explicit Secrets(std::shared_ptr<secretState> s) : state_(std::move(s)) {}
  std::shared_ptr<secretState> state_;
};
std::ostream& operator<<(std::ostream& os, const Secrets&);

class AIReader {
 public:
  AIReader() = default;
  // "settings.secret_not_found" when nothing is stored under the name.
  Result<Secret> ReadForAI(std::string_view name) const;
  Result<TranslationReader> ForTranslation(const translate::Profile& profile) const;

 private:
  friend std::pair<Secrets, AIReader> NewSecrets(std::shared_ptr<SecretBackend>);
  explicit AIReader(std::shared_ptr<secretState> s) : state_(std::move(s)) {}
  std::shared_ptr<secretState> state_;
};
std::ostream& operator<<(std::ostream& os, const AIReader&);

// One state (one lock serialising every call to the backend) shared by both handles.
std::pair<Secrets, AIReader> NewSecrets(std::shared_ptr<SecretBackend> backend);

// "translation.<id>.<64 hex digits>.api-key": the digest is SHA-256 of
// "dovira-translation-credential-v1\n<kind>\n<endpoint>", so the name follows the profile's id
// and plan but not its display name or revision. Only valid DeepL profiles have one.
Result<std::string> translationSecretName(const translate::Profile& profile);

}  // namespace dovira::settings
