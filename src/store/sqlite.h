// A thin connection layer over SQLite's C API: one serialized connection per `Connection`,
// single-statement queries and writes, statement-list transactions, cancellation by Context.
//
// Threads: every method may be called from any thread; one operation runs at a time per
// connection (the others wait). `close` interrupts the running operation, waits for it and
// closes; afterwards every operation fails with "sqlite: database is closed".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "store/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dovira::store::sqlite {

// Bytes of a BLOB value, kept apart from text.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// A stored value exactly as SQLite holds it: NULL, 64-bit integer, double, text or blob.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// Statements run by every connection of this process since it started (each statement of a
// transaction counts, BEGIN and COMMIT too). Tests and benchmarks read it before and after a
// call to see how many statements the call made.
uint64_t TEST_statementsRun();

// Moves on after every statement of this process that may have changed a database (a write, or
// any statement inside or ending a transaction), and at every open and close of a connection. A
// value read before and after a read, equal and with no transaction open, means nothing the
// read saw has changed since: what was derived from it may be kept until the mark moves.
uint64_t changeMark();

// The name of a value's type: "null", "integer", "double", "text" or "blob".
const char* typeName(const Value& v);

// A bound argument: 64-bit integer, double, UTF-8 text, boolean (bound as 1 or 0) or NULL.
// An absent std::optional binds NULL.
class Arg {
 public:
  Arg() = default;
  Arg(std::nullptr_t) {}  // NOLINT
  Arg(bool b) : v_(int64_t{b ? 1 : 0}) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Arg(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Arg(double d) : v_(d) {}                 // NOLINT
  Arg(std::string s) : v_(std::move(s)) {}  // NOLINT
  Arg(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Arg(const char* s) : v_(std::string(s)) {}  // NOLINT
  Arg(Blob b) : v_(std::move(b)) {}        // NOLINT
  template <class T>
  Arg(const std::optional<T>& o) {  // NOLINT
    if (o) *this = Arg(*o);
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// `optional` of the statement helpers: an absent value binds NULL.
template <class T>
Arg optional(const std::optional<T>& o) {
  return Arg(o);
}

struct Statement {
  std::string sql;
  std::vector<Arg> args;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct WriteResult {
  int64_t changes = 0;
  int64_t lastInsertId = 0;
};

struct OpenOptions {
  bool readOnly = false;
  // 0 means 5 s.
  std::chrono::milliseconds busyTimeout{0};
};

class Connection {
 public:
  // Opens `path` (read-write creates a missing file). The path must be non-empty UTF-8 without
  // NUL; links are not followed. Fails at once when `ctx` is done.
  static Result<std::unique_ptr<Connection>> open(const Context& ctx, const std::string& path,
                                                  OpenOptions opts = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Rows> query(const Context& ctx, std::string_view sql, std::span<const Arg> args = {});
  Result<WriteResult> execute(const Context& ctx, std::string_view sql, std::span<const Arg> args = {});
  // "BEGIN IMMEDIATE", the statements in order, "COMMIT"; a failing statement, a done context or
  // a close before the commit rolls everything back. A failing statement's error is a
  // `StatementError` with its 1-based position. An empty list does nothing.
  Error transaction(const Context& ctx, std::span<const Statement> stmts);
  // The same, keeping each statement's write result.
  Result<std::vector<WriteResult>> transactionResults(const Context& ctx, std::span<const Statement> stmts);
  // Interrupts a running operation, waits for it and closes. Repeatable; later calls give no error.
  Error close();
  // Whether the database can only be read: SQLite opens a file this process may not write for
  // reading alone, even when asked for read-write.
  bool readOnly();
  // Whether a transaction is open on this connection (its changes are not yet committed).
  bool inTransaction();

 private:
  struct Op;
  Connection() = default;
  friend struct Op;

  Error runOne(const Context& ctx, std::string_view sql, std::span<const Arg> args, Rows* rows, WriteResult* wr);
  Error runPrepared(const Context& ctx, sqlite3_stmt* stmt, std::span<const Arg> args, Rows* rows, WriteResult* wr);
  Result<std::vector<WriteResult>> runTransaction(const Context& ctx, std::span<const Statement> stmts);
  Error lastError() const;
  Error prepare(std::string_view sql, sqlite3_stmt** out);
  // A prepared statement for `sql`: the one kept from an earlier call, or a new one that is kept
  // for the next (the least recently used goes when the cache is full).
  Error acquire(std::string_view sql, sqlite3_stmt** out);
  // Done with a statement from `acquire`: reset for its next use, or thrown away after a failure.
  void release(std::string_view sql, sqlite3_stmt* stmt, bool failed);
  void dropCache();

  static int busyHandler(void* self, int count);
  static int progressHandler(void* self);

  std::mutex op_;      // one operation at a time
  std::mutex state_;   // guards db_ against close while interrupting
  sqlite3* db_ = nullptr;
  std::atomic<bool> closing_{false};
  // Set while a failed list is rolled back: that statement must run even when closing.
  bool rollingBack_ = false;
  std::chrono::milliseconds busyTimeout_{5000};
  std::chrono::steady_clock::time_point busyStart_{};
  // Prepared statements by their text, most recently used first. Parsing and planning a
  // statement costs more than running most of the short ones a caller repeats, so they are kept
  // for the life of the connection. Used only under `op_`.
  struct Kept {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
  };
  std::list<Kept> kept_;
  std::unordered_map<std::string_view, std::list<Kept>::iterator> keptBySql_;
  // The context of the running operation; read by the busy and progress handlers, which run on
  // the operation's own thread.
  const Context* running_ = nullptr;
};

}  // namespace dovira::store::sqlite
