// Read-only access to the learning database: prove the file is one this export can read safely
// without the application's help, then open it strictly read-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/fs.h"
#include "skillexport/internal.h"
#include "store/history.h"

namespace dovira::skillexport {

namespace {

bool networkOrURLForm(std::string_view p) {
  return p.substr(0, 5) == "file:" || p.substr(0, 2) == "\\\\" || p.substr(0, 2) == "//";
}

}  // namespace

Reader::~Reader() { Close(); }

Error Reader::Close() {
  if (!conn_) return {};
  Error e = conn_->close();
  conn_.reset();
  return e;
}

// The library is linked into the program, so there is nothing to find on disk; what remains of
// the check is that the linked build can run the page statement (JSON functions, materialised
// common table expressions). Decided once per process.
Error loadOffline() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] {
    auto conn = store::sqlite::Connection::open(Context::background(), ":memory:");
    if (!conn) {
      result = exportError("dependency_missing");
      return;
    }
    auto rows = (*conn)->query(Context::background(),
                               "WITH x AS MATERIALIZED (SELECT 1 AS a) SELECT json_object('a', json_array(a)) FROM x");
    if (!rows || rows->rows.size() != 1 || rows->rows[0].size() != 1 ||
        rows->rows[0][0] != store::sqlite::Value(std::string("{\"a\":[1]}"))) {
      result = exportError("dependency_missing");
    }
    (*conn)->close();
  });
  return result;
}

Result<std::unique_ptr<Reader>> Open(const Context& ctx, const std::string& rootIn) {
  if (rootIn.empty() || !validUTF8(rootIn) || rootIn.find('\0') != std::string::npos || networkOrURLForm(rootIn)) {
    return exportError("invalid_argument");
  }
  std::string root = rootIn;
  if (root[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return exportError("invalid_argument");
    root = std::string(cwd) + "/" + root;
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return exportError(errno == ENOENT ? "data_directory_missing" : "read_only_open_failed");
  }
  if (!S_ISDIR(st.st_mode)) return exportError("read_only_open_failed");
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (!resolved) return exportError("read_only_open_failed");
  std::string dir = resolved;
  std::free(resolved);
  if (!localDirectory(dir)) return exportError("unsupported_path");

  std::string db = dir + (dir.back() == '/' ? "" : "/") + "dovira.db";
  if (::lstat(db.c_str(), &st) != 0) {
    return exportError(errno == ENOENT ? "database_missing" : "read_only_open_failed");
  }
  if (!S_ISREG(st.st_mode)) return exportError("read_only_open_failed");

  // The header is read through the same no-follow, non-blocking open that the examination used,
  // and the descriptor is checked again, so a file swapped in between cannot be a link or a FIFO.
  {
    fs::UniqueFd fd(::open(db.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return exportError("read_only_open_failed");
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return exportError("read_only_open_failed");
    unsigned char h[100];
    size_t got = 0;
    while (got < sizeof h) {
      ssize_t n = ::read(fd.get(), h + got, sizeof h - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0 || got < sizeof h) return exportError("database_corrupt");
    if (std::memcmp(h, "SQLite format 3\0", 16) != 0) return exportError("database_corrupt");
    if (h[18] == 2 || h[19] == 2) return exportError("unsupported_journal_mode");
    if (h[18] != 1 || h[19] != 1) return exportError("database_corrupt");
    if (h[56] != 0 || h[57] != 0 || h[58] != 0 || h[59] != 1) return exportError("unsupported_encoding");
  }

  DV_RETURN_IF_ERROR(loadOffline());
  store::sqlite::OpenOptions opts;
  opts.readOnly = true;
  opts.busyTimeout = std::chrono::milliseconds(250);
  auto conn = store::sqlite::Connection::open(ctx, db, opts);
  if (!conn) return classify(conn.error());
  std::unique_ptr<Reader> r(new Reader());
  r->conn_ = std::move(*conn);
  for (const char* pragma : {"PRAGMA query_only=ON", "PRAGMA temp_store=MEMORY"}) {
    auto w = r->conn_->execute(ctx, pragma);
    if (!w) {
      r->Close();
      return classify(w.error());
    }
  }
  auto v = r->conn_->query(ctx, "PRAGMA user_version");
  if (!v) {
    r->Close();
    return classify(v.error());
  }
  if (v->rows.size() != 1 || v->rows[0].empty() ||
      v->rows[0][0] != store::sqlite::Value(int64_t{store::kSchemaVersion})) {
    r->Close();
    return exportError("unsupported_store_schema");
  }
  return r;
}

}  // namespace dovira::skillexport
