/*
 * Hashes a pack's file list into one digest and decides from two identity records whether one pack
 * may replace another. PayloadHash normalizes, validates and sorts a private copy before it feeds
 * any bytes to the hash. CheckUpdate validates both records first, then compares ids, version, and
 * release with digests, in that order.
 */
#include "datapack/identity.h"

#include <algorithm>

#include "base/crypto.h"

namespace dovira::datapack {

namespace {

// Feeds the low `bytes` bytes of v, most significant first: 300 in 4 bytes is 00 00 01 2C. `bytes`
// may not exceed 8, the size of the buffer.
void putBE(Sha256& h, uint64_t v, int bytes) {
  char b[8];
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
  h.update(std::string_view(b, static_cast<size_t>(bytes)));
}

int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

Result<std::string> PayloadHash(const std::vector<File>& files) {
  if (files.empty() || files.size() > kMaxFiles) return ErrLimit;
  std::vector<File> copy = files;
  // Must come before validateFiles, because validPath refuses a backslash.
  for (File& f : copy) std::replace(f.Path.begin(), f.Path.end(), '\\', '/');
  DV_RETURN_IF_ERROR(validateFiles(copy));
  std::sort(copy.begin(), copy.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  Sha256 h;
  h.update(kPayloadHashDomain);
  for (const File& f : copy) {
    // The length prefixes fix the field boundaries; without them path "ab" with role "c" would
    // feed the same bytes as "a" with "bc".
    putBE(h, f.Path.size(), 4);
    h.update(f.Path);
    putBE(h, f.Role.size(), 4);
    h.update(f.Role);
    putBE(h, static_cast<uint64_t>(f.SizeBytes), 8);
    char digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<char>(hexValue(f.SHA256[2 * i]) * 16 + hexValue(f.SHA256[2 * i + 1]));
    h.update(std::string_view(digest, 32));
  }
  Sha256Digest d = h.finish();
  return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Error Validate(const Identity& id) {
  if (!validIdentifier(id.PublisherID) || !validIdentifier(id.PackageID) || id.Release < 1 ||
      id.Release > 2147483647) {
    return ErrInvalid;
  }
  if (!versionParts(id.Version)) return ErrVersion;
  if (!lowerHex64(id.ManifestSHA256) || !lowerHex64(id.PayloadSHA256)) return ErrChecksum;
  return {};
}

Result<bool> CheckUpdate(const Identity& installed, const Identity& candidate) {
  DV_RETURN_IF_ERROR(Validate(installed));
  DV_RETURN_IF_ERROR(Validate(candidate));
  if (installed.PublisherID != candidate.PublisherID || installed.PackageID != candidate.PackageID) {
    return ErrConflict;
  }
  DV_ASSIGN_OR_RETURN(int cmp, CompareVersions(candidate.Version, installed.Version));
  if (cmp < 0) return ErrVersion;
  if (cmp > 0) {
    // A newer version needs a higher release too: 1.3.0 release 4 may replace 1.2.0 release 3, but
    // 1.3.0 release 3 may not.
    if (candidate.Release > installed.Release) return false;
    return ErrVersion;
  }
  if (candidate.Release == installed.Release && candidate.ManifestSHA256 == installed.ManifestSHA256 &&
      candidate.PayloadSHA256 == installed.PayloadSHA256) {
    return true;
  }
  return ErrConflict;
}

}  // namespace dovira::datapack
