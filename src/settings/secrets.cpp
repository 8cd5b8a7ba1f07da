#include "settings/secrets.h"

#include <mutex>

namespace dovira::settings {

struct secretState {
  std::mutex mu;
  std::shared_ptr<SecretBackend> backend;
};

namespace {

Error checkName(std::string_view name) {
  if (translate::isBlank(name) || name.size() > kMaxSecretNameBytes ||
      name.find('\0') != std::string_view::npos) {
    return ErrInvalidArgument;
  }
  return {};
}

Error checkValue(std::string_view value) {
  if (value.size() > kMaxSecretValueBytes) return ErrInvalidArgument;
  // Keys are sent in HTTP headers, where a line break would start a header of its own.
  if (value.find_first_of("\r\n") != std::string_view::npos) return ErrInvalidArgument;
  return {};
}

// The backend's error as one of the settings codes; nothing of the cause's text is kept.
Error secretError(const Error& err) {
  if (!err) return {};
  if (is(err, credentials::ErrNotFound)) return ErrSecretNotFound;
  if (is(err, credentials::ErrUnsupported)) return ErrSecretUnsupported;
  if (is(err, credentials::ErrPromptDismissed)) return ErrSecretDismissed;
  return ErrSecretStore;
}

// The operations shared by the handles; names and values are checked by the callers. A state
// made without a backend behaves as a system without a credential store.

Error deleteSecret(secretState& st, std::string_view name) {
  std::lock_guard lock(st.mu);
  if (!st.backend) return ErrSecretUnsupported;
  Error err = st.backend->Delete(name);
  if (is(err, credentials::ErrNotFound)) return {};
  return secretError(err);
}

Error setSecret(secretState& st, std::string_view name, std::string_view value) {
  if (value.empty()) return deleteSecret(st, name);
  std::lock_guard lock(st.mu);
  if (!st.backend) return ErrSecretUnsupported;
  // The backend sees a copy of our own, overwritten with zeros as soon as the call returns.
  KeyBytes copy(value);
  Error err = st.backend->Set(name, copy.view());
  copy.wipe();
  return secretError(err);
}

Result<bool> hasSecret(secretState& st, std::string_view name) {
  std::lock_guard lock(st.mu);
  if (!st.backend) return ErrSecretUnsupported;
  auto got = st.backend->Get(name);
  if (got) return true;  // the bytes are zeroed as `got` goes
  if (is(got.error(), credentials::ErrNotFound)) return false;
  return secretError(got.error());
}

Result<KeyBytes> readSecret(secretState& st, std::string_view name) {
  std::lock_guard lock(st.mu);
  if (!st.backend) return ErrSecretUnsupported;
  auto got = st.backend->Get(name);
  if (!got) return secretError(got.error());
  return std::move(*got);
}

}  // namespace

// ---- Secret ---------------------------------------------------------------------------------

Secret::Secret(KeyBytes&& bytes) : bytes_(std::make_shared<const KeyBytes>(std::move(bytes))) {}

KeyBytes Secret::BytesForAI() const { return bytes_ ? KeyBytes(bytes_->view()) : KeyBytes(); }
KeyBytes Secret::BytesForTranslation() const { return BytesForAI(); }

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << "settings.Secret[redacted]"; }
std::ostream& operator<<(std::ostream& os, const Secrets&) { return os << "settings.Secrets[redacted]"; }
std::ostream& operator<<(std::ostream& os, const AIReader&) { return os << "settings.AIReader[redacted]"; }
std::ostream& operator<<(std::ostream& os, const TranslationSecrets&) {
  return os << "settings.TranslationSecrets[redacted]";
}
std::ostream& operator<<(std::ostream& os, const TranslationReader&) {
  return os << "settings.TranslationReader[redacted]";
}

// ---- Secrets and AIReader -------------------------------------------------------------------

std::pair<Secrets, AIReader> NewSecrets(std::shared_ptr<SecretBackend> backend) {
  auto st = std::make_shared<secretState>();
  st->backend = std::move(backend);
  return {Secrets(st), AIReader(st)};
}

Error Secrets::Set(std::string_view name, std::string_view value) const {
  DV_RETURN_IF_ERROR(checkName(name));
  DV_RETURN_IF_ERROR(checkValue(value));
  if (!state_) return ErrInvalidArgument;
  return setSecret(*state_, name, value);
}

Error Secrets::Delete(std::string_view name) const {
  DV_RETURN_IF_ERROR(checkName(name));
  if (!state_) return ErrInvalidArgument;
  return deleteSecret(*state_, name);
}

Result<bool> Secrets::Has(std::string_view name) const {
  DV_RETURN_IF_ERROR(checkName(name));
  if (!state_) return ErrInvalidArgument;
  return hasSecret(*state_, name);
}

Result<Secret> AIReader::ReadForAI(std::string_view name) const {
  DV_RETURN_IF_ERROR(checkName(name));
  if (!state_) return ErrInvalidArgument;
  DV_ASSIGN_OR_RETURN(auto bytes, readSecret(*state_, name));
  return Secret(std::move(bytes));
}

// ---- Translation handles --------------------------------------------------------------------

Error TranslationSecrets::Set(std::string_view value) const {
  if (!state_ || name_.empty()) return ErrInvalidArgument;
  DV_RETURN_IF_ERROR(checkValue(value));
  return setSecret(*state_, name_, value);
}

Error TranslationSecrets::Clear() const { return Set(""); }

Result<bool> TranslationSecrets::Has() const {
  if (!state_ || name_.empty()) return ErrInvalidArgument;
  return hasSecret(*state_, name_);
}

Result<Secret> TranslationReader::Read() const {
  if (!state_ || name_.empty()) return ErrInvalidArgument;
  DV_ASSIGN_OR_RETURN(auto bytes, readSecret(*state_, name_));
  return Secret(std::move(bytes));
}

}  // namespace dovira::settings
