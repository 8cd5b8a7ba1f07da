/*
 * Runs a Python FUSE script as a child process and steers it through two channels. Commands go out
 * as lines in a list file; the child's standard output comes back through a pipe to a reader
 * thread. That thread stores each line in `lines_` and wakes the waiters, which search the stored
 * lines under `mu_`. `lines_` is not cleared, so a stall reported before a wait begins satisfies
 * it at once. When the pipe ends, `ended_` is set, so a dead child ends a wait before its time
 * limit.
 */
#include "base/stall_drive_testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace dovira::testing {

Result<std::unique_ptr<StallDrive>> StallDrive::Mount(const std::string& backing, const std::string& mount) {
  if (::geteuid() != 0) return newError("the stalling drive needs root");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return newError("no /dev/fuse");
  const char* src = std::getenv("DOVIRA_SOURCE_DIR");
  if (!src) return newError("DOVIRA_SOURCE_DIR is not set");
  const std::string script = std::string(src) + "/tests/e2e/stallfs.py";
  std::error_code ec;
  std::filesystem::create_directories(backing, ec);
  std::filesystem::create_directories(mount, ec);
  // The constructor is private, so `make_unique` cannot reach it. From here on, each failure
  // return also runs the destructor.
  std::unique_ptr<StallDrive> d(new StallDrive());
  d->mount_ = mount;
  d->list_ = backing + ".stall-list";
  // Opening truncates, so patterns left by an earlier run are gone before the script starts.
  std::ofstream(d->list_).flush();

  int out[2];
  // Close-on-exec leaves the child only the copy on descriptor 1. The parent closes its own write
  // end after the spawn, otherwise the reader would never see end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return newError("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv = {"/usr/bin/python3", script, backing, mount, d->list_};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&d->pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    d->pid_ = -1;
    return newError("python3 could not be started");
  }
  d->reader_ = std::thread([raw = d.get(), fd = out[0]] { raw->readLines(fd); });
  std::unique_lock lock(d->mu_);
  bool ready = d->cv_.wait_for(lock, std::chrono::seconds(60), [&] {
    for (const auto& l : d->lines_) {
      if (l == "ready") return true;
    }
    return d->ended_;
  });
  // The wait also ends when the child's output does, so a script that printed "ready" and then
  // died counts as not mounted.
  bool mounted = ready && !d->ended_;
  lock.unlock();
  if (!mounted) return newError("stallfs.py did not mount (is python3-fusepy installed?)");
  return d;
}

void StallDrive::readLines(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one: "ready\nstal" stores "ready" and keeps
    // "stal" until its newline comes.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

StallDrive::~StallDrive() {
  // `pid_` stays -1 unless a spawn succeeded, and `kill(-1, ...)` would signal every process the
  // caller may reach.
  if (pid_ > 0) {
    // Not SIGTERM: the drive's own hung calls keep it from ending. Its death aborts the mount, and
    // every call hung in it fails.
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Joined only after the kill: the reader leaves its loop when the child's end of the pipe
  // closes.
  if (reader_.joinable()) reader_.join();
  // The calls that hung now fail; a lazy unmount lets go of the mount even while one is still
  // returning.
  pid_t p = -1;
  std::vector<std::string> argv = {"/bin/umount", "-l", mount_};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&p, args[0], nullptr, nullptr, args.data(), environ) == 0) {
    int status = 0;
    ::waitpid(p, &status, 0);
  }
  ::unlink(list_.c_str());
}

// Closing the stream on return flushes the line, so the pattern is in the file once the call is
// back.
void StallDrive::add(const std::string& line) {
  std::ofstream f(list_, std::ios::app);
  f << line << "\n";
}

// The first character selects the kind of stall: `HangLooks("a.txt")` writes "@a.txt", while a
// bare "a.txt" hangs reads.
void StallDrive::HangLooks(const std::string& pattern) { add("@" + pattern); }
void StallDrive::HangReads(const std::string& pattern) { add(pattern); }
void StallDrive::FailReads(const std::string& pattern) { add("~" + pattern); }
void StallDrive::HangWrites(const std::string& pattern) { add(">" + pattern); }
void StallDrive::HangWritesLate(const std::string& pattern) { add("<" + pattern); }
void StallDrive::Refuse(const std::string& pattern) { add("-" + pattern); }
void StallDrive::Answer() { std::ofstream(list_, std::ios::trunc).flush(); }

namespace {
// An empty handler is still needed: SIGURG is ignored by default and would then interrupt nothing.
void nudged(int) {}
}  // namespace

// The list is emptied first, so an interrupted call that is tried again does not meet the old
// pattern.
void StallDrive::Release() {
  Answer();
  Interrupt();
}

void StallDrive::Interrupt() {
  struct sigaction sa {};
  sa.sa_handler = nudged;  // no SA_RESTART: the waiting call is interrupted
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGURG, &sa, nullptr);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string wchan;
    std::ifstream(e.path() / "wchan") >> wchan;
    // Threads are picked by the kernel function they sleep in, such as `request_wait_answer`, not
    // by mount, so one waiting in another FUSE mount is signalled too.
    if (wchan.find("fuse") != std::string::npos || wchan.find("request_wait") != std::string::npos) {
      ::syscall(SYS_tgkill, ::getpid(), std::stoi(e.path().filename().string()), SIGURG);
    }
  }
}

namespace {
bool stallOf(const std::string& line, const std::string& rel) {
  return line == "stalled " + rel || line == "stalled stat " + rel || line == "stalled open " + rel ||
         line == "stalled write " + rel;
}
}  // namespace

int StallDrive::Stalls(const std::string& rel) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) n += stallOf(l, rel) ? 1 : 0;
  return n;
}

// Counts add up over `rels`: "stalled a", "stalled stat a" and "stalled b" make 3 for {a, b}. Once
// the drive has ended the result is false, even if the count was reached.
bool StallDrive::WaitStalls(const std::vector<std::string>& rels, int count, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    int n = 0;
    for (const auto& l : lines_) {
      for (const auto& rel : rels) n += stallOf(l, rel) ? 1 : 0;
    }
    return n >= count || ended_;
  }) && !ended_;
}

bool StallDrive::WaitStalled(const std::string& rel, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_) {
      if (l == "stalled " + rel || l == "stalled stat " + rel || l == "stalled open " + rel ||
          l == "stalled write " + rel) {
        return true;
      }
    }
    return ended_;
  }) && !ended_;
}

std::optional<std::string> StallDrive::WaitAnyStall(std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_) {
      // The bare "stalled " comes last because it is a prefix of the others; tried first, it would
      // turn "stalled stat a" into "stat a".
      for (const char* head : {"stalled write ", "stalled stat ", "stalled open ", "stalled "}) {
        if (l.rfind(head, 0) == 0) {
          found = l.substr(std::string(head).size());
          return true;
        }
      }
    }
    return ended_;
  });
  return found;
}

}  // namespace dovira::testing
