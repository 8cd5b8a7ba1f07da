/*
 * Runs the calls of the bound object against a real runtime opened on a fresh folder, with keys
 * kept in memory and a local HTTP server in the provider's place. The fixture opens the runtime
 * and stores one source with its attempts before a test, then closes the runtime and removes the
 * folder. Tests reach the object through `call`, which looks a method up by name as JSON in and
 * out, or use the plain functions directly. Provider settings and keys are shared state of the one
 * runtime, so each step sees what the earlier steps of its test left behind.
 */
#include "service/ai_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ai/apiprovider/fake_server.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "service/settings_service.h"
#include "store/attempts.h"
#include "store/sources.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;
using apiprovider::testing::FakeServer;

// The explanation the server returns as the model's text. It is already in the form the service
// writes, so the result can be compared with it as plain text.
const std::string kAnswer = R"({"summary":"Mind the ending.","mistakes":[],"vocabulary":[],"grammar":[]})";

class AIServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = freshDir("ai-service");
    RuntimeOptions o;
    o.root = root;
    // The fixture keeps its own pointer to this store, so a test can make the keyring fail while
    // the runtime is already open.
    o.secretBackend = secrets;
    o.detector = [] {
      toolchain::ProbeOptions p;
      // An explicitly empty list leaves the detector no folder to search, so tools installed on
      // the machine do not change the results.
      p.SearchDirs = std::vector<std::string>{};
      return toolchain::NewDetector(p);
    };
    // The agent is looked for in an empty folder of the test's own, whatever the machine has.
    std::filesystem::create_directories(root + "/bin");
    o.TEST_agentDirs = std::vector<std::string>{root + "/bin"};
    auto r = OpenRuntime(o);
    ASSERT_TRUE(r) << r.error().text();
    rt = *r;
    seed();
  }
  void TearDown() override {
    // `rt` is still null when opening failed, because gtest runs TearDown after a failed SetUp
    // too. The runtime is closed before its folder is deleted underneath it.
    if (rt) (void)rt->Close();
    rt.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // A source of three sentences; attempt "a0" on the first (with many mistakes), "a2" on the last.
  void seed() {
    const Context& ctx = rt->context();
    store::Source s;
    s.ID = "s1";
    s.Kind = "local";
    s.Title = "T";
    s.Language = "en";
    s.AudioPath = "/a.ogg";
    s.AudioFormat = "ogg";
    s.TranscriptOrigin = "file";
    s.Status = "ready";
    s.CreatedAt = 1;
    ASSERT_FALSE(store::PutSource(ctx, rt->store(), s));
    std::vector<store::Segment> segs;
    // The sentences run 0-900, 1000-1900 and 2000-2900 ms. "g0" has no sentence before it and "g2"
    // none after it, which gives both empty ends of the context.
    for (int i = 0; i < 3; ++i) {
      segs.push_back({"g" + std::to_string(i), "s1", "Sentence " + std::to_string(i) + ".", i, i * 1000, i * 1000 + 900,
                      std::nullopt, std::nullopt, false});
    }
    ASSERT_FALSE(store::PutSegments(ctx, rt->store(), segs));
    // A failed ASSERT in here leaves just the lambda, so seeding goes on, but the test is still
    // marked as failed.
    auto attempt = [&](const std::string& id, const std::string& seg, std::vector<store::Mistake> ms) {
      store::Attempt a;
      a.ID = id;
      a.SegmentID = seg;
      a.Mode = "full";
      a.Input = "typed " + id;
      a.CreatedAt = 10;
      ASSERT_FALSE(store::CreateAttempt(ctx, rt->store(), a, ms));
    };
    std::vector<store::Mistake> many;
    // Written in reverse so the store's order (position, then id) is what the request follows.
    for (int i = 2499; i >= 0; --i) {
      char id[16];
      // Padding to four digits makes the text order of the ids equal to their number order:
      // "m0002" sorts before "m0010", while "m2" would sort after "m10".
      snprintf(id, sizeof id, "m%04d", i);
      // Odd positions carry no typed word and even ones carry "x", so both cases of the optional
      // value reach the request.
      many.push_back({id, "a0", "substitution", i, "w" + std::to_string(i), i % 2 ? std::nullopt : std::optional<std::string>("x")});
    }
    attempt("a0", "g0", many);
    attempt("a2", "g2", {});
  }
  // Goes through `settingsUpdate`, so a value it refuses fails here and not in a later call. The
  // default model serves the tests that do not care which one is set.
  void configure(const std::string& provider, const std::string& base, const std::string& model = "m-1") {
    auto c = rt->settings().Get();
    c.aiProvider = provider;
    c.aiBaseURL = base;
    c.aiModel = model;
    ASSERT_FALSE(settingsUpdate(*rt, c));
  }
  // Finds the method as a bound call would, by object and method name, and hands it the arguments
  // as a JSON array. An unknown name comes back as an error, so a typing slip fails the test
  // without a crash.
  Result<json::Value> call(const std::string& method, json::Value args) {
    for (const auto& o : rt->objects()) {
      if (o.name != "AI") continue;
      for (const auto& m : o.methods) {
        if (m.name == method) return m.fn(rt->context(), args);
      }
    }
    return newError("no such method");
  }

  std::string root;
  std::shared_ptr<credentials::MemoryStore> secrets = std::make_shared<credentials::MemoryStore>();
  std::shared_ptr<Runtime> rt;
};

TEST_F(AIServiceTest, RequestReadsEveryMistakeAndTheNeighbours) {
  auto first = aiRequest(*rt, "a0");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->SegmentText, "Sentence 0.");
  EXPECT_EQ(first->UserInput, "typed a0");
  EXPECT_EQ(first->UILang, "en");
  EXPECT_EQ(first->Context, (ai::RequestContext{"", "Sentence 1."}));
  // All 2,500 must arrive: a page size or cap on the way from the store would show here. The size
  // is asserted before the loop indexes the list.
  ASSERT_EQ(first->Mistakes.size(), 2500u);
  for (int i = 0; i < 2500; ++i) {
    ASSERT_EQ(first->Mistakes[i].Pos, i);
    // A mistake stored without a typed word reads as an empty string in the request.
    EXPECT_EQ(first->Mistakes[i].Got, i % 2 ? "" : "x");
  }
  auto last = aiRequest(*rt, "a2");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Context, (ai::RequestContext{"Sentence 1.", ""}));
  EXPECT_TRUE(last->Mistakes.empty());
  EXPECT_EQ(codeOf(aiRequest(*rt, "nope").error()), "invalid.argument");
}

TEST_F(AIServiceTest, ExplainThroughTheBoundObject) {
  EXPECT_EQ(codeOf(call("Explain", json::Value::array({"a2"})).error()), "ai.not_configured");
  // No provider is set here either, yet the answer differs from the one above: the attempt is
  // looked up before the provider is asked for.
  EXPECT_EQ(codeOf(call("Explain", json::Value::array({"nope"})).error()), "invalid.argument");
  EXPECT_EQ(codeOf(call("Explain", json::Value::array({1})).error()), "invalid.argument");

  FakeServer srv;
  srv.reply(200, apiprovider::testing::openAIReply(kAnswer));
  ASSERT_FALSE(rt->secrets().Set("ai.openai-compatible", "sk"));
  configure("openai-compatible", srv.base());
  auto e = call("Explain", json::Value::array({"a2"}));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(json::write(*e).value(),
            R"({"summary":"Mind the ending.","mistakes":[],"vocabulary":[],"grammar":[]})");
  // `at` throws when no request reached the server, so a call that never went out cannot pass
  // unnoticed. The second message is the one that carries the attempt's data.
  auto body = json::read(srv.seen().at(0).body).value();
  std::string data = body["messages"][1]["content"].get<std::string>();
  EXPECT_NE(data.find(R"("mistakes":[])"), std::string::npos) << data;
  EXPECT_NE(data.find(R"("context":{"prev":"Sentence 1.","next":""})"), std::string::npos) << data;

  // A bad base URL that slipped into the settings file cannot build a provider: "internal".
  auto c = rt->settings().Get();
  c.aiBaseURL = "http://example.com";
  // Written straight to the settings object, not through `settingsUpdate` as `configure` does, so
  // the value is stored although no provider can be built from it.
  ASSERT_FALSE(rt->settings().Update(c));
  // Drops what the successful call above left in the AI state, so that the next call starts from
  // the changed settings.
  rt->aiState().reset();
  EXPECT_EQ(codeOf(call("Explain", json::Value::array({"a2"})).error()), "internal");
  // The same broken settings give Status a code of its own, "ai.failed", where Explain answers
  // "internal".
  auto status = call("Status", json::Value::array({false}));
  EXPECT_EQ(codeOf(status.error()), "ai.failed");
}

TEST_F(AIServiceTest, PromptNeedsNoProvider) {
  auto p = call("Prompt", json::Value::array({"a2"}));
  ASSERT_TRUE(p) << p.error().text();
  std::string text = p->get<std::string>();
  EXPECT_TRUE(text.starts_with("Explain the supplied English listening-practice mistakes in concise Markdown."));
  EXPECT_NE(text.find("Sentence 2."), std::string::npos);
  auto end = text.rfind("END_DOVIRA_DATA_");
  ASSERT_NE(end, std::string::npos);
  // The last marker is followed by exactly 32 characters and nothing more: 16 for the marker's
  // fixed part plus 32 makes 48 up to the end of the text.
  EXPECT_EQ(text.size() - end, std::string("END_DOVIRA_DATA_").size() + 32) << "ends with the end marker";
  // 2,500 mistakes cannot fit a readable prompt, whatever is shortened.
  EXPECT_EQ(codeOf(call("Prompt", json::Value::array({"a0"})).error()), "invalid.argument");
  EXPECT_EQ(codeOf(call("Prompt", json::Value::array({"nope"})).error()), "invalid.argument");
}

TEST_F(AIServiceTest, StatusPerProvider) {
  auto s = call("Status", json::Value::array({false}));
  ASSERT_TRUE(s) << s.error().text();
  // Comparing the written text, not single fields, also fixes the set of keys and their order.
  EXPECT_EQ(json::write(*s).value(),
            R"({"provider":"","configured":false,"codex":{"found":false,"path":"","version":"","supported":false},)"
            R"("hasKey":{"anthropic":false,"openaiCompatible":false},"keyring":"available","sends":[],"notes":[]})");

  ASSERT_FALSE(rt->secrets().Set("ai.anthropic", "k"));
  configure("anthropic", "");
  s = call("Status", json::Value::array({false}));
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)["configured"].get<bool>());
  EXPECT_TRUE((*s)["hasKey"]["anthropic"].get<bool>());
  EXPECT_EQ((*s)["sends"], json::Value::array({"aiSendsOriginalSentence", "aiSendsYourInput", "aiSendsMistakes",
                                                "aiSendsContext"}));
  EXPECT_EQ((*s)["notes"], json::Value::array({"aiNoteQuota", "aiNoteAPIEndpoint"}));
  configure("openai-compatible", "");
  // The key stored above belongs to the other provider and does not count for this one.
  EXPECT_FALSE(call("Status", json::Value::array({false})).value()["configured"].get<bool>()) << "no key";

  configure("codex-cli", "", "");
  s = call("Status", json::Value::array({false}));
  ASSERT_TRUE(s);
  // This provider is not configured as long as its program is not found. The empty model is no
  // obstacle: the same settings count as configured further down, once the program is there.
  EXPECT_FALSE((*s)["configured"].get<bool>());
  EXPECT_EQ((*s)["notes"], json::Value::array({"aiNoteQuota", "aiNoteCodexVersion"}));

  // The kept search is shown until a refresh.
  std::string agent = root + "/bin/codex";
  // A small script plays the agent and prints a version line, from which the status keeps
  // "0.167.1". The temporary stream closes at the end of the statement, so the script is complete
  // before it is run.
  std::ofstream(agent) << "#!/bin/sh\necho 'codex-cli 0.167.1'\n";
  // Without the execute permission the script could not be started as a program.
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  EXPECT_FALSE(call("Status", json::Value::array({false})).value()["codex"]["found"].get<bool>());
  s = call("Status", json::Value::array({true}));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["codex"], (json::Value{{"found", true}, {"path", agent}, {"version", "0.167.1"}, {"supported", true}}));
  EXPECT_TRUE((*s)["configured"].get<bool>());
  EXPECT_EQ(codeOf(call("Status", json::Value::array({"yes"})).error()), "invalid.argument");

  // A configured agent path with nothing behind it is not found (no version to show).
  auto c = rt->settings().Get();
  // The script in "bin" is still there, so "not found" also shows that a configured path is not
  // replaced by a search of the folders.
  c.aiCodexPath = root + "/nowhere/codex";
  ASSERT_FALSE(settingsUpdate(*rt, c));
  s = call("Status", json::Value::array({true}));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)["codex"], (json::Value{{"found", false}, {"path", ""}, {"version", ""}, {"supported", false}}));
  EXPECT_FALSE((*s)["configured"].get<bool>());
}

// A machine without a reachable keyring (no Secret Service, a locked or missing default
// keyring) has no stored key: the status says so and still answers.
TEST_F(AIServiceTest, StatusWithoutAKeyringReportsNoKey) {
  // Stored while the keyring still answers, so the missing key reported below comes from the
  // failure and not from an empty store.
  ASSERT_FALSE(rt->secrets().Set("ai.anthropic", "k"));
  for (const Error& failure : {credentials::ErrUnsupported, credentials::ErrFailed}) {
    secrets->failWith(failure);
    // The second round starts with "anthropic" left over from the first, so the provider is
    // cleared again.
    configure("", "");
    auto s = call("Status", json::Value::array({false}));
    ASSERT_TRUE(s) << failure.text() << ": " << s.error().text();
    EXPECT_EQ((*s)["keyring"].get<std::string>(), "unavailable");
    EXPECT_EQ((*s)["hasKey"], (json::Value{{"anthropic", false}, {"openaiCompatible", false}}));
    EXPECT_FALSE((*s)["configured"].get<bool>());
    EXPECT_EQ((*s)["sends"], json::Value::array());

    configure("anthropic", "");
    s = call("Status", json::Value::array({false}));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE((*s)["configured"].get<bool>()) << "its key cannot be read";
    EXPECT_EQ((*s)["notes"], json::Value::array({"aiNoteQuota", "aiNoteAPIEndpoint"}));
  }
  // An empty error ends the failure. The key from the start of the test and the provider from the
  // last round are still in place, so the status is configured again without another step.
  secrets->failWith({});
  auto s = call("Status", json::Value::array({false}));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["keyring"].get<std::string>(), "available");
  EXPECT_TRUE((*s)["configured"].get<bool>());
}

TEST_F(AIServiceTest, TestProviderChecksTheConnection) {
  EXPECT_EQ(codeOf(aiTestProvider(*rt)), "ai.not_configured");
  FakeServer srv;
  ASSERT_FALSE(rt->secrets().Set("ai.openai-compatible", "sk"));
  configure("openai-compatible", srv.base());
  srv.reply(200, apiprovider::testing::openAIReply("OK"));
  EXPECT_FALSE(call("TestProvider", json::Value::array()).error());
  auto body = json::read(srv.seen().at(0).body).value();
  EXPECT_EQ(body["messages"][0]["content"], "Reply with OK.");

  srv.onRequest([&](const httplib::Request&, httplib::Response& res) {
    srv.hang();
    res.set_content("{}", "application/json");
  });
  // The handler holds its answer back, so the 300 ms limit has to end the call. With the default
  // limit the test would wait 30 seconds.
  EXPECT_EQ(codeOf(aiTestProvider(*rt, std::chrono::milliseconds(300))), "ai.timeout");
  // Lets the held handler finish before the server is destroyed at the end of the test.
  srv.release();
}

}  // namespace
}  // namespace dovira::service
