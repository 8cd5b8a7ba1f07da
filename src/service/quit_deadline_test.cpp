#include "service/quit_deadline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <cstdlib>
#include <string>
#include <utility>

namespace dovira::service {
namespace {

// A read of a named pipe that a writer holds open and never writes to hangs, as a read of a file
// on a stalled drive does; nothing the program does can end it.
[[noreturn]] void hangInARead() {
  std::string dir = "/tmp/dovira-quit-XXXXXX";
  if (!mkdtemp(dir.data())) std::abort();
  std::string fifo = dir + "/stalled";
  if (mkfifo(fifo.c_str(), 0600) != 0) std::abort();
  int fd = open(fifo.c_str(), O_RDWR);  // reader and writer at once: the open itself never waits
  if (fd < 0) std::abort();
  unlink(fifo.c_str());
  rmdir(dir.c_str());
  char c;
  (void)!read(fd, &c, 1);
  std::abort();
}

TEST(QuitDeadline, EndsTheProcessWhenTheShutdownHangsInARead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto asked = std::chrono::steady_clock::now();
        QuitDeadline deadline(std::chrono::milliseconds(100), [asked] {
          // Never before its time: a watch that fired at once would end a quit that was still saving.
          if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(100)) std::fputs("early\n", stderr);
          std::fputs("saved what could be\n", stderr);
        });
        deadline.start();
        deadline.start();  // a second request (Ctrl+Q, then SIGTERM) keeps the first count
        hangInARead();
      },
      testing::ExitedWithCode(0), "did not finish within 0\\.1 s; ending it without waiting longer\nsaved what could be");
}

// The deadline follows the page while it takes the keys typed before the quit: the watch ends
// the process at the deadline in force, not at the one it first read. The key is taken just
// after the watch read the first deadline, before it waits.
TEST(QuitDeadline, TheWatchWaitsForTheDeadlineMovedByProgress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto asked = std::chrono::steady_clock::now();
        QuitDeadline deadline(
            std::chrono::milliseconds(100),
            [asked] {
              if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(300)) std::fputs("early\n", stderr);
              std::fputs("saved what could be\n", stderr);
            },
            std::chrono::milliseconds(300));
        bool taken = false;
        deadline.TEST_beforeWait = [&] {
          if (!std::exchange(taken, true)) deadline.progress(asked + std::chrono::milliseconds(250));
        };
        deadline.start(asked);
        hangInARead();
      },
      testing::ExitedWithCode(0), "did not finish within 0\\.3 s; ending it without waiting longer\nsaved what could be");
}

// Where the deadline stands after each step of a quit, counted on a clock of the test's own: the
// request's own time (a key pressed before the program got to it), the keys the page takes
// after it, and the outer bound that no progress passes. The watch would end the process only an
// hour or more from now, so none of this waits.
TEST(QuitDeadline, CountsFromTheRequestAndMovesWithEachKeyTheQuitWaitsFor) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto now = std::chrono::steady_clock::now();
  const auto asked = now - minutes(30);  // the key, half an hour before the program handled it
  QuitDeadline deadline(std::chrono::hours(1), [] { _exit(3); }, std::chrono::hours(3));
  // In minutes after the request, for a readable failure.
  auto after = [asked](std::chrono::steady_clock::time_point t) { return std::chrono::duration_cast<minutes>(t - asked).count(); };
  EXPECT_EQ(deadline.progress(now), std::chrono::steady_clock::time_point::max()) << "no quit yet";
  EXPECT_EQ(after(deadline.start(asked)), 60);
  struct Step {
    const char* what;
    std::chrono::steady_clock::time_point at, until;
  };
  const Step steps[] = {
      {"a key taken a full limit after it", asked + minutes(40), asked + minutes(100)},
      {"one taken earlier than the last never brings the deadline back", asked + minutes(20), asked + minutes(100)},
      {"a key taken later moves it again", asked + minutes(90), asked + minutes(150)},
      {"never past the outer bound from the request", asked + minutes(150), asked + hours(3)},
      {"nor later still", asked + hours(5), asked + hours(3)},
  };
  for (const auto& s : steps) EXPECT_EQ(after(deadline.progress(s.at)), after(s.until)) << s.what;
  EXPECT_EQ(after(deadline.start(now)), 180) << "a later request keeps the first count";
}

// A request dated later than now (a display whose clock runs ahead) counts from now.
// A quit that finished past its deadline while the watch had not yet acted (a busy machine) still
// says that it did not finish in time, and how long it took.
TEST(QuitDeadline, AQuitFinishedPastItsDeadlineBeforeTheWatchActedSaysSo) {
  std::promise<void> finished;
  std::shared_future<void> held = finished.get_future().share();
  testing::internal::CaptureStderr();
  {
    QuitDeadline deadline(std::chrono::milliseconds(100));
    // The watch is held until the quit has finished: it never gets to fire.
    deadline.TEST_beforeWait = [held] { held.wait(); };
    deadline.TEST_afterFinish = [&finished] { finished.set_value(); };
    deadline.start(std::chrono::steady_clock::now() - std::chrono::seconds(5));
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("did not finish within 0.1 s; it took 5."), std::string::npos) << said;
}

TEST(QuitDeadline, ARequestFromTheFutureCountsFromNow) {
  QuitDeadline deadline(std::chrono::hours(1), [] { _exit(3); });
  const auto before = std::chrono::steady_clock::now();
  const auto until = deadline.start(before + std::chrono::hours(5));
  EXPECT_GE(until, before + std::chrono::hours(1));
  EXPECT_LE(until, std::chrono::steady_clock::now() + std::chrono::hours(1));
}

TEST(QuitDeadline, AQuitThatFinishesInTimeIsNotHeldByTheWatch) {
  // Destroying the deadline must end its watch at once; a watch that slept out its hour would
  // hold the process instead. A watch that fired ends the process: with status 0 it would read
  // as a pass, so it ends it with a failing status here.
  QuitDeadline deadline(std::chrono::hours(1), [] { _exit(3); });
  deadline.start();
}

}  // namespace
}  // namespace dovira::service
