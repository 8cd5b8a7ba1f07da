#include "service/quit_deadline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
      testing::ExitedWithCode(0), "did not finish within 0\\.1 s; ending with reads still waiting\nsaved what could be");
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
