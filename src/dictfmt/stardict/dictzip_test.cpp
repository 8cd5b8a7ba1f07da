#include "dictfmt/stardict/dictzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/inflate.h"
#include "base/test_reader.h"

namespace dovira::stardict {
namespace {

struct Dz {
  std::string name;
  std::string comment;
  bool headerCrc = false;
  bool badHeaderCrc = false;
  uint32_t chlen = 100;
  bool secondRA = false;
  int extraChunkEntries = 0;  // more chunk sizes than chunks
  bool zeroChunk = false;
  unsigned char flagBits = 0;
  std::string tail = std::string("\x01\x00\x00\xFF\xFF", 5);  // after the last chunk
  uint32_t crcXor = 0;
};

void putLE(std::string& s, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A dictzip file of `data`: one raw deflate stream, fully flushed at every chunk boundary.
std::string dictzip(const std::string& data, const Dz& o = {}) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string body;
  std::vector<uint32_t> sizes;
  for (size_t at = 0; at < data.size(); at += o.chlen) {
    std::string in = data.substr(at, o.chlen);
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    sizes.push_back(static_cast<uint32_t>(out.size()));
    body += out;
  }
  deflateEnd(&z);
  if (o.zeroChunk) sizes[1] = 0;
  for (int i = 0; i < o.extraChunkEntries; ++i) sizes.push_back(1);
  std::string ra;
  putLE(ra, 1, 2);
  putLE(ra, o.chlen, 2);
  putLE(ra, static_cast<uint32_t>(sizes.size()), 2);
  for (uint32_t s : sizes) putLE(ra, s, 2);
  std::string extra = "RA";
  putLE(extra, static_cast<uint32_t>(ra.size()), 2);
  extra += ra;
  if (o.secondRA) extra += extra;
  unsigned char flags = 4 | o.flagBits;
  if (!o.name.empty()) flags |= 8;
  if (!o.comment.empty()) flags |= 16;
  if (o.headerCrc) flags |= 2;
  std::string f("\x1F\x8B\x08", 3);
  f.push_back(static_cast<char>(flags));
  f += std::string("\0\0\0\0\0\x03", 6);
  putLE(f, static_cast<uint32_t>(extra.size()), 2);
  f += extra;
  if (!o.name.empty()) f += o.name + std::string(1, '\0');
  if (!o.comment.empty()) f += o.comment + std::string(1, '\0');
  if (o.headerCrc) putLE(f, (crc32Update(0, f) ^ (o.badHeaderCrc ? 1u : 0u)) & 0xFFFF, 2);
  f += body + o.tail;
  putLE(f, crc32Update(0, data) ^ o.crcXor, 4);
  putLE(f, static_cast<uint32_t>(data.size()), 4);
  return f;
}

// A plain gzip file (one member).
std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "word" + std::to_string(i * 7919 % 1000) + " definition text; ";
  s.resize(n);
  return s;
}

Result<raLayout> validate(const std::string& file) {
  io::StringReaderAt in(file);
  return validateDictzip(Context::background(), in, static_cast<int64_t>(file.size()));
}

TEST(Dictzip, ValidFilesReadAtAnyRange) {
  const std::string data = sample(1050);
  Dz full;
  full.name = "dict.txt";
  full.comment = "made by a test";
  full.headerCrc = true;
  for (const Dz& o : {Dz{}, full}) {
    const std::string file = dictzip(data, o);
    auto ra = validate(file);
    ASSERT_TRUE(ra.ok()) << ra.error().text();
    EXPECT_EQ(ra->expanded, 1050);
    EXPECT_EQ(ra->count, 11);
    EXPECT_EQ(ra->chunk, 100);
    io::StringReaderAt in(file);
    raView view(in, static_cast<int64_t>(file.size()), *ra);
    // Through one cache shared by all reads (hits, misses, going back) the bytes are the same.
    chunkCache cache;
    for (chunkCache* c : {static_cast<chunkCache*>(nullptr), &cache}) {
      for (auto [off, n] : std::vector<std::pair<int64_t, int64_t>>{
               {0, 1050}, {0, 1}, {99, 2}, {150, 500}, {1049, 1}, {1000, 50}, {120, 10}, {1010, 5}, {5, 3}}) {
        auto got = readRandom(Context::background(), view, off, n, c);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, data.substr(static_cast<size_t>(off), static_cast<size_t>(n))) << off << "+" << n;
      }
    }
    auto pastEnd = readRandom(Context::background(), view, 1040, 100);
    ASSERT_TRUE(pastEnd.ok());
    EXPECT_EQ(*pastEnd, data.substr(1040));
  }
}

TEST(Dictzip, Refusals) {
  const std::string data = sample(1050);
  auto with = [](auto set) {
    Dz o;
    set(o);
    return o;
  };
  struct {
    const char* what;
    std::string file;
    Error want;
  } cases[] = {
      {"name of 511 bytes", dictzip(data, with([](Dz& o) { o.name = std::string(511, 'n'); })), {}},
      {"name of 512 bytes", dictzip(data, with([](Dz& o) { o.name = std::string(512, 'n'); })), ErrLimit},
      {"comment of 512 bytes", dictzip(data, with([](Dz& o) { o.comment = std::string(512, 'c'); })), ErrLimit},
      {"header CRC", dictzip(data, with([](Dz& o) { o.headerCrc = o.badHeaderCrc = true; })), ErrChecksum},
      {"two RA subfields", dictzip(data, with([](Dz& o) { o.secondRA = true; })), ErrCorrupt},
      {"flag bit 5", dictzip(data, with([](Dz& o) { o.flagBits = 32; })), ErrCorrupt},
      {"one chunk too many", dictzip(data, with([](Dz& o) { o.extraChunkEntries = 1; })), ErrCorrupt},
      {"a chunk of size 0", dictzip(data, with([](Dz& o) { o.zeroChunk = true; })), ErrCorrupt},
      {"six bytes before the trailer",
       dictzip(data, with([](Dz& o) { o.tail = std::string("\x01\x00\x00\xFF\xFF\x00", 6); })), ErrCorrupt},
      {"member CRC-32", dictzip(data, with([](Dz& o) { o.crcXor = 1; })), ErrChecksum},
      {"a second member", dictzip(data) + gzip("more"), ErrCorrupt},
      {"too short", std::string("\x1F\x8B\x08\x04", 4), ErrCorrupt},
      {"plain gzip", gzip(data), ErrCorrupt},
  };
  for (const auto& c : cases) {
    auto r = validate(c.file);
    EXPECT_EQ(r.ok() ? Error() : r.error(), c.want) << c.what << ": " << (r.ok() ? "ok" : r.error().text());
  }

  // Altered deflate data: a chunk that no longer inflates to its size, or only content changes.
  const std::string good = dictzip(data);
  auto ra = validate(good);
  ASSERT_TRUE(ra.ok());
  for (size_t at : {static_cast<size_t>(ra->start) + 3, static_cast<size_t>(ra->start) + 40, good.size() - 20}) {
    std::string bad = good;
    bad[at] ^= 0x55;
    auto r = validate(bad);
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_TRUE(r.error() == ErrCorrupt || r.error() == ErrChecksum) << at << ": " << r.error().text();
  }

  // A read that fails is "io" or, inside compressed data, "corrupt"; never success.
  for (int64_t k = 1;; ++k) {
    auto in = io::TestReaderAt::of(good);
    in->failRead(k);
    auto r = validateDictzip(Context::background(), *in, static_cast<int64_t>(good.size()));
    if (r.ok()) {
      EXPECT_GT(k, 10);
      break;
    }
    EXPECT_TRUE(r.error() == ErrIO || r.error() == ErrCorrupt) << k << ": " << r.error().text();
  }

  Context ctx = Context::background().withCancel();
  ctx.cancel();
  io::StringReaderAt in(good);
  auto canceled = validateDictzip(ctx, in, static_cast<int64_t>(good.size()));
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error(), ErrCanceled);
}

Error readGzip(const std::string& file, int64_t expected, std::string* out = nullptr) {
  io::StringReaderAt in(file);
  auto gz = gzipStream::open(Context::background(), in, static_cast<int64_t>(file.size()), expected);
  if (!gz) return gz.error();
  std::string all;
  char buf[7];
  for (;;) {
    auto n = (*gz)->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    all.append(buf, *n);
  }
  if (out) *out = all;
  return (*gz)->finish();
}

TEST(GzipMember, ExactlyOneMemberOfTheExpectedSize) {
  const std::string data = sample(5000);
  const std::string file = gzip(data);
  std::string got;
  EXPECT_FALSE(readGzip(file, 5000, &got));
  EXPECT_EQ(got, data);
  EXPECT_EQ(readGzip(file, 4999), ErrCorrupt);  // one byte more than expected
  EXPECT_EQ(readGzip(file, 5001), ErrCorrupt);
  EXPECT_EQ(readGzip(file + gzip("x"), 5000), ErrCorrupt);  // a second member
  EXPECT_EQ(readGzip(file + std::string(1, '\0'), 5000), ErrCorrupt);
  EXPECT_EQ(readGzip(file.substr(0, file.size() - 3), 5000), ErrCorrupt);
  std::string crc = file;
  crc[crc.size() - 8] ^= 1;
  EXPECT_EQ(readGzip(crc, 5000), ErrChecksum);
  std::string isize = file;
  isize[isize.size() - 4] ^= 1;
  EXPECT_EQ(readGzip(isize, 5000), ErrChecksum);
}

TEST(StardictErrors, FixedIOAndCompressedError) {
  const Error other = newError("disk on fire");
  EXPECT_FALSE(fixedIO(Error()));
  for (const Error& e : {ErrCorrupt, ErrChecksum, ErrLimit, ErrIO, ErrCanceled, ErrDeadlineExceeded}) {
    EXPECT_EQ(fixedIO(e), e);
  }
  EXPECT_EQ(fixedIO(io::ErrUnexpectedEOF), ErrCorrupt);
  EXPECT_EQ(fixedIO(wrap(io::ErrUnexpectedEOF, "reading")), ErrCorrupt);
  EXPECT_EQ(fixedIO(other), ErrIO);
  EXPECT_EQ(compressedError(ErrCanceled), ErrCanceled);
  EXPECT_EQ(compressedError(ErrInflateChecksum), ErrChecksum);
  EXPECT_EQ(compressedError(ErrInflateCorrupt), ErrCorrupt);
  EXPECT_EQ(compressedError(other), ErrCorrupt);
}

}  // namespace
}  // namespace dovira::stardict
