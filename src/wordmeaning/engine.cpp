#include "wordmeaning/engine.h"

#include <array>
#include <set>
#include <string_view>
#include <vector>

namespace dovira::wordmeaning {

namespace {

constexpr std::array<std::string_view, 20> kSafeCodes = {
    "word_meaning.unavailable", "word_meaning.invalid",     "word_meaning.not_checked",
    "word_meaning.legacy_attempt", "word_meaning.hash",     "word_meaning.version",
    "word_meaning.stale",       "word_meaning.range",       "word_meaning.limit",
    "word_meaning.invalid_output", "word_meaning.failed",   "word_meaning.cancelled",
    "word_meaning.timed_out",   "word_meaning.not_found",   "word_meaning.conflict",
    "word_meaning.busy",        "word_meaning.not_configured", "word_meaning.auth",
    "word_meaning.rate_limited", "store.io",
};

bool safeCode(std::string_view code) {
  for (auto c : kSafeCodes) {
    if (c == code) return true;
  }
  return false;
}

// Equal for joining a held ticket: the provider identity and the source language do not count.
bool sameRequest(const MeaningInput& a, const MeaningInput& b) {
  MeaningInput x = a, y = b;
  x.ProviderIdentity.clear();
  y.ProviderIdentity.clear();
  x.Selection.SourceLang.clear();
  y.Selection.SourceLang.clear();
  return x == y;
}

}  // namespace

Error meaningSafeError(const Error& err) {
  if (!err) return {};
  if (is(err, ErrCanceled)) return meaningError("word_meaning.cancelled");
  if (is(err, ErrDeadlineExceeded)) return meaningError("word_meaning.timed_out");
  if (const auto* m = as<MeaningError>(err); m && safeCode(m->Code)) return meaningError(m->Code);
  return meaningError("word_meaning.failed");
}

struct MeaningEngine::Ticket {
  MeaningInput in;
  std::string key;
  std::string state = "queued";
  std::optional<MeaningResult> result;
  Error err;
  bool ended = false;
  int64_t endedAt = 0;
  std::shared_ptr<Work> work;
  // The one-shot end signal.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool fired = false;
};

struct MeaningEngine::Work {
  std::string key;
  MeaningInput in;
  Context ctx = Context::background();
  std::map<std::string, std::shared_ptr<Ticket>> subscribers;
  uint64_t epoch = 0;
  bool running = false;
};

MeaningEngine::MeaningEngine(Context ctx, MeaningEngineConfig config)
    : ctx_(std::move(ctx)), config_(std::move(config)), clock_(config_.Now ? config_.Now : &systemClock()) {
  if (!config_.Random) config_.Random = ai::systemRandom();
  notifier_ = std::thread([this] { notifierLoop(); });
  engineEnd_ = ctx_.onDone([this] { post({}); });
}

MeaningEngine::~MeaningEngine() {
  engineEnd_.reset();
  invalidate(meaningError("word_meaning.cancelled"));
  {
    std::lock_guard l(mu_);
    for (auto& [key, w] : work_) w->ctx.cancel();
  }
  {
    std::unique_lock l(threadsMu_);
    threadsCv_.wait(l, [&] { return running_ == 0; });
  }
  {
    std::lock_guard l(noticeMu_);
    stopping_ = true;
    noticeCv_.notify_all();
  }
  notifier_.join();
}

void MeaningEngine::post(Notice n) {
  std::lock_guard l(noticeMu_);
  notices_.push_back(std::move(n));
  noticeCv_.notify_all();
}

void MeaningEngine::notifierLoop() {
  for (;;) {
    Notice n;
    {
      std::unique_lock l(noticeMu_);
      noticeCv_.wait(l, [&] { return stopping_ || !notices_.empty(); });
      if (notices_.empty()) return;
      n = std::move(notices_.front());
      notices_.pop_front();
    }
    if (!n.work) {
      invalidate(meaningError("word_meaning.cancelled"));
      continue;
    }
    std::lock_guard l(mu_);
    Error err = meaningSafeError(n.work->ctx.err());
    std::vector<std::shared_ptr<Ticket>> subs;
    for (auto& [id, t] : n.work->subscribers) subs.push_back(t);
    for (auto& t : subs) finishLocked(t, nullptr, err);
  }
}

bool MeaningEngine::tryTakePermit() {
  std::lock_guard l(slotsMu_);
  if (freePermits_ == 0) return false;
  --freePermits_;
  return true;
}

bool MeaningEngine::waitPermit(const Context& ctx) {
  std::unique_lock l(slotsMu_);
  if (!waitUntil(ctx, l, slotsCv_, [&] { return freePermits_ > 0; })) return false;
  --freePermits_;
  return true;
}

void MeaningEngine::givePermit() {
  std::lock_guard l(slotsMu_);
  ++freePermits_;
  slotsCv_.notify_all();
}

Result<std::shared_ptr<MeaningEngine::Ticket>> MeaningEngine::admit(const MeaningInput& in) {
  DV_ASSIGN_OR_RETURN(std::string surface, ValidateMeaningSelection(in.Selection));
  const Error invalid = meaningError("word_meaning.invalid");
  bool attemptForm = validID(in.CheckedAttemptID) && in.VocabID.empty() && in.OccurrenceID.empty();
  bool savedForm = in.CheckedAttemptID.empty() && validID(in.VocabID) && validID(in.OccurrenceID);
  if (!attemptForm && !savedForm) return invalid;
  if (in.Surface != surface || !validID(in.RequestID) || !validID(in.SegmentID) ||
      !lowerHex64(in.ProviderIdentity)) {
    return invalid;
  }
  DV_ASSIGN_OR_RETURN(std::string key, MeaningCacheKey(in.ProviderIdentity, in.Selection));

  std::lock_guard l(mu_);
  if (ctx_.done()) return meaningError("word_meaning.unavailable");
  pruneLocked(now());
  if (auto it = tickets_.find(in.RequestID); it != tickets_.end()) {
    if (sameRequest(it->second->in, in)) return it->second;
    return meaningError("word_meaning.conflict");
  }
  if (tickets_.size() >= kMeaningMaxTickets) return meaningError("word_meaning.busy");

  auto t = std::make_shared<Ticket>();
  t->in = in;
  t->key = key;
  if (auto hit = hitLocked(key)) {
    tickets_[in.RequestID] = t;
    finishLocked(t, &*hit, {});
    return t;
  }

  std::shared_ptr<Work> w;
  if (auto it = work_.find(key); it != work_.end()) {
    w = it->second;
  } else {
    bool permit = tryTakePermit();
    if (!permit && waiting_ >= kMeaningMaxWaiting) return meaningError("word_meaning.busy");
    w = std::make_shared<Work>();
    w->key = key;
    w->in = in;
    w->ctx = ctx_.withTimeout(config_.WorkTimeout);
    w->epoch = epoch_;
    w->running = permit;
    if (!permit) ++waiting_;
    work_[key] = w;
    {
      std::lock_guard tl(threadsMu_);
      ++running_;
    }
    std::thread([this, w] {
      runMeaning(w);
      std::lock_guard tl(threadsMu_);
      --running_;
      threadsCv_.notify_all();
    }).detach();
  }
  if (w->running) t->state = "running";
  t->work = w;
  w->subscribers[in.RequestID] = t;
  tickets_[in.RequestID] = t;
  return t;
}

void MeaningEngine::runMeaning(std::shared_ptr<Work> w) {
  // The end of the work's context (time limit, last subscriber gone, engine ended) ends the
  // subscribers left; handled on the notifier thread, as the canceller may hold `mu_`.
  Context::Registration ended = w->ctx.onDone([this, w] { post({w}); });

  bool hadPermit;
  {
    std::lock_guard l(mu_);
    hadPermit = w->running;
  }
  if (!hadPermit) {
    bool got = waitPermit(w->ctx);
    std::lock_guard l(mu_);
    --waiting_;
    if (!got) return;
    w->running = true;
    for (auto& [id, t] : w->subscribers) {
      if (!t->ended) t->state = "running";
    }
  }

  Result<MeaningOutput> outcome = [&]() -> Result<MeaningOutput> {
    if (w->ctx.done()) return w->ctx.err();
    if (!config_.Complete) return meaningError("word_meaning.not_configured");
    DV_ASSIGN_OR_RETURN(ai::Prompt prompt, buildMeaningPrompt(config_.Random, w->in.Selection));
    DV_ASSIGN_OR_RETURN(std::string text, config_.Complete(w->ctx, w->in, prompt));
    return ValidateMeaningOutput(text);
  }();
  if (w->ctx.done()) outcome = w->ctx.err();
  if (!outcome) outcome = meaningSafeError(outcome.error());

  int64_t generatedAt = now();
  // Tickets that join after a pass are served the same outcome in the next pass.
  std::set<Ticket*> served;
  for (;;) {
    std::vector<std::shared_ptr<Ticket>> batch;
    {
      std::lock_guard l(mu_);
      for (auto& [id, t] : w->subscribers) {
        if (!served.count(t.get())) batch.push_back(t);
      }
    }
    if (batch.empty()) break;
    for (auto& t : batch) {
      served.insert(t.get());
      serve(w, t, outcome, generatedAt);
    }
  }

  w->ctx.cancel();
  givePermit();
  ended.reset();
}

void MeaningEngine::serve(const std::shared_ptr<Work>& w, const std::shared_ptr<Ticket>& t,
                          const Result<MeaningOutput>& outcome, int64_t generatedAt) {
  if (!outcome) {
    std::lock_guard l(mu_);
    finishLocked(t, nullptr, outcome.error());
    return;
  }
  const MeaningResult res{*outcome, generatedAt, false};
  Error err = guard(w->ctx, t->in, [&]() -> Error {
    std::lock_guard l(mu_);
    if (w->epoch != epoch_) return meaningError("word_meaning.stale");
    if (w->ctx.done() || ctx_.done()) return meaningError("word_meaning.cancelled");
    if (t->ended) return {};
    putLocked(w->key, res);
    finishLocked(t, &res, {});
    return {};
  });
  if (err) {
    std::lock_guard l(mu_);
    finishLocked(t, nullptr, err);
  }
}

Error MeaningEngine::guard(const Context& ctx, const MeaningInput& in, const MeaningCheck& check) {
  if (ctx.done()) return meaningSafeError(ctx.err());
  if (config_.Guard) return meaningSafeError(config_.Guard(ctx, in, check));
  return check();
}

Result<MeaningResult> MeaningEngine::result(const Context& ctx, const std::shared_ptr<Ticket>& t) {
  MeaningResult out;
  Error err = guard(ctx, t->in, [&]() -> Error {
    std::lock_guard l(mu_);
    if (t->err) return t->err;
    if (ctx_.done()) return meaningError("word_meaning.cancelled");
    if (!t->result) return meaningError("word_meaning.failed");
    out = *t->result;
    return {};
  });
  if (err) {
    std::lock_guard l(mu_);
    removeCacheLocked(t->key);
    return err;
  }
  return out;
}

void MeaningEngine::finishLocked(const std::shared_ptr<Ticket>& t, const MeaningResult* res, const Error& err) {
  if (t->ended) return;
  if (res) t->result = *res;
  t->err = err;
  if (!err) {
    t->state = "completed";
  } else if (meaningCode(err) == "word_meaning.cancelled") {
    t->state = "cancelled";
  } else {
    t->state = "failed";
  }
  t->ended = true;
  t->endedAt = now();
  {
    std::lock_guard d(t->doneMu);
    t->fired = true;
    t->doneCv.notify_all();
  }
  if (auto w = std::move(t->work)) {
    auto it = w->subscribers.find(t->in.RequestID);
    if (it != w->subscribers.end() && it->second == t) w->subscribers.erase(it);
    if (w->subscribers.empty()) {
      if (auto wi = work_.find(w->key); wi != work_.end() && wi->second == w) work_.erase(wi);
      w->ctx.cancel();
    }
  }
}

std::optional<MeaningResult> MeaningEngine::hitLocked(const std::string& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (now() - it->second->created >= kMeaningCacheLifeMs) {
    removeCacheLocked(key);
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  MeaningResult r = it->second->result;
  r.CacheHit = true;
  return r;
}

void MeaningEngine::putLocked(const std::string& key, const MeaningResult& res) {
  removeCacheLocked(key);
  const int64_t size = static_cast<int64_t>(key.size() + res.Content.Meaning.size() + res.Content.Usage.size()) +
                       kMeaningCacheEntryOverhead;
  while (bytes_ + size > kMeaningCacheBudget && !lru_.empty()) removeCacheLocked(lru_.back().key);
  if (size > kMeaningCacheBudget) return;
  MeaningResult stored = res;
  stored.CacheHit = false;
  lru_.push_front(Cached{key, std::move(stored), now(), size});
  cache_[key] = lru_.begin();
  bytes_ += size;
}

void MeaningEngine::removeCacheLocked(const std::string& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) return;
  bytes_ -= it->second->size;
  lru_.erase(it->second);
  cache_.erase(it);
}

void MeaningEngine::pruneLocked(int64_t t) {
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    if (it->second->ended && t - it->second->endedAt >= kMeaningTicketLifeMs) {
      it = tickets_.erase(it);
    } else {
      ++it;
    }
  }
  if (cachePruned_ == 0 || t - cachePruned_ >= kMeaningCacheSweepMs) {
    std::vector<std::string> old;
    for (const auto& e : lru_) {
      if (t - e.created >= kMeaningCacheLifeMs) old.push_back(e.key);
    }
    for (const auto& k : old) removeCacheLocked(k);
    cachePruned_ = t;
  }
}

void MeaningEngine::invalidate(const Error& err) {
  std::lock_guard l(mu_);
  ++epoch_;
  std::vector<std::shared_ptr<Ticket>> all;
  all.reserve(tickets_.size());
  for (auto& [id, t] : tickets_) all.push_back(t);
  for (auto& t : all) {
    if (!t->ended) {
      finishLocked(t, nullptr, err);
    } else if (t->state == "completed") {
      t->state = "failed";
      t->result.reset();
      t->err = err;
    }
  }
  cache_.clear();
  lru_.clear();
  bytes_ = 0;
}

Result<MeaningResult> MeaningEngine::Request(const Context& ctx, const MeaningInput& in) {
  if (ctx.done()) return meaningSafeError(ctx.err());
  DV_ASSIGN_OR_RETURN(std::shared_ptr<Ticket> t, admit(in));
  bool fired;
  {
    std::unique_lock d(t->doneMu);
    fired = waitUntil(ctx, d, t->doneCv, [&] { return t->fired; });
  }
  if (!fired) {
    std::lock_guard l(mu_);
    finishLocked(t, nullptr, meaningSafeError(ctx.err()));
  }
  {
    std::lock_guard l(mu_);
    if (t->err) return t->err;
  }
  return result(ctx, t);
}

Result<MeaningJob> MeaningEngine::Job(const Context& ctx, const std::string& requestID) {
  std::shared_ptr<Ticket> t;
  MeaningJob job;
  {
    std::lock_guard l(mu_);
    pruneLocked(now());
    auto it = tickets_.find(requestID);
    if (it == tickets_.end()) return meaningError("word_meaning.not_found");
    t = it->second;
    job.Input = t->in;
    job.State = t->state;
    job.Err = t->err;
  }
  if (job.State == "completed") {
    DV_ASSIGN_OR_RETURN(MeaningResult r, result(ctx, t));
    job.Result = std::move(r);
  }
  return job;
}

void MeaningEngine::Cancel(const std::string& requestID) {
  std::lock_guard l(mu_);
  auto it = tickets_.find(requestID);
  if (it == tickets_.end()) return;
  finishLocked(it->second, nullptr, meaningError("word_meaning.cancelled"));
}

void MeaningEngine::Invalidate() { invalidate(meaningError("word_meaning.stale")); }

MeaningEngine::Stats MeaningEngine::stats() const {
  Stats s;
  {
    std::lock_guard l(mu_);
    s.tickets = tickets_.size();
    s.works = work_.size();
    s.cacheEntries = cache_.size();
    s.cacheBytes = bytes_;
    s.waiting = waiting_;
  }
  std::lock_guard l(slotsMu_);
  s.freePermits = freePermits_;
  return s;
}

void MeaningEngine::TEST_CachePut(const std::string& key, const MeaningResult& res) {
  std::lock_guard l(mu_);
  putLocked(key, res);
}

bool MeaningEngine::TEST_CacheHas(const std::string& key) const {
  std::lock_guard l(mu_);
  return cache_.count(key) != 0;
}

}  // namespace dovira::wordmeaning
