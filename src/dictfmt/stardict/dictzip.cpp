#include "dictfmt/stardict/dictzip.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/inflate.h"
#include "base/parallel.h"

namespace dovira::stardict {
namespace {

constexpr size_t kBuffer = 32768;
constexpr int64_t kMaxExpanded = 2147483648ll;
constexpr size_t kMaxNameField = 512;
constexpr size_t kMaxTrailingBytes = 5;
// A final, empty stored block: ends the raw deflate data of one chunk.
constexpr std::string_view kFinalBlock("\x01\x00\x00\xFF\xFF", 5);

uint32_t le16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}

uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

void putLE16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

bool isContextError(const Error& err) { return is(err, ErrCanceled) || is(err, ErrDeadlineExceeded); }

// Reads the header bytes in sequence, keeping them for the header CRC.
class headerReader {
 public:
  headerReader(const Context& ctx, const io::ReaderAt& in) : ctx_(ctx), in_(in) {}

  Error read(size_t n, std::string& b) {
    if (ctx_.done()) return ctx_.err();
    b.assign(n, '\0');
    if (Error err = io::readFullAt(in_, b.data(), n, pos_)) return fixedIO(err);
    pos_ += static_cast<int64_t>(n);
    bytes_ += b;
    return {};
  }

  int64_t count() const { return pos_; }
  const std::string& bytes() const { return bytes_; }

 private:
  const Context& ctx_;
  const io::ReaderAt& in_;
  int64_t pos_ = 0;
  std::string bytes_;
};

// Raw-inflates one chunk of w compressed bytes that must give exactly t bytes.
Result<std::string> inflateChunk(const Context& ctx, std::string data, uint32_t w, uint32_t t) {
  data.append(kFinalBlock);
  auto out = inflateCapped(InflateMode::Raw, data, t);
  if (!out) return compressedError(out.error());
  if (out->data.size() != t || out->consumed < w) return ErrCorrupt;
  if (ctx.done()) return ctx.err();
  return std::move(out->data);
}

Error zlibError(const z_stream& z, int ret) {
  if (ret == Z_DATA_ERROR && z.msg &&
      (std::strcmp(z.msg, "incorrect data check") == 0 || std::strcmp(z.msg, "incorrect length check") == 0 ||
       std::strcmp(z.msg, "header crc mismatch") == 0)) {
    return ErrChecksum;
  }
  return ErrCorrupt;
}

}  // namespace

Error fixedIO(const Error& err) {
  if (!err) return {};
  if (err == ErrCorrupt || err == ErrChecksum || err == ErrLimit || err == ErrIO) return err;
  if (isContextError(err)) return err;
  if (is(err, io::ErrUnexpectedEOF)) return ErrCorrupt;
  return ErrIO;
}

Error compressedError(const Error& err) {
  if (!err) return {};
  if (isContextError(err)) return err;
  if (is(err, ErrInflateChecksum) || err == ErrChecksum) return ErrChecksum;
  return ErrCorrupt;
}

Result<raLayout> parseRA(const Context& ctx, const io::ReaderAt& in, int64_t size) {
  if (size < 20) return ErrCorrupt;
  headerReader h(ctx, in);
  std::string head, extra;
  DV_RETURN_IF_ERROR(h.read(12, head));
  const auto flags = static_cast<unsigned char>(head[3]);
  if (head.compare(0, 3, "\x1F\x8B\x08") != 0 || !(flags & 4) || flags >= 32) return ErrCorrupt;
  const uint32_t xlen = le16(head, 10);
  DV_RETURN_IF_ERROR(h.read(xlen, extra));
  std::string ra;
  bool found = false;
  for (size_t p = 0; p < xlen;) {
    if (xlen - p < 4) return ErrCorrupt;
    const uint32_t len = le16(extra, p + 2);
    if (xlen - p - 4 < len) return ErrCorrupt;
    if (extra.compare(p, 2, "RA") == 0) {
      if (found) return ErrCorrupt;
      found = true;
      ra = extra.substr(p + 4, len);
    }
    p += 4 + len;
  }
  if (!found || ra.size() <= 5) return ErrCorrupt;
  const uint32_t chlen = le16(ra, 2), chcnt = le16(ra, 4);
  if (le16(ra, 0) != 1 || chlen == 0 || chcnt == 0 || ra.size() != 6 + 2 * static_cast<size_t>(chcnt)) return ErrCorrupt;
  for (int bit : {8, 16}) {
    if (!(flags & bit)) continue;
    for (size_t n = 1;; ++n) {
      std::string c;
      DV_RETURN_IF_ERROR(h.read(1, c));
      if (c[0] == '\0') break;
      if (n >= kMaxNameField) return ErrLimit;
    }
  }
  if (flags & 2) {
    const uint32_t want = crc32Update(0, h.bytes()) & 0xFFFF;
    std::string crc;
    DV_RETURN_IF_ERROR(h.read(2, crc));
    if (le16(crc, 0) != want) return ErrChecksum;
  }
  raLayout out;
  out.start = h.count();
  if (size - out.start < 8) return ErrCorrupt;
  std::string trailer(8, '\0');
  if (Error err = io::readFullAt(in, trailer.data(), 8, size - 8)) return fixedIO(err);
  const int64_t isize = le32(trailer, 4);
  if (isize > kMaxExpanded) return ErrLimit;
  if (isize == 0) return ErrCorrupt;
  if (static_cast<int64_t>(chcnt) != (isize + chlen - 1) / chlen) return ErrCorrupt;
  const int64_t room = size - out.start - 8;
  int64_t sum = 0;
  for (uint32_t i = 0; i < chcnt; ++i) {
    const uint32_t w = le16(ra, 6 + 2 * static_cast<size_t>(i));
    sum += w;
    if (w == 0 || sum > room) return ErrCorrupt;
  }
  if (room - sum > static_cast<int64_t>(kMaxTrailingBytes)) return ErrCorrupt;

  out.header = std::string("\x1F\x8B\x08\x04\x00\x00\x00\x00\x00\xFF", 10);
  putLE16(out.header, static_cast<uint32_t>(ra.size() + 4));
  out.header += "RA";
  putLE16(out.header, static_cast<uint32_t>(ra.size()));
  out.header += ra;
  out.expanded = isize;
  out.chunk = static_cast<int>(chlen);
  out.count = static_cast<int>(chcnt);
  return out;
}

Error validateChunk(const Context& ctx, const io::ReaderAt& in, int64_t off, uint32_t w, uint32_t t) {
  if (ctx.done()) return ctx.err();
  std::string data(w, '\0');
  if (Error err = io::readFullAt(in, data.data(), w, off)) return fixedIO(err);
  auto out = inflateChunk(ctx, std::move(data), w, t);
  return out ? ctx.err() : out.error();
}

Result<size_t> raView::readAt(void* buf, size_t n, int64_t off) const {
  if (off < 0) return ErrInvalidArgument;
  const auto hsize = static_cast<int64_t>(ra_.header.size());
  size_t done = 0;
  if (off < hsize) {
    done = std::min<size_t>(n, static_cast<size_t>(hsize - off));
    std::memcpy(buf, ra_.header.data() + off, done);
  }
  if (done == n) return done;
  const int64_t from = off + static_cast<int64_t>(done) - hsize + ra_.start;
  DV_ASSIGN_OR_RETURN(size_t more, in_.readAt(static_cast<char*>(buf) + done, n - done, from));
  return done + more;
}

chunkCache::chunk chunkCache::get(int64_t index) const {
  std::lock_guard g(mu_);
  return index == index_ ? chunk_ : chunk{};
}

void chunkCache::put(int64_t index, chunk c) {
  std::lock_guard g(mu_);
  index_ = index;
  chunk_ = std::move(c);
}

std::shared_ptr<const std::vector<int64_t>> chunkCache::table() const {
  std::lock_guard g(mu_);
  return table_;
}

void chunkCache::setTable(std::shared_ptr<const std::vector<int64_t>> t) {
  std::lock_guard g(mu_);
  table_ = std::move(t);
}

namespace {

// The chunk table from the canonical header at the start of a view: offsets[i] is where chunk
// i's compressed bytes begin, offsets[count] where the last one ends.
struct chunkTable {
  int64_t chlen = 0;
  std::shared_ptr<const std::vector<int64_t>> offsets;
};

Result<chunkTable> readTable(const raView& view, chunkCache* cache) {
  std::string head(16, '\0');
  if (Error err = io::readFullAt(view, head.data(), head.size(), 0)) return fixedIO(err);
  const uint32_t raLen = le16(head, 14);
  if (raLen < 6) return ErrCorrupt;
  std::string ra(6, '\0');
  if (Error err = io::readFullAt(view, ra.data(), ra.size(), 16)) return fixedIO(err);
  chunkTable t;
  t.chlen = le16(ra, 2);
  const int64_t chcnt = le16(ra, 4);
  if (t.chlen == 0 || raLen != 6 + 2 * chcnt) return ErrCorrupt;
  if (cache) t.offsets = cache->table();
  if (t.offsets && t.offsets->size() == static_cast<size_t>(chcnt) + 1) return t;
  ra.resize(raLen);
  if (Error err = io::readFullAt(view, ra.data() + 6, raLen - 6, 22)) return fixedIO(err);
  auto offsets = std::make_shared<std::vector<int64_t>>(static_cast<size_t>(chcnt) + 1);
  int64_t cpos = 16 + raLen;
  for (int64_t i = 0; i < chcnt; ++i) {
    (*offsets)[static_cast<size_t>(i)] = cpos;
    cpos += le16(ra, 6 + 2 * static_cast<size_t>(i));
  }
  offsets->back() = cpos;
  t.offsets = offsets;
  if (cache) cache->setTable(t.offsets);
  return t;
}

// One raw inflater a thread, reset between chunks rather than set up again for each.
class prefixInflater {
 public:
  ~prefixInflater() {
    if (ready_) inflateEnd(&z_);
  }

  // The first `want` expanded bytes of a chunk's compressed bytes, or nothing when the data
  // does not give them cleanly (the whole chunk's checks then decide what is wrong).
  bool take(std::string_view data, size_t want, std::string* out) {
    if (!ready_) {
      if (inflateInit2(&z_, -15) != Z_OK) return false;
      ready_ = true;
    } else if (inflateReset(&z_) != Z_OK) {
      return false;
    }
    out->resize(want);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    z_.next_out = reinterpret_cast<Bytef*>(out->data());
    z_.avail_out = static_cast<uInt>(want);
    while (z_.avail_out > 0) {
      const uInt before = z_.avail_out;
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      if (rc != Z_OK || z_.avail_out == before) break;
    }
    return z_.avail_out == 0;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

Result<std::string> readRandom(const Context& ctx, const raView& view, int64_t off, int64_t n, chunkCache* cache) {
  DV_ASSIGN_OR_RETURN(chunkTable table, readTable(view, cache));
  const int64_t chlen = table.chlen;
  const std::vector<int64_t>& offsets = *table.offsets;
  const int64_t chcnt = static_cast<int64_t>(offsets.size()) - 1;
  std::string out;
  const int64_t end = off + n;
  for (int64_t i = std::max<int64_t>(off, 0) / chlen; i < chcnt && i * chlen < end; ++i) {
    if (ctx.done()) return ctx.err();
    // The bytes of this chunk the range needs: [from, to).
    const int64_t from = std::max(off, i * chlen) - i * chlen;
    const int64_t need = std::min(end - i * chlen, chlen);
    chunkCache::chunk c = cache ? cache->get(i) : chunkCache::chunk{};
    if (!c.plain || (!c.whole && static_cast<int64_t>(c.plain->size()) < need)) {
      const int64_t w = offsets[static_cast<size_t>(i) + 1] - offsets[static_cast<size_t>(i)];
      std::string data(static_cast<size_t>(w), '\0');
      if (Error err = io::readFullAt(view, data.data(), data.size(), offsets[static_cast<size_t>(i)])) {
        return fixedIO(err);
      }
      // A record ends inside the chunk: inflate only that far, unless a read of this chunk came
      // before (a walk), which is then better served by the whole chunk once.
      std::string prefix;
      thread_local prefixInflater inflater;
      if (need < chlen && !c.plain && inflater.take(data, static_cast<size_t>(need), &prefix)) {
        c = {std::make_shared<const std::string>(std::move(prefix)), false};
      } else {
        // Every chunk but the last is full; the last gives what it holds.
        data.append(kFinalBlock);
        auto got = inflateCapped(InflateMode::Raw, data, static_cast<size_t>(chlen));
        if (!got) return compressedError(got.error());
        if (!got->ended || got->data.size() > static_cast<size_t>(chlen) ||
            (i + 1 < chcnt && got->data.size() != static_cast<size_t>(chlen))) {
          return ErrCorrupt;
        }
        c = {std::make_shared<const std::string>(std::move(got->data)), true};
      }
      if (cache) cache->put(i, c);
    }
    const int64_t to = std::min<int64_t>(need, static_cast<int64_t>(c.plain->size()));
    if (to > from) out.append(*c.plain, static_cast<size_t>(from), static_cast<size_t>(to - from));
  }
  return out;
}

Result<std::unique_ptr<gzipStream>> gzipStream::open(const Context& ctx, const io::ReaderAt& in, int64_t size,
                                                     int64_t expected) {
  std::unique_ptr<gzipStream> g(new gzipStream(ctx, in, size, expected));
  if (inflateInit2(&g->z_, 16 + 15) != Z_OK) return ErrCorrupt;
  g->init_ = true;
  return g;
}

gzipStream::~gzipStream() {
  if (init_) inflateEnd(&z_);
}

Error gzipStream::fill() {
  if (ctx_.done()) return ctx_.err();
  const int64_t n = std::min<int64_t>(kBuffer, size_ - pos_);
  if (n <= 0) return ErrCorrupt;  // the input ended inside the member
  buf_.resize(static_cast<size_t>(n));
  if (Error err = io::readFullAt(in_, buf_.data(), buf_.size(), pos_)) return compressedError(err);
  pos_ += n;
  z_.next_in = reinterpret_cast<Bytef*>(buf_.data());
  z_.avail_in = static_cast<uInt>(n);
  return {};
}

Result<size_t> gzipStream::read(void* out, size_t n) {
  if (ended_ || n == 0) return size_t{0};
  // Never more than one byte past the expected size.
  const auto cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), expected_ + 1 - produced_));
  z_.next_out = static_cast<Bytef*>(out);
  z_.avail_out = static_cast<uInt>(cap);
  while (z_.avail_out == cap) {
    if (z_.avail_in == 0) DV_RETURN_IF_ERROR(fill());
    const int ret = inflate(&z_, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) return zlibError(z_, ret);
  }
  const size_t got = cap - z_.avail_out;
  produced_ += static_cast<int64_t>(got);
  if (produced_ > expected_) return ErrCorrupt;
  return got;
}

Error gzipStream::finish() {
  if (!ended_ || produced_ != expected_) return ErrCorrupt;
  if (z_.avail_in > 0 || pos_ < size_) return ErrCorrupt;  // bytes after the member
  return {};
}

namespace {

// Chunks inflated at once by the one pass: at most this many, and their compressed bytes read
// in one piece of at most kPassRead (or one chunk).
constexpr int kPassChunks = 64;
constexpr size_t kPassRead = size_t{1} << 20;
// zlib's data_type after a Z_BLOCK stop: between two blocks, no bit of the last byte left over,
// not after the final block; and at the member's end, after the final block with no bit left.
constexpr int kBetweenBlocks = 128;
constexpr int kAfterFinal = 64;

// Inflates `in` from a fresh state (raw deflate, or a gzip header), stopping at block
// boundaries, into at most `room` bytes of `out`. True when all of `in` was taken, nothing was
// left in the decoder's bit buffer and its state then is `state` (kBetweenBlocks or
// kAfterFinal, the latter also having reached the stream's end). With `firstStop` the first
// block boundary ends it (a gzip header must end right there).
bool inflateWhole(std::string_view in, int windowBits, size_t room, int state, std::string* out,
                  bool firstStop = false) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return false;
  std::string sink(1, '\0');
  std::string& dst = out ? *out : sink;
  dst.resize(room + 1);  // one byte more than the room: a chunk that would give more shows it
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(dst.data());
  z.avail_out = static_cast<uInt>(dst.size());
  bool ended = false, ok = true;
  while (z.avail_in > 0) {
    const uInt before = z.avail_in, space = z.avail_out;
    const int rc = inflate(&z, state == kAfterFinal ? Z_NO_FLUSH : Z_BLOCK);
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (before == z.avail_in && space == z.avail_out)) {
      ok = false;
      break;
    }
    if (firstStop && (z.data_type & kBetweenBlocks)) break;
  }
  const size_t made = dst.size() - z.avail_out;
  ok = ok && z.avail_in == 0 && made <= room && ended == (state == kAfterFinal) && z.data_type == state;
  inflateEnd(&z);
  dst.resize(made);
  return ok;
}

}  // namespace

dictzipPass::dictzipPass(const Context& ctx, const io::ReaderAt& in, int64_t size, const raLayout& ra)
    : ctx_(ctx), in_(in), size_(size), ra_(ra) {}

Error dictzipPass::take(size_t n, std::string& buf) {
  if (ctx_.done() || static_cast<int64_t>(n) > size_ - pos_) return ErrNotOnePass;
  buf.resize(n);
  if (n > 0 && io::readFullAt(in_, buf.data(), n, pos_)) return ErrNotOnePass;
  pos_ += static_cast<int64_t>(n);
  return {};
}

Error dictzipPass::batch() {
  std::string in;
  if (pos_ == 0) {
    // The header as zlib reads it must end where the chunks start.
    DV_RETURN_IF_ERROR(take(static_cast<size_t>(ra_.start), in));
    if (!inflateWhole(in, 16 + 15, 0, kBetweenBlocks, nullptr, true)) return ErrNotOnePass;
  }
  auto width = [&](int i) { return le16(ra_.header, 22 + 2 * static_cast<size_t>(i)); };
  const int first = chunk_;
  int last = first;
  size_t bytes = 0;
  while (last < ra_.count && last - first < kPassChunks && (last == first || bytes + width(last) <= kPassRead)) {
    bytes += width(last++);
  }
  DV_RETURN_IF_ERROR(take(bytes, in));
  // Each chunk from a fresh state: one that reaches back into the chunk before it fails here,
  // as it does on its own; one that does not gives the same bytes as inside the whole member.
  std::vector<std::string> out(static_cast<size_t>(last - first));
  std::vector<size_t> at(out.size() + 1, 0);
  for (int i = first; i < last; ++i) at[static_cast<size_t>(i - first) + 1] = at[static_cast<size_t>(i - first)] + width(i);
  std::atomic<bool> failed{false};
  // Threads only where there is enough to inflate to pay for them.
  forEachParallel(out.size(), bytes >= kPassRead / 4 ? verifyWorkers() : 1, [&](size_t k) {
    if (failed.load() || ctx_.done()) {
      failed.store(true);
      return;
    }
    const int i = first + static_cast<int>(k);
    const int64_t t = i + 1 < ra_.count ? ra_.chunk : ra_.expanded - static_cast<int64_t>(i) * ra_.chunk;
    const std::string_view data = std::string_view(in).substr(at[k], at[k + 1] - at[k]);
    if (!inflateWhole(data, -15, static_cast<size_t>(t), kBetweenBlocks, &out[k]) ||
        out[k].size() != static_cast<size_t>(t)) {
      failed.store(true);
    }
  });
  if (failed.load()) return ErrNotOnePass;
  for (const std::string& o : out) crc_ = crc32Update(crc_, o);
  chunk_ = last;
  ready_.assign(std::make_move_iterator(out.rbegin()), std::make_move_iterator(out.rend()));
  return {};
}

Result<bool> dictzipPass::next(std::string& out) {
  if (ready_.empty()) {
    if (chunk_ == ra_.count) return false;
    DV_RETURN_IF_ERROR(batch());
  }
  out += ready_.back();
  ready_.pop_back();
  return true;
}

Error dictzipPass::finish() {
  if (chunk_ != ra_.count || !ready_.empty() || pos_ == 0) return ErrNotOnePass;
  // What follows the last chunk ends the stream with nothing more, right before the trailer.
  std::string rest, trailer;
  DV_RETURN_IF_ERROR(take(static_cast<size_t>(size_ - 8 - pos_), rest));
  if (!inflateWhole(rest, -15, 0, kAfterFinal, nullptr)) return ErrNotOnePass;
  DV_RETURN_IF_ERROR(take(8, trailer));
  if (le32(trailer, 0) != crc_ || static_cast<int64_t>(le32(trailer, 4)) != ra_.expanded) return ErrNotOnePass;
  return ctx_.done() ? ErrNotOnePass : Error{};
}

Result<raLayout> validateDictzip(const Context& ctx, const io::ReaderAt& in, int64_t size) {
  DV_ASSIGN_OR_RETURN(raLayout ra, parseRA(ctx, in, size));
  DV_ASSIGN_OR_RETURN(std::unique_ptr<gzipStream> gz, gzipStream::open(ctx, in, size, ra.expanded));
  const raView view(in, size, ra);
  int64_t off = ra.start;
  std::string seq;
  for (int i = 0; i < ra.count; ++i) {
    if (ctx.done()) return ctx.err();
    const uint32_t w = le16(ra.header, 22 + 2 * static_cast<size_t>(i));
    const int64_t t = i + 1 < ra.count ? ra.chunk : ra.expanded - static_cast<int64_t>(i) * ra.chunk;
    DV_RETURN_IF_ERROR(validateChunk(ctx, in, off, w, static_cast<uint32_t>(t)));
    seq.resize(static_cast<size_t>(t));
    for (size_t got = 0; got < seq.size();) {
      DV_ASSIGN_OR_RETURN(size_t n, gz->read(seq.data() + got, seq.size() - got));
      if (n == 0) return ErrCorrupt;
      got += n;
    }
    auto random = readRandom(ctx, view, static_cast<int64_t>(i) * ra.chunk, t);
    if (!random) return compressedError(random.error());
    if (*random != seq) return ErrCorrupt;
    off += w;
  }
  char extra;
  DV_ASSIGN_OR_RETURN(size_t more, gz->read(&extra, 1));
  if (more > 0) return ErrCorrupt;
  DV_RETURN_IF_ERROR(gz->finish());
  return ra;
}

}  // namespace dovira::stardict
