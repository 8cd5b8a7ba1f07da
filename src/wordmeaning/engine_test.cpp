#include "wordmeaning/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vocab/identity.h"

namespace dovira::wordmeaning {
namespace {

using namespace std::chrono_literals;

// Forty words: every token range picks another cache key.
const std::string kSentence = [] {
  std::string s;
  for (int i = 0; i < 40; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s + ".";
}();

MeaningInput input(const std::string& requestID, int64_t token = 0) {
  MeaningInput in;
  in.Selection.Text = kSentence;
  in.Selection.TextHash = vocab::TextHash(kSentence);
  in.Selection.SourceLang = "en";
  in.Selection.TargetLang = "zh-Hans";
  in.Selection.HashVersion = 1;
  in.Selection.TokenVersion = 1;
  in.Selection.TokenStart = token;
  in.Selection.TokenEnd = token + 1;
  in.Surface = "w" + std::to_string(token);
  in.SegmentID = "seg-1";
  in.CheckedAttemptID = "att-1";
  in.RequestID = requestID;
  in.ProviderIdentity = std::string(64, 'a');
  return in;
}

std::string code(const Error& e) { return meaningCode(e); }

// A provider that holds every call until released (or its context ends) and counts them.
struct FakeProvider {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  int cancelledCalls = 0;
  bool open = false;
  std::string answer = R"({"meaning":"a sense","usage":"a use"})";
  Error fail;

  MeaningComplete fn() {
    return [this](const Context& ctx, const MeaningInput&, const ai::Prompt& p) -> Result<std::string> {
      EXPECT_NE(p.Data.find("BEGIN_DOVIRA_WORD_MEANING_DATA_"), std::string::npos);
      std::unique_lock l(m);
      ++calls;
      cv.notify_all();
      if (!waitUntil(ctx, l, cv, [&] { return open; })) {
        ++cancelledCalls;
        cv.notify_all();
        return ctx.err();
      }
      if (fail) return fail;
      return answer;
    };
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  bool waitCalls(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 60s, [&] { return calls >= n; });
  }
  bool waitCancelled(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 60s, [&] { return cancelledCalls >= n; });
  }
  int count() {
    std::lock_guard l(m);
    return calls;
  }
};

// Polls `pred` (engine state changes are not signalled to tests) for a generous while.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

struct Fixture {
  Context app = Context::background().withCancel();
  FakeClock clock{1'000'000};
  FakeProvider provider;
  std::unique_ptr<MeaningEngine> engine;

  explicit Fixture(MeaningEngineConfig cfg = {}) {
    if (!cfg.Complete) cfg.Complete = provider.fn();
    cfg.Now = &clock;
    engine = std::make_unique<MeaningEngine>(app, std::move(cfg));
  }
  ~Fixture() {
    provider.release();
    engine.reset();
  }
  std::future<Result<MeaningResult>> async(MeaningInput in, Context ctx = Context::background()) {
    return std::async(std::launch::async, [this, in, ctx] { return engine->Request(ctx, in); });
  }
  std::string state(const std::string& id) {
    auto j = engine->Job(Context::background(), id);
    return j ? j->State : "error:" + code(j.error());
  }
};

TEST(MeaningEngineTest, SameKeySharesOneCallAndTheCacheServesLater) {
  Fixture f;
  auto a = f.async(input("a"));
  ASSERT_TRUE(f.provider.waitCalls(1));
  auto b = f.async(input("b"));
  ASSERT_TRUE(eventually([&] { return f.state("b") == "running"; }));
  f.clock.advance(1234);
  f.provider.release();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(f.provider.count(), 1);
  EXPECT_EQ(ra->GeneratedAt, 1'001'234);
  EXPECT_EQ(rb->GeneratedAt, ra->GeneratedAt);
  EXPECT_FALSE(ra->CacheHit);
  EXPECT_EQ(ra->Content, (MeaningOutput{"a sense", "a use"}));

  f.clock.advance(5000);
  auto rc = f.engine->Request(Context::background(), input("c"));
  ASSERT_TRUE(rc);
  EXPECT_TRUE(rc->CacheHit);
  EXPECT_EQ(rc->GeneratedAt, 1'001'234);
  EXPECT_EQ(f.provider.count(), 1);
  auto job = f.engine->Job(Context::background(), "c");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->State, "completed");
  EXPECT_TRUE(job->Result->CacheHit);
}

TEST(MeaningEngineTest, RequestIDReuse) {
  Fixture f;
  auto first = f.async(input("r"));
  ASSERT_TRUE(f.provider.waitCalls(1));

  // Another target language or range under the same id is a conflict.
  auto other = input("r");
  other.Selection.TargetLang = "fr";
  EXPECT_EQ(code(f.engine->Request(Context::background(), other).error()), "word_meaning.conflict");
  EXPECT_EQ(code(f.engine->Request(Context::background(), input("r", 3)).error()), "word_meaning.conflict");

  // Another provider identity or source language alone joins the held ticket.
  auto same = input("r");
  same.ProviderIdentity = std::string(64, 'b');
  same.Selection.SourceLang = "en-GB";
  auto joined = f.async(same);
  f.provider.release();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(joined.get());
  EXPECT_EQ(f.provider.count(), 1);
  // After its end, the same id and input get the stored outcome without a new call.
  ASSERT_TRUE(f.engine->Request(Context::background(), input("r")));
  EXPECT_EQ(f.provider.count(), 1);
}

TEST(MeaningEngineTest, AdmissionRefusesBadIdsAndForms) {
  Fixture f;
  struct Case {
    const char* name;
    std::function<void(MeaningInput&)> edit;
    std::string want;
  } cases[] = {
      {"both forms", [](MeaningInput& in) { in.VocabID = "v", in.OccurrenceID = "o"; }, "word_meaning.invalid"},
      {"neither form", [](MeaningInput& in) { in.CheckedAttemptID.clear(); }, "word_meaning.invalid"},
      {"vocab without occurrence",
       [](MeaningInput& in) { in.CheckedAttemptID.clear(), in.VocabID = "v"; }, "word_meaning.invalid"},
      {"surface differs", [](MeaningInput& in) { in.Surface = "W0"; }, "word_meaning.invalid"},
      {"request id", [](MeaningInput& in) { in.RequestID = "a b"; }, "word_meaning.invalid"},
      {"request id of 65 bytes", [](MeaningInput& in) { in.RequestID = std::string(65, 'x'); }, "word_meaning.invalid"},
      {"segment id", [](MeaningInput& in) { in.SegmentID.clear(); }, "word_meaning.invalid"},
      {"identity upper case", [](MeaningInput& in) { in.ProviderIdentity = std::string(64, 'A'); }, "word_meaning.invalid"},
      {"selection first", [](MeaningInput& in) { in.Selection.HashVersion = 2, in.RequestID.clear(); }, "word_meaning.version"},
  };
  for (const auto& c : cases) {
    auto in = input("x");
    c.edit(in);
    auto r = f.engine->Request(Context::background(), in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(code(r.error()), c.want) << c.name;
  }
  EXPECT_EQ(f.engine->stats().tickets, 0u);
  auto saved = input("ok");
  saved.CheckedAttemptID.clear();
  saved.VocabID = "v-1";
  saved.OccurrenceID = "o_1";
  auto r = f.async(saved);
  ASSERT_TRUE(f.provider.waitCalls(1));
  f.provider.release();
  EXPECT_TRUE(r.get());
}

TEST(MeaningEngineTest, FourRunSixteenWaitThenBusyButWaitingKeysStillJoin) {
  Fixture f;
  std::vector<std::future<Result<MeaningResult>>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(f.async(input("k" + std::to_string(i), i)));
  ASSERT_TRUE(f.provider.waitCalls(4));
  ASSERT_TRUE(eventually([&] { return f.engine->stats().works == 20 && f.engine->stats().waiting == 16; }));
  EXPECT_EQ(f.engine->stats().freePermits, 0);
  int runningKey = -1, queuedKey = -1, running = 0, queued = 0;
  for (int i = 0; i < 20; ++i) {
    std::string st = f.state("k" + std::to_string(i));
    if (st == "running") ++running, runningKey = i;
    if (st == "queued") ++queued, queuedKey = i;
  }
  EXPECT_EQ(running, 4);
  EXPECT_EQ(queued, 16);
  ASSERT_GE(runningKey, 0);
  ASSERT_GE(queuedKey, 0);

  auto busy = f.engine->Request(Context::background(), input("new", 30));
  ASSERT_FALSE(busy);
  EXPECT_EQ(code(busy.error()), "word_meaning.busy");

  calls.push_back(f.async(input("joins-waiting", queuedKey)));
  ASSERT_TRUE(eventually([&] { return f.state("joins-waiting") == "queued"; }));
  calls.push_back(f.async(input("joins-running", runningKey)));
  ASSERT_TRUE(eventually([&] { return f.state("joins-running") == "running"; }));

  f.provider.release();
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(f.provider.count(), 20);
  // A work hands its permit back after it has answered its callers.
  EXPECT_TRUE(eventually([&] { return f.engine->stats().freePermits == 4; })) << f.engine->stats().freePermits;
  EXPECT_EQ(f.engine->stats().waiting, 0);
}

TEST(MeaningEngineTest, TicketLimitAndTicketLife) {
  Fixture f;
  f.provider.release();
  ASSERT_TRUE(f.engine->Request(Context::background(), input("t0")));
  for (int i = 1; i < 1024; ++i) {
    auto r = f.engine->Request(Context::background(), input("t" + std::to_string(i)));
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(r->CacheHit);
  }
  EXPECT_EQ(code(f.engine->Request(Context::background(), input("t1024")).error()), "word_meaning.busy");
  // A held id is still answered at the limit.
  EXPECT_TRUE(f.engine->Request(Context::background(), input("t5")));

  f.clock.advance(599'999);
  EXPECT_EQ(f.state("t0"), "completed");
  EXPECT_EQ(code(f.engine->Request(Context::background(), input("t1024")).error()), "word_meaning.busy");
  f.clock.advance(1);
  EXPECT_EQ(f.state("t0"), "error:word_meaning.not_found");
  EXPECT_EQ(f.engine->stats().tickets, 0u);
  EXPECT_TRUE(f.engine->Request(Context::background(), input("t1024")));
}

TEST(MeaningEngineTest, CacheEvictsLeastRecentlyUsedAtTheBudget) {
  Fixture f;
  // Entries of 10 MiB each (key + meaning + usage + 512): five fit in 50 MiB, the sixth evicts.
  const int64_t each = 10 * 1024 * 1024;
  auto key = [&](int i) { return "k" + std::to_string(i) + std::string(each - 512 - 2 - 2, 'x'); };
  MeaningResult r{{"m", "u"}, 7, false};
  for (int i = 0; i < 5; ++i) f.engine->TEST_CachePut(key(i), r);
  EXPECT_EQ(f.engine->stats().cacheBytes, 5 * each);
  // Reading k0 (an admission's hit) makes it recent; k1 is then the oldest.
  f.engine->TEST_CachePut(key(0), r);  // reinsertion counts as use too
  f.engine->TEST_CachePut(key(5), r);
  EXPECT_FALSE(f.engine->TEST_CacheHas(key(1)));
  EXPECT_TRUE(f.engine->TEST_CacheHas(key(0)));
  EXPECT_TRUE(f.engine->TEST_CacheHas(key(2)));
  EXPECT_EQ(f.engine->stats().cacheEntries, 5u);
  EXPECT_EQ(f.engine->stats().cacheBytes, 5 * each);
  EXPECT_LE(f.engine->stats().cacheBytes, kMeaningCacheBudget);

  // An entry larger than the whole budget empties the cache and is not stored.
  f.engine->TEST_CachePut(std::string(kMeaningCacheBudget, 'z'), r);
  EXPECT_EQ(f.engine->stats().cacheEntries, 0u);
  EXPECT_EQ(f.engine->stats().cacheBytes, 0);
}

TEST(MeaningEngineTest, CacheEntriesExpireAfterThirtyDays) {
  Fixture f;
  f.provider.release();
  ASSERT_TRUE(f.engine->Request(Context::background(), input("a")));
  f.clock.advance(kMeaningCacheLifeMs - 1);
  EXPECT_TRUE(f.engine->Request(Context::background(), input("b"))->CacheHit);
  f.clock.advance(1);
  auto c = f.engine->Request(Context::background(), input("c"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->CacheHit);
  EXPECT_EQ(f.provider.count(), 2);
}

TEST(MeaningEngineTest, InvalidateDuringACall) {
  Fixture f;
  f.provider.release();
  ASSERT_TRUE(f.engine->Request(Context::background(), input("done", 1)));
  {
    std::lock_guard l(f.provider.m);
    f.provider.open = false;
  }
  auto waiting = f.async(input("inflight", 2));
  ASSERT_TRUE(f.provider.waitCalls(2));
  f.engine->Invalidate();

  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), "word_meaning.stale");
  auto done = f.engine->Job(Context::background(), "done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, "failed");
  EXPECT_EQ(code(done->Err), "word_meaning.stale");
  EXPECT_FALSE(done->Result);
  EXPECT_EQ(f.state("inflight"), "failed");
  EXPECT_EQ(f.engine->stats().cacheEntries, 0u);
  // The abandoned call was cancelled; had it answered, nothing would be stored.
  ASSERT_TRUE(f.provider.waitCancelled(1));
  ASSERT_TRUE(eventually([&] { return f.engine->stats().works == 0; }));
  EXPECT_EQ(f.engine->stats().cacheEntries, 0u);
}

TEST(MeaningEngineTest, AnAnswerAfterInvalidationIsNotStored) {
  // The provider has answered and the work is checking its subscriber when the invalidation
  // comes: the old epoch keeps the answer out of the cache.
  std::mutex gm;
  std::condition_variable gcv;
  bool hold = true;
  MeaningEngineConfig cfg;
  cfg.Guard = [&](const Context&, const MeaningInput&, const MeaningCheck& check) {
    std::unique_lock l(gm);
    gcv.wait(l, [&] { return !hold; });
    return check();
  };
  Fixture f(cfg);
  auto a = f.async(input("a"));
  ASSERT_TRUE(f.provider.waitCalls(1));
  f.provider.release();
  // The work now waits in the guard of "a".
  ASSERT_TRUE(eventually([&] { return f.state("a") == "running"; }));
  f.engine->Invalidate();
  {
    std::lock_guard l(gm);
    hold = false;
  }
  gcv.notify_all();
  auto r = a.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), "word_meaning.stale");
  ASSERT_TRUE(eventually([&] { return f.engine->stats().works == 0; }));
  EXPECT_EQ(f.engine->stats().cacheEntries, 0u);
}

TEST(MeaningEngineTest, LateSubscriberIsServedTheSameAnswer) {
  std::mutex gm;
  std::condition_variable gcv;
  int guardCalls = 0;
  bool hold = true;
  MeaningEngineConfig cfg;
  cfg.Guard = [&](const Context&, const MeaningInput& in, const MeaningCheck& check) {
    std::unique_lock l(gm);
    ++guardCalls;
    gcv.notify_all();
    if (in.RequestID == "early") gcv.wait(l, [&] { return !hold; });
    return check();
  };
  Fixture f(cfg);
  auto early = f.async(input("early"));
  ASSERT_TRUE(f.provider.waitCalls(1));
  f.provider.release();
  {
    std::unique_lock l(gm);
    ASSERT_TRUE(gcv.wait_for(l, 60s, [&] { return guardCalls >= 1; }));
  }
  // The work took its snapshot and is checking "early"; "late" joins it now.
  auto late = f.async(input("late"));
  ASSERT_TRUE(eventually([&] { return f.state("late") == "running"; }));
  {
    std::lock_guard l(gm);
    hold = false;
  }
  gcv.notify_all();
  auto re = early.get(), rl = late.get();
  ASSERT_TRUE(re) << re.error().text();
  ASSERT_TRUE(rl) << rl.error().text();
  EXPECT_EQ(rl->GeneratedAt, re->GeneratedAt);
  EXPECT_FALSE(rl->CacheHit);
  EXPECT_EQ(f.provider.count(), 1);
}

TEST(MeaningEngineTest, CallerLeavingCancelsTheLastSubscribersCall) {
  Fixture f;
  Context caller = Context::background().withCancel();
  auto r = f.async(input("c"), caller);
  ASSERT_TRUE(f.provider.waitCalls(1));
  caller.cancel();
  auto got = r.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(code(got.error()), "word_meaning.cancelled");
  EXPECT_EQ(f.state("c"), "cancelled");
  ASSERT_TRUE(f.provider.waitCancelled(1));

  // A caller's deadline that passes while its call runs reads "timed_out" and leaves the ticket
  // failed. One that passes before the call is admitted leaves no ticket at all; on a busy
  // machine that can happen to a short deadline, so the deadline grows until a call got in.
  std::string admitted;
  for (auto limit = 1ms; limit <= 60s && admitted.empty(); limit *= 2) {
    std::string id = "d" + std::to_string(limit.count());
    auto d = f.engine->Request(Context::background().withTimeout(limit), input(id, 2));
    ASSERT_FALSE(d);
    EXPECT_EQ(code(d.error()), "word_meaning.timed_out");
    std::string state = f.state(id);
    if (state == "error:word_meaning.not_found") continue;
    admitted = state;
  }
  EXPECT_EQ(admitted, "failed");
}

// A work's time limit runs from its admission. It cuts a provider call that outlives it; one that
// passes before the work's thread got to the provider (a busy machine) ends the work the same way
// without a call. The limit grows until a call was cut, so the case looked for is met however
// late the thread runs.
TEST(MeaningEngineTest, WorkTimeLimit) {
  bool cut = false;
  for (auto limit = 50ms; limit <= 60s && !cut; limit *= 2) {
    SCOPED_TRACE(limit.count());
    MeaningEngineConfig cfg;
    cfg.WorkTimeout = limit;
    Fixture f(cfg);
    auto slow = f.engine->Request(Context::background(), input("slow"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(code(slow.error()), "word_meaning.timed_out");
    EXPECT_EQ(f.state("slow"), "failed");
    // The work answers its callers before it lets go of the provider, so a call it made may
    // still be on its way out.
    if (f.provider.count() == 0) continue;
    ASSERT_TRUE(f.provider.waitCancelled(1));
    cut = true;
  }
  EXPECT_TRUE(cut);
}

TEST(MeaningEngineTest, CancelAndTheEngineEnd) {
  Fixture f;

  // Cancel of an open ticket; of a completed one changes nothing; unknown ids are ignored.
  auto c = f.async(input("c", 1));
  ASSERT_TRUE(eventually([&] { return f.state("c") == "running"; }));
  f.engine->Cancel("c");
  EXPECT_EQ(code(c.get().error()), "word_meaning.cancelled");
  f.engine->Cancel("never-used");
  EXPECT_EQ(f.state("never-used"), "error:word_meaning.not_found");

  // The engine's context ending: open tickets cancelled, cache empty, no admissions.
  auto open = f.async(input("open", 3));
  ASSERT_TRUE(eventually([&] { return f.state("open") == "running"; }));
  f.app.cancel();
  EXPECT_EQ(code(open.get().error()), "word_meaning.cancelled");
  EXPECT_EQ(code(f.engine->Request(Context::background(), input("after", 4)).error()), "word_meaning.unavailable");
}

TEST(MeaningEngineTest, ProviderTextNeverLeaves) {
  Fixture f;
  f.provider.fail = newError("401: invalid x-api-key sk-ant-abcdef0123456789");
  f.provider.release();
  auto r = f.engine->Request(Context::background(), input("p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "word_meaning.failed");
  // A bad answer is invalid_output, and neither is cached.
  f.provider.fail = {};
  f.provider.answer = "Sure! {\"meaning\":\"x\",\"usage\":\"y\"}";
  EXPECT_EQ(code(f.engine->Request(Context::background(), input("q")).error()), "word_meaning.invalid_output");
  EXPECT_EQ(f.provider.count(), 2);
  EXPECT_EQ(f.engine->stats().cacheEntries, 0u);

  Context app = Context::background();
  MeaningEngine bare(app, {});
  EXPECT_EQ(code(bare.Request(Context::background(), input("n")).error()), "word_meaning.not_configured");
}

TEST(MeaningEngineTest, CompletedTicketIsCheckedAgainOnDelivery) {
  std::atomic<bool> changed{false};
  MeaningEngineConfig cfg;
  cfg.Guard = [&](const Context&, const MeaningInput&, const MeaningCheck& check) -> Error {
    if (changed) return meaningError("word_meaning.stale");
    return check();
  };
  Fixture f(cfg);
  f.provider.release();
  ASSERT_TRUE(f.engine->Request(Context::background(), input("j")));
  EXPECT_EQ(f.engine->stats().cacheEntries, 1u);
  changed = true;
  auto j = f.engine->Job(Context::background(), "j");
  ASSERT_FALSE(j);
  EXPECT_EQ(code(j.error()), "word_meaning.stale");
  EXPECT_EQ(f.engine->stats().cacheEntries, 0u);
  // A guard's foreign error becomes "failed"; "store.io" passes.
  changed = false;
  MeaningEngineConfig cfg2;
  cfg2.Guard = [](const Context&, const MeaningInput&, const MeaningCheck&) -> Error {
    return meaningError("store.io");
  };
  Fixture g(cfg2);
  g.provider.release();
  EXPECT_EQ(g.engine->Request(Context::background(), input("s")).error().text(), "store.io");
}

// Cancels, invalidations and the engine's end racing with finishing works: no deadlock, every
// request returns, and the engine's books balance. Worth running under ThreadSanitizer.
TEST(MeaningEngineTest, RacesEndCleanly) {
  for (int round = 0; round < 3; ++round) {
    Fixture f;
    f.provider.release();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; !stop && i < 200; ++i) {
          std::string id = "r" + std::to_string(t) + "-" + std::to_string(i);
          auto r = f.engine->Request(Context::background(), input(id, (t * 7 + i) % 40));
          if (!r) {
            std::string c = code(r.error());
            EXPECT_TRUE(c == "word_meaning.cancelled" || c == "word_meaning.stale" || c == "word_meaning.busy" ||
                        c == "word_meaning.unavailable")
                << c;
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; !stop && i < 200; ++i) {
        f.engine->Cancel("r1-" + std::to_string(i));
        if (i % 20 == 0) f.engine->Invalidate();
        std::this_thread::yield();
      }
    });
    if (round == 2) {
      std::this_thread::sleep_for(5ms);
      f.app.cancel();
    }
    for (auto& th : threads) th.join();
    // Works leave the table when their last ticket ends; their tasks give the permits back after.
    ASSERT_TRUE(eventually([&] {
      auto st = f.engine->stats();
      return st.works == 0 && st.freePermits == 4 && st.waiting == 0;
    }));
  }
}

}  // namespace
}  // namespace dovira::wordmeaning
