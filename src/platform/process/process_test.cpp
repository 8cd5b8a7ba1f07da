/*
 * Exercises child processes against real programs, mainly /bin/sh and sleep. One helper runs a
 * script to its end and returns its output and status; another leaves a shell's background process
 * running, so that tests can see whether signals reach the whole group. Processes that are not
 * children of the test are watched through /proc, as they cannot be waited for. The cases cover
 * exit reporting, start failures, inherited descriptors and signals, group termination, and death
 * with the owner or the spawning thread.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace dovira::platform {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::string out;
  ExitStatus status;
};

fs::UniqueFd devNull(int flags) { return fs::UniqueFd(open("/dev/null", flags | O_CLOEXEC)); }

// Runs a shell command with stdout captured and waits for it.
Captured runShell(const std::string& script, std::vector<std::string> extraArgs = {}) {
  auto pipe = makePipe();
  EXPECT_TRUE(pipe.ok());
  auto in = devNull(O_RDONLY);
  SpawnSpec launch;
  launch.path = "/bin/sh";
  // The second "sh" becomes $0 of the script, so the extra arguments start at $1.
  launch.argv = {"sh", "-c", script, "sh"};
  for (auto& a : extraArgs) launch.argv.push_back(a);
  launch.env = {"PATH=/usr/bin:/bin"};
  launch.stdinFd = in.get();
  launch.stdoutFd = pipe->write.get();
  launch.stderrFd = pipe->write.get();
  auto child = ChildProcess::spawn(launch);
  EXPECT_TRUE(child.ok()) << child.error().text();
  // While the test holds a write end, the loop below would never reach end of file. Draining the
  // pipe before reaping also keeps a child with much output from blocking on a full pipe.
  pipe->write.reset();
  Captured c;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe->read.get(), buf, sizeof buf)) > 0) c.out.append(buf, static_cast<size_t>(n));
  auto st = child->reap();
  EXPECT_TRUE(st.ok());
  c.status = *st;
  return c;
}

bool processGone(pid_t pid) {
  // A killed orphan may linger as a zombie until its new parent reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself contain spaces or brackets, so the last
  // one counts. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool waitGone(pid_t pid) {
  // 6000 rounds of 10 ms give at least a minute.
  for (int i = 0; i < 6000; ++i) {  // a hang, not a slow machine, ends the wait
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcessTest, ExitCodesAndSignalsAreReported) {
  EXPECT_EQ(runShell("exit 3").status.code, 3);
  EXPECT_EQ(runShell("exit 0").status.code, 0);
  // $$ is the shell's own pid, so the leader itself dies by the signal.
  auto killed = runShell("kill -TERM $$");
  EXPECT_EQ(killed.status.code, -1);
  EXPECT_EQ(killed.status.signal, SIGTERM);
  EXPECT_EQ(signalName(SIGKILL), "SIGKILL");
}

TEST(ChildProcessTest, StartFailuresComeBackAsPathErrors) {
  auto in = devNull(O_RDONLY);
  auto out = devNull(O_WRONLY);
  SpawnSpec launch;
  launch.argv = {"x"};
  launch.stdinFd = in.get();
  launch.stdoutFd = out.get();
  launch.stderrFd = out.get();

  launch.path = "/nonexistent/program";
  auto missing = ChildProcess::spawn(launch);
  ASSERT_FALSE(missing.ok());
  auto* pe = as<fs::PathError>(missing.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->errnum, ENOENT);

  // mkstemp replaces the X characters in place and creates the file with mode 0600, hence EACCES
  // from execve.
  char tmpl[] = "/tmp/dovira-proc-test-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  launch.path = tmpl;  // a regular file without execute permission
  auto noexec = ChildProcess::spawn(launch);
  ASSERT_FALSE(noexec.ok());
  EXPECT_EQ(as<fs::PathError>(noexec.error())->errnum, EACCES);
  unlink(tmpl);

  launch.path = "/bin/true";
  launch.dir = "/nonexistent/folder";
  // The program exists, but the child changes folder before executing, so the failed step is
  // chdir.
  auto nodir = ChildProcess::spawn(launch);
  ASSERT_FALSE(nodir.ok());
  EXPECT_EQ(as<fs::PathError>(nodir.error())->op, "chdir");

  launch.path = "relative/true";
  launch.dir.clear();
  auto relative = ChildProcess::spawn(launch);
  ASSERT_FALSE(relative.ok());
  EXPECT_TRUE(is(relative.error(), ErrInvalidArgument));
}

TEST(ChildProcessTest, OnlyStandardDescriptorsAreInherited) {
  // Opened without close-on-exec, as another library in the program might do.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // The last number in the loop is the leaked descriptor, passed as $1; it alone must be closed.
  auto c = runShell("for fd in 0 1 2 $1; do [ -e /proc/self/fd/$fd ] && echo open || echo closed; done",
                    {std::to_string(leaked)});
  close(leaked);
  EXPECT_EQ(c.out, "open\nopen\nopen\nclosed\n");
}

TEST(ChildProcessTest, ChildLeadsItsOwnGroupWithDefaultSignals) {
  ignoreSigpipe();
  // Field 5 of stat is the process group. grep reads its own status, and ignored signals pass
  // through fork and exec, so an inherited SIGPIPE (13) would show as 1000 at the end of the mask.
  auto c = runShell("echo $$; cut -d' ' -f5 /proc/$$/stat; grep SigIgn /proc/self/status");
  std::istringstream lines(c.out);
  std::string pid, pgid, sigign;
  std::getline(lines, pid);
  std::getline(lines, pgid);
  std::getline(lines, sigign);
  EXPECT_EQ(pid, pgid);
  EXPECT_EQ(sigign, "SigIgn:\t0000000000000000");
}

// Starts a shell that puts a grandchild in the background and reports its pid.
struct Tree {
  ChildProcess child;
  pid_t grandchild;
};

Tree startTree(const std::string& trapTerm) {
  auto pipe = makePipe();
  EXPECT_TRUE(pipe.ok());
  auto in = devNull(O_RDONLY);
  SpawnSpec launch;
  launch.path = "/bin/sh";
  // exec turns the shell into the second sleep under the same pid, so the leader is a plain sleep.
  // A signal ignored by the trap stays ignored in both sleeps.
  launch.argv = {"sh", "-c", trapTerm + " sleep 30 & echo $!; exec sleep 30"};
  launch.env = {"PATH=/usr/bin:/bin"};
  launch.stdinFd = in.get();
  launch.stdoutFd = pipe->write.get();
  launch.stderrFd = pipe->write.get();
  auto child = ChildProcess::spawn(launch);
  EXPECT_TRUE(child.ok());
  pipe->write.reset();
  std::string line;
  // Read byte by byte up to the newline: both sleeps keep the write end open, so waiting for end
  // of file would take 30 seconds.
  char ch;
  while (read(pipe->read.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  return Tree{std::move(*child), static_cast<pid_t>(std::stol(line))};
}

TEST(ChildProcessTest, TerminatingTheGroupEndsGrandchildrenToo) {
  Tree t = startTree("");
  EXPECT_FALSE(t.child.waitEnded(0ms));
  t.child.terminateGroup(2s);
  auto st = t.child.reap();
  ASSERT_TRUE(st.ok());
  // The leader died of SIGTERM within the grace; the SIGKILL sent afterwards cannot change the
  // status of a process that has already ended.
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_TRUE(waitGone(t.grandchild));
}

TEST(ChildProcessTest, ProcessesIgnoringTermAreKilledAfterTheGrace) {
  Tree t = startTree("trap '' TERM;");
  t.child.terminateGroup(100ms);
  auto st = t.child.reap();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(waitGone(t.grandchild));
}

TEST(ChildProcessTest, DestroyingAnUnreapedChildKillsItsGroup) {
  pid_t grandchild;
  pid_t pid;
  {
    Tree t = startTree("");
    grandchild = t.grandchild;
    pid = t.child.pid();
  }
  // The destructor has reaped the leader, so its /proc entry disappears, while the grandchild may
  // remain as a zombie for a while.
  EXPECT_TRUE(waitGone(pid));
  EXPECT_TRUE(waitGone(grandchild));
}

TEST(ChildProcessTest, ChildDiesWhenTheSpawningThreadEnds) {
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto in = devNull(O_RDONLY);
    auto out = devNull(O_WRONLY);
    SpawnSpec launch;
    launch.path = "/bin/sleep";
    launch.argv = {"sleep", "30"};
    launch.stdinFd = in.get();
    launch.stdoutFd = out.get();
    launch.stderrFd = out.get();
    auto c = ChildProcess::spawn(launch);
    ASSERT_TRUE(c.ok());
    // Moved out of the thread, so that the local object's destructor does not kill the child and
    // only the thread's end can.
    child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child.has_value());
  // Five seconds is well below the 30 of the sleep, so a normal exit cannot pass for the death
  // signal.
  EXPECT_TRUE(child->waitEnded(5s));
  auto st = child->reap();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
}

}  // namespace
}  // namespace dovira::platform
