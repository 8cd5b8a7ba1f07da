// StarDict dictionaries: the ".ifo" description, the index (plain or one gzip member), the data
// (plain or dictzip) and an optional synonym file. `Open` checks the whole set (digests,
// description, every index entry, record and synonym) before a Reader is handed out. Walks
// stream the files again each time; exact lookups (`Find`, `FindSynonyms`, `Entry`) search a
// sparse table of every 32nd key that `Open` keeps from its own pass, and read at most a few
// dozen entries from the file.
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

// Every `kStride`th entry of a sorted index or synonym file: its key and its byte position in the
// (expanded) file. `sorted` names the order the whole file was found in at Open: 0 none (lookups
// walk the file), 1 StarDict's own (ASCII case folded, then bytes), 2 plain bytes. `held` is the
// expanded ".idx.gz" when it was kept in memory (lookups in a compressed index need it).
struct sparseTable {
  static constexpr uint64_t kStride = 32;
  int sorted = 0;
  std::vector<std::pair<std::string, int64_t>> marks;
  std::string held;
};

struct layout {
  Files files;
  sparseTable index, synonyms;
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
  // The entries whose key equals `key` byte for byte, in file order, as Walk would give them
  // (600 s); the visitor's error ends the search unchanged.
  Error Find(const Context& ctx, const std::string& key, const HeadwordVisitor& visit) const;
  // The synonyms whose key equals `key`, in file order, as WalkSynonyms would give them (600 s).
  Error FindSynonyms(const Context& ctx, const std::string& key, const SynonymVisitor& visit) const;
  // The entry at position `index` of the index (600 s); stardict.invalid_argument past the end.
  Result<Headword> Entry(const Context& ctx, uint64_t index) const;
  // The fields of the record at the headword's Offset and Size (2 s).
  Result<std::vector<Field>> Read(const Context& ctx, const Headword& h) const;

 private:
  mutable RWLock mu_;
  std::shared_ptr<const layout> l_;
  Info info_;
};

Result<std::unique_ptr<Reader>> Open(const Context& ctx, const Files& files);

// Tests only: with false, Open runs its checks one after another as the reference that its
// one-pass checking is compared with. Process-wide.
void TEST_setOnePass(bool on);

// Internal, exposed for tests.
Result<Info> parseIFO(std::string_view bytes);
Result<std::vector<Field>> parseFields(std::string_view rec, std::string_view sequence);
// Expanded ".idx.gz" files up to this size are kept in memory for lookups; larger ones are walked.
inline constexpr int64_t kHeldIndexLimit = int64_t{32} << 20;
// Negative, zero or positive as `a` sorts before, with or after `b` in StarDict's index order.
int compareKeys(std::string_view a, std::string_view b);

}  // namespace dovira::stardict
