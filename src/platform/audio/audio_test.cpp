// Runs on SDL's dummy driver, which takes samples at real time on a machine without sound, or
// slower when the machine is busy, never faster. The tests wait for the position they mean and
// bound only what load cannot move.
#include "platform/audio/audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>
#include <thread>

namespace dovira::platform::audio {
namespace {

using namespace std::chrono_literals;

class Tone final : public Source {
 public:
  Tone(int rate, int64_t frames) : rate_(rate), frames_(frames) {}
  int SampleRate() const override { return rate_; }
  int Channels() const override { return 1; }
  int64_t Len() const override { return frames_; }
  Pull Read(float* buf, size_t cap) override {
    int64_t n = static_cast<int64_t>(cap);
    if (frames_ >= 0) n = std::min(n, frames_ - pos_);
    for (int64_t i = 0; i < n; ++i) buf[i] = static_cast<float>(0.2 * std::sin((pos_ + i) * 0.05));
    pos_ += n;
    read += n;
    return {n, frames_ >= 0 && pos_ >= frames_, {}};
  }
  Error SetPosition(int64_t frame) override {
    pos_ = frame;
    return {};
  }
  void Close() override { closes++; }

  std::atomic<int64_t> read{0};
  std::atomic<int> closes{0};

 private:
  int rate_;
  int64_t frames_;
  int64_t pos_ = 0;
};

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Nothing can be heard faster than the wall clock allows at the speed: a clock that ignores the
// speed (or runs free) reaches the mark too early; one that does not move never reaches it. How
// late it comes depends on the machine's load, so that side is not bounded. (The dummy driver
// opens one device at a time, so the speeds run one after the other.)
TEST_F(AudioTest, HeardPositionFollowsTheWallClockAtEachSpeed) {
  for (double speed : {0.5, 1.0, 1.5}) {
    SCOPED_TRACE(speed);
    auto tone = std::make_shared<Tone>(16000, -1);
    auto p = AudioPlayer::Open(tone, 1.0);
    ASSERT_TRUE(p.ok()) << p.error().text();
    (*p)->SetSpeed(speed);
    EXPECT_LT(seconds((*p)->Position()), 0.2);
    auto t0 = std::chrono::steady_clock::now();
    (*p)->Play();
    const double mark = 0.8 * speed;
    const auto limit = t0 + 60s;  // turns a clock that stands into a failure, not a hang
    double heard = 0;
    while ((heard = seconds((*p)->Position())) < mark && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
    }
    double wall = seconds(std::chrono::steady_clock::now() - t0);
    ASSERT_GE(heard, mark) << "the heard position stood still";
    EXPECT_LT(heard, 1.2 * speed * wall + 0.05) << "wall " << wall;
    // What was taken from the source runs ahead of what was heard, by the buffers only.
    EXPECT_GE(tone->read.load() / 16000.0, heard);
    EXPECT_FALSE((*p)->Err());
    (*p)->Close();
    EXPECT_EQ(tone->closes.load(), 1);
  }
}

TEST_F(AudioTest, FiniteSourceEndsHeardAndStaysSeekable) {
  auto tone = std::make_shared<Tone>(16000, 4000);  // a quarter of a second
  auto p = AudioPlayer::Open(tone, 0.5);
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto playToTheEnd = [&] {
    (*p)->Play();
    auto limit = std::chrono::steady_clock::now() + 60s;  // a hang, not a slow machine, ends it
    while (seconds((*p)->Position()) < 0.25 - 1e-3 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NEAR(seconds((*p)->Position()), 0.25, 0.02);
  };
  playToTheEnd();
  EXPECT_EQ(tone->closes.load(), 0);  // the output stays alive after the end

  // Seeking back plays again (the seek is read while paused, so the check cannot race the
  // playing clock); a seek past the end is clamped to it.
  (*p)->Pause();
  ASSERT_FALSE((*p)->Seek(50ms));
  EXPECT_NEAR(seconds((*p)->Position()), 0.05, 0.02);
  playToTheEnd();
  (*p)->Pause();
  ASSERT_FALSE((*p)->Seek(10s));
  EXPECT_NEAR(seconds((*p)->Position()), 0.25, 0.02);
  (*p)->Close();
  (*p)->Close();
  EXPECT_EQ(tone->closes.load(), 1);
}

TEST_F(AudioTest, PausedPositionStands) {
  auto tone = std::make_shared<Tone>(16000, -1);
  auto p = AudioPlayer::Open(tone, 1.0);
  ASSERT_TRUE(p.ok()) << p.error().text();
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(seconds((*p)->Position()), 0.02);  // opened paused
  ASSERT_FALSE((*p)->Seek(2s));
  // The reading thread may be refilling the stretcher at that moment: within a read buffer.
  EXPECT_NEAR(seconds((*p)->Position()), 2.0, 0.02);
}

// One Vorbis channel sounding at a time must come out of the speaker it is meant for: the
// speakers of each Vorbis layout, and SDL2's layout for the device's channel count.
TEST(ChannelPlacementTest, EachVorbisSpeakerLandsInSDLsSlotForIt) {
  const std::vector<std::vector<std::string>> vorbis = {
      {}, {"M"}, {"FL", "FR"},
      {"FL", "FC", "FR"},
      {"FL", "FR", "BL", "BR"},
      {"FL", "FC", "FR", "BL", "BR"},
      {"FL", "FC", "FR", "BL", "BR", "LFE"},
      {"FL", "FC", "FR", "SL", "SR", "BC", "LFE"},
      {"FL", "FC", "FR", "SL", "SR", "BL", "BR", "LFE"},
  };
  // SDL2's layouts; in its 5.1 the surround pair may be side or back speakers.
  const std::vector<std::vector<std::string>> sdl = {
      {}, {"M"}, {"FL", "FR"},
      {"FL", "FR", "LFE"},
      {"FL", "FR", "BL", "BR"},
      {"FL", "FR", "LFE", "BL", "BR"},
      {"FL", "FR", "FC", "LFE", "BL", "BR"},
      {"FL", "FR", "FC", "LFE", "BC", "SL", "SR"},
      {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"},
  };
  for (int channels = 1; channels <= 8; ++channels) {
    ChannelPlacement p = PlaceChannels(ChannelOrder::Vorbis, channels);
    ASSERT_GE(p.deviceChannels, channels);
    ASSERT_LE(p.deviceChannels, 8);
    for (int speaker = 0; speaker < channels; ++speaker) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + vorbis[channels][speaker]);
      std::vector<float> in(static_cast<size_t>(channels) * 2, 0.0f);
      in[speaker] = 0.5f;             // first frame
      in[channels + speaker] = -0.25f;  // second frame
      std::vector<float> out(static_cast<size_t>(p.deviceChannels) * 2, 9.0f);
      ToDeviceLayout(p, channels, in.data(), 2, out.data());
      const auto& names = sdl[p.deviceChannels];
      for (int slot = 0; slot < p.deviceChannels; ++slot) {
        const bool here = names[slot] == vorbis[channels][speaker];
        EXPECT_EQ(out[slot], here ? 0.5f : 0.0f) << names[slot];
        EXPECT_EQ(out[p.deviceChannels + slot], here ? -0.25f : 0.0f) << names[slot];
      }
    }
  }
  // Sources in the device's own order pass unchanged.
  for (int channels = 1; channels <= 8; ++channels) {
    ChannelPlacement p = PlaceChannels(ChannelOrder::Device, channels);
    EXPECT_EQ(p.deviceChannels, channels);
    for (int c = 0; c < channels; ++c) EXPECT_EQ(p.slot[c], c);
  }
}

// Audio the device has taken from the queue is not heard yet while it sits in the device's
// buffer; at the end of the source, what is left counts as heard so the end is reached.
TEST(HeardFramesTest, TheDeviceBufferIsNotYetHeard) {
  struct Case {
    const char* name;
    HeardCounts c;
    double want;
  };
  const Case cases[] = {
      {"nothing taken yet", {.consumed = 4096, .queued = 4096, .deviceTaken = 0, .deviceBuffer = 512}, 0},
      {"first buffer taken, playing", {.consumed = 4096, .queued = 3584, .deviceTaken = 512, .deviceBuffer = 512}, 0},
      {"two buffers taken", {.consumed = 4096, .queued = 3072, .deviceTaken = 1024, .deviceBuffer = 512}, 512},
      {"stretcher and queue at half speed",
       {.consumed = 8000, .unprocessed = 1000, .stretched = 400, .queued = 1600, .deviceTaken = 5000,
        .deviceBuffer = 512, .tempo = 0.5},
       8000 - 1000 - (400 + 1600 + 512) * 0.5},
      {"source played out", {.consumed = 4000, .deviceTaken = 4000, .deviceBuffer = 512, .drained = true}, 4000},
  };
  for (const auto& k : cases) EXPECT_DOUBLE_EQ(HeardFrames(k.c), k.want) << k.name;
}

}  // namespace
}  // namespace dovira::platform::audio
