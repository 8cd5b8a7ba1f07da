#include "base/utf8.h"
#include "store/sqlite.h"

#include <sqlite3.h>

#include <cstring>
#include <thread>

namespace dovira::store::sqlite {

namespace {

constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// VM instructions between two checks of the running operation's context.
constexpr int kProgressInterval = 1000;
// Prepared statements kept per connection: more than the distinct statements of any one
// operation, so a repeated operation prepares nothing.
constexpr size_t kKeptStatements = 128;

// SQLite takes the path as a C string: a NUL would cut it.
bool validPath(std::string_view s) { return s.find('\0') == std::string_view::npos && validUtf8(s); }

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::atomic<uint64_t> statementsRun{0};
std::atomic<uint64_t> changes{0};

}  // namespace

uint64_t TEST_statementsRun() { return statementsRun.load(std::memory_order_relaxed); }

uint64_t changeMark() { return changes.load(); }

const char* typeName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "null";
    case 1:
      return "integer";
    case 2:
      return "double";
    case 3:
      return "text";
    default:
      return "blob";
  }
}

// Marks the connection busy with one operation for its duration: holds the operation mutex and
// publishes the context to the busy and progress handlers.
struct Connection::Op {
  Op(Connection& c, const Context& ctx) : conn(c), lock(c.op_) { conn.running_ = &ctx; }
  ~Op() { conn.running_ = nullptr; }
  Connection& conn;
  std::unique_lock<std::mutex> lock;
};

Result<std::unique_ptr<Connection>> Connection::open(const Context& ctx, const std::string& path, OpenOptions opts) {
  if (path.empty() || !validPath(path)) return ErrInvalidDatabasePath;
  if (ctx.done()) return ctx.err();
  std::unique_ptr<Connection> c(new Connection());
  c->busyTimeout_ = opts.busyTimeout.count() > 0 ? opts.busyTimeout : kDefaultBusyTimeout;
  int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  flags |= opts.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err;
    if (db) {
      int ext = sqlite3_extended_errcode(db);
      err = sqliteError(ext & 0xff, ext, sqlite3_errmsg(db));
      sqlite3_close_v2(db);
    } else {
      err = sqliteError(rc & 0xff, rc, sqlite3_errstr(rc));
    }
    return err;
  }
  c->db_ = db;
  // A new connection may sit where a closed one was, on another file.
  changes.fetch_add(1);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, &Connection::busyHandler, c.get());
  sqlite3_progress_handler(db, kProgressInterval, &Connection::progressHandler, c.get());
  return c;
}

Connection::~Connection() { (void)close(); }

bool Connection::readOnly() {
  std::lock_guard<std::mutex> g(state_);
  return db_ && sqlite3_db_readonly(db_, "main") == 1;
}

bool Connection::inTransaction() {
  std::lock_guard<std::mutex> g(state_);
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

int Connection::busyHandler(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busyStart_ = now;
  if (c->closing_.load() || (c->running_ && c->running_->done())) return 0;
  if (now - c->busyStart_ >= c->busyTimeout_) return 0;
  // Short sleeps first, so a lock held for a moment costs little; then steady 10 ms steps.
  auto step = std::chrono::milliseconds(count < 10 ? 1 : 10);
  std::this_thread::sleep_for(step);
  return 1;
}

int Connection::progressHandler(void* self) {
  auto* c = static_cast<Connection*>(self);
  if (c->rollingBack_) return 0;
  if (c->closing_.load()) return 1;
  return (c->running_ && c->running_->done()) ? 1 : 0;
}

Error Connection::lastError() const {
  int ext = sqlite3_extended_errcode(db_);
  return sqliteError(ext & 0xff, ext, sqlite3_errmsg(db_));
}

Error Connection::prepare(std::string_view sql, sqlite3_stmt** out) {
  *out = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, out, &tail);
  if (rc != SQLITE_OK) return lastError();
  if (!*out) return ErrNoStatement;
  const char* end = sql.data() + sql.size();
  std::string_view rest(tail, static_cast<size_t>(end - tail));
  if (!blank(rest)) {
    // Comments and lone semicolons prepare to nothing; anything else is a second statement.
    sqlite3_stmt* extra = nullptr;
    const char* t2 = nullptr;
    int rc2 = sqlite3_prepare_v3(db_, rest.data(), static_cast<int>(rest.size()), 0, &extra, &t2);
    bool more = rc2 != SQLITE_OK || extra != nullptr;
    if (extra) sqlite3_finalize(extra);
    if (rc2 == SQLITE_OK && !more && t2 && t2 != rest.data() + rest.size()) more = true;
    if (more) {
      sqlite3_finalize(*out);
      *out = nullptr;
      return ErrMultipleStatements;
    }
  }
  return {};
}

Error Connection::acquire(std::string_view sql, sqlite3_stmt** out) {
  if (auto it = keptBySql_.find(sql); it != keptBySql_.end()) {
    kept_.splice(kept_.begin(), kept_, it->second);
    *out = it->second->stmt;
    return {};
  }
  if (Error e = prepare(sql, out)) return e;
  if (kept_.size() >= kKeptStatements) {
    keptBySql_.erase(kept_.back().sql);
    sqlite3_finalize(kept_.back().stmt);
    kept_.pop_back();
  }
  kept_.push_front({std::string(sql), *out});
  keptBySql_.emplace(kept_.front().sql, kept_.begin());
  return {};
}

void Connection::release(std::string_view sql, sqlite3_stmt* stmt, bool failed) {
  auto it = keptBySql_.find(sql);
  if (failed || it == keptBySql_.end()) {
    // After a failure the statement is prepared afresh next time rather than trusted again.
    if (it != keptBySql_.end()) {
      kept_.erase(it->second);
      keptBySql_.erase(it);
    }
    sqlite3_finalize(stmt);
    return;
  }
  // Reset ends the statement's read or write at once; the bindings pointed into the caller's
  // arguments, which are gone after this call.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

void Connection::dropCache() {
  for (auto& k : kept_) sqlite3_finalize(k.stmt);
  keptBySql_.clear();
  kept_.clear();
}

// Prepares (or takes the kept statement), binds and steps one statement to its end, collecting
// rows into `rows` when given.
Error Connection::runOne(const Context& ctx, std::string_view sql, std::span<const Arg> args, Rows* rows,
                         WriteResult* wr) {
  if (!db_ || (closing_.load() && !rollingBack_)) return ErrDatabaseClosed;
  if (ctx.done()) return ctx.err();
  sqlite3_stmt* raw = nullptr;
  if (Error e = acquire(sql, &raw)) return e;
  statementsRun.fetch_add(1, std::memory_order_relaxed);
  // BEGIN, COMMIT and ROLLBACK count as read-only: a statement in or around a transaction moves
  // the mark too, whatever it is.
  const bool mayChange = sqlite3_stmt_readonly(raw) == 0 || sqlite3_get_autocommit(db_) == 0;
  Error result = runPrepared(ctx, raw, args, rows, wr);
  if (mayChange || sqlite3_get_autocommit(db_) == 0) changes.fetch_add(1);
  release(sql, raw, static_cast<bool>(result));
  return result;
}

Error Connection::runPrepared(const Context& ctx, sqlite3_stmt* raw, std::span<const Arg> args, Rows* rows,
                              WriteResult* wr) {
  int want = sqlite3_bind_parameter_count(raw);
  if (want != static_cast<int>(args.size())) {
    return sqliteError(SQLITE_RANGE, SQLITE_RANGE,
                       "expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const Value& v = args[i].value();
    int rc = SQLITE_OK;
    switch (v.index()) {
      case 0:
        rc = sqlite3_bind_null(raw, idx);
        break;
      case 1:
        rc = sqlite3_bind_int64(raw, idx, std::get<int64_t>(v));
        break;
      case 2:
        rc = sqlite3_bind_double(raw, idx, std::get<double>(v));
        break;
      case 3: {
        const auto& s = std::get<std::string>(v);
        rc = sqlite3_bind_text64(raw, idx, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      default: {
        const auto& b = std::get<Blob>(v).bytes;
        rc = sqlite3_bind_blob64(raw, idx, b.data(), b.size(), SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) return lastError();
  }
  if (rows) {
    rows->columns.clear();
    rows->rows.clear();
  }
  // A kept statement whose table changed since it was prepared is prepared again by its first
  // step, and may then give other columns: they are read once that step ran.
  int ncol = -1;
  for (;;) {
    int rc = sqlite3_step(raw);
    if (ncol < 0 && (rc == SQLITE_ROW || rc == SQLITE_DONE)) {
      ncol = sqlite3_column_count(raw);
      for (int i = 0; rows && i < ncol; ++i) {
        const char* name = sqlite3_column_name(raw, i);
        rows->columns.emplace_back(name ? name : "");
      }
    }
    if (rc == SQLITE_ROW) {
      if (!rows) continue;
      std::vector<Value> row;
      row.reserve(static_cast<size_t>(ncol));
      for (int i = 0; i < ncol; ++i) {
        switch (sqlite3_column_type(raw, i)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(raw, i)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(raw, i));
            break;
          case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
            int n = sqlite3_column_bytes(raw, i);
            row.emplace_back(std::string(p ? p : "", static_cast<size_t>(n)));
            break;
          }
          case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(raw, i));
            int n = sqlite3_column_bytes(raw, i);
            row.emplace_back(Blob{std::string(p ? p : "", static_cast<size_t>(n))});
            break;
          }
          default:
            row.emplace_back(std::monostate{});
        }
      }
      rows->rows.push_back(std::move(row));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    // A statement stopped by our own progress handler reports the reason it was stopped.
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      if (closing_.load() && !rollingBack_) return ErrDatabaseClosed;
      if (ctx.done()) return ctx.err();
    }
    return lastError();
  }
  if (wr) {
    wr->changes = sqlite3_changes64(db_);
    wr->lastInsertId = sqlite3_last_insert_rowid(db_);
  }
  return {};
}

Result<Rows> Connection::query(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  Op op(*this, ctx);
  Rows rows;
  if (Error e = runOne(ctx, sql, args, &rows, nullptr)) return e;
  return rows;
}

Result<WriteResult> Connection::execute(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  Op op(*this, ctx);
  WriteResult wr;
  if (Error e = runOne(ctx, sql, args, nullptr, &wr)) return e;
  return wr;
}

Result<std::vector<WriteResult>> Connection::runTransaction(const Context& ctx, std::span<const Statement> stmts) {
  std::vector<WriteResult> out;
  if (stmts.empty()) return out;
  if (closing_.load() || !db_) return ErrDatabaseClosed;
  if (ctx.done()) return ctx.err();
  if (Error e = runOne(ctx, "BEGIN IMMEDIATE", {}, nullptr, nullptr)) return e;
  // The rollback must run whatever stopped the list (a done context, a close waiting for us),
  // so it runs under a context of its own and past the closing check.
  auto rollback = [&](Error err) -> Error {
    if (sqlite3_get_autocommit(db_) == 0) {
      Context bg = Context::background();
      const Context* saved = running_;
      running_ = &bg;
      rollingBack_ = true;
      Error rb = runOne(bg, "ROLLBACK", {}, nullptr, nullptr);
      rollingBack_ = false;
      running_ = saved;
      if (rb) return join({err, rb});
    }
    return err;
  };
  out.reserve(stmts.size());
  for (size_t i = 0; i < stmts.size(); ++i) {
    if (closing_.load()) return rollback(ErrDatabaseClosed);
    if (ctx.done()) return rollback(ctx.err());
    WriteResult wr;
    Error e = runOne(ctx, stmts[i].sql, stmts[i].args, nullptr, &wr);
    if (e) {
      if (is(e, ErrDatabaseClosed) || (ctx.done() && (is(e, ErrCanceled) || is(e, ErrDeadlineExceeded)))) {
        return rollback(e);
      }
      return rollback(makeError<StatementError>(static_cast<int>(i) + 1, e));
    }
    out.push_back(wr);
  }
  if (closing_.load()) return rollback(ErrDatabaseClosed);
  if (ctx.done()) return rollback(ctx.err());
  if (Error e = runOne(ctx, "COMMIT", {}, nullptr, nullptr)) return rollback(e);
  return out;
}

Error Connection::transaction(const Context& ctx, std::span<const Statement> stmts) {
  Op op(*this, ctx);
  auto r = runTransaction(ctx, stmts);
  return r ? Error() : r.error();
}

Result<std::vector<WriteResult>> Connection::transactionResults(const Context& ctx, std::span<const Statement> stmts) {
  Op op(*this, ctx);
  return runTransaction(ctx, stmts);
}

Error Connection::close() {
  {
    std::lock_guard<std::mutex> g(state_);
    if (!db_) return {};
    closing_.store(true);
    sqlite3_interrupt(db_);
  }
  std::lock_guard<std::mutex> opLock(op_);
  std::lock_guard<std::mutex> g(state_);
  if (!db_) return {};
  dropCache();
  changes.fetch_add(1);
  int rc = sqlite3_close_v2(db_);
  Error err;
  if (rc != SQLITE_OK) err = sqliteError(rc & 0xff, rc, sqlite3_errstr(rc));
  db_ = nullptr;
  return err;
}

}  // namespace dovira::store::sqlite
