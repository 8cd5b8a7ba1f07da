/*
 * Tests the cache key and the engine's sharing, caching, retry, error and cancellation rules
 * without a real provider or store. A scripted provider can hold its calls, which lets a test line
 * up several requesters on one run before releasing it, and an in-memory cache exposes its rows
 * and can be told to fail. Tests with several requesters wait for the provider call and then for
 * the waiter count, so their order does not depend on sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "ai/explain.h"
#include "ai/test_util.h"
#include "store/errors.h"

namespace dovira::ai {
namespace {

using testing::reasonOf;
using namespace std::chrono_literals;

// Carries a grammar note because the sharing test changes one to show that the copies are
// separate.
constexpr const char* kValid = R"({"summary":"s","grammar":[{"point":"p","note":"n"}]})";

// Answers from a script; optionally holds every call until released or its context ends.
class FakeProvider : public Provider {
 public:
  std::deque<dovira::Result<std::string>> answers;
  bool hold = false;

  // The prompt and the count are recorded before the hold, so waitCalls returns while the call is
  // still blocked. A held call that ends through its context returns the context's error and uses
  // up no scripted answer. With the script empty, every further call succeeds with kValid.
  dovira::Result<std::string> Complete(const dovira::Context& ctx, const Prompt& p) override {
    std::unique_lock l(mu_);
    prompts.push_back(p);
    ++calls;
    cv_.notify_all();
    if (hold) {
      waitUntil(ctx, l, cv_, [&] { return released_; });
      if (ctx.done()) {
        ++sawCancel;
        return ctx.err();
      }
    }
    if (answers.empty()) return std::string(kValid);
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  // The flag is never reset, so later calls pass straight through even with hold set.
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Bounded at 30 seconds, so a run that never reaches the provider fails the test instead of
  // hanging it.
  bool waitCalls(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return calls >= n; });
  }
  int callCount() {
    std::lock_guard g(mu_);
    return calls;
  }

  std::vector<Prompt> prompts;
  int calls = 0;
  std::atomic<int> sawCancel{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class FakeCache : public Cache {
 public:
  std::map<std::string, store::AICache> rows;
  // Unset errors mean normal work; once set, each read or write fails with them. A failed write
  // still counts in puts but stores no row.
  dovira::Error readErr, writeErr;
  int puts = 0;
  dovira::Result<store::AICache> GetAICache(const dovira::Context&, const std::string& key) override {
    std::lock_guard g(mu);
    if (readErr) return readErr;
    auto it = rows.find(key);
    if (it == rows.end()) return store::ErrNotFound;
    return it->second;
  }
  dovira::Error PutAICache(const dovira::Context&, const store::AICache& row) override {
    std::lock_guard g(mu);
    ++puts;
    if (writeErr) return writeErr;
    rows[row.Key] = row;
    return {};
  }
  std::mutex mu;
};

Request request() {
  Request r;
  r.SegmentText = "I went home.";
  r.UserInput = "I want home.";
  r.Mistakes = {{"wrong", 1, "went", "want"}};
  return r;
}

// The default timeout of 0 selects the engine's own 60 seconds. The engine is declared last and so
// destroyed first, which ends its runs before the clock they point to goes away.
struct Fixture {
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();
  FakeClock clock{1700000000000};
  std::unique_ptr<Explainer> engine;
  explicit Fixture(std::chrono::nanoseconds timeout = 0ns) {
    engine = std::make_unique<Explainer>(Config{provider, "test:model", cache, timeout, &clock});
  }
};

TEST(CacheKey, SameForEquivalentRequestsOnly) {
  Request a = request();
  a.Mistakes = {{"x", 3, "c", "d"}, {"x", 1, "a", "b"}};
  Request b = a;
  std::swap(b.Mistakes[0], b.Mistakes[1]);
  Request en = a;
  en.UILang = "en";
  Request de = a;
  de.UILang = "de";
  std::string key = CacheKey("p", "1", a);
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(CacheKey("p", "1", b), key);
  EXPECT_EQ(CacheKey("p", "1", en), key);
  EXPECT_NE(CacheKey("p", "1", de), key);
  EXPECT_NE(CacheKey("q", "1", a), key);
  EXPECT_NE(CacheKey("p", "2", a), key);
  // The key sorts its own copy only.
  EXPECT_EQ(a.Mistakes[0].Pos, 3);
}

TEST(Explainer, IdenticalRequestsShareOneRunAndGetOwnCopies) {
  Fixture f;
  f.provider->hold = true;
  auto first = std::async(std::launch::async, [&] { return f.engine->Explain(Context::background(), request()); });
  ASSERT_TRUE(f.provider->waitCalls(1));
  auto second = std::async(std::launch::async, [&] { return f.engine->Explain(Context::background(), request()); });
  // The second requester has joined once the call counts two waiters; then it must not start a
  // run of its own.
  while (f.engine->TEST_waiters() < 2) std::this_thread::yield();
  // Releasing before both have joined could let the first run finish and store its row; the second
  // would then be served from the cache, and the call count of 1 would prove nothing about
  // sharing.
  f.provider->release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.provider->callCount(), 1);
  EXPECT_EQ(*a, *b);
  a->Grammar[0].Note = "changed";
  EXPECT_EQ(b->Grammar[0].Note, "n");
  // The run unregisters its call before it marks it done, so no requester can return while the
  // entry is still there.
  EXPECT_EQ(f.engine->activeCount(), 0u);
}

TEST(Explainer, CachedAnswerIsServedWithoutAProviderCall) {
  Fixture f;
  ASSERT_TRUE(f.engine->Explain(Context::background(), request()));
  ASSERT_EQ(f.cache->rows.size(), 1u);
  auto& row = f.cache->rows.begin()->second;
  EXPECT_EQ(row.Provider, "test:model");
  // The creation time is the fixture's fake clock value, which shows that the engine stamps rows
  // from the configured clock.
  EXPECT_EQ(row.CreatedAt, 1700000000000);
  ASSERT_TRUE(f.engine->Explain(Context::background(), request()));
  EXPECT_EQ(f.provider->callCount(), 1);
}

TEST(Explainer, ForeignOrInvalidCacheRowsAreIgnored) {
  // The first row holds a valid answer under another provider's identity; the second has the right
  // identity but an empty summary, which the answer check refuses. Both lead to one provider call,
  // whose answer replaces the row.
  for (auto [provider, result] : {std::pair{"other:model", kValid}, std::pair{"test:model", R"({"summary":""})"}}) {
    Fixture f;
    std::string key = CacheKey("test:model", "1", request());
    f.cache->rows[key] = {key, provider, result, 1};
    auto e = f.engine->Explain(Context::background(), request());
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(f.provider->callCount(), 1) << provider;
    EXPECT_EQ(f.cache->rows[key].Provider, "test:model");
  }
}

TEST(Explainer, RetriesOnceWithTheCorrectiveSentence) {
  {
    Fixture f;
    // The second answer is fenced and has trailing spaces, so the test also covers what outputBody
    // strips before the row is stored.
    f.provider->answers = {std::string("not json"), std::string("```json\n") + kValid + "  \n```"};
    auto e = f.engine->Explain(Context::background(), request());
    ASSERT_TRUE(e) << e.error().text();
    ASSERT_EQ(f.provider->prompts.size(), 2u);
    EXPECT_EQ(f.provider->prompts[0].System.find(kRetrySentence), std::string::npos);
    EXPECT_TRUE(f.provider->prompts[1].System.ends_with("\n" + std::string(kRetrySentence)));
    EXPECT_NE(f.provider->prompts[0].Data, f.provider->prompts[1].Data) << "a fresh nonce per attempt";
    EXPECT_EQ(f.cache->rows.begin()->second.Result, kValid) << "the stored body is unfenced and trimmed";
  }
  {
    Fixture f;
    // The third answer is valid but must never be asked for: the run gives up after two invalid
    // ones, makes 2 calls and stores nothing.
    f.provider->answers = {std::string("no"), std::string(R"({"summary":" "})"), std::string(kValid)};
    auto e = f.engine->Explain(Context::background(), request());
    ASSERT_FALSE(e);
    EXPECT_EQ(reasonOf(e.error()), "ai.invalid_output/retry_exhausted");
    EXPECT_EQ(f.provider->callCount(), 2);
    EXPECT_TRUE(f.cache->rows.empty());
  }
}

TEST(Explainer, ErrorsAreSortedAndCacheFailuresHandled) {
  const auto providerFailure = newError("boom");
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    // The expected code and reason, joined by a slash as reasonOf returns them.
    std::string want;
  } cases[] = {
      {"provider failure", [&](Fixture& f) { f.provider->answers = {providerFailure}; }, "ai.failed/provider"},
      {"provider deadline", [](Fixture& f) { f.provider->answers = {ErrDeadlineExceeded}; }, "ai.timeout/deadline"},
      {"cache read fails", [](Fixture& f) { f.cache->readErr = newError("disk I/O error"); }, "store.io/cache_read"},
      {"no provider identity", [](Fixture& f) {
         // Replaces the fixture's engine. The provider is present, but an empty identity alone is
         // enough to be refused; with no cache, the run goes straight to that check.
         f.engine = std::make_unique<Explainer>(Config{f.provider, "", nullptr, 0ns, &f.clock});
       }, "ai.not_configured/provider"},
      {"no provider", [](Fixture& f) {
         f.engine = std::make_unique<Explainer>(Config{nullptr, "id", nullptr, 0ns, &f.clock});
       }, "ai.not_configured/provider"},
  };
  for (auto& c : cases) {
    Fixture f;
    c.setup(f);
    auto e = f.engine->Explain(Context::background(), request());
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(reasonOf(e.error()), c.want) << c.name;
    if (std::string(c.name) == "provider failure") {
      // The engine rebuilds the error for each requester, so this also checks that the cause is
      // carried over into the new node.
      EXPECT_TRUE(is(e.error(), providerFailure)) << "the provider's error stays reachable as the cause";
    }
  }
  Fixture f;
  f.cache->writeErr = newError("disk full");
  EXPECT_TRUE(f.engine->Explain(Context::background(), request())) << "a failed cache write changes nothing";
}

TEST(Explainer, EndedCallerContextReturnsAtOnce) {
  Fixture f;
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto e = f.engine->Explain(ctx, request());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), ErrCanceled);
  // The ended context is noticed before the key is looked up, so no call is registered and no
  // thread starts.
  EXPECT_EQ(f.engine->activeCount(), 0u);
  EXPECT_EQ(f.provider->callCount(), 0);
}

TEST(Explainer, RunOutlivesOneLeaverAndStopsWithTheLast) {
  Fixture f;
  f.provider->hold = true;
  auto quitter = Context::background().withCancel();
  auto stayer = std::async(std::launch::async, [&] { return f.engine->Explain(Context::background(), request()); });
  ASSERT_TRUE(f.provider->waitCalls(1));
  auto q = std::async(std::launch::async, [&] { return f.engine->Explain(quitter, request()); });
  while (f.engine->TEST_waiters() < 2) std::this_thread::yield();  // the quitter joined the run
  quitter.cancel();
  auto qr = q.get();
  ASSERT_FALSE(qr);
  EXPECT_EQ(qr.error(), ErrCanceled);
  // Two waiters became one, so the shared context was not cancelled and the held call is still
  // waiting.
  EXPECT_EQ(f.provider->sawCancel, 0) << "the run goes on for the remaining requester";
  f.provider->release();
  EXPECT_TRUE(stayer.get());

  // The only requester leaving cancels the run; the next identical request starts afresh.
  Fixture g;
  g.provider->hold = true;
  auto only = Context::background().withCancel();
  auto o = std::async(std::launch::async, [&] { return g.engine->Explain(only, request()); });
  ASSERT_TRUE(g.provider->waitCalls(1));
  only.cancel();
  EXPECT_EQ(o.get().error(), ErrCanceled);
  // The leaver drops the entry before its Explain returns, so this holds at once, even if the
  // cancelled run's thread is still finishing.
  EXPECT_EQ(g.engine->activeCount(), 0u);
  g.provider->release();
  ASSERT_TRUE(g.engine->Explain(Context::background(), request()));
  // One call from the cancelled run and one from the new run; nothing was cached in between, since
  // the first never got an answer.
  EXPECT_EQ(g.provider->callCount(), 2);
}

TEST(Explainer, CallDeadlineIsATimeout) {
  // The provider holds the call, so it certainly outlasts its deadline. The deadline runs from
  // the request: one that passes before the run's thread reached the provider (a busy machine)
  // ends the run the same way without a call, so it grows until a call was cut.
  int calls = 0;
  // Doubles from 200 ms through 400 and 800 up to 51.2 s at most, and stops at the first limit
  // under which the provider was reached.
  for (auto limit = 200ms; limit <= 60s && calls == 0; limit *= 2) {
    SCOPED_TRACE(limit.count());
    Fixture f(limit);
    f.provider->hold = true;
    auto r = f.engine->Explain(Context::background(), request());
    ASSERT_FALSE(r);
    EXPECT_EQ(reasonOf(r.error()), "ai.timeout/deadline");
    f.engine.reset();  // the run has ended: whether it called the provider is settled
    calls = f.provider->callCount();
  }
  // Exactly one: the run sees its ended context after the first call and makes no second attempt.
  EXPECT_EQ(calls, 1);
}

TEST(Explainer, ATimedOutCallIsATimeoutForEveryRequester) {
  Fixture f;
  f.provider->hold = true;
  // The timeout comes from the provider's answer here, not from the call's own context, which
  // still has most of its 60 seconds. Both requesters must get the converted error from the single
  // run.
  f.provider->answers = {ErrDeadlineExceeded};
  auto a = std::async(std::launch::async, [&] { return f.engine->Explain(Context::background(), request()); });
  ASSERT_TRUE(f.provider->waitCalls(1));
  auto b = std::async(std::launch::async, [&] { return f.engine->Explain(Context::background(), request()); });
  while (f.engine->TEST_waiters() < 2) std::this_thread::yield();
  f.provider->release();
  auto ra = a.get(), rb = b.get();
  ASSERT_FALSE(ra);
  ASSERT_FALSE(rb);
  EXPECT_EQ(reasonOf(ra.error()), "ai.timeout/deadline");
  EXPECT_EQ(reasonOf(rb.error()), "ai.timeout/deadline");
  EXPECT_EQ(f.provider->callCount(), 1);
}

}  // namespace
}  // namespace dovira::ai
