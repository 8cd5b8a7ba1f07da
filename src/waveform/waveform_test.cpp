#include "waveform/waveform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/drive.h"
#include "base/json.h"
#include "base/stall_drive_testutil.h"
#include "codec/stream.h"
#include "codec/testutil.h"

namespace dovira::waveform {
namespace {

using codec::testing::TempDir;
using codec::testing::WavLayout;

// 8 kHz mono: one peak bucket is 80 samples.
std::vector<int> samplesFor(int64_t ms, const std::function<int(int64_t)>& at) {
  std::vector<int> s(static_cast<size_t>(ms * 8));
  for (size_t i = 0; i < s.size(); ++i) s[i] = at(static_cast<int64_t>(i));
  return s;
}

// The expected peaks, computed apart from the component: largest magnitude per 10 ms.
std::vector<int> expectedPeaks(const std::vector<int>& s) {
  std::vector<int> out((s.size() + 79) / 80, 0);
  for (size_t i = 0; i < s.size(); ++i) {
    double mag = std::min(std::abs(s[i]) / 32768.0, 1.0) * 255.0;
    out[i / 80] = std::max(out[i / 80], static_cast<int>(std::floor(mag + 0.5)));
  }
  return out;
}

struct Fixture {
  TempDir tmp;
  std::string root = tmp / "ingest";
  FakeClock clock{1'000'000};
  std::vector<int> samples;

  Fixture() { std::filesystem::create_directories(root + "/job1"); }
  Source write(const std::string& id = "src1", int64_t ms = 1000) {
    samples = samplesFor(ms, [](int64_t i) { return static_cast<int>((i * 37) % 30000) - 15000; });
    codec::testing::writeFile(root + "/job1/" + id + ".wav", codec::testing::wavBytes(WavLayout{}, codec::testing::pcm16(samples)));
    return Source{id, root + "/job1/" + id + ".wav", "wav", ms};
  }
  std::unique_ptr<Manager> open(Options o = {}) {
    if (!o.clock) o.clock = &clock;
    auto m = Manager::Open(Context::background(), root, std::move(o));
    EXPECT_TRUE(m) << m.error().text();
    return std::move(*m);
  }
};

// Polls a request until the peaks are ready (generations run on their own tasks).
std::optional<std::vector<int>> waitFor(Manager& m, const Source& s, int64_t from, int64_t to) {
  for (int i = 0; i < 2000; ++i) {
    if (auto v = m.Get(s, from, to)) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(Waveform, GeneratesServesAndMatchesTheAudio) {
  Fixture f;
  Source s = f.write("src1", 1000);
  auto m = f.open();
  EXPECT_FALSE(m->Get(s, 15, 25));  // not ready: scheduled
  auto v = waitFor(*m, s, 15, 25);
  ASSERT_TRUE(v);
  std::vector<int> want = expectedPeaks(f.samples);
  EXPECT_EQ(*v, (std::vector<int>{want[1], want[2]}));
  auto all = m->Get(s, 0, 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, want);
  struct stat st {};
  ASSERT_EQ(::stat(Path(s.Path, s.ID).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 76 + 100);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Path("/a/b/c.ogg", "x"), "/a/b/.waveform-" + sha256Hex("x") + ".peaks");
  EXPECT_EQ(Path("", "x"), "");
}

TEST(Waveform, RequestsOutsideTheLimitsScheduleNothing) {
  Fixture f;
  Source s = f.write("src1", 120'000);
  int decodes = 0;
  Options o;
  o.decode = [&](const Context&, fs::UniqueFd, const std::string&, const std::string&) -> Result<std::vector<uint8_t>> {
    ++decodes;
    return ErrUnavailable;
  };
  auto m = f.open(o);
  EXPECT_FALSE(m->Get(s, 0, 60'001));
  EXPECT_FALSE(m->Get(s, 100'000, 120'001));
  EXPECT_FALSE(m->Get(s, 10, 10));
  EXPECT_FALSE(m->Get(s, -1, 10));
  Source bad = s;
  bad.DurationMs = 86'400'001;
  EXPECT_FALSE(m->Get(bad, 0, 10));
  Source outside = s;
  outside.Path = f.tmp / "elsewhere.wav";
  EXPECT_FALSE(m->Get(outside, 0, 10));
  outside.Path = f.root + "/job1/../job1/src1.wav";
  EXPECT_FALSE(m->Get(outside, 0, 10));
  m->Close();
  EXPECT_EQ(decodes, 0);
}

TEST(Waveform, DamagedOrStalePeakFilesAreRegenerated) {
  struct Case {
    const char* what;
    std::function<void(std::string& bytes)> damage;
  };
  const Case cases[] = {
      {"one byte short", [](std::string& b) { b.pop_back(); }},
      {"other magic", [](std::string& b) { b[0] = 'X'; }},
      {"other N", [](std::string& b) { b[72] ^= 1; }},
      {"other stamp", [](std::string& b) { b[8] ^= 1; }},
      {"flipped peak byte", [](std::string& b) { b[80] ^= 0x40; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    Source s = f.write();
    auto m = f.open();
    m->Ensure(s);
    auto good = waitFor(*m, s, 0, 1000);
    ASSERT_TRUE(good);
    std::string peakPath = Path(s.Path, s.ID);
    std::string bytes = codec::testing::readFile(peakPath);
    c.damage(bytes);
    codec::testing::writeFile(peakPath, bytes);
    EXPECT_FALSE(m->Get(s, 0, 1000));
    EXPECT_EQ(waitFor(*m, s, 0, 1000), good);
  }
  // Touching the audio makes the old file stale.
  Fixture f;
  Source s = f.write();
  auto m = f.open();
  ASSERT_FALSE(m->Get(s, 0, 10));
  ASSERT_TRUE(waitFor(*m, s, 0, 10));
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.Path.c_str(), times, 0), 0);
  EXPECT_FALSE(m->Get(s, 0, 10));
  EXPECT_TRUE(waitFor(*m, s, 0, 10));
}

TEST(Waveform, StampIsStable) {
  // Every peak file on disk carries this stamp form: changing it regenerates them all.
  json::Value arr = json::Value::array({"src1", "job1/a.ogg", "ogg", int64_t{1000}, int64_t{2048}, int64_t{1700000000123456789}});
  EXPECT_EQ(*json::write(arr), R"(["src1","job1/a.ogg","ogg",1000,2048,1700000000123456789])");
}

// A decode step the test releases by hand.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0}, calls{0};
  DecodeFn fn(bool fail = false) {
    return [this, fail](const Context& ctx, fs::UniqueFd, const std::string&, const std::string&) -> Result<std::vector<uint8_t>> {
      ++calls;
      ++entered;
      std::unique_lock<std::mutex> l(mu);
      if (!waitUntil(ctx, l, cv, [&] { return open; })) return ctx.err();
      if (fail) return ErrUnavailable;
      return std::vector<uint8_t>(100, 7);
    };
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

void waitEntered(Gate& g, int n) {
  for (int i = 0; i < 2000 && g.entered.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(g.entered.load(), n);
}

TEST(Waveform, SixteenJobsAtMostOneGeneratingAtATime) {
  Fixture f;
  std::vector<Source> sources;
  for (int k = 0; k < 17; ++k) sources.push_back(f.write("s" + std::to_string(k)));
  Gate g;
  Options o;
  o.decode = g.fn();
  auto m = f.open(o);
  for (const Source& s : sources) EXPECT_FALSE(m->Get(s, 0, 10));
  waitEntered(g, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g.entered.load(), 1);  // the slot is held by the first
  g.release();
  for (int k = 0; k < 16; ++k) EXPECT_TRUE(waitFor(*m, sources[k], 0, 10)) << k;
  EXPECT_EQ(g.calls.load(), 16);  // the 17th was left for a later request
  EXPECT_FALSE(m->Get(sources[16], 0, 10));
  EXPECT_TRUE(waitFor(*m, sources[16], 0, 10));
}

TEST(Waveform, FailedGenerationBacksOffForThirtySeconds) {
  Fixture f;
  Source s = f.write();
  Gate g;
  g.release();
  Options o;
  o.decode = g.fn(true);
  auto m = f.open(o);
  m->Ensure(s);
  for (int i = 0; i < 2000 && g.calls.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Waiting (not cancelling): a job cancelled after its failure would not back off.
  m->TEST_WaitIdle(s.ID);
  for (int i = 0; i < 200; ++i) {
    m->Ensure(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  f.clock.advance(29'999);
  m->Ensure(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g.calls.load(), 1);
  f.clock.advance(1);
  m->Ensure(s);
  for (int i = 0; i < 2000 && g.calls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g.calls.load(), 2);
}

TEST(Waveform, AudioChangedDuringGenerationPublishesNothing) {
  Fixture f;
  Source s = f.write();
  auto m = f.open();
  std::atomic<bool> changed{false};
  TEST_SetBeforePublish([&] {
    if (changed.exchange(true)) return;
    struct timespec times[2] = {{0, UTIME_OMIT}, {4242, 0}};
    ::utimensat(AT_FDCWD, s.Path.c_str(), times, 0);
  });
  m->Ensure(s);
  for (int i = 0; i < 2000 && !changed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  m->Close();
  TEST_SetBeforePublish(nullptr);
  EXPECT_TRUE(changed.load());
  EXPECT_FALSE(std::filesystem::exists(Path(s.Path, s.ID)));
  for (const auto& e : std::filesystem::directory_iterator(f.root + "/job1")) {
    EXPECT_EQ(e.path().extension(), ".wav") << e.path();  // no temporary left
  }
}

// A deletion's Cancel that comes while the generation renames its file into place: the file it
// published is taken back, since its source is on the way out.
TEST(Waveform, ACancellationDuringTheRenameWithdrawsThePublishedFile) {
  Fixture f;
  Source s = f.write();
  auto m = f.open();
  std::future<void> cancelled;
  TEST_SetAfterRename([&](const Context& ctx) {
    cancelled = std::async(std::launch::async, [&] { m->Cancel(s.ID); });
    // Published, and the cancellation came meanwhile.
    EXPECT_TRUE(std::filesystem::exists(Path(s.Path, s.ID)));
    while (!ctx.done()) std::this_thread::yield();
  });
  m->Ensure(s);
  m->TEST_WaitIdle(s.ID);
  TEST_SetAfterRename(nullptr);
  ASSERT_TRUE(cancelled.valid()) << "the generation never renamed its file";
  cancelled.wait();
  EXPECT_FALSE(std::filesystem::exists(Path(s.Path, s.ID)));
  EXPECT_FALSE(m->Get(s, 0, 10));
}

TEST(Waveform, CancelAndCloseStopARunningGeneration) {
  Fixture f;
  Source a = f.write("a"), b = f.write("b");
  Gate g;
  Options o;
  o.decode = g.fn();
  auto m = f.open(o);
  m->Ensure(a);
  waitEntered(g, 1);
  m->Cancel(a.ID);  // returns once the task ended
  EXPECT_EQ(g.calls.load(), 1);
  // Cancelled, so no back-off: asking again schedules at once.
  m->Ensure(a);
  m->Ensure(b);
  waitEntered(g, 2);
  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(m->Get(a, 0, 10));
  EXPECT_FALSE(std::filesystem::exists(Path(a.Path, a.ID)));
}

// A generation stuck in a read of the audio's drive does not see its cancellation. Cancel (a
// deletion's, under the domain mutex) and Close stop waiting for it after the drive's bound, and
// when it ends at last it publishes nothing.
TEST(Waveform, AGenerationStuckOnTheDriveHoldsUpNeitherCancelNorClose) {
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "Close" : "Cancel");
    Fixture f;
    Source s = f.write();
    struct Stuck {
      std::mutex mu;
      std::condition_variable cv;
      bool entered = false, open = false;
    };
    auto stuck = std::make_shared<Stuck>();
    Options o;
    o.decode = [stuck](const Context&, fs::UniqueFd, const std::string&, const std::string&) -> Result<std::vector<uint8_t>> {
      std::unique_lock<std::mutex> l(stuck->mu);
      stuck->entered = true;
      stuck->cv.notify_all();
      stuck->cv.wait(l, [&] { return stuck->open; });  // deaf to the context, as a hung read is
      return std::vector<uint8_t>(100, 7);
    };
    auto m = f.open(o);
    std::future<void> stopped;  // ends after the release below, which lets the decode go
    struct Release {
      std::shared_ptr<Stuck> s;
      ~Release() {
        std::lock_guard<std::mutex> l(s->mu);
        s->open = true;
        s->cv.notify_all();
      }
    } release{stuck};
    m->Ensure(s);
    {
      std::unique_lock<std::mutex> l(stuck->mu);
      ASSERT_TRUE(stuck->cv.wait_for(l, std::chrono::seconds(60), [&] { return stuck->entered; }));
    }
    stopped = std::async(std::launch::async, [&] {
      if (closing) {
        m->Close();
      } else {
        m->Cancel(s.ID);
      }
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    {
      std::lock_guard<std::mutex> l(stuck->mu);
      stuck->open = true;
      stuck->cv.notify_all();
    }
    m->TEST_WaitIdle(s.ID);
    EXPECT_FALSE(std::filesystem::exists(Path(s.Path, s.ID)));
    EXPECT_FALSE(m->Get(s, 0, 10)) << "nothing was published";
  }
}

TEST(Waveform, DecodesOggAgainstIndependentPeaks) {
  if (!codec::testing::haveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  TempDir tmp;
  std::string ogg = tmp / "a.ogg";
  ASSERT_TRUE(codec::testing::makeOgg(ogg, 1.0, 44100, 2));
  auto fd = fs::openUserFile(ogg);
  ASSERT_TRUE(fd);
  auto peaks = decodeAudio(Context::background(), std::move(*fd), "ogg", ogg);
  ASSERT_TRUE(peaks) << peaks.error().text();
  // The same file decoded by ffmpeg, and the peaks computed here from its samples.
  std::string raw = tmp / "a.f32";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + ogg + "' -f f32le -ac 2 '" + raw + "'").c_str()), 0);
  std::string bytes = codec::testing::readFile(raw);
  std::vector<float> f(bytes.size() / 4);
  std::memcpy(f.data(), bytes.data(), f.size() * 4);
  std::vector<int> want((f.size() / 2 * 100 + 44099) / 44100, 0);
  for (size_t i = 0; i < f.size(); ++i) {
    size_t b = (i / 2) * 100 / 44100;
    int v = static_cast<int>(std::floor(std::min(std::fabs(f[i]), 1.0f) * 255.0 + 0.5));
    want[b] = std::max(want[b], v);
  }
  ASSERT_EQ(peaks->size(), want.size());
  for (size_t b = 0; b < want.size(); ++b) EXPECT_NEAR((*peaks)[b], want[b], 1) << b;
  EXPECT_GT(want[50], 0);
}

// A decoder whose reads hang, once its opening's validation pass went back to the start, until
// the test lets them go: a drive that stops answering after the file was opened.
class HangsAfterOpening final : public codec::Decoder {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool read = false, armed = false, released = false;
  };
  HangsAfterOpening(std::unique_ptr<codec::Decoder> d, std::shared_ptr<Gate> g) : d_(std::move(d)), g_(std::move(g)) {}
  int SampleRate() const override { return d_->SampleRate(); }
  int Channels() const override { return d_->Channels(); }
  int64_t Len() const override { return d_->Len(); }
  bool VorbisChannelOrder() const override { return d_->VorbisChannelOrder(); }
  codec::ReadResult Read(float* buf, size_t cap) override {
    std::unique_lock lock(g_->mu);
    g_->read = true;
    g_->cv.wait(lock, [&] { return !g_->armed || g_->released; });
    lock.unlock();
    return d_->Read(buf, cap);
  }
  dovira::Error SetPosition(int64_t frame) override {
    std::lock_guard lock(g_->mu);
    if (frame == 0 && g_->read) g_->armed = true;
    return d_->SetPosition(frame);
  }

 private:
  std::unique_ptr<codec::Decoder> d_;
  std::shared_ptr<HangsAfterOpening::Gate> g_;
};

// Each read of the decoding is a call of the drive: one that hangs once the file was opened ends
// the decoding within the bound with the drive's error naming the file, not once the drive answers.
TEST(Waveform, ADecodingReadThatHangsEndsWithinTheBound) {
  Fixture f;
  Source s = f.write();
  auto gate = std::make_shared<HangsAfterOpening::Gate>();
  struct Restore {
    ~Restore() {
      codec::test_seam::setDecoderWrapper(nullptr);
      drive::TEST_setBound(std::nullopt);
    }
  } restore;
  codec::test_seam::setDecoderWrapper([gate](std::unique_ptr<codec::Decoder> d) -> std::unique_ptr<codec::Decoder> {
    return std::make_unique<HangsAfterOpening>(std::move(d), gate);
  });
  drive::TEST_setBound(std::chrono::milliseconds(500));
  auto fd = fs::openUserFile(s.Path);
  ASSERT_TRUE(fd);
  auto decoding = std::async(std::launch::async, [file = std::move(*fd), path = s.Path]() mutable {
    return decodeAudio(Context::background(), std::move(file), "wav", path);
  });
  // The limit only turns a hang into a failure.
  const bool answered = decoding.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard lock(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  auto got = decoding.get();
  EXPECT_TRUE(answered) << "the decoding waited for the drive";
  EXPECT_TRUE(gate->armed);
  ASSERT_FALSE(got);
  EXPECT_EQ(drive::notAnsweringPath(got.error()), s.Path) << got.error().text();
  for (int i = 0; i < 6000 && drive::TEST_leftBehind() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(drive::TEST_leftBehind(), 0);
}

// The audio and peak files on the project's FUSE drive, which hangs the reads of listed files.
class StalledWaveform : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = dovira::testing::StallDrive::Mount(tmp / "backing", tmp / "mnt");
    if (!d) GTEST_SKIP() << d.error().text();
    drive = std::move(*d);
  }
  void TearDown() override {
    // The drive answers again, and every call left behind returns (the limit only turns a hang
    // into a failure).
    for (int i = 0; i < 6000 && drive && drive::TEST_leftBehind() > 0; ++i) {
      drive->Release();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(drive::TEST_leftBehind(), 0);
    if (m) m->Close();
    m.reset();
    drive.reset();
  }
  // A second of 8 kHz audio in a folder of its own (a hung look holds up its folder's others).
  Source write(const std::string& folder, const std::string& id) {
    std::filesystem::create_directories(tmp / ("backing/" + folder));
    auto samples = samplesFor(1000, [](int64_t i) { return static_cast<int>((i * 53) % 20000) - 10000; });
    codec::testing::writeFile(tmp / ("backing/" + folder + "/" + id + ".wav"),
                              codec::testing::wavBytes(WavLayout{}, codec::testing::pcm16(samples)));
    return Source{id, tmp / ("mnt/" + folder + "/" + id + ".wav"), "wav", 1000};
  }
  void open(Options o = {}) {
    auto made = Manager::Open(Context::background(), tmp / "mnt", std::move(o));
    ASSERT_TRUE(made) << made.error().text();
    m = std::move(*made);
  }

  TempDir tmp;
  std::unique_ptr<dovira::testing::StallDrive> drive;
  std::unique_ptr<Manager> m;
};

// One source's audio hung in the decoder's read: the generation gives up within the drive's
// bound, and another source's waveform is made meanwhile.
TEST_F(StalledWaveform, AHungSourceHoldsUpNoOtherSourcesWaveform) {
  Source a = write("a", "sa"), b = write("b", "sb");
  open();
  drive->HangReads("a/sa.wav");
  m->Ensure(a);
  ASSERT_TRUE(drive->WaitStalled("a/sa.wav"));  // A's generation has the slot, stuck in a read
  std::optional<std::vector<int>> peaks;
  for (int i = 0; i < 12000 && !peaks; ++i) {
    peaks = m->Get(b, 0, 1000);
    if (!peaks) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(peaks) << "B's waveform waited for A's drive";
  EXPECT_EQ(peaks->size(), 100u);
  EXPECT_FALSE(m->Get(a, 0, 10));
}

// A peak file whose read the drive does not answer is asked again on a later request: no
// generation starts, which would only hang on the same drive.
TEST_F(StalledWaveform, APeakFileTheDriveDoesNotAnswerSchedulesNothing) {
  Source a = write("a", "sa");
  const std::string name = std::filesystem::path(Path(a.Path, a.ID)).filename();
  codec::testing::writeFile(tmp / ("backing/a/" + name), std::string(76 + 100, 'x'));  // the size a peak file has
  auto decodes = std::make_shared<std::atomic<int>>(0);
  Options o;
  o.decode = [decodes](const Context&, fs::UniqueFd, const std::string&, const std::string&) -> Result<std::vector<uint8_t>> {
    ++*decodes;
    return std::vector<uint8_t>(100, 7);
  };
  open(o);
  drive->HangReads("a/" + name);
  EXPECT_FALSE(m->Get(a, 0, 10));
  EXPECT_TRUE(drive->WaitStalled("a/" + name));
  m->TEST_WaitIdle(a.ID);
  EXPECT_EQ(decodes->load(), 0);
}

}  // namespace
}  // namespace dovira::waveform
