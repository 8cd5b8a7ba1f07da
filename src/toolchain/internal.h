// Pieces of the runner and the detector that tests reach directly: the output capture with its
// line splitting, the child environment, and the version and runtime readers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchain/toolchain.h"

namespace dovira::toolchain::internal {

// The kept bytes of one output stream, up to a limit, and a line reader over them. Safe to
// use from the reading thread and the line-delivery thread at once.
class Capture {
 public:
  explicit Capture(int64_t limit, size_t maxLine = MaxLineBytes) : limit_(limit), maxLine_(maxLine) {}

  // Keeps as much of `chunk` as fits under the limit; false when it did not fit whole.
  bool append(std::string_view chunk);
  void end();
  bool ended() const;
  std::string bytes() const;

  // The next complete line: text before a line feed or carriage return (a CR LF pair is one
  // break, also when split between two appends), or the rest once the stream has ended. A line
  // longer than `maxLine` comes as its first `maxLine` bytes as soon as those are here; the
  // rest of it is passed over.
  struct Line {
    std::optional<std::string> text;
    bool ended = false;  // no line now, and none will come
  };
  Line line();

 private:
  mutable std::mutex m_;
  std::string data_;
  int64_t limit_;
  size_t maxLine_;
  size_t pos_ = 0;
  size_t scanned_ = 0;     // no break before this offset, from `pos_` on
  bool skipping_ = false;  // inside the rest of a line that was handed over cut
  bool ended_ = false;
  bool lastCR_ = false;
};

// Whether the request's variables are acceptable: keys non-empty, without "=" or NUL, values
// without NUL, and no two keys equal in upper case.
bool validEnv(const std::map<std::string, std::string>& env);

// The child's whole environment, sorted "KEY=VALUE" entries: PATH of the system folders,
// LANG=C.UTF-8, HOME (and the other listed names) when set in ours, then the request's
// variables under upper-case keys, replacing those.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& env);

// The version text a tool printed, or nothing.
std::optional<std::string> parseVersion(std::string_view tool, std::string_view text);

// The three numbers of a whisper-cli version text ("v1.9.5-rc1" -> 1, 9, 5): a leading "v" is
// dropped and the last part counts up to its first "-" or "+"; anything else gives none.
std::optional<std::vector<int64_t>> whisperNumbers(std::string_view version);

// What yt-dlp's debug report says of its JavaScript runtimes: empty when one is usable, else
// "toolchain.js_runtime_missing" or "toolchain.runtime_unknown".
std::string runtimeIssue(std::string_view stderrText);

// Drops relative entries, normalises the rest lexically and drops later duplicates, compared
// exactly: Linux paths are case-sensitive, so "/USR/bin" is another folder than "/usr/bin".
std::vector<std::string> cleanDirs(const std::vector<std::string>& dirs);

// PATH (split at ":"), then ~/.local/bin, /usr/local/bin and /usr/bin, cleaned.
std::vector<std::string> defaultSearchDirs();

}  // namespace dovira::toolchain::internal
