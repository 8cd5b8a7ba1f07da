/*
 * Compresses sample data with zlib and checks that the in-memory and streaming inflaters agree on
 * content, cap, errors and member end. The streaming side is fed one byte at a time, so headers,
 * blocks and trailers are split at each possible place. Damaged inputs are made by changing or
 * cutting valid streams, so each case has a single known cause.
 */
#include "base/inflate.h"

#include <string>

#include <gtest/gtest.h>

#include "base/test_reader.h"

namespace dovira {
namespace {

// zlib's own deflate, in the container of `mode`.
std::string deflateAs(InflateMode mode, const std::string& data) {
  // These must match the window bits the inflater uses for the same mode, or the container would
  // not be recognised.
  int bits = mode == InflateMode::Raw ? -15 : mode == InflateMode::Zlib ? 15 : 31;
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, which lets a single deflate call with Z_FINISH
  // complete the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Gives the same text on each run: repetitive enough to compress, with numbers that vary from line
// to line (0, 7, 14 and so on).
std::string text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7 % 1000) + " of the sample\n";
  s.resize(n);
  return s;
}

// Reads an InflateReader to its end through a source that yields one byte per read.
Result<std::string> streamAll(InflateMode mode, const std::string& compressed, uint64_t expected) {
  auto src = io::TestReaderAt::of(compressed);
  // With one input byte per read, zlib often takes input and produces nothing, which exercises the
  // reader's loop for more input.
  src->capReads(1);
  io::SectionReader seq(*src, 0, static_cast<int64_t>(compressed.size()));
  InflateReader r(mode, seq, expected);
  std::string out;
  char buf[777];
  for (;;) {
    DV_ASSIGN_OR_RETURN(size_t k, r.read(buf, sizeof buf));
    if (k == 0) break;
    out.append(buf, k);
  }
  return out;
}

TEST(InflateTest, RoundTripsEveryModeInMemoryAndStreamed) {
  // Larger than the first 64 KiB output buffer, so the in-memory path has to grow while inflating.
  const std::string data = text(200000);
  for (InflateMode mode : {InflateMode::Raw, InflateMode::Zlib, InflateMode::Gzip}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::string z = deflateAs(mode, data);
    auto got = inflateCapped(mode, z, data.size());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->ended);
    EXPECT_EQ(got->consumed, z.size());
    EXPECT_EQ(got->data, data);
    auto streamed = streamAll(mode, z, data.size());
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_EQ(*streamed, data);
    // Empty input data compresses to a stream that inflates to nothing.
    auto empty = inflateCapped(mode, deflateAs(mode, ""), 0);
    // With 0 expected the cap is 1, so inflating still runs and reaches the stream's end instead
    // of stopping at once.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->ended);
    EXPECT_EQ(empty->data, "");
  }
}

TEST(InflateTest, OutputStopsOneByteAfterTheExpectedSize) {
  // 8 MiB of zeros compress to about 8 KiB: a bomb must not cost its full size.
  const std::string bomb = deflateAs(InflateMode::Raw, std::string(8 << 20, '\0'));
  auto got = inflateCapped(InflateMode::Raw, bomb, 1000);
  ASSERT_TRUE(got);
  // The cap of 1001 bytes stops the loop before zlib reports the end, and this is not an error;
  // the caller learns of it from `ended` and the size.
  EXPECT_FALSE(got->ended);
  EXPECT_EQ(got->data.size(), 1001u);
  auto streamed = streamAll(InflateMode::Raw, bomb, 1000);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->size(), 1001u);
}

TEST(InflateTest, DamageGivesItsOwnError) {
  const std::string data = text(5000);
  std::string gz = deflateAs(InflateMode::Gzip, data);
  std::string zl = deflateAs(InflateMode::Zlib, data);
  std::string raw = deflateAs(InflateMode::Raw, data);
  // `fromEnd` counts from 1 for the last byte. A gzip trailer is four bytes of CRC-32 and then
  // four of ISIZE, so 8 hits the first CRC byte and 4 the first ISIZE byte; a zlib stream ends
  // with its Adler-32, so 1 hits that.
  auto flip = [](std::string s, size_t fromEnd) {
    s[s.size() - fromEnd] ^= 0x01;
    return s;
  };
  std::string badHeader = gz;
  badHeader[2] = 7;  // method other than deflate
  // Cutting three bytes off the gzip stream leaves all the text decodable but the trailer
  // incomplete, which must still count as truncated.
  struct Case {
    const char* name;
    InflateMode mode;
    std::string input;
    Error want;
  } cases[] = {
      {"gzip CRC-32", InflateMode::Gzip, flip(gz, 8), ErrInflateChecksum},
      {"gzip ISIZE", InflateMode::Gzip, flip(gz, 4), ErrInflateChecksum},
      {"zlib Adler-32", InflateMode::Zlib, flip(zl, 1), ErrInflateChecksum},
      {"gzip header", InflateMode::Gzip, badHeader, ErrInflateCorrupt},
      {"zlib given raw data", InflateMode::Zlib, raw, ErrInflateCorrupt},
      {"gzip cut short", InflateMode::Gzip, gz.substr(0, gz.size() - 3), ErrInflateTruncated},
      {"raw cut short", InflateMode::Raw, raw.substr(0, raw.size() / 2), ErrInflateTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full size is passed as expected, so the cap lies one byte beyond the text and cannot end
    // the run before the damage is met.
    auto got = inflateCapped(c.mode, c.input, data.size());
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), c.want)) << got.error().text();
    auto streamed = streamAll(c.mode, c.input, data.size());
    ASSERT_FALSE(streamed);
    EXPECT_TRUE(is(streamed.error(), c.want)) << streamed.error().text();
  }
}

TEST(InflateTest, GzipStopsAtTheEndOfTheFirstMember) {
  std::string first = deflateAs(InflateMode::Gzip, "first member\n");
  std::string both = first + deflateAs(InflateMode::Gzip, "second member\n");
  // Both texts together are 27 bytes, well below 100, so it is the member's end and not the cap
  // that stops the output.
  auto got = inflateCapped(InflateMode::Gzip, both, 100);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ended);
  EXPECT_EQ(got->data, "first member\n");
  // Equals the first member's length, trailer included, which is the offset where the second
  // begins.
  EXPECT_EQ(got->consumed, first.size());
  auto streamed = streamAll(InflateMode::Gzip, both, 100);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, "first member\n");
}

TEST(InflateTest, Crc32MatchesTheKnownCheckValue) {
  EXPECT_EQ(crc32Update(0, "123456789"), 0xCBF43926u);
  // Continuing from the first part's value must give the same result as one pass over the whole.
  EXPECT_EQ(crc32Update(crc32Update(0, "12345"), "6789"), 0xCBF43926u);
}

}  // namespace
}  // namespace dovira
