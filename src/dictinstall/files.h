// File primitives of the dictionary install area: ids, the names shown for chosen files, error
// mapping, the bounded digesting copy and the area's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/result.h"

#include "datapack/datapack.h"

namespace dovira::dictinstall {

// Codes of this component that the data-pack vocabulary does not name.
inline const Error ErrCorrupt = makeError<datapack::CodeError>("dict.corrupt");
inline const Error ErrUnsupportedVersion = makeError<datapack::CodeError>("dict.unsupported_version");

// The last element of a path; "/" and "\" both separate, and a drive prefix ("C:") is dropped.
std::string_view lastElement(std::string_view path);

// 32 lower-case hex digits from 16 secure random bytes.
Result<std::string> randomID();
// SHA-256 of publisher id, a line feed and package id, as 64 lower-case hex digits.
std::string dictionaryID(std::string_view publisher, std::string_view package);
// 1 to 128 ASCII letters, digits, "-" or "_": the ids that name folders of the area.
bool validAreaID(std::string_view id);

// The name shown for a chosen file: its last element as UTF-8 (invalid bytes become U+FFFD),
// without control and format characters or separators, at most 512 bytes; "selected file"
// when nothing is left.
std::string displayName(std::string_view path);
// The text decoded as UTF-8 (invalid bytes become U+FFFD) without control characters (Cc),
// format characters (Cf), "/" and "\\".
std::string stripControls(std::string_view text);
// Drops whole characters from the end until the UTF-8 text is at most `max` bytes.
void cutUTF8(std::string& s, size_t max);

// No error stays none; a "dict." code is kept; cancellation and deadlines become
// "dict.cancelled" and "dict.timed_out"; anything else "dict.io".
Error mapError(const Error& err);

struct CopyResult {
  int64_t copied = 0;
  std::string sha256;  // 64 lower-case hex digits, set on success
  Error err;
};
// Copies the source to the destination in 65,536-byte pieces with a running SHA-256, refusing
// more than `limit` bytes ("dict.limit"); the count copied so far comes with every error.
CopyResult copyBounded(const Context& ctx, io::Writer& dst, io::Reader& src, int64_t limit);

// The file's information can be read and it has exactly one link.
bool oneLink(int fd);
// An exclusive lock that fails at once when another open file holds it (flock, not fcntl:
// fcntl locks belong to the process, so a second manager in this process would get one too).
Error lockFile(int fd);
// Opens (creating it, mode 0600) and locks ".kernel.lock" in the area: a link, a non-regular
// file or a second link is "dict.path", a lock held elsewhere "dict.busy".
Result<fs::UniqueFd> openLock(const fs::Dir& area);

}  // namespace dovira::dictinstall

namespace dovira::dictinstall {

// The system error number of a failed file operation; 0 when the error carries none.
int errnoOf(const Error& err);
// The platform's "does not exist" (ENOENT), which recovery tells apart from other failures.
bool notExist(const Error& err);

// Makes the directory (mode 0700; an existing one is fine); it must then be a directory and no
// link, else "dict.path".
Error ensureDir(const fs::Dir& root, const std::string& path);
// Opens an existing regular file with one link for reading, never following a link on the way
// (a link is "dict.path"; "does not exist" comes back unchanged).
Result<fs::UniqueFd> regular(const fs::Dir& root, const std::string& path);
// ensureDir of every parent, then the file created exclusively, write-only, mode 0600.
Result<fs::UniqueFd> createNew(const fs::Dir& root, const std::string& path);
// createNew, all bytes written, flushed and closed.
Error writeNew(const fs::Dir& root, const std::string& path, std::string_view bytes);
struct Hashed {
  int64_t size = 0;
  std::string sha256;
};
Result<Hashed> hashFile(const Context& ctx, const fs::Dir& root, const std::string& path, int64_t limit);
// At most `limit` bytes, else "dict.limit".
Result<std::string> readSmall(const fs::Dir& root, const std::string& path, size_t limit);
// A file the user chose: no link followed, a FIFO cannot block, regular with one link.
Result<fs::UniqueFd> openSource(const std::string& path);
// fsync of a directory.
Error syncDir(int fd);
// Deletes a tree without following links (a hooked mutating operation).
Error removeTree(const fs::Dir& root, const std::string& path);
Error renameNoReplace(const fs::Dir& root, const std::string& from, const std::string& to);
Error unlinkFile(const fs::Dir& root, const std::string& path);
// A writer over a file descriptor whose writes are hooked mutating operations.
class HookedWriter final : public io::Writer {
 public:
  explicit HookedWriter(int fd) : fd_(fd) {}
  Error write(const void* buf, size_t n) override;

 private:
  int fd_;
};
// fsync of a file (hooked).
Error syncFile(int fd);

// Runs the test hook for a mutating operation (file operations and the manager's store writes,
// named "store:<call>"); its error fails the operation.
Error testPoint(std::string_view op);

namespace test_seam {
// Called before every mutating file operation of the area ("mkdir", "create", "write",
// "fsync", "rename", "unlink") and store write of the manager; an error it returns fails the operation. Null: nothing.
void setFileHook(std::function<Error(std::string_view op)> hook);
}  // namespace test_seam

}  // namespace dovira::dictinstall
