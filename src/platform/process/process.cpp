/*
 * Starts programs with fork and execve and keeps hold of them through a pidfd. The parent prepares
 * the argument tables, forks, then blocks on a close-on-exec status pipe: the child either writes
 * a failure record into it or closes it by executing, so a start error is returned by the spawn
 * call itself. Afterwards the pid addresses the process group for signals, while the pidfd serves
 * for waiting and reaping. The reaped flag ties the two together: once it is set no signal is
 * sent, because the number may by then belong to another process.
 */
#include "platform/process/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace dovira::platform {

const Error ErrInvalidArgument = newError("invalid argument");

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

dovira::Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fs::pathError("pipe", "", errno);
  return Pipe{fs::UniqueFd(fds[0]), fs::UniqueFd(fds[1])};
}

Error setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // The current flags are read first, so that adding O_NONBLOCK leaves the others as they were.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fs::pathError("fcntl", "", errno);
  return {};
}

std::string signalName(int sig) {
  // sigabbrev_np gives the name without its prefix, TERM for SIGTERM, and null for a number it
  // does not know: 200 becomes "signal 200".
  if (const char* abbrev = sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// What the child reports through the status pipe when it cannot start the program.
struct ChildFailure {
  int step;
  int errnum;
};

enum Step { kStepSetup = 1, kStepChdir = 2, kStepExec = 3 };

[[noreturn]] void childFail(int fd, int step) {
  // errno is copied before another call can change it. The record is far smaller than PIPE_BUF, so
  // the pipe takes it in one piece.
  ChildFailure f{step, errno};
  ssize_t n;
  do {
    n = write(fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  // Unlike exit, this runs no exit handlers and flushes no stdio buffers copied from the parent.
  _exit(127);
}

// Runs in the forked child: only async-signal-safe calls, nothing allocated.
[[noreturn]] void childMain(const SpawnSpec& launch, char* const* argv, char* const* envp, int statusFd,
                            pid_t parent, int maxFd) {
  // Parent handlers must not run here, and ignored signals (SIGPIPE) would survive exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  // Unblocked only after the dispositions are reset, so a signal arriving now meets the default
  // action and not a parent handler.
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (setpgid(0, 0) != 0) childFail(statusFd, kStepSetup);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(statusFd, kStepSetup);
  // The parent thread may have ended before the death signal was armed.
  if (getppid() != parent) _exit(127);

  // Move the three ends above the standard numbers first, so none is overwritten by another.
  int src[3] = {launch.stdinFd, launch.stdoutFd, launch.stderrFd};
  // With stdin 1 and stdout 0, a direct dup2(1, 0) would destroy the descriptor meant for stdout.
  // Copies numbered 3 or more avoid that, and since source and target then always differ, dup2
  // leaves 0, 1 and 2 without close-on-exec.
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) childFail(statusFd, kStepSetup);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(high[i], i) < 0) childFail(statusFd, kStepSetup);
  }
  // Everything above 2 goes at exec; the status pipe stays usable until then.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback when close_range fails: descriptors are closed at once, the high copies included.
    // The status pipe is spared because a failed chdir or execve must still be reported; it closes
    // itself at exec.
    for (int fd = 3; fd < maxFd; ++fd) {
      if (fd != statusFd) close(fd);
    }
  }
  if (!launch.dir.empty() && chdir(launch.dir.c_str()) != 0) childFail(statusFd, kStepChdir);
  execve(launch.path.c_str(), argv, envp);
  childFail(statusFd, kStepExec);
}

}  // namespace

dovira::Result<ChildProcess> ChildProcess::spawn(const SpawnSpec& launch) {
  if (launch.path.empty() || launch.path[0] != '/' || launch.argv.empty() || launch.stdinFd < 0 || launch.stdoutFd < 0 ||
      launch.stderrFd < 0) {
    return ErrInvalidArgument;
  }
  // Everything the child needs is built before the fork: it must not allocate.
  std::vector<char*> argv;
  argv.reserve(launch.argv.size() + 1);
  // The tables borrow the strings of the spec, which the caller keeps alive during this call; the
  // forked child has its own copy of that memory.
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(launch.env.size() + 1);
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  struct rlimit rl {};
  int maxFd = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) maxFd = static_cast<int>(rl.rlim_cur);

  DV_ASSIGN_OR_RETURN(Pipe status, makePipe());
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return fs::pathError("fork/exec", launch.path, errno);
  if (pid == 0) childMain(launch, argv.data(), envp.data(), status.write.get(), parent, maxFd);

  // Also from this side, so that the group exists whichever of the two runs first.
  setpgid(pid, pid);
  // The parent must drop its write end before reading, or the read would never see end of file
  // after a successful exec.
  status.write.reset();
  fs::UniqueFd pidfd(pidfdOpen(pid));
  // Saved now because the read below may overwrite errno; it is used only when the pidfd is
  // invalid.
  int pidfdErr = errno;

  ChildFailure failure{};
  ssize_t n;
  do {
    n = read(status.read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);

  // Zero bytes mean that the pipe closed without a report, as a successful execve does. Any other
  // result is a failed start, and the child is reaped here because no ChildProcess will own it.
  if (n != 0 || !pidfd.valid()) {
    if (n == 0) {
      // Running, but we cannot watch it: end it rather than lose track of it.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (n == 0) return fs::pathError("pidfd_open", launch.path, pidfdErr);
    if (n != static_cast<ssize_t>(sizeof failure)) return fs::pathError("fork/exec", launch.path, EIO);
    const char* op = failure.step == kStepChdir ? "chdir" : "fork/exec";
    return fs::pathError(op, failure.step == kStepChdir ? launch.dir : launch.path, failure.errnum);
  }
  return ChildProcess(pid, std::move(pidfd));
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), pidfd_(std::move(o.pidfd_)), reaped_(o.reaped_) {
  o.pid_ = -1;
  o.reaped_ = true;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The old child must be ended before its pid and pidfd are overwritten, since nothing else
    // could reap it afterwards.
    if (pid_ > 0 && !reaped_) {
      signalGroup(SIGKILL);
      (void)reap();
    }
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    reaped_ = o.reaped_;
    o.pid_ = -1;
    o.reaped_ = true;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    signalGroup(SIGKILL);
    (void)reap();
  }
}

bool ChildProcess::waitEnded(std::chrono::milliseconds timeout) const {
  if (reaped_) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    struct pollfd p {pidfd_.get(), POLLIN, 0};
    // The wait is capped at 1 << 30 ms to fit an int. A poll that times out, or is interrupted,
    // loops and recomputes the rest from the fixed deadline; false on timeout comes only after a
    // last poll with nothing left to wait.
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r == 0 && left.count() == 0) return false;
    if (r < 0 && errno != EINTR) return false;
  }
}

void ChildProcess::signalGroup(int sig) const {
  if (pid_ <= 0 || reaped_) return;
  // A negative pid addresses the group. The guard above matters: a stored -1 would turn into pid
  // 1, and 0 would mean the caller's own group.
  kill(-pid_, sig);
}

void ChildProcess::terminateGroup(std::chrono::milliseconds grace) const {
  if (pid_ <= 0 || reaped_) return;
  signalGroup(SIGTERM);
  // The result is ignored on purpose: other members may outlive the leader, so SIGKILL follows
  // either way. The leader stays unreaped, which keeps the group number valid for it.
  waitEnded(grace);
  signalGroup(SIGKILL);
}

dovira::Result<ExitStatus> ChildProcess::reap() {
  if (pid_ <= 0 || reaped_) return ErrInvalidArgument;
  siginfo_t info{};
  int r;
  do {
    r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    // Someone else reaped it; there is nothing left to watch.
    if (e == ECHILD) reaped_ = true;
    return fs::pathError("wait", std::to_string(pid_), e);
  }
  reaped_ = true;
  pidfd_.reset();
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    // For a child that was killed, with or without a core dump, si_status holds the signal number;
    // code keeps its default of -1.
    st.signal = info.si_status;
  }
  return st;
}

}  // namespace dovira::platform
