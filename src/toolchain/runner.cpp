#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/process/process.h"
#include "toolchain/internal.h"
#include "toolchain/toolchain.h"

namespace dovira::toolchain {

const Error ErrOutputLimit = newError("runner.output_limit");
const Error ErrPipeDrain = newError("runner.pipe_drain");
const Error ErrCallbackPanic = newError("runner.callback_panic");
const Error ErrRegistryIO = newError("toolchain.registry_io");

namespace internal {

namespace {
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
}  // namespace

bool validEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, int> seen;
  for (const auto& [k, v] : env) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) return false;
    if (v.find('\0') != std::string::npos) return false;
    if (++seen[upper(k)] > 1) return false;
  }
  return true;
}

std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> block;
  block["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  block["LANG"] = "C.UTF-8";
  for (const char* name : {"HOME", "USERPROFILE", "SYSTEMROOT", "WINDIR"}) {
    const char* v = std::getenv(name);
    if (v && *v) block[name] = v;
  }
  for (const auto& [k, v] : env) block[upper(k)] = v;
  std::vector<std::string> out;
  out.reserve(block.size());
  for (const auto& [k, v] : block) out.push_back(k + "=" + v);
  return out;
}

}  // namespace internal

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using internal::Capture;

// How long a program gets to end after SIGTERM before its group is killed.
constexpr auto kTermGrace = 500ms;
// How long the output pipes are waited for after the program ended.
constexpr auto kDrainLimit = 1s;
constexpr size_t kChunk = 4096;

struct Failure {
  std::string_view kind;
  std::string stream;
  Error err;
};

// What the caller's thread, the line deliverer and the token's callback share.
struct Shared {
  explicit Shared(int64_t maxOut, int64_t maxErr) : out(maxOut), err(maxErr) {}

  std::mutex m;
  std::condition_variable cv;
  Capture out;
  Capture err;
  bool wake = false;  // one pending wake-up for the deliverer
  bool deliveryDone = false;
  bool deliveredAll = false;  // stopped because every line was delivered, not on the token
  std::optional<Failure> failure;  // the first failure wins
  fs::UniqueFd eventFd;            // wakes the caller's poll loop

  void poke() {
    uint64_t one = 1;
    ssize_t n = write(eventFd.get(), &one, sizeof one);
    (void)n;  // a full counter already means "wake up"
  }
  void report(Failure f) {
    {
      std::lock_guard<std::mutex> g(m);
      if (!failure) failure = std::move(f);
    }
    cv.notify_all();
    poke();
  }
  void wakeDeliverer() {
    {
      std::lock_guard<std::mutex> g(m);
      wake = true;
    }
    cv.notify_all();
  }
  std::optional<Failure> takeFailure() {
    std::lock_guard<std::mutex> g(m);
    std::optional<Failure> f = std::move(failure);
    failure.reset();
    return f;
  }
  bool hasFailure() {
    std::lock_guard<std::mutex> g(m);
    return failure.has_value();
  }
};

void deliverLines(const Context& run, Shared& sh, const LineFunc& onLine) {
  struct Stream {
    Capture* cap;
    std::string_view name;
  };
  Stream streams[2] = {{&sh.out, StreamStdout}, {&sh.err, StreamStderr}};
  auto loop = [&] {
    while (!run.done()) {
      bool delivered = false;
      bool allEnded = true;
      for (auto& s : streams) {
        Capture::Line l = s.cap->line();
        if (!l.text) {
          allEnded = allEnded && l.ended;
          continue;
        }
        allEnded = false;
        delivered = true;
        if (Error e = onLine(run, s.name, *l.text)) {
          // After the run ended an error is only the callback noticing it.
          if (!run.done()) sh.report({kind::CallbackFailed, std::string(s.name), e});
          return;
        }
      }
      if (allEnded) {
        std::lock_guard<std::mutex> g(sh.m);
        sh.deliveredAll = true;
        return;
      }
      if (delivered) continue;
      std::unique_lock<std::mutex> lock(sh.m);
      waitUntil(run, lock, sh.cv, [&] { return sh.wake; });
      sh.wake = false;
    }
  };
  try {
    loop();
  } catch (...) {
    sh.report({kind::CallbackFailed, "", ErrCallbackPanic});
  }
  {
    std::lock_guard<std::mutex> g(sh.m);
    sh.deliveryDone = true;
  }
  sh.cv.notify_all();
}

// A fresh private folder in the system's temporary folder, removed with its contents.
class TempDir {
 public:
  static dovira::Result<TempDir> make() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec || !base.is_absolute()) base = "/tmp";
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint64_t r = 0;
      if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return fs::pathError("getrandom", "", errno);
      std::string path = (base / ("dovira-run-" + std::to_string(r % 10'000'000'000ULL))).string();
      if (mkdir(path.c_str(), 0700) == 0) return TempDir(path);
      if (errno != EEXIST) return fs::pathError("mkdir", path, errno);
    }
    return fs::pathError("mkdir", base.string(), EEXIST);
  }
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // removes links, never follows them
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool validRequest(const Request& req) {
  if (req.Path.empty() || req.Path[0] != '/' || hasNul(req.Path) || hasNul(req.Dir)) return false;
  if (req.Timeout.count() < 0 || req.MaxStdout < 0 || req.MaxStderr < 0) return false;
  for (const auto& a : req.Args) {
    if (hasNul(a)) return false;
  }
  return internal::validEnv(req.Env);
}

void endedKind(const Context& run, Result& res) {
  res.Err = run.err();
  res.Kind = is(res.Err, ErrDeadlineExceeded) ? kind::TimedOut : kind::Cancelled;
}

// The parent's side of the three pipes and the poll loop over them, the process and the
// wake-up counter.
class Pump {
 public:
  Pump(Shared& sh, const platform::ChildProcess& child, fs::UniqueFd in, fs::UniqueFd out, fs::UniqueFd err,
       std::string_view input)
      : sh_(sh), child_(child), input_(input) {
    streams_[0] = {std::move(out), &sh.out, StreamStdout};
    streams_[1] = {std::move(err), &sh.err, StreamStderr};
    in_ = std::move(in);
    if (input_.empty()) in_.reset();
  }

  bool processEnded() const { return ended_; }
  bool readersDone() const { return !streams_[0].fd.valid() && !streams_[1].fd.valid(); }
  void closeInput() { in_.reset(); }
  // Stops both readers, as if their streams had ended.
  void closeOutputs() {
    for (auto& s : streams_) finish(s);
  }
  // Reads each open stream until it ends or holds nothing more, without waiting. Once the
  // program has ended, everything it wrote is in the pipes: this takes all of it, however long
  // the reading thread was kept from running.
  void readAllReady() {
    for (auto& s : streams_) {
      while (s.fd.valid() && readSome(s)) {
      }
    }
  }

  // One poll over everything still open; `timeout` < 0 waits without limit.
  void once(std::chrono::milliseconds timeout) {
    struct pollfd fds[5];
    int n = 0;
    int idx[5];
    auto add = [&](int fd, short events, int tag) {
      fds[n] = {fd, events, 0};
      idx[n++] = tag;
    };
    for (int i = 0; i < 2; ++i) {
      if (streams_[i].fd.valid()) add(streams_[i].fd.get(), POLLIN, i);
    }
    if (in_.valid()) add(in_.get(), POLLOUT, 2);
    if (!ended_) add(child_.pidfd(), POLLIN, 3);
    add(sh_.eventFd.get(), POLLIN, 4);
    int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
    int r = poll(fds, static_cast<nfds_t>(n), ms);
    if (r <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      switch (idx[i]) {
        case 0:
        case 1:
          readSome(streams_[idx[i]]);
          break;
        case 2:
          writeSome();
          break;
        case 3:
          ended_ = true;
          break;
        case 4: {
          uint64_t v;
          ssize_t got = read(sh_.eventFd.get(), &v, sizeof v);
          (void)got;
          break;
        }
      }
    }
  }

  // Polls until `done()` holds or `deadline` passes.
  template <class Pred>
  bool until(Pred done, std::optional<Clock::time_point> deadline = std::nullopt) {
    while (!done()) {
      auto wait = -1ms;
      if (deadline) {
        auto now = Clock::now();
        if (now >= *deadline) return false;
        wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      }
      once(wait);
    }
    return true;
  }

 private:
  struct Stream {
    fs::UniqueFd fd;
    Capture* cap = nullptr;
    std::string_view name;
  };

  void finish(Stream& s) {
    if (!s.fd.valid()) return;
    s.fd.reset();
    s.cap->end();
    sh_.wakeDeliverer();
  }

  // One read; true when it took bytes or was interrupted, so another read may take more.
  bool readSome(Stream& s) {
    char buf[kChunk];
    ssize_t n = read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      bool whole = s.cap->append(std::string_view(buf, static_cast<size_t>(n)));
      sh_.wakeDeliverer();
      if (!whole) {
        sh_.report({kind::OutputLimit, std::string(s.name), ErrOutputLimit});
        finish(s);
        return false;
      }
      return true;
    }
    if (n == 0) {
      finish(s);
    } else if (errno == EINTR) {
      return true;
    } else if (errno != EAGAIN) {
      sh_.report({kind::IOFailed, std::string(s.name), fs::pathError("read", std::string(s.name), errno)});
      finish(s);
    }
    return false;
  }

  void writeSome() {
    ssize_t n = write(in_.get(), input_.data() + written_, std::min(input_.size() - written_, size_t{65536}));
    if (n > 0) written_ += static_cast<size_t>(n);
    // Write errors are ignored: a program that does not read its input just does not get it.
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written_ == input_.size()) in_.reset();
  }

  Shared& sh_;
  const platform::ChildProcess& child_;
  Stream streams_[2];
  fs::UniqueFd in_;
  std::string_view input_;
  size_t written_ = 0;
  bool ended_ = false;
};

}  // namespace

Result Runner::Run(const Context& ctx, const Request& req) const {
  Result res;
  res.Kind = kind::StartFailed;
  res.ExitCode = -1;
  if (!validRequest(req)) {
    res.Err = platform::ErrInvalidArgument;
    return res;
  }
  platform::ignoreSigpipe();

  auto timeout = req.Timeout.count() == 0 ? DefaultRunTimeout : req.Timeout;
  timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 366));
  Context run = ctx.withTimeout(timeout);
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.cancel(); }
  } cancelOnExit{run};
  if (run.done()) {
    endedKind(run, res);
    return res;
  }

  std::optional<TempDir> temp;
  std::string dir = req.Dir;
  if (dir.empty()) {
    auto t = TempDir::make();
    if (!t) {
      res.Err = t.error();
      return res;
    }
    temp.emplace(std::move(*t));
    dir = temp->path();
  } else if (dir[0] != '/') {
    res.Err = platform::ErrInvalidArgument;
    return res;
  }

  auto sh = std::make_shared<Shared>(req.MaxStdout ? req.MaxStdout : DefaultMaxOutput,
                                     req.MaxStderr ? req.MaxStderr : DefaultMaxOutput);
  sh->eventFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto inPipe = platform::makePipe();
  auto outPipe = platform::makePipe();
  auto errPipe = platform::makePipe();
  if (!sh->eventFd.valid()) res.Err = fs::pathError("eventfd", "", errno);
  for (auto* p : {&inPipe, &outPipe, &errPipe}) {
    if (!res.Err && !*p) res.Err = p->error();
  }
  if (res.Err) return res;
  for (int fd : {inPipe->write.get(), outPipe->read.get(), errPipe->read.get()}) {
    if (!res.Err) res.Err = platform::setNonBlocking(fd);
  }
  if (res.Err) return res;

  platform::SpawnSpec launch;
  launch.path = req.Path;
  launch.argv.reserve(req.Args.size() + 1);
  launch.argv.push_back(req.Path);
  launch.argv.insert(launch.argv.end(), req.Args.begin(), req.Args.end());
  launch.env = internal::buildEnvironment(req.Env);
  launch.dir = dir;
  launch.stdinFd = inPipe->read.get();
  launch.stdoutFd = outPipe->write.get();
  launch.stderrFd = errPipe->write.get();
  auto spawned = platform::ChildProcess::spawn(launch);
  // The child holds its own copies now; end-of-stream must come when it and its group are gone.
  inPipe->read.reset();
  outPipe->write.reset();
  errPipe->write.reset();
  if (!spawned) {
    res.Err = spawned.error();
    return res;
  }
  platform::ChildProcess& child = *spawned;
  if (TEST_afterSpawn) TEST_afterSpawn(child.pid());

  Pump pump(*sh, child, std::move(inPipe->write), std::move(outPipe->read), std::move(errPipe->read), req.Stdin);
  auto wakeOnDone = run.onDone([sh] { sh->poke(); });

  std::thread deliverer;
  if (req.OnLine) {
    deliverer = std::thread([run, sh, onLine = req.OnLine] { deliverLines(run, *sh, onLine); });
  } else {
    sh->deliveryDone = true;
    sh->deliveredAll = true;
  }

  // The first of: a failure, the token ending, the program ending.
  pump.until([&] { return sh->hasFailure() || run.done() || pump.processEnded(); });
  if (auto f = sh->takeFailure()) {
    res.Kind = f->kind;
    res.LimitStream = f->stream;
    res.Err = f->err;
  } else if (run.done()) {
    endedKind(run, res);
  } else {
    res.Kind = kind::Exited;
  }

  // Whatever still runs in the group goes now; a program stopped early gets a short grace.
  if (res.Kind != kind::Exited) {
    run.cancel();
    child.signalGroup(SIGTERM);
    pump.until([&] { return pump.processEnded(); }, Clock::now() + kTermGrace);
  }
  child.signalGroup(SIGKILL);
  pump.until([&] { return pump.processEnded(); });
  auto status = child.reap();
  pump.closeInput();

  const auto drainDeadline = Clock::now() + kDrainLimit;
  if (TEST_beforeDrain) TEST_beforeDrain(drainDeadline);
  // The program is gone, so all it wrote is in the pipes: that is read first, whenever this
  // thread gets to run. The deadline below only stops waiting for more.
  pump.readAllReady();
  if (!pump.until([&] { return pump.readersDone(); }, drainDeadline)) {
    // Something else still holds a pipe open: a process that left the group, or, on a busy
    // machine, a group member the kernel has not finished tearing down or another thread's
    // child between its fork and its exec. The program's own ending decides the outcome.
    pump.readAllReady();
    pump.closeOutputs();
  }

  if (res.Kind == kind::Exited) {
    std::unique_lock<std::mutex> lock(sh->m);
    waitUntil(run, lock, sh->cv, [&] { return sh->failure.has_value() || sh->deliveryDone; });
    // A deliverer that stopped on the token (a callback held past the program's end) does not
    // count as finished.
    bool delivered = sh->deliveredAll;
    lock.unlock();
    if (!delivered) endedKind(run, res);
    if (auto f = sh->takeFailure()) {
      res.Kind = f->kind;
      res.LimitStream = f->stream;
      res.Err = f->err;
    }
  }

  run.cancel();
  wakeOnDone.reset();
  // Also after an early end: a callback usually reaches the caller's state by reference, so
  // no call may still be under way once Run has returned.
  if (deliverer.joinable()) deliverer.join();
  res.Stdout = sh->out.bytes();
  res.Stderr = sh->err.bytes();
  if (status) {
    res.ExitCode = status->code;
    res.Signal = status->signal ? platform::signalName(status->signal) : "";
  }
  if (!res.Err && !status) res.Err = status.error();
  return res;
}

}  // namespace dovira::toolchain
