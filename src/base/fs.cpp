/*
 * Opens, reads, replaces, lists and removes files relative to an open folder, so that a path can
 * neither climb out of that folder nor pass through a symbolic link. Most Dir methods go through
 * openBeneath, which asks the kernel's openat2 or falls back to walking the path itself; those
 * that change an entry first open its parent with openParent and then act on that descriptor and
 * one plain name. Failures come back as PathError values whose errnum callers here test, so it
 * must survive every layer. Descriptors are owned by UniqueFd, apart from those handed to a
 * directory stream.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"

namespace dovira::fs {

namespace {

// Set once the kernel answered ENOSYS, or by the test seam.
std::atomic<bool> openat2Missing{false};
// Kept apart from openat2Missing so that switching the fallback off again does not forget what the
// kernel answered.
std::atomic<bool> forcedFallback{false};

// Copies the text out before the local buffer goes away.
std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}

// Plainer causes for the refusals of the rooted handle.
Error rootedError(const std::string& op, const std::string& path, int errnum) {
  switch (errnum) {
    // EXDEV is also how the kernel reports a path that leaves the start folder under
    // RESOLVE_BENEATH; its stock text about cross-device links would mislead.
    case EXDEV:
      return pathError(op, path, errnum, "path leaves the folder");
    case ELOOP:
      return pathError(op, path, errnum, "symbolic link refused");
    default:
      return pathError(op, path, errnum);
  }
}

// Builds the path shown in messages: "/" and "a" give "/a", "/d" and "a" give "/d/a", and "."
// gives the base alone.
std::string joinDisplay(const std::string& base, std::string_view rel) {
  if (rel.empty() || rel == ".") return base;
  if (!base.empty() && base.back() == '/') return base + std::string(rel);
  return base + "/" + std::string(rel);
}

// A signal may interrupt an open that blocks, so EINTR means trying again and not failure.
int retryOpenat(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// O_NOFOLLOW | O_DIRECTORY on a link answers ENOTDIR; call it what it is, so that a linked
// folder is "symbolic link refused" whichever way the path was resolved.
int linkAware(int dirfd, const char* name, int errnum) {
  struct stat st;
  if (errnum == ENOTDIR && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return errnum;
}

// Walks `rel` one component at a time, refusing links (O_NOFOLLOW on every component) and
// ".." above the start; the form used where the kernel has no openat2.
Result<UniqueFd> walkOpen(int root, std::string_view rel, int flags, mode_t mode,
                          const std::string& display) {
  std::vector<std::string> comps;
  size_t i = 0;
  // Runs one step past the end so that the last component is taken too. Empty and "." parts are
  // dropped: "a//./b" leaves a and b.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (!c.empty() && c != ".") comps.emplace_back(c);
    i = j + 1;
  }
  // A trailing slash names a folder.
  if (!rel.empty() && rel.back() == '/') flags |= O_DIRECTORY;

  // For "a/b/../c" the stack holds a, then a and b, then a again, and c is opened in a. Going back
  // uses the descriptor already held instead of asking for "..", which could lead elsewhere if b
  // was moved meanwhile.
  std::vector<UniqueFd> stack;  // folders opened below the root
  auto cur = [&] { return stack.empty() ? root : stack.back().get(); };
  for (size_t k = 0; k < comps.size(); ++k) {
    const bool last = k + 1 == comps.size();
    const std::string& c = comps[k];
    if (c == "..") {
      // With nothing on the stack the walk stands at the root, so one more ".." would leave it.
      if (stack.empty()) return rootedError("open", display, EXDEV);
      stack.pop_back();
      if (!last) continue;
      // A path ending in ".." names the folder now on top, which is opened again as "." to get a
      // descriptor with the caller's flags.
      int fd = retryOpenat(cur(), ".", flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return rootedError("open", display, errno);
      return UniqueFd(fd);
    }
    if (last) {
      int fd = retryOpenat(cur(), c.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return rootedError("open", display, linkAware(cur(), c.c_str(), errno));
      return UniqueFd(fd);
    }
    // Folders on the way are opened read-only whatever the caller asked for; the caller's flags
    // and mode belong to the last component.
    int fd = retryOpenat(cur(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return rootedError("open", display, linkAware(cur(), c.c_str(), errno));
    stack.emplace_back(fd);
  }
  // Reached only when no component was left, as for ".": the root itself is opened again.
  int fd = retryOpenat(cur(), ".", flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return rootedError("open", display, errno);
  return UniqueFd(fd);
}

// Opens `rel` beneath the folder `root`: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS,
// or the per-component walk where the kernel lacks openat2.
Result<UniqueFd> openBeneath(int root, const std::string& rootPath, std::string_view rel, int flags,
                             mode_t mode) {
  const std::string display = joinDisplay(rootPath, rel);
  if (rel.empty()) return pathError("open", display, EINVAL, "empty path");
  if (rel.find('\0') != std::string_view::npos) return pathError("open", display, EINVAL, "path contains NUL");
  if (rel.front() == '/') return pathError("open", display, EXDEV, "absolute path refused");
  // O_TMPFILE contains the O_DIRECTORY bit, so testing for any shared bit would take a plain
  // folder open for a creating one. The mode is cleared otherwise because openat2 answers EINVAL
  // to a mode without a creating flag.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  if (!creates) mode = 0;

  // Relaxed order is enough: a thread that misses the stored flag merely asks the kernel once more
  // and gets the same answer.
  if (!forcedFallback.load(std::memory_order_relaxed) && !openat2Missing.load(std::memory_order_relaxed)) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string relStr(rel);
    long fd;
    do {
      // The kernel answers EAGAIN when a rename or mount change during a ".." step kept it from
      // proving that the path stayed beneath the root; asking again is the expected reply.
      fd = ::syscall(SYS_openat2, root, relStr.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int e = errno;
    if (e == ENOTDIR) {
      // The same question as the walk asks: is the last component a link? O_PATH | O_NOFOLLOW
      // opens a trailing link itself, under the same resolution rules.
      std::string last = relStr;
      while (last.size() > 1 && last.back() == '/') last.pop_back();
      struct open_how probe;
      std::memset(&probe, 0, sizeof probe);
      probe.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
      probe.resolve = how.resolve;
      long pfd = ::syscall(SYS_openat2, root, last.c_str(), &probe, sizeof probe);
      // If the probe fails as well, the first ENOTDIR stands.
      if (pfd >= 0) {
        struct stat st;
        if (::fstat(static_cast<int>(pfd), &st) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
        ::close(static_cast<int>(pfd));
      }
    }
    // Only a missing system call leads on to the walk. Any other refusal is final, or the walk
    // would ask again what the kernel has already denied.
    if (e != ENOSYS) return rootedError("open", display, e);
    openat2Missing.store(true, std::memory_order_relaxed);
  }
  return walkOpen(root, rel, flags, mode, display);
}

// The folder holding the last component of `rel`, and that component's name.
struct Parent {
  UniqueFd dir;
  std::string name;
  std::string display;
};

// Splits "a/b/c" into the open folder "a/b" and the name "c"; a bare "c" has the parent ".".
// Trailing slashes are dropped first, so "a/b/" names b in a.
Result<Parent> openParent(int root, const std::string& rootPath, std::string_view rel, const char* op) {
  const std::string display = joinDisplay(rootPath, rel);
  while (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view(".") : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (parent.empty()) parent = rel.substr(0, 1);  // "/x": refused as absolute below
  // These names do not stand for an entry of the opened parent, and ".." would step out of it once
  // passed to a call that resolves it without openBeneath.
  if (name.empty() || name == "." || name == "..") return pathError(op, display, EINVAL, "not a name in a folder");
  // From here on callers use this descriptor with a single name, so renaming a folder higher up
  // cannot redirect them.
  auto dir = openBeneath(root, rootPath, parent, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return dir.error();
  return Parent{std::move(*dir), std::string(name), display};
}

// Goes on after short writes until nothing is left. The error carries just the errno, since the
// caller adds the operation and the path.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::make_shared<PathError>("", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The atomic replacement inside an open folder.
Error writeAtomicAt(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                    const std::string& display) {
  UniqueFd fd;
  std::string tmp;
  // A random name that is already taken gives EEXIST and another try, up to 100; any other failure
  // ends at once.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    uint8_t rnd[6];
    if (Error e = randomBytes(rnd, sizeof rnd)) return wrap(e, "write " + display);
    // The name is cut to 200 bytes so that the temporary one fits the usual limit of 255: 1 + 200
    // + 1 + 12 hex digits + 4 makes 218. It lies in the target's own folder because a rename
    // cannot cross file systems.
    tmp = "." + name.substr(0, 200) + "-" +
          hexLower(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd)) + ".tmp";
    int f = retryOpenat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f >= 0) {
      fd.reset(f);
    } else if (errno != EEXIST) {
      return pathError("create", display, errno);
    }
  }
  if (!fd.valid()) return pathError("create", display, EEXIST, "no free temporary name");

  // Takes errno by value, because closing and unlinking may change it before the error is built.
  auto fail = [&](const char* op, int errnum) {
    fd.reset();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return pathError(op, display, errnum);
  };
  // The umask must not weaken or widen the mode asked for.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (Error e = writeAll(fd.get(), data)) return fail("write", as<PathError>(e)->errnum);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // Released first, so that the cleanup in fail does not close the same number a second time.
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return fail("rename", errno);
  // Makes the rename itself durable. The new file is already in place and the temporary name is
  // gone, so a failure here is reported with nothing to undo.
  if (::fsync(dirfd) != 0) return pathError("sync", display, errno);
  return {};
}

// Reads from the descriptor's current offset to the end and refuses more than maxBytes. The size
// from fstat is a first guess only, as the file may grow or shrink while it is read.
Result<std::string> readAll(int fd, size_t maxBytes, const std::string& display) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return pathError("read", display, errno);
  if (!S_ISREG(st.st_mode)) return pathError("read", display, EINVAL, "not a regular file");
  auto tooLarge = [&] {
    return pathError("read", display, EFBIG, "larger than " + std::to_string(maxBytes) + " bytes");
  };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  // The spare byte lets the end show without growing the buffer: a 10-byte file fills 10 of 11
  // bytes, and the next read returns 0.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > maxBytes) return tooLarge();
      // The buffer stops at one byte over the limit, which is enough to prove the file too large.
      // A reported size of 0 starts with 1 byte and grows to 4098 if the limit allows it.
      out.resize(std::min(out.size() * 2 + 4096, maxBytes + 1));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", display, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > maxBytes) return tooLarge();
  }
  out.resize(used);
  return out;
}

// Removes an entry and, for a folder, all that lies in it, depth first and without following
// links. An entry that is already gone counts as removed, so two removals may overlap.
Error removeTree(int parentfd, const std::string& name, const std::string& display) {
  struct stat st;
  if (::fstatat(parentfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : pathError("remove", display, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    int f = retryOpenat(parentfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (f < 0) {
      if (errno == ENOENT) return {};
      if (errno != ELOOP && errno != ENOTDIR) return pathError("remove", display, errno);
      // Replaced by something else meanwhile: remove that entry instead.
    } else {
      UniqueFd dir(f);
      // closedir closes the descriptor its stream was given, while dir is still needed below to
      // remove the children; hence the duplicate.
      int dupfd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
      if (dupfd < 0) return pathError("remove", display, errno);
      DIR* d = ::fdopendir(dupfd);
      if (!d) {
        ::close(dupfd);
        return pathError("remove", display, errno);
      }
      std::vector<std::string> names;
      // readdir returns null both at the end and on failure; only errno tells them apart, so it
      // starts at zero and is saved before closedir can change it.
      errno = 0;
      while (struct dirent* ent = ::readdir(d)) {
        std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      int readErr = errno;
      ::closedir(d);
      if (readErr != 0) return pathError("remove", display, readErr);
      // The names were collected first so that the folder is not changed while it is being read.
      for (const auto& n : names) {
        DV_RETURN_IF_ERROR(removeTree(dir.get(), n, display + "/" + n));
      }
      if (::unlinkat(parentfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return pathError("remove", display, errno);
      }
      return {};
    }
  }
  // Files, links and other non-folders end here; a link is removed itself and its target is left
  // alone.
  if (::unlinkat(parentfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return pathError("remove", display, errno);
  }
  return {};
}

}  // namespace

PathError::PathError(std::string op_, std::string path_, int errnum_, std::string cause_)
    : op(std::move(op_)), path(std::move(path_)), errnum(errnum_), cause(std::move(cause_)) {}

// Gives "open /d/a: <cause>", or "read: <cause>" when there is no path. An explicit cause replaces
// the system's text but leaves errnum as it was.
std::string PathError::text() const {
  std::string c = cause.empty() ? errnoText(errnum) : cause;
  if (path.empty()) return op + ": " + c;
  return op + " " + path + ": " + c;
}

Error pathError(std::string op, std::string path, int errnum, std::string cause) {
  return makeError<PathError>(std::move(op), std::move(path), errnum, std::move(cause));
}

// Closes the descriptor held so far and leaves the source empty, so one number never has two
// owners.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// Hands the number over without closing it; the caller must close it from now on.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // Setting the number already held must not close it, or the object would keep a dead descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// Works on an ordinary path: "f" is written in ".", "/f" in "/" and "a/b/f" in "a/b". Unlike the
// Dir methods, it follows links in the folder part; a link at the final name is replaced and not
// written through.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return pathError("write", path, EINVAL, "not a file name");
  int f = retryOpenat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (f < 0) return pathError("open", dir, errno);
  UniqueFd dirfd(f);
  return writeAtomicAt(dirfd.get(), name, data, mode, path);
}

Result<std::string> readFile(int fd, size_t maxBytes) { return readAll(fd, maxBytes, ""); }

// Refuses a link as the last component only; the parts before it are resolved as usual. The
// descriptor, not the path, is what later calls start from, so the folder may be renamed while the
// Dir lives.
Result<Dir> Dir::open(const std::string& given) {
  if (given.empty()) return pathError("open", given, EINVAL, "empty path");
  // A trailing slash would make the kernel follow a final link despite O_NOFOLLOW.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  int f = retryOpenat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (f < 0) {
    int e = errno;
    struct stat st;
    // O_NOFOLLOW | O_DIRECTORY on a link may answer ENOTDIR; call it what it is.
    if (e == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
    return rootedError("open", path, e);
  }
  return Dir(UniqueFd(f), path);
}

Result<Dir> Dir::create(const std::string& path, mode_t mode) {
  if (path.empty()) return pathError("mkdir", path, EINVAL, "empty path");
  // Makes each prefix that ends at a slash or at the end of the path: "/a//b" makes "/a" and then
  // "/a//b", the second slash being skipped because the byte before it is a slash.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    std::string prefix = path.substr(0, i);
    // EEXIST does not prove that a folder is there; the open at the end finds that out.
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", prefix, errno);
  }
  return open(path);
}

Result<Dir> Dir::duplicate() const {
  int d = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return pathError("dup", path_, errno);
  return Dir(UniqueFd(d), path_);
}

Result<Dir> Dir::openDir(std::string_view rel) const {
  DV_ASSIGN_OR_RETURN(UniqueFd fd, openBeneath(fd_.get(), path_, rel, O_RDONLY | O_DIRECTORY, 0));
  return Dir(std::move(fd), joinDisplay(path_, rel));
}

// Tries to open first, so an existing tree costs one call. For "a/b/c" with only a present, the
// recursion makes and opens "a/b", and then c is made inside it.
Result<Dir> Dir::makeDirs(std::string_view rel, mode_t mode) const {
  auto existing = openDir(rel);
  if (existing) return existing;
  const PathError* pe = as<PathError>(existing.error());
  // Only a missing entry is worth creating; a refused link or a path that leaves the folder must
  // stay an error.
  if (!pe || pe->errnum != ENOENT) return existing.error();
  // Make the missing parents first, through this same handle.
  std::string_view trimmed = rel;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  const std::string display = joinDisplay(path_, rel);
  const std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return pathError("mkdir", display, EINVAL, "not a name in a folder");
  UniqueFd parent;
  if (slash != std::string_view::npos) {
    DV_ASSIGN_OR_RETURN(Dir made, makeDirs(trimmed.substr(0, slash), mode));
    parent = std::move(made.fd_);
  } else {
    // Opened afresh because parent owns and closes its descriptor, which must not be this Dir's
    // own.
    DV_ASSIGN_OR_RETURN(parent, openBeneath(fd_.get(), path_, ".", O_RDONLY | O_DIRECTORY, 0));
  }
  // Someone else may have made it first. Opening it again below checks that it is a folder and not
  // a link.
  if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
    return pathError("mkdir", display, errno);
  }
  return openDir(rel);
}

Result<UniqueFd> Dir::openFile(std::string_view rel, int flags, mode_t mode) const {
  return openBeneath(fd_.get(), path_, rel, flags, mode);
}

Result<std::string> Dir::readFile(std::string_view rel, size_t maxBytes) const {
  // O_NONBLOCK so that a FIFO planted here cannot hang the open.
  DV_ASSIGN_OR_RETURN(UniqueFd fd, openBeneath(fd_.get(), path_, rel, O_RDONLY | O_NONBLOCK, 0));
  // Whatever the open let through, readAll accepts regular files only.
  return readAll(fd.get(), maxBytes, joinDisplay(path_, rel));
}

Error Dir::writeFileAtomic(std::string_view rel, std::string_view data, mode_t mode) const {
  DV_ASSIGN_OR_RETURN(Parent p, openParent(fd_.get(), path_, rel, "write"));
  return writeAtomicAt(p.dir.get(), p.name, data, mode, p.display);
}

// Describes the entry itself, so a link is reported as a link. Trailing slashes are cut off
// because they would make the kernel follow it.
Result<struct stat> Dir::stat(std::string_view rel) const {
  std::string_view trimmed = rel;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  struct stat st;
  // "." and ".." are not names openParent accepts, so the folder they lead to is opened and asked
  // directly.
  if (last == "." || last == "..") {
    DV_ASSIGN_OR_RETURN(UniqueFd fd, openBeneath(fd_.get(), path_, rel, O_RDONLY | O_DIRECTORY, 0));
    if (::fstat(fd.get(), &st) != 0) return pathError("stat", joinDisplay(path_, rel), errno);
    return st;
  }
  // A name of this folder itself is looked at through the folder's own descriptor: nothing lies
  // between to be resolved, and a start looks at thousands of names.
  if (!trimmed.empty() && trimmed.find('/') == std::string_view::npos) {
    if (::fstatat(fd_.get(), std::string(trimmed).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return pathError("stat", joinDisplay(path_, rel), errno);
    }
    return st;
  }
  DV_ASSIGN_OR_RETURN(Parent p, openParent(fd_.get(), path_, rel, "stat"));
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return pathError("stat", p.display, errno);
  }
  return st;
}

// False for a failed or refused lookup too, not just for a missing entry; a dangling link exists.
bool Dir::exists(std::string_view rel) const { return stat(rel).ok(); }

// Maps a stored absolute path from a former place of the root to its present one. With root
// "/new/app", the path "/old/app/x/y.png" becomes "/new/app/x/y.png" if that exists; in all other
// cases the path comes back as given.
std::string relocated(const std::string& root, const std::string& path) {
  if (root.empty() || root[0] != '/' || path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return path;
  }
  std::string base = std::filesystem::path(root).lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string clean = std::filesystem::path(path).lexically_normal().string();
  // Already under the root. The added slash keeps "/new/app2" from passing as part of "/new/app".
  if (base == "/" || clean == base || clean.starts_with(base + "/")) return path;
  const std::string name = base.substr(base.rfind('/') + 1);
  // These views point into clean, which must outlive them.
  std::vector<std::string_view> parts;
  for (size_t i = 1; i < clean.size();) {
    size_t slash = clean.find('/', i);
    if (slash == std::string::npos) slash = clean.size();
    if (slash > i) parts.push_back(std::string_view(clean).substr(i, slash - i));
    i = slash + 1;
  }
  // The last such folder: the one the stored tree was made under.
  size_t at = parts.size();
  for (size_t k = parts.size(); k-- > 0;) {
    // Something must follow the folder's name, otherwise the tail would be empty.
    if (parts[k] == name && k + 1 < parts.size()) {
      at = k;
      break;
    }
  }
  if (at == parts.size()) return path;
  std::string tail;
  for (size_t k = at + 1; k < parts.size(); ++k) {
    if (!tail.empty()) tail += '/';
    tail += parts[k];
  }
  auto dir = Dir::open(base);
  // Looked up through the Dir, so a tail that passes through a link is not taken as moved.
  if (!dir || !dir->exists(tail)) return path;
  return base + "/" + tail;
}

Result<std::vector<std::string>> Dir::list(std::string_view rel) const {
  const std::string display = joinDisplay(path_, rel);
  DV_ASSIGN_OR_RETURN(UniqueFd fd, openBeneath(fd_.get(), path_, rel, O_RDONLY | O_DIRECTORY, 0));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return pathError("list", display, errno);
  // The stream owns the descriptor only once fdopendir has succeeded; before that, fd still closes
  // it on the error return.
  fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return pathError("list", display, readErr);
  // readdir gives no fixed order; sorting by bytes makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Both parents are resolved beneath this folder before anything moves, so a refused target leaves
// the source untouched. An existing file at the target is replaced.
Error Dir::rename(std::string_view from, std::string_view to) const {
  DV_ASSIGN_OR_RETURN(Parent a, openParent(fd_.get(), path_, from, "rename"));
  DV_ASSIGN_OR_RETURN(Parent b, openParent(fd_.get(), path_, to, "rename"));
  if (::renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()) != 0) {
    return pathError("rename", a.display, errno, errnoText(errno) + " (to " + b.display + ")");
  }
  return {};
}

// Removes a file, a link or an empty folder. Unlike removeAll, it reports a missing entry as an
// error.
Error Dir::remove(std::string_view rel) const {
  DV_ASSIGN_OR_RETURN(Parent p, openParent(fd_.get(), path_, rel, "remove"));
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) == 0) return {};
  // Linux answers EISDIR when unlink meets a folder; only then is the call repeated as a folder
  // removal.
  if (errno != EISDIR) return pathError("remove", p.display, errno);
  if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0) return pathError("remove", p.display, errno);
  return {};
}

Error Dir::removeAll(std::string_view rel) const {
  auto p = openParent(fd_.get(), path_, rel, "remove");
  if (!p) {
    const PathError* pe = as<PathError>(p.error());
    // A missing parent means the entry is missing too, which is the state asked for.
    return pe && pe->errnum == ENOENT ? Error() : p.error();
  }
  return removeTree(p->dir.get(), p->name, p->display);
}

// Flushes the folder's own entries, such as names added or removed, and not the contents of its
// files.
Error Dir::sync() const {
  if (::fsync(fd_.get()) != 0) return pathError("sync", path_, errno);
  return {};
}

// Opens a regular file for reading by an ordinary path, refusing a link as its last component. The
// checks use the open descriptor, so they hold for the very file that is returned.
Result<UniqueFd> openUserFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be checked.
  int f = retryOpenat(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (f < 0) return rootedError("open", path, errno);
  UniqueFd fd(f);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return pathError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return pathError("open", path, EINVAL, "not a regular file");
  // A second hard link means the same file is reachable under another name, which the path alone
  // would not show.
  if (st.st_nlink != 1) return pathError("open", path, EMLINK, "file has more than one link");
  int fl = ::fcntl(fd.get(), F_GETFL);
  // The flag served only the open; callers get a descriptor in ordinary blocking mode.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return pathError("open", path, errno);
  return fd;
}

namespace test_seam {
// Takes effect from the next openBeneath, for the whole process, until it is switched off again.
void forceWalkFallback(bool on) { forcedFallback.store(on); }
}  // namespace test_seam

}  // namespace dovira::fs
