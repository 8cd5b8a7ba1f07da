// Internals of the store shared by its own files: migrations, journal locking and the copy
// procedure behind every backup. Not for other components.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/embed.h"
#include "base/fs.h"
#include "base/result.h"
#include "store/sqlite.h"

namespace dovira::store::detail {

struct Migration {
  int version = 0;
  std::string name;      // "001_initial.sql"
  std::string checksum;  // sha256 hex of the text with CRLF turned into LF
  std::vector<std::string> statements;
};

Result<std::vector<Migration>> readMigrations(std::span<const EmbeddedFile> files);
// A migration's statements: the trimmed, non-empty pieces between lines "-- statement".
std::vector<std::string> splitStatements(std::string_view text);

// The read handle a pre-migration backup kept on the database file (invalid when none was
// made) and the error. The caller closes the handle as the very last step of `open`.
struct MigrateResult {
  fs::UniqueFd handle;
  Error err;
};
MigrateResult migrate(const Context& ctx, sqlite::Connection& conn, std::span<const EmbeddedFile> files,
                      const std::string& dbPath);

// Rollback-journal mode and exclusive file locks for this connection, and their release.
Error lockMigration(const Context& ctx, sqlite::Connection& conn);
Error unlockMigration(const Context& ctx, sqlite::Connection& conn);

// The copy procedure: the database file copied into `targetDir` as "<prefix><N>.db" through
// a verified ".db.tmp". The read handle on the database file stays open for the caller, who
// closes it last (closing any descriptor of the file drops this process's POSIX locks on it,
// so it must outlive the connection's exclusive locking).
struct CopyResult {
  fs::UniqueFd handle;
  std::string path;
  Error err;
};
CopyResult copySnapshotLocked(const Context& ctx, const std::string& dbFile, const std::string& targetDir,
                              const std::string& prefix, const std::function<Error()>& finalCheck);
// The pre-migration backup "<db>-v<from>-to-v<to>-<N>.db" in the backups folder.
CopyResult backupLocked(const Context& ctx, const std::string& dbFile, int from, int to);
// "PRAGMA integrity_check" through a separate read-only connection; must answer just "ok".
Error checkBackup(const Context& ctx, const std::string& path);

// The start-up sweeps, both best effort and without following links. Stale temporary copies of
// this database ("<db>-*.db.tmp" in its backups folder) and stale export snapshot folders of this
// user ("dovira-export-*" in the temporary folder) are removed; a live copy or snapshot, of this
// or another process, holds an flock that keeps it.
void removeStaleTemporaries(const std::string& dbFile);
void removeStaleSnapshots();
// The snapshot folders' lock file.
inline constexpr const char* kSnapshotLockName = ".lock";

// Closes a handle, reporting the close error.
Error closeHandle(fs::UniqueFd& fd, const std::string& path);
// Creates `path` and its missing ancestors with `mode`; existing folders are fine.
Error mkdirAll(const std::string& path, mode_t mode = 0700);
// A random decimal number for file names.
std::string randomDecimal();

}  // namespace dovira::store::detail
