/*
 * Opens a StarDict set, checks each entry and record in it, and afterwards answers walks, key
 * searches and record reads from one shared layout. Open parses the description and tries a
 * combined pass; if that fails for whatever reason, it repeats the checks in turn to get the
 * verdict. Both routes send bytes through bufReader into scanIndex and scanSynonyms, and their
 * visitors fill a sparse table of keys and positions. Find and Entry use these tables to parse
 * only a few segments, and fall back to a full walk when a table cannot serve. Reader methods work
 * on a snapshot of the layout, so Close does not disturb calls already running.
 */
#include "dictfmt/stardict/stardict.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/parallel.h"
#include "base/utf8.h"

namespace dovira::stardict {
namespace {

using namespace std::chrono_literals;

// Default piece for walks after Open; the combined pass asks for larger pieces through passBuffer.
constexpr size_t kBuffer = 32768;
// Digests read in large pieces: few reads (each may open the file anew) at the hash's speed.
constexpr size_t kDigestBuffer = size_t{1} << 20;
// Applied first to the sum of the input sizes and again once the expanded sizes are known. The
// comparisons subtract from this value instead of adding, so a huge size cannot overflow the sum.
constexpr int64_t kMaxTotal = int64_t{1} << 31;  // 2 GiB
constexpr size_t kMaxIfo = 65536;
constexpr size_t kMaxIfoLine = 16384;
constexpr size_t kMaxKey = 8192;
// Inclusive: a record of 1048576 bytes passes and one of 1048577 gives ErrLimit. It also bounds
// the buffer a single record read allocates.
constexpr uint32_t kMaxRecord = 1 << 20;
constexpr uint64_t kMaxSynonyms = 357913941;
constexpr size_t kMaxFields = 256;
constexpr size_t kMaxSequence = 256;

// Bytes in sequence through a fixed buffer; `next` gives -1 at the end of the data.
class bufReader {
 public:
  using Source = std::function<Result<size_t>(void*, size_t)>;
  explicit bufReader(Source src, size_t size = kBuffer) : src_(std::move(src)), buf_(size, '\0') {}

  // Refills only when the buffer is used up. At the end of the data pos_ stays equal to len_, so a
  // further call asks the source again instead of giving stale bytes. On an error c is left unset.
  Error next(int& c) {
    if (pos_ == len_) {
      DV_ASSIGN_OR_RETURN(size_t n, src_(buf_.data(), buf_.size()));
      if (n == 0) {
        c = -1;
        return {};
      }
      len_ = n;
      pos_ = 0;
      delivered_ += static_cast<int64_t>(n);
    }
    c = static_cast<unsigned char>(buf_[pos_++]);
    return {};
  }

  // Bytes taken by `next` so far: the position of the next byte in the stream.
  int64_t consumed() const { return delivered_ - static_cast<int64_t>(len_ - pos_); }

  // A big-endian number of `width` bytes; the end of data is io::ErrUnexpectedEOF.
  Error number(int width, uint64_t& v) {
    // Bytes 00 00 01 02 with width 4 give 258. Width 8 fills v exactly, so no bits are shifted
    // out.
    v = 0;
    for (int i = 0; i < width; ++i) {
      int c;
      DV_RETURN_IF_ERROR(next(c));
      if (c < 0) return io::ErrUnexpectedEOF;
      v = (v << 8) | static_cast<uint64_t>(c);
    }
    return {};
  }

 private:
  Source src_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  // Total bytes the source has handed over, read or not. With 32768 delivered and 100 taken from
  // the buffer, consumed gives 32768 - (32768 - 100) = 100.
  int64_t delivered_ = 0;
};

// A source over bytes [0, size) of a positional input, checking the context before each read.
bufReader::Source contextSource(const Context& ctx, const io::ReaderAt& in, int64_t size) {
  // The position lives on the heap so that copies of the std::function share it. The context and
  // the input are captured by reference and must outlive the source.
  auto pos = std::make_shared<int64_t>(0);
  return [&ctx, &in, size, pos](void* buf, size_t n) -> Result<size_t> {
    if (ctx.done()) return ctx.err();
    const int64_t left = size - *pos;
    if (left <= 0) return size_t{0};
    // A read may return less than asked for; the position moves by what came, and the next call
    // carries on from there.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    DV_ASSIGN_OR_RETURN(size_t got, in.readAt(buf, want, *pos));
    if (got == 0) return io::ErrUnexpectedEOF;  // the file is shorter than its stated size
    *pos += static_cast<int64_t>(got);
    return got;
  };
}

// Takes bytes up to the NUL and consumes it. An end of data before the NUL, or an empty key, is
// ErrCorrupt.
Result<std::string> cstring(bufReader& br) {
  std::string key;
  for (;;) {
    int c;
    if (Error err = br.next(c)) return fixedIO(err);
    if (c < 0) return ErrCorrupt;
    if (c == 0) break;
    // Tested after the NUL, so a key of exactly 8192 bytes is accepted and only a further byte
    // gives ErrLimit.
    if (key.size() == kMaxKey) return ErrLimit;
    key.push_back(static_cast<char>(c));
  }
  if (key.empty()) return ErrCorrupt;
  if (!validUtf8(key)) return ErrEncoding;
  return key;
}

// After the last entry the stream must end.
Error expectEnd(const Context& ctx, bufReader& br) {
  // Asks for one byte more than the entries need: getting one means that the stated count and the
  // file disagree. The context is looked at last, so a deadline that passed during the final entry
  // still fails the scan.
  int c;
  if (Error err = br.next(c)) return fixedIO(err);
  if (c >= 0) return ErrCorrupt;
  return ctx.err();
}

// Gets each entry with the byte position where it starts in the (expanded) file.
using PlacedHeadwordVisitor = std::function<Error(const Headword&, int64_t pos)>;
using PlacedSynonymVisitor = std::function<Error(const Synonym&, int64_t pos)>;

// An entry is a key, its NUL, an offset of 4 or 8 bytes and a 4-byte size. An error from the
// visitor ends the scan and comes back unchanged, which entryLayout uses to stop early.
Error scanIndex(const Context& ctx, bufReader& br, int64_t dictBytes, const PlacedHeadwordVisitor& visit,
                const Info& info) {
  const auto limit = static_cast<uint64_t>(dictBytes);
  for (uint64_t i = 0; i < info.Entries; ++i) {
    if (ctx.done()) return ctx.err();
    // Taken before the key is read, since the sparse table must point at the first byte of the
    // entry.
    const int64_t pos = br.consumed();
    DV_ASSIGN_OR_RETURN(std::string key, cstring(br));
    uint64_t off = 0, size = 0;
    if (Error err = br.number(info.OffsetBits / 8, off)) return fixedIO(err);
    if (Error err = br.number(4, size)) return fixedIO(err);
    if (size > kMaxRecord) return ErrLimit;
    // Written without off + size, which could wrap with 64-bit offsets. With 1000 data bytes,
    // offset 990 and size 20 fail because 20 > 10, while offset 1000 with size 0 is within bounds.
    if (off > limit || size > limit - off) return ErrCorrupt;
    if (Error err = visit(Headword{std::move(key), i, off, static_cast<uint32_t>(size)}, pos)) return err;
  }
  return expectEnd(ctx, br);
}

// Accepts digits only, with no sign or space; leading zeros are allowed. v may hold a partial
// value when the answer is false.
bool isDecimal(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits and
    // gives UINT64_MAX, while a digit 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

// Strips spaces and tabs only; parseIFO has already split the text at line breaks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares against ASCII ranges directly, so the result does not depend on the locale or on
// whether char is signed.
bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// With `keep`, the expanded bytes of a compressed index are appended to it as they come. `from`,
// when given, is read instead of the index's own reader, `size` bytes at a time.
Error scanLayout(const Context& ctx, const layout& l, const PlacedHeadwordVisitor& visit, std::string* keep,
                 const io::ReaderAt* from = nullptr, size_t size = kBuffer) {
  const Input& idx = l.files.Index;
  const io::ReaderAt& in = from ? *from : *idx.Reader;
  if (l.files.IndexGzip) {
    // Declared before the bufReader, whose source holds a raw pointer to this stream, so the
    // stream is destroyed after it.
    DV_ASSIGN_OR_RETURN(std::unique_ptr<gzipStream> gz, gzipStream::open(ctx, in, idx.Size, l.info.IndexBytes));
    bufReader br(
        [g = gz.get(), keep](void* buf, size_t n) -> Result<size_t> {
          DV_ASSIGN_OR_RETURN(size_t got, g->read(buf, n));
          // Appended before the bytes are parsed, so the positions given to the visitor are also
          // offsets into the kept text. After a failed scan the text is incomplete, and Open drops
          // the layout with it.
          if (keep) keep->append(static_cast<const char*>(buf), got);
          return got;
        },
        size);
    DV_RETURN_IF_ERROR(scanIndex(ctx, br, l.info.DictBytes, visit, l.info));
    // Reached only after scanIndex has seen the end of the expanded data; an error here fails the
    // scan although each entry was already visited.
    return gz->finish();
  }
  bufReader br(contextSource(ctx, in, idx.Size), size);
  return scanIndex(ctx, br, l.info.DictBytes, visit, l.info);
}

Error walkLayout(const Context& ctx, const layout& l, const HeadwordVisitor& visit) {
  return scanLayout(ctx, l, [&visit](const Headword& h, int64_t) { return visit(h); }, nullptr);
}

Error scanSynonyms(const Context& ctx, const layout& l, const PlacedSynonymVisitor& visit,
                   const io::ReaderAt* from = nullptr, size_t size = kBuffer) {
  const Input& syn = l.files.Syn;
  // A set without a synonym file walks as an empty one. Open has already refused a description
  // that promises synonyms when the file is absent.
  if (!syn.Reader) return {};
  bufReader br(contextSource(ctx, from ? *from : *syn.Reader, syn.Size), size);
  for (uint64_t i = 0; i < l.info.Synonyms; ++i) {
    if (ctx.done()) return ctx.err();
    const int64_t at = br.consumed();
    DV_ASSIGN_OR_RETURN(std::string key, cstring(br));
    uint64_t pos = 0;
    if (Error err = br.number(4, pos)) return fixedIO(err);
    // A synonym names its headword by index, so with 10 entries 9 is the largest value accepted.
    // The number came from 4 bytes, so the later cast to uint32_t loses nothing.
    if (pos >= l.info.Entries) return ErrCorrupt;
    if (Error err = visit(Synonym{std::move(key), static_cast<uint32_t>(pos)}, at)) return err;
  }
  return expectEnd(ctx, br);
}

Error synonymsLayout(const Context& ctx, const layout& l, const SynonymVisitor& visit) {
  return scanSynonyms(ctx, l, [&visit](const Synonym& s, int64_t) { return visit(s); });
}

// Collects the sparse table of one file during Open's pass and finds the order it is sorted in.
class tableBuilder {
 public:
  explicit tableBuilder(sparseTable& t) : t_(t) {}

  // Must be called for each entry in file order with i counting from 0, because each key is
  // compared with the one before it.
  void add(uint64_t i, const std::string& key, int64_t pos) {
    if (i > 0) {
      // Both orders are assumed until a pair breaks them, and equal neighbours break neither. Keys
      // "B", "a" rule out the case-folding order but not the byte order; keys "a", "B" do the
      // reverse.
      if (star_ && compareKeys(prev_, key) > 0) star_ = false;
      if (bytes_ && prev_.compare(key) > 0) bytes_ = false;
    }
    if (i % sparseTable::kStride == 0) t_.marks.emplace_back(key, pos);
    prev_.assign(key);
  }

  void finish() {
    // 1 is the compareKeys order, 2 the plain byte order and 0 neither, which sends searches to a
    // full walk. When both hold, as for an empty file, 1 is taken.
    t_.sorted = star_ ? 1 : bytes_ ? 2 : 0;
    t_.marks.shrink_to_fit();
  }

 private:
  sparseTable& t_;
  std::string prev_;
  bool star_ = true, bytes_ = true;
};

// Must compare by the order tableBuilder confirmed for this table, or the binary search would miss
// keys. Callers send unsorted tables to a walk instead of coming here.
int compareIn(const sparseTable& t, std::string_view a, std::string_view b) {
  if (t.sorted == 1) return compareKeys(a, b);
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The bytes of the entries [k x kStride, (k + 1) x kStride) of a file with a sparse table.
Result<std::string_view> segment(const Context& ctx, const sparseTable& t, const Input& in, int64_t total, size_t k,
                                 std::string& buf) {
  // The view returned points into t.held or into buf, so it lasts only until buf is next changed
  // or the layout goes away.
  if (ctx.done()) return ctx.err();
  const int64_t start = t.marks[k].second;
  // A segment ends where the next mark starts; the last one has no next mark and runs to the end
  // of the file.
  const int64_t end = k + 1 < t.marks.size() ? t.marks[k + 1].second : total;
  if (start < 0 || end < start || end > total) return ErrCorrupt;
  // Held bytes are the expanded index of a gzip file, whose marks would mean nothing as positions
  // in the compressed input.
  if (!t.held.empty()) {
    if (static_cast<size_t>(end) > t.held.size()) return ErrCorrupt;
    return std::string_view(t.held).substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  }
  buf.assign(static_cast<size_t>(end - start), '\0');
  if (Error err = io::readFullAt(*in.Reader, buf.data(), buf.size(), start)) return fixedIO(err);
  return std::string_view(buf);
}

// One NUL-ended key at `p` of a segment, with the checks the walk makes.
Result<std::string_view> segmentKey(std::string_view seg, size_t& p) {
  // p moves past the NUL only when the key passes all checks, and then it is at most the segment's
  // size. segmentNumber relies on that for its subtraction.
  const size_t z = seg.find('\0', p);
  if (z == std::string_view::npos) return ErrCorrupt;
  const std::string_view key = seg.substr(p, z - p);
  if (key.empty()) return ErrCorrupt;
  if (key.size() > kMaxKey) return ErrLimit;
  if (!validUtf8(key)) return ErrEncoding;
  p = z + 1;
  return key;
}

Result<uint64_t> segmentNumber(std::string_view seg, size_t& p, int width) {
  if (seg.size() - p < static_cast<size_t>(width)) return ErrCorrupt;
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(seg[p++]);
  return v;
}

// Repeats the bounds of scanIndex, because the bytes may come from a fresh read of the file and
// not from what Open saw.
Result<Headword> segmentEntry(const layout& l, std::string_view seg, size_t& p, uint64_t index) {
  DV_ASSIGN_OR_RETURN(std::string_view key, segmentKey(seg, p));
  DV_ASSIGN_OR_RETURN(uint64_t off, segmentNumber(seg, p, l.info.OffsetBits / 8));
  DV_ASSIGN_OR_RETURN(uint64_t size, segmentNumber(seg, p, 4));
  const auto limit = static_cast<uint64_t>(l.info.DictBytes);
  if (size > kMaxRecord) return ErrLimit;
  if (off > limit || size > limit - off) return ErrCorrupt;
  return Headword{std::string(key), index, off, static_cast<uint32_t>(size)};
}

Result<Synonym> segmentSynonym(const layout& l, std::string_view seg, size_t& p) {
  DV_ASSIGN_OR_RETURN(std::string_view key, segmentKey(seg, p));
  DV_ASSIGN_OR_RETURN(uint64_t pos, segmentNumber(seg, p, 4));
  if (pos >= l.info.Entries) return ErrCorrupt;
  return Synonym{std::string(key), static_cast<uint32_t>(pos)};
}

// Calls `each` with every entry of the file from the segment that can hold the first `key` on,
// until it answers false. `parse` reads one entry at a position of a segment.
template <class Item, class Parse, class Each>
Error searchTable(const Context& ctx, const sparseTable& t, const Input& in, int64_t total, uint64_t count,
                  std::string_view key, Parse parse, Each each) {
  // An empty file has no marks, so the search ends without calling each.
  if (count == 0 || t.marks.empty()) return {};
  // The last mark sorting before the key: equal keys never start before it.
  size_t lo = 0, hi = t.marks.size();
  // Finds the first mark not below the key; the loop after it starts one segment earlier. With
  // marks a, m, m, z and key m, lo becomes 1 and reading starts at segment 0, since the first m
  // may lie behind the mark a.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (compareIn(t, t.marks[mid].first, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::string buf;
  // Goes on through later segments, because a run of equal keys can cross a mark. Only each or the
  // end of the table stops it.
  for (size_t k = lo == 0 ? 0 : lo - 1; k < t.marks.size(); ++k) {
    DV_ASSIGN_OR_RETURN(std::string_view seg, segment(ctx, t, in, total, k, buf));
    uint64_t i = k * sparseTable::kStride;
    // The last segment may be short: if the stride were 64, a file of 130 entries would have just
    // entries 128 and 129 in segment 2.
    const uint64_t end = std::min<uint64_t>(i + sparseTable::kStride, count);
    for (size_t p = 0; i < end; ++i) {
      DV_ASSIGN_OR_RETURN(Item item, parse(seg, p, i));
      bool more = true;
      DV_RETURN_IF_ERROR(each(item, more));
      if (!more) return {};
      // The entries of a segment must fill it exactly; leftover bytes mean that the table and the
      // file no longer agree.
      if (i + 1 == end && p != seg.size()) return ErrCorrupt;
    }
  }
  return ctx.err();
}

// A gzip index can be searched only through its held expanded bytes. With no entries nothing would
// be read, so the missing bytes do not matter there.
bool indexSearchable(const layout& l) {
  return l.index.sorted != 0 && (!l.files.IndexGzip || !l.index.held.empty() || l.info.Entries == 0);
}

Error findLayout(const Context& ctx, const layout& l, const std::string& key, const HeadwordVisitor& visit) {
  // The walk passes over the whole index even after a match, since equal keys may be anywhere in
  // an unsorted file.
  if (!indexSearchable(l)) {
    return walkLayout(ctx, l, [&](const Headword& h) { return h.Key == key ? visit(h) : Error{}; });
  }
  return searchTable<Headword>(
      ctx, l.index, l.files.Index, l.info.IndexBytes, l.info.Entries, key,
      [&l](std::string_view seg, size_t& p, uint64_t i) { return segmentEntry(l, seg, p, i); },
      [&](const Headword& h, bool& more) -> Error {
        // The first segment can begin with smaller keys, which are passed over; the first greater
        // key ends the search. Both orders give 0 only for identical bytes, so this finds the same
        // entries as the walk with ==.
        const int c = compareIn(l.index, h.Key, key);
        if (c > 0) more = false;
        return c == 0 ? visit(h) : Error{};
      });
}

Error findSynonymsLayout(const Context& ctx, const layout& l, const std::string& key, const SynonymVisitor& visit) {
  // The synonym file is read uncompressed, so its order alone decides whether the table can be
  // used.
  if (l.synonyms.sorted == 0) {
    return synonymsLayout(ctx, l, [&](const Synonym& s) { return s.Key == key ? visit(s) : Error{}; });
  }
  return searchTable<Synonym>(
      ctx, l.synonyms, l.files.Syn, l.files.Syn.Size, l.info.Synonyms, key,
      [&l](std::string_view seg, size_t& p, uint64_t) { return segmentSynonym(l, seg, p); },
      [&](const Synonym& s, bool& more) -> Error {
        const int c = compareIn(l.synonyms, s.Key, key);
        if (c > 0) more = false;
        return c == 0 ? visit(s) : Error{};
      });
}

Result<Headword> entryLayout(const Context& ctx, const layout& l, uint64_t index) {
  if (index >= l.info.Entries) return ErrInvalidArgument;
  const sparseTable& t = l.index;
  const size_t k = static_cast<size_t>(index / sparseTable::kStride);
  // Without held bytes or a mark for the segment, the entry can only be reached by walking from
  // the start.
  if ((l.files.IndexGzip && t.held.empty()) || k >= t.marks.size()) {
    std::optional<Headword> found;
    // Returned by the visitor to end the walk at the wanted entry. found is looked at before err
    // below, so a hit is not reported as a failure.
    const Error stop = newError("stardict.entry_found");  // never leaves this function
    Error err = walkLayout(ctx, l, [&](const Headword& h) -> Error {
      if (h.Index != index) return {};
      found = h;
      return stop;
    });
    if (found) return *found;
    if (err) return err;
    return ErrCorrupt;
  }
  std::string buf;
  DV_ASSIGN_OR_RETURN(std::string_view seg, segment(ctx, t, l.files.Index, l.info.IndexBytes, k, buf));
  size_t p = 0;
  // Entries have no fixed length, so those before the wanted one are parsed too: with a stride of
  // 64, index 130 would start at 128 and parse three entries. If the bytes run out first,
  // segmentEntry fails and ends the loop.
  for (uint64_t i = k * sparseTable::kStride;; ++i) {
    DV_ASSIGN_OR_RETURN(Headword h, segmentEntry(l, seg, p, i));
    if (i == index) return h;
  }
}

// The checks every record read starts with.
Error recordBounds(const Context& ctx, const layout& l, uint64_t off, uint64_t size) {
  // Read passes on a Headword supplied by the caller, so the range is checked here and not assumed
  // to come from the index. It also makes the later casts of offset and size to signed types
  // lossless.
  if (ctx.done()) return ctx.err();
  const auto limit = static_cast<uint64_t>(l.info.DictBytes);
  if (size > kMaxRecord) return ErrLimit;
  if (off > limit || size > limit - off) return ErrCorrupt;
  return {};
}

Result<std::vector<Field>> readLayout(const Context& ctx, const layout& l, uint64_t off, uint64_t size) {
  DV_RETURN_IF_ERROR(recordBounds(ctx, l, off, size));
  const Input& dict = l.files.Dict;
  std::string rec;
  // l.ra is set only for dictzip data; otherwise the record lies in the file at its own offset.
  if (!l.ra) {
    rec.assign(static_cast<size_t>(size), '\0');
    if (Error err = io::readFullAt(*dict.Reader, rec.data(), rec.size(), static_cast<int64_t>(off))) {
      return fixedIO(err);
    }
    if (ctx.done()) return ctx.err();
  } else if (size > 0) {
    const raView view(*dict.Reader, dict.Size, *l.ra);
    auto got = readRandom(ctx, view, static_cast<int64_t>(off), static_cast<int64_t>(size), l.chunks.get());
    if (!got) return compressedError(got.error());
    if (got->size() < size) return ErrCorrupt;
    rec = std::move(*got);
  }
  return parseFields(rec, l.info.SameTypeSequence);
}

Result<Sha256Digest> digest(const Context& ctx, const Input& in) {
  Sha256 h;
  // No larger than the file, so small inputs do not cost a full piece. An empty input skips the
  // loop and gets the digest of no bytes.
  std::string buf(static_cast<size_t>(std::min<int64_t>(in.Size, static_cast<int64_t>(kDigestBuffer))), '\0');
  for (int64_t pos = 0; pos < in.Size;) {
    if (ctx.done()) return ctx.err();
    const size_t want = static_cast<size_t>(std::min<int64_t>(in.Size - pos, static_cast<int64_t>(buf.size())));
    auto got = in.Reader->readAt(buf.data(), want, pos);
    if (!got) return fixedIO(got.error());
    // No progress before the stated size means that the file is shorter than claimed; going on
    // would loop forever.
    if (*got == 0) return ErrCorrupt;
    h.update(std::string_view(buf.data(), *got));
    pos += static_cast<int64_t>(*got);
  }
  Sha256Digest d = h.finish();
  if (in.SHA256 && *in.SHA256 != d) return ErrChecksum;
  return d;
}

// All three must be unset. A size or digest given without a reader counts as a present file, which
// Open then refuses with ErrInvalidArgument.
bool synAbsent(const Input& syn) { return !syn.Reader && syn.Size == 0 && !syn.SHA256; }

constexpr size_t kPassRead = size_t{1} << 20;

// Shared by the whole process and atomic, so it may be switched while other threads are in Open.
std::atomic<bool> onePassOn{true};

// The read buffer for a pass over `size` bytes: large pieces, but no more than the file.
size_t passBuffer(int64_t size) {
  // An input of 10 bytes gets 64, one of 5 MiB gets 1 MiB; the lower bound keeps the buffer from
  // being empty.
  return static_cast<size_t>(std::clamp<int64_t>(size, 64, static_cast<int64_t>(kPassRead)));
}

// Digests a file from the reads of a pass that goes through it anyway: the part of a read that
// continues the digested prefix is hashed as it comes, and `finish` reads what the pass left.
// For one thread.
class digestingReader final : public io::ReaderAt {
 public:
  explicit digestingReader(const Input& in) : in_(in) {}

  Result<size_t> readAt(void* buf, size_t n, int64_t off) const override {
    auto got = in_.Reader->readAt(buf, n, off);
    // Hashes only what continues the prefix. With next_ at 100, a read of 50 bytes at 80 adds
    // bytes 100 to 129 and moves next_ to 130; a read at 200 adds nothing and is left to finish.
    if (got && off <= next_ && off + static_cast<int64_t>(*got) > next_ && next_ < in_.Size) {
      const int64_t end = std::min<int64_t>(off + static_cast<int64_t>(*got), in_.Size);
      h_.update(std::string_view(static_cast<const char*>(buf) + (next_ - off), static_cast<size_t>(end - next_)));
      next_ = end;
    }
    return got;
  }

  // The whole input's digest, which must be the one expected; anything else is ErrNotOnePass.
  Result<Sha256Digest> finish(const Context& ctx) const {
    std::string buf;
    // Reading through readAt does the hashing and moves next_. Each read starts at next_ and must
    // return something, so the loop always advances.
    while (next_ < in_.Size) {
      if (ctx.done()) return ErrNotOnePass;
      buf.resize(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPassRead), in_.Size - next_)));
      auto got = readAt(buf.data(), buf.size(), next_);
      if (!got || *got == 0) return ErrNotOnePass;
    }
    const Sha256Digest d = h_.finish();
    if (in_.SHA256 && *in_.SHA256 != d) return ErrNotOnePass;
    return d;
  }

 private:
  const Input& in_;
  mutable Sha256 h_;
  // Bytes [0, next_) have been hashed, each once and in order. Mutable because the readAt
  // interface is const.
  mutable int64_t next_ = 0;
};

// The data of records taken in ascending order, from a window that only moves forward and is
// filled a block at a time by `more` (false past the end): each byte is read or inflated once
// however many records share it. Records that start before the window are not served.
class forwardWindow {
 public:
  using More = std::function<Result<bool>(std::string&)>;
  explicit forwardWindow(More more) : more_(std::move(more)) {}

  // No value means that the record starts before the window and the caller must read it another
  // way. The view points into buf_ and lasts only until the next call.
  Result<std::optional<std::string_view>> get(int64_t off, size_t n) {
    if (off < base_) return std::optional<std::string_view>();
    for (;;) {
      // With window [0, 100), a record of 30 bytes at 90 does not fit: 90 bytes are dropped, base_
      // becomes 90, and a block is appended behind the 10 kept. A record far ahead drops whole
      // blocks until the window reaches it.
      if (off + static_cast<int64_t>(n) <= base_ + static_cast<int64_t>(buf_.size())) {
        return std::optional<std::string_view>(std::string_view(buf_).substr(static_cast<size_t>(off - base_), n));
      }
      // Nothing before this record is asked for again in order.
      const auto drop = static_cast<size_t>(std::min<int64_t>(off - base_, static_cast<int64_t>(buf_.size())));
      buf_.erase(0, drop);
      base_ += static_cast<int64_t>(drop);
      DV_ASSIGN_OR_RETURN(bool more, more_(buf_));
      if (!more) return ErrNotOnePass;
    }
  }

 private:
  More more_;
  std::string buf_;  // data [base_, base_ + buf_.size())
  int64_t base_ = 0;
};

// Open's checks with each file read once, its digest taken from the same reads, and each dictzip
// chunk inflated once. It accepts exactly what the checks one after another accept and builds
// the same layout; on any failure (or a dictzip layout it does not take) it gives ErrNotOnePass,
// and Open runs the checks one after another for the verdict.
Result<std::shared_ptr<layout>> openOnePass(const Context& ctx, const Files& files, bool hasSyn,
                                            std::string_view ifo, Info info) {
  auto l = std::make_shared<layout>();
  l->files = files;
  if (!hasSyn) l->files.Syn = Input{};
  {
    Sha256 h;
    h.update(ifo);
    info.Hashes[0] = h.finish();
    if (files.IFO.SHA256 && *files.IFO.SHA256 != info.Hashes[0]) return ErrNotOnePass;
  }
  // These keep references to the inputs. The synonym reader uses the layout's copy, which is an
  // empty Input when the file is absent.
  const digestingReader idx(files.Index), dict(files.Dict), syn(l->files.Syn);
  std::unique_ptr<dictzipPass> zip;
  if (files.Dictzip) {
    auto ra = parseRA(ctx, *files.Dict.Reader, files.Dict.Size);
    if (!ra) return ErrNotOnePass;
    info.DictBytes = ra->expanded;
    l->ra = std::move(*ra);
    l->chunks = std::make_shared<chunkCache>();
    zip = std::make_unique<dictzipPass>(ctx, dict, files.Dict.Size, *l->ra);
  }
  // Repeats the limit with the expanded sizes, since dictzip data and a gzip index grow beyond the
  // file sizes Open added up.
  if (info.IndexBytes > kMaxTotal - info.DictBytes ||
      info.IndexBytes + info.DictBytes > kMaxTotal - files.IFO.Size - (hasSyn ? files.Syn.Size : 0)) {
    return ErrNotOnePass;
  }
  if (info.Synonyms > 0 && !hasSyn) return ErrNotOnePass;
  // Must come before the scans, which take the counts, the offset width and the data size from the
  // layout.
  l->info = info;

  forwardWindow::More more;
  if (zip) {
    more = [&zip](std::string& buf) { return zip->next(buf); };
  } else {
    more = [&dict, size = files.Dict.Size, pos = int64_t{0}](std::string& buf) mutable -> Result<bool> {
      if (pos >= size) return false;
      const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPassRead), size - pos));
      const size_t at = buf.size();
      buf.resize(at + n);
      // Read through the digesting reader, so the bytes that fill the window are hashed at the
      // same time.
      if (io::readFullAt(dict, buf.data() + at, n, pos)) return ErrNotOnePass;
      pos += static_cast<int64_t>(n);
      return true;
    };
  }
  forwardWindow records(std::move(more));
  std::string* keep = nullptr;
  // A larger expanded index is not kept in memory; its searches and lookups walk the file instead.
  if (files.IndexGzip && info.IndexBytes <= kHeldIndexLimit) {
    keep = &l->index.held;
    keep->reserve(static_cast<size_t>(info.IndexBytes));
  }
  tableBuilder indexTable(l->index);
  Error err = scanLayout(
      ctx, *l,
      [&](const Headword& h, int64_t pos) -> Error {
        // Checked before the window is asked, so a bad offset is refused without pulling in data
        // up to it.
        DV_RETURN_IF_ERROR(recordBounds(ctx, *l, h.Offset, h.Size));
        DV_ASSIGN_OR_RETURN(std::optional<std::string_view> rec, records.get(static_cast<int64_t>(h.Offset), h.Size));
        // A record before the window (out of file order) is read on its own.
        auto fields = rec ? parseFields(*rec, l->info.SameTypeSequence) : readLayout(ctx, *l, h.Offset, h.Size);
        // The fields are thrown away; parsing them only proves that the record can be read later.
        if (!fields) return fields.error();
        indexTable.add(h.Index, h.Key, pos);
        return {};
      },
      keep, &idx, passBuffer(files.IndexGzip ? info.IndexBytes : files.Index.Size));
  if (err) return ErrNotOnePass;
  indexTable.finish();
  if (files.IndexGzip && !keep) l->index.marks = {};
  tableBuilder synTable(l->synonyms);
  uint64_t synCount = 0;
  err = scanSynonyms(
      ctx, *l,
      [&](const Synonym& s, int64_t pos) {
        synTable.add(synCount++, s.Key, pos);
        return Error{};
      },
      &syn, passBuffer(files.Syn.Size));
  if (err) return ErrNotOnePass;
  synTable.finish();
  if (zip) {
    // The chunks after the last record are checked too.
    for (std::string rest;; rest.clear()) {
      auto got = zip->next(rest);
      if (!got) return ErrNotOnePass;
      if (!*got) break;
    }
    // Comes after next has reported the end, when each chunk has been gone through.
    if (zip->finish()) return ErrNotOnePass;
  }
  const digestingReader* ins[] = {&idx, &dict, &syn};
  // Hashes[0] is the description, hashed above, so these go one place further on. This runs after
  // all scans, so finish has only the bytes they left to read.
  for (size_t i = 0; i < (hasSyn ? 3 : 2); ++i) {
    auto d = ins[i]->finish(ctx);
    if (!d) return ErrNotOnePass;
    l->info.Hashes[i + 1] = *d;
  }
  return l;
}

}  // namespace

void TEST_setOnePass(bool on) { onePassOn.store(on); }

// Compares with ASCII letters folded to lower case, then by length, then by plain bytes to break
// ties. "App" sorts before "apple" because it is shorter, and "Apple" before "apple" because 0x41
// < 0x61. The result is 0 only for identical keys.
int compareKeys(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  auto lower = [](char c) {
    // Without the unsigned conversion, bytes of non-ASCII characters could be negative and sort
    // before the letters.
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u + 32 : u;
  };
  for (size_t i = 0; i < n; ++i) {
    const unsigned x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Result<Info> parseIFO(std::string_view bytes) {
  if (bytes.size() > kMaxIfo) return ErrLimit;
  if (!validUtf8(bytes) || bytes.find('\0') != std::string_view::npos) return ErrEncoding;
  std::string text;
  text.reserve(bytes.size());
  // Turns both CR LF and a lone CR into LF: "a\r\nb\rc" becomes "a\nb\nc".
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text.push_back(bytes[i]);
    }
  }
  // The views point into text, which must not change from here on.
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The whole line must match, so even a trailing space is refused.
  if (lines[0] != "StarDict's dict ifo file") {
    if (lines[0].find("storage") != std::string_view::npos || lines[0].find("treedict") != std::string_view::npos) {
      return ErrUnsupportedType;
    }
    return ErrCorrupt;
  }
  std::vector<std::pair<std::string, std::string>> kv;
  // The pointer goes into kv and would dangle after a later emplace_back, so inside the loop the
  // result is used only as a yes or no.
  auto find = [&kv](std::string_view k) -> const std::string* {
    for (const auto& [key, value] : kv) {
      if (key == k) return &value;
    }
    return nullptr;
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() > kMaxIfoLine) return ErrLimit;
    const std::string_view line = trim(lines[i]);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return ErrCorrupt;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty() || !std::all_of(key.begin(), key.end(), keyChar) || find(key)) return ErrCorrupt;
    // Makes kv[0] the version, which is read by position below.
    if (kv.empty() && key != "version") return ErrCorrupt;
    // Only the first '=' separates, so "bookname=a=b" gives the value "a=b".
    kv.emplace_back(std::string(key), std::string(trim(line.substr(eq + 1))));
  }
  if (kv.empty()) return ErrCorrupt;  // a description without key lines

  Info info;
  info.Version = kv[0].second;
  if (info.Version != "2.4.2" && info.Version != "3.0.0") return ErrUnsupportedVersion;
  if (const std::string* v = find("bookname")) info.BookName = *v;
  if (info.BookName.empty()) return ErrCorrupt;
  // Their presence alone is enough to refuse the set, whatever the value.
  for (const char* k : {"dicttype", "tdxfilesize", "rdxfilesize"}) {
    if (find(k)) return ErrUnsupportedType;
  }
  const std::string* wc = find("wordcount");
  const std::string* ifs = find("idxfilesize");
  uint64_t idxSize = 0;
  if (!wc || !ifs || !isDecimal(*wc, info.Entries) || !isDecimal(*ifs, idxSize)) return ErrCorrupt;
  if (idxSize > static_cast<uint64_t>(kMaxTotal)) return ErrLimit;
  info.IndexBytes = static_cast<int64_t>(idxSize);
  if (const std::string* v = find("synwordcount"); v && !isDecimal(*v, info.Synonyms)) return ErrCorrupt;
  if (const std::string* v = find("idxoffsetbits")) {
    if (*v == "64") {
      info.OffsetBits = 64;
    } else if (*v != "32") {
      return ErrUnsupportedOffset;
    }
  }
  // The shortest entry is a one-byte key, its NUL, the offset and a 4-byte size: 10 bytes with
  // 32-bit offsets, 14 with 64-bit ones. A 95-byte index can thus hold at most 9 entries. Dividing
  // avoids the overflow that multiplying a huge wordcount could cause.
  if (idxSize / static_cast<uint64_t>(info.OffsetBits / 8 + 6) < info.Entries || info.Synonyms > kMaxSynonyms) {
    return ErrCorrupt;
  }
  if (const std::string* v = find("sametypesequence")) {
    if (v->size() > kMaxSequence) return ErrLimit;
    if (v->empty()) return ErrCorrupt;
    if (v->find_first_not_of("hmt") != std::string::npos) return ErrUnsupportedType;
    info.SameTypeSequence = *v;
  }
  return info;
}

Result<std::vector<Field>> parseFields(std::string_view rec, std::string_view seq) {
  if (rec.size() > kMaxRecord) return ErrLimit;
  std::vector<Field> fields;
  size_t p = 0, si = 0;
  // Types still to come keep the loop going after the bytes have run out, so an empty last field
  // is delivered too. Without a sequence, only remaining bytes do.
  while (p < rec.size() || si < seq.size()) {
    if (fields.size() == kMaxFields) return ErrLimit;
    char type;
    if (!seq.empty()) {
      if (si == seq.size()) return ErrCorrupt;  // bytes left over
      type = seq[si++];
    } else {
      type = rec[p++];
    }
    if (type != 'h' && type != 'm' && type != 't') return ErrUnsupportedType;
    std::string_view data;
    // The last field of a sequence has no NUL and takes the rest of the record: "hm" with
    // "abc\0def" gives h "abc" and m "def". Without a sequence each field has its own type byte
    // and NUL, as in "mabc\0tdef\0".
    if (!seq.empty() && si == seq.size()) {
      data = rec.substr(p);
      if (data.find('\0') != std::string_view::npos) return ErrCorrupt;
      p = rec.size();
    } else {
      const size_t z = rec.find('\0', p);
      if (z == std::string_view::npos) return ErrCorrupt;
      data = rec.substr(p, z - p);
      p = z + 1;
    }
    if (!validUtf8(data)) return ErrEncoding;
    fields.push_back(Field{type, std::string(data)});
  }
  if (fields.empty()) return ErrCorrupt;
  return fields;
}

void Reader::Close() {
  // Drops only this reader's reference; a call in progress keeps the layout alive until it
  // returns. Closing again does nothing.
  std::unique_lock lock(mu_);
  l_.reset();
}

Result<std::shared_ptr<const layout>> Reader::snapshot() const {
  // The lock covers only the copy of the pointer. A long walk therefore does not hold up Close,
  // and a visitor may call Read on the same reader.
  std::shared_lock lock(mu_);
  if (!l_) return ErrClosed;
  return l_;
}

Error Reader::Walk(const Context& ctx, const HeadwordVisitor& visit) const {
  // Tested before the snapshot, so an empty visitor gives ErrInvalidArgument even on a closed
  // reader.
  if (!visit) return ErrInvalidArgument;
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const layout> l, snapshot());
  const Context c = ctx.withTimeout(600s);
  return walkLayout(c, *l, visit);
}

Error Reader::WalkSynonyms(const Context& ctx, const SynonymVisitor& visit) const {
  if (!visit) return ErrInvalidArgument;
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const layout> l, snapshot());
  const Context c = ctx.withTimeout(600s);
  return synonymsLayout(c, *l, visit);
}

Error Reader::Find(const Context& ctx, const std::string& key, const HeadwordVisitor& visit) const {
  if (!visit) return ErrInvalidArgument;
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const layout> l, snapshot());
  const Context c = ctx.withTimeout(600s);
  return findLayout(c, *l, key, visit);
}

Error Reader::FindSynonyms(const Context& ctx, const std::string& key, const SynonymVisitor& visit) const {
  if (!visit) return ErrInvalidArgument;
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const layout> l, snapshot());
  const Context c = ctx.withTimeout(600s);
  return findSynonymsLayout(c, *l, key, visit);
}

Result<Headword> Reader::Entry(const Context& ctx, uint64_t index) const {
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const layout> l, snapshot());
  const Context c = ctx.withTimeout(600s);
  return entryLayout(c, *l, index);
}

Result<std::vector<Field>> Reader::Read(const Context& ctx, const Headword& h) const {
  // Only the offset and size of h are used; its key and index are not compared with the file.
  DV_ASSIGN_OR_RETURN(std::shared_ptr<const layout> l, snapshot());
  const Context c = ctx.withTimeout(2s);
  return readLayout(c, *l, h.Offset, h.Size);
}

Result<std::unique_ptr<Reader>> Open(const Context& parent, const Files& files) {
  const Context ctx = parent.withTimeout(600s);
  const bool hasSyn = !synAbsent(files.Syn);
  int64_t total = 0;
  for (const Input* in : {&files.IFO, &files.Index, &files.Dict, &files.Syn}) {
    if (in == &files.Syn && !hasSyn) continue;
    if (in->Size < 0 || !in->Reader) return ErrInvalidArgument;
    // total never exceeds the limit, so the subtraction cannot go negative.
    if (in->Size > kMaxTotal - total) return ErrLimit;
    total += in->Size;
  }
  // Comes before the allocation below, which takes its length from this size.
  if (files.IFO.Size > static_cast<int64_t>(kMaxIfo)) return ErrLimit;
  std::string ifo(static_cast<size_t>(files.IFO.Size), '\0');
  if (Error err = io::readFullAt(*files.IFO.Reader, ifo.data(), ifo.size(), 0)) return fixedIO(err);
  DV_ASSIGN_OR_RETURN(Info info, parseIFO(ifo));
  if (!files.IndexGzip && info.IndexBytes != files.Index.Size) return ErrCorrupt;
  info.DictBytes = files.Dict.Size;

  // The common case in one pass; what it does not accept is decided by the checks in turn.
  if (onePassOn.load()) {
    // info is passed by value, so a failed attempt leaves it untouched for the checks below. A
    // cancelled context also lands there, and they report it.
    if (auto one = openOnePass(ctx, files, hasSyn, ifo, info)) return std::make_unique<Reader>(std::move(*one));
  }

  auto l = std::make_shared<layout>();
  l->files = files;
  if (!hasSyn) l->files.Syn = Input{};
  {
    // The files are hashed side by side; the verdict is that of the first failing file in order.
    const Input* ins[] = {&files.IFO, &files.Index, &files.Dict, &files.Syn};
    std::vector<std::optional<Result<Sha256Digest>>> sums(hasSyn ? 4 : 3);
    // Each task writes only its own slot, so the results need no lock.
    forEachParallel(sums.size(), verifyWorkers(), [&](size_t i) { sums[i] = digest(ctx, *ins[i]); });
    for (size_t i = 0; i < sums.size(); ++i) {
      DV_ASSIGN_OR_RETURN(info.Hashes[i], std::move(*sums[i]));
    }
  }
  if (files.Dictzip) {
    DV_ASSIGN_OR_RETURN(raLayout ra, validateDictzip(ctx, *files.Dict.Reader, files.Dict.Size));
    info.DictBytes = ra.expanded;
    l->ra = std::move(ra);
    l->chunks = std::make_shared<chunkCache>();
  }
  if (info.IndexBytes > kMaxTotal - info.DictBytes ||
      info.IndexBytes + info.DictBytes > kMaxTotal - files.IFO.Size - (hasSyn ? files.Syn.Size : 0)) {
    return ErrLimit;
  }
  if (info.Synonyms > 0 && !hasSyn) return ErrCorrupt;
  // scanLayout and readLayout work from the layout, so it must be complete before the scan starts.
  l->info = info;

  // The sparse tables come from the checking pass itself, so lookups cost no second read.
  std::string* keep = nullptr;
  if (files.IndexGzip && info.IndexBytes <= kHeldIndexLimit) {
    keep = &l->index.held;
    keep->reserve(static_cast<size_t>(info.IndexBytes));
  }
  tableBuilder indexTable(l->index);
  DV_RETURN_IF_ERROR(scanLayout(ctx, *l, [&](const Headword& h, int64_t pos) -> Error {
    // Reads each record as Read would, so a damaged one fails Open and not some later lookup.
    auto fields = readLayout(ctx, *l, h.Offset, h.Size);
    if (!fields) return fields.error();
    indexTable.add(h.Index, h.Key, pos);
    return {};
  }, keep));
  indexTable.finish();
  if (files.IndexGzip && !keep) l->index.marks = {};  // no use without the expanded bytes
  tableBuilder synTable(l->synonyms);
  uint64_t synCount = 0;
  DV_RETURN_IF_ERROR(scanSynonyms(ctx, *l, [&](const Synonym& s, int64_t pos) {
    synTable.add(synCount++, s.Key, pos);
    return Error{};
  }));
  synTable.finish();
  return std::make_unique<Reader>(std::move(l));
}

}  // namespace dovira::stardict
