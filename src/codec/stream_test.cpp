/*
 * Checks which files are refused on opening, with what code and reason, and what a stream that
 * opened then delivers. The suite's parameter picks the opener inside the fixture's open helper,
 * so one set of expectations covers both. Ogg inputs are encoded once with ffmpeg and kept as
 * strings that the tests cut, patch or join, while WAV inputs are built in memory. Either kind is
 * written to a directory and opened from there. Decoder faults come in through a wrapper that is
 * shared by the whole process, so the test that sets it also clears it.
 */
#include "codec/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include "codec/testutil.h"

namespace dovira::codec {
namespace {

using testing::oggPages;
using testing::pcm16;
using testing::put32;
using testing::TempDir;
using testing::WavLayout;
using testing::wavBytes;

fs::UniqueFd openPath(const std::string& path) { return fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// Every case twice: through `Open`, and through `OpenOnDrive`, whose calls of the drive must refuse
// and open exactly as `Open` does.
class CodecTest : public ::testing::TestWithParam<bool> {
 protected:
  // The encoding is done once for both parameter values. A failure here is not reported: it leaves
  // the pointers null, and SetUp turns that into a skip.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    if (testing::haveProgram("ffmpeg") && testing::makeOgg(*dir_ / "tone.ogg", 5.0, 44100, 2)) {
      ogg_ = new std::string(testing::readFile(*dir_ / "tone.ogg"));
    }
    // A second file, with a logical stream serial number of its own, for the chained fixture.
    if (ogg_ && testing::makeOgg(*dir_ / "other.ogg", 0.5, 22050, 1)) {
      other_ = new std::string(testing::readFile(*dir_ / "other.ogg"));
    }
  }
  static void TearDownTestSuite() {
    delete ogg_;
    ogg_ = nullptr;
    delete other_;
    other_ = nullptr;
    delete dir_;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without the Ogg fixtures the tests that
    // use only WAV files are skipped too.
    if (!ogg_ || !other_) GTEST_SKIP() << "ffmpeg with libvorbis is needed for the Ogg fixtures";
  }

  std::string file(const std::string& name, const std::string& data) {
    std::string p = dir / name;
    testing::writeFile(p, data);
    return p;
  }
  // OpenOnDrive takes the path beside the descriptor because it names the drive its calls belong
  // to.
  Result<std::unique_ptr<Stream>> open(const std::string& path, std::string_view format, int64_t limit = 1 << 30,
                                       const Context& ctx = Context::background()) {
    if (GetParam()) return OpenOnDrive(ctx, openPath(path), format, limit, path);
    return Open(ctx, openPath(path), format, limit);
  }

  // Shared by the whole suite, made and deleted by the suite hooks. The directory without the
  // underscore belongs to a single test.
  static TempDir* dir_;
  static std::string* ogg_;
  static std::string* other_;
  TempDir dir;
};
TempDir* CodecTest::dir_ = nullptr;
std::string* CodecTest::ogg_ = nullptr;
std::string* CodecTest::other_ = nullptr;

// The count is of samples, not frames, once a layout has several channels: tone(200) in stereo is
// 100 frames. The peak of 8000 stays well inside 16 bits.
std::string tone(int frames) {
  std::vector<int> s;
  for (int i = 0; i < frames; ++i) s.push_back(static_cast<int>(std::lround(8000 * std::sin(i * 0.3))));
  return pcm16(s);
}

TEST_P(CodecTest, FailureTable) {
  const std::string ogg = *ogg_;
  const auto pages = oggPages(ogg);
  // Rows below patch the page at index 1, the middle one and the last. From four pages on these
  // are three different pages: with four, indices 1, 2 and 3.
  ASSERT_GE(pages.size(), 4u);
  const std::string wav = wavBytes({}, tone(800));

  auto lastEosCleared = [&] {
    std::string s = ogg;
    // Byte 5 of a page header holds its flags, and the value 4 is the end-of-stream flag that the
    // walk wants on the last page.
    s[pages.back() + 5] = static_cast<char>(s[pages.back() + 5] & ~4);
    return s;
  };
  auto corruptBody = [&] {
    // One byte inside an audio page: libvorbisfile's checksum check drops the page (a hole),
    // which the structural walk does not notice.
    std::string s = ogg;
    size_t page = pages[pages.size() / 2];
    // The body starts after the 27 header bytes and the segment table, whose length is in byte 26.
    // Changing a byte inside the body leaves every page boundary where it was.
    size_t body = page + 27 + static_cast<unsigned char>(s[page + 26]);
    s[body + 10] = static_cast<char>(s[body + 10] ^ 0x55);
    return s;
  };
  // A page header by hand: version 0, flags 2 for the beginning of a stream, 20 zero bytes, then
  // one segment of 0x13 = 19 bytes. That makes 28 bytes, so "OpusHead" stands at 27 + 1, where
  // isOpus looks, and 8 + 11 bytes fill the segment.
  std::string opus = "OggS";
  opus += std::string(1, '\0') + std::string(1, '\2') + std::string(20, '\0') + std::string(1, '\1') + "\x13";
  opus += "OpusHead" + std::string(11, '\1');
  std::string nanWav;
  {
    std::string data;
    // The NaN is the second sample, so a check of the first one alone would let this file through.
    for (float f : {0.5f, std::numeric_limits<float>::quiet_NaN()}) {
      uint32_t u;
      std::memcpy(&u, &f, 4);
      put32(data, u);
    }
    nanWav = wavBytes({.format = 3, .bits = 32}, data);
  }

  struct Row {
    std::string name;
    std::function<std::string()> bytes;  // empty function: a directory
    std::string format;
    int64_t limit;
    std::string code, reason;
  };
  const int64_t big = 1 << 30;
  // The order of the checks decides each outcome. The rows claiming m4a, aac, mp3, flac or "WAV"
  // hold good WAV bytes and are refused for the claim alone, which is compared case-sensitively.
  // WAV bytes claimed as "ogg" fail in the page walk, before any decoder is tried, whereas Ogg
  // bytes claimed as "wav" reach the decoder and fail on its format. The chained file passes the
  // walk, as its last page carries the flag, and is refused by the decoder. The short WAV declares
  // 2000 bytes, or 1000 frames, but holds 800.
  const std::vector<Row> rows = {
      {"directory", nullptr, "wav", big, "store.io", "audio_file"},
      {"empty", [] { return std::string(); }, "wav", big, "audio.decode", "empty"},
      {"limit0", [&] { return wav; }, "wav", 0, "audio.decode", "size_limit"},
      {"overlimit", [&] { return wav; }, "wav", static_cast<int64_t>(wav.size()) - 1, "audio.decode", "size_limit"},
      {"m4a", [&] { return wav; }, "m4a", big, "audio.unsupported_format", "aac_disabled_requires_ffmpeg"},
      {"aac", [&] { return wav; }, "aac", big, "audio.unsupported_format", "aac_disabled_requires_ffmpeg"},
      {"mp3", [&] { return wav; }, "mp3", big, "audio.unsupported_format", "mp3_requires_ffmpeg"},
      {"flac", [&] { return wav; }, "flac", big, "audio.unsupported_format", "codec_requires_ffmpeg"},
      {"WAV", [&] { return wav; }, "WAV", big, "audio.unsupported_format", "codec_requires_ffmpeg"},
      {"opus", [&] { return opus; }, "ogg", big, "audio.unsupported_format", "codec_requires_ffmpeg"},
      {"wav_as_ogg", [&] { return wav; }, "ogg", big, "audio.decode", "ogg_truncated"},
      {"ogg_as_wav", [&] { return ogg; }, "wav", big, "audio.decode", "format_mismatch"},
      {"ogg_no_eos", lastEosCleared, "ogg", big, "audio.decode", "ogg_truncated"},
      {"ogg_cut_mid_page", [&] { return ogg.substr(0, ogg.size() - 7); }, "ogg", big, "audio.decode", "ogg_truncated"},
      {"ogg_cut_in_header", [&] { return ogg.substr(0, pages.back() + 10); }, "ogg", big, "audio.decode",
       "ogg_truncated"},
      {"ogg_trailing_bytes", [&] { return ogg + "xx"; }, "ogg", big, "audio.decode", "ogg_truncated"},
      {"ogg_bad_version", [&] { std::string s = ogg; s[pages[1] + 4] = 1; return s; }, "ogg", big, "audio.decode",
       "ogg_truncated"},
      {"ogg_chained", [&] { return ogg + *other_; }, "ogg", big, "audio.decode", "open"},
      {"ogg_corrupt_page", corruptBody, "ogg", big, "audio.decode", "read"},
      {"garbage", [] { return std::string(100, 'x'); }, "wav", big, "audio.decode", "open"},
      {"wav_adpcm", [&] { return wavBytes({.format = 2, .bits = 4}, tone(10)); }, "wav", big, "audio.decode", "open"},
      {"wav_12bit", [&] { return wavBytes({.bits = 12}, tone(10)); }, "wav", big, "audio.decode", "open"},
      {"wav_float16", [&] { return wavBytes({.format = 3, .bits = 16}, tone(10)); }, "wav", big, "audio.decode",
       "open"},
      {"wav_no_data", [&] { return wav.substr(0, 36); }, "wav", big, "audio.decode", "open"},
      {"wav_9ch", [&] { return wavBytes({.channels = 9}, tone(90)); }, "wav", big, "audio.decode", "parameters"},
      {"wav_rate", [&] { return wavBytes({.rate = 384001}, tone(10)); }, "wav", big, "audio.decode", "parameters"},
      {"wav_nan", [&] { return nanWav; }, "wav", big, "audio.decode", "nonfinite"},
      {"wav_zero_frames", [&] { return wavBytes({}, ""); }, "wav", big, "audio.decode", "truncated"},
      {"wav_short_data", [&] { return wavBytes({.declaredDataBytes = 2000}, tone(800)); }, "wav", big,
       "audio.decode", "truncated"},
      {"wav_day_plus_one", [&] { return wavBytes({.rate = 1, .bits = 8}, std::string(86401, '\x80')); }, "wav", big,
       "audio.decode", "duration_limit"},
  };
  for (const auto& row : rows) {
    // An ASSERT ends the whole test, so the rows after a failing one do not run, and the trace
    // tells which row it was.
    SCOPED_TRACE(row.name);
    std::string path = dir / row.name;
    if (row.bytes) {
      testing::writeFile(path, row.bytes());
    } else {
      // A directory can be opened read-only, so this row gets a valid descriptor and is refused by
      // the regular-file check in openChecked.
      std::filesystem::create_directory(path);
    }
    auto s = open(path, row.format, row.limit);
    ASSERT_FALSE(s.ok());
    // Matched by type as well as by text: an error of another type fails here even if it reads the
    // same.
    const auto* e = as<Error>(s.error());
    ASSERT_NE(e, nullptr) << s.error().text();
    EXPECT_EQ(e->Code, row.code);
    EXPECT_EQ(e->Reason, row.reason);
  }
}

// The context is done before the opening starts. For Ogg the loop of the page walk is never
// entered, and for WAV the first step of the validation pass refuses. OpenOnDrive also words a
// plain context error from the drive call as "cancelled", so the text is the same whichever comes
// first.
TEST_P(CodecTest, CancelledTokenRefusesBothPasses) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  for (auto [name, data, format] : {std::tuple{"c.ogg", *ogg_, "ogg"}, std::tuple{"c.wav", wavBytes({}, tone(10)), "wav"}}) {
    auto s = open(file(name, data), format, 1 << 30, ctx);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "audio.decode: cancelled");
  }
}

// Decoders that misbehave in ways no file makes them.
class Misbehaving final : public Decoder {
 public:
  enum class Fault { HugeCount, HalfFrame, ZeroNoError, Throws, SeekFails, ThrowsOnOpen };
  Misbehaving(std::unique_ptr<Decoder> inner, Fault f) : inner_(std::move(inner)), fault_(f) {}
  int SampleRate() const override {
    // The sample rate is asked for right after wrapping, so this throws before the validation
    // pass, while the Throws fault does so at its first read.
    if (fault_ == Fault::ThrowsOnOpen) throw std::runtime_error("bad state");
    return inner_->SampleRate();
  }
  int Channels() const override { return inner_->Channels(); }
  int64_t Len() const override { return inner_->Len(); }
  ReadResult Read(float* buf, size_t cap) override {
    switch (fault_) {
      // Two above the capacity keeps the count a multiple of the two channels (8192 + 2 = 8194),
      // so it is the range check that refuses it. Nothing was written, and the pass must refuse
      // before it looks at the samples.
      case Fault::HugeCount: return {static_cast<int64_t>(cap) + 2, {}};
      case Fault::HalfFrame: return {1, {}};
      // No samples and no error is no progress: unless the validation pass took it for a failure,
      // it would loop forever.
      case Fault::ZeroNoError: return {0, {}};
      case Fault::Throws: throw std::runtime_error("decoder bug");
      // The seek fault reads normally, so the validation pass gets to its end, where it goes back
      // to frame 0 and fails.
      default: return inner_->Read(buf, cap);
    }
  }
  dovira::Error SetPosition(int64_t frame) override {
    if (fault_ == Fault::SeekFails) return newError("cannot seek");
    return inner_->SetPosition(frame);
  }

 private:
  std::unique_ptr<Decoder> inner_;
  Fault fault_;
};

TEST_P(CodecTest, DecoderMisbehaviourTable) {
  using F = Misbehaving::Fault;
  // Stereo is needed here: in mono the single sample of HalfFrame would be a whole frame and pass
  // the check.
  const std::string path = file("stereo.wav", wavBytes({.channels = 2}, tone(200)));
  for (auto [fault, reason] : {std::pair{F::HugeCount, "samples"}, std::pair{F::HalfFrame, "samples"},
                               std::pair{F::ZeroNoError, "read"}, std::pair{F::Throws, "decoder_panic"},
                               std::pair{F::ThrowsOnOpen, "decoder_panic"}, std::pair{F::SeekFails, "seek"}}) {
    test_seam::setDecoderWrapper([fault](std::unique_ptr<Decoder> d) -> std::unique_ptr<Decoder> {
      return std::make_unique<Misbehaving>(std::move(d), fault);
    });
    auto s = open(path, "wav");
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and the
    // wrapper would stay in place for the tests after it.
    test_seam::setDecoderWrapper(nullptr);
    ASSERT_FALSE(s.ok()) << reason;
    EXPECT_EQ(s.error().text(), std::string("audio.decode: ") + reason);
  }
  // The same file opens without the wrapper, so the refusals above came from the faults and not
  // from the file.
  EXPECT_TRUE(open(path, "wav").ok());
}

TEST_P(CodecTest, DurationBoundaryIsInclusive) {
  // At one frame per second and one byte per frame, a day is 86400 bytes. The limit is 86400 times
  // the rate and only a higher count is refused; the failure table has the other side with 86401.
  auto s = open(file("day.wav", wavBytes({.rate = 1, .bits = 8}, std::string(86400, '\x80'))), "wav");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Len(), 86400);
}

// Every covered WAV encoding decodes to the same values; chunks before "data" are skipped.
TEST_P(CodecTest, WavEncodings) {
  // Multiples of 1/4 are exact in every encoding below. 1.0 would not fit the integer ones: it
  // would need 256 at 8 bits and 32768 at 16.
  const std::vector<double> values = {0.0, 0.5, -0.5, -1.0, 0.25};
  auto encode = [&](int format, int bits) {
    std::string d;
    for (double v : values) {
      if (format == 3 && bits == 32) {
        float f = static_cast<float>(v);
        uint32_t u;
        std::memcpy(&u, &f, 4);
        put32(d, u);
      } else if (format == 3) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        put32(d, static_cast<uint32_t>(u));
        put32(d, static_cast<uint32_t>(u >> 32));
      } else if (bits == 8) {
        // Unsigned around 128: -1.0 becomes 0, -0.5 becomes 64 and 0.5 becomes 192.
        d.push_back(static_cast<char>(128 + static_cast<int>(v * 128)));
      } else {
        // Multiplies by 2^(bits - 1): 0.25 becomes 8192 at 16 bits, and -1.0 becomes -8388608 at
        // 24.
        int64_t s = static_cast<int64_t>(std::ldexp(v, bits - 1));
        for (int b = 0; b < bits / 8; ++b) d.push_back(static_cast<char>((s >> (8 * b)) & 0xff));
      }
    }
    return d;
  };
  std::string oddChunk = "LIST";
  // The size leaves out the pad byte, so a reader has to round 3 up to 4 to find the next chunk.
  put32(oddChunk, 3);
  oddChunk += "abc";
  oddChunk.push_back('\0');  // the pad byte of an odd chunk
  struct Row {
    int format, bits;
    bool ext;
    std::string extra;
  };
  for (const Row& r : {Row{1, 8, false, ""}, Row{1, 16, false, ""}, Row{1, 24, false, oddChunk},
                       Row{1, 32, false, ""}, Row{3, 32, false, ""}, Row{3, 64, false, ""}, Row{1, 16, true, ""},
                       Row{3, 32, true, oddChunk}}) {
    SCOPED_TRACE(std::to_string(r.format) + "/" + std::to_string(r.bits) + (r.ext ? " ext" : ""));
    WavLayout layout{.format = static_cast<uint16_t>(r.format), .bits = r.bits, .extensible = r.ext, .extraChunk = r.extra};
    auto s = open(file("enc.wav", wavBytes(layout, encode(r.format, r.bits))), "wav");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ((*s)->Len(), static_cast<int64_t>(values.size()));
    std::vector<float> buf(16);
    ReadResult rr = (*s)->Read(buf.data(), buf.size());
    ASSERT_EQ(rr.samples, static_cast<int64_t>(values.size()));
    // The tolerance is one step of the 8-bit encoding, the coarsest in the table, and serves for
    // all rows.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(buf[i], values[i], 1.0 / 128) << i;
  }
}

// After opening, reading starts again at frame 0 and covers exactly Len() frames; Close twice.
TEST_P(CodecTest, OpenedStreamReadsFromTheStart) {
  const int ch = 2;
  std::vector<int> samples;
  // The 20000 values stay below 30000, so each sample equals its own index. At 4096 frames per
  // read, 10000 frames take the validation pass at least three reads, which leaves it far from
  // frame 0 before it seeks back.
  for (int i = 0; i < 10000 * ch; ++i) samples.push_back(i % 30000);
  auto s = open(file("long.wav", wavBytes({.channels = ch}, pcm16(samples))), "wav");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Len(), 10000);
  EXPECT_EQ((*s)->Channels(), 2);
  EXPECT_EQ((*s)->SampleRate(), 8000);
  std::vector<float> buf(4 * ch);
  ASSERT_EQ((*s)->Read(buf.data(), buf.size()).samples, 8);
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(buf[i], i / 32768.0f);
  // SetPosition returns an error, so false means success. Frame 9999 is the last one: the read has
  // room for four frames and gets one, which is two samples.
  ASSERT_FALSE((*s)->SetPosition(9999));
  ReadResult last = (*s)->Read(buf.data(), buf.size());
  EXPECT_EQ(last.samples, 2);
  EXPECT_FLOAT_EQ(buf[0], (9999 * 2 % 30000) / 32768.0f);
  EXPECT_TRUE((*s)->Close().ok());
  EXPECT_TRUE((*s)->Close().ok());
}

// The Vorbis decoding equals the reference decoder's 16-bit output within its quantisation.
TEST_P(CodecTest, VorbisMatchesOggdec) {
  if (!testing::haveProgram("oggdec")) GTEST_SKIP() << "oggdec (vorbis-tools) is needed";
  std::string path = file("ref.ogg", *ogg_);
  std::string raw = dir / "ref.raw";
  // Raw output without a header, 16 bits, little-endian and signed: the byte assembly further down
  // relies on each of these.
  ASSERT_EQ(std::system(("oggdec -Q -R -b 16 -e 0 -s 1 -o '" + raw + "' '" + path + "'").c_str()), 0);
  std::string ref = testing::readFile(raw);
  auto s = open(path, "ogg");
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_EQ((*s)->Channels(), 2);
  ASSERT_EQ((*s)->SampleRate(), 44100);
  std::vector<float> all;
  std::vector<float> buf(4096 * 2);
  while (true) {
    ReadResult r = (*s)->Read(buf.data(), buf.size());
    // The samples are kept before the error is looked at, because the last read may bring both.
    all.insert(all.end(), buf.begin(), buf.begin() + r.samples);
    if (r.err) {
      ASSERT_TRUE(is(r.err, ErrEndOfStream)) << r.err.text();
      break;
    }
  }
  // The loop below uses one index for both, so the lengths have to agree first. The reference has
  // two bytes per sample.
  ASSERT_EQ(all.size(), ref.size() / 2);
  EXPECT_EQ(static_cast<int64_t>(all.size()) / 2, (*s)->Len());
  for (size_t i = 0; i < all.size(); ++i) {
    // Both bytes are widened as unsigned, since a low byte of 0x80 or more would otherwise carry
    // its sign into the high one. The outer cast brings the sign back: FF FF gives 65535 and then
    // -1.
    int16_t r = static_cast<int16_t>(static_cast<uint8_t>(ref[2 * i]) | (static_cast<uint8_t>(ref[2 * i + 1]) << 8));
    ASSERT_NEAR(all[i], r / 32768.0, 2.0 / 32768) << "sample " << i;
  }
}

// Runs each test with false and with true; the names end in Plain or OnDrive, so a test filter can
// pick one opener.
INSTANTIATE_TEST_SUITE_P(Openers, CodecTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OnDrive" : "Plain"; });

}  // namespace
}  // namespace dovira::codec
