// The locally installed Codex command-line agent as an AI provider. Each call runs the agent in a
// private throw-away folder whose agent home sees only links to the user's sign-in files; the
// agent's version must be exactly 0.167.1; its configuration is locked down on the command line;
// the instructions travel as developer instructions and the data on standard input; and the
// JSON-lines event stream is judged strictly (a run that used any tool is refused).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/errors.h"
#include "ai/explain.h"
#include "base/result.h"
#include "toolchain/toolchain.h"

namespace dovira::cliprovider {

inline constexpr std::string_view KindCodex = "codex";
inline constexpr std::string_view DefaultModel = "gpt-6.1-sol";
inline constexpr std::string_view SupportedVersion = "0.167.1";
inline constexpr std::string_view SupportedVersionLine = "codex-cli 0.167.1";
inline constexpr std::chrono::seconds DefaultTimeout{60};
inline constexpr int64_t DefaultLimit = 1048576;
inline constexpr int64_t MinLimit = 524288;
inline constexpr std::chrono::seconds ProbeTimeout{5};
inline constexpr int64_t ProbeMaxOutput = 4096;
// The folder the child's PATH ends with.
inline constexpr std::string_view SystemPath = "/usr/bin:/bin";

// A failure with a lower-case reason; its text is "ai.cli: <reason>". The agent's output never
// appears in it; the cause (cancellation, passed deadline) is reached by unwrapping.
class Error final : public dovira::ErrorNode, public ai::TimeoutReporter {
 public:
  Error(std::string reason, dovira::Error cause) : Reason(std::move(reason)), cause_(std::move(cause)) {}
  std::string text() const override { return "ai.cli: " + Reason; }
  std::vector<dovira::Error> unwrap() const override;
  bool isTimeout() const override { return Reason == "timeout"; }
  std::string Reason;

 private:
  dovira::Error cause_;
};
dovira::Error fail(std::string reason, dovira::Error cause = {});
// The reason of a cliprovider error in the chain; empty when there is none.
std::string reasonOf(const dovira::Error& err);

struct Location {
  std::string Path;
  std::string Version;  // the three-part number
  bool Supported = false;
  friend bool operator==(const Location&, const Location&) = default;
};

class Provider final : public ai::AIProvider {
 public:
  dovira::Result<std::string> Complete(const dovira::Context& ctx, const ai::Prompt& p) override;
  // A completion with "Reply with the single word OK." and "Connection check.".
  dovira::Error Check(const dovira::Context& ctx) override;
  std::string ID() const override { return "codex-cli:" + model_; }

  const std::string& path() const { return path_; }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  friend dovira::Result<std::shared_ptr<Provider>> New(std::string_view, std::string_view, std::string_view,
                                                       std::chrono::milliseconds, int64_t,
                                                       std::shared_ptr<const toolchain::Executor>);
  Provider() = default;
  dovira::Result<std::string> run(const dovira::Context& ctx, const std::string& folder, const ai::Prompt& p);

  std::string path_, model_, authHome_;
  std::chrono::milliseconds timeout_{0};
  int64_t limit_ = DefaultLimit;
  std::map<std::string, std::string> env_;
  std::shared_ptr<const toolchain::Executor> runner_;
};

// Fails with "invalid_config" unless the kind is "codex", the path is absolute without NUL, the
// model (when given) is a valid AI model name, the timeout and limit are not negative and the
// limit (0 = 1 MiB) is at least 512 KiB, and the agent home is known.
dovira::Result<std::shared_ptr<Provider>> New(std::string_view kind, std::string_view path, std::string_view model,
                                              std::chrono::milliseconds timeout, int64_t limit,
                                              std::shared_ptr<const toolchain::Executor> runner);

// Finds the agent: the first "codex" that is a regular file in `folders` (none: PATH, then
// /usr/local/bin, /usr/bin, ~/.local/bin; relative folders skipped) decides, whatever its version
// says. The location carries the path whenever a candidate was found.
std::pair<Location, dovira::Error> Locate(const dovira::Context& ctx, std::string_view kind,
                                          const std::vector<std::string>& folders,
                                          std::shared_ptr<const toolchain::Executor> runner);

// ---- Inner steps (exposed for tests and the runtime) ----
// "CODEX_HOME" when set and not empty, else ~/.codex; absolute and cleaned.
dovira::Result<std::string> hostAuthHome();
// The number of a "codex-cli X.Y.Z" line (trimmed output), or nothing.
std::optional<std::string> versionOf(std::string_view stdoutText);
std::string tomlString(std::string_view text);
std::string modelCatalog(std::string_view model);
std::vector<std::string> codexArgs(const std::string& workDir, std::string_view model, std::string_view instructions);
dovira::Error runError(const toolchain::Result& r);
dovira::Result<std::string> parseCodex(const toolchain::Result& r);
dovira::Error diagnosticIssue(std::string_view text, std::string fallback);

}  // namespace dovira::cliprovider
