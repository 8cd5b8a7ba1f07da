// Audio preparation over files made here by Debian's ffmpeg, and the failure paths through a
// fake ffmpeg written by the test.
#include "ingest/media.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "codec/stream.h"
#include "ingest/errors.h"
#include "waveform/waveform.h"

namespace dovira::ingest {
namespace {

namespace fsys = std::filesystem;

// The limit the tests give the tool checks: none a loaded machine can reach.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::minutes(10);

std::string freshDir() {
  std::string t = (fsys::temp_directory_path() / "media-XXXXXX").string();
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

void writeText(const std::string& path, const std::string& text, bool exec = false) {
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  if (exec) ::chmod(path.c_str(), 0755);
}

const Error* ingestOf(const dovira::Error& e) { return asIngest(e); }

class MediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures = new std::string(freshDir());
    const std::string& d = *fixtures;
    // One second of a tone in each container; the MP4 cut inside its "moov" box.
    const std::string gen = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1 -ar 44100 -ac 2 ";
    struct {
      const char* name;
      const char* args;
    } outs[] = {{"a.wav", ""},
                {"a.ogg", "-c:a libvorbis"},
                {"a.opus", "-c:a libopus -ar 48000"},
                {"a.mp3", "-c:a libmp3lame"},
                {"a.m4a", "-c:a aac"},
                {"a.flac", ""},
                {"a.aiff", ""}};
    for (const auto& o : outs) {
      std::string cmd = gen + o.args + " -y " + d + "/" + o.name;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // A broken MP4: its "moov" box claims more than the file holds.
    std::string m4a;
    {
      std::ifstream f(d + "/a.m4a", std::ios::binary);
      m4a.assign(std::istreambuf_iterator<char>(f), {});
    }
    size_t moov = m4a.find("moov");
    ASSERT_NE(moov, std::string::npos);
    std::string broken = m4a;
    broken[moov - 4] = '\x7f';
    writeText(d + "/broken.m4a", broken);
    // Bytes after the boxes that ffmpeg reads past: an ID3v1 tag as taggers append it, and a few
    // stray bytes.
    std::string tag = "TAG" + std::string("A talk");
    tag.resize(128, '\0');
    writeText(d + "/tagged.m4a", m4a + tag);
    writeText(d + "/stray.m4a", m4a + "xyz");
    // An MP4 whose "moov" holds more empty track boxes than the walk reads.
    const uint32_t ftyp = (uint8_t(m4a[0]) << 24) | (uint8_t(m4a[1]) << 16) | (uint8_t(m4a[2]) << 8) | uint8_t(m4a[3]);
    const uint64_t moovSize = 8 + 8 * static_cast<uint64_t>(kMp4MaxBoxes);
    std::string boxes = m4a.substr(0, ftyp);
    for (int i = 3; i >= 0; --i) boxes += static_cast<char>((moovSize >> (8 * i)) & 0xff);
    boxes += "moov";
    for (int64_t i = 0; i < kMp4MaxBoxes; ++i) boxes += std::string("\0\0\0\x08trak", 8);
    writeText(d + "/boxes.m4a", boxes);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fsys::remove_all(*fixtures, ec);
    delete fixtures;
  }
  void SetUp() override {
    job = freshDir();
    // The checks' own limits are out of reach: a busy machine can take longer to start ffmpeg.
    // Debian's ffmpeg alone: other programs of the machine stay out of sight.
    realTools = toolchain::NewDetector(toolchain::ProbeOptions{.SearchDirs = std::vector<std::string>{job + "/none"},
                                                               .Overrides = {{"ffmpeg", "/usr/bin/ffmpeg"}},
                                                               .TEST_Timeout = [] { return kNoLimit; }});
    noTools = toolchain::NewDetector(toolchain::ProbeOptions{.SearchDirs = std::vector<std::string>{job + "/none"}});
  }
  void TearDown() override {
    std::error_code ec;
    fsys::remove_all(job, ec);
  }
  // A job folder holding a copy of the fixture as its input.
  std::string input(const std::string& name) {
    fsys::copy_file(*fixtures + "/" + name, job + "/in-" + name);
    return job + "/in-" + name;
  }
  Result<ingest::Audio> prepare(const toolchain::Detector& tools, const std::string& in, const std::string& decoder) {
    Media m;
    m.Tools = &tools;
    return m.Prepare(Context::background(), in, job, decoder);
  }
  // A fake ffmpeg: `encoders` is what "-encoders" prints, `transcode` the shell body of a
  // transcode run ("$out" is the output file).
  toolchain::Detector fake(const std::string& encoders, const std::string& transcode) {
    const std::string bin = job + "/fake-ffmpeg";
    writeText(bin,
              "#!/bin/sh\n"
              "for a; do out=\"$a\"; done\n"
              "echo \"$@\" >> " + job + "/args.log\n"
              "case \"$1\" in -version) echo 'ffmpeg version 6.1.1-fake'; exit 0;; esac\n"
              "case \"$3\" in -encoders) printf '%s\\n' '" + encoders + "'; exit 0;; esac\n" + transcode + "\n",
              true);
    return toolchain::NewDetector(toolchain::ProbeOptions{.SearchDirs = std::vector<std::string>{job + "/none"},
                                                          .Overrides = {{"ffmpeg", bin}}});
  }
  std::string lastArgs() {
    std::ifstream f(job + "/args.log");
    std::string line, last;
    while (std::getline(f, line)) last = line;
    return last;
  }

  static std::string* fixtures;
  std::string job;
  toolchain::Detector realTools, noTools;
};
std::string* MediaTest::fixtures = nullptr;

TEST_F(MediaTest, SniffTableWithEachDecoderSetting) {
  struct Case {
    std::string file;
    std::string decoder;
    bool ffmpeg;
    std::string want;  // "keep:<format>", "ogg", or "<code>/<reason>"
  } cases[] = {
      {"a.wav", "ffmpeg", true, "keep:wav"},     {"a.wav", "builtin", false, "keep:wav"},
      {"a.ogg", "ffmpeg", false, "keep:ogg"},    {"a.ogg", "auto", true, "keep:ogg"},
      {"a.opus", "auto", true, "ogg"},           {"a.opus", "builtin", true, "audio.unsupported_format/ffmpeg_required"},
      {"a.mp3", "auto", true, "ogg"},            {"a.mp3", "auto", false, "audio.unsupported_format/ffmpeg_required"},
      {"a.mp3", "ffmpeg", false, "toolchain.missing/ffmpeg"},
      {"a.m4a", "ffmpeg", true, "ogg"},          {"a.flac", "auto", true, "ogg"},
      {"a.aiff", "auto", true, "ogg"},           {"broken.m4a", "auto", true, "audio.decode/mp4_track"},
      {"tagged.m4a", "auto", true, "ogg"},       {"stray.m4a", "auto", true, "ogg"},
      {"boxes.m4a", "auto", true, "audio.decode/mp4_box_limit"},
      {"a.mp3", "other", true, "invalid.argument/media_request"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.decoder + (c.ffmpeg ? " with ffmpeg" : " without ffmpeg"));
    fsys::remove_all(job);
    fsys::create_directories(job);
    std::string in = input(c.file);
    auto got = prepare(c.ffmpeg ? realTools : noTools, in, c.decoder);
    if (c.want.starts_with("keep:")) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Name, "in-" + c.file);
      EXPECT_EQ(got->Format, c.want.substr(5));
      EXPECT_NEAR(static_cast<double>(got->DurationMs), 1000, 30);
      EXPECT_FALSE(fsys::exists(job + "/audio.ogg"));
    } else if (c.want == "ogg") {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Name, "audio.ogg");
      EXPECT_EQ(got->Format, "ogg");
      EXPECT_NEAR(static_cast<double>(got->DurationMs), 1000, 60);
      EXPECT_TRUE(fsys::is_regular_file(job + "/audio.ogg"));
    } else {
      ASSERT_FALSE(got);
      const Error* e = ingestOf(got.error());
      ASSERT_NE(e, nullptr) << got.error().text();
      EXPECT_EQ(e->Code + "/" + e->Reason, c.want);
      EXPECT_EQ(e->Retryable, c.want == "toolchain.missing/ffmpeg");
    }
    EXPECT_FALSE(fsys::exists(job + "/transcode.ogg.tmp"));
    ++n;
  }
  EXPECT_EQ(n, static_cast<int>(std::size(cases)));
}

TEST_F(MediaTest, FakeFfmpegFailures) {
  const std::string noisy = "echo \"failed on ${9} at https://x.example/a?b=1 password=x /etc/secret\" >&2; exit 3";
  struct Case {
    std::string name, encoders, transcode, code, reason;
    bool retryable;
  } cases[] = {
      {"no vorbis", " A..... aac  AAC", "exit 0", "audio.unsupported_format", "vorbis_encoder_missing", false},
      {"not ogg", " A..... libvorbis", "/bin/cp " + *fixtures + "/a.wav \"$out\"; exit 0", "audio.decode", "transcode_codec", false},
      {"exit 3", " A..... libvorbis", noisy, "audio.decode", "transcode", true},
      {"flood", " A..... libvorbis", "/usr/bin/head -c 2000000 /dev/zero >&2; exit 1", "audio.decode", "output_limit", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(job);
    fsys::create_directories(job);
    std::string in = input("a.mp3");
    writeText(job + "/audio.ogg", "older");
    auto tools = fake(c.encoders, c.transcode);
    auto got = prepare(tools, in, "auto");
    ASSERT_FALSE(got);
    const Error* e = ingestOf(got.error());
    ASSERT_NE(e, nullptr) << got.error().text();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Reason, c.reason);
    EXPECT_EQ(e->Retryable, c.retryable);
    EXPECT_FALSE(fsys::exists(job + "/transcode.ogg.tmp"));
    std::ifstream older(job + "/audio.ogg");
    std::string kept((std::istreambuf_iterator<char>(older)), {});
    EXPECT_EQ(kept, "older");
    if (c.name == "exit 3") {
      EXPECT_EQ(e->ExitCode, 3);
      EXPECT_EQ(e->Diagnostic, "failed on [redacted] at [url] [credential] [path]\n");
    }
  }
}

// An ffmpeg too slow to answer its version check (a busy machine) is not "missing": the
// import says the tool was slow, with every decoder setting that would use it.
TEST_F(MediaTest, AnFFmpegTooSlowToAnswerIsNotTakenAsMissing) {
  const std::string bin = job + "/slow-ffmpeg";
  writeText(bin, "#!/bin/sh\nexec /usr/bin/sleep 30\n", true);
  toolchain::Detector slow = toolchain::NewDetector(toolchain::ProbeOptions{
      .SearchDirs = std::vector<std::string>{job + "/none"}, .Overrides = {{"ffmpeg", bin}}, .Timeout = std::chrono::milliseconds(200)});
  const std::string in = input("a.mp3");
  for (std::string decoder : {"auto", "ffmpeg"}) {
    SCOPED_TRACE(decoder);
    auto got = prepare(slow, in, decoder);
    ASSERT_FALSE(got);
    const Error* e = ingestOf(got.error());
    ASSERT_NE(e, nullptr) << got.error().text();
    EXPECT_EQ(e->Code + "/" + e->Reason, "toolchain.slow/ffmpeg");
    EXPECT_TRUE(e->Retryable);
  }
}

// The encoder listing is a check too: one that runs out of time is run once more, and twice out
// of time is said as slow, not as an ffmpeg that failed.
TEST_F(MediaTest, AnEncoderListingOutOfTimeIsRetriedThenSaidAsSlow) {
  // Runs everything for real, but the first `slow` encoder listings end as out of time.
  struct SlowListing final : toolchain::Executor {
    mutable std::atomic<int> slow;
    mutable std::atomic<int> listings{0};
    explicit SlowListing(int n) : slow(n) {}
    toolchain::Result Run(const Context& ctx, const toolchain::Request& req) const override {
      if (std::find(req.Args.begin(), req.Args.end(), "-encoders") != req.Args.end()) {
        ++listings;
        if (slow-- > 0) {
          toolchain::Result r;
          r.Kind = std::string(toolchain::kind::TimedOut);
          r.Err = ErrDeadlineExceeded;
          return r;
        }
      }
      return toolchain::Runner().Run(ctx, req);
    }
  };
  for (int slow : {1, 2}) {
    SCOPED_TRACE(slow);
    fsys::remove_all(job);
    fsys::create_directories(job);
    std::string in = input("a.mp3");
    auto runner = std::make_shared<SlowListing>(slow);
    Media m;
    m.Tools = &realTools;
    m.Runner = runner;
    auto got = m.Prepare(Context::background(), in, job, "auto");
    EXPECT_EQ(runner->listings.load(), 2);
    if (slow == 1) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Name, "audio.ogg");
      continue;
    }
    ASSERT_FALSE(got);
    const Error* e = ingestOf(got.error());
    ASSERT_NE(e, nullptr) << got.error().text();
    EXPECT_EQ(e->Code + "/" + e->Reason, "toolchain.slow/ffmpeg");
    EXPECT_TRUE(e->Retryable);
  }
}

// The encoder listing runs under the detector's limit for checks, so that the tests (and the
// program's test mode) can take it off the clock as they do the version check.
TEST_F(MediaTest, TheEncoderListingTakesTheDetectorsLimitForChecks) {
  struct Recording final : toolchain::Executor {
    mutable std::mutex mu;
    mutable std::vector<std::chrono::milliseconds> listings;
    toolchain::Result Run(const Context& ctx, const toolchain::Request& req) const override {
      if (std::find(req.Args.begin(), req.Args.end(), "-encoders") != req.Args.end()) {
        std::lock_guard lock(mu);
        listings.push_back(req.Timeout);
      }
      return toolchain::Runner().Run(ctx, req);
    }
  };
  auto runner = std::make_shared<Recording>();
  Media m;
  m.Tools = &realTools;
  m.Runner = runner;
  auto got = m.Prepare(Context::background(), input("a.mp3"), job, "auto");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(runner->listings, std::vector<std::chrono::milliseconds>{kNoLimit});
}

TEST_F(MediaTest, OnlyTheNativeVorbisEncoderAddsStrictAndNoNetwork) {
  std::string in = input("a.mp3");
  // The fake hands the real ffmpeg its arguments, so the output is a real Ogg Vorbis file.
  auto tools = fake(" A..... vorbis  Vorbis", "exec /usr/bin/ffmpeg \"$@\"");
  auto got = prepare(tools, in, "auto");
  ASSERT_TRUE(got) << got.error().text();
  const std::string args = lastArgs();
  EXPECT_NE(args.find("-protocol_whitelist file -i " + in), std::string::npos) << args;
  EXPECT_NE(args.find("-c:a vorbis -strict experimental -ac 2 -q:a 6 -f ogg -y " + job + "/transcode.ogg.tmp"),
            std::string::npos)
      << args;
}

// Spoken-word files are often mono at a low rate; every common rate and layout must come out as
// Ogg Vorbis that the player's decoder and the waveform both read, with either encoder.
TEST_F(MediaTest, EveryCommonRateAndLayoutTranscodesToPlayableOgg) {
  struct Layout {
    const char* name;
    const char* ext;  // MP3 holds at most two channels; 5.1 arrives as AAC in MP4
    const char* codec;
  } layouts[] = {{"mono", "mp3", "libmp3lame"}, {"stereo", "mp3", "libmp3lame"}, {"5.1", "m4a", "aac"}};
  const int rates[] = {8000, 16000, 22050, 24000, 44100, 48000};
  for (const char* encoder : {"libvorbis", "vorbis"}) {
    for (const auto& l : layouts) {
      for (int rate : rates) {
        const std::string name = std::to_string(rate) + "-" + l.name + "." + l.ext;
        SCOPED_TRACE(std::string(encoder) + " " + name);
        fsys::remove_all(job);
        fsys::create_directories(job);
        const std::string in = job + "/in-" + name;
        const std::string gen = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1:sample_rate=" +
                                std::to_string(rate) + " -af aformat=channel_layouts=" + l.name + " -c:a " + l.codec +
                                " -y " + in;
        ASSERT_EQ(std::system(gen.c_str()), 0) << gen;
        auto tools = std::string(encoder) == "libvorbis"
                         ? fake(" A....D libvorbis  libvorbis (codec vorbis)", "exec /usr/bin/ffmpeg \"$@\"")
                         : fake(" A..X.. vorbis  Vorbis", "exec /usr/bin/ffmpeg \"$@\"");
        auto got = prepare(tools, in, "auto");
        ASSERT_TRUE(got) << got.error().text() << " " << lastArgs();
        EXPECT_EQ(got->Format, "ogg");
        EXPECT_NEAR(static_cast<double>(got->DurationMs), 1000, 80);

        const std::string out = job + "/audio.ogg";
        int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto stream = codec::Open(Context::background(), fs::UniqueFd(fd), "ogg", int64_t{1} << 30);
        ASSERT_TRUE(stream) << stream.error().text();
        EXPECT_EQ((*stream)->SampleRate(), rate);
        EXPECT_GE((*stream)->Channels(), 1);
        EXPECT_LE((*stream)->Channels(), 8);
        stream->reset();

        fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto peaks = waveform::decodeAudio(Context::background(), fs::UniqueFd(fd), "ogg", out);
        ASSERT_TRUE(peaks) << peaks.error().text();
        EXPECT_NEAR(static_cast<double>(peaks->size()), 100, 8);
      }
    }
  }
}

TEST(Scrub, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> hide;
    std::string want;
  } cases[] = {
      {"cannot open /home/u/in.mp3", {"/home/u/in.mp3"}, "cannot open [redacted]"},
      {"see http://a.example/x?token=1 now", {}, "see [url] now"},
      {"Authorization=abc&x=1 key=zz", {}, "[credential]&x=1 [credential]"},
      {"C:\\Users\\me\\a.mp3 and /tmp/x", {}, "[path] and [path]"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in, c.hide), c.want) << c.in;
  std::string big(10'000, 'e');
  big[10'000 - 2048] = 'S';
  std::string out = scrub(big);
  EXPECT_EQ(out.size(), 2048u);
  EXPECT_EQ(out[0], 'S');
}

TEST(ProcessError, KindsAndCancellation) {
  struct Case {
    std::string kind;
    bool cancelledErr;
    std::string code, reason;
    bool retryable;
  } cases[] = {
      {"exited", false, "audio.decode", "transcode", true},
      {"timed_out", false, "audio.decode", "timeout", true},
      {"output_limit", false, "audio.decode", "output_limit", true},
      {"cancelled", true, "fetch.cancelled", "transcode", false},
      {"io_failed", true, "fetch.cancelled", "transcode", true},
      {"registry_failed", false, "store.io", "registry_write", true},
  };
  for (const auto& c : cases) {
    toolchain::Result run;
    run.Kind = c.kind;
    run.ExitCode = 1;
    if (c.cancelledErr) run.Err = ErrCanceled;
    dovira::Error err = processError("audio.decode", "transcode", {}, run);
    const Error* e = asIngest(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code) << c.kind;
    EXPECT_EQ(e->Reason, c.reason) << c.kind;
    EXPECT_EQ(e->Retryable, c.retryable) << c.kind;
  }
}

}  // namespace
}  // namespace dovira::ingest
