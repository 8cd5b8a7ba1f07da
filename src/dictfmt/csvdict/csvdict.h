// Dictionaries in the ECDICT CSV column layout: a strict streaming parser of the CSV, the
// sorted index file "entries.idx" built from it in bounded memory, and lookups in that index.
//
// Errors are the fixed values below, compared by identity (`is`); errors of the caller's
// Context (cancelled, deadline passed), of its reader and writer and of the parser's callback
// come back unchanged. An open Index is safe for concurrent lookups from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/result.h"
#include "base/rwlock.h"

namespace dovira::csvdict {

inline const Error ErrInvalidArgument = newError("csvdict: invalid argument");
inline const Error ErrInvalidCSV = newError("csvdict: invalid CSV or missing required column");
inline const Error ErrInvalidUTF8 = newError("csvdict: invalid UTF-8");
inline const Error ErrLimit = newError("csvdict: size or count limit exceeded");
inline const Error ErrInvalidIndex = newError("csvdict: invalid index");
inline const Error ErrUnsupportedVersion =
    newError("csvdict: unsupported index/parser/normalization version; update Dovira and rebuild index");
inline const Error ErrKeyNotFound = newError("csvdict: key not found");
inline const Error ErrIndexClosed = newError("csvdict: index closed");

// One data row: the values of the five named columns, exactly as they stand after unquoting.
struct Record {
  std::string Word;
  std::string Phonetic;
  std::string Definition;
  std::string Translation;
  std::string Exchange;

  friend bool operator==(const Record&, const Record&) = default;
};

// The identity of a parsed CSV: the SHA-256 and count of every byte read (a byte-order mark
// included) and the number of rows.
struct Source {
  Sha256Digest SHA256{};
  int64_t Bytes = 0;
  uint64_t Records = 0;

  friend bool operator==(const Source&, const Source&) = default;
};

// Reads the CSV once: a header naming at least "word", "phonetic", "definition",
// "translation" and "exchange" (exact bytes, any order, others ignored), then rows handed to
// `fn` in file order. Lines are at most 1 MiB, rows at most 256 fields, the input at most
// 2 GiB; a 600-second limit applies on top of `ctx`. `fn`'s error ends the parse and is
// returned. On any error the Source is not returned (and rows already delivered are the
// caller's to discard).
using RecordFunc = std::function<Error(const Record&)>;
Result<Source> Parse(const Context& ctx, io::Reader* r, const RecordFunc& fn);

// What an index file says about itself.
struct Info {
  csvdict::Source Source;
  uint32_t IndexVersion = 0;
  uint32_t ParserVersion = 0;
  uint32_t NormalizationVersion = 0;
  int64_t IndexBytes = 0;

  friend bool operator==(const Info&, const Info&) = default;
};

// The records of one lookup key, in CSV order; `More` when more exist beyond the limit.
struct LookupResult {
  std::vector<Record> Records;
  bool More = false;
};

// The key an index stores and a query is matched by: white space trimmed, NFC, simple lower
// case, NFC (normalization version 1). Possibly empty.
std::string lookupKey(std::string_view text);

// An open, fully verified "entries.idx". Holds only the file's layout and the caller's reader.
class Index {
 public:
  // 1..10 records of `query`'s key; ErrKeyNotFound when there is none. A 2-second limit
  // applies on top of `ctx`.
  Result<LookupResult> Lookup(const Context& ctx, std::string_view query, int limit) const;
  // Also answers after Close.
  csvdict::Info Info() const { return info_; }
  // Later lookups fail with ErrIndexClosed; lookups already under way finish. Never fails;
  // closing twice is harmless. The reader is released once no lookup uses it.
  void Close();

  struct Layout {
    std::shared_ptr<const io::ReaderAt> input;
    uint64_t count = 0;      // N
    int64_t dataStart = 0;   // 168 + 8N
    int64_t dataBytes = 0;   // D
  };
  Index(std::shared_ptr<const Layout> layout, csvdict::Info info)
      : layout_(std::move(layout)), info_(info) {}

 private:
  std::shared_ptr<const Layout> snapshot() const;

  mutable RWLock mu_;
  std::shared_ptr<const Layout> layout_;
  csvdict::Info info_;
};

// Verifies the whole file (digests, then every entry in order) within 600 seconds on top of
// `ctx` and opens it. `input` must allow concurrent reads; `size` is the file's size.
Result<std::unique_ptr<Index>> Open(const Context& ctx, std::shared_ptr<const io::ReaderAt> input, int64_t size);

// Limits a build works within; the installer uses the defaults.
struct BuildLimits {
  int64_t runEntries = 65536;
  int64_t runBytes = 16 << 20;
  int fanIn = 16;
  int64_t maxIndexBytes = int64_t{1} << 30;
};

// Parses the CSV from `csv` and writes the complete index to `out`, sorting in runs inside a
// private temporary folder made in `folder` (removed on every way out). A 600-second limit
// applies on top of `ctx`. On failure `out` may hold part of an index: discarding it is the
// caller's task.
Result<csvdict::Info> build(const Context& ctx, io::Reader* csv, const fs::Dir* folder, io::Writer* out,
                            int64_t runEntries, int64_t runBytes, int fanIn, int64_t maxIndexBytes);
inline Result<csvdict::Info> build(const Context& ctx, io::Reader* csv, const fs::Dir* folder, io::Writer* out,
                                   const BuildLimits& l = {}) {
  return build(ctx, csv, folder, out, l.runEntries, l.runBytes, l.fanIn, l.maxIndexBytes);
}

namespace test_seam {
// Called at the start of every merge pass of `build` with the number of runs about to be
// merged (null: nothing). Not thread-safe: set it while no build runs.
void setMergeHook(std::function<void(size_t runs)> hook);
// Called each time the build looks at its token (null: nothing); a test cancels from it to
// stop the build at every point where it can stop. Not thread-safe, as above.
void TEST_setTokenHook(std::function<void()> hook);
}  // namespace test_seam

}  // namespace dovira::csvdict
