// The system credential store: byte values kept by name under the application's id, through
// the desktop's Secret Service (libsecret), and an in-memory store with the same behaviour for
// tests. Values never appear in an error text.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dovira::credentials {

// Names the program's credentials in the Secret Service; fixed for good, or stored keys are lost.
inline constexpr std::string_view kApplicationID = "org.dovira.Dovira";

inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxValueBytes = 2560;

// Nothing is stored under the name.
inline const Error ErrNotFound = newError("credentials: not found");
// The system offers no credential store (no session bus, or no Secret Service on it).
inline const Error ErrUnsupported = newError("credentials: not supported on this system");
// An empty name, a name over 256 bytes or holding a NUL character (or, for the Secret Service,
// one that is not UTF-8), a value over 2,560 bytes.
inline const Error ErrInvalidArgument = newError("credentials: invalid argument");
// The desktop asked the user through a prompt of its own (to create or unlock a keyring) and the
// user dismissed it: nothing was stored.
inline const Error ErrPromptDismissed = newError("credentials: prompt dismissed");
// Any other failure of the store; the cause's text is wrapped in, never a value.
inline const Error ErrFailed = newError("credentials: store failed");

// Overwrites the bytes of `s` with zeros in a way the compiler keeps, then empties it.
void wipe(std::string& s);

// Bytes of a secret, overwritten with zeros when they go away. Move-only; a move hands over
// the one buffer and leaves no copy behind. Prints as a redacted text.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&& o) noexcept = default;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  char* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Zeros and empties the bytes now.
  void wipe();

 private:
  std::vector<char> bytes_;
};
std::ostream& operator<<(std::ostream& os, const SecretBytes&);

class Store {
 public:
  virtual ~Store() = default;
  // ErrNotFound when nothing was stored under the name.
  virtual Error Delete(std::string_view name) = 0;
  virtual Result<SecretBytes> Get(std::string_view name) = 0;
  // Replaces any value stored under the name.
  virtual Error Set(std::string_view name, std::string_view value) = 0;
};

// The desktop's Secret Service (the default collection), items labelled and looked up by the
// attribute "name" under the schema named `applicationID`. Reaches the bus only on first use.
std::shared_ptr<Store> NewSecretServiceStore(std::string applicationID = std::string(kApplicationID));

// An in-memory store for tests. `failWith` makes every call fail with the given error until it
// is cleared with an empty error; `calls` counts the calls that reached the store.
class MemoryStore final : public Store {
 public:
  ~MemoryStore() override;
  Error Delete(std::string_view name) override;
  Result<SecretBytes> Get(std::string_view name) override;
  Error Set(std::string_view name, std::string_view value) override;

  void failWith(Error err);
  int calls() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
  Error failure_;
  int calls_ = 0;
};

}  // namespace dovira::credentials
