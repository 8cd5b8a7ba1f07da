/*
 * Builds small gzip, dictzip and StarDict files in memory, with chosen defects, and checks which
 * of them the decoders accept, which error the others give, and which bytes come out. The writer
 * functions feed both the low-level checks (`validateDictzip`, `readRandom`, `gzipStream`,
 * `dictzipPass`) and the full StarDict `Open`. Much of the work is comparison: a file is run
 * through the one-pass check and through the checks in turn, and the two must agree.
 * `TEST_setOnePass` is state shared by the whole process, so tests that switch it off must switch
 * it on again before they end.
 */
#include "dictfmt/stardict/dictzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/inflate.h"
#include "base/test_reader.h"
#include "dictfmt/stardict/stardict.h"
#include "dictfmt/testing/stardict_writer.h"

namespace dovira::stardict {
namespace {

// How `dictzip` should shape its file. The defaults give a valid file, so a test sets just the
// field whose effect it wants to see.
struct Dz {
  std::string name;
  std::string comment;
  bool headerCrc = false;
  // Has an effect only together with `headerCrc`.
  bool badHeaderCrc = false;
  // Must be above zero, or the writer's loop would not advance, and must fit the two bytes it has
  // in the header.
  uint32_t chlen = 100;
  bool secondRA = false;
  int extraChunkEntries = 0;  // more chunk sizes than chunks
  bool zeroChunk = false;
  unsigned char flagBits = 0;
  // An empty final stored block, which closes the deflate stream. The length is given because the
  // bytes include zeros, at which a plain literal would end.
  std::string tail = std::string("\x01\x00\x00\xFF\xFF", 5);  // after the last chunk
  uint32_t crcXor = 0;
  bool keepWindow = false;  // chunks flushed with Z_SYNC_FLUSH: byte-aligned, but may reach back
};

// Appends the low n bytes of v, lowest first, as gzip stores its numbers: putLE(s, 258, 2) appends
// 02 01. n may be at most 4, since a shift by 32 bits is undefined for this type.
void putLE(std::string& s, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A dictzip file of `data`: one raw deflate stream, fully flushed at every chunk boundary.
std::string dictzip(const std::string& data, const Dz& o = {}) {
  z_stream z{};
  // Negative window bits make zlib write raw deflate with no header or trailer; the gzip framing
  // with its extra field is put together by hand below.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string body;
  std::vector<uint32_t> sizes;
  for (size_t at = 0; at < data.size(); at += o.chlen) {
    std::string in = data.substr(at, o.chlen);
    // The 64 spare bytes leave room for the flush marker, so that one `deflate` call can take the
    // whole chunk.
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Both flushes end the chunk on a byte boundary, but only the full flush also forgets the
    // history. After a sync flush the next chunk may copy from this one and so cannot be decoded
    // on its own.
    deflate(&z, o.keepWindow ? Z_SYNC_FLUSH : Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    sizes.push_back(static_cast<uint32_t>(out.size()));
    body += out;
  }
  // The stream was not ended with Z_FINISH, so `body` has no final block; `o.tail` supplies it.
  deflateEnd(&z);
  // Changes the table alone: the chunk's bytes stay in `body`, so table and data disagree. Needs
  // data of at least two chunks.
  if (o.zeroChunk) sizes[1] = 0;
  for (int i = 0; i < o.extraChunkEntries; ++i) sizes.push_back(1);
  std::string ra;
  putLE(ra, 1, 2);
  putLE(ra, o.chlen, 2);
  putLE(ra, static_cast<uint32_t>(sizes.size()), 2);
  // Each compressed size takes two bytes. With 1050 bytes of data and chunks of 100 there are 11
  // sizes, so `ra` is 6 + 22 = 28 bytes long and the subfield with its four-byte head is 32.
  for (uint32_t s : sizes) putLE(ra, s, 2);
  std::string extra = "RA";
  putLE(extra, static_cast<uint32_t>(ra.size()), 2);
  extra += ra;
  // Doubles the whole subfield before the length of the extra field is written, so that length
  // covers both copies and the header still parses as gzip.
  if (o.secondRA) extra += extra;
  // The gzip flag bits: 4 for the extra field, 8 for a name, 16 for a comment, 2 for a header CRC.
  // Each optional part must be written below exactly when its bit is set, in the order gzip fixes.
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
  // The header CRC is the low 16 bits of the CRC-32 of everything before it, so this must come
  // after the name and comment and before the compressed data.
  if (o.headerCrc) putLE(f, (crc32Update(0, f) ^ (o.badHeaderCrc ? 1u : 0u)) & 0xFFFF, 2);
  f += body + o.tail;
  // Taken over the expanded data. `crcXor` spoils just the stored value, so the deflate data still
  // decodes without error.
  putLE(f, crc32Update(0, data) ^ o.crcXor, 4);
  putLE(f, static_cast<uint32_t>(data.size()), 4);
  return f;
}

// A plain gzip file (one member).
std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write the gzip header and trailer itself, unlike the
  // raw stream in `dictzip`.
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

// The same n bytes on each call: "word0 definition text; word919 definition text; " and so on, cut
// to length. The repeated words make deflate copy from earlier text, which the test of chunks that
// reach back depends on.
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
    // 1050 bytes in chunks of 100: ten full chunks and a last one of 50.
    EXPECT_EQ(ra->count, 11);
    EXPECT_EQ(ra->chunk, 100);
    io::StringReaderAt in(file);
    raView view(in, static_cast<int64_t>(file.size()), *ra);
    // Through one cache shared by all reads (hits, misses, going back, a chunk inflated only
    // as far as one read needs and then read further) the bytes are the same.
    chunkCache cache;
    // The first round reads without a cache, the second with one. The cache is made anew for each
    // file because it must not serve chunks of another. The cast gives both list entries the same
    // type.
    for (chunkCache* c : {static_cast<chunkCache*>(nullptr), &cache}) {
      // The order matters for the cached round. {0, 1} needs one byte of chunk 0 and {99, 2} then
      // needs its last byte, so the kept prefix is too short; {150, 500} spans chunks 1 to 6; {5,
      // 3} followed by {2, 2} goes back inside one chunk.
      for (auto [off, n] : std::vector<std::pair<int64_t, int64_t>>{
               {0, 1050}, {0, 1}, {99, 2}, {150, 500}, {1049, 1}, {1000, 50}, {120, 10}, {1010, 5}, {5, 3}, {2, 2}}) {
        auto got = readRandom(Context::background(), view, off, n, c);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, data.substr(static_cast<size_t>(off), static_cast<size_t>(n))) << off << "+" << n;
      }
    }
    // Only 10 bytes are left from offset 1040, so a short result is a success here, not an error.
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
  // An empty `want` means the file must be accepted. The name of 511 bytes is the one such case
  // and fixes the limit from below; 512 fixes it from above.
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
  // The last position lies 7 bytes before the tail: the trailer takes 8 bytes and the default tail
  // 5, so byte size - 20 still belongs to the last chunk's compressed data.
  for (size_t at : {static_cast<size_t>(ra->start) + 3, static_cast<size_t>(ra->start) + 40, good.size() - 20}) {
    std::string bad = good;
    bad[at] ^= 0x55;
    auto r = validate(bad);
    ASSERT_FALSE(r.ok()) << at;
    // Which error comes depends on the damage: data that no longer inflates is "corrupt", data
    // that inflates to other bytes is found by the CRC.
    EXPECT_TRUE(r.error() == ErrCorrupt || r.error() == ErrChecksum) << at << ": " << r.error().text();
  }

  // A read that fails is "io" or, inside compressed data, "corrupt"; never success.
  for (int64_t k = 1;; ++k) {
    auto in = io::TestReaderAt::of(good);
    in->failRead(k);
    auto r = validateDictzip(Context::background(), *in, static_cast<int64_t>(good.size()));
    // Each round makes a later read fail. Success means that validation finished before its k-th
    // read, which ends the loop; the check on k guards against a loop that ends before it has
    // tried many reads.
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
  // Cancellation must come through as itself and not be reported as damage to the file.
  EXPECT_EQ(canceled.error(), ErrCanceled);
}

// Reads the member to its end and then calls `finish`, which checks the total and what follows the
// member. An empty error means success. `out` is filled before `finish`, so it holds the bytes
// even when that last check fails.
Error readGzip(const std::string& file, int64_t expected, std::string* out = nullptr) {
  io::StringReaderAt in(file);
  auto gz = gzipStream::open(Context::background(), in, static_cast<int64_t>(file.size()), expected);
  if (!gz) return gz.error();
  std::string all;
  // A small buffer of odd size makes the decoder stop and resume at many points within the data.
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
  // Leaves the CRC and one byte of the size, so the input ends inside the trailer.
  EXPECT_EQ(readGzip(file.substr(0, file.size() - 3), 5000), ErrCorrupt);
  std::string crc = file;
  crc[crc.size() - 8] ^= 1;
  EXPECT_EQ(readGzip(crc, 5000), ErrChecksum);
  std::string isize = file;
  // The low byte of 5000 (0x1388) turns 0x88 into 0x89, so the trailer says 5001 while 5000 bytes
  // come out as expected. The refusal therefore comes from the trailer check, hence "checksum" and
  // not "corrupt".
  isize[isize.size() - 4] ^= 1;
  EXPECT_EQ(readGzip(isize, 5000), ErrChecksum);
}

// The one-pass check of a whole file: the expanded bytes when it accepts the file.
Result<std::string> onePass(const std::string& file) {
  io::StringReaderAt in(file);
  const auto size = static_cast<int64_t>(file.size());
  // The pass keeps references to the reader and to this layout, so both must stay in scope until
  // `finish` has returned.
  DV_ASSIGN_OR_RETURN(raLayout ra, parseRA(Context::background(), in, size));
  dictzipPass pass(Context::background(), in, size, ra);
  std::string out;
  for (;;) {
    DV_ASSIGN_OR_RETURN(bool more, pass.next(out));
    if (!more) break;
  }
  // The chunks alone prove too little: the member's end, its CRC-32 and its size are checked here,
  // so `out` counts as verified only after this call.
  DV_RETURN_IF_ERROR(pass.finish());
  return out;
}

// Whatever the one pass accepts, the three checks accept too, with the same bytes; it takes
// every file laid out as dictzip writes it.
TEST(DictzipPass, AcceptsOnlyWhatTheThreeChecksAccept) {
  const std::string data = sample(1050);
  Dz named;
  named.name = "dict.txt";
  named.comment = "made by a test";
  named.headerCrc = true;
  Dz staticEnd;  // dictzip's own end: an empty final block with fixed codes
  staticEnd.tail = std::string("\x03\x00", 2);
  Dz oneChunk;
  // Longer than the 1050 bytes of data, so the table has a single entry.
  oneChunk.chlen = 2000;
  for (const Dz& o : {Dz{}, named, staticEnd, oneChunk}) {
    const std::string file = dictzip(data, o);
    ASSERT_TRUE(validate(file).ok());
    auto got = onePass(file);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, data);
  }

  // Chunks that reach back into the one before them are refused by both.
  Dz back;
  back.keepWindow = true;
  const std::string reaching = dictzip(sample(2000), back);
  // The text repeats, so later chunks copy from earlier ones. The stream as a whole is sound; it
  // is decoding a chunk on its own that must fail.
  EXPECT_FALSE(validate(reaching).ok());
  EXPECT_FALSE(onePass(reaching).ok());

  // Every byte changed: where the pass accepts, the checks in turn accept the same bytes.
  const std::string good = dictzip(sample(450), named);
  // Counts the changes that the pass accepted. Were there none, the comparison in the loop would
  // not run and the test would prove nothing.
  int accepted = 0;
  for (size_t at = 0; at < good.size(); ++at) {
    for (unsigned mask : {0x01u, 0x10u, 0xFFu}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ mask);
      auto fast = onePass(bad);
      // A refusal by the pass decides nothing, since the caller then turns to `validateDictzip`.
      // The error to look for is a file that the pass accepts and the checks refuse.
      if (!fast) continue;
      ++accepted;
      auto slow = validate(bad);
      ASSERT_TRUE(slow.ok()) << "byte " << at << " ^ " << mask << ": " << slow.error().text();
      io::StringReaderAt in(bad);
      raView view(in, static_cast<int64_t>(bad.size()), *slow);
      auto all = readRandom(Context::background(), view, 0, slow->expanded);
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(*all, *fast) << "byte " << at << " ^ " << mask;
    }
  }
  EXPECT_GT(accepted, 0);  // the mtime and OS bytes of the header change nothing

  Context ctx = Context::background().withCancel();
  ctx.cancel();
  io::StringReaderAt in(good);
  // The layout is parsed with a live context, so that the cancelled one is met first by the pass.
  auto ra = parseRA(Context::background(), in, static_cast<int64_t>(good.size()));
  ASSERT_TRUE(ra.ok());
  dictzipPass pass(ctx, in, static_cast<int64_t>(good.size()), *ra);
  std::string out;
  auto next = pass.next(out);
  ASSERT_FALSE(next.ok());
  // The pass reports even cancellation as `ErrNotOnePass`; the caller gets the real error from
  // `validateDictzip`, as in the refusal test above.
  EXPECT_EQ(next.error(), ErrNotOnePass);
}

namespace dt = dovira::dictfmt::testing;

// A StarDict set over one data file: records of varied sizes (some longer than a chunk), an
// index in StarDict's order whose entries mostly follow the data but now and then go back to
// an earlier record, and synonyms.
struct OddSet {
  std::string ifo, idx, dict, syn;
};

// Builds the set from the data outwards: the index needs the records' offsets, the synonyms need
// entry numbers, and the ifo text needs the final index size.
OddSet oddSet() {
  OddSet s;
  std::vector<std::pair<uint32_t, uint32_t>> records;  // offset, size
  for (int i = 0; i < 60; ++i) {
    const std::string rec =
        dt::starDictFields({{'m', std::string(static_cast<size_t>(5 + (i * 37) % 120), static_cast<char>('a' + i % 26))}});
    // The offset is the length of the data before the record is appended. The text lengths run 5,
    // 42, 79, 116, 33 and so on, so records start at uneven places in the chunks.
    records.emplace_back(static_cast<uint32_t>(s.dict.size()), static_cast<uint32_t>(rec.size()));
    s.dict += rec;
  }
  // StarDict stores its numbers highest byte first, the reverse of the gzip fields that `putLE`
  // writes.
  auto be32 = [](std::string& out, uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 80; ++i) {
    char key[16];
    // Padding to four digits makes byte order equal number order, which the sorted index needs.
    std::snprintf(key, sizeof key, "w%04d", i);
    keys.push_back(key);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    // Each seventh entry goes back: entry 6 uses record 2, entry 13 record 4, entry 20 record 6.
    // There are 80 entries for 60 records, so the other entries from 60 on share the last record,
    // 59.
    const auto& [off, size] = records[i % 7 == 6 ? i / 3 : std::min<size_t>(i, records.size() - 1)];
    s.idx += keys[i] + std::string(1, '\0');
    be32(s.idx, off);
    be32(s.idx, size);
  }
  for (uint32_t i = 0; i < 20; ++i) {
    s.syn += "s" + std::to_string(1000 + i * 3) + std::string(1, '\0');
    // The target is an entry number, kept below 80 by the remainder: 0, 11, 22 up to 77, then 8.
    // The synonyms' keys are in order while their targets are not.
    be32(s.syn, (i * 11) % 80);
  }
  // The counts must match the loops above. The index size is that of the plain index, also when
  // the test later stores the index as gzip.
  s.ifo = "StarDict's dict ifo file\nversion=3.0.0\nbookname=Odd\nwordcount=80\nsynwordcount=20\nidxfilesize=" +
          std::to_string(s.idx.size()) + "\n";
  return s;
}

// Turns what a reader shows into one string, so that two readers, or two failures, can be compared
// with a single check. Errors met on the way are added to the text instead of stopping the test,
// so both readers must also fail at the same place and in the same way.
std::string describe(const Result<std::unique_ptr<Reader>>& r) {
  if (!r) return "error " + r.error().text();
  const Reader& rd = **r;
  const Info i = rd.info();
  std::string out = i.Version + "|" + i.BookName + "|" + i.SameTypeSequence + "|" + std::to_string(i.OffsetBits) + "|" +
                    std::to_string(i.Entries) + "|" + std::to_string(i.Synonyms) + "|" + std::to_string(i.IndexBytes) +
                    "|" + std::to_string(i.DictBytes);
  for (const Sha256Digest& d : i.Hashes) out += "|" + hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  Error err = rd.Walk(Context::background(), [&](const Headword& h) -> Error {
    out += "\n" + h.Key + " " + std::to_string(h.Index) + " " + std::to_string(h.Offset) + " " + std::to_string(h.Size);
    // Reading the fields inside the walk ties each index entry to its bytes in the data file, so a
    // wrong offset or a wrong chunk shows up in the text.
    auto fields = rd.Read(Context::background(), h);
    if (!fields) return fields.error();
    for (const Field& f : *fields) out += std::string(1, ' ') + f.Type + f.Data;
    return {};
  });
  if (err) out += "\nwalk " + err.text();
  err = rd.WalkSynonyms(Context::background(), [&](const Synonym& s) -> Error {
    out += "\n" + s.Key + " " + std::to_string(s.Index);
    return {};
  });
  if (err) out += "\nsynonyms " + err.text();
  auto found = rd.Find(Context::background(), "w0042", [&](const Headword& h) -> Error {
    out += "\nfound " + std::to_string(h.Index);
    return {};
  });
  if (found) out += "\nfind " + found.text();
  return out;
}

// Open with its one pass and with its checks one after another, over files with one byte
// changed anywhere: the same verdict, and when both open, the same reader.
TEST(StarDictOnePass, SameVerdictAsTheChecksInTurn) {
  const OddSet base = oddSet();
  struct Variant {
    bool gzipIndex, dictzip;
  };
  for (const Variant v : {Variant{false, false}, Variant{true, true}, Variant{false, true}}) {
    Dz dz;
    dz.chlen = 256;
    const std::string idx = v.gzipIndex ? dt::gzipMember(base.idx) : base.idx;
    const std::string dict = v.dictzip ? dictzip(base.dict, dz) : base.dict;
    auto open = [&](const std::string& i, const std::string& d, const std::string& syn, bool onePassOn,
                    const Context& ctx = Context::background()) {
      Files f;
      // The empty last member gives no digest, so a changed byte has to be found by the format
      // checks themselves.
      f.IFO = Input{std::make_shared<io::StringReaderAt>(base.ifo), static_cast<int64_t>(base.ifo.size()), {}};
      f.Index = Input{std::make_shared<io::StringReaderAt>(i), static_cast<int64_t>(i.size()), {}};
      f.IndexGzip = v.gzipIndex;
      f.Dict = Input{std::make_shared<io::StringReaderAt>(d), static_cast<int64_t>(d.size()), {}};
      f.Dictzip = v.dictzip;
      f.Syn = Input{std::make_shared<io::StringReaderAt>(syn), static_cast<int64_t>(syn.size()), {}};
      TEST_setOnePass(onePassOn);
      auto r = Open(ctx, f);
      // Restored right after `Open`, so that the switch does not stay off for later code.
      TEST_setOnePass(true);
      return describe(r);
    };
    const std::string whole = open(idx, dict, base.syn, true);
    // The unchanged set must open. If it gave an error both ways, the comparisons below would
    // agree without testing a reader.
    ASSERT_EQ(whole.rfind("error", 0), std::string::npos) << whole;
    EXPECT_EQ(whole, open(idx, dict, base.syn, false));

    Context cancelled = Context::background().withCancel();
    cancelled.cancel();
    EXPECT_EQ(open(idx, dict, base.syn, true, cancelled), open(idx, dict, base.syn, false, cancelled));

    // Every byte of the compressed files, some 300 spread over each plain one; the plain index
    // and the synonyms in one variant only.
    for (int which = 0; which < 3; ++which) {
      // The third variant changes the data file alone; its plain index has already been altered in
      // the first variant.
      if (which != 1 && v.dictzip && !v.gzipIndex) continue;
      const std::string& file = which == 0 ? idx : which == 1 ? dict : base.syn;
      const bool packed = which == 0 ? v.gzipIndex : which == 1 ? v.dictzip : false;
      // The plain index has 80 entries of 14 bytes, 1120 in all, so the step is 3 and 374 places
      // are tried. The synonym file has 200 bytes, so there the step is 1.
      const size_t step = packed ? 1 : std::max<size_t>(1, file.size() / 300);
      for (size_t at = 0; at < file.size(); at += step) {
        // Flips the lowest bit at odd offsets and the highest at even ones, giving both small and
        // large changes to a value.
        const unsigned mask = at % 2 ? 0x01u : 0x80u;
        std::string bad = file;
        bad[at] = static_cast<char>(bad[at] ^ mask);
        const std::string& i = which == 0 ? bad : idx;
        const std::string& d = which == 1 ? bad : dict;
        const std::string& syn = which == 2 ? bad : base.syn;
        ASSERT_EQ(open(i, d, syn, true), open(i, d, syn, false))
            << "gzip " << v.gzipIndex << " dictzip " << v.dictzip << " file " << which << " byte " << at << " ^ " << mask;
      }
    }
  }
}

// With the digests given, a changed byte is "checksum" both ways; a disk that fails from some
// read on gives "io" or "corrupt", and success only when no read failed.
TEST(StarDictOnePass, DigestsAndAFailingDisk) {
  const OddSet base = oddSet();
  Dz dz;
  dz.chlen = 256;
  const std::string idx = dt::gzipMember(base.idx);
  const std::string dict = dictzip(base.dict, dz);
  auto digestOf = [](const std::string& b) {
    Sha256 h;
    h.update(b);
    return h.finish();
  };
  auto files = [&](const std::string& d) {
    Files f;
    f.IFO = Input{std::make_shared<io::StringReaderAt>(base.ifo), static_cast<int64_t>(base.ifo.size()), digestOf(base.ifo)};
    f.Index = Input{std::make_shared<io::StringReaderAt>(idx), static_cast<int64_t>(idx.size()), digestOf(idx)};
    f.IndexGzip = true;
    // The digest is that of the unchanged file even when `d` differs, which is what makes the
    // altered file fail.
    f.Dict = Input{std::make_shared<io::StringReaderAt>(d), static_cast<int64_t>(d.size()), digestOf(dict)};
    f.Dictzip = true;
    f.Syn = Input{std::make_shared<io::StringReaderAt>(base.syn), static_cast<int64_t>(base.syn.size()), digestOf(base.syn)};
    return f;
  };
  std::string changed = dict;
  // This file carries no header CRC, so nothing in the format covers the byte and the digest alone
  // can refuse it.
  changed[4] ^= 1;  // the header's time: still a valid file, with another digest
  for (const bool once : {true, false}) {
    TEST_setOnePass(once);
    EXPECT_TRUE(Open(Context::background(), files(dict)).ok());
    auto r = Open(Context::background(), files(changed));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrChecksum);
  }
  // The loop ends with the switch off, so it has to be set back here.
  TEST_setOnePass(true);

  // Starts at 1: the index, data and synonym readers are made to fail in turn, while the ifo
  // reader stays whole.
  for (int which = 1; which < 4; ++which) {
    for (int64_t k = 1;; ++k) {
      Files f = files(dict);
      Input* in[] = {&f.IFO, &f.Index, &f.Dict, &f.Syn};
      const auto& p = std::static_pointer_cast<const io::StringReaderAt>(in[which]->Reader);
      auto t = io::TestReaderAt::of(p->data());
      t->failFrom(k);
      // The pointer is taken before ownership moves into `f`, which keeps the reader alive while
      // its read count is examined.
      const io::TestReaderAt* seen = t.get();
      in[which]->Reader = std::shared_ptr<const io::ReaderAt>(std::move(t));
      auto r = Open(Context::background(), f);
      if (r) {
        // Fewer than k reads means that the failing range was not reached, so `Open` did not
        // succeed over a failed read.
        EXPECT_LT(seen->reads(), k) << "file " << which;
        break;
      }
      EXPECT_TRUE(r.error() == ErrIO || r.error() == ErrCorrupt) << "file " << which << " k " << k << ": " << r.error().text();
    }
  }
}

TEST(StardictErrors, FixedIOAndCompressedError) {
  const Error other = newError("disk on fire");
  EXPECT_FALSE(fixedIO(Error()));
  for (const Error& e : {ErrCorrupt, ErrChecksum, ErrLimit, ErrIO, ErrCanceled, ErrDeadlineExceeded}) {
    EXPECT_EQ(fixedIO(e), e);
  }
  EXPECT_EQ(fixedIO(io::ErrUnexpectedEOF), ErrCorrupt);
  // A wrapped end of input must still be recognised by what it wraps.
  EXPECT_EQ(fixedIO(wrap(io::ErrUnexpectedEOF, "reading")), ErrCorrupt);
  EXPECT_EQ(fixedIO(other), ErrIO);
  EXPECT_EQ(compressedError(ErrCanceled), ErrCanceled);
  EXPECT_EQ(compressedError(ErrInflateChecksum), ErrChecksum);
  EXPECT_EQ(compressedError(ErrInflateCorrupt), ErrCorrupt);
  // The same unknown error is "io" from `fixedIO` and "corrupt" here, so the choice of function
  // decides what the user is told.
  EXPECT_EQ(compressedError(other), ErrCorrupt);
}

}  // namespace
}  // namespace dovira::stardict
