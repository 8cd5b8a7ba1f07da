// StarDict dictionaries: the ".ifo" description, the index (plain or one gzip member), the data
// (plain or dictzip) and an optional synonym file. `Open` checks the whole set (digests,
// description, every index entry, record and synonym) before a Reader is handed out; no index
// is held in memory: walks stream the files again each time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/io.h"
#include "base/result.h"
#include "base/rwlock.h"
#include "dictfmt/stardict/dictzip.h"
#include "dictfmt/stardict/errors.h"

namespace dovira::stardict {

// One file; with SHA256 given the file's digest must equal it.
struct Input {
  std::shared_ptr<const io::ReaderAt> Reader;
  int64_t Size = 0;
  std::optional<Sha256Digest> SHA256;
};

// One dictionary. Syn is absent when its reader is null, its size 0 and no digest is given.
struct Files {
  Input IFO, Index, Dict, Syn;
  bool IndexGzip = false;
  bool Dictzip = false;
};

struct Info {
  std::string Version, BookName, SameTypeSequence;
  int OffsetBits = 32;
  uint64_t Entries = 0, Synonyms = 0;
  int64_t IndexBytes = 0;  // expanded index size
  int64_t DictBytes = 0;   // expanded data size
  std::array<Sha256Digest, 4> Hashes{};  // .ifo, index, data, .syn as stored (zero without .syn)
};

struct Headword {
  std::string Key;
  uint64_t Index = 0;
  uint64_t Offset = 0;
  uint32_t Size = 0;
};

struct Field {
  char Type = 0;  // 'h', 'm' or 't'
  std::string Data;
};

struct Synonym {
  std::string Key;
  uint32_t Index = 0;
};

using HeadwordVisitor = std::function<Error(const Headword&)>;
using SynonymVisitor = std::function<Error(const Synonym&)>;

struct layout {
  Files files;
  Info info;
  std::optional<raLayout> ra;
  // Shared by every read of this open file; only for a dictzip file.
  std::shared_ptr<chunkCache> chunks;
};

class Reader {
 public:
  explicit Reader(std::shared_ptr<const layout> l) : l_(std::move(l)), info_(l_->info) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Also after Close.
  Info info() const { return info_; }
  // Drops the layout; later operations fail with ErrClosed. May run more than once.
  void Close();
  Result<std::shared_ptr<const layout>> snapshot() const;

  // Every index entry in file order (600 s); the visitor's error ends the walk unchanged.
  Error Walk(const Context& ctx, const HeadwordVisitor& visit) const;
  // Every synonym in file order (600 s); nothing without a .syn file.
  Error WalkSynonyms(const Context& ctx, const SynonymVisitor& visit) const;
  // The fields of the record at the headword's Offset and Size (2 s).
  Result<std::vector<Field>> Read(const Context& ctx, const Headword& h) const;

 private:
  mutable RWLock mu_;
  std::shared_ptr<const layout> l_;
  Info info_;
};

Result<std::unique_ptr<Reader>> Open(const Context& ctx, const Files& files);

// Internal, exposed for tests.
Result<Info> parseIFO(std::string_view bytes);
Result<std::vector<Field>> parseFields(std::string_view rec, std::string_view sequence);

}  // namespace dovira::stardict
