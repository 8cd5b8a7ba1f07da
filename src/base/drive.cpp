#include "base/drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace dovira::drive {

namespace detail {

struct Job {
  std::string path;
  std::function<void()> work;
  bool finished = false;   // under the pool's lock
  bool abandoned = false;  // under the pool's lock: its caller stopped waiting
};

const std::string& pathOf(const Job& job) { return job.path; }

Error thrown(const std::string& path, const char* what) { return fs::pathError("drive call", path, 0, what); }

namespace {

// Hung workers are never joined: the pool outlives every caller, so it is never destroyed.
// Idle workers linger a while, so that a listing's many stats do not start a thread each.
constexpr auto kIdleLinger = std::chrono::seconds(30);
// Each call left behind holds a thread. Up to this many, any file may still be tried; past it, a
// file whose folder already left a call behind fails at once (on a share or a FUSE drive a hung
// look holds up its folder's other looks, so a second thread there would most likely hang too),
// while a file elsewhere is still tried: one folder's hung pictures do not refuse a healthy file.
constexpr int kMaxLeftBehind = 64;
// Past this many, every call fails at once: a drive hung as a whole, over more folders than a
// library has, still holds a bounded number of threads.
constexpr int kCeiling = 1024;

// The folder of a path, as the calls of the drive name it.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct Pool {
  std::mutex mu;
  std::condition_variable workCv;  // workers wait for jobs
  std::condition_variable doneCv;  // callers wait for their job
  std::deque<std::shared_ptr<Job>> queue;
  int idle = 0;
  std::multiset<std::string> leftBehind;  // paths of abandoned calls not yet returned
  std::map<std::string, int> folders;     // their folders, with the count of each
  std::optional<std::chrono::milliseconds> bound;

  // Under the lock.
  void remember(const std::string& path) {
    leftBehind.insert(path);
    ++folders[folderOf(path)];
  }
  void forget(const std::string& path) {
    leftBehind.erase(leftBehind.find(path));
    auto f = folders.find(folderOf(path));
    if (--f->second == 0) folders.erase(f);
  }
  bool refuses(const std::string& path) const {
    const int n = static_cast<int>(leftBehind.size());
    if (leftBehind.count(path) || n >= kCeiling) return true;
    return n >= kMaxLeftBehind && folders.count(folderOf(path)) > 0;
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool got = workCv.wait_for(lock, kIdleLinger, [&] { return !queue.empty(); });
      --idle;
      if (!got) return;
      std::shared_ptr<Job> job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job->work();
      } catch (...) {
        // The work turns its function's throw into the call's error; only keeping that failed
        // here, and the caller, finding no result, fails the call all the same, naming its path.
      }
      // Drop what the work held (an open file, a buffer) before anyone can see it finished.
      job->work = nullptr;
      lock.lock();
      job->finished = true;
      if (job->abandoned) forget(job->path);
      doneCv.notify_all();
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

thread_local uint64_t callsStarted = 0;

std::shared_ptr<Job> start(std::string path, std::function<void()> work) {
  ++callsStarted;
  Pool& p = pool();
  auto job = std::make_shared<Job>();
  job->path = std::move(path);
  job->work = std::move(work);
  {
    std::lock_guard lock(p.mu);
    if (p.refuses(job->path)) return nullptr;
    p.queue.push_back(job);
    if (p.idle >= static_cast<int>(p.queue.size())) {
      p.workCv.notify_one();
      return job;
    }
  }
  try {
    std::thread([&p] { p.work(); }).detach();
  } catch (...) {
    // No thread to be had: an idle worker may still take the job; else the caller's bound ends it.
    p.workCv.notify_one();
  }
  return job;
}

Error wait(const Context& ctx, const std::shared_ptr<Job>& job, std::chrono::steady_clock::time_point deadline) {
  Pool& p = pool();
  // A context's end wakes the waiter. Declared before the lock, the registration is dropped only
  // after the lock is left: its callback takes the lock.
  auto reg = ctx.onDone([&p] {
    std::lock_guard lock(p.mu);
    p.doneCv.notify_all();
  });
  std::unique_lock lock(p.mu);
  p.doneCv.wait_until(lock, deadline, [&] { return job->finished || ctx.done(); });
  if (job->finished) return {};
  // Still running: left behind, or taken back from the queue when no worker began it.
  auto queued = std::find(p.queue.begin(), p.queue.end(), job);
  if (queued != p.queue.end()) {
    p.queue.erase(queued);
  } else {
    job->abandoned = true;
    p.remember(job->path);
  }
  if (ctx.done()) return ctx.err();
  return makeError<NotAnswering>(job->path);
}

}  // namespace detail

std::chrono::milliseconds Bound() {
  auto& p = detail::pool();
  std::lock_guard lock(p.mu);
  return p.bound.value_or(kBound);
}

bool notAnswering(const Error& e) { return as<NotAnswering>(e) != nullptr; }

std::string notAnsweringPath(const Error& e) {
  const auto* n = as<NotAnswering>(e);
  return n ? n->Path : std::string();
}

namespace {

Result<struct ::stat> statOf(const std::string& path, bool follow) {
  struct ::stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fs::pathError(follow ? "stat" : "lstat", path, errno);
  return st;
}

// A descriptor of the caller's that a left-behind call may still use after the caller closed its
// own: a duplicate of it, closed by the call.
Result<fs::UniqueFd> dupOf(int fd, const std::string& path) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return fs::pathError("dup", path, errno);
  return fs::UniqueFd(d);
}

}  // namespace

Result<struct ::stat> Stat(const Context& ctx, const std::string& path) {
  return Call(ctx, path, [path] { return statOf(path, true); });
}

Result<struct ::stat> Lstat(const Context& ctx, const std::string& path) {
  return Call(ctx, path, [path] { return statOf(path, false); });
}

Result<fs::UniqueFd> Open(const Context& ctx, const std::string& path, int flags) {
  return Call(ctx, path, [path, flags]() -> Result<fs::UniqueFd> {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fs::pathError("open", path, errno);
    return fs::UniqueFd(fd);
  });
}

Result<fs::UniqueFd> OpenAt(const Context& ctx, const fs::Dir& dir, const std::string& rel, int flags) {
  const std::string path = dir.path() + "/" + rel;
  // The folder's handle is the caller's: the call works on a duplicate that it owns.
  DV_ASSIGN_OR_RETURN(fs::Dir d, dir.duplicate());
  auto held = std::make_shared<fs::Dir>(std::move(d));
  return Call(ctx, path, [held, rel, flags] { return held->openFile(rel, flags); });
}

Result<struct ::stat> Fstat(const Context& ctx, int fd, const std::string& path) {
  DV_ASSIGN_OR_RETURN(fs::UniqueFd d, dupOf(fd, path));
  auto held = std::make_shared<fs::UniqueFd>(std::move(d));
  return Call(ctx, path, [held, path]() -> Result<struct ::stat> {
    struct ::stat st {};
    if (::fstat(held->get(), &st) != 0) return fs::pathError("fstat", path, errno);
    return st;
  });
}

Result<size_t> Pread(const Context& ctx, int fd, void* buf, size_t n, off_t offset, const std::string& path) {
  DV_ASSIGN_OR_RETURN(fs::UniqueFd d, dupOf(fd, path));
  auto held = std::make_shared<fs::UniqueFd>(std::move(d));
  // The call reads into its own buffer: the caller's may be gone when a hung read returns.
  auto got = Call(ctx, path, [held, n, offset, path]() -> Result<std::string> {
    std::string data(n, '\0');
    for (;;) {
      ssize_t r = ::pread(held->get(), data.data(), n, offset);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fs::pathError("read", path, errno);
      data.resize(static_cast<size_t>(r));
      return data;
    }
  });
  if (!got) return got.error();
  std::copy(got->begin(), got->end(), static_cast<char*>(buf));
  return got->size();
}

Result<std::string> ReadAll(const Context& ctx, int fd, size_t maxBytes, const std::string& path) {
  constexpr size_t kPiece = 1 << 20;
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return fs::pathError("seek", path, errno);
  std::string out;
  std::string piece;
  for (;;) {
    if (ctx.done()) return ctx.err();
    // One byte past the limit tells a file that is too large from one that fits exactly.
    const size_t want = std::min(kPiece, maxBytes + 1 - out.size());
    piece.resize(want);
    DV_ASSIGN_OR_RETURN(size_t n, Pread(ctx, fd, piece.data(), want, at, path));
    if (n == 0) break;
    out.append(piece, 0, n);
    at += static_cast<off_t>(n);
    if (out.size() > maxBytes) return fs::pathError("read", path, EFBIG);
  }
  ::lseek(fd, at, SEEK_SET);
  return out;
}

Error Unlink(const Context& ctx, const std::string& path) {
  auto r = Call(ctx, path, [path]() -> Result<bool> {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fs::pathError("unlink", path, errno);
    return true;
  });
  return r.error();
}

Folder::Folder(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

Result<std::shared_ptr<const fs::Dir>> Folder::Get(const Context& ctx, std::chrono::steady_clock::time_point deadline) const {
  {
    std::lock_guard g(mu_);
    if (dir_) return dir_;
  }
  auto opened = Start(path_, [path = path_]() -> Result<std::shared_ptr<const fs::Dir>> {
                  DV_ASSIGN_OR_RETURN(fs::Dir d, fs::Dir::open(path));
                  return std::make_shared<const fs::Dir>(std::move(d));
                }).Wait(ctx, deadline);
  if (!opened) return opened.error();
  std::lock_guard g(mu_);
  // Two first uses may both have opened it: every caller gets the one kept.
  if (!dir_) dir_ = std::move(*opened);
  return dir_;
}

uint64_t TEST_callsStartedHere() { return detail::callsStarted; }

int TEST_leftBehind() {
  auto& p = detail::pool();
  std::lock_guard lock(p.mu);
  return static_cast<int>(p.leftBehind.size());
}

void TEST_setBound(std::optional<std::chrono::milliseconds> bound) {
  auto& p = detail::pool();
  std::lock_guard lock(p.mu);
  p.bound = bound;
}

}  // namespace dovira::drive
