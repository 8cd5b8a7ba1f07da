// Child processes for Linux: a program started from an argument vector (no shell) in a process
// group of its own, with exactly three inherited descriptors, dying with its parent thread.
// The group can be signalled as a whole, and the leader is reaped only on request.
//
// Thread safety: a `ChildProcess` belongs to one owner; distinct children are independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/result.h"

namespace dovira::platform {

// The refusal of a request that makes no sense: "invalid argument".
extern const Error ErrInvalidArgument;

// Ignores SIGPIPE for the whole process (once): a write to a pipe whose reader has gone must
// fail with EPIPE rather than end the program. Children start with the default disposition.
void ignoreSigpipe();

// Both ends of an anonymous pipe, close-on-exec.
struct Pipe {
  fs::UniqueFd read;
  fs::UniqueFd write;
};
dovira::Result<Pipe> makePipe();

// Switches a descriptor to non-blocking mode.
Error setNonBlocking(int fd);

struct SpawnSpec {
  std::string path;               // absolute program path
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "KEY=VALUE" entries, handed over as given
  std::string dir;                // working folder; empty: the caller's
  int stdinFd = -1;               // become 0, 1 and 2 in the child; every other
  int stdoutFd = -1;              // descriptor is closed when the program starts
  int stderrFd = -1;
};

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // exit code when it exited by itself, else -1
  int signal = 0;  // the ending signal, else 0
};

// "SIGKILL" for SIGKILL; "signal N" for a number without a name.
std::string signalName(int sig);

class ChildProcess {
 public:
  // Forks and executes `launch.path`. The child leads a new process group, gets SIGKILL when the
  // calling thread ends (PR_SET_PDEATHSIG), starts with default signal dispositions and an
  // empty signal mask, and keeps only descriptors 0, 1 and 2. A failure to change folder or
  // to execute comes back here as a PathError ("fork/exec <path>: <cause>").
  static dovira::Result<ChildProcess> spawn(const SpawnSpec& launch);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not yet reaped is killed with its group and reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable once the process has ended (it stays unreaped until `reap`).
  int pidfd() const { return pidfd_.get(); }

  // Whether the leader has ended, waiting at most `timeout`.
  bool waitEnded(std::chrono::milliseconds timeout) const;
  // Sends `sig` to every process of the group. Safe until `reap`: the unreaped leader keeps
  // the group's number from being reused.
  void signalGroup(int sig) const;
  // SIGTERM to the group, up to `grace` for the leader to end, then SIGKILL to the group.
  void terminateGroup(std::chrono::milliseconds grace) const;
  // Waits for the leader to end and collects its status. Once only.
  dovira::Result<ExitStatus> reap();
  bool reaped() const { return reaped_; }

 private:
  ChildProcess(pid_t pid, fs::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_ = -1;
  fs::UniqueFd pidfd_;
  bool reaped_ = false;
};

}  // namespace dovira::platform
