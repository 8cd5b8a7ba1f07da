// External programs: `Runner` runs one program with a minimal environment, a private working
// folder, capped output, a per-line callback and a time limit, and leaves nothing running;
// `Detector` finds yt-dlp, ffmpeg and whisper-cli, reads their versions and caches the result.
//
// Thread safety: `Run` may be called from any number of threads at once; a `Detector` admits
// one `Status` at a time and may be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/result.h"

namespace dovira::toolchain {

// `Err` of the runs that ended on an output limit and on a callback that threw.
extern const Error ErrOutputLimit;    // "runner.output_limit"
extern const Error ErrCallbackPanic;  // "runner.callback_panic"
// Never produced: pipes that stay open after the program ended do not decide how a run ended.
// Callers may still test for it.
extern const Error ErrPipeDrain;  // "runner.pipe_drain"
// The registry's input/output error. No record is ever written, so it never occurs; callers
// may still test for it.
extern const Error ErrRegistryIO;  // "toolchain.registry_io"

// Result kinds.
namespace kind {
inline constexpr std::string_view Exited = "exited";
inline constexpr std::string_view StartFailed = "start_failed";
inline constexpr std::string_view TimedOut = "timed_out";
inline constexpr std::string_view Cancelled = "cancelled";
inline constexpr std::string_view IOFailed = "io_failed";
inline constexpr std::string_view OutputLimit = "output_limit";
inline constexpr std::string_view CallbackFailed = "callback_failed";
// Reserved for a registry that records processes; never produced.
inline constexpr std::string_view RegistryFailed = "registry_failed";
}  // namespace kind

// Stream names.
inline constexpr std::string_view StreamStdout = "stdout";
inline constexpr std::string_view StreamStderr = "stderr";

inline constexpr std::chrono::milliseconds DefaultRunTimeout{60'000};
inline constexpr int64_t DefaultMaxOutput = 1 << 20;
// The longest line handed to `OnLine`: a longer one arrives once, cut to its first this many
// bytes, and the rest of it up to its break is passed over (it stays in the captured output).
// A program's output is outside input; a line of a megabyte must not reach a line parser whole.
inline constexpr size_t MaxLineBytes = 64 * 1024;

// Called for every complete output line (at most `MaxLineBytes` of it), one call at a time,
// with the run's token.
using LineFunc = std::function<Error(const Context& ctx, std::string_view stream, std::string_view line)>;

struct Request {
  std::string Path;               // absolute program path
  std::vector<std::string> Args;  // after the program name
  std::string Stdin;              // written whole, then closed
  std::string Dir;                // absolute; empty: a fresh "dovira-run-" folder, removed after
  std::map<std::string, std::string> Env;  // added (keys upper-cased) to the minimal environment
  std::chrono::milliseconds Timeout{0};     // 0: 60 s
  int64_t MaxStdout = 0;                    // 0: 1 MiB
  int64_t MaxStderr = 0;                    // 0: 1 MiB
  // Must return soon once its token is done: `Run` waits for a call under way.
  LineFunc OnLine;
};

struct Result {
  std::string Kind;
  // The exit code once the program was waited for and ended by itself; -1 otherwise (a
  // program ended by a signal has -1 here and the signal's name in `Signal`).
  int ExitCode = -1;
  std::string Signal;       // "SIGKILL" etc., empty unless a signal ended the program
  std::string LimitStream;  // "stdout"/"stderr" for output_limit, reader io_failed, callback_failed
  std::string Stdout;
  std::string Stderr;
  Error Err;
};

class ProcessRegistry;

// Anything that runs a `Request`: the `Runner`, or a stand-in in tests.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result Run(const Context& ctx, const Request& req) const = 0;
};

class Runner final : public Executor {
 public:
  Runner() = default;
  explicit Runner(std::shared_ptr<ProcessRegistry> registry) : registry_(std::move(registry)) {}
  // Never fails: every outcome is a kind. When it returns, the program and every process of
  // its group are gone, the pipes are closed and the temporary folder is removed. A program
  // stopped early (time limit, cancellation, overflow, callback failure) gets SIGTERM and half
  // a second before its group is killed; what is left of the group after a normal exit is
  // killed at once. A descendant that leaves the group (setsid) is out of reach; if it holds
  // the output pipes, they are read for a second more and then let go: a program that exited is
  // "exited" with its code, however late its pipes close.
  Result Run(const Context& ctx, const Request& req) const override;
  const std::shared_ptr<ProcessRegistry>& registry() const { return registry_; }

  // Where a test holds the reading thread, as a busy machine does: once the program started,
  // before any of its output is read (with its process id); and once it has ended, before its
  // pipes are drained (with the drain's deadline).
  std::function<void(pid_t)> TEST_afterSpawn;
  std::function<void(std::chrono::steady_clock::time_point)> TEST_beforeDrain;

 private:
  std::shared_ptr<ProcessRegistry> registry_;
};

// The folder "tool-processes" reserved for records of running tool processes; it is created
// and held open, and no record is written to it or read from it.
class ProcessRegistry {
 public:
  explicit ProcessRegistry(fs::Dir dir);
  ~ProcessRegistry();
  // Closes the folder handle; repeatable.
  Error Close();
  // Removes one record file; with no record ever written it is never given a name, and an
  // empty name or a closed registry does nothing.
  Error forget(std::string_view name);

 private:
  std::mutex m_;
  std::optional<fs::Dir> dir_;
};

// A record left by an earlier run: its name and what became of the process.
struct RecoveryRecord {
  std::string Name;
  std::string Outcome;
};

struct OpenedRegistry {
  std::shared_ptr<ProcessRegistry> Registry;
  std::vector<RecoveryRecord> Records;  // always empty
  bool PreserveWork = false;            // always false
};

// Creates the folder (mode 0700, with parents), checks that it is a real folder and not a
// link, and opens it rooted, checking that what was opened is what was inspected.
dovira::Result<OpenedRegistry> OpenProcessRegistry(const std::string& dir);

// ---- Tool discovery ----

inline constexpr std::string_view ToolYtDlp = "yt-dlp";
inline constexpr std::string_view ToolFFmpeg = "ffmpeg";
inline constexpr std::string_view ToolWhisper = "whisper";
inline constexpr std::string_view YtDlpMinimum = "2025.11.12";
// The whisper-cli versions speech recognition can drive: this one or later within major 1.
inline constexpr std::string_view WhisperMinimum = "1.9.5";
inline constexpr std::chrono::milliseconds DefaultProbeTimeout{5'000};
// The status code of a tool that did not answer its check in time, twice: found, but the machine
// is too busy to say more. A status with it is not kept in the cache.
inline constexpr std::string_view SlowCode = "toolchain.slow";
inline constexpr int64_t ProbeMaxOutput = 128 * 1024;

struct ToolStatus {
  std::string Name;
  bool Found = false;
  std::string Path;
  std::string Version;
  bool OK = false;
  std::string Code;
  std::string Hint;
  std::map<std::string, std::string> Params;
  // A copy of the tool with a higher version that a later search folder holds: the copy above,
  // being found first, hides it. Empty when there is none (or the found version is unread).
  std::string NewerPath;
  std::string NewerVersion;
};

struct ProbeOptions {
  // Absent: PATH, then ~/.local/bin, /usr/local/bin, /usr/bin. Given: used as given (cleaned).
  std::optional<std::vector<std::string>> SearchDirs;
  std::map<std::string, std::string> Overrides;  // tool name -> absolute program path
  std::map<std::string, std::string> Commands;   // tool name -> bare command name
  std::chrono::milliseconds Timeout{0};          // 0: 5 s; negative: every tool invalid
  std::shared_ptr<ProcessRegistry> Registry;
  // Test seam: asked for the limit of each check run in place of `Timeout`, so that a test can
  // say which runs run out of time without racing a short limit. The checks that callers run with
  // this detector's tools (an import's list of ffmpeg's encoders, `CheckLimit`) ask it too.
  std::function<std::chrono::milliseconds()> TEST_Timeout;
};

class Detector {
 public:
  // A detector that was never constructed: `Status` answers "invalid argument".
  Detector();
  ~Detector();
  Detector(Detector&&) noexcept;
  Detector& operator=(Detector&&) noexcept;

  // The same options with another registry: a fresh gate and an empty cache.
  Detector WithProcessRegistry(std::shared_ptr<ProcessRegistry> registry) const;

  // The statuses of yt-dlp, ffmpeg and whisper, in that order. Without `refresh` the cached
  // list, when there is one; otherwise all three are probed and the cache replaced (unless a
  // tool was too slow to answer). A check that runs out of time is run once more. Fails
  // only for an ended token or a detector never constructed.
  dovira::Result<std::vector<ToolStatus>> Status(const Context& ctx, bool refresh) const;

  // The limit of one check run a caller makes of a found tool (ffmpeg's list of encoders): its
  // own `usual` limit, or what the options' `TEST_Timeout` answers for this run.
  std::chrono::milliseconds CheckLimit(std::chrono::milliseconds usual) const;

  // {"PATH": the search folders joined with ":"}, the environment for runs of the tools.
  std::map<std::string, std::string> Environment() const;
  const std::vector<std::string>& searchDirs() const;

 private:
  friend Detector NewDetector(ProbeOptions opts);
  struct Impl;
  explicit Detector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Detector NewDetector(ProbeOptions opts = {});

// Whether a whisper-cli version text ("1.9.5", "v1.10.0", "1.9.5-rc1") is one speech recognition
// can drive: three dot-separated numbers, the last counted up to its first "-" or "+", at
// `WhisperMinimum` or later within major 1.
bool WhisperSupported(std::string_view version);

}  // namespace dovira::toolchain
