#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>

#include "platform/process/process.h"
#include "toolchain/internal.h"
#include "toolchain/toolchain.h"

namespace dovira::toolchain {

namespace {

// How the status of a tool names its installation: the distribution's package manager.
constexpr std::string_view kInstallHint = "package-manager";

struct Location {
  bool invalid = false;
  bool found = false;
  std::string path;
  size_t dir = 0;  // index of the search folder it was found in
  std::string command;
};

bool regularFile(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

// The leading run of dot-separated numbers of a version ("5.1.6-0+deb12u1" -> 5, 1, 6); empty
// for a version that does not begin with a number (an ffmpeg built from git: "N-...").
std::vector<long long> versionNumbers(std::string_view v) {
  std::vector<long long> out;
  size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n < 1'000'000'000'000 ? n * 10 + (v[i] - '0') : n;
    out.push_back(n);
    if (i + 1 < v.size() && v[i] == '.' && v[i + 1] >= '0' && v[i + 1] <= '9') ++i;
    else break;
  }
  return out;
}

// Whether version `a` is higher than `b`; versions that cannot be compared are not.
bool newerVersion(std::string_view a, std::string_view b) {
  auto x = versionNumbers(a), y = versionNumbers(b);
  if (x.empty() || y.empty()) return false;
  return x > y;
}

// The status code of a whisper-cli that ran and named `st.Version`: below the minimum it is
// outdated; a later major version (which changed its output before) is not supported; a version
// text the rule cannot read is unknown. Both refusals name the version to install.
std::string whisperCode(ToolStatus& st) {
  if (WhisperSupported(st.Version)) return "";
  auto numbers = internal::whisperNumbers(st.Version);
  if (!numbers) return "toolchain.version_unknown";
  st.Params["minimum"] = std::string(WhisperMinimum);
  return (*numbers)[0] > 1 ? "toolchain.unsupported" : "toolchain.outdated";
}

std::string joinDir(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

bool bareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

struct Detector::Impl {
  std::vector<std::string> dirs;
  std::map<std::string, std::string> overrides;
  std::map<std::string, std::string> commands;
  std::chrono::milliseconds timeout{0};
  std::function<std::chrono::milliseconds()> testTimeout;
  std::shared_ptr<ProcessRegistry> registry;
  Runner runner;

  // One `Status` at a time.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool busy = false;
  std::optional<std::vector<ToolStatus>> cache;  // under the gate

  Location locate(const std::string& name) const {
    Location loc;
    if (auto o = overrides.find(name); o != overrides.end()) {
      if (o->second.empty() || o->second[0] != '/') {
        loc.invalid = true;
        return loc;
      }
      loc.path = o->second;
      loc.found = regularFile(loc.path);
      return loc;
    }
    std::string command = name == ToolWhisper ? "whisper-cli" : name;
    if (auto c = commands.find(name); c != commands.end()) command = c->second;
    if (!bareName(command)) {
      loc.invalid = true;
      return loc;
    }
    loc.command = command;
    for (size_t i = 0; i < dirs.size(); ++i) {
      std::string candidate = joinDir(dirs[i], command);
      if (regularFile(candidate)) {
        loc.found = true;
        loc.path = candidate;
        loc.dir = i;
        return loc;
      }
    }
    return loc;
  }

  // The highest version above `version` among the copies in the folders after the one the tool
  // was found in (for whisper-cli, among the versions speech recognition can drive). Each is the same file as the found one or an earlier copy when a folder is a
  // link to another (Debian's /bin and /usr/bin): those are run once at most and not reported.
  void findNewer(const Context& ctx, const Location& loc, const std::vector<std::string>& args, ToolStatus& st) const {
    struct stat found {};
    if (!regularFile(loc.path, &found)) return;
    std::vector<std::pair<dev_t, ino_t>> seen{{found.st_dev, found.st_ino}};
    std::string best = st.Version;
    for (size_t i = loc.dir + 1; i < dirs.size(); ++i) {
      if (ctx.done()) return;
      std::string candidate = joinDir(dirs[i], loc.command);
      struct stat other {};
      if (!regularFile(candidate, &other)) continue;
      std::pair<dev_t, ino_t> id{other.st_dev, other.st_ino};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      Result r = runner.Run(ctx, request(candidate, args));
      if (r.Kind != kind::Exited || r.ExitCode != 0) continue;
      auto version = internal::parseVersion(st.Name, r.Stdout + "\n" + r.Stderr);
      // A whisper-cli that speech recognition cannot drive is no copy to recommend.
      if (version && st.Name == ToolWhisper && !WhisperSupported(*version)) continue;
      if (version && newerVersion(*version, best)) {
        best = *version;
        st.NewerPath = candidate;
        st.NewerVersion = *version;
      }
    }
  }

  Request request(const std::string& path, std::vector<std::string> args) const {
    Request r;
    r.Path = path;
    r.Args = std::move(args);
    r.Env = {{"PATH", join(dirs, ':')}};
    r.Timeout = timeout.count() == 0 ? DefaultProbeTimeout : timeout;
    r.MaxStdout = ProbeMaxOutput;
    r.MaxStderr = ProbeMaxOutput;
    return r;
  }

  Request limited(Request req) const {
    if (testTimeout) req.Timeout = testTimeout();
    return req;
  }

  // One check run, run a second time when the first ran out of time: on a busy machine a tool
  // can take longer than the limit to answer, and one slow answer says nothing about the tool.
  Result check(const Context& ctx, const Request& req) const {
    Result r = runner.Run(ctx, limited(req));
    if (r.Kind == kind::TimedOut && !ctx.done()) r = runner.Run(ctx, limited(req));
    return r;
  }

  ToolStatus probe(const Context& ctx, const std::string& name) const {
    ToolStatus st;
    st.Name = name;
    st.Params = {{"tool", name}, {"install", std::string(kInstallHint)}};
    Location loc = locate(name);
    st.Found = loc.found;
    st.Path = loc.path;
    st.Code = [&]() -> std::string {
      if (loc.invalid || timeout.count() < 0) return "invalid.argument";
      if (!loc.found) return "toolchain.missing";
      std::vector<std::string> args;
      if (name == ToolYtDlp) {
        args = {"--ignore-config", "--no-plugin-dirs", "--version"};
      } else if (name == ToolFFmpeg) {
        args = {"-version"};
      } else {
        args = {"--version"};
      }
      Result r = check(ctx, request(loc.path, args));
      if (r.Kind == kind::StartFailed) return "toolchain.not_executable";
      if (r.Kind == kind::TimedOut) return std::string(SlowCode);
      if (r.Kind != kind::Exited) return "toolchain.probe_failed";
      auto version = internal::parseVersion(name, r.Stdout + "\n" + r.Stderr);
      if (!version) return "toolchain.version_unknown";
      st.Version = *version;
      if (!loc.command.empty()) findNewer(ctx, loc, args, st);
      if (r.ExitCode != 0) return "toolchain.probe_failed";
      // A whisper-cli that runs but that speech recognition cannot drive is not ready: every
      // transcription would fail on its version.
      if (name == ToolWhisper) return whisperCode(st);
      if (name != ToolYtDlp) return "";
      // Dates compare as text; a fourth part does not take part.
      if (std::string_view(*version).substr(0, 10) < YtDlpMinimum) {
        st.Params["minimum"] = std::string(YtDlpMinimum);
        return "toolchain.outdated";
      }
      // Without an address yt-dlp prints its debug report and ends with a usage error (2).
      Result report = check(
          ctx, request(loc.path, {"--ignore-config", "--no-plugin-dirs", "--verbose", "--simulate", "--no-cache-dir"}));
      if (report.Kind == kind::TimedOut) return std::string(SlowCode);
      if (report.Kind != kind::Exited || report.ExitCode != 2) return "toolchain.probe_failed";
      return internal::runtimeIssue(report.Stderr);
    }();
    st.OK = st.Code.empty();
    st.Hint = st.Code;
    return st;
  }
};

Detector::Detector() = default;
Detector::Detector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Detector::~Detector() = default;
Detector::Detector(Detector&&) noexcept = default;
Detector& Detector::operator=(Detector&&) noexcept = default;

Detector NewDetector(ProbeOptions opts) {
  auto impl = std::make_unique<Detector::Impl>();
  impl->dirs = opts.SearchDirs ? internal::cleanDirs(*opts.SearchDirs) : internal::defaultSearchDirs();
  impl->overrides = std::move(opts.Overrides);
  impl->commands = std::move(opts.Commands);
  impl->timeout = opts.Timeout;
  impl->testTimeout = std::move(opts.TEST_Timeout);
  impl->registry = opts.Registry;
  impl->runner = Runner(std::move(opts.Registry));
  return Detector(std::move(impl));
}

Detector Detector::WithProcessRegistry(std::shared_ptr<ProcessRegistry> registry) const {
  if (!impl_) return Detector();
  ProbeOptions opts;
  opts.SearchDirs = impl_->dirs;
  opts.Overrides = impl_->overrides;
  opts.Commands = impl_->commands;
  opts.Timeout = impl_->timeout;
  opts.TEST_Timeout = impl_->testTimeout;
  opts.Registry = std::move(registry);
  return NewDetector(std::move(opts));
}

dovira::Result<std::vector<ToolStatus>> Detector::Status(const Context& ctx, bool refresh) const {
  if (!impl_) return platform::ErrInvalidArgument;
  Impl& d = *impl_;
  {
    std::unique_lock<std::mutex> lock(d.gateMu);
    if (!waitUntil(ctx, lock, d.gateCv, [&] { return !d.busy; })) return ctx.err();
    d.busy = true;
  }
  struct Release {
    Impl& d;
    ~Release() {
      {
        std::lock_guard<std::mutex> g(d.gateMu);
        d.busy = false;
      }
      d.gateCv.notify_all();
    }
  } release{d};

  if (ctx.done()) return ctx.err();
  if (!refresh && d.cache) return *d.cache;
  std::vector<ToolStatus> statuses;
  for (std::string_view tool : {ToolYtDlp, ToolFFmpeg, ToolWhisper}) {
    if (ctx.done()) return ctx.err();
    statuses.push_back(d.probe(ctx, std::string(tool)));
  }
  if (ctx.done()) return ctx.err();
  // A tool that was too slow to answer is checked again next time rather than taken as it is.
  const bool slow = std::any_of(statuses.begin(), statuses.end(), [](const ToolStatus& s) { return s.Code == SlowCode; });
  if (!slow) d.cache = statuses;
  return statuses;
}

std::chrono::milliseconds Detector::CheckLimit(std::chrono::milliseconds usual) const {
  return impl_ && impl_->testTimeout ? impl_->testTimeout() : usual;
}

std::map<std::string, std::string> Detector::Environment() const {
  if (!impl_) return {};
  return {{"PATH", join(impl_->dirs, ':')}};
}

const std::vector<std::string>& Detector::searchDirs() const {
  static const std::vector<std::string> none;
  return impl_ ? impl_->dirs : none;
}

}  // namespace dovira::toolchain
