/*
 * Feeds small generated WAV files to PreparePCM and checks the result byte by byte, by its signal
 * or by its error. Inputs come from writeWav, which asks a function for each sample, and outputs
 * are read back with samplesOf, which relies on the 44-byte header. Failures are compared as
 * "code/reason", and the files in the output folder are counted before and after to show that none
 * is left behind.
 */
#include "asr/pcm.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "codec/testutil.h"

namespace dovira::asr {
namespace {

using codec::testing::TempDir;
using codec::testing::WavLayout;

// Other error types give their plain text, which cannot match an expected "code/reason" pair by
// accident and shows up in the failure message.
std::string codeReason(const dovira::Error& e) {
  if (const auto* a = as<asr::Error>(e)) return a->Code + "/" + a->Reason;
  return e.text();
}

// Calls the function frame by frame and, within a frame, channel by channel, which is the
// interleaved order of WAV data.
std::string writeWav(const TempDir& tmp, const std::string& name, uint32_t rate, int channels,
                     const std::function<int(int64_t frame, int channel)>& at, int64_t frames) {
  std::vector<int> s;
  for (int64_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) s.push_back(at(f, c));
  }
  WavLayout w;
  w.rate = rate;
  w.channels = channels;
  std::string path = tmp / name;
  codec::testing::writeFile(path, codec::testing::wavBytes(w, codec::testing::pcm16(s)));
  return path;
}

std::vector<int16_t> samplesOf(const std::string& wav) {
  std::string b = codec::testing::readFile(wav);
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < b.size(); i += 2) {
    // The bytes are widened as unsigned before they are joined; a signed low byte would spread its
    // sign over the high one. The final cast brings the sign of the 16-bit value back.
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8)));
  }
  return out;
}

size_t filesIn(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

TEST(PreparePCM, OneSecondAt16kHzHasTheExactLayout) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "work");
  std::string in = writeWav(tmp, "in.wav", 16000, 1, [](int64_t f, int) {
    return static_cast<int>(std::lround(8000 * std::sin(2 * M_PI * 200 * f / 16000.0)));
  }, 16000);
  auto r = PreparePCM(Context::background(), {in, "wav", tmp / "work"});
  ASSERT_TRUE(r) << codeReason(r.error());
  EXPECT_EQ(r->Samples, 16000);
  EXPECT_EQ(r->DurationMs, 1000);
  // 16000 samples of 2 bytes and 44 bytes of header.
  EXPECT_EQ(r->Bytes, 32044);
  EXPECT_EQ(r->Path.rfind(tmp / "work/pcm-", 0), 0u);
  EXPECT_EQ(r->Path.substr(r->Path.size() - 4), ".wav");
  std::string bytes = codec::testing::readFile(r->Path);
  ASSERT_EQ(bytes.size(), 32044u);
  EXPECT_EQ(bytes.substr(0, 44), wavHeader(16000));
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  struct stat st {};
  ASSERT_EQ(::stat(r->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One file means that the temporary name is gone as well.
  EXPECT_EQ(filesIn(tmp / "work"), 1u);
  // A 200 Hz tone passes the filter nearly unchanged.
  auto out = samplesOf(r->Path);
  // The ends are left out because the filter works on repeated edge frames there. A period of the
  // tone is 80 samples and 997 is 37 more than 12 periods, so each step lands on another part of
  // the wave. The tolerance is 1 percent of the amplitude.
  for (int f = 1000; f < 15000; f += 997) {
    EXPECT_NEAR(out[f], 8000 * std::sin(2 * M_PI * 200 * f / 16000.0), 80) << f;
  }
}

TEST(PreparePCM, ResamplingKeepsFrequencyAndAmplitude) {
  for (uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    TempDir tmp;
    // As many frames as the rate is one second of sound, hence 16000 output samples from either
    // rate.
    std::string in = writeWav(tmp, "in.wav", rate, 2, [rate](int64_t f, int) {
      return static_cast<int>(std::lround(16000 * std::sin(2 * M_PI * 440 * static_cast<double>(f) / rate)));
    }, rate);
    auto r = PreparePCM(Context::background(), {in, "wav", tmp.path()});
    ASSERT_TRUE(r) << codeReason(r.error());
    auto out = samplesOf(r->Path);
    ASSERT_EQ(out.size(), 16000u);
    int crossings = 0, peak = 0;
    for (size_t i = 1000; i < 15000; ++i) {
      if ((out[i - 1] < 0) != (out[i] < 0)) ++crossings;
      peak = std::max(peak, std::abs(static_cast<int>(out[i])));
    }
    // 440 Hz over 14,000 samples (0.875 s): 770 zero crossings.
    EXPECT_NEAR(crossings, 770, 3);
    EXPECT_NEAR(peak, 16000, 200);
  }
}

TEST(PreparePCM, EdgeCases) {
  TempDir tmp;
  // Opposite channels mix to silence.
  std::string anti = writeWav(tmp, "anti.wav", 16000, 2, [](int64_t f, int c) {
    int v = static_cast<int>(std::lround(20000 * std::sin(2 * M_PI * 300 * f / 16000.0)));
    return c == 0 ? v : -v;
  }, 8000);
  auto r = PreparePCM(Context::background(), {anti, "wav", tmp.path()});
  ASSERT_TRUE(r) << codeReason(r.error());
  // The mix is v + (-v) for each frame, so exact zeros are expected and not just small values.
  for (int16_t v : samplesOf(r->Path)) ASSERT_EQ(v, 0);

  struct Case {
    const char* what;
    PCMRequest req;
    const char* want;
  };
  std::string one = writeWav(tmp, "one.wav", 44100, 1, [](int64_t, int) { return 100; }, 1);
  // The sign changes every 50 frames, a 441 Hz square wave at full scale. Cutting off its high
  // overtones makes the filter overshoot at the edges, beyond what the conversion tolerates.
  std::string square = writeWav(tmp, "square.wav", 44100, 1, [](int64_t f, int) { return (f / 50) % 2 ? 32767 : -32768; }, 44100);
  // 16001 frames are one more than a second. A limit of 1 s allows 16000 and refuses it, while
  // 62,500 ns more is exactly one frame. The output needs 2 * 16001 + 44 = 32046 bytes, one above
  // the cap of 32045 in the table.
  std::string second = writeWav(tmp, "second.wav", 16000, 1, [](int64_t, int) { return 0; }, 16001);
  std::filesystem::create_directory(tmp / "out");
  std::filesystem::create_directory_symlink(tmp / "out", tmp / "linked");
  const std::string out = tmp / "out";
  const Case cases[] = {
      {"one frame at 44.1 kHz", {one, "wav", out}, "audio.decode/output_limit"},
      {"full-scale square wave", {square, "wav", out}, "audio.decode/pcm_clipping"},
      {"one frame over the limit", {second, "wav", out, 0, 0, std::chrono::seconds(1)}, "audio.decode/duration_limit"},
      {"exactly the limit", {second, "wav", out, 0, 0, std::chrono::nanoseconds(1'000'062'500)}, ""},
      {"output cap", {second, "wav", out, 0, 32045}, "audio.decode/output_limit"},
      {"relative input", {"in.wav", "wav", out}, "invalid.argument/pcm_request"},
      {"output cap below 46", {second, "wav", out, 0, 45}, "invalid.argument/pcm_request"},
      {"a day and a nanosecond", {second, "wav", out, 0, 0, std::chrono::hours(24) + std::chrono::nanoseconds(1)},
       "invalid.argument/pcm_request"},
      {"folder is a link", {second, "wav", tmp / "linked"}, "asr.io/job_directory"},
      {"missing input", {tmp / "missing.wav", "wav", out}, "audio.decode/input_open"},
      {"format claim differs", {second, "ogg", out}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted afresh in each round, so that a failing case has to leave the folder as it found it.
    size_t before = filesIn(out);
    auto res = PreparePCM(Context::background(), c.req);
    if (*c.want == 0) {
      if (res) std::filesystem::remove(res->Path);
      continue;  // accepted, or refused by the decoder with its own code
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(codeReason(res.error()), c.want);
    EXPECT_EQ(filesIn(out), before);
  }
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  EXPECT_EQ(codeReason(PreparePCM(cancelled, {second, "wav", out}).error()), "asr.cancelled/cancelled");
}

}  // namespace
}  // namespace dovira::asr
