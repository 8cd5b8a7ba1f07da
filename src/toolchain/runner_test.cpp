/*
 * Runs small shell scripts through `Runner` and checks how each run is classified, which output is
 * kept, and which processes and folders are left behind. The fixture points TMPDIR into a scratch
 * folder, so leftover working folders can be listed, and its `run` turns a script body into an
 * executable for the shared `runner_`. Scripts tell the tests their process ids through pid files
 * in that scratch folder. The capture tests start no process: they feed chunks straight to
 * `internal::Capture`, drain its lines after each chunk, then end the stream and drain again.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "base/fs.h"
#include "platform/process/process.h"
#include "toolchain/internal.h"
#include "toolchain/test_util.h"
#include "toolchain/toolchain.h"

namespace dovira::toolchain {
namespace {

using namespace std::chrono_literals;
using testing::Scratch;
using testing::shq;

// gtest builds a new fixture for each test, so the scratch folder is private to the test and the
// script counter starts again at 0.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary working folders go into the scratch folder, where the tests can see them.
    tmp_ = scratch_.file("tmp");
    // Created up front because `runFolders` iterates over it, and `directory_iterator` throws on a
    // missing folder. Tests where nothing starts depend on that.
    std::filesystem::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // Runs before the members are destroyed, so TMPDIR stops naming the folder before `scratch_`
  // deletes it.
  void TearDown() override { unsetenv("TMPDIR"); }

  std::vector<std::string> runFolders() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    return out;
  }

  // Takes the request by value and overwrites its `Path`, so a test can use one request for
  // several scripts. The counter gives each script a new file (prog-0, prog-1), so no earlier
  // script is overwritten.
  Result run(const std::string& body, Request req = {}, const Context& ctx = Context::background()) {
    req.Path = scratch_.script("prog-" + std::to_string(n_++), body);
    return runner_.Run(ctx, req);
  }

  Scratch scratch_;
  std::string tmp_;
  Runner runner_;
  // Also used for pid file names. It is unguarded, so threads must not share it;
  // `RunsProceedSideBySide` writes its script before starting them.
  int n_ = 0;
};

// Each case spoils one field of a request that could otherwise run. The script would create the
// marker file, so its absence shows that nothing was started.
TEST_F(RunnerTest, RefusedRequestsStartNothing) {
  std::string marker = scratch_.file("started");
  std::string prog = scratch_.script("touch", "echo > " + shq(marker));
  // The NUL case passes the length 3 explicitly: built from the bare literal, the string would
  // stop after "x" and the case would test nothing.
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
  } cases[] = {
      {"relative path", [](Request& r) { r.Path = "bin/true"; }},
      {"negative timeout", [](Request& r) { r.Timeout = -1ms; }},
      {"negative stdout limit", [](Request& r) { r.MaxStdout = -1; }},
      {"negative stderr limit", [](Request& r) { r.MaxStderr = -1; }},
      {"key with =", [](Request& r) { r.Env = {{"A=B", "x"}}; }},
      {"empty key", [](Request& r) { r.Env = {{"", "x"}}; }},
      {"keys equal in upper case", [](Request& r) { r.Env = {{"Path", "/a"}, {"PATH", "/b"}}; }},
      {"value with NUL", [](Request& r) { r.Env = {{"A", std::string("x\0y", 3)}}; }},
      {"relative folder", [](Request& r) { r.Dir = "work"; }},
  };
  for (auto& c : cases) {
    Request req;
    req.Path = prog;
    // Applied after `Path` is set, so the relative path case can replace the good one. The request
    // is new in each pass, so changes do not add up.
    c.change(req);
    Result r = runner_.Run(Context::background(), req);
    EXPECT_EQ(r.Kind, kind::StartFailed) << c.name;
    EXPECT_TRUE(is(r.Err, platform::ErrInvalidArgument)) << c.name;
    EXPECT_EQ(r.ExitCode, -1) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(runFolders().empty());
}

TEST_F(RunnerTest, EndedTokenStartsNothing) {
  std::string marker = scratch_.file("started");
  Request req;
  req.Path = scratch_.script("touch", "echo > " + shq(marker));

  // A timeout of zero is over before `Run` is entered, so the token has to be looked at before the
  // program is started.
  Result expired = runner_.Run(Context::background().withTimeout(0s), req);
  EXPECT_EQ(expired.Kind, kind::TimedOut);
  EXPECT_TRUE(is(expired.Err, ErrDeadlineExceeded));
  EXPECT_EQ(expired.ExitCode, -1);

  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  Result c = runner_.Run(cancelled, req);
  EXPECT_EQ(c.Kind, kind::Cancelled);
  EXPECT_TRUE(is(c.Err, ErrCanceled));

  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(runFolders().empty());
}

TEST_F(RunnerTest, ExitCodesInputAndOutput) {
  Result r = run("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.Kind, kind::Exited);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_TRUE(r.Signal.empty());
  EXPECT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "err\n");

  // Input larger than a pipe holds, echoed back while it is written.
  Request req;
  // 3 MiB in both directions. Writing the whole input before reading would hang: `cat` would block
  // on its full output pipe and stop taking input.
  req.Stdin.resize(3 << 20);
  // The pattern repeats every 26 bytes, which does not divide a 4096-byte block (remainder 14), so
  // a lost block shifts the letters and shows up.
  for (size_t i = 0; i < req.Stdin.size(); ++i) req.Stdin[i] = static_cast<char>('a' + i % 26);
  // The default limit of 1 MiB would end this run as an overflow.
  req.MaxStdout = 4 << 20;
  Result echoed = run("exec cat", req);
  EXPECT_EQ(echoed.Kind, kind::Exited);
  EXPECT_EQ(echoed.ExitCode, 0);
  // Compared inside `EXPECT_TRUE` so that a failure does not print two texts of 3 MiB.
  EXPECT_TRUE(echoed.Stdout == req.Stdin);

  // A program that never reads its input: the write fails quietly, nothing else happens.
  Request unread;
  // 1 MiB is more than a default pipe takes, so part of it is still unwritten when the program
  // exits. Writing to a pipe without a reader raises SIGPIPE, whose default action would end the
  // test process.
  unread.Stdin.assign(1 << 20, 'x');
  Result ignored = run("exit 0", unread);
  EXPECT_EQ(ignored.Kind, kind::Exited);
  EXPECT_EQ(ignored.ExitCode, 0);

  // A program ended by a signal of its own has no exit code but the signal's name.
  Result killed = run("kill -SEGV $$");
  EXPECT_EQ(killed.Kind, kind::Exited);
  EXPECT_EQ(killed.ExitCode, -1);
  EXPECT_EQ(killed.Signal, "SIGSEGV");
}

TEST_F(RunnerTest, OutputLimits) {
  // The limit is inclusive: 10000 bytes fit a limit of 10000, and byte 10001 is the one that ends
  // the run.
  Request exact;
  exact.MaxStdout = 10000;
  Result full = run("head -c 10000 /dev/zero", exact);
  EXPECT_EQ(full.Kind, kind::Exited);
  EXPECT_EQ(full.Stdout.size(), 10000u);

  std::string pidFile = scratch_.file("over.pid");
  // `exec` keeps the shell's process id, so the pid file names the sleeping program. The sleep
  // outlasts the test's patience: a prompt return means that the overflow ended the run.
  Result over = run("echo $$ > " + shq(pidFile) + "; head -c 10001 /dev/zero; exec sleep 30", exact);
  EXPECT_EQ(over.Kind, kind::OutputLimit);
  EXPECT_EQ(over.LimitStream, "stdout");
  EXPECT_TRUE(is(over.Err, ErrOutputLimit));
  EXPECT_EQ(over.Stdout.size(), 10000u);
  // Looked at once, without waiting, because the program has to be gone when `Run` returns.
  EXPECT_TRUE(testing::processGone(testing::readPid(pidFile)));

  Request errLimit;
  errLimit.MaxStderr = 4096;
  Result overErr = run("head -c 5000 /dev/zero >&2; exec sleep 30", errLimit);
  EXPECT_EQ(overErr.Kind, kind::OutputLimit);
  EXPECT_EQ(overErr.LimitStream, "stderr");
  EXPECT_EQ(overErr.Stderr.size(), 4096u);

  // A flood past the default limit of 1 MiB.
  Result flood = run("exec yes");
  EXPECT_EQ(flood.Kind, kind::OutputLimit);
  EXPECT_EQ(flood.Stdout.size(), size_t{1} << 20);

  // A program that overflows and then exits at once is still reported with the overflow.
  Result quick = run("head -c 10001 /dev/zero", exact);
  EXPECT_EQ(quick.Kind, kind::OutputLimit);
}

TEST_F(RunnerTest, TimeLimitEndsTheWholeGroup) {
  // With the empty trap the shell dies of SIGTERM. With TERM ignored, which its children inherit,
  // the group survives the half second of grace and SIGKILL ends it.
  for (std::string trap : {"", "trap '' TERM; "}) {
    // `n_` moves on with each run, giving each pass its own file. With a shared name, `readPid`
    // would return the first pass's process id at once.
    std::string pidFile = scratch_.file("grandchild" + std::to_string(n_) + ".pid");
    // The limit must find the grandchild started (and the trap set): the run waits for its pid
    // before it watches the limit, however long the program takes to get there.
    runner_.TEST_afterSpawn = [&](pid_t) { (void)testing::readPid(pidFile); };
    Request req;
    req.Timeout = 500ms;
    // A non-interactive shell has no job control, so the background sleep stays in the program's
    // group and has to end with it.
    Result r = run(trap + "sleep 30 & echo $! > " + shq(pidFile) + "; sleep 30; echo never", req);
    // The hook refers to this pass's `pidFile`, so it must be gone before the variable is, and
    // before the next run.
    runner_.TEST_afterSpawn = nullptr;
    EXPECT_EQ(r.Kind, kind::TimedOut) << trap;
    EXPECT_TRUE(is(r.Err, ErrDeadlineExceeded));
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_EQ(r.Signal, trap.empty() ? "SIGTERM" : "SIGKILL");
    pid_t grandchild = testing::readPid(pidFile);
    // `readPid` gives -1 when no id appeared. There is no /proc entry for -1, so the check below
    // would wrongly pass with it.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::waitGone(grandchild)) << trap;
  }

  // The caller's own deadline counts as the time limit.
  Result callerDeadline = run("exec sleep 30", {}, Context::background().withTimeout(200ms));
  EXPECT_EQ(callerDeadline.Kind, kind::TimedOut);
}

TEST_F(RunnerTest, ProgramDiesWithTheRunningProcess) {
  std::string pidFile = scratch_.file("orphan.pid");
  std::string prog = scratch_.script("orphan", "echo $$ > " + shq(pidFile) + "; exec sleep 30");
  // The helper stands in for the process that uses the runner. SIGKILL gives it no chance to tidy
  // up, so the program's end cannot depend on code in the helper.
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    Request req;
    req.Path = prog;
    (void)Runner().Run(Context::background(), req);
    // `_exit` skips destructors and exit handlers; otherwise the helper could delete the scratch
    // folder the parent is still using.
    _exit(0);
  }
  // Read before the kill, so the program has certainly started by then.
  pid_t program = testing::readPid(pidFile);
  kill(helper, SIGKILL);
  int st;
  waitpid(helper, &st, 0);
  // Checked after the helper was killed and reaped, so a failure here does not leave it running.
  ASSERT_GT(program, 0);
  EXPECT_TRUE(testing::waitGone(program));
}

TEST_F(RunnerTest, CancellationEndsTheRun) {
  Context ctx = Context::background().withCancel();
  // The thread holds its own copy of the token; cancelling through the copy has to reach the run.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  Result r = run("exec sleep 30", {}, ctx);
  // Joined before any check, since destroying a joinable `std::thread` ends the process.
  canceller.join();
  EXPECT_EQ(r.Kind, kind::Cancelled);
  EXPECT_TRUE(is(r.Err, ErrCanceled));
}

TEST_F(RunnerTest, LinesAreDeliveredInOrderPerStream) {
  std::vector<std::pair<std::string, std::string>> got;
  Request req;
  // No lock is needed: calls come one at a time, and `got` is read after `Run` has returned. The
  // views are copied into strings.
  req.OnLine = [&](const Context&, std::string_view stream, std::string_view line) -> Error {
    got.emplace_back(stream, line);
    return {};
  };
  // CR LF, a lone CR, no final break; then a CR LF pair split between two writes.
  Result r = run(
      "printf 'one\\r\\ntwo\\rthree'; printf 'e1\\ne2\\n' >&2; sleep 0.05; "
      "printf '\\na\\r' >&2; sleep 0.1; printf '\\nb' >&2",
      req);
  EXPECT_EQ(r.Kind, kind::Exited);
  std::vector<std::string> out, err;
  // Split by stream, because the order between stdout and stderr is not fixed.
  for (auto& [s, l] : got) (s == "stdout" ? out : err).push_back(l);
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "three"}));
  // The last two writes are LF a CR, then LF b. The first LF ends an empty line; the second
  // belongs to the CR before it, so no empty line comes between a and b.
  EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2", "", "a", "b"}));

  // Every line of a long output arrives before Run returns.
  size_t count = 0;
  Request many;
  many.OnLine = [&](const Context&, std::string_view, std::string_view) -> Error {
    ++count;
    return {};
  };
  // 108894 bytes, more than a default pipe holds but below the default output limit, so reading
  // and delivery go on while the program runs.
  Result r2 = run("seq 1 20000", many);
  EXPECT_EQ(r2.Kind, kind::Exited);
  EXPECT_EQ(count, 20000u);
}

TEST(CaptureTest, LineBreaksAcrossChunks) {
  // CR LF is one break even when chunks, including an empty one, divide it. The reverse order is
  // two: LF then CR after "a" gives "a" and an empty line. Empty input gives no line at all.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\r\nb\rc"}, {"a", "b", "c"}},
      {{"a\r", "\nb"}, {"a", "b"}},
      {{"a\r", "", "\n", "b\n"}, {"a", "b"}},
      {{"a\n\nb"}, {"a", "", "b"}},
      {{"a\r\rb"}, {"a", "", "b"}},
      {{"a\n\r"}, {"a", ""}},
      {{""}, {}},
      {{"partial", " line"}, {"partial line"}},
  };
  for (auto& c : cases) {
    internal::Capture cap(1 << 20);
    std::vector<std::string> lines;
    for (auto& chunk : c.chunks) {
      // Lines are drained after each chunk, so a pending CR has to be remembered across calls of
      // `line`.
      cap.append(chunk);
      while (auto l = cap.line().text) lines.push_back(*l);
    }
    // Releases a last line that has no break, such as "c" in the first case.
    cap.end();
    for (;;) {
      auto l = cap.line();
      // No text means either "nothing yet" or "no more"; `ended` tells them apart, and after `end`
      // it must be the latter.
      if (!l.text) {
        EXPECT_TRUE(l.ended);
        break;
      }
      lines.push_back(*l.text);
    }
    EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.chunks);
  }

  // Four bytes fill the limit exactly and are accepted. The fifth is refused and leaves the kept
  // bytes as they were.
  internal::Capture limited(4);
  EXPECT_TRUE(limited.append("ab"));
  EXPECT_TRUE(limited.append("cd"));
  EXPECT_FALSE(limited.append("e"));
  EXPECT_EQ(limited.bytes(), "abcd");
}

TEST(CaptureTest, OverlongLinesComeCutOnce) {
  // Lines of at most four bytes; `now` are the lines there before the stream ends.
  struct Case {
    std::vector<std::string> chunks;
    // "ab", "cd" gives nothing yet: four bytes fit, so the line waits for a break or the end.
    // "abcdefgh" is over the limit, so its first four bytes come at once.
    std::vector<std::string> now;
    // Includes the lines of `now`. In the fourth case "abcd" is handed over, e to i are passed
    // over up to the CR LF, and "z" starts afresh.
    std::vector<std::string> lines;
  } cases[] = {
      {{"abcd\nx"}, {"abcd"}, {"abcd", "x"}},
      {{"abcde\nx"}, {"abcd"}, {"abcd", "x"}},
      {{"ab", "cd"}, {}, {"abcd"}},
      {{"ab", "cde", "fgh", "i\r", "\nz\n"}, {"abcd", "z"}, {"abcd", "z"}},
      {{"abcdefgh\r", "\n\n"}, {"abcd", ""}, {"abcd", ""}},
      {{"abcdefgh"}, {"abcd"}, {"abcd"}},
      {{"ab\r", "\ncdefgh\r\nij"}, {"ab", "cdef"}, {"ab", "cdef", "ij"}},
  };
  for (auto& c : cases) {
    internal::Capture cap(1 << 20, 4);
    std::vector<std::string> lines;
    for (auto& chunk : c.chunks) {
      cap.append(chunk);
      while (auto l = cap.line().text) lines.push_back(*l);
    }
    EXPECT_EQ(lines, c.now) << ::testing::PrintToString(c.chunks);
    cap.end();
    while (auto l = cap.line().text) lines.push_back(*l);
    EXPECT_TRUE(cap.line().ended);
    EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.chunks);
    std::string all;
    for (auto& chunk : c.chunks) all += chunk;
    EXPECT_EQ(cap.bytes(), all) << "every byte is kept";
  }
}

TEST_F(RunnerTest, AMegabyteLineIsHandedOverCutWithoutWaitingForItsEnd) {
  // The program goes on only once the callback has seen the start of its long line.
  const std::string go = scratch_.file("go");
  std::vector<std::string> lines;
  Request req;
  // The output is 1048576 + 7 bytes, just past the default limit of 1 MiB.
  req.MaxStdout = 2 << 20;
  // If the callback had to wait for the line's end, the script would loop for ever; this limit
  // turns that into a failed test.
  req.Timeout = 120s;
  req.OnLine = [&](const Context&, std::string_view, std::string_view line) -> Error {
    lines.emplace_back(line);
    // Opening the stream creates the file that the script's loop is waiting for.
    if (lines.size() == 1) std::ofstream(go) << "";
    return {};
  };
  // "yz" still belongs to the long line, so it is missing from the lines but present in `Stdout`.
  Result r = run("head -c 1048576 /dev/zero | tr '\\0' x; while [ ! -e " + shq(go) +
                     " ]; do sleep 0.01; done; printf 'yz\\nend\\n'",
                 req);
  EXPECT_EQ(r.Kind, kind::Exited);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(MaxLineBytes, 'x'));
  EXPECT_EQ(lines[1], "end");
  EXPECT_EQ(r.Stdout, std::string(1 << 20, 'x') + "yz\nend\n");
}

TEST_F(RunnerTest, CallbackFailuresEndTheRun) {
  const Error stop = newError("stop here");
  std::string pidFile = scratch_.file("cb.pid");
  Request req;
  req.OnLine = [&](const Context&, std::string_view, std::string_view) -> Error { return stop; };
  // The program sleeps on after its first line, so the run has to end it on the callback's error.
  Result r = run("echo $$ > " + shq(pidFile) + "; echo first; exec sleep 30", req);
  EXPECT_EQ(r.Kind, kind::CallbackFailed);
  EXPECT_EQ(r.LimitStream, "stdout");
  EXPECT_TRUE(is(r.Err, stop));
  EXPECT_TRUE(testing::processGone(testing::readPid(pidFile)));

  Request thrower;
  // The exception must not leave `Run`. It becomes `ErrCallbackPanic`, and unlike a returned error
  // it leaves `LimitStream` empty.
  thrower.OnLine = [](const Context&, std::string_view, std::string_view) -> Error {
    throw std::runtime_error("boom");
  };
  Result t = run("echo first >&2; exec sleep 30", thrower);
  EXPECT_EQ(t.Kind, kind::CallbackFailed);
  EXPECT_EQ(t.LimitStream, "");
  EXPECT_TRUE(is(t.Err, ErrCallbackPanic));

  // The callback fails on the last line, usually after the program exited normally: either
  // way the run is not reported as exited.
  Request late;
  late.OnLine = [&](const Context&, std::string_view, std::string_view line) -> Error {
    return line == "last" ? stop : Error();
  };
  Result l = run("echo a; echo last", late);
  EXPECT_EQ(l.Kind, kind::CallbackFailed);
  EXPECT_TRUE(is(l.Err, stop));
}

TEST_F(RunnerTest, CallbackHeldPastExitEndsWithTheToken) {
  // The token ends only once the program is certainly gone: exited and reaped by the runner
  // (no /proc entry left), so the exit code is known however slowly the machine runs.
  std::string pidFile = scratch_.file("held.pid");
  Context caller = Context::background().withCancel();
  Request req;
  req.OnLine = [&](const Context& ctx, std::string_view, std::string_view) -> Error {
    // Signal 0 sends nothing and succeeds even for a zombie, so the loop below ends after the
    // reaping, not just after the exit. It also means the reaping must not wait for this callback.
    pid_t program = testing::readPid(pidFile);
    while (program > 0 && kill(program, 0) == 0) std::this_thread::sleep_for(1ms);
    // Cancels the caller's token but waits on the run's own, so the cancellation has to pass from
    // one to the other.
    caller.cancel();
    ctx.wait();
    return ctx.err();
  };
  Result r = run("echo $$ > " + shq(pidFile) + "; echo one", req, caller);
  // The kind and the exit code are settled separately: the run was cancelled, although the program
  // had already ended with 0.
  EXPECT_EQ(r.Kind, kind::Cancelled);
  EXPECT_EQ(r.ExitCode, 0);
}

// The background sleep inherits both output pipes. Waiting for them to close would take 30
// seconds, so the rest of the group is ended once the program has exited.
TEST_F(RunnerTest, ChildHoldingThePipesIsEndedWithTheProgram) {
  std::string pidFile = scratch_.file("holder.pid");
  Result r = run("sleep 30 & echo $! > " + shq(pidFile) + "; echo done; exit 4");
  EXPECT_EQ(r.Kind, kind::Exited);
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_EQ(r.Stdout, "done\n");
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(testing::waitGone(testing::readPid(pidFile)));
}

// Pipes that close late, or never, after the program ended: a process outside the program's
// group holds them (as a busy machine's slow teardown or another thread's fork does for a while).
// The program's own end decides the run, and what it wrote is kept.
TEST_F(RunnerTest, PipesClosingLateDoNotChangeHowTheProgramEnded) {
  // `setsid` moves the holder into a session and group of its own, where killing the program's
  // group does not reach it.
  struct Case {
    std::string name;
    std::string holder;  // what the escaped holder runs after writing its pid
    int exitCode;
  };
  const Case cases[] = {
      {"closes after the program", "sleep 2", 0},
      {"never closes", "sleep 30", 0},
      {"never closes, program failed", "sleep 30", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pidFile = scratch_.file("escaped.pid");
    // The name is the same in each pass. An old file would satisfy the script's wait loop and
    // `readPid` before the new holder has written its id.
    std::filesystem::remove(pidFile);
    // The script waits for the pid file, so the holder has escaped before the program ends. The
    // 70000 bytes exceed a default pipe of 65536, so they have to be read while it runs.
    Result r = run("setsid sh -c 'echo $$ > " + pidFile + "; exec " + c.holder + "' & while [ ! -s " + shq(pidFile) +
                   " ]; do sleep 0.01; done; head -c 70000 /dev/zero | tr '\\0' a; echo; echo done >&2; exit " +
                   std::to_string(c.exitCode));
    pid_t escaped = testing::readPid(pidFile);
    // The run leaves the holder alive, so the test ends it. The guard matters: `kill` with -1
    // would signal every process the user may signal.
    if (escaped > 0) kill(escaped, SIGKILL);
    EXPECT_EQ(r.Kind, kind::Exited);
    EXPECT_EQ(r.ExitCode, c.exitCode);
    EXPECT_FALSE(r.Err) << r.Err.text();
    EXPECT_EQ(r.Stdout, std::string(70000, 'a') + "\n");
    EXPECT_EQ(r.Stderr, "done\n");
  }
}

// The reading thread kept from running while the program writes and until after the drain's
// deadline, as a busy machine does: what the program wrote before it ended still comes whole,
// or the run fails; it is never an exit with part of the output.
TEST_F(RunnerTest, ReaderHeldPastTheDrainDeadlineKeepsTheWholeOutput) {
  struct Case {
    std::string name;
    bool escapedHolder;  // a process outside the group keeps the pipes open
    int64_t maxStdout;   // 0: the default
  };
  const Case cases[] = {
      {"pipes close with the program", false, 0},
      {"pipes held open by an escaped process", true, 0},
      {"more than the limit", false, 50000},
  };
  // Less than a pipe holds: the program ends without anything of it being read.
  const std::string whole = std::string(60000, 'a') + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pidFile = scratch_.file("escaped.pid");
    std::filesystem::remove(pidFile);
    std::string body;
    if (c.escapedHolder) {
      body = "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 30' & while [ ! -s " + shq(pidFile) +
             " ]; do sleep 0.01; done; ";
    }
    body += "head -c 60000 /dev/zero | tr '\\0' a; echo; echo done >&2";
    // A runner of its own, so the hooks do not stay behind on `runner_`.
    Runner held;
    // Blocks until the program has ended. WNOWAIT leaves it unreaped, so the runner can still
    // collect its exit status.
    held.TEST_afterSpawn = [](pid_t pid) {
      siginfo_t info{};
      waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    };
    // Draining starts with its time already used up, so what is waiting in the pipe must be taken
    // even then.
    held.TEST_beforeDrain = [](std::chrono::steady_clock::time_point deadline) {
      std::this_thread::sleep_until(deadline + 50ms);
    };
    Request req;
    req.Path = scratch_.script("held-" + std::to_string(n_++), body);
    req.MaxStdout = c.maxStdout;
    Result r = held.Run(Context::background(), req);
    if (c.escapedHolder) {
      pid_t escaped = testing::readPid(pidFile);
      if (escaped > 0) kill(escaped, SIGKILL);
    }
    // With a limit of 50000, the 60001 bytes are an overflow, even though the program exited
    // normally before any of them was read.
    if (c.maxStdout == 0) {
      EXPECT_EQ(r.Kind, kind::Exited);
      EXPECT_EQ(r.ExitCode, 0);
      EXPECT_FALSE(r.Err) << r.Err.text();
      EXPECT_EQ(r.Stdout.size(), whole.size());
      EXPECT_TRUE(r.Stdout == whole);
      EXPECT_EQ(r.Stderr, "done\n");
    } else {
      EXPECT_EQ(r.Kind, kind::OutputLimit);
      EXPECT_EQ(r.LimitStream, "stdout");
      EXPECT_TRUE(is(r.Err, ErrOutputLimit));
    }
  }
}

TEST_F(RunnerTest, WorkingFolders) {
  Result r = run("pwd; echo data > file.txt; ls");
  EXPECT_EQ(r.Kind, kind::Exited);
  std::string pwd = r.Stdout.substr(0, r.Stdout.find('\n'));
  // `rfind` with position 0 tests for a prefix; what follows it must be a non-empty run of digits.
  EXPECT_EQ(pwd.rfind(tmp_ + "/dovira-run-", 0), 0u) << pwd;
  std::string digits = pwd.substr(tmp_.size() + std::string("/dovira-run-").size());
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(r.Stdout.find("file.txt"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pwd));
  EXPECT_TRUE(runFolders().empty());

  Request inDir;
  inDir.Dir = scratch_.path();
  Result given = run("pwd", inDir);
  EXPECT_EQ(given.Stdout, scratch_.path() + "\n");

  Request missing;
  // An absolute but absent folder passes the argument check, so the error is a `PathError` and not
  // "invalid argument".
  missing.Dir = scratch_.file("absent");
  Result absent = run("pwd", missing);
  EXPECT_EQ(absent.Kind, kind::StartFailed);
  EXPECT_TRUE(as<fs::PathError>(absent.Err));
}

TEST_F(RunnerTest, ChildSeesOnlyTheMinimalEnvironment) {
  // Set in the test process to show that the parent's variables do not leak into the program.
  setenv("DOVIRA_PARENT_ONLY", "secret", 1);
  Request req;
  req.Env = {{"extra_Var", "v1"}};
  req.Path = "/usr/bin/env";  // not a shell, which would add PWD
  Result r = runner_.Run(Context::background(), req);
  unsetenv("DOVIRA_PARENT_ONLY");
  // A set, because the order of environment entries does not matter.
  std::set<std::string> lines;
  std::istringstream in(r.Stdout);
  for (std::string l; std::getline(in, l);) lines.insert(l);
  std::set<std::string> want = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "EXTRA_VAR=v1"};
  // HOME is expected when the parent has a non-empty one.
  if (const char* home = getenv("HOME"); home && *home) want.insert(std::string("HOME=") + home);
  EXPECT_EQ(lines, want);

  Request path;
  // The key is upper-cased before it is added, so "path" replaces the default PATH.
  path.Env = {{"path", "/opt/tools:/usr/bin"}};
  Result p = run("echo $PATH", path);
  EXPECT_EQ(p.Stdout, "/opt/tools:/usr/bin\n");
}

TEST_F(RunnerTest, ProgramsThatCannotStart) {
  std::string plain = scratch_.file("plain");
  // The temporary stream closes at the end of the statement. The file has no execute bit, hence
  // EACCES below.
  std::ofstream(plain) << "not a program\n";
  Request req;
  req.Path = plain;
  Result r = runner_.Run(Context::background(), req);
  EXPECT_EQ(r.Kind, kind::StartFailed);
  auto* pe = as<fs::PathError>(r.Err);
  // Stops the test here, since the next line dereferences the pointer.
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->errnum, EACCES);

  req.Path = scratch_.file("absent");
  Result absent = runner_.Run(Context::background(), req);
  EXPECT_EQ(absent.Kind, kind::StartFailed);
  EXPECT_TRUE(runFolders().empty());
}

TEST_F(RunnerTest, RunsProceedSideBySide) {
  // The first entry of `Args` arrives as `$1`. The pause between the two writes makes the eight
  // runs overlap.
  std::string prog = scratch_.script("echo", "echo \"$1\"; sleep 0.1; echo \"$1\" >&2");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      Request req;
      req.Path = prog;
      req.Args = {"run " + std::to_string(i)};
      Result r = runner_.Run(Context::background(), req);
      std::string want = "run " + std::to_string(i) + "\n";
      // Both streams must carry the thread's own number, so output that strayed between runs would
      // lower the count.
      if (r.Kind == kind::Exited && r.Stdout == want && r.Stderr == want) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace dovira::toolchain
