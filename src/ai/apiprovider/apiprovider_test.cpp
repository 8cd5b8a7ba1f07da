/*
 * Exercises the provider from configuration to judged reply, mostly against a loopback server that
 * records what reached it. URL normalization and reply parsing are driven by tables, with failures
 * compared by their reason. The other tests store a key, build a provider through New, script the
 * server's answer and call Complete. Since the key is read at each call, a test can change it and
 * go on with the same provider. The last test places the provider under the explanation engine to
 * see the engine's cancellation reach the transfer.
 */
#include "ai/apiprovider/apiprovider.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ai/apiprovider/fake_server.h"
#include "base/context.h"
#include "base/freed_watch_testutil.h"
#include "platform/credentials/credentials.h"

namespace dovira::apiprovider {
namespace {

using testing::FakeServer;

// Keys for the tests: a map, or a failure for every read.
class MapKeys final : public KeyReader {
 public:
  // Kept next to the handles so that a test can write to the store, or make it fail, behind the
  // settings' back.
  std::shared_ptr<credentials::MemoryStore> store = std::make_shared<credentials::MemoryStore>();
  // Must stay below store: members are initialized in declaration order, and this initializer
  // reads it.
  std::pair<settings::Secrets, settings::AIReader> handles = settings::NewSecrets(store);
  // ASSERT_FALSE holds when Set returns no error. The macro leaves with a plain return, so this
  // helper has to be void, and a failed write ends the helper but not the calling test.
  void set(std::string_view name, std::string_view value) {
    // The settings handle refuses line breaks; control bytes go straight to the backend.
    ASSERT_FALSE(store->Set(name, value));
  }
  // Reads through the AIReader half of the pair, so the settings layer's own handling of keys is
  // part of what is tested.
  dovira::Result<settings::Secret> ReadForAI(std::string_view name) const override {
    return handles.second.ReadForAI(name);
  }
};

// An error without an apiprovider reason comes back as its whole text in angle brackets, for
// example "<keyring locked>". That can't equal a bare reason, and the failed comparison shows what
// arrived instead.
std::string reason(const dovira::Error& e) { return reasonOf(e).empty() ? "<" + e.text() + ">" : reasonOf(e); }

// Passes 0 as max tokens, which stands for the default: the request test below sees 4096 on the
// wire. A refusal is recorded with EXPECT and yields null, because ASSERT can't be used in a
// function that returns a value.
std::shared_ptr<Provider> make(std::string_view kind, const std::string& base, std::shared_ptr<KeyReader> keys,
                               bool legacy = false, std::string_view model = "m-1") {
  auto p = New(kind, base, model, std::move(keys), 0, legacy);
  EXPECT_TRUE(p) << p.error().text();
  return p ? *p : nullptr;
}

TEST(ApiProvider, NormalizeBaseURL) {
  struct Case {
    std::string in, kind, want;  // want empty: refused with invalid_config
  };
  std::vector<Case> cases = {
      {"", "anthropic", "https://api.anthropic.com"},
      {"", "openai-compatible", "https://api.openai.com/v1"},
      {"HTTPS://API.Example.COM:443/", "anthropic", "https://api.example.com"},
      {"https://example.com:0443/v1", "anthropic", "https://example.com/v1"},
      {"https://example.com:8443/a/b//", "anthropic", "https://example.com:8443/a/b"},
      {"http://127.0.0.1:8080/v1/", "openai-compatible", "http://127.0.0.1:8080/v1"},
      {"http://LOCALHOST:80/v1", "openai-compatible", "http://localhost/v1"},
      {"http://[::1]:9000", "openai-compatible", "http://[::1]:9000"},
      {"https://[2001:DB8::1]/v1", "openai-compatible", "https://[2001:db8::1]/v1"},
      {"http://example.com/v1", "openai-compatible", ""},
      {"http://127.0.0.2/v1", "openai-compatible", ""},
      {"ftp://example.com", "openai-compatible", ""},
      {"https://example.com/v1?x=1", "openai-compatible", ""},
      {"https://example.com/v1#f", "openai-compatible", ""},
      {"https://user:pw@example.com/v1", "openai-compatible", ""},
      {"https://user@example.com", "openai-compatible", ""},
      {"https://example.com:0", "openai-compatible", ""},
      {"https://example.com:65536", "openai-compatible", ""},
      {"https://example.com:/v1", "openai-compatible", ""},
      {"https://example.com:12a", "openai-compatible", ""},
      {"https:///v1", "openai-compatible", ""},
      {"example.com/v1", "openai-compatible", ""},
      {"mailto:someone@example.com", "openai-compatible", ""},
      {"https://exa mple.com", "openai-compatible", ""},
  };
  for (const auto& c : cases) {
    auto got = normalizeBaseURL(c.in, c.kind);
    if (c.want.empty()) {
      // ASSERT rather than EXPECT, since the next line needs a failed result. The streamed *got is
      // evaluated only when the assertion fails, that is, when there is a value to show.
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(reason(got.error()), "invalid_config") << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ApiProvider, NewRefusesBadConfigurationAndIDEscapesTheModel) {
  auto keys = std::make_shared<MapKeys>();
  struct Case {
    std::string kind, base, model;
    std::shared_ptr<KeyReader> keys;
    int maxTokens;
    bool legacy;
  };
  // Each row breaks one rule and keeps the other arguments acceptable, so the refusal can be
  // pinned on that rule. The model of two spaces and a tab shows that blank covers whitespace, not
  // just the empty string.
  std::vector<Case> bad = {
      {"codex", "", "m", keys, 0, false},        {"anthropic", "", "  \t", keys, 0, false},
      {"anthropic", "", "m", nullptr, 0, false}, {"anthropic", "", "m", keys, -1, false},
      {"anthropic", "", "m", keys, 0, true},     {"openai-compatible", "http://example.com", "m", keys, 0, false},
  };
  for (const auto& c : bad) {
    auto p = New(c.kind, c.base, c.model, c.keys, c.maxTokens, c.legacy);
    ASSERT_FALSE(p) << c.kind << " " << c.model;
    EXPECT_EQ(reason(p.error()), "invalid_config");
    EXPECT_EQ(p.error().text(), "apiprovider: invalid_config");
  }
  // Legacy max tokens are accepted with this kind, unlike in the "anthropic" row above. The ID
  // joins kind, normalized base and escaped model with colons: "org/model:1 big" becomes
  // "org%2Fmodel%3A1+big", so a colon in the model can't be taken for a separator.
  auto p = New("openai-compatible", "http://127.0.0.1:8080/v1/", "org/model:1 big", keys, 0, true);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->ID(), "openai-compatible:http://127.0.0.1:8080/v1:org%2Fmodel%3A1+big");
  std::ostringstream printed;
  // Printing gives a fixed text, so a provider that ends up in a log shows neither its URL nor its
  // model.
  printed << **p;
  EXPECT_EQ(printed.str(), "apiprovider.Provider[redacted]");
}

TEST(ApiProvider, SendsEachDialectsRequestAndReturnsTheText) {
  FakeServer srv;
  auto keys = std::make_shared<MapKeys>();
  keys->set("ai.anthropic", "sk-ant");
  keys->set("ai.openai-compatible", "sk-oai");
  ai::Prompt prompt{"Be <brief>.", "data & more"};

  // The thinking block must be left out and the two text blocks joined with nothing between them:
  // "A" and " B" give "A B".
  srv.reply(200, R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"A"},{"type":"text","text":" B"}],"stop_reason":"end_turn"})");
  // The extra slash must not survive into the path, which is checked below as "/v1/messages".
  auto anth = make("anthropic", srv.base() + "/", keys);
  auto got = anth->Complete(Context::background(), prompt);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "A B");

  // The outer spaces belong to the answer: the text is returned as sent, not trimmed.
  srv.reply(200, testing::openAIReply("  answer  "));
  auto oai = make("openai-compatible", srv.base() + "/v1", keys);
  got = oai->Complete(Context::background(), prompt);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "  answer  ");

  // No new reply is scripted, so the server repeats the previous one; this call matters for its
  // request body alone.
  auto legacy = make("openai-compatible", srv.base() + "/v1", keys, true);
  ASSERT_TRUE(legacy->Complete(Context::background(), prompt));

  // The entries follow the order of the calls: 0 is anthropic, 1 is openai-compatible, 2 is the
  // legacy variant.
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  // Compared byte for byte, so the alphabetical key order and the escaping are fixed too. Here the
  // system text is a top-level field, while the other dialect sends it as the first message.
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":4096,"messages":[{"content":"data \u0026 more","role":"user"}],"model":"m-1",)"
            R"("system":"Be \u003cbrief\u003e."})");
  EXPECT_EQ(seen[0].headers["x-api-key"], "sk-ant");
  EXPECT_EQ(seen[0].headers["anthropic-version"], "2026-10-21");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // The key travels in the header of its own dialect and must not appear in that of the other.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);

  // The base already ends in "/v1" here and only "/chat/completions" is added, whereas the
  // anthropic path gets its "/v1" from the provider.
  EXPECT_EQ(seen[1].path, "/v1/chat/completions");
  EXPECT_EQ(seen[1].body,
            R"({"max_completion_tokens":4096,"messages":[{"content":"Be \u003cbrief\u003e.","role":"system"},)"
            R"({"content":"data \u0026 more","role":"user"}],"model":"m-1"})");
  EXPECT_EQ(seen[1].headers["authorization"], "Bearer sk-oai");
  EXPECT_EQ(seen[1].headers.count("x-api-key"), 0u);
  EXPECT_NE(seen[2].body.find(R"("max_tokens":4096)"), std::string::npos);
  EXPECT_EQ(seen[2].body.find("max_completion_tokens"), std::string::npos);
}

// Every copy of the key made to build a request is wiped before its memory goes back, in
// both dialects.
TEST(ApiProvider, NoCopyOfTheKeyIsFreedUnwiped) {
  if (!::dovira::testing::FreedWatch::available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  // At 31 characters the key exceeds the inline buffer of std::string in the common standard
  // libraries, so its copies live on the heap, where freeing them can be observed. A short key
  // could make the test pass without checking anything.
  const std::string key = "sk-wipe-me-0123456789abcdefghij";
  FakeServer srv;
  auto keys = std::make_shared<MapKeys>();
  keys->set("ai.anthropic", key);
  keys->set("ai.openai-compatible", key);
  ai::Prompt prompt{"Be brief.", "data"};
  for (std::string_view kind : {KindAnthropic, KindOpenAICompatible}) {
    // The reply has to fit the dialect, or Complete would fail and the test would stop before
    // counting.
    srv.reply(200, kind == KindAnthropic ? R"({"content":[{"type":"text","text":"A"}],"stop_reason":"end_turn"})"
                                         : testing::openAIReply("A"));
    auto p = make(kind, srv.base(), keys);
    ASSERT_TRUE(p);
    ::dovira::testing::FreedWatch watch(key);
    // The watch starts after the setup, so copies of the key made while storing it and building
    // the provider are not counted, just those of this call.
    auto got = p->Complete(Context::background(), prompt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(watch.leaks(), 0) << kind;
  }
}

TEST(ApiProvider, KeyProblemsStopBeforeAnyRequest) {
  FakeServer srv;
  // A good answer is scripted on purpose: if a request did go out, Complete would succeed and the
  // checks would notice.
  srv.reply(200, testing::openAIReply("x"));
  auto keys = std::make_shared<MapKeys>();
  auto p = make("openai-compatible", srv.base(), keys);
  EXPECT_EQ(reason(p->Complete(Context::background(), {"s", "d"}).error()), "not_configured");
  // A stored but empty key counts as no key at all, hence the same reason as before.
  keys->set("ai.openai-compatible", "");
  EXPECT_EQ(reason(p->Complete(Context::background(), {"s", "d"}).error()), "not_configured");
  // A line break would end the header early and start another one, so such a key must never be
  // sent. DEL and tab are refused as well, with the reason a 401 gives.
  for (std::string bad : {std::string("sk\r\nX-Evil: 1"), std::string("sk\x7f"), std::string("a\tb")}) {
    keys->set("ai.openai-compatible", bad);
    auto r = p->Complete(Context::background(), {"s", "d"});
    ASSERT_FALSE(r);
    EXPECT_EQ(reason(r.error()), "auth");
    EXPECT_EQ(r.error().text(), "apiprovider: auth");
  }
  // A store that fails is told apart from a key that is absent: "key_read", not "not_configured".
  keys->store->failWith(newError("keyring locked"));
  EXPECT_EQ(reason(p->Complete(Context::background(), {"s", "d"}).error()), "key_read");
  // Checked once at the end, so it covers all the calls above.
  EXPECT_EQ(srv.count(), 0u);
}

TEST(ApiProvider, StatusesAndReplySizes) {
  FakeServer srv;
  auto keys = std::make_shared<MapKeys>();
  keys->set("ai.anthropic", "k");
  auto p = make("anthropic", srv.base(), keys);
  struct Case {
    int status;
    std::string want;
  };
  // 401 and 403 share "auth"; 400, 404 and 422 share "bad_request"; both 5xx rows give "server".
  // The 4xx codes without a group, 418 and 451, fall to "bad_response".
  for (const Case& c : std::vector<Case>{{302, "redirect"},
                                         {401, "auth"},
                                         {403, "auth"},
                                         {429, "rate_limited"},
                                         {400, "bad_request"},
                                         {404, "bad_request"},
                                         {422, "bad_request"},
                                         {500, "server"},
                                         {503, "server"},
                                         {418, "bad_response"},
                                         {451, "bad_response"}}) {
    // Capturing c by reference holds because Complete returns within the round and the handler is
    // replaced before the next call.
    srv.onRequest([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // Points back at this server, so a redirect that was followed would be recorded and caught
      // after the loop.
      if (c.status == 302) res.set_header("Location", srv.base() + "/elsewhere");
      // The body would pass as a good answer, so the status alone must decide. Its key-like text
      // must not turn up in the error.
      res.set_content(testing::anthropicReply("secret body sk-live-123"), "application/json");
    });
    auto r = p->Complete(Context::background(), {"s", "d"});
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(reason(r.error()), c.want) << c.status;
    EXPECT_EQ(r.error().text().find("sk-live"), std::string::npos);
  }
  for (const auto& s : srv.seen()) EXPECT_NE(s.path, "/elsewhere");

  // A reply of exactly the cap is read; one byte more is refused as too long.
  std::string fits = testing::anthropicReply("x");
  // JSON allows whitespace after the value, so the padding changes the size but not the answer
  // "x". 524288 bytes pass, and the 524289 sent further down give "output_limit".
  fits += std::string(MaxReplyBytes - fits.size(), ' ');
  ASSERT_EQ(fits.size(), MaxReplyBytes);
  srv.reply(200, fits);
  auto r = p->Complete(Context::background(), {"s", "d"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "x");
  srv.reply(200, fits + " ");
  EXPECT_EQ(reason(p->Complete(Context::background(), {"s", "d"}).error()), "output_limit");
}

TEST(ApiProvider, AnthropicReplyJudgement) {
  struct Case {
    std::string reply, want;  // want: the text, or "!reason"
  };
  // Thinking blocks are skipped and texts joined, but another block such as tool_use spoils the
  // reply even beside good text. Only end_turn and stop_sequence lead to an answer here; a missing
  // stop reason does not. A refusal counts wherever it appears: as the stop reason, in
  // stop_details or as a content block. The byte 0xff is not valid UTF-8, so that reply fails
  // although its structure is sound.
  std::vector<Case> cases = {
      {R"({"content":[{"type":"thinking"},{"type":"text","text":"a"},{"type":"text","text":"b"}],"stop_reason":"end_turn"})", "ab"},
      {R"({"content":[{"type":"redacted_thinking"},{"type":"text","text":" c "}],"stop_reason":"stop_sequence"})", " c "},
      {R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t"}],"stop_reason":"end_turn"})", "!bad_response"},
      {R"({"content":[{"type":"text","text":"a"}],"stop_reason":"max_tokens"})", "!truncated"},
      {R"({"content":[{"type":"text","text":"a"}],"stop_reason":"model_context_window_exceeded"})", "!truncated"},
      {R"({"content":[{"type":"text","text":"a"}],"stop_reason":"refusal"})", "!refused"},
      {R"({"content":[{"type":"text","text":"a"}],"stop_reason":"end_turn","stop_details":{"type":"refusal"}})", "!refused"},
      {R"({"content":[{"type":"refusal"}],"stop_reason":"end_turn"})", "!refused"},
      {R"({"content":[{"type":"text","text":"a"}],"stop_reason":"tool_use"})", "!bad_response"},
      {R"({"content":[{"type":"text","text":"a"}]})", "!bad_response"},
      {R"({"content":[{"type":"text"}],"stop_reason":"end_turn"})", "!bad_response"},
      {R"({"content":[{"type":"text","text":" \n"}],"stop_reason":"end_turn"})", "!bad_response"},
      {R"({"content":"a","stop_reason":"end_turn"})", "!bad_response"},
      {R"([1])", "!bad_response"},
      {"{\"content\":[{\"type\":\"text\",\"text\":\"\xff\"}],\"stop_reason\":\"end_turn\"}", "!bad_response"},
      {"not json", "!bad_response"},
  };
  for (const auto& c : cases) {
    auto r = parseResponse("anthropic", c.reply);
    // The leading '!' lets one column hold both outcomes; no expected text starts with it.
    // "!truncated" means a failure whose reason is "truncated".
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ("!" + reason(r.error()), c.want) << c.reply;
    } else {
      ASSERT_TRUE(r) << c.reply << " " << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ApiProvider, OpenAIReplyJudgement) {
  struct Case {
    std::string reply, want;
  };
  // An empty tool_calls list and a blank refusal are harmless, but a real refusal wins over
  // finish_reason "stop". The choices are judged together: a tool call in the second one spoils a
  // good first one. Content that is null, blank or an array is no answer.
  std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})", "hi"},
      {R"({"choices":[{"message":{"content":"hi","tool_calls":[]},"finish_reason":"stop"}]})", "hi"},
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"length"}]})", "!truncated"},
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"content_filter"}]})", "!refused"},
      {R"({"choices":[{"message":{"content":"hi","refusal":"no"},"finish_reason":"stop"}]})", "!refused"},
      {R"({"choices":[{"message":{"content":"hi","refusal":" "},"finish_reason":"stop"}]})", "hi"},
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"},{"message":{"tool_calls":[{"id":"x"}]}}]})", "!bad_response"},
      {R"({"choices":[{"message":{"content":"hi","function_call":{"name":"f"}},"finish_reason":"stop"}]})", "!bad_response"},
      {R"({"choices":[{"message":{"content":" "},"finish_reason":"stop"}]})", "!bad_response"},
      {R"({"choices":[{"message":{"content":null},"finish_reason":"stop"}]})", "!bad_response"},
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"tool_calls"}]})", "!bad_response"},
      {R"({"choices":[]})", "!bad_response"},
      {R"({"choices":[{"message":{"content":[{"type":"text"}]},"finish_reason":"stop"}]})", "!bad_response"},
      {R"({})", "!bad_response"},
  };
  for (const auto& c : cases) {
    auto r = parseResponse("openai-compatible", c.reply);
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ("!" + reason(r.error()), c.want) << c.reply;
    } else {
      ASSERT_TRUE(r) << c.reply << " " << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ApiProvider, CancellationDeadlineAndUnreachableServer) {
  FakeServer srv;
  // The handler blocks until release, so no answer can arrive before the cancellation or the
  // deadline.
  srv.onRequest([&](const httplib::Request&, httplib::Response& res) {
    srv.hang();
    res.set_content(testing::openAIReply("late"), "application/json");
  });
  auto keys = std::make_shared<MapKeys>();
  keys->set("ai.openai-compatible", "k");
  auto p = make("openai-compatible", srv.base(), keys);

  Context ctx = Context::background().withCancel();
  // Cancels only once the request has reached the handler, so the call is interrupted in
  // mid-transfer and not before it starts.
  std::thread stopper([&] {
    srv.waitHanging();
    ctx.cancel();
  });
  auto r = p->Complete(ctx, {"s", "d"});
  // Joined before the first ASSERT, because an early return would destroy a joinable thread and
  // end the whole program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(reason(r.error()), "cancelled");
  // Found through unwrap, so callers can test for the general cancellation error without knowing
  // this provider's reasons.
  EXPECT_TRUE(is(r.error(), ErrCanceled));

  auto late = p->Complete(Context::background().withTimeout(std::chrono::milliseconds(300)), {"s", "d"});
  ASSERT_FALSE(late);
  EXPECT_EQ(reason(late.error()), "timeout");
  EXPECT_TRUE(is(late.error(), ErrDeadlineExceeded));
  ASSERT_NE(as<ai::TimeoutReporter>(late.error()), nullptr);

  // A context that has already ended gives the same reason as one cancelled during the transfer.
  Context ended = Context::background().withCancel();
  ended.cancel();
  EXPECT_EQ(reason(p->Complete(ended, {"s", "d"}).error()), "cancelled");
  srv.release();

  // Nothing listens on the port of a server that has gone.
  int port = 0;
  {
    FakeServer gone;
    port = gone.port;
  }
  // Building the provider succeeds although nothing listens there; the dead port shows only when
  // Complete tries to connect.
  auto q = make("openai-compatible", "http://127.0.0.1:" + std::to_string(port), keys);
  EXPECT_EQ(reason(q->Complete(Context::background(), {"s", "d"}).error()), "network");
}

TEST(ApiProvider, LocalhostGoesToLoopbackWithoutTheResolver) {
  FakeServer srv;
  srv.reply(200, testing::openAIReply("here"));
  auto keys = std::make_shared<MapKeys>();
  keys->set("ai.openai-compatible", "k");
  auto p = make("openai-compatible", "http://localhost:" + std::to_string(srv.port), keys);
  auto r = p->Complete(Context::background(), {"s", "d"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "here");
  // The Host header keeps the name from the URL, not the address that was connected to.
  EXPECT_EQ(srv.seen().at(0).headers["host"], "localhost:" + std::to_string(srv.port));
}

}  // namespace
}  // namespace dovira::apiprovider

#include <future>

namespace dovira::apiprovider {
namespace {

// Tells how the provider's call under the engine ended.
class Recording final : public ai::Provider {
 public:
  explicit Recording(std::shared_ptr<Provider> inner) : inner_(std::move(inner)) {}
  // Hands the result on unchanged and notes how the call ended: "answer" or the failure's reason.
  // The lock is taken after the inner call, so it is not held during the transfer.
  dovira::Result<std::string> Complete(const Context& ctx, const ai::Prompt& p) override {
    auto r = inner_->Complete(ctx, p);
    std::lock_guard l(mu_);
    // A promise can be set only once and a second set_value would throw, so later calls leave the
    // first outcome in place.
    if (!set_) {
      set_ = true;
      ended_.set_value(r ? "answer" : reasonOf(r.error()));
    }
    return r;
  }
  // Call it once: get_future throws the second time.
  std::future<std::string> ended() { return ended_.get_future(); }

 private:
  std::shared_ptr<Provider> inner_;
  std::mutex mu_;
  bool set_ = false;
  std::promise<std::string> ended_;
};

TEST(ApiProvider, TheLastLeaverOfAnExplanationEndsTheTransfer) {
  FakeServer srv;
  srv.onRequest([&](const httplib::Request&, httplib::Response& res) {
    srv.hang();
    res.set_content(testing::openAIReply("late"), "application/json");
  });
  auto keys = std::make_shared<MapKeys>();
  keys->set("ai.openai-compatible", "k");
  auto recording = std::make_shared<Recording>(make("openai-compatible", srv.base(), keys));
  auto ended = recording->ended();
  ai::Config cfg;
  cfg.provider = recording;
  cfg.ProviderID = "openai-compatible:test";
  ai::Explainer engine(cfg);

  ai::Request req;
  req.SegmentText = "She walked home.";
  req.UserInput = "She walk home.";
  // Separate contexts, so that each requester can leave without touching the other.
  Context a = Context::background().withCancel(), b = Context::background().withCancel();
  // Explain blocks until its result is there, so each requester needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return engine.Explain(a, req); });
  // Makes sure that the first call is in flight before the second requester arrives with the same
  // request.
  ASSERT_TRUE(srv.waitHanging());
  auto second = std::async(std::launch::async, [&] { return engine.Explain(b, req); });
  // One requester leaving does not end the call the other still waits for.
  b.cancel();
  EXPECT_FALSE(second.get());
  // Still one request: the second requester caused no call of its own.
  EXPECT_EQ(srv.count(), 1u);
  // A wait of zero only polls; "timeout" means that the provider's call has not ended yet.
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "a still waits";
  // The last one leaving cancels the call, and with it the HTTP transfer.
  a.cancel();
  EXPECT_FALSE(first.get());
  // Explain's return alone does not prove that the provider's call has ended. The limited wait
  // makes a lost cancellation a test failure, where a bare get would hang.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ended.get(), "cancelled");
  EXPECT_EQ(srv.count(), 1u);
  srv.release();
}

}  // namespace
}  // namespace dovira::apiprovider
