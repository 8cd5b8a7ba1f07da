/*
 * Brings a database up to the last embedded migration. The embedded files are filtered, checked
 * for gaps, hashed and cut into statements; `migrate` then takes the file locks, compares the
 * stored version and history with them, and backs the file up unless it is empty. The pending
 * statements, their history rows and the new version number run as one transaction, so a failure
 * leaves the old version in place. The locks must be held before the version is read for good and
 * before the copy is made.
 */
#include <algorithm>
#include <charconv>

#include "base/clock.h"
#include "base/crypto.h"
#include "store/errors.h"
#include "store/internal.h"

namespace dovira::store::detail {

namespace {

constexpr std::string_view kDir = "migrations/";
constexpr std::string_view kSeparator = "-- statement";

std::string normalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only before a line feed: "a\r\nb" becomes "a\nb", while a lone "\r"
    // stays. The checksum is taken from this text and so does not depend on how the file was
    // checked out.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Pieces between lines that hold exactly the separator, wherever they stand: the first line,
// the last line without a line feed, several in a row.
std::vector<std::string> splitStatements(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;  // of the current piece
  size_t line = 0;   // of the current line
  // A piece that is blank after trimming is dropped, so neighbouring separators yield no empty
  // statements.
  auto flush = [&](size_t end) {
    std::string_view piece = trimSpace(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
  };
  // `line` may equal the text's size after a final line feed; that last pass sees an empty line
  // and leaves through the break.
  while (line <= text.size()) {
    size_t nl = text.find('\n', line);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // In "A\n-- statement\nB" the line at offset 2 matches: the piece 0..2 is stored as "A",
    // `start` moves to 15, and the flush after the loop stores "B".
    if (text.substr(line, end - line) == kSeparator) {
      flush(line);
      start = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  flush(text.size());
  return out;
}

namespace {

Result<int64_t> singleInt(const sqlite::Rows& rows, std::string_view what) {
  // The index test keeps std::get below from throwing when the answer has another type.
  if (rows.rows.size() != 1 || rows.rows[0].empty() || rows.rows[0][0].index() != 1) {
    return newError(std::string("unexpected answer to ") + std::string(what));
  }
  return std::get<int64_t>(rows.rows[0][0]);
}

Result<int64_t> userVersion(const Context& ctx, sqlite::Connection& conn) {
  DV_ASSIGN_OR_RETURN(auto rows, conn.query(ctx, "PRAGMA user_version"));
  return singleInt(rows, "PRAGMA user_version");
}

Error newerError(int64_t stored, size_t n) {
  return newError("database version " + std::to_string(stored) + " is newer than supported version " +
                  std::to_string(n));
}

}  // namespace

Result<std::vector<Migration>> readMigrations(std::span<const EmbeddedFile> files) {
  std::vector<const EmbeddedFile*> sel;
  for (const auto& f : files) {
    std::string_view p = f.path;
    // Takes files directly in the folder with at least one character before ".sql"; a further
    // slash means a subfolder and is skipped.
    if (p.size() > kDir.size() + 4 && p.substr(0, kDir.size()) == kDir && p.substr(p.size() - 4) == ".sql" &&
        p.find('/', kDir.size()) == std::string_view::npos) {
      sel.push_back(&f);
    }
  }
  if (sel.empty()) return ErrNoMigrations;
  // This is text order, which matches the numbers only while they are zero-padded: "10_" would
  // sort before "2_" and be refused below.
  std::sort(sel.begin(), sel.end(), [](const EmbeddedFile* a, const EmbeddedFile* b) { return a->path < b->path; });
  std::vector<Migration> out;
  out.reserve(sel.size());
  for (size_t k = 1; k <= sel.size(); ++k) {
    const EmbeddedFile& f = *sel[k - 1];
    std::string_view name = f.path.substr(kDir.size());
    size_t us = name.find('_');
    int num = -1;
    bool ok = false;
    if (us != std::string_view::npos && us > 0) {
      // The digits must fill everything before the underscore and equal the position: "001_a.sql"
      // gives 1 in first place, while "x1_a.sql" and a "003" in second place are refused.
      auto [ptr, ec] = std::from_chars(name.data(), name.data() + us, num);
      ok = ec == std::errc() && ptr == name.data() + us && num == static_cast<int>(k);
    }
    if (!ok) return newError("migration sequence must start at 001 with no gaps: " + std::string(f.path));
    Migration m;
    m.version = static_cast<int>(k);
    m.name = std::string(name);
    std::string text = normalizeLineEnds(f.data);
    // Covers the whole text, comments and separators included, so even an edit that leaves the
    // statements alone changes it.
    m.checksum = sha256Hex(text);
    m.statements = splitStatements(text);
    if (m.statements.empty()) return newError("empty migration: " + std::string(f.path));
    out.push_back(std::move(m));
  }
  return out;
}

Error lockMigration(const Context& ctx, sqlite::Connection& conn) {
  DV_ASSIGN_OR_RETURN(auto rows, conn.query(ctx, "PRAGMA journal_mode=DELETE"));
  if (rows.rows.size() != 1 || rows.rows[0].empty() || rows.rows[0][0] != sqlite::Value(std::string("delete"))) {
    return ErrJournalMode;
  }
  // The locking mode takes hold only when the file is next accessed; reading the schema right
  // after it gets the lock now.
  const sqlite::Statement stmts[] = {{"PRAGMA locking_mode=EXCLUSIVE", {}}, {"SELECT count(*) FROM sqlite_schema", {}}};
  return conn.transaction(ctx, stmts);
}

Error unlockMigration(const Context& ctx, sqlite::Connection& conn) {
  auto r = conn.execute(ctx, "PRAGMA locking_mode=NORMAL");
  if (!r) return r.error();
  // SQLite drops the locks only at the next access after the mode change.
  auto q = conn.query(ctx, "SELECT count(*) FROM sqlite_schema");
  return q ? Error() : q.error();
}

MigrateResult migrate(const Context& ctx, sqlite::Connection& conn, std::span<const EmbeddedFile> files,
                      const std::string& dbPath) {
  MigrateResult res;
  auto migs = readMigrations(files);
  if (!migs) return {fs::UniqueFd(), migs.error()};
  const size_t n = migs->size();
  {
    // A first look before any locking, so a database of a newer program is refused without its
    // journal mode being touched.
    auto v = userVersion(ctx, conn);
    if (!v) return {fs::UniqueFd(), v.error()};
    if (*v > static_cast<int64_t>(n)) return {fs::UniqueFd(), newerError(*v, n)};
  }
  if (Error e = lockMigration(ctx, conn)) return {fs::UniqueFd(), e};

  // Every way out without an error yet releases the journal locking first; after an error
  // the caller closes the connection, which drops the locks anyway.
  auto finish = [&](Error err) -> MigrateResult {
    if (!err) err = unlockMigration(ctx, conn);
    res.err = err;
    return std::move(res);
  };

  migs = readMigrations(files);
  if (!migs) return finish(migs.error());
  // Read again under the locks, because another process may have migrated the file since the first
  // look.
  auto dv = userVersion(ctx, conn);
  if (!dv) return finish(dv.error());
  const int64_t d = *dv;
  // A negative version passes the first look, which tests only the upper bound, and is refused
  // here with the same text.
  if (d < 0 || d > static_cast<int64_t>(n)) return finish(newerError(d, n));

  // Version 0 has no history to compare, and its table may not exist yet.
  if (d > 0) {
    auto hist = conn.query(ctx, "SELECT version,name,checksum FROM schema_migration ORDER BY version");
    if (!hist) return finish(hist.error());
    if (static_cast<int64_t>(hist->rows.size()) != d) {
      return finish(newError("migration history does not match database version " + std::to_string(d)));
    }
    // With exactly `d` rows in version order, a match of row k with migration k for each k also
    // proves that the versions run from 1 to `d`.
    for (int64_t k = 1; k <= d; ++k) {
      const auto& row = hist->rows[static_cast<size_t>(k - 1)];
      const Migration& m = (*migs)[static_cast<size_t>(k - 1)];
      bool same = row.size() >= 3 && row[0] == sqlite::Value(k) && row[1] == sqlite::Value(m.name) &&
                  row[2] == sqlite::Value(m.checksum);
      if (!same) return finish(newError("published migration " + std::to_string(k) + " has changed"));
    }
  }
  if (d == static_cast<int64_t>(n)) return finish({});

  auto count = conn.query(ctx, "SELECT count(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'");
  if (!count) return finish(count.error());
  auto objects = singleInt(*count, "schema count");
  if (!objects) return finish(objects.error());
  // Only version 0 without any objects of its own skips the backup; a version 0 file that holds a
  // single table is copied first.
  if (!(d == 0 && *objects == 0)) {
    CopyResult b = backupLocked(ctx, dbPath, static_cast<int>(d), static_cast<int>(n));
    // Handed over before the error is looked at, so the handle reaches the caller even when the
    // backup failed.
    res.handle = std::move(b.handle);
    if (b.err) return finish(b.err);
  }

  std::vector<sqlite::Statement> list;
  list.push_back({"CREATE TABLE IF NOT EXISTS schema_migration (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                  "checksum TEXT NOT NULL, applied_at INTEGER NOT NULL)",
                  {}});
  // With `d` = 5 and `n` = 7 this queues migrations 6 and 7, each followed by its own history row.
  for (size_t k = static_cast<size_t>(d) + 1; k <= n; ++k) {
    const Migration& m = (*migs)[k - 1];
    for (const auto& s : m.statements) list.push_back({s, {}});
    list.push_back({"INSERT INTO schema_migration VALUES (?,?,?,?)",
                    {static_cast<int64_t>(m.version), m.name, m.checksum, systemClock().nowMs()}});
  }
  list.push_back({"PRAGMA user_version=" + std::to_string(n), {}});
  return finish(conn.transaction(ctx, list));
}

}  // namespace dovira::store::detail
