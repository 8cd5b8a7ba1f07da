/*
 * Runs the AI runtime against fakes at its edges: an in-process HTTP server for the API providers,
 * shell scripts for the Codex agent and a memory store for the keys. The fixture opens a `Runtime`
 * on a fresh folder, `configure` saves AI settings into it, and `explain` takes a request through
 * the current state, its engine and the error mapping, so that tests compare public codes. The
 * server's request count shows whether an answer needed a call. Where a settings change or `Close`
 * meets running work, a hanging reply or marker files fix the order of events.
 */
#include "service/ai_runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "ai/apiprovider/fake_server.h"
#include "apperr/apperr.h"
#include "locales/locales.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "service/settings_service.h"
#include "store/aicache.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;
using apiprovider::testing::FakeServer;

// The model's own text, a complete explanation with three empty lists. HTTP tests wrap it in a
// reply envelope and the agent script prints it inside an event.
const std::string kAnswer = R"({"summary":"Listen for the ending.","mistakes":[],"vocabulary":[],"grammar":[]})";

// Only the sentence varies between calls. A new sentence makes a different request, so an answer
// cached for an earlier one cannot hide what the provider does now.
ai::Request request(std::string sentence = "She walked home.") {
  ai::Request r;
  r.SegmentText = std::move(sentence);
  r.UserInput = "She walk home.";
  r.Mistakes = {{"substitution", 1, "walked", "walk"}};
  return r;
}

// Gives an empty string when the error carries no `apperr::Error`, so a missing public error shows
// up as a text mismatch instead of a null dereference.
std::string messageOf(const Error& e) {
  auto* a = as<apperr::Error>(e);
  return a ? a->Message : "";
}

// Owns everything that must outlive one runtime: the folder and the key store stay while a test
// closes `rt` and calls `open` again, so the reopened runtime sees the same settings file and
// keys.
class AIRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = freshDir("ai-runtime");
    open();
  }
  // Called by `SetUp` and again by tests that reopen. It reads `root`, `secrets` and `checkLimit`
  // at that moment, so change them first. A failed assertion returns from this function only.
  void open() {
    RuntimeOptions o;
    o.root = root;
    o.secretBackend = secrets;
    // The agents here are scripts: a busy machine can take longer than a check's usual limit to
    // start one.
    o.detector = [limit = checkLimit] {
      toolchain::ProbeOptions p;
      p.SearchDirs = std::vector<std::string>{};
      // `limit` was copied when `open` ran; a later change of `checkLimit` does not reach a
      // runtime that is already open.
      p.TEST_Timeout = [limit] { return limit; };
      return toolchain::NewDetector(p);
    };
    auto r = OpenRuntime(o);
    ASSERT_TRUE(r) << r.error().text();
    rt = *r;
  }
  std::chrono::milliseconds checkLimit = std::chrono::minutes(10);
  // A test may have closed the runtime already, or `open` may have failed and left `rt` null. The
  // runtime goes before its folder is removed.
  void TearDown() override {
    if (rt) (void)rt->Close();
    rt.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Starts from the saved settings and replaces the five AI fields, then saves through the
  // settings service, which refuses an HTTP provider without a model; hence the default "m-1".
  void configure(const std::string& provider, const std::string& base, const std::string& model = "m-1",
                 const std::string& codexPath = "", bool legacy = false) {
    auto c = rt->settings().Get();
    c.aiProvider = provider;
    c.aiBaseURL = base;
    c.aiModel = model;
    c.aiCodexPath = codexPath;
    c.aiLegacyMaxTokens = legacy;
    ASSERT_FALSE(settingsUpdate(*rt, c));
  }
  // Follows the same path as `aiExplain`, without reading an attempt from the store. Some tests
  // run it on a second thread while the main one changes settings or closes the runtime.
  Result<ai::Explanation> explain(const ai::Request& req = request()) {
    auto state = currentAI(*rt);
    if (!state) return mapAIError(state.error(), rt->settings().Get().aiProvider);
    auto e = (*state)->explainer->Explain(rt->context(), req);
    if (!e) return mapAIError(e.error(), rt->settings().Get().aiProvider);
    return e;
  }

  std::string root;
  std::shared_ptr<credentials::MemoryStore> secrets = std::make_shared<credentials::MemoryStore>();
  std::shared_ptr<Runtime> rt;
};

TEST_F(AIRuntimeTest, StateIsReusedUntilAnAISettingChanges) {
  FakeServer srv;
  configure("openai-compatible", srv.base());
  auto a = currentAI(*rt);
  ASSERT_TRUE(a) << a.error().text();
  auto b = currentAI(*rt);
  ASSERT_TRUE(b);
  // Same address means the same state, not merely an equal one.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->providerID, "openai-compatible:" + srv.base() + ":m-1");

  configure("openai-compatible", srv.base(), "m-1", "", true);
  auto c = currentAI(*rt);
  ASSERT_TRUE(c);
  // `a` still holds the old state, so its address cannot have been reused and the comparison is
  // sound.
  EXPECT_NE(a->get(), c->get());

  configure("codex-cli", "", "");
  auto f = currentAI(*rt);
  ASSERT_TRUE(f);
  // The model setting is empty here, yet the identifier names a model: the agent provider fills in
  // a default.
  EXPECT_EQ((*f)->providerID, "codex-cli:gpt-6.1-sol");

  configure("", "", "");
  EXPECT_EQ(codeOf(explain().error()), "ai.not_configured");
  EXPECT_EQ(srv.count(), 0u);
}

TEST_F(AIRuntimeTest, HTTPProviderWithoutAModelIsNoProvider) {
  FakeServer srv;
  // The key is stored first, so the missing model is the only reason left for "ai.not_configured".
  ASSERT_FALSE(rt->secrets().Set("ai.anthropic", "k"));
  configure("anthropic", srv.base(), "model-to-drop");
  // Only a hand-edited settings file gets here: the settings service refuses it.
  ASSERT_FALSE(rt->Close());
  rt.reset();
  std::string doc;
  {
    std::ifstream in(root + "/config.json");
    doc.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The unusual model name can be found by plain text search. Erasing just its letters leaves an
  // empty JSON string, so the document still parses.
  auto at = doc.find("model-to-drop");
  ASSERT_NE(at, std::string::npos);
  doc.erase(at, std::string("model-to-drop").size());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // `open` reads it.
  std::ofstream(root + "/config.json") << doc;
  open();
  ASSERT_EQ(rt->settings().Get().aiModel, "");

  auto d = currentAI(*rt);
  ASSERT_TRUE(d);
  // A missing model is not a build failure: `currentAI` succeeds with a null provider, and the
  // engine reports it when asked.
  EXPECT_EQ((*d)->provider, nullptr);
  auto e = explain();
  ASSERT_FALSE(e);
  EXPECT_EQ(codeOf(e.error()), "ai.not_configured");
  EXPECT_EQ(srv.count(), 0u);
}

TEST_F(AIRuntimeTest, ExplainsThroughTheHTTPProviderAndServesTheCacheAfterwards) {
  FakeServer srv;
  srv.reply(200, apiprovider::testing::openAIReply(kAnswer));
  configure("openai-compatible", srv.base());
  // Taken before the key is stored and compared afterwards: keys are not part of the AI settings,
  // so storing one must not rebuild the state.
  auto state = currentAI(*rt);
  ASSERT_TRUE(state);

  // No key: refused before any request; storing one makes the same state work.
  auto e = explain();
  ASSERT_FALSE(e);
  EXPECT_EQ(codeOf(e.error()), "ai.not_configured");
  EXPECT_EQ(srv.count(), 0u);

  ASSERT_FALSE(rt->secrets().Set("ai.openai-compatible", "sk-test"));
  e = explain();
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Summary, "Listen for the ending.");
  EXPECT_EQ(srv.count(), 1u);
  EXPECT_EQ(currentAI(*rt)->get(), state->get());

  auto again = explain();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *e);
  EXPECT_EQ(srv.count(), 1u) << "the second answer comes from the cache";
}

TEST_F(AIRuntimeTest, ProviderFailuresBecomePublicCodes) {
  FakeServer srv;
  ASSERT_FALSE(rt->secrets().Set("ai.anthropic", "k"));
  ASSERT_FALSE(rt->secrets().Set("ai.openai-compatible", "k"));
  srv.reply(401, "{}");
  configure("anthropic", srv.base());
  auto e = explain(request("one"));
  ASSERT_FALSE(e);
  EXPECT_EQ(codeOf(e.error()), "ai.auth");
  EXPECT_EQ(messageOf(e.error()), locales::ErrorAiAuthAnthropic());
  // The server still answers 401; only the provider setting differs, and with it the text of
  // "ai.auth".
  configure("openai-compatible", srv.base());
  e = explain(request("two"));
  ASSERT_FALSE(e);
  EXPECT_EQ(codeOf(e.error()), "ai.auth");
  EXPECT_EQ(messageOf(e.error()), locales::ErrorAiAuth());

  struct Case {
    int status;
    std::string body, want;
  };
  for (const Case& c : std::vector<Case>{{429, "{}", "ai.rate_limited"},
                                        {500, "{}", "ai.failed"},
                                        {302, "{}", "ai.failed"},
                                        {200, apiprovider::testing::openAIReply("x", "length"), "ai.truncated"},
                                        {200, apiprovider::testing::openAIReply("x", "content_filter"), "ai.refused"},
                                        {200, apiprovider::testing::openAIReply("not json"), "ai.invalid_output"}}) {
    srv.reply(c.status, c.body);
    // The status is part of the sentence because two cases expect the same code: "case
    // ai.failed500" and "case ai.failed302" stay different requests.
    e = explain(request("case " + c.want + std::to_string(c.status)));
    ASSERT_FALSE(e) << c.want;
    EXPECT_EQ(codeOf(e.error()), c.want) << c.status;
  }
}

// Checks the mapping without a runtime. Wrapping must not hide the cause: an "ai.failed" error
// around "not_logged_in" becomes "ai.not_logged_in", while kinds without a public code of their
// own, such as "output_limit", end as "ai.failed".
TEST(AIErrorMapping, Table) {
  struct Case {
    Error err;
    std::string want;
  };
  std::vector<Case> cases = {
      {ErrDeadlineExceeded, "ai.timeout"},
      {apiprovider::fail("timeout"), "ai.timeout"},
      {cliprovider::fail("timeout", ErrDeadlineExceeded), "ai.timeout"},
      {wrap(apiprovider::fail("timeout"), "explain"), "ai.timeout"},
      {Error(std::make_shared<ai::Error>("ai.invalid_output", "schema")), "ai.invalid_output"},
      {Error(std::make_shared<ai::Error>("ai.failed", "provider", cliprovider::fail("not_logged_in"))), "ai.not_logged_in"},
      {cliprovider::fail("missing"), "ai.cli_missing"},
      {cliprovider::fail("unsupported_version"), "ai.cli_unsupported_version"},
      {apiprovider::fail("network"), "ai.network"},
      {cliprovider::fail("network"), "ai.network"},
      {apiprovider::fail("not_configured"), "ai.not_configured"},
      {apiprovider::fail("output_limit"), "ai.failed"},
      {apiprovider::fail("bad_response"), "ai.failed"},
      {apiprovider::fail("server"), "ai.failed"},
      {cliprovider::fail("unexpected_tool"), "ai.failed"},
      {ErrCanceled, "ai.failed"},
      {newError("something else"), "ai.failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(codeOf(mapAIError(c.err, "openai-compatible")), c.want) << c.err.text();
  EXPECT_FALSE(mapAIError({}, "anthropic"));
}

// A fake agent in a folder of its own that answers like the supported version.
std::string fakeAgent(const std::string& dir, const std::string& version, const std::string& answer) {
  std::filesystem::create_directories(dir);
  std::string path = dir + "/codex";
  std::string escaped;
  for (char c : answer) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  // With "--version" the script prints the version and exits. Otherwise it reads its input to the
  // end, so the writer does not meet a closed pipe, and prints the answer and the end of the turn
  // as JSON lines. The answer sits between single quotes for the shell, so it must not contain
  // one.
  std::ofstream(path) << "#!/bin/sh\n"
                      << "if [ \"$1\" = \"--version\" ]; then echo '" << version << "'; exit 0; fi\n"
                      << "cat > /dev/null\n"
                      << "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":"
                      << nlohmann::json(answer).dump() << "}}'\n"
                      << "echo '{\"type\":\"turn.completed\"}'\n";
  // A new file is not executable by default. Writing to the same path again replaces the script,
  // which lets a test change the version in place.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST_F(AIRuntimeTest, CodexAgentFoundOnPathOrConfigured) {
  std::string tmp = root + "/tmp", bin = root + "/bin";
  std::filesystem::create_directories(tmp);
  // Copied into a string, since the pointer from `getenv` may not survive the `setenv` below.
  std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
  std::string savedTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  // Sends temporary files to an empty folder of this test, so anything a run leaves behind can be
  // seen there.
  setenv("TMPDIR", tmp.c_str(), 1);
  // The test's folder comes first, so its script wins over a codex installed on the machine.
  setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  fakeAgent(bin, "codex-cli 0.167.1", kAnswer);

  configure("codex-cli", "", "");
  auto e = explain();
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Summary, "Listen for the ending.");
  auto state = currentAI(*rt);
  auto [loc, err] = (*state)->locate(rt->context(), *rt, false);
  EXPECT_FALSE(err);
  EXPECT_EQ(loc.Path, bin + "/codex");
  EXPECT_TRUE(loc.Supported);
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "no run folder is left";

  // The search result is kept until a refresh.
  fakeAgent(bin, "codex-cli 0.167.2", kAnswer);
  // The script already reports 0.167.2, so "supported" can only come from the kept result for
  // 0.167.1.
  EXPECT_TRUE((*state)->locate(rt->context(), *rt, false).first.Supported);
  auto refreshed = (*state)->locate(rt->context(), *rt, true).first;
  EXPECT_FALSE(refreshed.Supported);
  EXPECT_EQ(refreshed.Version, "0.167.2");
  // The engine uses the refreshed result of the same state. The new sentence matters: the first
  // request already has a cached answer.
  EXPECT_EQ(codeOf(explain(request("other")).error()), "ai.cli_unsupported_version");

  configure("codex-cli", "", "", root + "/nowhere/codex");
  // The script on PATH would give "ai.cli_unsupported_version", so this code shows that a
  // configured path is not replaced by a search.
  EXPECT_EQ(codeOf(explain(request("third")).error()), "ai.cli_missing");
  auto probed = probeCodexPath(*rt, rt->context(), bin + "/codex");
  EXPECT_FALSE(probed.second);
  // An unsupported version is a result, not an error: the error stays empty and the last field is
  // false.
  EXPECT_EQ(probed.first, (cliprovider::Location{bin + "/codex", "0.167.2", false}));

  setenv("PATH", savedPath.c_str(), 1);
  if (savedTmp.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  }
}

// The agent's version check is a tool check and takes the detector's limit for checks. Here
// that limit is shorter than the agent's answer, which the usual 5 s would have waited for.
TEST_F(AIRuntimeTest, TheAgentsVersionCheckTakesTheDetectorsLimitForChecks) {
  (void)rt->Close();
  // Must be set before `open`, which copies it. The script sleeps 2 s, longer than 100 ms but well
  // within 5 s, so only the detector's limit can end this check.
  checkLimit = std::chrono::milliseconds(100);
  open();
  const std::string bin = root + "/slow";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/codex") << "#!/bin/sh\nsleep 2\necho 'codex-cli 0.167.1'\n";
  std::filesystem::permissions(bin + "/codex", std::filesystem::perms::owner_all);
  auto probed = probeCodexPath(*rt, rt->context(), bin + "/codex");
  EXPECT_TRUE(is(probed.second, ErrDeadlineExceeded)) << probed.second.text();
}

TEST_F(AIRuntimeTest, SettingsChangeDuringAnAgentSearchEndsTheOldEngine) {
  std::string bin = root + "/bin2";
  std::filesystem::create_directories(bin);
  std::string agent = bin + "/codex";
  // The version probe announces itself, then waits (the search holds the state meanwhile).
  std::ofstream(agent) << "#!/bin/sh\ntouch '" << bin << "/probing'\nwhile [ ! -f '" << bin
                       << "/go' ]; do sleep 0.02; done\necho 'codex-cli 0.167.1'\n";
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  configure("codex-cli", "", "");
  auto running = std::async(std::launch::async, [&] { return explain(); });
  // Waits at most 3000 times 10 ms, about 30 s, for the script to show that the search has
  // started.
  for (int i = 0; i < 3000 && !std::filesystem::exists(bin + "/probing"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(bin + "/probing"));
  configure("codex-cli", "", "other-model");  // drops the state and its engine
  // Lets the script finish only after the settings have changed, which fixes the order the test
  // needs.
  std::ofstream(bin + "/go") << "";
  auto e = running.get();
  setenv("PATH", savedPath.c_str(), 1);
  // The version check itself ends well, so the failure comes from the dropped engine and not from
  // the agent.
  EXPECT_FALSE(e);
  EXPECT_EQ((*currentAI(*rt))->providerID, "codex-cli:other-model");
}

TEST_F(AIRuntimeTest, CloseEndsRunningCallsAndRefusesLaterOnes) {
  FakeServer srv;
  srv.onRequest([&](const httplib::Request&, httplib::Response& res) {
    // The reply after this is a valid answer, so a failed explanation can only come from the
    // cancelled call.
    srv.hang();
    res.set_content(apiprovider::testing::openAIReply(kAnswer), "application/json");
  });
  ASSERT_FALSE(rt->secrets().Set("ai.openai-compatible", "k"));
  configure("openai-compatible", srv.base());
  auto state = currentAI(*rt);
  ASSERT_TRUE(state);
  // Kept past `Close` to show that a provider somebody still holds refuses new calls.
  auto provider = (*state)->provider;

  auto running = std::async(std::launch::async, [&] { return explain(); });
  // Without this wait `Close` could run before the request is sent, and no running call would be
  // tested.
  ASSERT_TRUE(srv.waitHanging());
  ASSERT_FALSE(rt->Close());  // cancels the call and waits for it
  auto e = running.get();
  ASSERT_FALSE(e);
  EXPECT_EQ(srv.count(), 1u);

  // The background context is never cancelled, so `ErrCanceled` here comes from the closed
  // runtime.
  auto later = provider->Complete(Context::background(), {"s", "d"});
  ASSERT_FALSE(later);
  EXPECT_TRUE(is(later.error(), ErrCanceled));
  EXPECT_TRUE(beginAIWork(*rt, Context::background()).error());
  srv.release();
  EXPECT_EQ(srv.count(), 1u);
}

TEST_F(AIRuntimeTest, WorkGateIsHeldForTheCallAndCloseWaitsForIt) {
  auto work = beginAIWork(*rt, Context::background());
  ASSERT_TRUE(work);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)rt->Close();
    closed = true;
  });
  // Close cancels the runtime's token first, then waits for the gate.
  while (!rt->context().done()) std::this_thread::yield();
  // `work` still holds the gate shared, so `Close` cannot have returned yet.
  EXPECT_FALSE(closed.load());
  { auto drop = std::move(*work); }
  // The move left `work` with a null gate, and `drop` released the gate at its closing brace, so
  // `Close` can finish and this join returns.
  closer.join();
  EXPECT_TRUE(closed.load());
  Context ended = Context::background().withCancel();
  ended.cancel();
  EXPECT_TRUE(is(beginAIWork(*rt, ended).error(), ErrCanceled));
}

}  // namespace
}  // namespace dovira::service
