/*
 * Interprets what external programs print and where they may be found: version banners, a debug
 * line about JavaScript runtimes, and PATH-like directory lists. Input that does not fit comes
 * back as nullopt or, from runtimeIssue, as an issue code, where an empty string means no issue.
 * Two chains cross the functions: WhisperSupported judges the numbers whisperNumbers extracts, and
 * defaultSearchDirs passes its raw list through cleanDirs. The compiled patterns are
 * function-local statics, built on first use and kept for later calls.
 */
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "toolchain/internal.h"
#include "toolchain/toolchain.h"

namespace dovira::toolchain::internal {

namespace {

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY.MM.DD" naming a day that exists.
bool realDate(std::string_view s) {
  if (s.size() < 10) return false;
  // Fields are cut by position and the separators are not checked, so the caller's pattern must
  // have matched first; anything after the tenth character is ignored.
  int y = std::atoi(std::string(s.substr(0, 4)).c_str());
  int m = std::atoi(std::string(s.substr(5, 2)).c_str());
  int d = std::atoi(std::string(s.substr(8, 2)).c_str());
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // The month check above guards this index. 2024.02.29 passes with a last day of 29, 2023.02.29
  // fails against 28.
  int last = days[m - 1] + (m == 2 && leapYear(y) ? 1 : 0);
  return d <= last;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> parseVersion(std::string_view tool, std::string_view text) {
  static const RE2 ffmpeg(R"((?m)^ffmpeg version ([0-9][^\s]*|N-[^\s]+)(?:\s|$))");
  static const RE2 whisper(R"((?m)^whisper\.cpp version: v?([0-9]+\.[0-9]+\.[0-9]+[^\s]*)(?:\s|$))");
  static const RE2 dated(R"((?m)^([0-9]{4}\.[0-9]{2}\.[0-9]{2}(?:\.[0-9]+)?)\s*$)");
  std::string version;
  re2::StringPiece input(text.data(), text.size());
  if (tool == ToolFFmpeg) {
    if (!RE2::PartialMatch(input, ffmpeg, &version)) return std::nullopt;
  } else if (tool == ToolWhisper) {
    if (!RE2::PartialMatch(input, whisper, &version)) return std::nullopt;
  } else {
    // The first line that looks like a date decides: if that day does not exist, later lines are
    // not tried.
    if (!RE2::PartialMatch(input, dated, &version) || !realDate(version)) return std::nullopt;
  }
  return version;
}

std::optional<std::vector<int64_t>> whisperNumbers(std::string_view v) {
  if (v.starts_with("v")) v.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  // Cut from the third part alone: "v1.9.5-rc1" gives 1, 9, 5.
  parts[2] = parts[2].substr(0, parts[2].find_first_of("-+"));
  std::vector<int64_t> out;
  for (auto p : parts) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // from_chars stops without error at the first non-digit, so the end check is what refuses
    // "9x"; ec covers overflow.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    out.push_back(n);
  }
  return out;
}

std::string runtimeIssue(std::string_view stderrText) {
  static constexpr std::string_view prefix = "[debug] JS runtimes: ";
  static const RE2 item(R"(^(deno|node|bun|quickjs|quickjs-ng)-[0-9][0-9A-Za-z.+-]*$)");
  std::optional<std::string_view> list;
  size_t start = 0;
  while (start <= stderrText.size()) {
    size_t nl = stderrText.find('\n', start);
    std::string_view line = stderrText.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = trim(line);
    // Trimming also removes the prefix's own last space, so a line with nothing after the colon
    // does not match and ends as runtime_unknown.
    if (t.substr(0, prefix.size()) == prefix) {
      list = t.substr(prefix.size());
      break;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!list) return "toolchain.runtime_unknown";
  if (*list == "none" || *list == "none (disabled)") return "toolchain.js_runtime_missing";

  std::vector<std::string_view> items;
  std::string_view rest = *list;
  for (;;) {
    size_t sep = rest.find(", ");
    items.push_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest = rest.substr(sep + 2);
  }
  auto known = [](std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), item); };
  // One recognised runtime is enough, whatever else is listed, so this pass must come before the
  // search for unsupported ones.
  for (auto it : items) {
    if (known(it)) return "";
  }
  static constexpr std::string_view unsupported = " (unsupported)";
  for (auto it : items) {
    if (it.size() > unsupported.size() && it.substr(it.size() - unsupported.size()) == unsupported &&
        known(it.substr(0, it.size() - unsupported.size()))) {
      return "toolchain.js_runtime_missing";
    }
  }
  return "toolchain.runtime_unknown";
}

std::vector<std::string> cleanDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : dirs) {
    // An empty PATH entry means the current directory; it is dropped along with relative ones.
    if (d.empty() || d[0] != '/' || d.find('\0') != std::string::npos) continue;
    // Purely textual: "/usr/local/../bin/" becomes "/usr/bin" after the slash loop, and symbolic
    // links are not resolved.
    std::string clean = std::filesystem::path(d).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (seen.insert(clean).second) out.push_back(clean);
  }
  return out;
}

std::vector<std::string> defaultSearchDirs() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      size_t sep = rest.find(':');
      dirs.emplace_back(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest = rest.substr(sep + 1);
    }
  }
  // An unset HOME must not turn into the absolute "/.local/bin".
  if (const char* home = std::getenv("HOME"); home && *home) dirs.push_back(std::string(home) + "/.local/bin");
  dirs.push_back("/usr/local/bin");
  dirs.push_back("/usr/bin");
  // Earlier entries win in cleanDirs, so a /usr/bin from PATH keeps its place there.
  return cleanDirs(dirs);
}

}  // namespace dovira::toolchain::internal

namespace dovira::toolchain {

bool WhisperSupported(std::string_view version) {
  auto n = internal::whisperNumbers(version);
  // Within major version 1, at least 1.9.5: 1.9.4 fails, 1.10.0 passes, 2.0.0 fails.
  return n && (*n)[0] == 1 && ((*n)[1] > 9 || ((*n)[1] == 9 && (*n)[2] >= 5));
}

}  // namespace dovira::toolchain
