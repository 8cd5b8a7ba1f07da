#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/internal.h"

namespace dovira::store {

namespace {

constexpr size_t kChunk = 32 * 1024;
constexpr int kMaxManualBackups = 20;
constexpr auto kReleaseTimeout = std::chrono::seconds(5);

std::string baseName(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

std::string dirName(const std::string& path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

// `%v` of a list of rows: "[[a b] [c]]".
std::string formatRows(const Rows& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    if (i) out += ' ';
    out += '[';
    for (size_t j = 0; j < rows.rows[i].size(); ++j) {
      if (j) out += ' ';
      const Value& v = rows.rows[i][j];
      switch (v.index()) {
        case 0:
          out += "<nil>";
          break;
        case 1:
          out += std::to_string(std::get<int64_t>(v));
          break;
        case 2: {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%g", std::get<double>(v));
          out += buf;
          break;
        }
        case 3:
          out += std::get<std::string>(v);
          break;
        default:
          out += std::get<sqlite::Blob>(v).bytes;
      }
    }
    out += ']';
  }
  out += ']';
  return out;
}

// 0, or the errno of the failed write.
int writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

Error removeAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return fs::pathError("remove", dir, ec.value());
  return {};
}

}  // namespace

namespace detail {

std::string randomDecimal() {
  uint64_t v = 0;
  if (randomBytes(&v, sizeof v)) {
    // No system randomness: fall back to something unique enough for a file name, since the
    // exclusive create below still refuses any collision.
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
  }
  return std::to_string(v % 10000000000ULL);
}

Error closeHandle(fs::UniqueFd& fd, const std::string& path) {
  if (!fd.valid()) return {};
  int raw = fd.release();
  if (::close(raw) != 0 && errno != EINTR) return fs::pathError("close", path, errno);
  return {};
}

Error mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return fs::pathError("mkdir", path, ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fs::pathError("mkdir", path, ENOTDIR);
  }
  if (errno != ENOENT) return fs::pathError("stat", path, errno);
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fs::pathError("mkdir", path, err);
  }
  return {};
}

Error checkBackup(const Context& ctx, const std::string& path) {
  sqlite::OpenOptions opts;
  opts.readOnly = true;
  opts.busyTimeout = std::chrono::milliseconds(5000);
  auto conn = sqlite::Connection::open(ctx, path, opts);
  if (!conn) return conn.error();
  Error err;
  auto rows = (*conn)->query(ctx, "PRAGMA integrity_check");
  if (!rows) {
    err = rows.error();
  } else if (rows->rows.size() != 1 || rows->rows[0].empty() ||
             rows->rows[0][0] != Value(std::string("ok"))) {
    err = newError("backup failed integrity_check: " + formatRows(*rows));
  }
  return join({err, (*conn)->close()});
}

CopyResult copySnapshotLocked(const Context& ctx, const std::string& dbFile, const std::string& targetDir,
                              const std::string& prefix, const std::function<Error()>& finalCheck) {
  CopyResult res;
  if (Error e = mkdirAll(targetDir)) {
    res.err = wrap(e, "create backup directory");
    return res;
  }
  // Every later step works relative to this descriptor, so the folder cannot be swapped for
  // a link between the checks and the writes.
  fs::UniqueFd dir(::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // A link (or a file) where the folder should be.
    res.err = (errno == ELOOP || errno == ENOTDIR) ? ErrUnsafeBackupDir : fs::pathError("open", targetDir, errno);
    return res;
  }
  res.handle = fs::UniqueFd(::open(dbFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!res.handle.valid()) {
    res.err = fs::pathError("open", dbFile, errno);
    return res;
  }

  std::string tmpName, finalName;
  fs::UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
    std::string base = prefix + randomDecimal() + ".db";
    struct stat st;
    if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    tmpName = base + ".tmp";
    finalName = base;
    out = fs::UniqueFd(::openat(dir.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno != EEXIST) {
      res.err = fs::pathError("create", targetDir + "/" + tmpName, errno);
      return res;
    }
  }
  if (!out.valid()) {
    res.err = fs::pathError("create", targetDir + "/" + prefix + "*.db.tmp", EEXIST);
    return res;
  }
  const std::string tmpPath = targetDir + "/" + tmpName;
  // The temporary copy is locked for as long as it lives, so the stale-temporary sweep of a
  // later open tells a live copy (of this or another process) from one a killed process left.
  // The duplicate keeps the lock after `out` is closed for the check.
  fs::UniqueFd lockFd(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!lockFd.valid() || ::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    out.reset();
    ::unlinkat(dir.get(), tmpName.c_str(), 0);
    res.err = fs::pathError("lock", tmpPath, err);
    return res;
  }
  auto fail = [&](Error e) -> CopyResult {
    if (out.valid()) out.reset();
    ::unlinkat(dir.get(), tmpName.c_str(), 0);
    lockFd.reset();
    res.err = std::move(e);
    return std::move(res);
  };

  std::vector<char> buf(kChunk);
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    ssize_t r = ::read(res.handle.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(fs::pathError("read", dbFile, errno));
    }
    if (r == 0) break;
    if (int werr = writeAll(out.get(), buf.data(), static_cast<size_t>(r))) {
      return fail(fs::pathError("write", tmpPath, werr));
    }
  }
  if (::fsync(out.get()) != 0) return fail(fs::pathError("sync", tmpPath, errno));
  if (::close(out.release()) != 0 && errno != EINTR) return fail(fs::pathError("close", tmpPath, errno));

  if (Error e = checkBackup(ctx, tmpPath)) return fail(e);
  if (ctx.done()) return fail(ctx.err());
  if (finalCheck) {
    if (Error e = finalCheck()) return fail(e);
  }
  int rc = ::renameat2(dir.get(), tmpName.c_str(), dir.get(), finalName.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without RENAME_NOREPLACE: the name was checked free when it was chosen.
    rc = ::renameat(dir.get(), tmpName.c_str(), dir.get(), finalName.c_str());
  }
  if (rc != 0) return fail(fs::pathError("rename", tmpPath, errno));
  // The new name must survive a crash too; a failed folder sync leaves a good file behind.
  ::fsync(dir.get());
  res.path = targetDir + "/" + finalName;
  return res;
}

CopyResult backupLocked(const Context& ctx, const std::string& dbFile, int from, int to) {
  std::string prefix = baseName(dbFile) + "-v" + std::to_string(from) + "-to-v" + std::to_string(to) + "-";
  // No link check here, unlike a manual backup: a user's linked "backups" folder must not stop
  // the program from starting after an update. The copy works on the folder's resolved path.
  const std::string backupsDir = dirName(dbFile) + "/backups";
  if (Error e = mkdirAll(backupsDir)) return {fs::UniqueFd(), "", wrap(e, "create backup directory")};
  char* real = ::realpath(backupsDir.c_str(), nullptr);
  if (!real) return {fs::UniqueFd(), "", fs::pathError("realpath", backupsDir, errno)};
  std::string resolved(real);
  std::free(real);
  return copySnapshotLocked(ctx, dbFile, resolved, prefix, nullptr);
}

}  // namespace detail

namespace {

struct ManualBackup {
  std::string name;
  struct timespec mtime;
};

// The manual backups of `dbName` in the folder, oldest first (equal times in byte order).
Result<std::vector<ManualBackup>> listManualBackups(int dirfd, const std::string& dirPath, const std::string& dbName) {
  std::vector<ManualBackup> out;
  int dupfd = ::dup(dirfd);
  if (dupfd < 0) return fs::pathError("open", dirPath, errno);
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    int err = errno;
    ::close(dupfd);
    return fs::pathError("open", dirPath, err);
  }
  ::rewinddir(d);
  const std::string want = dbName + "-manual-v";
  Error err;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) err = fs::pathError("readdir", dirPath, errno);
      break;
    }
    std::string name = e->d_name;
    if (name.size() < want.size() + 3 || name.compare(0, want.size(), want) != 0 ||
        name.compare(name.size() - 3, 3, ".db") != 0) {
      continue;
    }
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      err = fs::pathError("stat", dirPath + "/" + name, errno);
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({name, st.st_mtim});
  }
  ::closedir(d);
  if (err) return err;
  std::sort(out.begin(), out.end(), [](const ManualBackup& a, const ManualBackup& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  return out;
}

}  // namespace

namespace {

// The names in the folder that `want` accepts; an unreadable folder gives none.
std::vector<std::string> entries(int dirfd, const std::function<bool(const std::string&)>& want) {
  std::vector<std::string> out;
  int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return out;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return out;
  }
  ::rewinddir(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (want(name)) out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

namespace detail {

void removeStaleTemporaries(const std::string& dbFile) {
  fs::UniqueFd dir(::open((dirName(dbFile) + "/backups").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return;
  const std::string prefix = baseName(dbFile) + "-";
  const std::string suffix = ".db.tmp";
  auto ours = [&](const std::string& n) {
    return n.size() > prefix.size() + suffix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
           n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  for (const auto& name : entries(dir.get(), ours)) {
    fs::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // A live copy holds its lock until it is renamed or deleted.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(held, named)) continue;
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

void removeStaleSnapshots() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  fs::UniqueFd dir(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  const std::string prefix = "dovira-export-";
  auto named = [&](const std::string& n) { return n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0; };
  for (const auto& name : entries(dir.get(), named)) {
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    fs::UniqueFd folder(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) continue;
    fs::UniqueFd lock(::openat(folder.get(), kSnapshotLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (lock.valid()) {
      // Held by a live snapshot; ours to take only when its process is gone.
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    } else if (errno != ENOENT) {
      continue;
    }
    // No lock file: a process killed before it made one (one still making it tries again).
    (void)removeAll((tmp / name).string());
  }
}

}  // namespace detail

Result<std::string> Store::Backup(const Context& ctx) { return backup(ctx, ""); }

Result<std::string> Store::backup(const Context& ctx, const std::string& destDir) {
  std::unique_lock<RWLock> lock(databaseLock());
  return backupLocked(ctx, destDir);
}

Result<std::string> Store::backupLocked(const Context& ctx, const std::string& destDir) {
  if (!db) return ErrDatabaseClosed;
  if (ctx.done()) return ctx.err();
  std::string dbFile;
  {
    auto list = db->query(ctx, "PRAGMA database_list");
    if (!list) return list.error();
    for (const auto& row : list->rows) {
      if (row.size() >= 3 && row[1] == Value(std::string("main")) && row[2].index() == 3) {
        dbFile = std::get<std::string>(row[2]);
        break;
      }
    }
  }
  if (dbFile.empty()) return ErrFileDatabaseRequired;

  fs::UniqueFd handle;
  // Every way out from here returns the file to normal locking under a limit of its own, so a
  // cancelled caller still leaves the database usable by others.
  auto finish = [&](Result<std::string> r) -> Result<std::string> {
    std::vector<Error> errs;
    if (!r) errs.push_back(r.error());
    Context rctx = Context::background().withTimeout(kReleaseTimeout);
    if (Error rel = detail::unlockMigration(rctx, *db)) {
      errs.push_back(rel);
      errs.push_back(db->close());
    }
    errs.push_back(detail::closeHandle(handle, dbFile));
    if (Error e = join(errs)) return e;
    return r;
  };

  {
    auto q = db->query(ctx, "SELECT count(*) FROM sqlite_schema");
    if (!q) return finish(q.error());
  }
  if (Error e = detail::lockMigration(ctx, *db)) return finish(e);
  int64_t version = 0;
  {
    auto q = db->query(ctx, "PRAGMA user_version");
    if (!q) return finish(q.error());
    if (q->rows.size() != 1 || q->rows[0].empty() || q->rows[0][0].index() != 1) {
      return finish(newError("unexpected answer to PRAGMA user_version"));
    }
    version = std::get<int64_t>(q->rows[0][0]);
  }
  auto liveCheck = [&]() -> Error {
    auto q = db->query(ctx, "SELECT 1");
    return q ? Error() : q.error();
  };

  if (!destDir.empty()) {
    detail::CopyResult c = detail::copySnapshotLocked(ctx, dbFile, destDir, "snapshot-", liveCheck);
    handle = std::move(c.handle);
    if (c.err) return finish(c.err);
    return finish(c.path);
  }

  const std::string dbName = baseName(dbFile);
  const std::string backupsDir = dirName(dbFile) + "/backups";
  {
    struct stat st;
    if (::lstat(backupsDir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return finish(ErrUnsafeBackupDir);
    } else if (errno != ENOENT) {
      return finish(fs::pathError("lstat", backupsDir, errno));
    }
  }

  // The new copy is made and verified before any old one goes: a failing copy (a damaged
  // database, a full disk) must never cost the backups that are still good.
  detail::CopyResult c =
      detail::copySnapshotLocked(ctx, dbFile, backupsDir, dbName + "-manual-v" + std::to_string(version) + "-", liveCheck);
  handle = std::move(c.handle);
  if (c.err) return finish(c.err);

  const std::string newName = baseName(c.path);
  // A rotation that fails fails the backup, and a failed backup leaves no file under a final
  // name: the new copy goes again.
  auto rotationFailed = [&](Error e) -> Result<std::string> {
    if (::unlink(c.path.c_str()) != 0) e = join({e, fs::pathError("remove", c.path, errno)});
    return finish(e);
  };
  fs::UniqueFd dir(::open(backupsDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return rotationFailed(fs::pathError("open", backupsDir, errno));
  auto list = listManualBackups(dir.get(), backupsDir, dbName);
  if (!list) return rotationFailed(list.error());
  std::vector<ManualBackup> older;
  for (auto& b : *list) {
    if (b.name != newName) older.push_back(std::move(b));
  }
  size_t keep = kMaxManualBackups - 1;  // the new one takes the last place
  for (size_t i = 0; older.size() - i > keep; ++i) {
    if (::unlinkat(dir.get(), older[i].name.c_str(), 0) != 0) {
      return rotationFailed(fs::pathError("remove", backupsDir + "/" + older[i].name, errno));
    }
  }
  return finish(c.path);
}

Result<std::unique_ptr<Snapshot>> Store::ExportSnapshot(const Context& ctx) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return fs::pathError("tempdir", "", ec.value());
  std::string dir;
  fs::UniqueFd lock;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= 100) return fs::pathError("mkdir", (tmp / "dovira-export-*").string(), EEXIST);
    std::string cand = (tmp / ("dovira-export-" + detail::randomDecimal())).string();
    if (::mkdir(cand.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fs::pathError("mkdir", cand, errno);
    }
    // Locked before anything else goes in. A sweep of another process may take a folder that has
    // no lock yet: then the lock file cannot be made, or is no longer the one at its name, and
    // another name is tried.
    const std::string lockPath = cand + "/" + detail::kSnapshotLockName;
    fs::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == ENOENT || errno == EEXIST) continue;
      int err = errno;
      (void)removeAll(cand);
      return fs::pathError("create", lockPath, err);
    }
    struct stat held, named;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
        ::lstat(lockPath.c_str(), &named) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      continue;
    }
    dir = cand;
    lock = std::move(fd);
    break;
  }
  // The snapshot is opened without following links on its path, and the temporary folder may
  // itself be reached through one.
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    dir = real;
    std::free(real);
  }
  auto path = backup(ctx, dir);
  if (!path) return join({path.error(), removeAll(dir)});
  auto snap = Store::open(ctx, *path, builtinMigrations());
  if (!snap) return join({snap.error(), removeAll(dir)});
  return std::make_unique<Snapshot>(std::move(*snap), dir, std::move(lock));
}

Snapshot::~Snapshot() { (void)cleanup(); }

Error Snapshot::cleanup() {
  if (cleaned_) return {};
  cleaned_ = true;
  Error closeErr = store_.Close();
  Error removeErr = removeAll(dir_);
  lock_.reset();  // only once the folder is gone
  return join({closeErr, removeErr});
}

}  // namespace dovira::store
