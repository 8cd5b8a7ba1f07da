// MDX 2.0 dictionaries and their MDD resource files. `Open` checks a whole file (header, both
// section headers, every block with its checksum, every key and the order of the record
// offsets) before it hands out a `Reader`; encrypted files, other engine versions, encodings and
// block compressions are refused with errors of their own, and nothing is decrypted or
// converted. Only the key-block and record-block indexes stay in memory.
//
// A Reader may be used from several threads at once: its validated layout is immutable and
// shared; `Close` only drops the reader's reference, so an operation already under way finishes
// on its own copy. The layout keeps the input alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/rwlock.h"

namespace dovira::mdx {

// Errors, compared by identity. The context's own errors pass through unchanged.
inline const Error ErrCorrupt = newError("mdx.corrupt");
inline const Error ErrChecksum = newError("mdx.checksum");
inline const Error ErrLimit = newError("mdx.limit");
inline const Error ErrIO = newError("mdx.io");
inline const Error ErrUnsupportedVersion = newError("mdx.unsupported_version");
inline const Error ErrUnsupportedEncryption = newError("mdx.unsupported_encryption");
inline const Error ErrUnsupportedEncoding = newError("mdx.unsupported_encoding");
inline const Error ErrUnsupportedCompression = newError("mdx.unsupported_compression");
inline const Error ErrInvalidArgument = newError("mdx.invalid_argument");
inline const Error ErrNotFound = newError("mdx.not_found");
inline const Error ErrClosed = newError("mdx.closed");
inline const Error ErrLinkLimit = newError("mdx.link_limit");
inline const Error ErrLinkCycle = newError("mdx.link_cycle");

struct Info {
  std::string Kind;           // "mdx" (a dictionary) or "mdd" (resources)
  std::string Encoding;       // "UTF-8" or "UTF-16LE" for MDX; "binary" for MDD
  uint64_t Entries = 0;       // number of keys
  uint64_t ExpandedBytes = 0; // expanded key-block index + key blocks + record blocks
  std::string Title;          // the header's Title attribute as written (UTF-8); empty when absent
};

struct Layout;

// One key as Walk delivers it, with its record offset in the record space.
struct Headword {
  std::string Key;
  uint64_t Offset = 0;
};

// One answer: `Key` the candidate looked up, `ResolvedKey` the key whose record holds `Data`
// after redirections, `Data` the record as stored (MDX: text in the file's encoding with its
// final zero unit; MDD: raw bytes), `Encoding` the reader's Info.Encoding.
struct Record {
  std::string Key;
  std::string ResolvedKey;
  std::string Data;
  std::string Encoding;
};

// The answers in record order; `More` when matches were left out for the limit.
struct LookupResult {
  std::vector<Record> Records;
  bool More = false;
};

using HeadwordVisitor = std::function<Error(const Headword&)>;

class Reader {
 public:
  explicit Reader(std::shared_ptr<const Layout> l);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The Info of the opened file; also after Close.
  Info info() const { return info_; }
  // Drops the layout; later operations (but info) fail with ErrClosed. May run more than once.
  void Close();
  // The layout for one operation, or ErrClosed.
  Result<std::shared_ptr<const Layout>> snapshot() const;

  // Every key in file order, each block read and checked again; the visitor's error ends the
  // walk and comes back unchanged. No deadline of its own.
  Error Walk(const Context& ctx, const HeadwordVisitor& visit) const;
  // Exact lookups (no folding) under a 2-second deadline. Of up to three candidates the first
  // that has an entry is resolved (the last one when none has); "@@@LINK=" redirections are
  // followed up to eight deep. `limit` is 1 to 10.
  Result<LookupResult> Lookup(const Context& ctx, const std::string& key, int limit) const;
  Result<LookupResult> LookupCandidates(const Context& ctx, const std::vector<std::string>& keys, int limit) const;

 private:
  mutable RWLock mu_;
  std::shared_ptr<const Layout> l_;
  Info info_;
};

// Opens and validates a whole file of `size` bytes read through `input` (600 s at most).
Result<std::unique_ptr<Reader>> Open(const Context& ctx, std::shared_ptr<const io::ReaderAt> input, int64_t size);

// The header's Title attribute (empty when absent), read and checked without the rest of the
// file: a title for a dictionary before the whole file has been validated.
Result<std::string> ReadTitle(const io::ReaderAt& r, int64_t size);

// One MDD file of a resource set.
struct Part {
  int Number = 0;
  std::shared_ptr<const io::ReaderAt> Input;
  int64_t Size = 0;
};

// An opened set of numbered MDD parts; resources are taken from the first part that has them.
class Resources {
 public:
  explicit Resources(std::vector<std::shared_ptr<const Reader>> readers) : readers_(std::move(readers)) {}
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  // The bytes of the first record found for `key` (2-second deadline).
  Result<std::string> Resource(const Context& ctx, const std::string& key) const;
  // Drops the readers (not the parts' inputs); later calls fail with ErrClosed.
  void Close();

 private:
  mutable RWLock mu_;
  std::vector<std::shared_ptr<const Reader>> readers_;
  bool closed_ = false;
};

// Opens parts numbered 0 to n-1 (in any order given), each an MDD file (600 s for the set).
Result<std::unique_ptr<Resources>> OpenResources(const Context& ctx, std::vector<Part> parts);

}  // namespace dovira::mdx
