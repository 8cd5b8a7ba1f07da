/*
 * Opens a folder as a process registry and returns it as a shared object that owns the open folder
 * handle. A mutex guards that handle, so closing and forgetting may come from different threads.
 * After closing, both calls succeed without touching the disk.
 */
#include <errno.h>
#include <sys/stat.h>

#include "platform/process/process.h"
#include "toolchain/toolchain.h"

namespace dovira::toolchain {

ProcessRegistry::ProcessRegistry(fs::Dir dir) : dir_(std::move(dir)) {}

ProcessRegistry::~ProcessRegistry() = default;

Error ProcessRegistry::Close() {
  std::lock_guard<std::mutex> g(m_);
  dir_.reset();
  return {};
}

Error ProcessRegistry::forget(std::string_view name) {
  std::lock_guard<std::mutex> g(m_);
  if (!dir_ || name.empty()) return {};
  Error e = dir_->remove(name);
  // A name that is already gone counts as forgotten, so repeating the call succeeds.
  if (auto* pe = as<fs::PathError>(e); pe && pe->errnum == ENOENT) return {};
  return e;
}

dovira::Result<OpenedRegistry> OpenProcessRegistry(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return platform::ErrInvalidArgument;
  auto created = fs::Dir::create(dir, 0700);
  if (!created) {
    // A link to a folder passes creation but is not the real folder the registry must be.
    struct stat link {}, target {};
    // lstat sees the link itself and stat what it leads to, so a dangling link or one to a file
    // keeps the creation error.
    if (lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && stat(dir.c_str(), &target) == 0 &&
        S_ISDIR(target.st_mode)) {
      return platform::ErrInvalidArgument;
    }
    return created.error();
  }
  fs::Dir opened = std::move(*created);
  struct stat inspected {};
  if (lstat(dir.c_str(), &inspected) != 0) return fs::pathError("lstat", dir, errno);
  if (!S_ISDIR(inspected.st_mode)) return platform::ErrInvalidArgument;
  // The folder opened must be the one inspected, not something swapped in between.
  struct stat held {};
  if (fstat(opened.fd(), &held) != 0) return fs::pathError("fstat", dir, errno);
  // An inode number is unique only within one device, so both must match.
  if (held.st_dev != inspected.st_dev || held.st_ino != inspected.st_ino) return platform::ErrInvalidArgument;
  OpenedRegistry out;
  out.Registry = std::make_shared<ProcessRegistry>(std::move(opened));
  return out;
}

}  // namespace dovira::toolchain
