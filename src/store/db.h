// The learning store: one SQLite file ("dovira.db") opened, checked and migrated by `Open`,
// queried through three primitives under one process-wide writer-preferring lock, backed up.
//
// Threads: a `Store` may be used from any thread. Every query, write and transaction holds the
// database lock shared for one call; opening, backups and export snapshots hold it exclusively.
// The lock is the innermost lock of the program: the store calls nothing else while holding it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/embed.h"
#include "base/fs.h"
#include "base/result.h"
#include "base/rwlock.h"
#include "store/errors.h"
#include "store/sqlite.h"

namespace dovira::store {

using sqlite::Arg;
using sqlite::optional;
using sqlite::Rows;
using sqlite::Statement;
using sqlite::Value;
using sqlite::WriteResult;

// The one database lock of the process, shared by every Store (the main handle and snapshots).
RWLock& databaseLock();

// The migration files built into the program ("migrations/NNN_name.sql").
std::span<const EmbeddedFile> builtinMigrations();

class Snapshot;

class Store {
 public:
  // Opens (creating when missing) and migrates the database file at `path`.
  static Result<Store> Open(const Context& ctx, const std::string& path);
  // The same with the given migration files; tests and snapshots use it.
  static Result<Store> open(const Context& ctx, const std::string& path, std::span<const EmbeddedFile> migrations);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  ~Store();

  // Closes the connection. Takes no lock; call it once other work has stopped. Repeatable.
  Error Close();

  // The three primitives: each holds the database lock shared for exactly one call.
  Result<Rows> query(const Context& ctx, std::string_view sql, const std::vector<Arg>& args = {});
  Result<WriteResult> execute(const Context& ctx, std::string_view sql, const std::vector<Arg>& args = {});
  // Runs the list as one transaction; per-statement results are dropped. An empty list succeeds.
  Error transaction(const Context& ctx, std::span<const Statement> stmts);

  // Runs one statement; no changed row gives ErrNotFound.
  Error changeOne(const Context& ctx, std::string_view sql, const std::vector<Arg>& args = {});

  // Makes a manual backup in the "backups" folder beside the database; gives its path.
  // At most 20 manual backups are kept; the oldest go only after the new copy is verified.
  Result<std::string> Backup(const Context& ctx);
  // A manual backup when `destDir` is empty, else a snapshot file ("snapshot-N.db") in `destDir`.
  Result<std::string> backup(const Context& ctx, const std::string& destDir);

  // A private copy of the database in a new temporary folder, opened as a second Store.
  Result<std::unique_ptr<Snapshot>> ExportSnapshot(const Context& ctx);

  // The connection itself, for the few operations that need its per-statement results; the
  // caller takes the database lock shared around each call.
  sqlite::Connection* connection() { return db.get(); }

 private:
  explicit Store(std::unique_ptr<sqlite::Connection> c) : db(std::move(c)) {}
  Result<std::string> backupLocked(const Context& ctx, const std::string& destDir);

  std::unique_ptr<sqlite::Connection> db;
};

// A snapshot `Store` on a copy in "dovira-export-N" under the temporary directory. `cleanup`
// closes the store and removes the folder; it runs once (later calls do nothing), and the
// destructor runs it when the caller did not. While it lives the snapshot holds an flock on the
// folder's ".lock" file, so that the start-up sweep of other processes leaves it alone.
class Snapshot {
 public:
  Snapshot(Store store, std::string dir, fs::UniqueFd lock)
      : store_(std::move(store)), dir_(std::move(dir)), lock_(std::move(lock)) {}
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  Store& store() { return store_; }
  const std::string& dir() const { return dir_; }
  Error cleanup();

 private:
  Store store_;
  std::string dir_;
  fs::UniqueFd lock_;
  bool cleaned_ = false;
};

}  // namespace dovira::store
