// SHA-256 (OpenSSL), strict base64 and base64url, and secure random bytes (getrandom).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dovira {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
// Lower-case hexadecimal, 64 characters.
std::string sha256Hex(std::string_view data);
std::string hexLower(std::string_view bytes);

// Incremental hashing for large inputs.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  void* ctx_;
};

// The error of every refused base64 text (wrapped with the offending byte's position).
inline const Error ErrInvalidBase64 = newError("base64: invalid input");

// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view data);
// URL-safe alphabet; unpadded unless `pad`.
std::string base64UrlEncode(std::string_view data, bool pad = false);
// Strict decoding: only the alphabet, exact padding (none for unpadded URL-safe), no white
// space, and unused low bits zero, so that encoding the result gives back the input.
Result<std::string> base64Decode(std::string_view text);
Result<std::string> base64UrlDecode(std::string_view text, bool padded = false);

// Fills `buf` from the operating system's secure random source.
Error randomBytes(void* buf, size_t n);

// Test seams.
namespace test_seam {
// Replaces the random source (null restores getrandom); for tests of failure paths.
using RandomSource = Error (*)(void* buf, size_t n);
void setRandomSource(RandomSource source);
}  // namespace test_seam

}  // namespace dovira
