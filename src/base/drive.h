// Calls to the media drive. The import root (audio, video, pictures, peak files) may lie on a USB
// disk or a network share, whose stat, open and read can stop answering, for seconds or for good.
// Every such call goes through here: it runs on a worker thread of its own, and its caller waits
// at most `Bound()` for it. Past that the caller gets a `NotAnswering` error naming the file, and
// the call is left behind to finish (or hang) on its own; whatever it returns then is dropped.
//
// Rules for callers: never hold a lock that other work needs across a call; a `Call`'s function
// owns everything it touches (capture by value, never the caller's stack), since it may outlive
// the caller. While a call of one path is still left behind, later calls of that path fail at once
// instead of hanging one more thread on it. Many calls left behind (a listing of pictures on a
// share that stopped answering) do not stop the rest of the drive: past a number of them, only a
// folder that already left a call behind gets no more threads, and the files elsewhere are still
// asked. A call whose function throws fails with an error naming its path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/fs.h"
#include "base/result.h"

namespace dovira::drive {

// How long a caller waits for one call of the drive: a few seconds, which a drive that answers at
// all meets for one stat, open or read of a piece.
inline constexpr std::chrono::milliseconds kBound{4000};
// kBound, unless a test of this file set another.
std::chrono::milliseconds Bound();

// "drive not answering: <path>": the drive holding `Path` did not answer within the bound.
class NotAnswering final : public ErrorNode {
 public:
  explicit NotAnswering(std::string path) : Path(std::move(path)) {}
  std::string text() const override { return "drive not answering: " + Path; }
  std::string Path;
};
bool notAnswering(const Error& e);
// The file the error names, when it is a `NotAnswering` (empty otherwise).
std::string notAnsweringPath(const Error& e);

namespace detail {
template <class R>
struct resultOf;
template <class T>
struct resultOf<Result<T>> {
  using type = T;
};
struct Job;
// The error of a call whose function threw `what`: "drive call <path>: <what>".
Error thrown(const std::string& path, const char* what);
// Starts `work` on a worker; null when the path already has a call left behind, or when too many
// are and its folder has one.
std::shared_ptr<Job> start(std::string path, std::function<void()> work);
// Waits for the job until `deadline` or the context ends; the job's error when it did not finish.
Error wait(const Context& ctx, const std::shared_ptr<Job>& job, std::chrono::steady_clock::time_point deadline);
const std::string& pathOf(const Job& job);
}  // namespace detail

// A call under way. `Wait` may be called once.
template <class T>
class Pending {
 public:
  Pending() = default;
  Pending(std::string path, std::shared_ptr<detail::Job> job, std::shared_ptr<std::optional<Result<T>>> slot)
      : path_(std::move(path)), job_(std::move(job)), slot_(std::move(slot)) {}
  // The call's result, or `NotAnswering` once `deadline` passed, or the context's error.
  Result<T> Wait(const Context& ctx, std::chrono::steady_clock::time_point deadline) {
    if (!job_) return makeError<NotAnswering>(path_);
    if (Error e = detail::wait(ctx, job_, deadline)) return e;
    // Empty only when even the thrown function's error could not be kept.
    if (!slot_->has_value()) return detail::thrown(path_, "no result");
    return std::move(**slot_);
  }
  Result<T> Wait(const Context& ctx) { return Wait(ctx, std::chrono::steady_clock::now() + Bound()); }

 private:
  std::string path_;
  std::shared_ptr<detail::Job> job_;
  std::shared_ptr<std::optional<Result<T>>> slot_;
};

// Starts `fn` (returning a Result<T>) as a call of the drive holding `path`.
template <class F>
auto Start(std::string path, F fn) -> Pending<typename detail::resultOf<decltype(fn())>::type> {
  using T = typename detail::resultOf<decltype(fn())>::type;
  auto slot = std::make_shared<std::optional<Result<T>>>();
  auto job = detail::start(path, [slot, path, fn = std::move(fn)]() mutable {
    try {
      slot->emplace(fn());
    } catch (const std::exception& e) {
      slot->emplace(detail::thrown(path, e.what()));
    } catch (...) {
      slot->emplace(detail::thrown(path, "unknown exception"));
    }
  });
  return Pending<T>(std::move(path), std::move(job), std::move(slot));
}

// Runs `fn` (returning a Result<T>) as a call of the drive holding `path`, waiting at most the bound.
template <class F>
auto Call(const Context& ctx, std::string path, F fn) -> decltype(fn()) {
  return Start(std::move(path), std::move(fn)).Wait(ctx);
}

// Runs `step` (returning Result<bool>: true once the work is done) again and again as calls of the
// drive holding `path` until it is done or fails. One call runs steps for a share of the bound
// before its caller looks again, so that long work on one file (a whole file decoded) goes on for
// as long as a slow but answering drive needs, while one step that does not answer ends it within
// the bound. Like a `Call`'s function, `step` owns what it works on: it may be left behind.
template <class F>
Error Repeat(const Context& ctx, const std::string& path, F step) {
  auto shared = std::make_shared<F>(std::move(step));
  const auto share = Bound() / 4;
  for (;;) {
    if (ctx.done()) return ctx.err();
    auto done = Call(ctx, path, [shared, share]() -> Result<bool> {
      const auto until = std::chrono::steady_clock::now() + share;
      for (;;) {
        Result<bool> d = (*shared)();
        if (!d || *d || std::chrono::steady_clock::now() >= until) return d;
      }
    });
    if (!done) return done.error();
    if (*done) return {};
  }
}

// The everyday calls, bounded. `Lstat` does not follow a last link; `Stat` does.
Result<struct ::stat> Stat(const Context& ctx, const std::string& path);
Result<struct ::stat> Lstat(const Context& ctx, const std::string& path);
// ::open of an absolute path (O_CLOEXEC is added).
Result<fs::UniqueFd> Open(const Context& ctx, const std::string& path, int flags);
// `Dir::openFile` of `rel` below `dir` (a file of the drive named `path` in errors).
Result<fs::UniqueFd> OpenAt(const Context& ctx, const fs::Dir& dir, const std::string& rel, int flags);
Result<struct ::stat> Fstat(const Context& ctx, int fd, const std::string& path);
// One pread of at most `n` bytes at `offset` into `buf`; 0 at the end of the file.
Result<size_t> Pread(const Context& ctx, int fd, void* buf, size_t n, off_t offset, const std::string& path);
// The whole file behind `fd` from its current offset (at most `maxBytes`, else an error), read in
// bounded pieces: a large file on a slow but answering drive is read, however long it takes.
Result<std::string> ReadAll(const Context& ctx, int fd, size_t maxBytes, const std::string& path);
// ::unlink; a missing file is no error.
Error Unlink(const Context& ctx, const std::string& path);

// A folder of the drive opened by its first use once the drive answers: a part whose folder does
// not answer when the part opens (the media folder on a share that hangs at the start) opens
// without it, and has it from the first use after the drive answers, with no new start.
// Thread-safe; the folder's handle is shared with the calls that may outlive their callers.
class Folder {
 public:
  // `path` is absolute; its last component is opened as a folder, never followed as a link.
  explicit Folder(std::string path);
  // As the opened folder names itself (no trailing slash).
  const std::string& path() const { return path_; }
  // The open folder; `NotAnswering` naming it while its drive does not answer by `deadline` (at
  // once while an earlier open is still hung), or the open's own error.
  Result<std::shared_ptr<const fs::Dir>> Get(const Context& ctx, std::chrono::steady_clock::time_point deadline) const;
  Result<std::shared_ptr<const fs::Dir>> Get(const Context& ctx) const { return Get(ctx, std::chrono::steady_clock::now() + Bound()); }

 private:
  std::string path_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const fs::Dir> dir_;
};

// Test seams: the calls left behind and not yet returned; and the bound: a short one for the tests
// of this file, and a long one for a test that holds a call for as long as its drive hangs, so that
// what a command waits for is the drive and not the bound (every other test meets the product's).
int TEST_leftBehind();
// The calls the calling thread started so far (those refused at once included).
uint64_t TEST_callsStartedHere();
void TEST_setBound(std::optional<std::chrono::milliseconds> bound);

}  // namespace dovira::drive
