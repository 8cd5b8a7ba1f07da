#include "store/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "embed/store_migrations.h"
#include "store/internal.h"

namespace dovira::store {

RWLock& databaseLock() {
  static RWLock lock;
  return lock;
}

std::span<const EmbeddedFile> builtinMigrations() { return embed::store_migrations(); }

Result<Store> Store::Open(const Context& ctx, const std::string& path) { return open(ctx, path, builtinMigrations()); }

Result<Store> Store::open(const Context& ctx, const std::string& path, std::span<const EmbeddedFile> migrations) {
  std::unique_lock<RWLock> lock(databaseLock());
  if (ctx.done()) return ctx.err();
  if (path.empty() || path == ":memory:") return ErrPathRequired;

  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) return fs::pathError("abs", path, ec.value());
  std::filesystem::path parent = std::filesystem::path(abs).parent_path();
  if (Error e = detail::mkdirAll(parent.string())) return wrap(e, "store: create directory");
  // SQLite's no-follow open refuses a link anywhere on the path, while only the file itself
  // must not be one: hand it the folder's resolved path.
  {
    char* real = ::realpath(parent.c_str(), nullptr);
    if (!real) return fs::pathError("realpath", parent.string(), errno);
    std::string name = std::filesystem::path(abs).filename().string();
    abs = std::string(real) + (std::string_view(real) == "/" ? "" : "/") + name;
    std::free(real);
  }

  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) {
    if (errno != ENOENT) return fs::pathError("lstat", abs, errno);
    int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Another process creating it meanwhile is fine; SQLite's own no-follow open and the
      // checks below still see what is there.
      if (errno != EEXIST) return fs::pathError("open", abs, errno);
    } else if (::close(fd) != 0 && errno != EINTR) {
      return fs::pathError("close", abs, errno);
    }
  } else if (!S_ISREG(st.st_mode)) {
    return ErrNotRegularFile;
  }

  // What killed backups and exports left behind; nothing live is touched.
  detail::removeStaleTemporaries(abs);
  detail::removeStaleSnapshots();

  auto conn = sqlite::Connection::open(ctx, abs);
  if (!conn) return wrap(conn.error(), "store: open");
  std::unique_ptr<sqlite::Connection> c = std::move(*conn);
  // A file left behind by another user (a run with sudo) opens for reading alone; said here,
  // before the first write fails somewhere far from the cause.
  if (c->readOnly()) return join({ErrReadOnlyDatabase, c->close()});

  if (auto r = c->execute(ctx, "PRAGMA foreign_keys=ON"); !r) return join({r.error(), c->close()});
  detail::MigrateResult m = detail::migrate(ctx, *c, migrations, abs);
  if (m.err) {
    Error err = join({wrap(m.err, "store: migrate"), c->close()});
    return join({err, detail::closeHandle(m.handle, abs)});
  }
  // Last of all: the backup's read handle. Closing it earlier would drop the connection's
  // POSIX locks on the file.
  if (Error e = detail::closeHandle(m.handle, abs)) return join({e, c->close()});
  return Store(std::move(c));
}

Store::~Store() {
  if (db) (void)db->close();
}

Error Store::Close() {
  if (!db) return {};
  return db->close();
}

Result<Rows> Store::query(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
  std::shared_lock<RWLock> lock(databaseLock());
  if (!db) return ErrDatabaseClosed;
  return db->query(ctx, sql, args);
}

Result<WriteResult> Store::execute(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
  std::shared_lock<RWLock> lock(databaseLock());
  if (!db) return ErrDatabaseClosed;
  return db->execute(ctx, sql, args);
}

Error Store::transaction(const Context& ctx, std::span<const Statement> stmts) {
  if (stmts.empty()) return {};
  std::shared_lock<RWLock> lock(databaseLock());
  if (!db) return ErrDatabaseClosed;
  return db->transaction(ctx, stmts);
}

Error Store::changeOne(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
  auto r = execute(ctx, sql, args);
  if (!r) return r.error();
  if (r->changes == 0) return ErrNotFound;
  return {};
}

}  // namespace dovira::store
