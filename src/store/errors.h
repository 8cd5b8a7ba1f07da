// The learning store's sentinel errors and the errors of its SQLite connection layer.
// Sentinels are compared by identity (`is`), also when wrapped; SQLite failures are `SqliteError`s.
//
// Every error the store makes itself starts with "store: " (the migration and backup texts
// excepted); errors of the connection layer start with "sqlite: " and pass through the store
// unchanged, so callers can test SQLite's result codes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovira::store {

// ---- store sentinels -------------------------------------------------------------------------

// The single not-found error of the learning database.
extern const Error ErrNotFound;                    // "store: record not found"
extern const Error ErrSessionChanged;              // "store: session changed concurrently"
extern const Error ErrTrainingHistoryChanged;      // "store: training history changed repeatedly"
extern const Error ErrUnprojectableHistory;        // "store: unprojectable review history"
extern const Error ErrSegmentConflict;             // "store: segment replacement conflict"

// Opening and backups.
extern const Error ErrPathRequired;                // "store: a database file path is required"
extern const Error ErrNotRegularFile;              // "store: database must be a regular file"
extern const Error ErrReadOnlyDatabase;            // "store: database file cannot be written"
extern const Error ErrFileDatabaseRequired;        // "store: file database required"
extern const Error ErrUnsafeBackupDir;             // "store: unsafe backup directory"

// Row reading and record checks.
extern const Error ErrInvalidPage;                 // "store: page limit must be 1..1000 and offset nonnegative"
extern const Error ErrEmptyID;                     // "store: record ID must not be empty"

// Domain input checks.
extern const Error ErrInvalidSegmentReplacement;   // "store: invalid segment replacement"
extern const Error ErrInvalidSegmentEdit;          // "store: invalid segment edit"
extern const Error ErrInvalidGrade;                // "store: grade must be 1..4"
extern const Error ErrMistakeAttempt;              // "store: mistake belongs to a different attempt"
extern const Error ErrInvalidWordStat;             // "store: word required and counters must be nonnegative"
extern const Error ErrProjectionRequired;          // "store: review projection required"
extern const Error ErrInvalidProjection;           // "store: invalid review projection"
extern const Error ErrInvalidSessionProgress;      // "store: invalid session progress"
extern const Error ErrInvalidAICache;              // "store: cache key and valid JSON result are required"

// Migration texts without the "store: " prefix (open wraps them as "store: migrate: %w").
extern const Error ErrNoMigrations;                // "no migrations"
extern const Error ErrJournalMode;                 // "cannot set DELETE journal mode"

// ---- SQLite connection layer -----------------------------------------------------------------

// A failure reported by SQLite: its primary and extended result codes and its message.
// Text: "sqlite: <message> (code <extended code>)".
class SqliteError final : public ErrorNode {
 public:
  SqliteError(int primaryCode, int extendedCode, std::string message)
      : primaryCode(primaryCode), extendedCode(extendedCode), message(std::move(message)) {}
  std::string text() const override;

  int primaryCode;
  int extendedCode;
  std::string message;
};
Error sqliteError(int primaryCode, int extendedCode, std::string message);

extern const Error ErrDatabaseClosed;              // "sqlite: database is closed"
extern const Error ErrInvalidDatabasePath;         // "sqlite: database path must be nonempty UTF-8 without NUL"
extern const Error ErrNoStatement;                 // "sqlite: SQL contains no statement"
extern const Error ErrMultipleStatements;          // "sqlite: expected exactly one statement"

// A failing statement of a transaction's list: "sqlite: statement <position>: <cause>", the
// position counted from 1; the cause stays reachable through is/as.
class StatementError final : public ErrorNode {
 public:
  StatementError(int position, Error cause) : position(position), cause(std::move(cause)) {}
  std::string text() const override;
  std::vector<Error> unwrap() const override { return {cause}; }

  int position;
  Error cause;
};

// True when `err` (or anything it wraps) came from the SQLite connection layer: a
// `SqliteError`, a `StatementError`, or one of the layer's sentinels above.
bool isSqliteError(const Error& err);

// True when `err` is the refusal of a guard statement on `column` (as "segment.text"): a
// (possibly wrapped) SQLite error with codes 19 and 1299 whose message ends with ": " and the
// column, or an error whose text holds "NOT NULL constraint failed: " and the column.
bool isGuardFailure(const Error& err, std::string_view column);

}  // namespace dovira::store
