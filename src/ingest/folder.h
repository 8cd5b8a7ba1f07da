// The job folder's file helpers: job ids, the atomic JSON writer, artifact inspection (size and
// SHA-256 of a produced file), the bounded copy of a user's file, the removal of partial files
// and the check of a folder before anything writes into it. Every error is an `Error` of
// `ingest` with exit code -1.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "ingest/manifest.h"

struct stat;

namespace dovira::ingest {

// Readers of job.json, journals and records refuse larger files; the writer refuses to write one.
inline constexpr int64_t kMaxManifestBytes = 4'194'304;
inline constexpr int64_t kMaxThumbBytes = 16'777'216;

// A new job id (time-ordered, 26 characters of Crockford base32); "store.io"/"random_id".
Result<std::string> newID(const Clock& clock = systemClock());
bool validID(std::string_view id);

// The one encoding of every import file (compact, escapes, U+FFFD, shortest numbers).
Result<std::string> encode(const json::Value& v);
// Encodes and writes atomically; "manifest_encode"/"manifest_size" (not retryable) or
// `atomicBytes`'s error.
dovira::Error atomicJSON(const std::string& path, const json::Value& v);
// Temporary ".ingest-*.tmp" in the target's folder, mode 0600, written, flushed, renamed over
// the target, folder flushed; "store.io"/"write" (retryable), the target keeps its content.
dovira::Error atomicBytes(const std::string& path, std::string_view bytes);
// Whether `name` is such a temporary, which a write cut short (a drive that stopped answering,
// a quit meanwhile) leaves behind.
bool leftoverTemporary(std::string_view name);

// Checks a produced file folder/name (a plain name, a regular file, 1..limit bytes) and hashes
// it while honouring `ctx`.
Result<artifact> inspect(const Context& ctx, const std::string& folder, const std::string& name, int64_t limit);

// What the file system says of a file without reading it. Two equal identities of one path mean
// that nothing wrote, replaced or truncated the file in between (as a version-control index trusts
// it), so a hash taken at the first still holds at the second. The change time cannot be set by
// a program and moves with every write, rename over or attribute change. The inode and device
// numbers are left out: a disk plugged in again gets another device number, and drives served
// through FUSE (NTFS disks, network shares) number their inodes anew at each mount, which would
// have every start read every file again.
struct fileIdentity {
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t CtimeNs = 0;

  friend bool operator==(const fileIdentity&, const fileIdentity&) = default;
};
fileIdentity identityOf(const struct ::stat& st);

// `inspect`, and the file's identity when it stayed the same while it was hashed (else none).
struct inspected {
  artifact File;
  std::optional<fileIdentity> Identity;
};
Result<inspected> inspectWithIdentity(const Context& ctx, const std::string& folder, const std::string& name,
                                      int64_t limit);
// Test seam: counts the files `inspect` has read to the end (or tried to), in this process.
int64_t TEST_inspectReads();
// Test seam: runs after each read of a file that `inspect` hashes, with its name, where another
// program may write the file; an empty function removes it.
void TEST_setDuringInspect(std::function<void(const std::string& name)> hook);

// Copies a file the user chose into folder/name through folder/name.part, at most `limit` bytes.
dovira::Error copyInput(const Context& ctx, const std::string& sourcePath, const std::string& folder,
                        const std::string& name, int64_t limit);
// Test seam: runs before each read of a copy, with the chosen file's path, where a read of a
// file on a stalled drive waits; an empty function removes it.
void TEST_setBeforeCopyRead(std::function<void(const std::string& sourcePath)> hook);

// Whether a name is an unfinished download, copy or write (".part", ".ytdl", ".tmp", ".part-Frag").
bool partialName(std::string_view name);
// Removes the partial files (not folders) of a folder; failures are ignored.
void cleanup(const std::string& folder);

// A folder that external programs or copies may write into: absolute, a real folder, listable,
// holding no symbolic link.
dovira::Error safeOutputDir(const std::string& folder);

// The lexical clean form of a path (no ".", "..", doubled or trailing separators).
std::string cleanPath(std::string_view path);
// `path` relative to `root` by lexical rules, or nullopt when it is not inside (or is) root.
std::optional<std::string> relativeTo(const std::string& root, const std::string& path);
// A path read back from elsewhere that may be opened as a file of the import root: absolute,
// clean, strictly inside `root`, and no element below the root a symbolic link (missing
// elements are accepted). Errors: "cache link" for a link, "unsafe cache path" otherwise.
dovira::Error safeFile(const std::string& root, const std::string& path);

// The last path element ("a/b.wav" -> "b.wav").
std::string baseName(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace dovira::ingest
