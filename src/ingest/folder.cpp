/*
 * Gives import jobs their file primitives: ids, durable writes, hashing of produced files, copying
 * of chosen ones and lexical path checks. The writers put bytes under a temporary name in the
 * target's own folder, flush them, rename and then flush the folder, so a reader of the target
 * finds the old content or the new. They and the inspection address a file as one name, accepted
 * by plainName, inside an open fs::Dir. copyInput reaches the chosen file through the drive calls
 * but uses the job folder directly. The mutable shared state is a read counter and two test hooks,
 * each hook behind its own mutex.
 */
#include "ingest/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/drive.h"
#include "base/fs.h"
#include "base/id.h"

namespace dovira::ingest {

namespace {

// The symbols stand in ascending byte order, so ids of equal length compare as strings in the
// order of the values they encode. I, L, O and U are absent, and validID refuses them along with
// lower case.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// 1,048,576 bytes per read. Hashing and copying look at the context between chunks, so this also
// bounds the work done before a cancellation is noticed there.
constexpr size_t kChunk = 1 << 20;

std::atomic<int64_t> inspectReads{0};

std::mutex beforeCopyReadMu;
std::function<void(const std::string&)> beforeCopyRead;

// The hook is copied under the lock and called after it is released. A hook may therefore block
// for long, or a test may replace it meanwhile, without holding up the setter.
void waitBeforeCopyRead(const std::string& sourcePath) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(beforeCopyReadMu);
    hook = beforeCopyRead;
  }
  if (hook) hook(sourcePath);
}

std::mutex duringInspectMu;
std::function<void(const std::string&)> duringInspect;

void afterInspectRead(const std::string& name) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(duringInspectMu);
    hook = duringInspect;
  }
  if (hook) hook(name);
}

// The system error number carried by a file error, or 0 when the error is of another kind; 0
// matches none of the codes the callers compare with.
int errnumOf(const dovira::Error& e) {
  const fs::PathError* pe = as<fs::PathError>(e);
  return pe ? pe->errnum : 0;
}

// Splits at the last slash: "/x/a.json" gives "/x" and "a.json", "/a.json" gives "/" and "a.json",
// and "a.json" gives "." and itself. A trailing slash gives an empty name, which plainName then
// refuses.
std::pair<std::string, std::string> splitDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Accepts a single path element only, so that a name joined to an open folder cannot lead out of
// it or down into another one. The backslash and the colon are refused too, although POSIX allows
// them in names.
bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
  }
  return true;
}

}  // namespace

Result<std::string> newID(const Clock& clock) {
  std::array<uint8_t, 10> random;
  // randomBytes returns an error that tests true on failure, so the array is read only after it
  // has been filled.
  if (randomBytes(random.data(), random.size())) return fail("store.io", "random_id", true);
  return encodeID(clock.nowMs(), random);
}

bool validID(std::string_view id) {
  if (id.size() != 26) return false;
  // 26 symbols of five bits make 130 bits. Holding the first symbol to 0..7 keeps the top two bits
  // zero, which leaves 128.
  if (id[0] < '0' || id[0] > '7') return false;
  for (char c : id) {
    if (c == '\0' || std::string_view(kAlphabet).find(c) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> encode(const json::Value& v) {
  auto out = json::write(v);
  if (!out) return fail("store.io", "manifest_encode");
  return std::move(*out);
}

dovira::Error atomicJSON(const std::string& path, const json::Value& v) {
  auto bytes = encode(v);
  if (!bytes) return bytes.error();
  // The size is checked on the encoded text before anything is written, so an oversized value
  // leaves the target as it was. Exactly kMaxManifestBytes still passes.
  if (static_cast<int64_t>(bytes->size()) > kMaxManifestBytes) return fail("store.io", "manifest_size");
  return atomicBytes(path, *bytes);
}

bool leftoverTemporary(std::string_view name) {
  constexpr std::string_view prefix = ".ingest-", suffix = ".tmp";
  // 8 characters of prefix, 16 hex digits and 4 of suffix make 28. The length is compared first,
  // so the substr calls after it stay in range. This must match the name atomicBytes builds.
  if (name.size() != prefix.size() + 16 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  for (char c : name.substr(prefix.size(), 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The temporary lies in the same folder as the target because rename replaces a file atomically
// only within one file system.
dovira::Error atomicBytes(const std::string& path, std::string_view bytes) {
  auto failed = [] { return fail("store.io", "write", true); };
  auto [dirPath, name] = splitDir(path);
  if (!plainName(name)) return failed();
  auto dir = fs::Dir::open(dirPath);
  if (!dir) return failed();
  fs::UniqueFd fd;
  std::string tmp;
  // O_EXCL makes the open fail if the name is taken, so another writer's temporary is never
  // reused. Only that case draws a new name, up to 100 times; another error ends the write at
  // once.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    uint8_t rnd[8];
    if (randomBytes(rnd, sizeof rnd)) return failed();
    tmp = ".ingest-" + hexLower(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd)) + ".tmp";
    auto f = dir->openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (f) {
      fd = std::move(*f);
    } else if (errnumOf(f.error()) != EEXIST) {
      return failed();
    }
  }
  if (!fd.valid()) return failed();
  // Closes the descriptor, then removes the temporary. Used from the moment the file exists until
  // the rename has succeeded.
  auto bail = [&] {
    fd.reset();
    (void)dir->remove(tmp);
    return failed();
  };
  // The mode given to open is reduced by the process's umask; fchmod sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return bail();
  // write may take fewer bytes than offered, so the view shrinks by what was taken. A result of 0
  // counts as failure, as the loop could otherwise spin without progress.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bail();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // The content must reach the disk before the rename, or a power cut could leave the target's
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return bail();
  // release gives up ownership before close, so neither bail nor the destructor closes the same
  // number again. A late write error may surface only here.
  if (::close(fd.release()) != 0) return bail();
  if (dir->rename(tmp, name)) return bail();
  // Makes the rename itself durable. The temporary's name is gone by now, so a failure has nothing
  // to remove and is reported without bail.
  if (dir->sync()) return failed();
  return {};
}

fileIdentity identityOf(const struct ::stat& st) {
  // Seconds and nanoseconds in one number: 2 s and 5 ns become 2'000'000'005.
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return fileIdentity{static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

int64_t TEST_inspectReads() { return inspectReads.load(); }

void TEST_setDuringInspect(std::function<void(const std::string& name)> hook) {
  std::lock_guard lock(duringInspectMu);
  duringInspect = std::move(hook);
}

Result<artifact> inspect(const Context& ctx, const std::string& folder, const std::string& name, int64_t limit) {
  DV_ASSIGN_OR_RETURN(inspected got, inspectWithIdentity(ctx, folder, name, limit));
  return std::move(got.File);
}

Result<inspected> inspectWithIdentity(const Context& ctx, const std::string& folder, const std::string& name,
                                      int64_t limit) {
  if (!plainName(name)) return fail("store.io", "unsafe_artifact");
  auto dir = fs::Dir::open(folder);
  if (!dir) return fail("store.io", "unsafe_directory");
  // This stat reports a link as a link, not what it points to, so a link fails the regular-file
  // test below.
  auto st = dir->stat(name);
  if (!st) return fail("store.io", "artifact_missing", true);
  if (!S_ISREG(st->st_mode)) return fail("store.io", "unsafe_artifact");
  if (st->st_size <= 0 || st->st_size > limit) return fail("store.io", "artifact_size");
  // Without O_NONBLOCK, opening a FIFO that took the file's place since the stat would wait for a
  // writer.
  auto fd = dir->openFile(name, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail("store.io", "read", true);
  struct stat opened;
  if (::fstat(fd->get(), &opened) != 0) return fail("store.io", "read", true);
  // Compares the opened file with the one just checked by inode and device; a file swapped in
  // between the two steps is refused as changed.
  if (!S_ISREG(opened.st_mode) || opened.st_ino != st->st_ino || opened.st_dev != st->st_dev) {
    return fail("store.io", "artifact_changed", true);
  }
  ++inspectReads;
  Sha256 h;
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  // One byte past the limit is enough to notice growth. With limit 5 and a file that grew from 5
  // to 7 bytes, 6 are read, the next want is 0, and 6 differs from the recorded 5.
  const int64_t cap = limit + 1;
  for (;;) {
    if (ctx.done()) return fail("store.io", "read", true);
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), cap - total));
    if (want == 0) break;
    ssize_t n = ::read(fd->get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("store.io", "read", true);
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
    afterInspectRead(name);
  }
  // A file that grew or shrank while it was read is an error. A rewrite of equal length passes
  // here and is caught by the identity comparison below.
  if (total != st->st_size || total > limit) return fail("store.io", "artifact_changed", true);
  Sha256Digest d = h.finish();
  inspected out{artifact{name, total, hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()))},
                std::nullopt};
  struct stat after;
  // Asks the same descriptor again after the last read. If size or times moved, or the call fails,
  // the hash of the bytes read is still returned, but without an identity to reuse it by.
  if (::fstat(fd->get(), &after) == 0 && identityOf(after) == identityOf(opened)) out.Identity = identityOf(opened);
  return out;
}

dovira::Error copyInput(const Context& ctx, const std::string& sourcePath, const std::string& folder,
                        const std::string& name, int64_t limit) {
  // The chosen file may lie on a USB stick or a share that stops answering: each look at it is a
  // bounded call of the drive, which a cancellation of the job also ends at once. A drive that
  // does not answer fails the copy as such (retryable: the drive may come back).
  auto onDrive = [&](const dovira::Error& e, const char* reason) -> dovira::Error {
    // Cancellation is looked at first because it also makes the drive call fail, and would
    // otherwise be reported as a fault of the drive.
    if (ctx.done()) return fail("store.io", "copy", true);
    if (drive::notAnswering(e)) return fail("store.io", "input_not_answering", true);
    return fail("store.io", reason, true);
  };
  if (ctx.done()) return fail("store.io", "copy", true);
  // The user's choice is opened without following a link and without blocking, so a FIFO or a
  // device cannot hang the job; it must then be a regular file.
  auto opened = drive::Open(ctx, sourcePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) {
    // With O_NOFOLLOW a link as the last element gives ELOOP. That is a wrong choice by the user,
    // so it is not worded as a retryable read failure.
    if (errnumOf(opened.error()) == ELOOP) return fail("invalid.argument", "input_type");
    return onDrive(opened.error(), "input_read");
  }
  fs::UniqueFd in = std::move(*opened);
  auto st = drive::Fstat(ctx, in.get(), sourcePath);
  if (!st) {
    if (ctx.done() || drive::notAnswering(st.error())) return onDrive(st.error(), "input_read");
    return fail("invalid.argument", "input_type");
  }
  if (!S_ISREG(st->st_mode)) return fail("invalid.argument", "input_type");
  // Refuses a file already too large before a partial file is made. The loop counts again, since
  // the file may grow during the copy.
  if (st->st_size > limit) return fail("invalid.argument", "input_size");
  // O_NONBLOCK was needed only for the open; it is cleared once the file is known to be regular,
  // and the other flags are kept.
  int fl = ::fcntl(in.get(), F_GETFL);
  if (fl < 0 || ::fcntl(in.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail("store.io", "input_read", true);
  DV_RETURN_IF_ERROR(safeOutputDir(folder));
  if (!plainName(name)) return fail("store.io", "copy", true);
  auto dir = fs::Dir::open(folder);
  if (!dir) return fail("store.io", "copy", true);
  // The suffix is one that partialName knows, so cleanup removes the file if the process dies
  // before the guard below runs.
  const std::string part = name + ".part";
  auto out = dir->openFile(part, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!out) return fail("store.io", "copy", true);
  // Runs on each return after this point and closes the file before removing it. After a
  // successful rename the .part name no longer exists and the ignored remove finds nothing. It
  // holds references, so it must be declared after dir, part and out.
  struct Remove {
    const fs::Dir& d;
    const std::string& n;
    fs::UniqueFd& fd;
    ~Remove() {
      fd.reset();
      (void)d.remove(n);
    }
  } removePart{*dir, part, *out};
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  for (;;) {
    if (ctx.done()) return fail("store.io", "copy", true);
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - total));
    if (want == 0) break;
    waitBeforeCopyRead(sourcePath);
    // Reads at an explicit offset, so the running total is the position and the descriptor's own
    // offset plays no part.
    auto got = drive::Pread(ctx, in.get(), buf.data(), want, static_cast<off_t>(total), sourcePath);
    if (!got) return onDrive(got.error(), "copy");
    const size_t n = *got;
    if (n == 0) break;
    total += static_cast<int64_t>(n);
    // Tested before the chunk is written, so the partial file never holds more than limit bytes.
    if (total > limit) return fail("invalid.argument", "input_size");
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      ssize_t w = ::write(out->get(), chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("store.io", "copy", true);
      chunk.remove_prefix(static_cast<size_t>(w));
    }
  }
  if (::fsync(out->get()) != 0) return fail("store.io", "copy", true);
  if (::close(out->release()) != 0) return fail("store.io", "copy", true);
  if (dir->rename(part, name)) return fail("store.io", "copy", true);
  if (dir->sync()) return fail("store.io", "copy", true);
  return {};
}

void TEST_setBeforeCopyRead(std::function<void(const std::string& sourcePath)> hook) {
  std::lock_guard lock(beforeCopyReadMu);
  beforeCopyRead = std::move(hook);
}

// Fragment names end in a number, as in "v.mp4.part-Frag12", so that pattern is searched for
// anywhere while the others must be at the end.
bool partialName(std::string_view n) {
  auto ends = [&](std::string_view s) { return n.size() >= s.size() && n.substr(n.size() - s.size()) == s; };
  return ends(".part") || ends(".ytdl") || ends(".tmp") || n.find(".part-Frag") != std::string_view::npos;
}

// Best effort: a folder that cannot be opened or listed is left alone, and so is a directory whose
// name looks partial.
void cleanup(const std::string& folder) {
  auto dir = fs::Dir::open(folder);
  if (!dir) return;
  auto names = dir->list();
  if (!names) return;
  for (const auto& n : *names) {
    if (!partialName(n)) continue;
    auto st = dir->stat(n);
    if (!st || S_ISDIR(st->st_mode)) continue;
    (void)dir->remove(n);
  }
}

dovira::Error safeOutputDir(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return fail("invalid.argument", "output_directory");
  auto dir = fs::Dir::open(folder);
  if (!dir) return fail("store.io", "unsafe_directory");
  auto names = dir->list();
  if (!names) return fail("store.io", "output_read", true);
  // Looks at direct entries only. One link is enough to refuse the folder, because a program
  // writing to that name would write to the link's target.
  for (const auto& n : *names) {
    auto st = dir->stat(n);
    if (st && S_ISLNK(st->st_mode)) return fail("store.io", "unsafe_artifact");
  }
  return {};
}

// Works on the text alone and never asks the file system, so a link followed by ".." is not
// resolved as the kernel would. Empty input gives ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." cancels the element before it. With none left it is dropped under "/" but kept in a
      // relative path: "a/../../b" gives "../b" and "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> relativeTo(const std::string& root, const std::string& path) {
  std::string r = cleanPath(root);
  std::string p = cleanPath(path);
  // Root "/" already ends in the separator, so the general rule below, which expects one after the
  // root, would not fit it.
  if (r == "/") {
    if (p.size() <= 1 || p[0] != '/') return std::nullopt;
    return p.substr(1);
  }
  // The character after the root must be a slash: for root "/r", "/rx/a" shares the first two
  // characters but has 'x' there. The length test comes first and also excludes the root itself.
  if (p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') return std::nullopt;
  return p.substr(r.size() + 1);
}

dovira::Error safeFile(const std::string& root, const std::string& path) {
  static const dovira::Error unsafe = newError("unsafe cache path");
  // Requiring the path to equal its clean form rules out "..", doubled slashes and a trailing
  // slash, so the elements walked below are the ones a later open uses.
  if (path.empty() || path[0] != '/' || cleanPath(path) != path) return unsafe;
  auto rel = relativeTo(root, path);
  if (!rel) return unsafe;
  auto dir = fs::Dir::open(cleanPath(root));
  if (!dir) {
    // Nothing below an import area that is not there yet can be a link.
    if (errnumOf(dir.error()) == ENOENT) return {};
    return dir.error();
  }
  std::string prefix;
  size_t i = 0;
  // Checks each prefix from the root down: for "J/a.wav" first "J", then "J/a.wav". A link higher
  // up is thus found before anything is looked up through it.
  while (i <= rel->size()) {
    size_t j = rel->find('/', i);
    if (j == std::string::npos) j = rel->size();
    prefix = rel->substr(0, j);
    auto st = dir->stat(prefix);
    if (!st) {
      // Nothing can exist below a missing element, so the walk ends with success. Other errors are
      // returned as they came.
      if (errnumOf(st.error()) == ENOENT) return {};
      return st.error();
    }
    if (S_ISLNK(st->st_mode)) return newError("cache link");
    i = j + 1;
  }
  return {};
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b/" gives "b"; "/" alone gives an empty string.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Adds a slash only where a does not end in one, and cleans nothing: "a" with an empty b gives
// "a/".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

}  // namespace dovira::ingest
