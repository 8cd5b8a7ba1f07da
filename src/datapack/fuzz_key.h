// The publisher key of the data-pack fuzz harness and its seeds: the first key pair of RFC 8032's
// Ed25519 test vectors, public everywhere, so it must never be trusted outside fuzzing. With it
// a signed seed gets through the signature check and mutations reach what follows.
#pragma once

#include <string>
#include <string_view>

namespace dovira::datapack::fuzzing {

inline constexpr std::string_view kSecretKeyHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kPublicKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view kKeyID = "fuzz-key";
inline constexpr std::string_view kPublisherID = "example";
inline constexpr std::string_view kPackagePrefix = "org.example.";

inline std::string unhex(std::string_view h) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(nibble(h[i]) << 4 | nibble(h[i + 1])));
  return out;
}

}  // namespace dovira::datapack::fuzzing
