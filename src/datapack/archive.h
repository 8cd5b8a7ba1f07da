// Verification of a data pack (".dovira-data", a zip archive) before anything is extracted:
// structure and limits, entry names, exactly the files the manifest lists with their sizes
// and SHA-256 digests, and, when the pack is signed, an Ed25519 signature by a trusted
// publisher key. Reads only; safe to run on several archives at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "datapack/manifest.h"

namespace dovira::datapack {

inline constexpr int64_t kMaxArchiveBytes = 536870912;  // 512 MiB
inline constexpr size_t kMaxSignatureBytes = 4096;
// Prepended to "manifest.json" before signing and verifying: the 23 ASCII bytes below.
inline constexpr std::string_view kSignatureDomain = "dovira-data-manifest-v1";

// What a verified archive is.
struct Verified {
  datapack::Manifest Manifest;
  std::string ManifestSHA256;
  std::string PayloadSHA256;
  std::string InputSHA256;
  std::string PublisherID;      // "local" when unsigned
  std::string SignatureStatus;  // "unsigned" or "verified"
  std::string RightsStatus;     // "unknown" or "unverified"

  friend bool operator==(const Verified&, const Verified&) = default;
};

// A publisher key the caller trusts.
struct TrustedKey {
  std::string KeyID;
  std::string PublisherID;
  std::string PackagePrefix;  // ends in "."
  std::string PublicKey;      // 32 raw bytes
  bool Revoked = false;
};

// Verifies the archive of `size` bytes read through `input` (sequentially, by this call alone).
// Every failure is one datapack code; a token that ended by the time of return is ErrCancelled
// even after a verification that had succeeded. On error nothing of the result is returned.
Result<Verified> VerifyArchive(const Context& ctx, const io::ReaderAt& input, int64_t size,
                               std::string_view appVersion, const std::vector<TrustedKey>& trusted);

// The publisher id of the one trusted key whose signature over `manifest` is `signature`
// ("manifest.sig"), else ErrSignature.
Result<std::string> verifySignature(std::string_view packageID, std::string_view manifest,
                                    std::string_view signature, const std::vector<TrustedKey>& trusted);

// Plain Ed25519 (no pre-hashing, no context) of `message` under a 32-byte public key.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace dovira::datapack
