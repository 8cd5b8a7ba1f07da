// The word-meaning engine: requests for the contextual meaning of a selection, each a ticket
// under the caller's request id that can be waited on, polled and cancelled. Requests with the
// same cache key share one provider call (a work); four works call the provider at once and
// sixteen may wait; accepted answers are kept in a byte-bounded LRU cache for 30 days; ended
// tickets stay readable for ten minutes.
//
// The engine has no provider, database or settings of its own: its host gives it a completion
// function, a guard that re-checks an input under the host's locks and runs a check inside
// them, and a clock. Every error leaving the engine is a `MeaningError` with a public code.
//
// Threads: all operations are safe from any thread. Each work runs on a thread of its own; the
// ends of contexts are handled on one notifier thread. The engine's mutex is never held while
// calling the host (guard, completion) or waiting. Destroying the engine ends every open ticket
// "word_meaning.cancelled" and waits for the works' threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "ai/explain.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "wordmeaning/meaning.h"

namespace dovira::wordmeaning {

struct MeaningInput {
  std::string VocabID;
  std::string OccurrenceID;
  MeaningSelection Selection;
  std::string Surface;
  std::string SegmentID;
  std::string CheckedAttemptID;
  std::string RequestID;
  std::string ProviderIdentity;

  friend bool operator==(const MeaningInput&, const MeaningInput&) = default;
};

struct MeaningResult {
  MeaningOutput Content;
  int64_t GeneratedAt = 0;
  bool CacheHit = false;

  friend bool operator==(const MeaningResult&, const MeaningResult&) = default;
};

struct MeaningJob {
  MeaningInput Input;
  std::string State;  // "queued", "running", "completed", "failed" or "cancelled"
  std::optional<MeaningResult> Result;
  Error Err;
};

using MeaningCheck = std::function<Error()>;
using MeaningComplete = std::function<Result<std::string>(const Context&, const MeaningInput&, const ai::Prompt&)>;
using MeaningGuard = std::function<Error(const Context&, const MeaningInput&, const MeaningCheck&)>;

struct MeaningEngineConfig {
  MeaningComplete Complete;  // none: every work fails "word_meaning.not_configured"
  MeaningGuard Guard;        // none: checks run without host locks
  const Clock* Now = nullptr;  // none: the system clock
  // Test seams: the fence's random source (none: the system's) and a work's time limit.
  ai::RandomSource Random;
  std::chrono::nanoseconds WorkTimeout = std::chrono::seconds(60);
};

inline constexpr int kMeaningPermits = 4;
inline constexpr int kMeaningMaxWaiting = 16;
inline constexpr size_t kMeaningMaxTickets = 1024;
inline constexpr int64_t kMeaningTicketLifeMs = 600'000;
inline constexpr int64_t kMeaningCacheBudget = 52'428'800;
inline constexpr int64_t kMeaningCacheEntryOverhead = 512;
inline constexpr int64_t kMeaningCacheLifeMs = 2'592'000'000;
inline constexpr int64_t kMeaningCacheSweepMs = 60'000;

// Public codes only: cancellation "word_meaning.cancelled", a deadline "word_meaning.timed_out",
// a MeaningError of the family (but "not_implemented") or "store.io" kept, anything else
// "word_meaning.failed".
Error meaningSafeError(const Error& err);

class MeaningEngine {
 public:
  // The engine lives as long as `ctx`: when it ends, open tickets end "cancelled", the cache is
  // emptied and admissions fail "word_meaning.unavailable".
  MeaningEngine(Context ctx, MeaningEngineConfig config);
  ~MeaningEngine();
  MeaningEngine(const MeaningEngine&) = delete;
  MeaningEngine& operator=(const MeaningEngine&) = delete;

  // Admits the input and waits for its ticket to end or for `ctx` to end.
  Result<MeaningResult> Request(const Context& ctx, const MeaningInput& in);
  // The ticket's state; a completed ticket's result goes through the same check as `Request`.
  Result<MeaningJob> Job(const Context& ctx, const std::string& requestID);
  // Ends an open ticket "word_meaning.cancelled"; unknown or ended ids are ignored.
  void Cancel(const std::string& requestID);
  // Ends open tickets and fails completed ones with "word_meaning.stale", empties the cache,
  // and keeps answers still in flight from being stored.
  void Invalidate();

  // For tests.
  struct Stats {
    size_t tickets = 0, works = 0, cacheEntries = 0;
    int64_t cacheBytes = 0;
    int waiting = 0, freePermits = 0;
  };
  Stats stats() const;
  // Test seams over the cache: store an entry as an accepted answer would, and ask for one
  // without touching its recency.
  void TEST_CachePut(const std::string& key, const MeaningResult& res);
  bool TEST_CacheHas(const std::string& key) const;

 private:
  struct Ticket;
  struct Work;
  struct Cached {
    std::string key;
    MeaningResult result;
    int64_t created = 0;
    int64_t size = 0;
  };
  struct Notice {
    std::shared_ptr<Work> work;  // none: the engine's context ended
  };

  int64_t now() const { return clock_->nowMs(); }
  Result<std::shared_ptr<Ticket>> admit(const MeaningInput& in);
  void runMeaning(std::shared_ptr<Work> w);
  void serve(const std::shared_ptr<Work>& w, const std::shared_ptr<Ticket>& t, const Result<MeaningOutput>& outcome,
             int64_t generatedAt);
  Result<MeaningResult> result(const Context& ctx, const std::shared_ptr<Ticket>& t);
  void finishLocked(const std::shared_ptr<Ticket>& t, const MeaningResult* res, const Error& err);
  Error guard(const Context& ctx, const MeaningInput& in, const MeaningCheck& check);
  std::optional<MeaningResult> hitLocked(const std::string& key);
  void putLocked(const std::string& key, const MeaningResult& res);
  void pruneLocked(int64_t t);
  void removeCacheLocked(const std::string& key);
  void invalidate(const Error& err);
  bool tryTakePermit();
  bool waitPermit(const Context& ctx);
  void givePermit();
  void post(Notice n);
  void notifierLoop();

  const Context ctx_;
  MeaningEngineConfig config_;
  const Clock* clock_;

  mutable std::mutex mu_;
  int waiting_ = 0;
  uint64_t epoch_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Ticket>> tickets_;
  std::unordered_map<std::string, std::shared_ptr<Work>> work_;
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Cached>::iterator> cache_;
  int64_t bytes_ = 0;
  int64_t cachePruned_ = 0;

  // Permits live under their own mutex, so that a context's end (which may come from a thread
  // holding `mu_`) can wake a waiter without taking `mu_`.
  mutable std::mutex slotsMu_;
  std::condition_variable slotsCv_;
  int freePermits_ = kMeaningPermits;

  // Ends of contexts, handled on the notifier thread (the cancelling thread may hold `mu_`).
  std::mutex noticeMu_;
  std::condition_variable noticeCv_;
  std::deque<Notice> notices_;
  bool stopping_ = false;
  std::thread notifier_;
  Context::Registration engineEnd_;

  // Work threads; joined by the destructor.
  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  size_t running_ = 0;
};

}  // namespace dovira::wordmeaning
