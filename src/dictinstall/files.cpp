/*
 * Does the file work of dictionary installs: bounded copies and hashes, names and IDs, the area
 * lock, and creating, renaming and removing entries below an fs::Dir root. Paths are relative to
 * that root and split at '/'. The helpers that sync, write or change directory entries below the
 * root call one shared hook first, and an error from it ends the step before anything is touched.
 * A new file goes through createNew, HookedWriter and syncFile; making its name durable takes a
 * separate syncDir. Errors keep their errno until mapError reduces them to datapack codes.
 */
#include "dictinstall/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/crypto.h"
#include "base/utf8.h"
#include "datapack/datapack.h"

namespace dovira::dictinstall {
namespace {

constexpr size_t kCopyBuffer = 65536;
constexpr size_t kHashBuffer = size_t{1} << 20;
// Counted in bytes, not characters.
constexpr size_t kMaxDisplay = 512;

const Error ErrNoProgress = newError("io: read made no progress");

// Unicode categories Cc and Cf.
bool controlOrFormat(char32_t c) {
  // This line covers the whole of Cc: below 0x20, DEL and 0x80 to 0x9F. The table holds the Cf
  // ranges, both ends included.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  static constexpr char32_t ranges[][2] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& r : ranges) {
    if (c >= r[0] && c <= r[1]) return true;
  }
  return false;
}

}  // namespace

// Takes both separators on any platform: "C:\d\Words.CSV" gives "Words.CSV", and "C:words.csv"
// gives "words.csv" because the drive goes first. A path ending in a separator gives an empty
// view. The result points into the caller's string.
std::string_view lastElement(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// Sixteen random bytes become 32 lower-case hex digits, a form that validAreaID accepts.
Result<std::string> randomID() {
  unsigned char b[16];
  DV_RETURN_IF_ERROR(randomBytes(b, sizeof b));
  return hexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// The same pair gives the same 64-digit ID each time. The newline keeps "ab" + "c" apart from "a"
// + "bc", as long as the names hold no newline themselves.
std::string dictionaryID(std::string_view publisher, std::string_view package) {
  std::string in(publisher);
  in.push_back('\n');
  in += package;
  return sha256Hex(in);
}

// Without dots and separators an ID can be only a single path element, never ".." or a longer
// path.
bool validAreaID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

std::string stripControls(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t cp = decodeUtf8(text, i, &len);
    // Moves on before the filter, so that a dropped character is passed over too.
    i += len;
    if (controlOrFormat(cp) || cp == '/' || cp == '\\') continue;
    appendUtf8(out, cp);
  }
  return out;
}

// The limit is in bytes, and whole characters go, so the result can be shorter than max: "aé" is 3
// bytes, and with max 2 both bytes of "é" are removed, leaving "a".
void cutUTF8(std::string& s, size_t max) {
  while (s.size() > max) {
    // Drop the last character: its continuation bytes, then its lead byte.
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty()) s.pop_back();
  }
}

// The last element has to be taken before stripControls, which removes the separators it is found
// by. Cutting comes last, so dropped characters do not use up the 512 bytes.
std::string displayName(std::string_view path) {
  std::string out = stripControls(lastElement(path));
  cutUTF8(out, kMaxDisplay);
  return out.empty() ? "selected file" : out;
}

// Anything that is not a datapack code, a cancellation or a deadline becomes ErrIO, and its errno
// is lost. Code that looks at errnoOf or notExist must do so before this call.
Error mapError(const Error& err) {
  if (!err) return {};
  if (as<datapack::CodeError>(err)) {
    // The datapack code itself, so callers compare it by identity.
    return err;
  }
  if (is(err, ErrCanceled)) return datapack::ErrCancelled;
  if (is(err, ErrDeadlineExceeded)) return datapack::ErrTimedOut;
  return datapack::ErrIO;
}

// On failure r.copied counts the blocks written in full and r.sha256 stays empty; the digest is
// set only at the end of the input. Whatever reached dst by then is left for the caller to deal
// with.
CopyResult copyBounded(const Context& ctx, io::Writer& dst, io::Reader& src, int64_t limit) {
  CopyResult r;
  Sha256 h;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    if (ctx.done()) {
      r.err = ctx.err();
      return r;
    }
    auto got = src.read(buf.data(), buf.size());
    // A read can take long, so the context is tested again after it; a cancellation then takes
    // precedence over the read's own error or data.
    if (ctx.done()) {
      r.err = ctx.err();
      return r;
    }
    if (!got) {
      r.err = got.error();
      return r;
    }
    if (*got == 0) {
      r.sha256 = hexLower(std::string_view(reinterpret_cast<const char*>(h.finish().data()), 32));
      return r;
    }
    // Tested before the write, so dst never receives more than limit bytes. With limit 10 and 8
    // copied, a block of 3 exceeds the remaining 2 and is refused whole. Subtracting avoids the
    // overflow that adding to r.copied could cause.
    if (static_cast<int64_t>(*got) > limit - r.copied) {
      r.err = datapack::ErrLimit;
      return r;
    }
    if (Error err = dst.write(buf.data(), *got)) {
      r.err = err;
      return r;
    }
    h.update(std::string_view(buf.data(), *got));
    r.copied += static_cast<int64_t>(*got);
  }
}

// A second hard link would let the content change under another name. A failed fstat also counts
// as false.
bool oneLink(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink == 1;
}

// Does not wait: a lock held elsewhere gives ErrBusy at once. The lock belongs to the open file
// description and lasts until its descriptors are closed.
Error lockFile(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) return datapack::ErrBusy;
    return makeError<fs::PathError>("flock", ".kernel.lock", e);
  }
  return {};
}

// The caller holds the lock through the returned descriptor and loses it on closing it. Only
// ENOENT leads on to creating the file; other stat failures end here.
Result<fs::UniqueFd> openLock(const fs::Dir& area) {
  auto st = area.stat(".kernel.lock");
  if (st) {
    if (!S_ISREG(st->st_mode)) return datapack::ErrPath;
  } else {
    const auto* pe = as<fs::PathError>(st.error());
    if (!pe || pe->errnum != ENOENT) return mapError(st.error());
  }
  auto fd = area.openFile(".kernel.lock", O_RDWR | O_CREAT, 0600);
  if (!fd) {
    const auto* pe = as<fs::PathError>(fd.error());
    if (pe && (pe->errnum == ELOOP || pe->errnum == EISDIR || pe->errnum == EXDEV)) return datapack::ErrPath;
    return mapError(fd.error());
  }
  struct stat fst {};
  // The name may have come to mean another file since the stat above, so type and link count are
  // checked on the descriptor itself.
  if (::fstat(fd->get(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_nlink != 1) return datapack::ErrPath;
  if (Error err = lockFile(fd->get())) return err == datapack::ErrBusy ? err : mapError(err);
  return std::move(*fd);
}


namespace {

std::mutex hookMu;
std::function<Error(std::string_view)> fileHook;

// The function is copied under the mutex but called outside it, so a hook may block or call
// setFileHook without a deadlock.
Error hook(std::string_view op) {
  std::function<Error(std::string_view)> h;
  {
    std::lock_guard g(hookMu);
    h = fileHook;
  }
  return h ? h(op) : Error{};
}

// Failures that mean a link, a non-directory on the way or an escape: "dict.path".
Error pathOr(const Error& err) {
  // Errors without an errno give 0 here and pass through unchanged, as do ordinary ones such as
  // ENOENT, which notExist still has to recognize.
  const int e = errnoOf(err);
  if (e == ELOOP || e == ENOTDIR || e == EXDEV || e == EISDIR || e == EMLINK) return datapack::ErrPath;
  return err;
}

// "a/b/c" gives "a/b" and "c"; a bare "c" gives "." as its parent, so the result can go straight
// to openDir.
std::pair<std::string, std::string> splitParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Lets operations outside these helpers be counted and stopped by the same hook.
Error testPoint(std::string_view op) { return hook(op); }

int errnoOf(const Error& err) {
  const auto* pe = as<fs::PathError>(err);
  return pe ? pe->errnum : 0;
}

bool notExist(const Error& err) { return errnoOf(err) == ENOENT; }

namespace test_seam {
// Replaces the hook for all threads; an empty function switches it off.
void setFileHook(std::function<Error(std::string_view op)> h) {
  std::lock_guard g(hookMu);
  fileHook = std::move(h);
}
}  // namespace test_seam

// Syncing a file does not make its name durable, so a create, rename or removal also needs its
// directory synced.
Error syncDir(int fd) {
  DV_RETURN_IF_ERROR(hook("fsync"));
  if (::fsync(fd) != 0) return fs::pathError("fsync", "directory", errno);
  return {};
}

Error syncFile(int fd) {
  DV_RETURN_IF_ERROR(hook("fsync"));
  if (::fsync(fd) != 0) return fs::pathError("fsync", "file", errno);
  return {};
}

// Asks the hook once per call, so a copy through this writer can be stopped between blocks.
Error HookedWriter::write(const void* buf, size_t n) {
  DV_RETURN_IF_ERROR(hook("write"));
  io::FdWriter w(fd_);
  return w.write(buf, n);
}

// Makes only the last element; the parent must already exist. An existing directory is success,
// without a call to the hook.
Error ensureDir(const fs::Dir& root, const std::string& path) {
  auto [parent, name] = splitParent(path);
  auto pd = root.openDir(parent);
  if (!pd) return pathOr(pd.error());
  auto st = pd->stat(name);
  if (!st) {
    if (!notExist(st.error())) return pathOr(st.error());
    DV_RETURN_IF_ERROR(hook("mkdir"));
    // EEXIST is accepted because something else may have made the name since the stat; the second
    // stat then decides whether it is a directory.
    if (::mkdirat(pd->fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return fs::pathError("mkdir", path, errno);
    }
    st = pd->stat(name);
    if (!st) return pathOr(st.error());
  }
  if (!S_ISDIR(st->st_mode)) return datapack::ErrPath;
  return {};
}

Result<fs::UniqueFd> regular(const fs::Dir& root, const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, whose type can be
  // checked only afterwards. The flag is cleared again once the file has proved regular.
  auto fd = root.openFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return pathOr(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fs::pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return datapack::ErrPath;
  const int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fs::pathError("open", path, errno);
  return std::move(*fd);
}

Result<fs::UniqueFd> createNew(const fs::Dir& root, const std::string& path) {
  // For "a/b/c.txt" this ensures "a", then "a/b", each with its parent already there.
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
    DV_RETURN_IF_ERROR(ensureDir(root, path.substr(0, i)));
  }
  DV_RETURN_IF_ERROR(hook("create"));
  // O_EXCL makes an existing name fail, so no file is overwritten.
  auto fd = root.openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return pathOr(fd.error());
  return std::move(*fd);
}

Error writeNew(const fs::Dir& root, const std::string& path, std::string_view bytes) {
  DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, createNew(root, path));
  HookedWriter w(fd.get());
  Error err = bytes.empty() ? Error{} : w.write(bytes.data(), bytes.size());
  if (!err) err = syncFile(fd.get());
  // Closed by hand, because a close can report a write failure that the destructor of UniqueFd
  // could not return. A file that failed part way stays on disk.
  const int raw = fd.release();
  Error closeErr = ::close(raw) != 0 ? fs::pathError("close", path, errno) : Error{};
  return join({err, closeErr});
}

Result<Hashed> hashFile(const Context& ctx, const fs::Dir& root, const std::string& path, int64_t limit) {
  DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, regular(root, path));
  io::FdReader r(fd.get());
  // Large reads: hashing whole installs at start-up runs at the speed of the hash this way.
  Sha256 h;
  std::string buf(kHashBuffer, '\0');
  int64_t total = 0;
  for (;;) {
    if (ctx.done()) return ctx.err();
    auto got = r.read(buf.data(), buf.size());
    if (ctx.done()) return ctx.err();
    if (!got) return got.error();
    if (*got == 0) break;
    // The limit is inclusive, and the hash covers what was read from this one descriptor.
    if (static_cast<int64_t>(*got) > limit - total) return datapack::ErrLimit;
    h.update(std::string_view(buf.data(), *got));
    total += static_cast<int64_t>(*got);
  }
  return Hashed{total, hexLower(std::string_view(reinterpret_cast<const char*>(h.finish().data()), 32))};
}

Result<std::string> readSmall(const fs::Dir& root, const std::string& path, size_t limit) {
  DV_ASSIGN_OR_RETURN(fs::UniqueFd fd, regular(root, path));
  std::string out;
  io::FdReader r(fd.get());
  char buf[65536];
  while (out.size() <= limit) {
    // Asks for one byte beyond the limit, which tells a file that just fits from a larger one:
    // with limit 10, a file of 10 bytes is returned, while one of 11 fills out to 11 and gives
    // ErrLimit.
    auto got = r.read(buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (!got) return got.error();
    if (*got == 0) break;
    out.append(buf, *got);
  }
  if (out.size() > limit) return datapack::ErrLimit;
  return out;
}

Result<fs::UniqueFd> openSource(const std::string& path) { return fs::openUserFile(path); }

Error removeTree(const fs::Dir& root, const std::string& path) {
  // Entry by entry, so that the test hook can stop a removal half way; links are removed as
  // themselves, never followed.
  auto st = root.stat(path);
  // A missing path is success, so a removal that was cut short can simply be run again.
  if (!st) return notExist(st.error()) ? Error{} : st.error();
  if (S_ISDIR(st->st_mode)) {
    auto names = root.list(path);
    if (!names) return names.error();
    // Children go first, since a directory must be empty to be removed. The first failure stops
    // the walk and leaves the remaining entries in place.
    for (const auto& n : *names) DV_RETURN_IF_ERROR(removeTree(root, path + "/" + n));
  }
  DV_RETURN_IF_ERROR(hook("unlink"));
  return root.remove(path);
}

Error renameNoReplace(const fs::Dir& root, const std::string& from, const std::string& to) {
  DV_RETURN_IF_ERROR(hook("rename"));
  auto [fp, fn] = splitParent(from);
  auto [tp, tn] = splitParent(to);
  auto fd = root.openDir(fp);
  if (!fd) return pathOr(fd.error());
  auto td = root.openDir(tp);
  if (!td) return pathOr(td.error());
  // RENAME_NOREPLACE makes an existing target fail with EEXIST instead of replacing it, in one
  // atomic step. The errno is kept as it is, and neither directory is synced here.
  if (::renameat2(fd->fd(), fn.c_str(), td->fd(), tn.c_str(), RENAME_NOREPLACE) != 0) {
    return fs::pathError("rename", from, errno);
  }
  return {};
}

Error unlinkFile(const fs::Dir& root, const std::string& path) {
  DV_RETURN_IF_ERROR(hook("unlink"));
  return root.remove(path);
}

}  // namespace dovira::dictinstall
