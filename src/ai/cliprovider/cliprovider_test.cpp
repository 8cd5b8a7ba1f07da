/*
 * Tests the provider from end to end with a shell script in place of the agent, and its parsing
 * steps with hand-made process results. The script writes what it was given into files beside
 * itself, and the tests compare these with what codexArgs, modelCatalog and the run folder should
 * produce. The fixture points HOME and TMPDIR into a scratch folder and restores them afterwards.
 * These variables belong to the whole process, so the fixture's tests must not run side by side in
 * one process.
 */
#include "ai/cliprovider/cliprovider.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "toolchain/test_util.h"

namespace dovira::cliprovider {
namespace {

using toolchain::testing::readAll;
using toolchain::testing::Scratch;

// An error without a provider reason is shown as its full text in angle brackets, so a failed
// comparison tells what really came back.
std::string reason(const dovira::Error& e) { return reasonOf(e).empty() ? "<" + e.text() + ">" : reasonOf(e); }

// The stream is a temporary and closes at the end of its statement, so the bytes are written
// before an agent starts to read them.
void put(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The script ends each argument with NUL because the instructions may contain newlines. "a", NUL,
// "b", NUL gives two entries; the last NUL adds no empty one.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A fake agent in a folder of its own: answers "--version" from the file "version"; otherwise
// logs its arguments, folder, standard input, environment, folder modes, links and catalogue
// beside itself, then prints "stream" and "stderr" and exits with "exit" (0 when absent).
const char* kFakeAgent = R"(d=$(dirname "$0")
if [ "$1" = "--version" ]; then cat "$d/version"; exit 0; fi
for a in "$@"; do printf '%s\0' "$a"; done > "$d/argv"
pwd > "$d/cwd"
cat > "$d/stdin"
env > "$d/env"
stat -c '%a' .. . "$CODEX_HOME" model-catalog.json > "$d/modes"
readlink "$CODEX_HOME/auth.json" "$CODEX_HOME/auth.lock" > "$d/links"
cp model-catalog.json "$d/catalog"
[ -f "$d/run" ] && . "$d/run"
[ -f "$d/stream" ] && cat "$d/stream"
[ -f "$d/stderr" ] && cat "$d/stderr" >&2
[ -f "$d/exit" ] && exit $(cat "$d/exit")
exit 0)";

// Gives each test its own home and temporary folder, and a runner that starts real processes.
// Every scenario gets a folder for its script, since the script keeps its inputs and logs there.
class CodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = scratch.file("home");
    tmp = scratch.file("tmp");
    std::filesystem::create_directories(home + "/.codex");
    std::filesystem::create_directories(tmp);
    // The old values must be recorded before the first setenv below, or TearDown would restore the
    // test's own values.
    saved("HOME");
    saved("CODEX_HOME");
    saved("TMPDIR");
    setenv("HOME", home.c_str(), 1);
    // Makes hostAuthHome fall back to HOME, so the sign-in files are looked for in the scratch
    // home and not in the developer's own.
    unsetenv("CODEX_HOME");
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  // GoogleTest also calls this after a failed ASSERT, so a broken test does not pass its
  // environment on to the next one.
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  void saved(const std::string& name) {
    const char* v = getenv(name.c_str());
    // Copies the text, because a later setenv may invalidate the pointer from getenv. An empty
    // optional records that the variable was not set, which is different from set to nothing.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  // A fake agent in bin/<scenario>/codex, reporting `version`.
  std::string agent(const std::string& scenario, const std::string& version = "codex-cli 0.167.1") {
    std::string p = scratch.script("bin/" + scenario + "/codex", kFakeAgent);
    // The newline is what a real program would print; both version checks trim it.
    put(dirOf(p) + "/version", version + "\n");
    return p;
  }
  static std::string dirOf(const std::string& p) { return std::filesystem::path(p).parent_path().string(); }
  std::shared_ptr<Provider> provider(const std::string& path, std::string_view model = "",
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    // Runs that are not about the time limit get ten minutes: a loaded machine can take longer
    // than the default minute to run a few scripts.
    if (timeout.count() == 0) timeout = std::chrono::minutes(10);
    // The limit 0 selects the default of 1 MiB, which the output test below relies on.
    auto p = New("codex", path, model, timeout, 0, runner);
    EXPECT_TRUE(p) << p.error().text();
    return *p;
  }
  // The prefix must stay the same as in RunFolder::make, otherwise this finds nothing and the
  // clean-up checks pass without meaning. TMPDIR is the scratch folder, so folders of other
  // processes are not seen.
  bool runFoldersLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      if (e.path().filename().string().starts_with("dovira-ai-cli-")) return true;
    }
    return false;
  }

  Scratch scratch;
  std::string home, tmp;
  // The real runner, but the agent's version check may take ten minutes: a loaded machine can
  // take longer than its usual limit to start a script, and no test here is about that limit.
  class PatientRunner final : public toolchain::Executor {
   public:
    toolchain::Result Run(const Context& ctx, const toolchain::Request& req) const override {
      // The request is const, so the longer limit goes into a copy.
      toolchain::Request r = req;
      // The probe is recognised only by its limit of five seconds. A test that gave its provider
      // exactly that timeout would have its prompt run extended as well.
      if (r.Timeout == ProbeTimeout) r.Timeout = std::chrono::minutes(10);
      return real_.Run(ctx, r);
    }

   private:
    toolchain::Runner real_;
  };
  std::shared_ptr<const toolchain::Executor> runner = std::make_shared<PatientRunner>();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Follows one successful run and then checks each thing the agent could see: folder, arguments,
// input, modes, links, catalogue and environment.
TEST_F(CodexTest, RunsTheAgentLockedDownInAPrivateFolder) {
  // The content is compared again at the end, to show that removing the run folder removed the
  // link and not the file behind it.
  put(home + "/.codex/auth.json", "{\"token\":\"user's own\"}");
  std::string exe = agent("ok");
  std::string d = dirOf(exe);
  put(d + "/stream",
      "{\"type\":\"thread.started\"}\n{\"type\":\"turn.started\"}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"A\"}}\n"
      "{\"type\":\"turn.completed\"}\n");
  // Set in this process only while the agent runs. Its absence from the logged environment shows
  // that the child gets only what the provider lists.
  setenv("DOVIRA_LEAK_CHECK", "1", 1);
  auto p = provider(exe, "m-2");
  // The quote, the newline and DEL each need a different escape in the developer instructions.
  auto r = p->Complete(Context::background(), {"Explain \"this\"\nplease\x7f", "the <data>"});
  unsetenv("DOVIRA_LEAK_CHECK");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "A");

  std::string cwd = readAll(d + "/cwd");
  // Drops the newline that pwd prints.
  cwd.pop_back();
  // The run folder is resolved with realpath, so the expected prefix has to be canonical too.
  ASSERT_TRUE(cwd.starts_with(std::filesystem::canonical(tmp).string() + "/dovira-ai-cli-")) << cwd;
  ASSERT_TRUE(cwd.ends_with("/work"));
  std::string run = dirOf(cwd);

  // The folder name is random, so the expected arguments are built from the folder that the agent
  // reported.
  std::vector<std::string> want = codexArgs(cwd, "m-2", "Explain \"this\"\nplease\x7f");
  EXPECT_EQ(splitNul(readAll(d + "/argv")), want);
  // 12 fixed arguments, 13 overrides and 30 features of two arguments each, and the closing "-":
  // 12 + 26 + 60 + 1 = 99.
  ASSERT_EQ(want.size(), 12u + 2 * 13 + 2 * 30 + 1);
  EXPECT_EQ(want[11], "--model=m-2");
  // Override number 11, counted from 0: its "-c" is at 12 + 22 = 34 and its value at 35.
  EXPECT_EQ(want[12 + 2 * 11 + 1], "model_catalog_json=\"" + cwd + "/model-catalog.json\"");
  EXPECT_EQ(want[12 + 2 * 12 + 1], "developer_instructions=\"Explain \\\"this\\\"\\nplease\\u007f\"");
  // The features begin right after the 13 overrides, so the first "-c" is at 38 and its value at
  // 39.
  EXPECT_EQ(want[12 + 2 * 13 + 1], "features.shell_tool=false");
  EXPECT_EQ(want.back(), "-");
  EXPECT_EQ(readAll(d + "/stdin"), "the <data>");
  // In the order of the script's stat call: the run folder, the work folder, the agent home and
  // the catalogue file.
  EXPECT_EQ(readAll(d + "/modes"), "700\n700\n700\n600\n");
  // No auth.lock was ever created in this home; the link to it is made all the same.
  EXPECT_EQ(readAll(d + "/links"), home + "/.codex/auth.json\n" + home + "/.codex/auth.lock\n");
  // Compared as a whole text, so a changed, added or moved key is noticed.
  EXPECT_EQ(readAll(d + "/catalog"),
            R"({"models":[{"apply_patch_tool_type":null,"default_verbosity":null,"description":null,)"
            R"("display_name":"m-2","experimental_supported_tools":[],"model_messages":{"instructions_template":)"
            R"("Answer a single text request using the supplied developer instructions."},"priority":1,)"
            R"("shell_type":"disabled","slug":"m-2","support_verbosity":false,"supported_in_api":true,)"
            R"("supported_reasoning_levels":[],"tool_mode":"direct","truncation_policy":{"limit":10000,)"
            R"("mode":"bytes"},"visibility":"list"}]})");
  std::string env = readAll(d + "/env");
  // The folder of the agent comes first, then the fixed system folders; nothing of the caller's
  // own PATH is left.
  EXPECT_NE(env.find("PATH=" + d + ":/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("CODEX_HOME=" + run + "/codex-home\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("DOVIRA_LEAK_CHECK"), std::string::npos);

  EXPECT_FALSE(std::filesystem::exists(run));
  EXPECT_FALSE(runFoldersLeft());
  EXPECT_EQ(readAll(home + "/.codex/auth.json"), "{\"token\":\"user's own\"}");
}

// Covers what run does before the prompt: the version must match, then the sign-in file is
// examined.
TEST_F(CodexTest, VersionAndSignInChecksComeFirst) {
  for (std::string line : {"codex-cli 0.167.2", "codex-cli 0.167.1 beta", "something else"}) {
    // The lengths 17, 22 and 14 differ, so each version line gets a folder of its own.
    std::string exe = agent("v" + std::to_string(line.size()), line);
    auto r = provider(exe)->Complete(Context::background(), {"s", "d"});
    ASSERT_FALSE(r);
    EXPECT_EQ(reason(r.error()), "unsupported_version") << line;
    // The script writes argv only when it is called without "--version", so a missing file proves
    // that the second run never started.
    EXPECT_FALSE(std::filesystem::exists(dirOf(exe) + "/argv")) << "the prompt reached " << line;
  }

  // No sign-in file: the run goes on without links; a folder in its place is refused.
  std::string exe = agent("nolink");
  // The last line has no newline and no start events come first; the parser needs neither.
  put(dirOf(exe) + "/stream",
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"B\"}}\n{\"type\":\"turn.completed\"}");
  auto r = provider(exe)->Complete(Context::background(), {"s", "d"});
  ASSERT_TRUE(r) << r.error().text();
  // readlink prints nothing for a missing link, so an empty log means that neither link was made.
  EXPECT_EQ(readAll(dirOf(exe) + "/links"), "");
  // A folder passes stat but is no regular file, which run refuses as "io" before it starts the
  // agent with the prompt.
  std::filesystem::create_directories(home + "/.codex/auth.json");
  r = provider(exe)->Complete(Context::background(), {"s", "d"});
  ASSERT_FALSE(r);
  EXPECT_EQ(reason(r.error()), "io");
  EXPECT_FALSE(runFoldersLeft());

  // A program that cannot start is "missing".
  std::string broken = scratch.file("bin/broken/codex");
  put(broken, "not a program");
  // Without the execute permission the version probe already fails to start, and runError turns
  // that into "missing".
  chmod(broken.c_str(), 0644);
  EXPECT_EQ(reason(provider(broken)->Complete(Context::background(), {"s", "d"}).error()), "missing");
}

TEST_F(CodexTest, HungAgentIsKilledWithItsGroupAndOutputIsCapped) {
  std::string exe = agent("hung");
  std::string d = dirOf(exe);
  // TERM is ignored by the shells, and ignored signals stay ignored across exec, so the sleeps
  // ignore it too. A polite stop alone therefore cannot end this agent, and the sleeps far outlast
  // the limit used below.
  put(d + "/run", "(trap '' TERM; echo $$ > \"" + d + "/grandchild\"; exec sleep 300) &\n"
                  "trap '' TERM\nwhile [ ! -s \"" + d + "/grandchild\" ]; do sleep 0.01; done\nsleep 300\n");
  // The agent never answers, so its time limit certainly ends the run.
  auto r = provider(exe, "", std::chrono::milliseconds(1500))->Complete(Context::background(), {"s", "d"});
  ASSERT_FALSE(r);
  EXPECT_EQ(reason(r.error()), "timeout");
  // The reason is for display; the cause is what callers test, so both are checked.
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
  EXPECT_FALSE(runFoldersLeft());
  // Its whole group goes with it: ended only once the grandchild certainly exists (on a busy
  // machine the limit above may pass before the agent got that far).
  std::filesystem::remove(d + "/grandchild");
  Context caller = Context::background().withCancel();
  pid_t grandchild = -1;
  // Cancels from a second thread because Complete blocks this one. The pid is read here only after
  // join, so the two threads do not touch it at the same time.
  std::thread ender([&] {
    grandchild = toolchain::testing::readPid(d + "/grandchild");
    caller.cancel();
  });
  // This provider has the ten-minute limit, so it is the cancellation that ends the run and not
  // the deadline.
  r = provider(exe)->Complete(caller, {"s", "d"});
  ender.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(reason(r.error()), "cancelled");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(toolchain::testing::waitGone(grandchild));
  EXPECT_FALSE(runFoldersLeft());

  std::string big = agent("big");
  // One byte more than the default limit of 1048576. The exit ends the whole script, because the
  // file is sourced and not run as a child.
  put(dirOf(big) + "/run", "head -c 1048577 /dev/zero\nexit 0\n");
  r = provider(big)->Complete(Context::background(), {"s", "d"});
  ASSERT_FALSE(r);
  EXPECT_EQ(reason(r.error()), "output_limit");

  // The context has ended before the call, so the agent is not started; had it run, this one would
  // have given "output_limit".
  Context ended = Context::background().withCancel();
  ended.cancel();
  EXPECT_EQ(reason(provider(big)->Complete(ended, {"s", "d"}).error()), "cancelled");
}

// The kind is written as text, so it must equal the toolchain's constant for an exited process.
// runError depends on that; parseCodex does not look at the kind.
toolchain::Result exited(int code, std::string out, std::string err = "") {
  toolchain::Result r;
  r.Kind = "exited";
  r.ExitCode = code;
  r.Stdout = std::move(out);
  r.Stderr = std::move(err);
  return r;
}

TEST(CodexParse, EventStreams) {
  const std::string started = "{\"type\":\"thread.started\"}\n{\"type\":\"turn.started\"}\n";
  // The text goes into the JSON as it is, so it must not contain quotes or backslashes.
  auto msg = [](const std::string& t) {
    return "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"" + t + "\"}}\n";
  };
  const std::string done = "{\"type\":\"turn.completed\",\"usage\":{}}\n";
  struct Case {
    std::string name;
    toolchain::Result r;
    std::string want;  // the answer, or "!reason"
  };
  // Several rows fix an order of precedence. "turn failed" exits with 0 and is followed by a
  // finished turn, yet it fails, because that event returns at once. "not logged in first" also
  // contains "401" and "unauthorized", but the sign-in group is searched earlier. "two turns" and
  // "no turn" both miss the count of exactly one.
  std::vector<Case> cases = {
      {"one message", exited(0, started + msg("A") + done), "A"},
      {"last message wins", exited(0, started + msg("A") + msg("B") + done), "B"},
      {"reasoning ignored",
       exited(0, started + "{\"type\":\"item.started\",\"item\":{\"type\":\"reasoning\"}}\n" + msg(" C ") + done), " C "},
      {"a command run", exited(0, started + "{\"type\":\"item.started\",\"item\":{\"type\":\"command_execution\"}}\n" + msg("A") + done),
       "!unexpected_tool"},
      {"two turns", exited(0, started + msg("A") + done + done), "!bad_response"},
      {"no turn", exited(0, started + msg("A")), "!bad_response"},
      {"blank answer", exited(0, started + msg("  ") + done), "!bad_response"},
      {"plain text", exited(0, "hello\n"), "!bad_response"},
      {"plain text, network", exited(0, "hello\n", "Connection refused (os error 111)"), "!network"},
      {"usage limit event", exited(1, started + "{\"type\":\"error\",\"message\":\"You hit your usage limit\"}\n"), "!rate_limited"},
      {"401 on stderr", exited(1, started, "HTTP 401"), "!auth"},
      {"not logged in first", exited(1, "", "401 Unauthorized: Not Logged In"), "!not_logged_in"},
      {"exit without clues", exited(2, started), "!exit"},
      {"turn failed",
       exited(0, started + "{\"type\":\"turn.failed\",\"error\":{\"message\":\"quota exceeded\"}}\n" + done), "!rate_limited"},
      {"empty type", exited(0, "{\"type\":\"\"}\n"), "!bad_response"},
      {"empty output", exited(0, ""), "!bad_response"},
  };
  for (const auto& c : cases) {
    auto r = parseCodex(c.r);
    // The "!" marks an expected failure, so an expected answer in this table cannot begin with it.
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ("!" + reason(r.error()), c.want) << c.name;
      // Also checks that the error text holds the reason and nothing of the agent's output.
      EXPECT_EQ(r.error().text(), "ai.cli: " + c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(CodexParse, DiagnosticsRunErrorsAndTomlStrings) {
  struct Case {
    std::string text, want;
  };
  // The third row contains phrases of two groups and shows that the earlier one wins. The
  // upper-case row shows that the search ignores case.
  for (const Case& c : std::vector<Case>{{"LOGIN REQUIRED", "not_logged_in"},
                                        {"missing bearer or basic authentication in header", "not_logged_in"},
                                        {"credit balance too low; authentication fine", "rate_limited"},
                                        {"Invalid API key", "auth"},
                                        {"status 403", "auth"},
                                        {"error sending request for url", "network"},
                                        {"failed to connect", "network"},
                                        {"something odd", "fallback"}}) {
    EXPECT_EQ(reason(diagnosticIssue(c.text, "fallback")), c.want) << c.text;
  }
  struct Kind {
    std::string kind, want;
  };
  // The last two kinds have no branch of their own in runError and reach its closing "io".
  for (const Kind& k : std::vector<Kind>{{"cancelled", "cancelled"},
                                        {"timed_out", "timeout"},
                                        {"output_limit", "output_limit"},
                                        {"start_failed", "missing"},
                                        {"registry_failed", "registry_io"},
                                        {"io_failed", "io"},
                                        {"callback_failed", "io"}}) {
    toolchain::Result r;
    r.Kind = k.kind;
    EXPECT_EQ(reason(runError(r)), k.want);
  }
  toolchain::Result cancelled;
  cancelled.Kind = "cancelled";
  EXPECT_TRUE(is(runError(cancelled), ErrCanceled));
  // An exit code of 3 is still a normal end for runError; judging the code is left to its callers.
  EXPECT_FALSE(runError(exited(3, "")));

  EXPECT_EQ(tomlString("plain"), "\"plain\"");
  EXPECT_EQ(tomlString("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u0001\"");
  // Two sources of escapes: DEL is replaced by tomlString itself, while "<" is already escaped by
  // the JSON writer.
  EXPECT_EQ(tomlString("del\x7f<"), "\"del\\u007f\\u003c\"");
  // Bytes of a UTF-8 character pass through unchanged.
  EXPECT_EQ(tomlString("h\xc3\xa9"), "\"h\xc3\xa9\"");

  EXPECT_EQ(versionOf("  codex-cli 0.167.1\n"), "0.167.1");
  EXPECT_EQ(versionOf("codex-cli 1.2.3 extra"), std::nullopt);
  EXPECT_EQ(versionOf("codex-cli 1.2"), std::nullopt);
}

TEST_F(CodexTest, NewChecksItsConfiguration) {
  std::string exe = agent("cfg");
  // The smallest allowed limit is accepted; the first refusal below is one byte less.
  EXPECT_TRUE(New("codex", exe, "", std::chrono::milliseconds(0), MinLimit, runner));
  auto refused = [&](std::string_view kind, std::string_view path, std::string_view model, int64_t ms, int64_t limit) {
    auto p = New(kind, path, model, std::chrono::milliseconds(ms), limit, runner);
    // Needs the exact reason, so a refusal of another kind does not count.
    return !p && reason(p.error()) == "invalid_config";
  };
  EXPECT_TRUE(refused("codex", exe, "", 0, MinLimit - 1));
  EXPECT_TRUE(refused("claude", exe, "", 0, 0));
  EXPECT_TRUE(refused("codex", "bin/codex", "", 0, 0));
  // The length 11 is given because the text would otherwise end at the NUL and become "/bin/co",
  // which is an acceptable path.
  EXPECT_TRUE(refused("codex", std::string("/bin/co\0dex", 11), "", 0, 0));
  EXPECT_TRUE(refused("codex", exe, "", -1, 0));
  EXPECT_TRUE(refused("codex", exe, "", 0, -1));
  // A relative agent home makes hostAuthHome fail, and New reports that as a configuration error.
  setenv("CODEX_HOME", "relative/home", 1);
  EXPECT_TRUE(refused("codex", exe, "", 0, 0));
  setenv("CODEX_HOME", (home + "/other//").c_str(), 1);
  auto p = New("codex", exe, "", std::chrono::milliseconds(0), 0, runner);
  ASSERT_TRUE(p);
  // The environment keeps the value as it was set, while hostAuthHome returns it cleaned, without
  // the slashes at the end.
  EXPECT_EQ((*p)->env().at("CODEX_HOME"), home + "/other//");
  EXPECT_EQ(*hostAuthHome(), home + "/other");
  EXPECT_EQ((*p)->ID(), "codex-cli:gpt-6.1-sol");
}

TEST_F(CodexTest, LocateTakesTheFirstCandidate) {
  std::string old = agent("old", "codex-cli 0.160.0");
  std::string good = agent("good");
  // The right number with extra text: versionOf matches the whole line, so this is no version at
  // all.
  std::string chatty = agent("chatty", "codex-cli 0.167.1 (build 7)");
  // A relative folder is never searched, even when it holds an agent.
  auto cwd = std::filesystem::current_path();
  // Makes "bin/good" an existing agent seen from here; otherwise skipping it would prove nothing.
  // Only EXPECT is used until the folder is restored, because a failed ASSERT would return before
  // that.
  std::filesystem::current_path(scratch.path());
  auto [loc, err] = Locate(Context::background(), "codex", {"bin/good", dirOf(old), dirOf(good)}, runner);
  EXPECT_FALSE(err) << err.text();
  // The old agent decides although a supported one follows. Being unsupported is reported in the
  // location and is not an error.
  EXPECT_EQ(loc, (Location{old, "0.160.0", false}));

  // A folder without an agent is passed over, and the search goes on.
  std::tie(loc, err) = Locate(Context::background(), "codex", {scratch.file("none"), dirOf(good)}, runner);
  EXPECT_FALSE(err);
  EXPECT_EQ(loc, (Location{good, "0.167.1", true}));

  std::tie(loc, err) = Locate(Context::background(), "codex", {dirOf(chatty)}, runner);
  EXPECT_EQ(reason(err), "bad_response");
  // The path is filled in despite the error, so a caller can say which program gave the odd
  // answer.
  EXPECT_EQ(loc.Path, chatty);

  // A list that is not empty replaces the default search, so an agent installed on this machine
  // cannot be found here.
  std::tie(loc, err) = Locate(Context::background(), "codex", {scratch.file("none")}, runner);
  EXPECT_EQ(reason(err), "missing");
  EXPECT_EQ(reason(Locate(Context::background(), "claude", {}, runner).second), "invalid_config");

  // Without folders: PATH first.
  const char* savedPath = getenv("PATH");
  std::string keep = savedPath ? savedPath : "";
  // The relative entry comes first and must be skipped in PATH too. The fixture does not save
  // PATH, so this test restores it itself from the copy in keep.
  setenv("PATH", ("bin/good:" + dirOf(good) + ":" + keep).c_str(), 1);
  std::tie(loc, err) = Locate(Context::background(), "codex", {}, runner);
  setenv("PATH", keep.c_str(), 1);
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(err);
  EXPECT_EQ(loc.Path, good);
}

}  // namespace
}  // namespace dovira::cliprovider
