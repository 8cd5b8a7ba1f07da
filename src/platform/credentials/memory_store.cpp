/*
 * Keeps credentials in a map behind one mutex and zeroes stored values before they are deleted,
 * replaced or destroyed. Delete, Get and Set share one order under the lock: count the call,
 * return an injected failure, check the arguments, then use the map. The zeroing helpers for
 * strings and SecretBytes are here too.
 */
#include <string.h>

#include "platform/credentials/credentials.h"

namespace dovira::credentials {

namespace {

Error checkName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos) {
    return ErrInvalidArgument;
  }
  return {};
}

}  // namespace

void wipe(std::string& s) {
  // Must run before clear(), which sets the size to 0. A plain memset could be optimised away.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    // Zeroes the old bytes before the move releases their buffer.
    wipe();
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << "[redacted]"; }

MemoryStore::~MemoryStore() {
  for (auto& [name, value] : values_) wipe(value);
}

Error MemoryStore::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  ++calls_;
  // Comes before the argument check, so an injected failure hides ErrInvalidArgument and
  // ErrNotFound.
  if (failure_) return failure_;
  DV_RETURN_IF_ERROR(checkName(name));
  auto it = values_.find(name);
  if (it == values_.end()) return ErrNotFound;
  wipe(it->second);
  values_.erase(it);
  return {};
}

Result<SecretBytes> MemoryStore::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (failure_) return failure_;
  DV_RETURN_IF_ERROR(checkName(name));
  auto it = values_.find(name);
  if (it == values_.end()) return ErrNotFound;
  return SecretBytes(it->second);
}

Error MemoryStore::Set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (failure_) return failure_;
  DV_RETURN_IF_ERROR(checkName(name));
  if (value.size() > kMaxValueBytes) return ErrInvalidArgument;
  auto it = values_.find(name);
  if (it != values_.end()) {
    // A shorter new value would otherwise leave the old tail in the buffer.
    wipe(it->second);
    it->second.assign(value);
  } else {
    values_.emplace(std::string(name), std::string(value));
  }
  return {};
}

void MemoryStore::failWith(Error err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

int MemoryStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t MemoryStore::size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

}  // namespace dovira::credentials
