// The data-pack manifest "manifest.json": its record, the strict JSON reading every data-pack
// document goes through, the rules for paths, file lists and texts, and ParseManifest, which
// accepts a manifest only when every rule holds. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "datapack/datapack.h"

namespace dovira::datapack {

inline constexpr size_t kMaxManifestBytes = 4194304;
inline constexpr int64_t kMaxFileBytes = int64_t{1} << 31;  // one file, and all files together
inline constexpr size_t kMaxFiles = 20000;

// One element of "files".
struct File {
  std::string Path;
  std::string Role;
  int64_t SizeBytes = 0;
  std::string SHA256;

  friend bool operator==(const File&, const File&) = default;
};

struct Languages {
  std::string Source;
  std::optional<std::vector<std::string>> Targets;  // nullopt: null

  friend bool operator==(const Languages&, const Languages&) = default;
};

// The decoded manifest. Optional texts and "acquiredAt" are absent when missing or null;
// arrays whose null means something else than [] keep it as nullopt.
struct Manifest {
  int64_t SchemaVersion = 0;
  std::string PackageID;
  std::string Version;
  int64_t Release = 0;
  std::string Type;
  std::string MinAppVersion;
  std::string Title;
  std::optional<std::string> Publisher;
  std::optional<std::string> Description;
  datapack::Languages Languages;
  std::string Format;
  std::vector<std::string> Entrypoints;
  std::optional<std::string> SourceURL;
  std::optional<std::string> UpstreamRevision;
  std::optional<int64_t> AcquiredAt;
  std::optional<std::string> LicenseExpression;
  std::optional<std::vector<std::string>> LicenseFiles;
  std::vector<std::string> ProvenanceFiles;
  std::string Attribution;
  std::vector<std::string> RedistributionEvidence;
  std::optional<std::vector<File>> Files;
  std::string PayloadSHA256;
  std::optional<std::vector<std::string>> Permissions;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The detached signature "manifest.sig".
struct Signature {
  std::string Algorithm;
  std::string KeyID;
  std::string SignatureBase64;
};

// Strict JSON reading into a record: valid UTF-8, depth at most 32, member names exactly as
// declared and never twice, every required member present, null only where the member is
// optional (or declared nullable) or an array, integers without fraction or exponent and in
// range, nothing after the value. Every refusal is ErrInvalid; `out` then holds what was read.
Error StrictJSON(std::string_view bytes, Manifest& out);
Error StrictJSON(std::string_view bytes, Signature& out);

// Reads and checks a manifest against the running application's version; the first failing
// rule's code. The Manifest is meaningful only without an error.
struct ParsedManifest {
  Manifest manifest;
  Error err;
};
ParsedManifest ParseManifest(std::string_view bytes, std::string_view appVersion);

// Lower-case hexadecimal SHA-256 of exactly these bytes.
std::string ManifestHash(std::string_view bytes);

// The path rule: 1 to 240 bytes, at most 16 "/"-separated components of 1 to 128 bytes made of
// ASCII letters, digits, ".", "_" and "-", none "." or "..", none ending in ".", and no Windows
// device base name (CON, PRN, AUX, NUL, COM1-9, LPT1-9 before the first ".").
bool validPath(std::string_view path);

// The file-list rules; ErrLimit, ErrPath or ErrChecksum, or no error.
Error validateFiles(const std::vector<File>& files);

// Valid UTF-8 without NUL, at most `maxBytes` bytes.
bool text(std::string_view s, size_t maxBytes);

}  // namespace dovira::datapack
