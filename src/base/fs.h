// File access: atomic writes, a folder handle rooted at a directory through which every access
// inside the data directory goes (no path leaves the root, no symbolic link is followed), and
// the opening of files the user chose without following links.
//
// Folders the program makes get mode 0700, private files 0600. Failures are `PathError`s
// (operation, path, cause) unless stated otherwise.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dovira::fs {

// An operation on a path that failed with a system error (errno) or a described cause.
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int errnum, std::string cause = "");
  std::string text() const override;  // "<op> <path>: <cause>"
  std::string op;
  std::string path;
  int errnum;  // 0 when the cause is not a system error
  std::string cause;
};
Error pathError(std::string op, std::string path, int errnum, std::string cause = "");

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release();
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes `data` to `path` atomically: a temporary file in the same folder, write, fsync,
// rename over `path`, fsync of the folder. The old file stays whole on any failure.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Reads a whole regular file, refusing one larger than `maxBytes`.
Result<std::string> readFile(int fd, size_t maxBytes);

// A folder handle. Relative paths given to it must stay beneath it: absolute paths, ".."
// components that leave it and symbolic links anywhere on the way are refused (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or a walk with O_NOFOLLOW per component where openat2
// is unavailable).
class Dir {
 public:
  // Opens (or creates, with missing parents, mode 0700) the folder at an absolute path. The
  // final component must not be a symbolic link.
  static Result<Dir> open(const std::string& path);
  static Result<Dir> create(const std::string& path, mode_t mode = 0700);

  Dir(Dir&&) noexcept = default;
  Dir& operator=(Dir&&) noexcept = default;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Another handle of the same folder (a duplicated descriptor), for work that may outlive this one.
  Result<Dir> duplicate() const;

  Result<Dir> openDir(std::string_view rel) const;
  // Creates the folder and its missing parents (mode 0700) and opens it.
  Result<Dir> makeDirs(std::string_view rel, mode_t mode = 0700) const;
  // open(2)-style flags; O_NOFOLLOW and O_CLOEXEC are always added.
  Result<UniqueFd> openFile(std::string_view rel, int flags, mode_t mode = 0600) const;
  Result<std::string> readFile(std::string_view rel, size_t maxBytes) const;
  Error writeFileAtomic(std::string_view rel, std::string_view data, mode_t mode = 0600) const;
  // lstat of the entry; a missing entry gives a PathError with errnum ENOENT.
  Result<struct stat> stat(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  // Names in the folder, without "." and "..", sorted.
  Result<std::vector<std::string>> list(std::string_view rel = ".") const;
  Error rename(std::string_view from, std::string_view to) const;
  Error remove(std::string_view rel) const;     // a file or an empty folder
  // A tree; links are removed, never followed. A missing entry is no error.
  Error removeAll(std::string_view rel) const;
  Error sync() const;                            // fsync of the folder itself

 private:
  Dir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// A path that a record stored while the folder `root` lay elsewhere (the data folder was copied
// or moved, and the program now runs on the copy): when `path` is outside `root` but runs through
// a folder named like root's last element, and what follows that folder names an existing entry
// beneath `root` (reached without links), the path of that entry under `root`. Anything else
// comes back unchanged, so the caller's check that a path stays inside `root` still refuses it.
std::string relocated(const std::string& root, const std::string& path);

// Opens a file the user chose without following links: O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
// O_CLOEXEC, then fstat: it must be a regular file with a link count of 1. O_NONBLOCK is
// cleared again after the checks.
Result<UniqueFd> openUserFile(const std::string& path);

// Test seams.
namespace test_seam {
// Makes the rooted handle behave as if the kernel had no openat2 (the per-component walk).
void forceWalkFallback(bool on);
}  // namespace test_seam

}  // namespace dovira::fs
