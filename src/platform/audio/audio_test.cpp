// Runs on SDL's dummy driver, which takes samples at real time on a machine without sound. The
// bounds are wide: they catch a clock that does not move, runs at the wrong speed or ignores
// seeks, not small drifts on a loaded machine.
#include "platform/audio/audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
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

// Nothing can be heard faster than the wall clock allows at the speed; the lower bound leaves
// room for a machine so loaded that the driver takes samples at a third of real time. (The dummy
// driver opens one device at a time, so the speeds run one after the other.)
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
    std::this_thread::sleep_for(800ms);
    double heard = seconds((*p)->Position());
    double wall = seconds(std::chrono::steady_clock::now() - t0);
    EXPECT_GT(heard, 0.3 * speed * wall - 0.1) << "wall " << wall;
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
  (*p)->Play();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seconds((*p)->Position()) < 0.25 - 1e-3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NEAR(seconds((*p)->Position()), 0.25, 0.02);
  EXPECT_EQ(tone->closes.load(), 0);  // the output stays alive after the end

  // Seeking back plays again; a seek past the end is clamped to it.
  ASSERT_FALSE((*p)->Seek(50ms));
  EXPECT_LT(seconds((*p)->Position()), 0.06);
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

}  // namespace
}  // namespace dovira::platform::audio
