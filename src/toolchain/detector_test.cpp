#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/process/process.h"
#include "toolchain/internal.h"
#include "toolchain/test_util.h"
#include "toolchain/toolchain.h"

namespace dovira::toolchain {
namespace {

using namespace std::chrono_literals;
using testing::Scratch;
using testing::shq;

TEST(ParseVersionTest, Patterns) {
  struct Case {
    std::string_view tool;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {ToolFFmpeg, "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024\nbuilt with gcc", "5.1.6-0+deb12u1"},
      {ToolFFmpeg, "ffmpeg version N-118000-gabc Copyright", "N-118000-gabc"},
      {ToolFFmpeg, "ffmpeg version n7.1 Copyright", std::nullopt},
      {ToolFFmpeg, "ffmpeg version N- Copyright", std::nullopt},
      {ToolFFmpeg, "banner\nffmpeg version 7.1", "7.1"},
      {ToolFFmpeg, "  ffmpeg version 7.1", std::nullopt},
      {ToolWhisper, "whisper.cpp version: v1.9.5\n", "1.9.5"},
      {ToolWhisper, "load\nwhisper.cpp version: 1.10.0-rc1 extra", "1.10.0-rc1"},
      {ToolWhisper, "whisper.cpp version: v1.9", std::nullopt},
      {ToolYtDlp, "2025.11.12\n", "2025.11.12"},
      {ToolYtDlp, "2025.11.12.1  \n", "2025.11.12.1"},
      {ToolYtDlp, "warning\n2025.12.01\n", "2025.12.01"},
      {ToolYtDlp, "2025.13.01\n", std::nullopt},
      {ToolYtDlp, "2025.02.29\n", std::nullopt},
      {ToolYtDlp, "2024.02.29\n", "2024.02.29"},
      {ToolYtDlp, "2025.11.12 (pip)\n", std::nullopt},
      {ToolYtDlp, "", std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(internal::parseVersion(c.tool, c.text), c.want) << c.tool << ": " << c.text;
  }
}

TEST(RuntimeIssueTest, DebugReportLines) {
  struct Case {
    std::string report;
    std::string want;
  } cases[] = {
      {"[debug] JS runtimes: deno-2.0.6\n", ""},
      {"x\n  [debug] JS runtimes: node-20.19.2 (unsupported), deno-2.1.0  \r\n", ""},
      {"[debug] JS runtimes: quickjs-ng-0.10.1", ""},
      {"[debug] JS runtimes: node-18.19.0 (unsupported)\n", "toolchain.js_runtime_missing"},
      {"[debug] JS runtimes: none\n", "toolchain.js_runtime_missing"},
      {"[debug] JS runtimes: none (disabled)\n", "toolchain.js_runtime_missing"},
      {"[debug] JS runtimes: rhino-1.7\n", "toolchain.runtime_unknown"},
      {"[debug] JS runtimes: deno\n", "toolchain.runtime_unknown"},
      {"[debug] JS runtimes:\n", "toolchain.runtime_unknown"},
      {"[debug] Python 3.11.2\n", "toolchain.runtime_unknown"},
  };
  for (auto& c : cases) EXPECT_EQ(internal::runtimeIssue(c.report), c.want) << c.report;
}

TEST(SearchDirsTest, CleaningAndDefaults) {
  EXPECT_EQ(internal::cleanDirs({"/usr/bin", "relative/bin", "", "/opt//tools/./bin/", "/usr/bin/", "/USR/bin",
                                 "/opt/x/../tools/bin"}),
            (std::vector<std::string>{"/usr/bin", "/opt/tools/bin", "/USR/bin"}));

  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("PATH", "/a/bin::rel:/usr/bin:/a/bin", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(internal::defaultSearchDirs(),
            (std::vector<std::string>{"/a/bin", "/usr/bin", "/home/u/.local/bin", "/usr/local/bin"}));
  unsetenv("HOME");
  EXPECT_EQ(internal::defaultSearchDirs(), (std::vector<std::string>{"/a/bin", "/usr/bin", "/usr/local/bin"}));
  setenv("PATH", oldPath.c_str(), 1);
  if (!oldHome.empty()) setenv("HOME", oldHome.c_str(), 1);
}

// Fake tools in a scratch folder. Every run appends a line to "calls.log".
class DetectorTest : public ::testing::Test {
 protected:
  std::string log() const { return scratch_.file("calls.log"); }
  int calls() const {
    std::string s = testing::readAll(log());
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  std::string logLine() const { return "echo \"$0 $*\" >> " + shq(log()) + "\n"; }

  // A yt-dlp that prints `version` (exit `vexit`) and, for the debug run, `report` on its
  // error stream (exit `rexit`).
  void ytdlp(const std::string& dir, const std::string& version, int vexit, const std::string& report, int rexit) {
    scratch_.script(dir + "/yt-dlp", logLine() + "case \" $* \" in\n" +
                                         "  *' --version '*) printf '%s\\n' " + shq(version) + "; exit " +
                                         std::to_string(vexit) + ";;\n" + "  *' --verbose '*) printf '%s\\n' " +
                                         shq(report) + " >&2; exit " + std::to_string(rexit) + ";;\n" +
                                         "esac\nexit 99");
  }
  void tool(const std::string& relPath, const std::string& body) { scratch_.script(relPath, logLine() + body); }
  void goodFFmpeg(const std::string& dir) {
    tool(dir + "/ffmpeg", "echo 'ffmpeg version 6.0 Copyright (c) 2000-2023 the FFmpeg developers'");
  }
  void goodWhisper(const std::string& dir) { tool(dir + "/whisper-cli", "echo 'whisper.cpp version: v1.9.5' >&2"); }

  Detector detector(std::vector<std::string> dirs, ProbeOptions opts = {}) {
    for (auto& d : dirs) d = scratch_.file(d);
    opts.SearchDirs = dirs;
    return NewDetector(std::move(opts));
  }

  static std::map<std::string, ToolStatus> byName(const std::vector<ToolStatus>& list) {
    std::map<std::string, ToolStatus> m;
    for (auto& s : list) m[s.Name] = s;
    return m;
  }

  Scratch scratch_;
};

const char* kReport =
    "[debug] Command-line config: ['--verbose', '--simulate']\n"
    "[debug] yt-dlp version stable@2025.11.12 from yt-dlp/yt-dlp\n"
    "[debug] JS runtimes: %s\n"
    "Usage: yt-dlp [OPTIONS] URL [URL...]\n\n"
    "yt-dlp: error: You must provide at least one URL.";

std::string report(const std::string& runtimes) {
  std::string r = kReport;
  return r.replace(r.find("%s"), 2, runtimes);
}

TEST_F(DetectorTest, YtDlpVersionsAndRuntimes) {
  struct Case {
    std::string name;
    std::string version;
    int vexit;
    std::string report;
    int rexit;
    std::string code;
    std::string wantVersion;
  } cases[] = {
      {"deno", "2025.11.12", 0, report("deno-2.0.6"), 2, "", "2025.11.12"},
      {"fourth part", "2025.11.12.1", 0, report("bun-1.2.3"), 2, "", "2025.11.12.1"},
      {"one day early", "2025.11.11", 0, report("deno-2.0.6"), 2, "toolchain.outdated", "2025.11.11"},
      {"month 13", "2025.13.01", 0, report("deno-2.0.6"), 2, "toolchain.version_unknown", ""},
      {"no version", "yt-dlp unknown", 0, "", 2, "toolchain.version_unknown", ""},
      {"version but exit 1", "2025.11.12", 1, "", 2, "toolchain.probe_failed", "2025.11.12"},
      {"old node only", "2025.11.12", 0, report("node-18.19.0 (unsupported)"), 2, "toolchain.js_runtime_missing",
       "2025.11.12"},
      {"none", "2025.11.12", 0, report("none"), 2, "toolchain.js_runtime_missing", "2025.11.12"},
      {"no runtimes line", "2025.11.12", 0, "[debug] Python 3.11.2\nUsage: yt-dlp", 2, "toolchain.runtime_unknown",
       "2025.11.12"},
      {"report exits 0", "2025.11.12", 0, report("deno-2.0.6"), 0, "toolchain.probe_failed", "2025.11.12"},
  };
  for (auto& c : cases) {
    std::string dir = "case-" + std::to_string(&c - cases);
    ytdlp(dir, c.version, c.vexit, c.report, c.rexit);
    auto statuses = detector({dir}).Status(Context::background(), true);
    ASSERT_TRUE(statuses.ok()) << c.name;
    ASSERT_EQ(statuses->size(), 3u);
    const ToolStatus& s = (*statuses)[0];
    EXPECT_EQ(s.Name, "yt-dlp");
    EXPECT_TRUE(s.Found) << c.name;
    EXPECT_EQ(s.Path, scratch_.file(dir + "/yt-dlp"));
    EXPECT_EQ(s.Code, c.code) << c.name;
    EXPECT_EQ(s.Hint, c.code) << c.name;
    EXPECT_EQ(s.OK, c.code.empty()) << c.name;
    EXPECT_EQ(s.Version, c.wantVersion) << c.name;
    EXPECT_EQ(s.Params.at("tool"), "yt-dlp");
    EXPECT_EQ(s.Params.count("install"), 1u);
    EXPECT_EQ(s.Params.count("minimum"), c.code == "toolchain.outdated" ? 1u : 0u) << c.name;
    if (c.code == "toolchain.outdated") {
      EXPECT_EQ(s.Params.at("minimum"), "2025.11.12");
    }
  }
  // The probe's arguments, in order; only versions that pass get the second run.
  std::string calls = testing::readAll(log());
  EXPECT_NE(calls.find("yt-dlp --ignore-config --no-plugin-dirs --version\n"), std::string::npos);
  EXPECT_NE(calls.find("yt-dlp --ignore-config --no-plugin-dirs --verbose --simulate --no-cache-dir\n"),
            std::string::npos);
}

// A whisper-cli that runs is ready only at a version speech recognition can drive; otherwise
// transcription would fail on it while the settings call it ready.
TEST_F(DetectorTest, WhisperVersionRule) {
  struct Case {
    std::string line;
    std::string code;
    std::string version;
  } cases[] = {
      {"whisper.cpp version: 1.9.5", "", "1.9.5"},
      {"whisper.cpp version: v1.10.0", "", "1.10.0"},
      {"whisper.cpp version: 1.9.5-rc1", "", "1.9.5-rc1"},
      {"whisper.cpp version: 1.9.3-dev", "toolchain.outdated", "1.9.3-dev"},
      {"whisper.cpp version: 1.8.10", "toolchain.outdated", "1.8.10"},
      {"whisper.cpp version: 2.0.0", "toolchain.unsupported", "2.0.0"},
      {"whisper.cpp version: 1.9.5rc", "toolchain.version_unknown", "1.9.5rc"},
  };
  for (auto& c : cases) {
    std::string dir = "w-" + std::to_string(&c - cases);
    tool(dir + "/whisper-cli", "echo " + shq(c.line) + " >&2");
    auto statuses = detector({dir}).Status(Context::background(), true);
    ASSERT_TRUE(statuses.ok());
    const ToolStatus s = byName(*statuses)["whisper"];
    EXPECT_EQ(s.Code, c.code) << c.line;
    EXPECT_EQ(s.OK, c.code.empty()) << c.line;
    EXPECT_EQ(s.Version, c.version) << c.line;
    const bool refused = c.code == "toolchain.outdated" || c.code == "toolchain.unsupported";
    EXPECT_EQ(s.Params.count("minimum") ? s.Params.at("minimum") : "", refused ? "1.9.5" : "") << c.line;
  }
}

TEST_F(DetectorTest, StatusesOfAllThreeTools) {
  ytdlp("bin", "2025.12.01", 0, report("deno-2.0.6"), 2);
  goodFFmpeg("bin");
  goodWhisper("bin");
  Detector d = detector({"bin"});
  auto statuses = d.Status(Context::background(), false);
  ASSERT_TRUE(statuses.ok());
  std::vector<std::string> names;
  for (auto& s : *statuses) {
    names.push_back(s.Name);
    EXPECT_TRUE(s.OK) << s.Name << " " << s.Code;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"yt-dlp", "ffmpeg", "whisper"}));
  EXPECT_EQ((*statuses)[1].Version, "6.0");
  EXPECT_EQ((*statuses)[2].Version, "1.9.5");
  EXPECT_EQ((*statuses)[2].Path, scratch_.file("bin/whisper-cli"));
  EXPECT_EQ(d.Environment(), (std::map<std::string, std::string>{{"PATH", scratch_.file("bin")}}));
}

TEST_F(DetectorTest, CachedStatusStartsNoProcess) {
  ytdlp("bin", "2025.12.01", 0, report("deno-2.0.6"), 2);
  goodFFmpeg("bin");
  goodWhisper("bin");
  Detector d = detector({"bin"});
  ASSERT_TRUE(d.Status(Context::background(), false).ok());
  EXPECT_EQ(calls(), 4);  // yt-dlp twice, ffmpeg, whisper
  auto cached = d.Status(Context::background(), false);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(calls(), 4);
  EXPECT_TRUE((*cached)[0].OK);
  ASSERT_TRUE(d.Status(Context::background(), true).ok());
  EXPECT_EQ(calls(), 8);

  // A copy bound to another registry starts with an empty cache.
  Detector other = d.WithProcessRegistry(nullptr);
  ASSERT_TRUE(other.Status(Context::background(), false).ok());
  EXPECT_EQ(calls(), 12);
}

TEST_F(DetectorTest, SearchOrderOverridesAndCommands) {
  goodFFmpeg("first");
  tool("second/ffmpeg", "echo 'ffmpeg version 1.0'");
  std::filesystem::create_directories(scratch_.file("first/whisper-cli"));  // a folder, not a file
  goodWhisper("second");
  auto m = byName(*detector({"first", "second"}).Status(Context::background(), true));
  EXPECT_EQ(m["ffmpeg"].Path, scratch_.file("first/ffmpeg"));
  EXPECT_EQ(m["ffmpeg"].Version, "6.0");
  EXPECT_EQ(m["whisper"].Path, scratch_.file("second/whisper-cli"));
  EXPECT_FALSE(m["yt-dlp"].Found);
  EXPECT_EQ(m["yt-dlp"].Code, "toolchain.missing");
  EXPECT_EQ(m["yt-dlp"].Path, "");

  ProbeOptions opts;
  opts.Overrides = {{"ffmpeg", scratch_.file("second/ffmpeg")}, {"whisper", scratch_.file("nowhere/whisper")},
                    {"yt-dlp", "relative/yt-dlp"}};
  m = byName(*detector({"first", "second"}, opts).Status(Context::background(), true));
  EXPECT_EQ(m["ffmpeg"].Version, "1.0");
  EXPECT_FALSE(m["whisper"].Found);
  EXPECT_EQ(m["whisper"].Path, scratch_.file("nowhere/whisper"));
  EXPECT_EQ(m["whisper"].Code, "toolchain.missing");
  EXPECT_EQ(m["yt-dlp"].Code, "invalid.argument");

  tool("second/my-ffmpeg.sh", "echo 'ffmpeg version 2.0'");
  ProbeOptions cmds;
  cmds.Commands = {{"ffmpeg", "my-ffmpeg.sh"}, {"whisper", "bin/whisper-cli"}, {"yt-dlp", ".."}};
  m = byName(*detector({"first", "second"}, cmds).Status(Context::background(), true));
  EXPECT_EQ(m["ffmpeg"].Version, "2.0");
  EXPECT_EQ(m["whisper"].Code, "invalid.argument");
  EXPECT_EQ(m["yt-dlp"].Code, "invalid.argument");

  ProbeOptions negative;
  negative.Timeout = -1ms;
  auto invalid = detector({"first", "second"}, negative).Status(Context::background(), true);
  ASSERT_TRUE(invalid.ok());
  for (auto& s : *invalid) EXPECT_EQ(s.Code, "invalid.argument") << s.Name;
}

// Debian's yt-dlp in /usr/bin comes before a current one in ~/.local/bin when that folder is not
// on PATH: the status says which copy it used and that a newer one is hidden behind it.
TEST_F(DetectorTest, ANewerCopyInALaterFolderIsReported) {
  ytdlp("old", "2023.03.04", 0, "", 2);
  ytdlp("new", "2025.12.01", 0, report("deno-2.0.6"), 2);
  ytdlp("newer-but-last", "2025.11.20", 0, report("deno-2.0.6"), 2);
  goodWhisper("old");
  tool("new/whisper-cli", "echo 'whisper.cpp version: v1.10.0' >&2");  // 10 > 9 as a number, not as text
  // Higher still, but a version speech recognition refuses: never the copy to recommend.
  tool("newer-but-last/whisper-cli", "echo 'whisper.cpp version: v2.0.0' >&2");
  goodFFmpeg("old");
  tool("new/ffmpeg", "echo 'ffmpeg version N-118000-gabc'");  // a git build: not comparable
  tool("newer-but-last/ffmpeg", "echo 'ffmpeg version 5.1.6-0+deb12u1'");  // older
  std::filesystem::create_directory_symlink(scratch_.file("new"), scratch_.file("same-as-new"));

  auto m = byName(*detector({"old", "new", "same-as-new", "newer-but-last"}).Status(Context::background(), true));
  EXPECT_EQ(m["yt-dlp"].Path, scratch_.file("old/yt-dlp"));
  EXPECT_EQ(m["yt-dlp"].Code, "toolchain.outdated");
  EXPECT_EQ(m["yt-dlp"].NewerPath, scratch_.file("new/yt-dlp"));
  EXPECT_EQ(m["yt-dlp"].NewerVersion, "2025.12.01");
  EXPECT_TRUE(m["whisper"].OK);
  EXPECT_EQ(m["whisper"].NewerPath, scratch_.file("new/whisper-cli"));
  EXPECT_EQ(m["whisper"].NewerVersion, "1.10.0");
  EXPECT_EQ(m["ffmpeg"].NewerPath, "");
  EXPECT_EQ(m["ffmpeg"].NewerVersion, "");
  // The later copies are asked only for their version, and a folder that is a link to an
  // earlier one is not searched twice.
  std::string calls = testing::readAll(log());
  EXPECT_EQ(calls.find(scratch_.file("same-as-new")), std::string::npos) << calls;
  EXPECT_EQ(calls.find(scratch_.file("new/yt-dlp") + " --ignore-config --no-plugin-dirs --verbose"), std::string::npos);

  // Nothing newer behind the copy in use: nothing to report.
  m = byName(*detector({"new", "old"}).Status(Context::background(), true));
  EXPECT_TRUE(m["yt-dlp"].OK);
  EXPECT_EQ(m["yt-dlp"].NewerPath, "");
  EXPECT_EQ(m["whisper"].NewerPath, "");
  m = byName(*detector({"old", "newer-but-last"}).Status(Context::background(), true));
  EXPECT_TRUE(m["whisper"].OK);
  EXPECT_EQ(m["whisper"].NewerPath, "") << m["whisper"].NewerVersion;
}

TEST_F(DetectorTest, ProbeFailures) {
  std::string plain = scratch_.file("bin/ffmpeg");
  std::filesystem::create_directories(scratch_.file("bin"));
  std::ofstream(plain) << "not runnable\n";  // no execute permission
  tool("bin/whisper-cli", "/usr/bin/head -c 200000 /dev/zero");  // the probe's PATH is the search folders
  ytdlp("bin", "2025.12.01", 0, report("deno-2.0.6"), 2);
  auto m = byName(*detector({"bin"}).Status(Context::background(), true));
  EXPECT_TRUE(m["ffmpeg"].Found);
  EXPECT_EQ(m["ffmpeg"].Code, "toolchain.not_executable");
  EXPECT_EQ(m["whisper"].Code, "toolchain.probe_failed");  // past the 128 KiB limit

}

// A busy machine: a check that runs out of time is run once more, and one that runs out twice
// says the tool is slow (never missing) and is not kept, so that the next status checks again.
// Which runs run out of time is the test's to say: a run it means to be slow gets a short limit
// and a tool that does not answer within it, one it means to answer gets all the time it needs.
TEST_F(DetectorTest, SlowAnswersAreRetriedAndNeverTakenAsMissing) {
  using std::chrono::milliseconds;
  // Too slow the first time only: the tool waits for a file the test writes once the first run
  // ran out of time.
  std::string answer = scratch_.file("answer");
  tool("once/ffmpeg", "while [ ! -e " + shq(answer) + " ]; do /usr/bin/sleep 0.05; done; echo 'ffmpeg version 6.0'");
  int runs = 0;
  ProbeOptions once;
  once.TEST_Timeout = [&]() -> milliseconds {
    if (runs++ == 0) return 100ms;
    std::ofstream(answer) << "\n";
    return std::chrono::minutes(10);
  };
  auto m = byName(*detector({"once"}, once).Status(Context::background(), true));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(m["ffmpeg"].OK) << m["ffmpeg"].Code;
  EXPECT_EQ(m["ffmpeg"].Version, "6.0");

  // Too slow both times.
  tool("slow/ffmpeg", "exec /usr/bin/sleep 30");
  std::atomic<bool> busy{true};
  ProbeOptions slow;
  slow.TEST_Timeout = [&]() -> milliseconds { return busy ? milliseconds(100) : std::chrono::minutes(10); };
  Detector d = detector({"slow"}, slow);
  m = byName(*d.Status(Context::background(), true));
  EXPECT_TRUE(m["ffmpeg"].Found);
  EXPECT_FALSE(m["ffmpeg"].OK);
  EXPECT_EQ(m["ffmpeg"].Code, SlowCode);
  EXPECT_EQ(m["ffmpeg"].Hint, SlowCode);
  // The machine is quick again: the next status, even from the cache, checks anew.
  busy = false;
  std::filesystem::remove(scratch_.file("slow/ffmpeg"));
  goodFFmpeg("slow");
  m = byName(*d.Status(Context::background(), false));
  EXPECT_TRUE(m["ffmpeg"].OK) << "a slow answer was kept in the cache: " << m["ffmpeg"].Code;
}

TEST_F(DetectorTest, TokenAndGate) {
  Detector never;
  auto refused = never.Status(Context::background(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is(refused.error(), platform::ErrInvalidArgument));

  // The probe of ffmpeg holds the gate until the test lets it answer.
  std::string started = scratch_.file("started");
  std::string answer = scratch_.file("answer");
  tool("bin/ffmpeg", "echo > " + shq(started) + "; while [ ! -e " + shq(answer) +
                         " ]; do /usr/bin/sleep 0.05; done; echo 'ffmpeg version 6.0'");
  ProbeOptions patient;
  patient.Timeout = std::chrono::minutes(10);
  Detector d = detector({"bin"}, patient);
  std::thread holder([&] { (void)d.Status(Context::background(), true); });
  while (!std::filesystem::exists(started)) std::this_thread::sleep_for(5ms);
  auto waited = d.Status(Context::background().withTimeout(50ms), false);
  std::ofstream(answer) << "\n";
  holder.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(is(waited.error(), ErrDeadlineExceeded));
  EXPECT_EQ(calls(), 1);  // only the holder's probe of ffmpeg ran

  // A token that ends during the probes keeps the cache as it was.
  std::filesystem::remove(answer);
  Detector fresh = detector({"bin"}, patient);
  auto cancelled = fresh.Status(Context::background().withTimeout(300ms), true);
  ASSERT_FALSE(cancelled.ok());
  std::ofstream(answer) << "\n";
  int before = calls();
  auto probed = fresh.Status(Context::background(), false);
  ASSERT_TRUE(probed.ok());
  EXPECT_GT(calls(), before);  // nothing was cached, so it probed
}

TEST(RealToolTest, FFmpegFromTheSystem) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  ProbeOptions opts;
  // Debian's ffmpeg alone: whatever else the machine has installed stays out of the probe.
  opts.SearchDirs = std::vector<std::string>{};
  opts.Overrides = {{std::string(ToolFFmpeg), "/usr/bin/ffmpeg"}};
  // A busy machine can take longer than the probe's own limit to start ffmpeg; that limit is
  // not what this test is about.
  opts.Timeout = std::chrono::minutes(10);
  auto statuses = NewDetector(opts).Status(Context::background(), true);
  ASSERT_TRUE(statuses.ok());
  const ToolStatus& ff = (*statuses)[1];
  EXPECT_TRUE(ff.OK) << ff.Code;
  EXPECT_FALSE(ff.Version.empty());
  EXPECT_EQ(ff.Path, "/usr/bin/ffmpeg");
}

}  // namespace
}  // namespace dovira::toolchain
