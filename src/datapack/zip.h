// Our own zip reader: it reads the central directory itself (after a bounded structural
// pre-flight), reports every entry's raw fields (general-purpose flags, the creating system,
// the local header's offset, the central directory's own name bytes; never the Info-ZIP
// Unicode-path extra field), and streams stored or raw-deflated entries with their CRC-32 and
// length checked at the end. Verification and extraction both use it, so they cannot disagree
// about names. Read-only; safe to share between threads once open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace dovira::datapack {

// The zip reader's own refusals (the archive verification reports them as its codes).
inline const Error ErrZipFormat = newError("zip: malformed central directory record");
inline const Error ErrZipMethod = newError("zip: unsupported compression method");
inline const Error ErrZipChecksum = newError("zip: checksum error");
inline const Error ErrZipLength = newError("zip: entry length differs from its header");

inline constexpr uint64_t kMaxZipEntries = 20002;

struct ZipEntry {
  std::string Name;     // the central directory's name bytes, as stored
  std::string Comment;
  uint16_t MadeBy = 0;  // "version made by": the creating system in the high byte
  uint16_t Flags = 0;   // general-purpose bits
  uint16_t Method = 0;
  uint32_t CRC32 = 0;
  uint64_t CompressedSize = 0;
  uint64_t UncompressedSize = 0;
  uint64_t LocalHeaderOffset = 0;
  uint32_t ExternalAttrs = 0;
  // The name or comment is invalid UTF-8, or holds non-ASCII bytes while flag bit 11 is clear.
  bool NotUTF8 = false;

  uint8_t creator() const { return static_cast<uint8_t>(MadeBy >> 8); }
  // The Unix mode (upper 16 bits of the attributes) for entries made on Unix (3) or macOS (19).
  std::optional<uint32_t> unixMode() const;
  // A directory by its attributes (Unix mode; MS-DOS 0x10 for MS-DOS, NTFS and VFAT), or by a
  // name ending in "/".
  bool isDir() const;
  // A symbolic link, device, pipe or socket by its Unix mode.
  bool isSpecial() const;
};

// The structural pre-flight of the end records and the central directory: bounded reads (the
// tail, then one record at a time), limits before anything is parsed. Errors are datapack
// codes: ErrManifest, ErrPath (a name length outside 1..241), ErrLimit (entries, directory size).
struct Preflight {
  int64_t DirectoryOffset = 0;
  int64_t DirectoryEnd = 0;
  std::vector<std::string> Records;  // each central-directory record, whole
};
Result<Preflight> preflightDirectory(const io::ReaderAt& input, int64_t size);

class ZipReader {
 public:
  // Pre-flight (its codes), then the entries parsed from the same records (ErrZipFormat for a
  // record whose zip64 extra field is missing or broken). `input` must outlive the reader.
  static Result<ZipReader> Open(const io::ReaderAt& input, int64_t size);

  const std::vector<ZipEntry>& Entries() const { return entries_; }
  int64_t DirectoryOffset() const { return dirOffset_; }

  // Where the entry's data starts, from its local header (read only for its signature and its
  // name and extra lengths). Refused when the header is missing or the data does not fit before
  // the central directory.
  Result<int64_t> DataStart(const ZipEntry& e) const;
  // The entry's bytes (stored or raw-inflated, at most UncompressedSize + 1 of them); at the end
  // ErrZipLength or ErrZipChecksum when the length or CRC-32 does not match.
  Result<std::unique_ptr<io::Reader>> OpenEntry(const ZipEntry& e) const;

 private:
  explicit ZipReader(const io::ReaderAt& in) : in_(&in) {}
  const io::ReaderAt* in_;
  int64_t dirOffset_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace dovira::datapack
