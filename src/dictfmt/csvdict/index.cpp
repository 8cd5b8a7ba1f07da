#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/parallel.h"
#include "dictfmt/csvdict/internal.h"
#include "vocab/identity.h"

namespace dovira::csvdict {

using namespace internal;

namespace {

constexpr int64_t kMaxIndex = int64_t{1} << 30;
constexpr uint64_t kMaxCount = 134217728;
constexpr int64_t kMaxSource = int64_t{1} << 31;
constexpr int64_t kMinEntry = 34;  // a head, a 1-byte key and a 1-byte word
// Open checks the entries in parts of at least this many, side by side.
constexpr uint64_t kEntriesPerPart = 256;
constexpr size_t kDigestPiece = size_t{1} << 20;
constexpr uint64_t kEntriesPerCheck = 64;

// The position and size of entry i, from the two offsets around it.
struct Span {
  int64_t pos = 0;
  int64_t size = 0;
};

Result<Span> span(const Index::Layout& l, uint64_t i) {
  if (i >= l.count) return ErrInvalidIndex;
  char b[16];
  if (io::readFullAt(*l.input, b, sizeof b, kHeaderSize + 8 * static_cast<int64_t>(i))) return ErrInvalidIndex;
  uint64_t a = getU64(b), z = getU64(b + 8);
  if (a >= z || z > static_cast<uint64_t>(l.dataBytes) || z - a > static_cast<uint64_t>(kMaxEntry)) {
    return ErrInvalidIndex;
  }
  return Span{l.dataStart + static_cast<int64_t>(a), static_cast<int64_t>(z - a)};
}

Result<std::string> keyAt(const Index::Layout& l, uint64_t i) {
  DV_ASSIGN_OR_RETURN(Span s, span(l, i));
  char head[kEntryHead];
  if (io::readFullAt(*l.input, head, sizeof head, s.pos)) return ErrInvalidIndex;
  uint32_t n = getU32(head + 8);
  if (n < 1 || n > kMaxKey || kEntryHead + static_cast<int64_t>(n) > s.size) return ErrInvalidIndex;
  std::string key(n, '\0');
  if (io::readFullAt(*l.input, key.data(), n, s.pos + kEntryHead)) return ErrInvalidIndex;
  return key;
}

}  // namespace

std::string lookupKey(std::string_view text) { return vocab::LookupKey(text); }

std::shared_ptr<const Index::Layout> Index::snapshot() const {
  std::shared_lock<RWLock> g(mu_);
  return layout_;
}

void Index::Close() {
  std::shared_ptr<const Layout> old;
  {
    std::unique_lock<RWLock> g(mu_);
    old.swap(layout_);
  }
  // The reader goes when the last lookup holding the layout finishes.
}

Result<LookupResult> Index::Lookup(const Context& parent, std::string_view query, int limit) const {
  if (limit < 1 || limit > 10 || query.size() > kMaxKey || !validUTF8(query)) return ErrInvalidArgument;
  std::shared_ptr<const Layout> l = snapshot();
  if (!l) return ErrIndexClosed;
  Context ctx = parent.withTimeout(std::chrono::seconds(2));
  std::string want = lookupKey(query);
  if (want.empty() || want.size() > kMaxKey) return ErrInvalidArgument;

  uint64_t lo = 0, hi = l->count;
  while (lo < hi) {
    if (ctx.done()) return ctx.err();
    uint64_t mid = lo + (hi - lo) / 2;
    DV_ASSIGN_OR_RETURN(std::string k, keyAt(*l, mid));
    if (k < want) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  LookupResult res;
  for (uint64_t i = lo; i < l->count; ++i) {
    if (ctx.done()) return ctx.err();
    DV_ASSIGN_OR_RETURN(std::string k, keyAt(*l, i));
    if (k != want) break;
    if (res.Records.size() == static_cast<size_t>(limit)) {
      res.More = true;
      break;
    }
    DV_ASSIGN_OR_RETURN(Span s, span(*l, i));
    io::SectionReader sr(*l->input, s.pos, s.size);
    auto e = readEntry(sr);
    if (!e || !*e || (*e)->size() != s.size) return ErrInvalidIndex;
    res.Records.push_back(std::move((*e)->record));
  }
  if (ctx.done()) return ctx.err();
  if (res.Records.empty()) return ErrKeyNotFound;
  return res;
}

Result<std::unique_ptr<Index>> Open(const Context& parent, std::shared_ptr<const io::ReaderAt> input, int64_t size) {
  if (!input || size < 0) return ErrInvalidArgument;
  if (size > kMaxIndex) return ErrLimit;
  if (size < kHeaderSize + 8) return ErrInvalidIndex;
  Context ctx = parent.withTimeout(std::chrono::seconds(600));
  if (ctx.done()) return ctx.err();

  char h[kHeaderSize];
  if (io::readFullAt(*input, h, sizeof h, 0) || std::memcmp(h, kMagic, 8) != 0) return ErrInvalidIndex;
  if (getU32(h + 8) != 1 || getU32(h + 12) != 1 || getU32(h + 16) != 1) return ErrUnsupportedVersion;
  Sha256Digest headDigest = sha256(std::string_view(h, 112));
  if (getU32(h + 20) != kHeaderSize || std::memcmp(h + 112, headDigest.data(), 32) != 0) return ErrInvalidIndex;
  for (int i = 144; i < 160; ++i) {
    if (h[i] != 0) return ErrInvalidIndex;
  }
  uint64_t n = getU64(h + 24), srcBytes = getU64(h + 32), d = getU64(h + 40);
  if (n > kMaxCount || srcBytes < 1 || srcBytes > static_cast<uint64_t>(kMaxSource) ||
      d > static_cast<uint64_t>(kMaxIndex) || static_cast<uint64_t>(size) != 168 + 8 * n + d ||
      (n != 0 && d / n < static_cast<uint64_t>(kMinEntry))) {
    return ErrInvalidIndex;
  }

  // The body's digest and the walk over the offset table and the entries run side by side, the
  // walk in a few parts (each from the offset that starts it, which the part before it checks);
  // every failure of either is the same "invalid index".
  const int64_t dataStart = 168 + 8 * static_cast<int64_t>(n);
  const size_t parts = static_cast<size_t>(std::clamp<uint64_t>(n / kEntriesPerPart, 1, verifyWorkers()));
  std::vector<uint64_t> firstOf(parts + 1);
  for (size_t k = 0; k <= parts; ++k) firstOf[k] = n * k / parts;
  struct Part {
    Error err;
    uint64_t start = 0, end = 0;  // offsets of its first entry and of the one after its last
    std::optional<Entry> first, last;
  };
  std::vector<Part> walked(parts);
  Error digestErr;
  forEachParallel(parts + 1, parts + 1, [&](size_t task) {
    if (task == parts) {
      Sha256 body;
      std::string buf(kDigestPiece, '\0');
      for (int64_t off = kHeaderSize; off < size;) {
        if (ctx.done()) {
          digestErr = ctx.err();
          return;
        }
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
        if (io::readFullAt(*input, buf.data(), want, off)) {
          digestErr = ErrInvalidIndex;
          return;
        }
        body.update(std::string_view(buf.data(), want));
        off += static_cast<int64_t>(want);
      }
      if (std::memcmp(body.finish().data(), h + 80, 32) != 0) digestErr = ErrInvalidIndex;
      return;
    }
    Part& part = walked[task];
    const uint64_t from = firstOf[task], to = firstOf[task + 1];
    part.err = [&]() -> Error {
      uint64_t sum = 0;
      if (from > 0) {
        char b[8];
        if (io::readFullAt(*input, b, 8, kHeaderSize + 8 * static_cast<int64_t>(from))) return ErrInvalidIndex;
        sum = getU64(b);
        if (sum > d) return ErrInvalidIndex;
      }
      part.start = sum;
      io::SectionReader offRaw(*input, kHeaderSize + 8 * static_cast<int64_t>(from), 8 * static_cast<int64_t>(to - from + 1));
      io::SectionReader entRaw(*input, dataStart + static_cast<int64_t>(sum), static_cast<int64_t>(d - sum));
      BufReader offs(offRaw), ents(entRaw);
      std::optional<Entry> prev;
      for (uint64_t i = from; i <= to; ++i) {
        // The parts share the token: asked every so many entries, not at each.
        if ((i - from) % kEntriesPerCheck == 0 && ctx.done()) return ctx.err();
        char b[8];
        if (io::readFull(offs, b, 8) || getU64(b) != sum) return ErrInvalidIndex;
        if (i == to) break;
        auto e = readEntry(ents);
        if (!e || !*e) return ErrInvalidIndex;
        Entry& cur = **e;
        if (cur.ordinal < 1 || cur.ordinal > n || (prev && !less(*prev, cur))) return ErrInvalidIndex;
        sum += static_cast<uint64_t>(cur.size());
        if (sum > d) return ErrInvalidIndex;
        if (i == from) part.first = cur;
        prev = std::move(cur);
      }
      part.end = sum;
      part.last = std::move(prev);
      return {};
    }();
  });
  if (ctx.done()) return ctx.err();
  if (digestErr) return digestErr;
  for (size_t k = 0; k < parts; ++k) {
    if (walked[k].err) return walked[k].err;
    // Each part began where the one before it ended, and the order holds across the seam.
    if (k > 0 && (walked[k].start != walked[k - 1].end ||
                  (walked[k - 1].last && walked[k].first && !less(*walked[k - 1].last, *walked[k].first)))) {
      return ErrInvalidIndex;
    }
  }
  if (walked.back().end != d) return ErrInvalidIndex;

  auto layout = std::make_shared<Index::Layout>();
  layout->input = std::move(input);
  layout->count = n;
  layout->dataStart = dataStart;
  layout->dataBytes = static_cast<int64_t>(d);
  csvdict::Info info;
  std::memcpy(info.Source.SHA256.data(), h + 48, 32);
  info.Source.Bytes = static_cast<int64_t>(srcBytes);
  info.Source.Records = n;
  info.IndexVersion = info.ParserVersion = info.NormalizationVersion = 1;
  info.IndexBytes = size;
  return std::make_unique<Index>(std::move(layout), info);
}

}  // namespace dovira::csvdict
