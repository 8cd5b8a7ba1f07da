// Internals of the command-line export shared by its files and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "store/sqlite.h"

namespace dovira::skillexport {

// The component's one error type; its text is the code alone.
class ExportError final : public ErrorNode {
 public:
  explicit ExportError(std::string code);
  std::string text() const override { return code; }
  std::string code;
  bool retryable = false;  // true only for "database_busy" and "timeout"
  // What the person at the terminal can do about it, added to the standard-error line; never
  // part of the document, whose vocabulary is the code alone.
  std::string hint;
};
Error exportError(std::string_view code, std::string_view hint = {});

// The exit code of an error code; codes outside the table give 10.
int exitCodeOf(std::string_view code);

// Every failure as one ExportError: an ExportError in the chain is kept, cancellation and passed
// deadlines are "timeout", SQLite's corrupt and busy families are mapped, anything else is
// "read_only_open_failed". The result always holds an ExportError at its head.
Error classify(const Error& err);
const ExportError& exportErrorOf(const Error& classified);

inline constexpr int64_t kMaxDocumentBytes = 524288;
inline constexpr int64_t kMaxPageItemBytes = 520192;
inline constexpr int64_t kMaxItemBytes = 65536;
inline constexpr size_t kMaxCursorChars = 2048;
inline constexpr const char* kLocalZoneLabel = "Local (OS rules)";

// JSON as the export writes it: the classic form, but "<", ">" and "&" as they are, and one
// line feed at the end.
Result<std::string> encode(const json::Value& v);

struct Key {
  int64_t createdAtMs = 0;
  std::string attemptId;
};

struct Query {
  int64_t sinceMs = 0;
  int64_t untilMs = 0;
  int dayStartHour = 4;
  std::string timeZoneLabel;
  std::optional<std::string> sourceId;
  int64_t context = 1;
  int64_t limit = 20;
  std::optional<Key> after;
};

// 1-64 bytes: an ASCII letter or digit, then letters, digits, "_" or "-".
bool exportIdentifier(std::string_view s);
bool validUTF8(std::string_view s);

Error validateQuery(const Query& q);
json::Value queryJSON(const Query& q);
Result<std::string> EncodeCursor(const Query& q);
Result<Query> DecodeCursor(std::string_view text);

struct Neighbor {
  std::string id;
  int64_t index = 0;
  std::string text;
};
struct ItemMistake {
  std::string id, type;
  int64_t pos = 0;
  std::optional<std::string> expected, got;
};
struct Item {
  std::string sourceId, sourceKind, sourceTitle, sourceLanguage, sourceOrigin;
  std::string segmentId;
  int64_t segmentIndex = 0, startMs = 0, endMs = 0;
  std::string segmentText;
  std::optional<Neighbor> prev, next;
  std::string attemptId;
  int64_t createdAtMs = 0;
  std::string mode, inputRaw;
  double accuracy = 0, rate = 0;
  int64_t replays = 0, hintsUsed = 0;
  std::vector<ItemMistake> mistakes;
};
bool validItem(const Item& it);
// The payload the database built, read back into an Item; false when it does not fit.
bool decodeItem(std::string_view payload, Item* out);
json::Value itemJSON(const Item& it);

// Command line.
struct Root {
  std::string path;
  std::string source;  // "explicit", "environment" or "default"
};
Result<Root> resolveRoot(std::string_view dataDirFlag);
bool localDirectory(const std::string& path);
Result<int> dayStart(const std::string& root);
// RFC 3339 date and time with a zone, fractional seconds allowed; Unix milliseconds.
std::optional<int64_t> parseRFC3339(std::string_view s);
Result<Query> initialQuery(const std::string& root, std::string_view since, int64_t limit, int64_t context,
                           std::string_view sourceId, int64_t nowMs);
Result<std::string> command(const Context& ctx, const std::vector<std::string>& args);

// Read-only database access.
class Reader {
 public:
  ~Reader();
  Error Close();
  store::sqlite::Connection& conn() { return *conn_; }

 private:
  friend Result<std::unique_ptr<Reader>> Open(const Context& ctx, const std::string& root);
  std::unique_ptr<store::sqlite::Connection> conn_;
};
Result<std::unique_ptr<Reader>> Open(const Context& ctx, const std::string& root);
Error loadOffline();

// Page query and export.
std::string pageSQL();
std::string textPair(std::string_view key, std::string_view column, int cap);
using ReadFn = std::function<Result<store::sqlite::Rows>()>;
Result<store::sqlite::Rows> consistentRead(const Context& ctx, store::sqlite::Connection& conn, const ReadFn& read);
Result<std::string> Export(const Context& ctx, Reader& r, const Query& q, int64_t nowMs);
// The expected migration history as the page statement reads it.
Result<std::string> expectedHistory();

// The time limit of one export command and of one page read: 5 s, or what a test set.
std::chrono::milliseconds deadline();

// Test seams.
void TEST_SetBetweenDataVersionReads(std::function<void()> hook);
void TEST_SetNow(std::function<int64_t()> now);
// Replaces the 5 s time limit (0: back to it); a loaded test machine needs more room than the
// agent's answer may take.
void TEST_SetDeadline(std::chrono::milliseconds limit);

}  // namespace dovira::skillexport
