#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "dictfmt/csvdict/internal.h"
#include "vocab/identity.h"

namespace dovira::csvdict {

using namespace internal;

namespace {

constexpr int64_t kMaxIndex = int64_t{1} << 30;
constexpr uint64_t kMaxCount = 134217728;
constexpr int64_t kMaxSource = int64_t{1} << 31;
constexpr int64_t kMinEntry = 34;  // a head, a 1-byte key and a 1-byte word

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

// Reads the pieces of the body.
constexpr size_t kOpenPiece = 1024 * 1024;
// Entries walked between two looks at the token.
constexpr uint64_t kCheckEvery = 64;

// The entry area read front to back in large pieces, each hashed as it arrives; entries are
// handed out whole, in place (the buffer grows only for an entry larger than itself, 2 MiB + 32
// at most).
class EntryStream {
 public:
  EntryStream(const io::ReaderAt& in, int64_t from, int64_t to, Sha256& hash, std::string buf)
      : in_(&in), off_(from), to_(to), hash_(&hash), buf_(std::move(buf)) {}

  // The next entry with a head that keeps the length rules; null at the end of the area.
  // ErrInvalidIndex for a broken head, a cut entry or a failed read; the token's error.
  Result<const char*> next(const Context& ctx) {
    pos_ += size_;
    size_ = 0;
    DV_RETURN_IF_ERROR(fill(ctx, kEntryHead));
    if (pos_ == end_) return static_cast<const char*>(nullptr);
    if (end_ - pos_ < kEntryHead) return ErrInvalidIndex;
    int64_t size = entrySize(buf_.data() + pos_);
    if (size == 0) return ErrInvalidIndex;
    DV_RETURN_IF_ERROR(fill(ctx, static_cast<size_t>(size)));
    if (end_ - pos_ < static_cast<size_t>(size)) return ErrInvalidIndex;
    size_ = static_cast<size_t>(size);
    return static_cast<const char*>(buf_.data() + pos_);
  }
  // Every byte of the area was read and handed out.
  bool atEnd() const { return off_ == to_ && pos_ + size_ == end_; }

 private:
  Error fill(const Context& ctx, size_t want) {
    if (end_ - pos_ >= want) return {};
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (want > buf_.size()) buf_.resize(want);
    while (end_ < want && off_ < to_) {
      if (ctx.done()) return ctx.err();
      size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size() - end_), to_ - off_));
      if (io::readFullAt(*in_, buf_.data() + end_, k, off_)) return ErrInvalidIndex;
      if (ctx.done()) return ctx.err();
      hash_->update(std::string_view(buf_.data() + end_, k));
      end_ += k;
      off_ += static_cast<int64_t>(k);
    }
    return {};
  }

  const io::ReaderAt* in_;
  int64_t off_, to_;
  Sha256* hash_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0, size_ = 0;
};

}  // namespace

namespace {

bool ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<uint8_t>(s[i]) >= 0x80) return false;
  }
  return true;
}

// The ASCII characters with the Unicode White_Space property: tab, line feed, vertical tab,
// form feed, carriage return and space.
bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// For ASCII text the key needs no Unicode tables: ASCII is already NFC, its simple lower-case
// mapping stays within ASCII, and its only white space is asciiSpace. Most headwords are ASCII,
// and the index build and the open walk key every entry.
std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void internal::lookupKeyInto(std::string_view text, std::string& out) {
  if (!ascii(text)) {
    out = vocab::LookupKey(text);
    return;
  }
  std::string_view t = trimAscii(text);
  out.resize(t.size());
  for (size_t i = 0; i < t.size(); ++i) out[i] = asciiLower(t[i]);
}

bool internal::isLookupKeyOf(std::string_view key, std::string_view word) {
  if (!ascii(word)) return vocab::LookupKey(word) == key;
  std::string_view t = trimAscii(word);
  if (t.size() != key.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (asciiLower(t[i]) != key[i]) return false;
  }
  return true;
}

std::string lookupKey(std::string_view text) {
  std::string out;
  lookupKeyInto(text, out);
  return out;
}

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

  // One pass over the body: the offset table is hashed, then the entry area is hashed and
  // walked as it arrives, the table read again beside it; the digest is compared at the end.
  // Every failure on the way is the same sentence, so the digest need not come first.
  const int64_t dataStart = 168 + 8 * static_cast<int64_t>(n);
  Sha256 body;
  std::string buf(kOpenPiece, '\0');
  for (int64_t off = kHeaderSize; off < dataStart;) {
    if (ctx.done()) return ctx.err();
    size_t want = static_cast<size_t>(std::min<int64_t>(kOpenPiece, dataStart - off));
    if (io::readFullAt(*input, buf.data(), want, off)) return ErrInvalidIndex;
    if (ctx.done()) return ctx.err();
    body.update(std::string_view(buf.data(), want));
    off += static_cast<int64_t>(want);
  }
  io::SectionReader offRaw(*input, kHeaderSize, 8 * static_cast<int64_t>(n + 1));
  BufReader offs(offRaw);
  EntryStream ents(*input, dataStart, size, body, std::move(buf));
  uint64_t sum = 0;
  std::string prevKey;
  uint64_t prevOrdinal = 0;
  for (uint64_t i = 0; i <= n; ++i) {
    if (i % kCheckEvery == 0 && ctx.done()) return ctx.err();
    char b[8];
    if (io::readFull(offs, b, 8) || getU64(b) != sum) return ErrInvalidIndex;
    if (i == n) break;
    auto e = ents.next(ctx);
    if (!e) return e.error();
    const char* entry = *e;
    if (entry == nullptr || !validEntry(entry)) return ErrInvalidIndex;
    const uint64_t ordinal = getU64(entry);
    std::string_view key(entry + kEntryHead, getU32(entry + 8));
    if (ordinal < 1 || ordinal > n) return ErrInvalidIndex;
    if (i > 0) {
      int c = std::string_view(prevKey).compare(key);
      if (c > 0 || (c == 0 && prevOrdinal >= ordinal)) return ErrInvalidIndex;
    }
    prevKey.assign(key);
    prevOrdinal = ordinal;
    sum += static_cast<uint64_t>(entrySize(entry));
    if (sum > d) return ErrInvalidIndex;
  }
  if (sum != d || !ents.atEnd()) return ErrInvalidIndex;
  if (std::memcmp(body.finish().data(), h + 80, 32) != 0) return ErrInvalidIndex;
  if (ctx.done()) return ctx.err();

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
