/*
 * Defines the store's fixed error values, gives the two SQLite error types their text and
 * classifies errors for callers. sqliteError builds a failure from SQLite's codes and message;
 * isSqliteError then recognises errors of the database layer, and isGuardFailure those where a NOT
 * NULL constraint on a given column refused a write. The guard check inspects the chain of error
 * nodes first and falls back on the text.
 */
#include "store/errors.h"

#include <sqlite3.h>

namespace dovira::store {

const Error ErrNotFound = newError("store: record not found");
const Error ErrSessionChanged = newError("store: session changed concurrently");
const Error ErrTrainingHistoryChanged = newError("store: training history changed repeatedly");
const Error ErrUnprojectableHistory = newError("store: unprojectable review history");
const Error ErrSegmentConflict = newError("store: segment replacement conflict");

const Error ErrPathRequired = newError("store: a database file path is required");
const Error ErrNotRegularFile = newError("store: database must be a regular file");
const Error ErrReadOnlyDatabase = newError("store: database file cannot be written");
const Error ErrFileDatabaseRequired = newError("store: file database required");
const Error ErrUnsafeBackupDir = newError("store: unsafe backup directory");

const Error ErrInvalidPage = newError("store: page limit must be 1..1000 and offset nonnegative");
const Error ErrEmptyID = newError("store: record ID must not be empty");

const Error ErrInvalidSegmentReplacement = newError("store: invalid segment replacement");
const Error ErrInvalidSegmentEdit = newError("store: invalid segment edit");
const Error ErrInvalidGrade = newError("store: grade must be 1..4");
const Error ErrMistakeAttempt = newError("store: mistake belongs to a different attempt");
const Error ErrInvalidWordStat = newError("store: word required and counters must be nonnegative");
const Error ErrProjectionRequired = newError("store: review projection required");
const Error ErrInvalidProjection = newError("store: invalid review projection");
const Error ErrInvalidSessionProgress = newError("store: invalid session progress");
const Error ErrInvalidAICache = newError("store: cache key and valid JSON result are required");

const Error ErrNoMigrations = newError("no migrations");
const Error ErrJournalMode = newError("cannot set DELETE journal mode");

// These four are plain values without a SqliteError node, so isSqliteError names them one by one;
// a new one in this group must be added there to be recognised.
const Error ErrDatabaseClosed = newError("sqlite: database is closed");
const Error ErrInvalidDatabasePath = newError("sqlite: database path must be nonempty UTF-8 without NUL");
const Error ErrNoStatement = newError("sqlite: SQL contains no statement");
const Error ErrMultipleStatements = newError("sqlite: expected exactly one statement");

std::string SqliteError::text() const {
  // Only the extended code is printed, as its low byte is the primary one: 1299 & 255 is 19,
  // SQLITE_CONSTRAINT.
  return "sqlite: " + message + " (code " + std::to_string(extendedCode) + ")";
}

Error sqliteError(int primaryCode, int extendedCode, std::string message) {
  return makeError<SqliteError>(primaryCode, extendedCode, std::move(message));
}

std::string StatementError::text() const {
  return "sqlite: statement " + std::to_string(position) + ": " + cause.text();
}

bool isSqliteError(const Error& err) {
  return as<SqliteError>(err) != nullptr || as<StatementError>(err) != nullptr ||
         is(err, ErrDatabaseClosed) || is(err, ErrInvalidDatabasePath) || is(err, ErrNoStatement) ||
         is(err, ErrMultipleStatements);
}

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check must come first: the unsigned subtraction would wrap for a short string and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Every SqliteError in the chain, not just the first: a joined error may carry several.
bool anyGuardNode(const Error& err, std::string_view column) {
  if (!err) return false;
  if (auto* s = dynamic_cast<const SqliteError*>(err.node())) {
    if (s->primaryCode == SQLITE_CONSTRAINT && s->extendedCode == SQLITE_CONSTRAINT_NOTNULL) {
      // The ": " anchors the match at the start of the name, so the column must be given as SQLite
      // reports it, with its table: "job.id" matches "NOT NULL constraint failed: job.id", but
      // "id" does not.
      std::string suffix = ": ";
      suffix += column;
      if (endsWith(s->message, suffix)) return true;
    }
  }
  for (const auto& inner : err.node()->unwrap()) {
    if (anyGuardNode(inner, column)) return true;
  }
  return false;
}

}  // namespace

bool isGuardFailure(const Error& err, std::string_view column) {
  // An empty column would make the text search below match any NOT NULL failure.
  if (!err || column.empty()) return false;
  if (anyGuardNode(err, column)) return true;
  std::string whole = "NOT NULL constraint failed: ";
  whole += column;
  // Searches anywhere in the text, because SqliteError::text() puts the code after the column
  // name.
  return err.text().find(whole) != std::string::npos;
}

}  // namespace dovira::store
