#include "base/drive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/stall_drive_testutil.h"

namespace dovira::drive {
namespace {

using namespace std::chrono_literals;

// Waits until every call left behind has returned (a limit only turns a hang into a failure).
bool settles() {
  for (int i = 0; i < 2000; ++i) {
    if (TEST_leftBehind() == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DriveCall, AnAnsweringCallGivesItsResultAndAHungOneIsLeftBehindOnce) {
  EXPECT_EQ(*Call(Context::background(), "/m/quick", [] { return Result<int>(7); }), 7);
  Result<int> failed = Call(Context::background(), "/m/bad", [] { return Result<int>(newError("refused")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "refused");

  TEST_setBound(50ms);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  std::atomic<int> started{0};
  auto hung = [gate, &started] {
    ++started;
    gate.wait();
    return Result<int>(1);
  };
  Result<int> first = Call(Context::background(), "/m/hung", hung);
  ASSERT_FALSE(first);
  EXPECT_TRUE(notAnswering(first.error()));
  EXPECT_EQ(notAnsweringPath(first.error()), "/m/hung");
  EXPECT_EQ(first.error().text(), "drive not answering: /m/hung");
  EXPECT_EQ(TEST_leftBehind(), 1);
  // The same file again fails at once, without a second call hanging on it; others still answer.
  Result<int> again = Call(Context::background(), "/m/hung", hung);
  EXPECT_TRUE(notAnswering(again.error()));
  EXPECT_EQ(started.load(), 1);
  // The product's bound again: an answering call is not held to a few milliseconds.
  TEST_setBound(std::nullopt);
  EXPECT_EQ(*Call(Context::background(), "/m/other", [] { return Result<int>(2); }), 2);

  // A caller whose context ends stops waiting with the context's error.
  Context ctx = Context::background().withCancel();
  // Cancelled once the call has begun, whenever that is.
  std::thread canceller([ctx, &started] {
    while (started.load() < 2) std::this_thread::yield();
    ctx.cancel();
  });
  Result<int> cancelled = Call(ctx, "/m/slow", [gate, &started] {
    ++started;
    gate.wait();
    return Result<int>(3);
  });
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), ErrCanceled));

  release->set_value();
  EXPECT_TRUE(settles());
  EXPECT_EQ(*Call(Context::background(), "/m/hung", [] { return Result<int>(4); }), 4);
}

// A function that throws is no answer: the call fails, naming its file, and is not a success with
// nothing in it.
TEST(DriveCall, AFunctionThatThrowsFailsNamingItsFile) {
  Result<int> threw = Call(Context::background(), "/m/throws", []() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(threw);
  EXPECT_FALSE(notAnswering(threw.error()));
  EXPECT_EQ(threw.error().text(), "drive call /m/throws: boom");
  Result<std::string> odd = Call(Context::background(), "/m/odd", []() -> Result<std::string> { throw 3; });
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().text().find("/m/odd"), std::string::npos) << odd.error().text();
}

// Calls whose function hangs until the holder is gone, whichever way a test ends.
struct HungCalls {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  ~HungCalls() { release.set_value(); }

  std::function<Result<int>()> fn() {
    return [gate = gate, started = started] {
      ++*started;
      gate.wait();
      return Result<int>(1);
    };
  }
  // Left behind for sure: its caller stops waiting only once the call has begun (the limit only
  // turns a call that never begins into a failure).
  Result<int> leave(const std::string& path) {
    const int before = started->load();
    Pending<int> p = Start(path, fn());
    for (int i = 0; i < 6000 && started->load() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(started->load(), before) << path << " was never tried";
    return p.Wait(Context::background(), std::chrono::steady_clock::now());
  }
};

// Calls left behind hold a thread each. Many of them in one folder (a listing's pictures on a share
// that stopped answering) refuse that folder's next files at once, yet every other folder's files
// are still asked, and answer.
TEST(DriveCall, ManyCallsLeftBehindInOneFolderRefuseOnlyThatFolder) {
  {
    HungCalls h;
    for (int i = 0; i < 64; ++i) {
      const std::string path = "/share/pictures/" + std::to_string(i) + ".jpg";
      ASSERT_EQ(notAnsweringPath(h.leave(path).error()), path);
    }
    EXPECT_EQ(TEST_leftBehind(), 64);
    // That folder gets no 65th thread: its next file fails at once, without a call.
    Result<int> refused = Call(Context::background(), "/share/pictures/64.jpg", h.fn());
    EXPECT_EQ(notAnsweringPath(refused.error()), "/share/pictures/64.jpg");
    EXPECT_EQ(h.started->load(), 64);
    // Elsewhere a file answers, and one that hangs is tried (and left behind) once; then its
    // folder is refused in turn.
    Result<int> healthy = Call(Context::background(), "/share/audio/a.ogg", [] { return Result<int>(5); });
    ASSERT_TRUE(healthy) << healthy.error().text();
    EXPECT_EQ(*healthy, 5);
    EXPECT_TRUE(notAnswering(h.leave("/share/other/b.ogg").error()));
    EXPECT_EQ(h.started->load(), 65);
    EXPECT_TRUE(notAnswering(Call(Context::background(), "/share/other/c.ogg", h.fn()).error()));
    EXPECT_EQ(h.started->load(), 65);
    Result<int> again = Call(Context::background(), "/share/audio/d.ogg", [] { return Result<int>(6); });
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, 6);
  }
  // Once its calls returned, the folder's files are asked again.
  EXPECT_TRUE(settles());
  EXPECT_EQ(*Call(Context::background(), "/share/pictures/64.jpg", [] { return Result<int>(7); }), 7);
}

// Past many calls left behind, a folder is refused only while a call of its own is still left
// behind: one whose calls all returned is asked again. Past the ceiling every call is refused,
// whatever its folder, so that a drive hung as a whole holds a bounded number of threads.
TEST(DriveCall, PastManyCallsLeftBehindOnlyFoldersStillHungAreRefusedAndPastTheCeilingAll) {
  {
    HungCalls before;
    EXPECT_TRUE(notAnswering(before.leave("/share/came-back/1.jpg").error()));
  }
  ASSERT_TRUE(settles());
  [] {
    HungCalls h;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(notAnswering(h.leave("/share/pictures/" + std::to_string(i) + ".jpg").error()));
    Result<int> back = Call(Context::background(), "/share/came-back/2.jpg", [] { return Result<int>(3); });
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, 3);
    for (int i = 64; i < 1024; ++i) ASSERT_TRUE(notAnswering(h.leave("/share/f" + std::to_string(i) + "/a.jpg").error()));
    EXPECT_EQ(TEST_leftBehind(), 1024);
    Result<int> refused = Call(Context::background(), "/elsewhere/a.ogg", h.fn());
    EXPECT_EQ(notAnsweringPath(refused.error()), "/elsewhere/a.ogg");
    EXPECT_EQ(h.started->load(), 1024);
  }();
  EXPECT_TRUE(settles());
}

// Long work of one file, step by step: it goes on past the bound as long as each step answers, and
// one step that does not answer ends it, naming the file.
TEST(DriveRepeat, LongWorkGoesOnWhileItsStepsAnswer) {
  TEST_setBound(400ms);
  auto done = std::make_shared<std::atomic<int>>(0);
  Error e = Repeat(Context::background(), "/m/long", [done]() -> Result<bool> {
    std::this_thread::sleep_for(20ms);  // a slow drive: the 40 steps take twice the bound
    return ++*done == 40;
  });
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(done->load(), 40);

  HungCalls h;
  auto gate = h.gate;
  auto steps = std::make_shared<std::atomic<int>>(0);
  e = Repeat(Context::background(), "/m/stuck", [steps, gate]() -> Result<bool> {
    if (++*steps == 3) gate.wait();
    return false;
  });
  EXPECT_EQ(notAnsweringPath(e), "/m/stuck");
  EXPECT_EQ(steps->load(), 3);
  Error failed = Repeat(Context::background(), "/m/bad", []() -> Result<bool> { return newError("unreadable"); });
  EXPECT_EQ(failed.text(), "unreadable");
  TEST_setBound(std::nullopt);
}

class StalledDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    std::string root = base ? base : "/tmp";
    ::mkdir(root.c_str(), 0700);
    std::string tmpl = root + "/drive_test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    for (const char* name : {"a/audio.wav", "b/other.wav"}) {
      std::filesystem::create_directories(std::filesystem::path(tmp_ + "/backing/" + name).parent_path());
      std::ofstream(tmp_ + "/backing/" + name) << "RIFF and then some";
    }
    std::filesystem::create_directories(tmp_ + "/backing/c");
    auto d = testing::StallDrive::Mount(tmp_ + "/backing", tmp_ + "/mnt");
    if (!d) GTEST_SKIP() << d.error().text();
    drive_ = std::move(*d);
  }
  void TearDown() override {
    drive_.reset();
    EXPECT_TRUE(settles());
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }
  std::string m(const std::string& rel) const { return tmp_ + "/mnt/" + rel; }
  std::string tmp_;
  std::unique_ptr<testing::StallDrive> drive_;
};

// The product's own bound: a stat, open or read that the drive never answers comes back as the
// drive not answering, naming the file; other files of the drive still answer.
TEST_F(StalledDrive, HungStatOpenAndReadComeBackAsNotAnswering) {
  auto fd = Open(Context::background(), m("a/audio.wav"), O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().text();
  drive_->HangReads("a/audio.wav");
  char buf[8];
  Result<size_t> read = Pread(Context::background(), fd->get(), buf, sizeof buf, 0, m("a/audio.wav"));
  ASSERT_FALSE(read);
  EXPECT_EQ(notAnsweringPath(read.error()), m("a/audio.wav"));
  EXPECT_TRUE(drive_->WaitStalled("a/audio.wav"));
  fd->reset();  // the left-behind read keeps its own descriptor

  drive_->HangLooks("b/other.wav");
  Result<struct ::stat> st = Stat(Context::background(), m("b/other.wav"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(notAnswering(st.error()));
  EXPECT_TRUE(notAnswering(Open(Context::background(), m("b/other.wav"), O_RDONLY).error()));
  EXPECT_EQ(TEST_leftBehind(), 2);

  drive_->Answer();
  std::ofstream(tmp_ + "/backing/c/third.wav") << "abc";
  auto third = Open(Context::background(), m("c/third.wav"), O_RDONLY);
  ASSERT_TRUE(third) << third.error().text();
  auto all = ReadAll(Context::background(), third->get(), 16, m("c/third.wav"));
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, "abc");
  auto again = Open(Context::background(), m("c/third.wav"), O_RDONLY);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(ReadAll(Context::background(), again->get(), 2, m("c/third.wav"))) << "a file over the limit is refused";
}

// A read left behind reads through a descriptor of its own. Its caller closes the one it passed,
// whose number may then name another file; a hung read that is interrupted and tried again must
// still read the file it was asked for.
TEST_F(StalledDrive, AReadLeftBehindKeepsReadingItsOwnFile) {
  std::ofstream(tmp_ + "/backing/c/trap.wav") << "another file";
  auto fd = Open(Context::background(), m("a/audio.wav"), O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().text();
  drive_->HangReads("a/audio.wav");
  drive_->HangReads("c/trap.wav");
  char buf[8];
  EXPECT_TRUE(notAnswering(Pread(Context::background(), fd->get(), buf, sizeof buf, 0, m("a/audio.wav")).error()));
  ASSERT_TRUE(drive_->WaitStalled("a/audio.wav"));
  // The caller's number now names the other file.
  const int number = fd->get();
  fd->reset();
  fs::UniqueFd trap(::open(m("c/trap.wav").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(trap.valid());
  ASSERT_EQ(::dup2(trap.get(), number), number);
  fs::UniqueFd reused(number);

  drive_->Interrupt();
  ASSERT_TRUE(drive_->WaitStalls({"a/audio.wav", "c/trap.wav"}, 2));
  EXPECT_EQ(drive_->Stalls("a/audio.wav"), 2);
  EXPECT_EQ(drive_->Stalls("c/trap.wav"), 0);
  drive_->Release();
}

}  // namespace
}  // namespace dovira::drive
