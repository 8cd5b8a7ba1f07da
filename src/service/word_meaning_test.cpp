#include "service/word_meaning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <string>

#include "apperr/apperr.h"
#include "base/crypto.h"
#include "base/rwlock.h"
#include "service/errors.h"
#include "service/vocabulary_service.h"
#include "store/records_testutil.h"
#include "vocab/identity.h"

namespace dovira::service {
namespace {

using store::testing::makeAttempt;
using store::testing::makeSegment;
using store::testing::makeSource;

const std::string kText = "I can't go home now.";

std::string codeOf(const Error& e) {
  const auto* c = as<apperr::Error>(e);
  return c ? c->Code : "<not coded: " + e.text() + ">";
}

// A provider error with a reason word, as the HTTP and agent providers report them.
class ReasonError final : public ErrorNode {
 public:
  explicit ReasonError(std::string r) : reason(std::move(r)) {}
  std::string text() const override { return "provider: " + reason + " (Bearer sk-ant-api03-SECRETSECRET)"; }
  std::string reason;
};

class FakeAI final : public ai::Provider {
 public:
  Result<std::string> Complete(const Context& ctx, const ai::Prompt& p) override {
    std::unique_lock l(m);
    ++calls;
    lastData = p.Data;
    cv.notify_all();
    if (!waitUntil(ctx, l, cv, [&] { return open; })) return ctx.err();
    if (fail) return fail;
    return answer;
  }
  void hold() {
    std::lock_guard l(m);
    open = false;
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  bool waitCalls(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return calls >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int calls = 0;
  std::string lastData;
  std::string answer = R"({"meaning":"cannot","usage":"a contraction of can not"})";
  Error fail;
};

class WordMeaningTest : public store::testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    cfg = settings::Defaults();
    cfg.aiProvider = "anthropic";
    cfg.aiModel = "model-a";
    put(makeSource("src"));
    put({makeSegment("seg", "src", 0, kText), makeSegment("next", "src", 1, "Next one.")});
    auto a = makeAttempt("att", "seg", 1000);
    a.SegmentTextHash = vocab::TextHash(kText);
    put(a);
    auto legacy = makeAttempt("old", "seg", 900);
    legacy.SegmentTextHash.reset();
    legacy.SegmentTextHashVersion.reset();
    put(legacy);
    put(makeAttempt("elsewhere", "next", 1100));

    deps.db = db.get();
    deps.domain = &domain;
    deps.aiMu = &aiMu;
    deps.clock = &clock;
    deps.app = app;
    deps.settings = [this] {
      std::lock_guard l(cfgMu);
      return cfg;
    };
    deps.beginAIWork = [this](const Context& c) -> Result<std::shared_ptr<void>> {
      gate.lock_shared();
      if (app.done() || c.done()) {
        gate.unlock_shared();
        return app.done() ? app.err() : c.err();
      }
      return std::shared_ptr<void>(nullptr, [this](void*) { gate.unlock_shared(); });
    };
    deps.currentProvider = [this]() -> Result<std::shared_ptr<ai::Provider>> {
      if (providerErr) return providerErr;
      return configured ? std::shared_ptr<ai::Provider>(provider) : nullptr;
    };
    deps.providerReason = [](const Error& e) -> std::optional<std::string> {
      if (const auto* r = as<ReasonError>(e)) return r->reason;
      return std::nullopt;
    };
    deps.slot = &slot;
    obj = NewVocabularyService({*db, domain, clock, nullptr, deps});
  }
  void TearDown() override {
    app.cancel();
    slot.reset();
    RecordsTest::TearDown();
  }

  Result<json::Value> call(const std::string& method, json::Value args) {
    for (const auto& m : obj.methods) {
      if (m.name == method) return m.fn(ctx, args);
    }
    return Error(newError("no method"));
  }
  json::Value request(const std::string& id, int64_t start = 1, int64_t end = 2) {
    return {{"segmentId", "seg"},
            {"checkedAttemptId", "att"},
            {"segmentTextHash", vocab::TextHash(kText)},
            {"segmentTextHashVersion", 1},
            {"tokenizationVersion", 1},
            {"tokenStart", start},
            {"tokenEnd", end},
            {"targetLang", "zh-Hans"},
            {"requestId", id}};
  }
  Result<json::Value> explain(const json::Value& req) { return call("Explain", json::Value::array({req})); }
  // What the settings service does on a change of the AI settings or keys.
  void settingsChanged(std::function<void(settings::Config&)> edit = {}) {
    std::lock_guard l(aiMu);
    if (edit) {
      std::lock_guard c(cfgMu);
      edit(cfg);
    }
    if (slot) slot->invalidate("word_meaning.stale");
  }
  std::string identityNow() {
    auto b = currentWordMeaning(deps);
    return b ? (*b)->Identity(app).valueOr("") : "";
  }

  Context app = Context::background().withCancel();
  FakeClock clock{1'700'000'000'000};
  std::mutex domain, aiMu, cfgMu;
  RWLock gate;
  settings::Config cfg;
  std::shared_ptr<FakeAI> provider = std::make_shared<FakeAI>();
  bool configured = true;
  Error providerErr;
  std::shared_ptr<WordMeaningPart> slot;
  WordMeaningDeps deps;
  ServiceObject obj;
};

TEST_F(WordMeaningTest, ExplainACheckedSelection) {
  auto r = explain(request("req-1"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->contains("vocabId"));
  EXPECT_FALSE(r->contains("occurrenceId"));
  EXPECT_EQ((*r)["surface"], "can't");
  EXPECT_EQ((*r)["sourceLang"], "en");
  EXPECT_EQ((*r)["targetLang"], "zh-Hans");
  EXPECT_EQ((*r)["origin"], "ai_generated");
  EXPECT_EQ((*r)["content"], (json::Value{{"meaning", "cannot"}, {"usage", "a contraction of can not"}}));
  EXPECT_EQ((*r)["generatedAt"], 1'700'000'000'000);
  EXPECT_EQ((*r)["cacheHit"], false);
  EXPECT_EQ((*r)["providerIdentity"], providerIdentity(cfg, 1));
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "segmentId", "checkedAttemptId", "segmentTextHash",
                                            "segmentTextHashVersion", "tokenizationVersion", "tokenStart",
                                            "tokenEnd", "surface", "sourceLang", "targetLang", "providerIdentity",
                                            "origin", "content", "generatedAt", "cacheHit"}));
  EXPECT_NE(provider->lastData.find("\"surface\":\"can't\""), std::string::npos);

  auto again = explain(request("req-2"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["cacheHit"], true);
  EXPECT_EQ(provider->calls, 1);

  auto status = call("ExplainStatus", json::Value::array({"req-1"}));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["state"], "completed");
  EXPECT_TRUE((*status)["error"].is_null());
  EXPECT_EQ((*status)["result"]["surface"], "can't");
}

TEST_F(WordMeaningTest, IdentityFollowsSettingsAndTheGeneration) {
  settings::Config a = cfg;
  EXPECT_EQ(providerIdentity(a, 1), providerIdentity(a, 1));
  std::string arr = "[\"dovira-word-meaning-provider-v1\",\"anthropic\",\"model-a\",\"\",\"\",false,\"2026-10-21\","
                    "\"0.167.1\",1]";
  EXPECT_EQ(providerIdentity(a, 1), sha256Hex(arr));
  EXPECT_NE(providerIdentity(a, 2), providerIdentity(a, 1));
  for (auto edit : std::vector<std::function<void(settings::Config&)>>{
           [](settings::Config& c) { c.aiProvider = "codex-cli"; },
           [](settings::Config& c) { c.aiModel = "model-b"; },
           [](settings::Config& c) { c.aiBaseURL = "https://example.test"; },
           [](settings::Config& c) { c.aiCodexPath = "/usr/bin/codex"; },
           [](settings::Config& c) { c.aiLegacyMaxTokens = true; },
       }) {
    settings::Config b = a;
    edit(b);
    EXPECT_NE(providerIdentity(b, 1), providerIdentity(a, 1));
  }
  // A key set to the same value still raises the generation: the identity moves.
  std::string before = identityNow();
  settingsChanged();
  EXPECT_NE(identityNow(), before);
}

TEST_F(WordMeaningTest, ASettingsChangeMakesEarlierRequestsStale) {
  provider->hold();
  std::promise<Result<json::Value>> done;
  std::thread t([&] { done.set_value(explain(request("waiting"))); });
  ASSERT_TRUE(provider->waitCalls(1));
  settingsChanged([](settings::Config& c) { c.aiModel = "model-b"; });
  auto r = done.get_future().get();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "word_meaning.stale");
  auto status = call("ExplainStatus", json::Value::array({"waiting"}));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["state"], "failed");
  EXPECT_EQ((*status)["error"]["code"], "word_meaning.stale");
  EXPECT_EQ((*status)["error"]["message"], "The sentence or word-meaning provider changed. Request it again.");
  EXPECT_TRUE((*status)["result"].is_null());

  // A result completed before the change reads stale afterwards.
  provider->release();
  ASSERT_TRUE(explain(request("fresh")));
  settingsChanged([](settings::Config& c) { c.aiModel = "model-c"; });
  auto old = call("ExplainStatus", json::Value::array({"fresh"}));
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)["error"]["code"], "word_meaning.stale");
  // A new request is answered under the new identity.
  auto now = explain(request("after"));
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["providerIdentity"], providerIdentity(cfg, 3));
}

TEST_F(WordMeaningTest, CheckedAttemptFormChecks) {
  put(makeSource("notready", 1000, "importing"));
  put({makeSegment("nr", "notready", 0, kText)});
  auto nra = makeAttempt("nra", "nr", 1000);
  nra.SegmentTextHash = vocab::TextHash(kText);
  put(nra);

  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string code;
  } cases[] = {
      {"no attempt", [](json::Value& r) { r["checkedAttemptId"] = ""; }, "word_meaning.not_checked"},
      {"both forms", [](json::Value& r) { r["vocabId"] = "v", r["occurrenceId"] = "o"; }, "word_meaning.invalid"},
      {"bad request id", [](json::Value& r) { r["requestId"] = "a/b"; }, "word_meaning.invalid"},
      {"bad attempt id", [](json::Value& r) { r["checkedAttemptId"] = "a b"; }, "word_meaning.invalid"},
      {"upper-case hash",
       [](json::Value& r) {
         std::string h = r["segmentTextHash"];
         for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r["segmentTextHash"] = h;
       },
       "word_meaning.hash"},
      {"unknown attempt", [](json::Value& r) { r["checkedAttemptId"] = "nope"; }, "word_meaning.not_checked"},
      {"attempt of another segment", [](json::Value& r) { r["checkedAttemptId"] = "elsewhere"; },
       "word_meaning.not_checked"},
      {"legacy attempt", [](json::Value& r) { r["checkedAttemptId"] = "old"; }, "word_meaning.legacy_attempt"},
      {"hash of another text", [](json::Value& r) { r["segmentTextHash"] = vocab::TextHash("x"); },
       "word_meaning.hash"},
      {"version 2", [](json::Value& r) { r["segmentTextHashVersion"] = 2; }, "word_meaning.version"},
      {"range in no group", [](json::Value& r) { r["tokenEnd"] = 1; }, "word_meaning.range"},
      {"bad language", [](json::Value& r) { r["targetLang"] = "Chinese"; }, "word_meaning.invalid"},
      {"source not ready", [](json::Value& r) { r["segmentId"] = "nr", r["checkedAttemptId"] = "nra"; },
       "word_meaning.stale"},
      {"wrong type", [](json::Value& r) { r["tokenStart"] = "1"; }, "word_meaning.invalid"},
  };
  for (const auto& c : cases) {
    auto req = request("r");
    c.edit(req);
    auto r = explain(req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(codeOf(r.error()), c.code) << c.name;
  }
  EXPECT_EQ(provider->calls, 0);

  // The sentence edited after the check: the attempt still vouches for the old text.
  put({makeSegment("seg", "src", 0, "I cannot go home now.")});
  EXPECT_EQ(codeOf(explain(request("edited")).error()), "word_meaning.stale");
}

TEST_F(WordMeaningTest, SavedOccurrenceForm) {
  auto add = NewVocabularyService({*db, domain, clock, nullptr, std::nullopt});
  json::Value in = {{"segmentId", "seg"}, {"segmentTextHash", vocab::TextHash(kText)}, {"segmentTextHashVersion", 1},
                    {"tokenizationVersion", 1}, {"lookupNormalizationVersion", 1}, {"tokenStart", 1}, {"tokenEnd", 2}};
  Result<json::Value> item = Error(newError("unset"));
  for (const auto& m : add.methods) {
    if (m.name == "Add") item = m.fn(ctx, json::Value::array({in}));
  }
  ASSERT_TRUE(item) << item.error().text();
  std::string vocabID = (*item)["id"];
  std::string occID = text("SELECT id FROM vocab_occurrence");

  auto req = request("saved");
  req["checkedAttemptId"] = "";
  req["vocabId"] = vocabID;
  req["occurrenceId"] = occID;
  auto r = explain(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["vocabId"], vocabID);
  EXPECT_EQ((*r)["occurrenceId"], occID);
  EXPECT_EQ((*r)["checkedAttemptId"], "");

  auto wrongRange = req;
  wrongRange["requestId"] = "r2";
  wrongRange["tokenStart"] = 0;
  EXPECT_EQ(codeOf(explain(wrongRange).error()), "word_meaning.range");
  auto wrongSeg = req;
  wrongSeg["requestId"] = "r3";
  wrongSeg["segmentId"] = "next";
  EXPECT_EQ(codeOf(explain(wrongSeg).error()), "word_meaning.not_checked");
  auto unknown = req;
  unknown["requestId"] = "r4";
  unknown["occurrenceId"] = "nope";
  EXPECT_EQ(codeOf(explain(unknown).error()), "word_meaning.not_checked");
  // Editing the sentence makes the occurrence stale.
  put({makeSegment("seg", "src", 0, "I cannot go home now.")});
  req["requestId"] = "r5";
  EXPECT_EQ(codeOf(explain(req).error()), "word_meaning.stale");
}

TEST_F(WordMeaningTest, ProviderFailuresReachThePageAsCodesOnly) {
  configured = false;
  auto none = explain(request("n"));
  ASSERT_FALSE(none);
  EXPECT_EQ(codeOf(none.error()), "word_meaning.not_configured");
  configured = true;

  provider->fail = makeError<ReasonError>("auth");
  auto r = explain(request("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "word_meaning.auth: The AI provider rejected the word-meaning credentials.");
  provider->fail = makeError<ReasonError>("server");
  r = explain(request("b"));
  EXPECT_EQ(codeOf(r.error()), "word_meaning.failed");
  EXPECT_EQ(r.error().text().find("sk-ant"), std::string::npos);
  auto status = call("ExplainStatus", json::Value::array({"b"}));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::write(*status)->find("sk-ant"), std::string::npos);
  EXPECT_EQ((*status)["error"]["code"], "word_meaning.failed");

  providerErr = makeError<ReasonError>("invalid_config");
  EXPECT_EQ(codeOf(explain(request("c")).error()), "word_meaning.unavailable");
}

TEST_F(WordMeaningTest, StatusAndCancelOfUnknownIds) {
  EXPECT_EQ(codeOf(call("ExplainStatus", json::Value::array({"never"})).error()), "word_meaning.not_found");
  EXPECT_TRUE(call("CancelExplain", json::Value::array({"never"})));
  EXPECT_EQ(codeOf(call("ExplainStatus", json::Value::array({"a b"})).error()), "word_meaning.invalid");
  EXPECT_EQ(codeOf(call("CancelExplain", json::Value::array({""})).error()), "word_meaning.invalid");

  provider->hold();
  std::promise<Result<json::Value>> done;
  std::thread t([&] { done.set_value(explain(request("c"))); });
  ASSERT_TRUE(provider->waitCalls(1));
  auto running = call("ExplainStatus", json::Value::array({"c"}));
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)["state"], "running");
  EXPECT_TRUE((*running)["result"].is_null());
  ASSERT_TRUE(call("CancelExplain", json::Value::array({"c"})));
  auto r = done.get_future().get();
  t.join();
  EXPECT_EQ(codeOf(r.error()), "word_meaning.cancelled");
  EXPECT_EQ((*call("ExplainStatus", json::Value::array({"c"})))["state"], "cancelled");
}

TEST_F(WordMeaningTest, WorkTimeLimit) {
  deps.engineSeams.WorkTimeout = std::chrono::milliseconds(50);
  obj = NewVocabularyService({*db, domain, clock, nullptr, deps});
  provider->hold();
  auto r = explain(request("slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "word_meaning.timed_out");
}

TEST(WordMeaningErrors, ProviderMapping) {
  auto reason = [](const Error& e) -> std::optional<std::string> {
    if (const auto* r = as<ReasonError>(e)) return r->reason;
    return std::nullopt;
  };
  struct Case {
    std::string reason, code;
  } cases[] = {
      {"auth", "word_meaning.auth"},          {"not_logged_in", "word_meaning.auth"},
      {"rate_limited", "word_meaning.rate_limited"}, {"missing", "word_meaning.unavailable"},
      {"key_read", "word_meaning.unavailable"}, {"invalid_config", "word_meaning.unavailable"},
      {"unsupported_version", "word_meaning.unavailable"}, {"not_configured", "word_meaning.not_configured"},
      {"refused", "word_meaning.invalid_output"}, {"truncated", "word_meaning.invalid_output"},
      {"bad_response", "word_meaning.invalid_output"}, {"output_limit", "word_meaning.invalid_output"},
      {"unexpected_tool", "word_meaning.invalid_output"}, {"registry_io", "store.io"},
      {"network", "word_meaning.failed"},     {"server", "word_meaning.failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meaningProviderError(wrap(makeError<ReasonError>(c.reason), "call"), reason).text(), c.code)
        << c.reason;
  }
  EXPECT_FALSE(meaningProviderError({}, reason));
  EXPECT_TRUE(is(meaningProviderError(ErrCanceled, reason), ErrCanceled));
  EXPECT_TRUE(is(meaningProviderError(ErrDeadlineExceeded, reason), ErrDeadlineExceeded));
  EXPECT_EQ(meaningProviderError(newError("boom"), reason).text(), "word_meaning.failed");

  EXPECT_EQ(codeOf(wordMeaningError(ErrCanceled)), "word_meaning.cancelled");
  EXPECT_EQ(codeOf(wordMeaningError(ErrDeadlineExceeded)), "word_meaning.timed_out");
  EXPECT_EQ(codeOf(wordMeaningError(wordmeaning::meaningError("store.io"))), "store.io");
  EXPECT_EQ(codeOf(wordMeaningError(wordmeaning::meaningError("word_meaning.busy"))), "word_meaning.busy");
  EXPECT_EQ(codeOf(wordMeaningError(newError("word_meaning.busy"))), "word_meaning.failed");
  EXPECT_EQ(meaningHostError(publicError("store.io")).text(), "store.io");
  EXPECT_EQ(meaningHostError(publicError("word_meaning.stale")).text(), "word_meaning.stale");
  EXPECT_EQ(meaningHostError(publicError("invalid.argument")).text(), "word_meaning.failed");
}

}  // namespace
}  // namespace dovira::service
