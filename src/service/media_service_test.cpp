// Media.Peaks over a real runtime: the argument checks and a source whose peaks are made in the
// background after the first request.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "platform/bridge/bridge.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "store/sources.h"
#include "waveform/waveform.h"

namespace dovira::service {
namespace {

// Little-endian, as WAV requires: 0x1234 is written as the bytes 34 12. Bits above the low sixteen
// are dropped.
void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
// The low half goes first, so the four bytes stay little-endian: 16000 (0x3E80) becomes 80 3E 00
// 00.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// Mono 16-bit PCM WAV at 8 kHz of the given samples.
std::string wav(const std::vector<int16_t>& samples) {
  std::string data;
  for (int16_t x : samples) put16(data, static_cast<uint16_t>(x));
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so 36 covers "WAVE" (4), the fmt chunk (24)
  // and the head of the data chunk (8). Two samples give 40.
  put32(out, static_cast<uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  // Format 1 is plain PCM, then one channel. The byte rate further down, 16000, is 8000 frames of
  // 2 bytes and must change with either.
  put16(out, 1);
  put16(out, 1);
  put32(out, 8000);
  put32(out, 16000);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<uint32_t>(data.size()));
  return out + data;
}

// Opens a real runtime on a fresh directory and calls it through a bridge, as a page would. `rt`
// is declared after `bridge`, so it is destroyed first, while the bridge it was bound to still
// exists.
class MediaPeaksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::freshDir("media-peaks");
    RuntimeOptions o;
    o.root = root;
    o.secretBackend = std::make_shared<credentials::MemoryStore>();
    auto r = OpenRuntime(o);
    ASSERT_TRUE(r) << r.error().text();
    rt = std::move(*r);
    rt->Bind(bridge);
  }
  void TearDown() override {
    // SetUp can stop at its ASSERT before `rt` is set, and gtest runs TearDown even then. The
    // directory is removed last, after the runtime has closed and the bridge is idle.
    if (rt) {
      EXPECT_FALSE(rt->Close());
    }
    bridge.waitIdle();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void putSource(const std::string& id, const std::string& status, int64_t durationMs, const std::string& audioPath) {
    store::Source s;
    s.ID = id;
    s.Kind = "local";
    s.Title = id;
    s.Language = "en";
    s.AudioPath = audioPath;
    s.AudioFormat = "wav";
    s.TranscriptOrigin = "file";
    s.Status = status;
    s.DurationMs = durationMs;
    ASSERT_FALSE(store::PutSource(rt->context(), rt->store(), s));
  }

  platform::CallOutcome peaks(const json::Value& args) { return bridge.callNow("Media.Peaks", args, {}); }

  std::string root;
  platform::Bridge bridge;
  std::shared_ptr<Runtime> rt;
};

TEST_F(MediaPeaksTest, ArgumentsAreCheckedBeforeTheSourceIsRead) {
  putSource("queued_1", "queued", 0, "");  // unknown duration: every range in the limits is accepted
  putSource("short-1", "ready", 5000, "");
  const std::string id128(128, 'a');
  struct Case {
    json::Value args;
    bool accepted;
  };
  // Several rows sit on the two sides of a limit: a span of 60000 ms passes and 60001 does not; an
  // end of 9007199254740991 (2^53 - 1, JavaScript's largest safe integer) passes and the next
  // integer does not.
  const Case cases[] = {
      {json::Value::array({"queued_1", 0, 60000}), true},
      {json::Value::array({"queued_1", 0, 60001}), false},
      {json::Value::array({"queued_1", 100, 100}), false},
      {json::Value::array({"queued_1", 200, 100}), false},
      {json::Value::array({"queued_1", -1, 100}), false},
      {json::Value::array({"queued_1", 9007199254740990, 9007199254740991}), true},
      {json::Value::array({"queued_1", 9007199254740991, 9007199254740992}), false},
      {json::Value::array({"queued_1", 0.5, 100}), false},
      {json::Value::array({"queued_1", 0}), false},
      {json::Value::array({id128, 0, 10}), false},  // well formed but unknown
      {json::Value::array({std::string(129, 'a'), 0, 10}), false},
      {json::Value::array({"", 0, 10}), false},
      {json::Value::array({"queued.1", 0, 10}), false},
      {json::Value::array({"short-1", 4000, 5000}), true},
      {json::Value::array({"short-1", 4000, 5001}), false},  // beyond the known duration
  };
  for (const auto& c : cases) {
    auto out = peaks(c.args);
    if (!c.accepted) {
      // A malformed argument and an unknown id must give the same text, so the caller cannot tell
      // them apart.
      EXPECT_EQ(out.error, publicError("invalid.argument").text()) << c.args.dump();
      continue;
    }
    ASSERT_TRUE(out.ok) << c.args.dump() << ": " << out.error;
    auto v = *json::read(out.resultJson);
    // The sources here have no audio path, so an accepted range still has no peaks: the answer is
    // an empty list with the requested range echoed.
    EXPECT_EQ(v["state"], "unavailable") << c.args.dump();
    EXPECT_EQ(v["values"], json::Value::array()) << c.args.dump();
    EXPECT_EQ(v["fromMs"], c.args[1]);
    EXPECT_EQ(v["toMs"], c.args[2]);
  }
  auto v = *json::read(peaks(json::Value::array({"short-1", 1234, 2234})).resultJson);
  // The start is rounded down to the 10 ms step, 1234 to 1230.
  EXPECT_EQ(v["startMs"], 1230);
  EXPECT_EQ(v["stepMs"], 10);
}

TEST_F(MediaPeaksTest, AStoredSourceIsFirstUnavailableThenAvailableWithItsPeaks) {
  // Three seconds whose loudness changes every 10 ms, so a shifted or scaled answer shows.
  std::vector<int16_t> samples(24000);
  // At 8 kHz a 10 ms bucket is 80 samples, so 24000 samples fill 300 buckets. The level wraps at
  // 32768 to stay within int16_t: bucket 62 has 32426, bucket 63 has 181.
  for (size_t i = 0; i < samples.size(); ++i) {
    int bucket = static_cast<int>(i / 80);
    int amp = (bucket * 523) % 32768;
    // The sign alternates and the size ramps up, reaching the full level only at the bucket's 80th
    // sample. A window that starts one sample early would pick up the previous bucket's peak.
    samples[i] = static_cast<int16_t>((i % 2 ? 1 : -1) * amp * static_cast<int>((i % 80) + 1) / 80);
  }
  const std::string job = rt->ingestRoot() + "/job1";
  std::filesystem::create_directories(job);
  {
    // The inner scope closes the stream, so the file is complete before the source row points to
    // it.
    std::ofstream out(job + "/audio.wav", std::ios::binary);
    out << wav(samples);
  }
  putSource("src1", "ready", 3000, job + "/audio.wav");

  auto first = peaks(json::Value::array({"src1", 1234, 2234}));
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ((*json::read(first.resultJson))["state"], "unavailable");

  json::Value answer;
  for (int i = 0; i < 600; ++i) {  // generous: a loaded machine
    // Polls the same range for at least 30 seconds (600 waits of 50 ms) before the assertion below
    // gives up.
    answer = *json::read(peaks(json::Value::array({"src1", 1234, 2234})).resultJson);
    if (answer["state"] == "available") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(answer["state"], "available");
  EXPECT_EQ(answer["startMs"], 1230);
  std::vector<int> expected;
  // The range 1234 to 2234 touches bucket 123 (from 1230 ms) through bucket 223 (up to 2240 ms),
  // so 101 values are expected.
  for (size_t b = 123; b < 224; ++b) {
    int peak = 0;
    for (size_t i = b * 80; i < (b + 1) * 80; ++i) {
      // Scales 0..32768 to 0..255 with rounding: bucket 123 peaks at 31561, which gives 246.
      peak = std::max(peak, static_cast<int>(std::lround(std::abs(samples[i]) / 32768.0 * 255.0)));
    }
    expected.push_back(peak);
  }
  EXPECT_EQ(answer["values"].get<std::vector<int>>(), expected);
  EXPECT_TRUE(std::filesystem::exists(waveform::Path(job + "/audio.wav", "src1")));
}

TEST_F(MediaPeaksTest, AFinishedImportSchedulesThePeaksWithoutAPageRequest) {
  const std::string job = rt->ingestRoot() + "/job2";
  std::filesystem::create_directories(job);
  {
    std::ofstream out(job + "/audio.wav", std::ios::binary);
    out << wav(std::vector<int16_t>(8000, 1000));
  }
  putSource("src2", "ready", 1000, job + "/audio.wav");
  // Calls the scheduler directly, with no Media.Peaks request, and without holding the runtime's
  // domain mutex, which it takes itself.
  rt->peaks().schedulePeaks("src2");
  const std::string file = waveform::Path(job + "/audio.wav", "src2");
  for (int i = 0; i < 600 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace dovira::service
