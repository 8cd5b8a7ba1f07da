// What makes one data-pack version distinct: the payload digest over its file list, the
// identity record with its check, and the rule that decides whether a candidate pack may
// replace an installed one. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "datapack/manifest.h"

namespace dovira::datapack {

// The 21 bytes that start every payload digest's input.
inline constexpr std::string_view kPayloadHashDomain = "dovira-data-files-v1\n";

// A domain-separated SHA-256 over the file list sorted by path (path, role, size, digest of
// each); independent of the list's order. "\" in paths counts as "/". 64 lower-case hex digits.
Result<std::string> PayloadHash(const std::vector<File>& files);

struct Identity {
  std::string PublisherID;
  std::string PackageID;
  std::string Version;
  int64_t Release = 0;
  std::string ManifestSHA256;
  std::string PayloadSHA256;
};

// ErrInvalid (ids, release), ErrVersion, ErrChecksum (digests), in that order.
Error Validate(const Identity& id);

// Whether `candidate` may replace `installed`: an update (same = false), the identical pack
// (same = true), or ErrConflict / ErrVersion / the Validate error.
Result<bool> CheckUpdate(const Identity& installed, const Identity& candidate);

}  // namespace dovira::datapack
