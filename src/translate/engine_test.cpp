/*
 * Runs a real engine against a fake translator whose gate the test opens and closes, so a call can
 * be held inside the translator while the test cancels, joins, invalidates or moves the clock.
 * Requests that must overlap run on their own threads through std::async, and the test waits for a
 * visible sign (a counted call, a ticket, a number of works) before its next step. Expiry is
 * tested with a FakeClock moved by hand to the millisecond on either side of a limit. In each test
 * the translator is declared before the engine, so it is destroyed after it.
 */
#include "translate/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace dovira::translate {
namespace {

using namespace std::chrono_literals;

// Answers with the requested tags; while closed, every call waits until opened (or, unless
// `ignoreContext`, until its work's token ends).
class FakeTranslator : public Translator {
 public:
  ::dovira::Result<Output> Translate(const Context& ctx, const Input& in) override {
    // The wait below releases this mutex, so several calls can be parked at the closed gate at
    // once. That is what lets a test count how many calls the engine makes in parallel.
    std::unique_lock<std::mutex> l(mu);
    // Counted on entry and before the gate, so waitCalls returns as soon as the call has begun,
    // even though it can't finish yet.
    ++calls;
    cv.notify_all();
    // With `ignoreContext` the call stays here after its work was cancelled, and only
    // setOpen(true) lets it go. It stands for a provider that answers too late.
    if (ignoreContext) {
      cv.wait(l, [&] { return open; });
    } else if (!waitUntil(ctx, l, cv, [&] { return open; })) {
      return ctx.err();
    }
    // Runs with `mu` held, so an `answer` must not call setOpen, waitCalls or callCount: the mutex
    // is not recursive.
    if (answer) return answer(in);
    // The identity is fixed and does not follow the profile of the input. An entry made for "o2"
    // carries "ollama:o1:1" too, and the invalidation test still expects it to outlive
    // InvalidateProfile("o1").
    return Output{"译:" + in.Text, in.Identity.SourceLang, in.Identity.TargetLang, "ollama:o1:1"};
  }
  void setOpen(bool o) {
    std::lock_guard<std::mutex> l(mu);
    open = o;
    cv.notify_all();
  }
  // Generous bound: only a broken engine waits that long.
  bool waitCalls(int n) {
    // `n` is the total since the fake was made, not the number of calls now in progress. After two
    // finished requests, the third call is awaited with waitCalls(3).
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 20s, [&] { return calls >= n; });
  }
  int callCount() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool open = true;
  bool ignoreContext = false;
  // When empty, the default answer above is used. Tests set it before they make the engine, so no
  // call can read it while it changes.
  std::function<::dovira::Result<Output>(const Input&)> answer;
};

// Two inputs with the same `n` and profile differ only in their request id, so they share work and
// cache entries. Another `n` changes the segment, the text and the source hash together, which
// makes a separate piece of work.
Input input(const std::string& requestId, int n = 0, const std::string& profile = "o1") {
  Input in;
  in.SegmentID = "seg" + std::to_string(n);
  in.AttemptID = "att1";
  in.RequestID = requestId;
  in.Text = "Sentence " + std::to_string(n);
  Identity& id = in.Identity;
  id.Profile = {profile, 1, "Local", "ollama", "", "http://127.0.0.1:11434", "llama3"};
  id.SourceLang = "en";
  id.TargetLang = "zh-Hans";
  // 64 hex digits and the closing NUL. For n = 10 the hash is 63 zeros followed by "a".
  char hash[65];
  std::snprintf(hash, sizeof hash, "%064x", n);
  id.SourceHash = hash;
  return in;
}

std::string code(const Error& e) { return errorCode(e); }

// Polls a condition that another thread makes true; the bound is only a safety net.
template <class F>
bool eventually(F f) {
  // 4000 rounds of 5 ms give at least 20 s, the same bound as waitCalls.
  for (int i = 0; i < 4000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // A last look, for a condition that became true during the final sleep.
  return f();
}

TEST(TranslateErrors, SafeErrorTable) {
  struct Case {
    Error in;
    std::string want;
  };
  // Being a coded error is not enough: conflict and busy are made with codeError and still become
  // "translation.failed", because they are not among the codes let through. The wrapped rows show
  // that the whole chain is searched and not just the outermost error.
  std::vector<Case> cases = {
      {ErrCanceled, "translation.cancelled"},
      {ErrDeadlineExceeded, "translation.timed_out"},
      {wrap(ErrDeadlineExceeded, "http"), "translation.timed_out"},
      {codeError("translation.auth"), "translation.auth"},
      {codeError("translation.unsupported_language"), "translation.unsupported_language"},
      {wrap(codeError("translation.rate_limited"), "deepl"), "translation.rate_limited"},
      {codeError("translation.conflict"), "translation.failed"},
      {codeError("translation.busy"), "translation.failed"},
      {newError("translation.auth"), "translation.failed"},  // text alone is not a code
      {newError("socket closed"), "translation.failed"},
  };
  for (const auto& k : cases) EXPECT_EQ(code(safeError(k.in)), k.want) << k.in.text();
  // No error must stay no error; otherwise a success passed through here would turn into
  // "translation.failed".
  EXPECT_FALSE(safeError(Error()));
}

TEST(TranslateErrors, ValidOutputComparesTagsByteForByte) {
  Input in = input("r");
  struct Case {
    Output out;
    bool ok;
  };
  // The limit counts bytes, so 16384 passes and 16385 fails. "\xff" is not valid UTF-8. The row
  // with a NUL needs the explicit length 3, since a plain literal would end at the NUL and become
  // just "a". The accepted rows have an empty ProviderIdentity, so that member plays no part in
  // the check.
  std::vector<Case> cases = {
      {{"好", "en", "zh-Hans", ""}, true},
      {{std::string(16384, 'a'), "en", "zh-Hans", ""}, true},
      {{std::string(16385, 'a'), "en", "zh-Hans", ""}, false},
      {{"", "en", "zh-Hans", ""}, false},
      {{"a\xff", "en", "zh-Hans", ""}, false},
      {{std::string("a\0b", 3), "en", "zh-Hans", ""}, false},
      {{"好", "en-US", "zh-Hans", ""}, false},
      {{"好", "en", "zh-hans", ""}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(ValidOutput(k.out, in), k.ok) << k.out.Text.size() << k.out.TargetLang;
}

TEST(Engine, AdmissionRefusals) {
  FakeTranslator tr;
  Engine e(Context::background(), tr);
  struct Case {
    std::function<void(Input&)> edit;
    std::string want;
  };
  // Each row spoils one member of an otherwise good input. 65 and 8193 are one past the longest
  // accepted id and text, and "a\xc3" ends in the middle of a UTF-8 sequence.
  std::vector<Case> cases = {
      {[](Input& i) { i.Identity.SourceHash = "x"; }, "translation.invalid"},
      {[](Input& i) { i.RequestID = ""; }, "translation.invalid"},
      {[](Input& i) { i.RequestID = std::string(65, 'a'); }, "translation.invalid"},
      {[](Input& i) { i.RequestID = "a b"; }, "translation.invalid"},
      {[](Input& i) { i.Text = ""; }, "translation.limit"},
      {[](Input& i) { i.Text = std::string(8193, 'a'); }, "translation.limit"},
      {[](Input& i) { i.Text = "a\xc3"; }, "translation.limit"},
  };
  for (const auto& k : cases) {
    Input in = input("r1");
    k.edit(in);
    auto r = e.Request(Context::background(), in);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(code(r.error()), k.want);
  }
  // Both upper limits at once, 64 characters of id and 8192 bytes of text, are accepted. The count
  // of one below belongs to this request, which shows that none of the refused ones reached the
  // translator.
  Input longest = input(std::string(64, 'Z'));
  longest.Text = std::string(8192, 'a');
  EXPECT_TRUE(e.Request(Context::background(), longest));
  EXPECT_EQ(tr.callCount(), 1);
}

TEST(Engine, IdenticalRequestsShareOneCallAndTheCacheServesLater) {
  FakeClock clock(1000);
  FakeTranslator tr;
  tr.setOpen(false);
  Engine e(Context::background(), tr, {}, clock);
  auto a = std::async(std::launch::async, [&] { return e.Request(Context::background(), input("a")); });
  // The first call must be inside the translator before "b" is sent, or the states checked below
  // could come out differently.
  ASSERT_TRUE(tr.waitCalls(1));
  auto b = std::async(std::launch::async, [&] { return e.Request(Context::background(), input("b")); });
  // Joining makes no new call, so waitCalls can't see it; the ticket's appearance is the only sign
  // that "b" was admitted.
  ASSERT_TRUE(eventually([&] { return e.GetJob("b").ok(); }));
  EXPECT_EQ(e.GetJob("b")->State, "queued");  // joined after the call began
  EXPECT_EQ(e.GetJob("a")->State, "running");
  // Moved while the call is still held. GeneratedAt must then be 5000, the time the work finished,
  // and not 1000, when it began.
  clock.set(5000);
  tr.setOpen(true);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->Output, rb->Output);
  EXPECT_EQ(ra->GeneratedAt, 5000);
  EXPECT_FALSE(ra->CacheHit);
  EXPECT_EQ(e.GetJob("b")->State, "completed");
  EXPECT_EQ(tr.callCount(), 1);

  // A hit reports the age of the stored translation: asked at 9000, it still says 5000.
  clock.set(9000);
  auto c = e.Request(Context::background(), input("c"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->CacheHit);
  EXPECT_EQ(c->GeneratedAt, 5000);
  EXPECT_EQ(tr.callCount(), 1);
}

TEST(Engine, RequestIdReuseAndConflict) {
  FakeClock clock(0);
  FakeTranslator tr;
  Engine e(Context::background(), tr, {}, clock);
  ASSERT_TRUE(e.Request(Context::background(), input("r")));
  // The ticket ended at 0, so it is now one millisecond short of its 600,000 ms.
  clock.advance(599'999);
  auto again = e.Request(Context::background(), input("r"));
  ASSERT_TRUE(again);
  // A new ticket would have been served from the cache with CacheHit true, so false proves that
  // the old ticket answered.
  EXPECT_FALSE(again->CacheHit) << "the ended ticket's own outcome is returned";
  struct Case {
    std::function<void(Input&)> edit;
  };
  // A known id must come with the same request. Changing just one of these four members is enough
  // for a conflict, and the refused attempts don't lengthen the ticket's life, as the next step
  // shows.
  for (auto edit : std::vector<std::function<void(Input&)>>{
           [](Input& i) { i.Text = "other"; },
           [](Input& i) { i.SegmentID = "other"; },
           [](Input& i) { i.AttemptID = "other"; },
           [](Input& i) { i.Identity.TargetLang = "de"; },
       }) {
    Input in = input("r");
    edit(in);
    auto r = e.Request(Context::background(), in);
    ASSERT_FALSE(r);
    EXPECT_EQ(code(r.error()), "translation.conflict");
  }
  clock.advance(1);  // 600 s after it ended: pruned
  EXPECT_EQ(code(e.GetJob("r").error()), "translation.not_found");
  Input in = input("r");
  in.Text = "other";
  EXPECT_TRUE(e.Request(Context::background(), in));
}

TEST(Engine, TicketAndWorkLimits) {
  FakeTranslator tr;
  Engine e(Context::background(), tr);
  ASSERT_TRUE(e.Request(Context::background(), input("seed", 0)));
  // The seed and these 1023 hits make 1024 tickets. They share one cache entry and have all ended,
  // so the refusal below shows that ended tickets count towards the limit until they are pruned.
  for (int i = 1; i < 1024; ++i) {
    ASSERT_TRUE(e.Request(Context::background(), input("hit" + std::to_string(i), 0))) << i;
  }
  auto r = e.Request(Context::background(), input("one-more", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), "translation.busy");
}

TEST(Engine, TwentyWorksInFlightThenBusyButJoiningIsAccepted) {
  FakeTranslator tr;
  tr.setOpen(false);
  Engine e(Context::background(), tr);
  // Declared after the engine and the translator, so it is destroyed first. The destructor of a
  // std::async future waits for its thread, so no request outlives what it uses.
  std::vector<std::future<::dovira::Result<TranslationResult>>> waits;
  for (int i = 1; i <= 20; ++i) {
    // `i` is captured by copy because the loop changes it while the thread may not have started
    // yet.
    waits.push_back(std::async(std::launch::async, [&, i] {
      return e.Request(Context::background(), input("w" + std::to_string(i), i));
    }));
  }
  // Four works are calling and sixteen are queued. The limit is on works and not on tickets, so a
  // twenty-first text is refused while "join", which shares the text of w7, gets in.
  ASSERT_TRUE(eventually([&] { return e.TEST_works() == 20; }));
  auto refused = e.Request(Context::background(), input("w21", 21));
  ASSERT_FALSE(refused);
  EXPECT_EQ(code(refused.error()), "translation.busy");
  waits.push_back(std::async(std::launch::async, [&] { return e.Request(Context::background(), input("join", 7)); }));
  ASSERT_TRUE(eventually([&] { return e.GetJob("join").ok(); }));
  ASSERT_TRUE(tr.waitCalls(4));
  std::this_thread::sleep_for(50ms);  // room for a fifth call, were the slots broken
  EXPECT_EQ(tr.callCount(), 4) << "at most four calls at once";
  tr.setOpen(true);
  for (auto& w : waits) EXPECT_TRUE(w.get());
  // Twenty-one requests were served by twenty calls.
  EXPECT_EQ(tr.callCount(), 20);
}

TEST(Engine, WorkQueuedPastItsLimitNeverCallsTheTranslator) {
  FakeTranslator tr;
  tr.setOpen(false);
  Engine e(Context::background(), tr);
  std::vector<std::future<::dovira::Result<TranslationResult>>> busy;
  for (int i = 1; i <= 4; ++i) {
    busy.push_back(std::async(std::launch::async, [&, i] {
      return e.Request(Context::background(), input("b" + std::to_string(i), i));
    }));
  }
  ASSERT_TRUE(tr.waitCalls(4));
  // Set only after the four blockers have started, so they keep their longer limit and go on
  // holding every slot. Only the work made next gets 100 ms.
  e.TEST_setWorkLimits(100ms, 100ms);
  // Called on the test's own thread: with all slots taken, nothing but the time limit can end this
  // request.
  auto late = e.Request(Context::background(), input("late", 9));
  ASSERT_FALSE(late);
  EXPECT_EQ(code(late.error()), "translation.timed_out");
  EXPECT_EQ(e.GetJob("late")->State, "failed");
  tr.setOpen(true);
  for (auto& b : busy) EXPECT_TRUE(b.get());
  EXPECT_EQ(tr.callCount(), 4);
}

TEST(Engine, CancellingTheOnlySubscriberLeavesNothingCached) {
  FakeTranslator tr;
  tr.setOpen(false);
  tr.ignoreContext = true;  // the provider answers anyway
  Engine e(Context::background(), tr);
  auto a = std::async(std::launch::async, [&] { return e.Request(Context::background(), input("a")); });
  ASSERT_TRUE(tr.waitCalls(1));
  e.Cancel("a");
  auto r = a.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), "translation.cancelled");
  EXPECT_EQ(e.GetJob("a")->State, "cancelled");
  // The work is gone although its call is still parked in the fake, because `ignoreContext` kept
  // the ended token from releasing it.
  EXPECT_EQ(e.TEST_works(), 0u);
  tr.setOpen(true);
  e.Cancel("unknown");  // no effect
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(tr.mu);
    return tr.calls == 1;
  }));
  // The late answer reaches nobody and is not cached; a new request makes a new call.
  ASSERT_TRUE(e.Request(Context::background(), input("b")));
  // A hit here would mean that the answer to the cancelled work had been stored after all.
  EXPECT_FALSE(e.GetJob("b")->Result->CacheHit);
  EXPECT_EQ(tr.callCount(), 2);
}

TEST(Engine, CallerTokenEndsTheSharedTicketForEveryWaiter) {
  FakeTranslator tr;
  tr.setOpen(false);
  Engine e(Context::background(), tr);
  Context mine = Context::background().withCancel();
  // Both requests use the id "same", so they wait on one ticket and one call. When the first
  // caller's token ends, the ticket ends with it, and the second caller is cancelled as well
  // although its own token never ends.
  auto a = std::async(std::launch::async, [&] { return e.Request(mine, input("same")); });
  auto b = std::async(std::launch::async, [&] { return e.Request(Context::background(), input("same")); });
  ASSERT_TRUE(tr.waitCalls(1));
  mine.cancel();
  EXPECT_EQ(code(a.get().error()), "translation.cancelled");
  EXPECT_EQ(code(b.get().error()), "translation.cancelled");
  tr.setOpen(true);
}

TEST(Engine, InvalidationWhileInFlightServesSubscribersButNotTheCache) {
  // The request uses profile "o1". Even invalidating the unrelated "o2" keeps its result out of
  // the cache: an invalidation during a call affects whatever is in flight, while the waiting
  // caller still gets the answer.
  for (std::string which : {"clear", "other profile"}) {
    FakeTranslator tr;
    tr.setOpen(false);
    Engine e(Context::background(), tr);
    auto a = std::async(std::launch::async, [&] { return e.Request(Context::background(), input("a")); });
    ASSERT_TRUE(tr.waitCalls(1));
    if (which == "clear") {
      e.Clear();
    } else {
      e.InvalidateProfile("o2");
    }
    tr.setOpen(true);
    EXPECT_TRUE(a.get()) << which;
    EXPECT_EQ(e.TEST_cacheEntries(), 0u) << which;
  }
}

TEST(Engine, InvalidatingTheProfileFailsItsTicketsAndDropsItsEntries) {
  FakeTranslator tr;
  Engine e(Context::background(), tr);
  ASSERT_TRUE(e.Request(Context::background(), input("kept", 1, "o2")));
  ASSERT_TRUE(e.Request(Context::background(), input("dropped", 2, "o1")));
  tr.setOpen(false);
  auto open = std::async(std::launch::async, [&] { return e.Request(Context::background(), input("open", 3, "o1")); });
  // The two finished requests account for two calls, so the third is "open", now held at the gate.
  ASSERT_TRUE(tr.waitCalls(3));
  e.InvalidateProfile("o1");
  EXPECT_EQ(code(open.get().error()), "translation.stale");
  EXPECT_EQ(e.GetJob("dropped")->State, "completed");  // ended tickets stay as they were
  // GetCached looks at what is to be translated and not at the request id, so "x" needs no ticket
  // of its own.
  EXPECT_FALSE(e.GetCached(input("x", 2, "o1")));
  EXPECT_TRUE(e.GetCached(input("x", 1, "o2")));
  tr.setOpen(true);
}

TEST(Engine, FailuresAreNeverCached) {
  struct Case {
    std::function<::dovira::Result<Output>(const Input&)> answer;
    Engine::Validate validate;
    std::string want;
  };
  // The first three rows fail through the translator's answer. In the last two `answer` is empty,
  // so the fake answers well and the validation alone fails the request. Its errors are mapped
  // like the others: a known code passes and a plain "db" becomes "translation.failed".
  std::vector<Case> cases = {
      {[](const Input& in) { return Output{"x", "en-US", in.Identity.TargetLang, ""}; }, {}, "translation.invalid_output"},
      {[](const Input&) -> ::dovira::Result<Output> { return codeError("translation.auth"); }, {}, "translation.auth"},
      {[](const Input&) -> ::dovira::Result<Output> { return newError("boom"); }, {}, "translation.failed"},
      {{}, [](const Input&) { return codeError("translation.stale"); }, "translation.stale"},
      {{}, [](const Input&) { return newError("db"); }, "translation.failed"},
  };
  for (const auto& k : cases) {
    FakeTranslator tr;
    tr.answer = k.answer;
    Engine e(Context::background(), tr, k.validate);
    auto r = e.Request(Context::background(), input("r"));
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(code(r.error()), k.want);
    EXPECT_EQ(e.GetJob("r")->State, "failed");
    EXPECT_EQ(e.TEST_cacheEntries(), 0u);
  }
}

TEST(Engine, EvictsTheLeastRecentlyUsedEntry) {
  FakeClock clock(1);
  FakeTranslator tr;
  Engine e(Context::background(), tr, {}, clock);
  for (int i = 0; i < 1024; ++i) {
    // Gives every entry its own time of last use, so which one is oldest is never a tie.
    clock.advance(1);
    ASSERT_TRUE(e.Request(Context::background(), input("r" + std::to_string(i), i)));
  }
  // Without this step the ticket limit of 1024 would refuse "new" as busy before the cache had to
  // evict anything.
  clock.advance(600'000);  // the 1,024 ended tickets are dropped, the entries stay
  ASSERT_TRUE(e.GetCached(input("x", 0)));  // entry 0 is now the most recently used
  clock.advance(1);
  ASSERT_TRUE(e.Request(Context::background(), input("new", 5000)));
  EXPECT_EQ(e.TEST_cacheEntries(), 1024u);
  EXPECT_TRUE(e.GetCached(input("x", 0)));
  // Entry 1 became the oldest once entry 0 was read. Entry 2 is still there, so exactly one entry
  // made room.
  EXPECT_FALSE(e.GetCached(input("x", 1)));
  EXPECT_TRUE(e.GetCached(input("x", 2)));
}

TEST(Engine, EntriesExpireThirtyDaysAfterCreationWhateverTheirUse) {
  // In 64 bits because 30 days are 2,592,000,000 ms, more than a 32-bit int can hold.
  constexpr int64_t kDay = 24 * 3600 * 1000;
  FakeClock clock(kDay);
  FakeTranslator tr;
  Engine e(Context::background(), tr, {}, clock);
  ASSERT_TRUE(e.Request(Context::background(), input("r")));
  // One minute before the end the entry is still served. If that read renewed it, the check a
  // minute later would find it again.
  clock.advance(30 * kDay - 60'000);
  EXPECT_TRUE(e.GetCached(input("x")));
  clock.advance(60'000);
  EXPECT_FALSE(e.GetCached(input("x")));
}

TEST(Engine, EachTicketAndEntryExpiresAtItsOwnTimeAcrossCalls) {
  constexpr int64_t kDay = 24 * 3600 * 1000;
  FakeClock clock(0);
  FakeTranslator tr;
  Engine e(Context::background(), tr, {}, clock);
  ASSERT_TRUE(e.Request(Context::background(), input("r1", 1)));
  clock.advance(300'000);
  ASSERT_TRUE(e.Request(Context::background(), input("r2", 2)));
  clock.advance(300'000);  // the first ticket ended 600 s ago, the second 300 s ago
  EXPECT_EQ(code(e.GetJob("r1").error()), "translation.not_found");
  EXPECT_TRUE(e.GetJob("r2"));
  clock.advance(299'999);
  EXPECT_TRUE(e.GetJob("r2"));
  clock.advance(1);
  EXPECT_EQ(code(e.GetJob("r2").error()), "translation.not_found");

  // The clock stands at 900,000, so this brings it to 30 days less 1 ms. Entry 1 was made at 0 and
  // goes with the next millisecond; entry 2 was made at 300,000 and goes 300,000 ms after that.
  clock.advance(30 * kDay - 900'000 - 1);  // the first entry is one millisecond short of 30 days
  EXPECT_TRUE(e.GetCached(input("x", 1)));
  clock.advance(1);
  EXPECT_FALSE(e.GetCached(input("x", 1)));
  EXPECT_TRUE(e.GetCached(input("x", 2)));
  clock.advance(299'999);
  EXPECT_TRUE(e.GetCached(input("x", 2)));
  clock.advance(1);
  EXPECT_FALSE(e.GetCached(input("x", 2)));
}

TEST(Engine, EndOfTheEngineTokenCancelsOpenTicketsAndRefusesNewOnes) {
  FakeTranslator tr;
  tr.setOpen(false);
  Context ctx = Context::background().withCancel();
  Engine e(ctx, tr);
  ASSERT_TRUE(tr.answer == nullptr);
  auto a = std::async(std::launch::async, [&] { return e.Request(Context::background(), input("a")); });
  ASSERT_TRUE(tr.waitCalls(1));
  ctx.cancel();
  EXPECT_EQ(code(a.get().error()), "translation.cancelled");
  // Tickets can still be read after the engine's token has ended. Only new requests are refused,
  // and with "translation.unavailable" rather than as cancelled.
  EXPECT_EQ(e.GetJob("a")->State, "cancelled");
  EXPECT_EQ(code(e.Request(Context::background(), input("b")).error()), "translation.unavailable");
  EXPECT_FALSE(e.GetCached(input("c")));
}

}  // namespace
}  // namespace dovira::translate
