/*
 * Runs translations on background threads and shares one run among all requests with the same
 * cache key. A request is admitted as a ticket: a cached result ends it at once, otherwise it
 * subscribes to a work, whose thread waits for a slot, translates and ends its subscribers.
 * Tickets end only through `finish`, which also cancels a work when its last subscriber leaves.
 * The maps, the byte count and the generation are guarded by `mu`, the slots by a mutex of their
 * own. The destructor cancels everything and waits for the tasks, so the translator and the clock
 * must outlive the engine.
 */
#include "translate/engine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace dovira::translate {

namespace {

constexpr size_t kMaxRequestID = 64;
constexpr size_t kMaxInputText = 8192;
constexpr size_t kMaxOutputText = 16384;
constexpr size_t kMaxTickets = 1024;
// Counts waiting and running works alike, while `kSlots` limits how many translate at once.
constexpr size_t kMaxWorks = 20;
constexpr int kSlots = 4;
constexpr int64_t kTicketHeldMs = 600 * 1000;
constexpr size_t kMaxCacheEntries = 1024;
constexpr size_t kMaxCacheBytes = 52428800;
// The product, 2,592,000,000, does not fit a 32-bit int, so the first factor is made 64 bits wide.
constexpr int64_t kCacheAgeMs = int64_t{30} * 24 * 3600 * 1000;
// Charged for each entry on top of its JSON and key size.
constexpr size_t kEntryOverhead = 512;

// The codes `safeError` lets through. "translation.busy", "translation.conflict" and
// "translation.not_found" are not among them, as the engine returns those directly.
constexpr std::array<std::string_view, 14> kPassingCodes = {
    "translation.auth",          "translation.limit",           "translation.stale",
    "translation.invalid",       "translation.cancelled",       "translation.timed_out",
    "translation.missing_key",   "translation.unavailable",     "translation.rate_limited",
    "translation.invalid_output", "translation.not_implemented", "translation.unsupported_model",
    "translation.secret_unavailable", "translation.unsupported_language",
};

bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestID) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An estimate for the cache's byte limit. Invalid UTF-8 is replaced, because the default handler
// would throw from `dump`.
size_t accountedJSON(const TranslationResult& r) {
  nlohmann::json j = {{"Text", r.Output.Text},
                      {"SourceLang", r.Output.SourceLang},
                      {"TargetLang", r.Output.TargetLang},
                      {"ProviderIdentity", r.Output.ProviderIdentity},
                      {"GeneratedAt", r.GeneratedAt},
                      {"CacheHit", r.CacheHit}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

}  // namespace

Error codeError(std::string_view code) { return makeError<CodeError>(std::string(code)); }

// Empty when the error is null or carries no code.
std::string errorCode(const Error& err) {
  const CodeError* c = as<CodeError>(err);
  return c ? c->code : std::string();
}

// Reduces an error to one with a known code, so that no other message text reaches the caller. A
// null error stays null, which `run` relies on for success.
Error safeError(const Error& err) {
  if (!err) return {};
  if (is(err, ErrCanceled)) return codeError("translation.cancelled");
  if (is(err, ErrDeadlineExceeded)) return codeError("translation.timed_out");
  if (const CodeError* c = as<CodeError>(err)) {
    for (std::string_view k : kPassingCodes) {
      // A code error at the top is returned as it is. One found inside a wrapper is built anew,
      // which drops the wrapper's text.
      if (c->code == k) return err.node() == c ? err : codeError(k);
    }
  }
  return codeError("translation.failed");
}

// The languages must equal the request's tags exactly: "EN" does not pass for "en-US".
bool ValidOutput(const Output& out, const Input& in) {
  return !out.Text.empty() && Text(out.Text, kMaxOutputText) && out.SourceLang == in.Identity.SourceLang &&
         out.TargetLang == in.Identity.TargetLang;
}

namespace {

struct Work;

// One request, found by its `RequestID`. `work` is set only while the ticket waits for a run;
// ticket and work then own each other, and `finish` breaks that cycle.
struct Ticket {
  Input in;
  std::string key;
  std::string state = "queued";
  std::optional<TranslationResult> result;
  Error err;
  bool ended = false;
  int64_t endedAt = 0;
  std::shared_ptr<Work> work;
};

// One run for one cache key. `in` is the input of the request that started it and serves all later
// subscribers too.
struct Work {
  Input in;
  std::string key;
  std::map<std::string, std::shared_ptr<Ticket>> subscribers;
  Context ctx = Context::background();
  // The engine's generation when the work began. A different value at the end means the cache was
  // cleared or a profile invalidated meanwhile.
  uint64_t generation = 0;
};

// `created` decides when an entry expires, `used` which one is evicted first. `bytes` is the exact
// amount added to the total, to be taken off again on removal.
struct Cached {
  TranslationResult result;
  std::string profile;
  int64_t created = 0;
  int64_t used = 0;
  size_t bytes = 0;
};

}  // namespace

// Detached threads hold a shared pointer to this, so it stays alive until the last of them has let
// go of its lock.
struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  Translator& translator;
  Validate validate;
  const Clock& clock;
  Context ctx = Context::background();

  std::mutex mu;
  std::condition_variable ended;  // a ticket ended, or a task finished
  std::map<std::string, std::shared_ptr<Ticket>, std::less<>> tickets;
  std::map<std::string, std::shared_ptr<Work>> works;
  std::map<std::string, Cached> cache;
  size_t bytes = 0;
  // No ticket or cache entry can expire before this time, so a call before it skips the sweep;
  // every call of the engine would otherwise walk both maps under the mutex.
  int64_t nextPrune = std::numeric_limits<int64_t>::max();
  uint64_t generation = 0;
  int tasks = 0;  // work and shutdown tasks still running
  Context::Registration hook;

  // The slots have a mutex of their own: `finish` cancels a work's token while holding `mu`,
  // and a slot waiter's wake-up runs on that very thread.
  std::mutex slotMu;
  std::condition_variable slotCv;
  int freeSlots = kSlots;
  std::chrono::milliseconds deeplLimit{15000};
  std::chrono::milliseconds otherLimit{60000};

  Impl(const Context& c, Translator& t, Validate v, const Clock& cl)
      : translator(t), validate(std::move(v)), clock(cl), ctx(c.withCancel()) {}

  // Call with `mu` held. The first outcome wins: a result that arrives after a cancel changes
  // nothing.
  void finish(const std::shared_ptr<Ticket>& t, std::optional<TranslationResult> result, Error err) {
    if (t->ended) return;
    t->result = err ? std::nullopt : std::move(result);
    t->err = err;
    std::string code = errorCode(err);
    t->state = !err ? "completed" : code == "translation.cancelled" ? "cancelled" : "failed";
    t->ended = true;
    t->endedAt = clock.nowMs();
    nextPrune = std::min(nextPrune, t->endedAt + kTicketHeldMs);
    if (auto w = std::move(t->work)) {
      w->subscribers.erase(t->in.RequestID);
      // Nobody waits for the result any more, so the run is cancelled and its key freed for a new
      // work.
      if (w->subscribers.empty()) {
        w->ctx.cancel();
        auto it = works.find(w->key);
        if (it != works.end() && it->second == w) works.erase(it);
      }
    }
    ended.notify_all();
  }

  // Call with `mu` held. Drops what has expired and works out the next expiry from what remains: a
  // ticket that ended at 1,000,000 ms goes at 1,600,000 ms. Tickets still waiting never expire. A
  // `nextPrune` that is too early, as after `Clear`, costs only one extra sweep.
  void prune(int64_t now) {
    if (now < nextPrune) return;
    nextPrune = std::numeric_limits<int64_t>::max();
    for (auto it = tickets.begin(); it != tickets.end();) {
      if (it->second->ended && now - it->second->endedAt >= kTicketHeldMs) {
        it = tickets.erase(it);
      } else {
        if (it->second->ended) nextPrune = std::min(nextPrune, it->second->endedAt + kTicketHeldMs);
        ++it;
      }
    }
    for (auto it = cache.begin(); it != cache.end();) {
      if (now - it->second.created >= kCacheAgeMs) {
        bytes -= it->second.bytes;
        it = cache.erase(it);
      } else {
        nextPrune = std::min(nextPrune, it->second.created + kCacheAgeMs);
        ++it;
      }
    }
  }

  std::optional<TranslationResult> hit(const std::string& key) {
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    // Reading protects an entry from eviction but does not prolong its 30 days, which count from
    // `created`.
    it->second.used = clock.nowMs();
    TranslationResult r = it->second.result;
    r.CacheHit = true;
    return r;
  }

  // The ticket's end is told by `ended`.
  ::dovira::Result<std::shared_ptr<Ticket>> admit(const Input& in) {
    auto key = CacheKey(in.Identity);
    if (!key) return codeError("translation.invalid");
    if (!validRequestID(in.RequestID)) return codeError("translation.invalid");
    if (in.Text.empty() || !Text(in.Text, kMaxInputText)) return codeError("translation.limit");
    const std::string& kind = in.Identity.Profile.kind;
    if (kind != "ollama" && kind != "deepl") return codeError("translation.not_implemented");

    std::lock_guard<std::mutex> g(mu);
    if (ctx.done()) return codeError("translation.unavailable");
    prune(clock.nowMs());
    // The same request sent again gets its existing ticket, even an ended one, so a repeat within
    // ten minutes sees the first outcome. The same identifier with other content is a conflict.
    if (auto it = tickets.find(in.RequestID); it != tickets.end()) {
      const Ticket& old = *it->second;
      if (old.key == *key && old.in.SegmentID == in.SegmentID && old.in.AttemptID == in.AttemptID &&
          old.in.Text == in.Text) {
        return it->second;
      }
      return codeError("translation.conflict");
    }
    // Comes after the lookup, so that a repeated request still finds its ticket when the table is
    // full. Ended tickets count until they are pruned.
    if (tickets.size() >= kMaxTickets) return codeError("translation.busy");
    auto t = std::make_shared<Ticket>();
    t->in = in;
    t->key = *key;
    if (auto r = hit(*key)) {
      tickets[in.RequestID] = t;
      finish(t, std::move(*r), {});
      return t;
    }
    std::shared_ptr<Work> w;
    if (auto it = works.find(*key); it != works.end()) {
      w = it->second;
    } else {
      if (works.size() >= kMaxWorks) return codeError("translation.busy");
      w = std::make_shared<Work>();
      w->in = in;
      w->key = *key;
      // The time limit starts now, so waiting for a slot uses it up as well.
      w->ctx = ctx.withTimeout(kind == "deepl" ? deeplLimit : otherLimit);
      w->generation = generation;
      works[*key] = w;
      // Counted before the thread starts and under `mu`, so the destructor cannot see zero while a
      // run is about to begin.
      ++tasks;
      std::thread([self = shared_from_this(), w] { self->run(w); }).detach();
    }
    // The thread may be running already, but it touches the subscribers only under `mu`, which is
    // still held here.
    t->work = w;
    w->subscribers[in.RequestID] = t;
    tickets[in.RequestID] = t;
    return t;
  }

  bool takeSlot(const Context& c) {
    std::unique_lock<std::mutex> l(slotMu);
    if (!waitUntil(c, l, slotCv, [&] { return freeSlots > 0; })) return false;
    // A work that ended just as a slot came free must not take it.
    if (c.done()) return false;
    --freeSlots;
    return true;
  }
  void giveSlot() {
    std::lock_guard<std::mutex> l(slotMu);
    ++freeSlots;
    // Wakes all waiters, since a single wake-up could go to one that is giving up and leave the
    // slot idle.
    slotCv.notify_all();
  }

  // The body of a work's thread. `mu` is not held while it waits for a slot, translates or
  // validates, so other calls go on meanwhile.
  void run(const std::shared_ptr<Work>& w) {
    std::optional<Output> output;
    Error err;
    if (!takeSlot(w->ctx)) {
      err = w->ctx.err();
    } else {
      {
        std::lock_guard<std::mutex> g(mu);
        for (auto& [id, t] : w->subscribers) {
          if (!t->ended) t->state = "running";
        }
      }
      if (w->ctx.done()) {
        err = w->ctx.err();
      } else {
        auto r = translator.Translate(w->ctx, w->in);
        if (r) {
          output = std::move(*r);
        } else {
          err = r.error();
        }
      }
      giveSlot();
    }
    // The end of the context outranks whatever the translator returned; even a finished
    // translation is dropped.
    if (w->ctx.done()) {
      err = w->ctx.err();
      output.reset();
    }
    // `output` is set whenever `err` is empty at this point.
    if (!err && !ValidOutput(*output, w->in)) err = codeError("translation.invalid_output");
    if (!err && validate) err = validate(w->in);
    err = safeError(err);
    TranslationResult result;
    if (!err) result.Output = std::move(*output);
    result.GeneratedAt = clock.nowMs();

    std::lock_guard<std::mutex> g(mu);
    // Stored only if someone still waits, nothing was invalidated since the start and the engine
    // is running. After a `Clear` during the run, subscribers still get the result but the cache
    // does not.
    if (!err && !w->subscribers.empty() && w->generation == generation && !ctx.done()) {
      size_t size = accountedJSON(result) + w->key.size();
      // Evicts the least recently used entries until the new one fits both limits. The test for an
      // empty cache ends the loop in any case.
      while (!cache.empty() && (bytes + size + kEntryOverhead > kMaxCacheBytes || cache.size() >= kMaxCacheEntries)) {
        auto oldest = cache.begin();
        for (auto it = cache.begin(); it != cache.end(); ++it) {
          if (it->second.used < oldest->second.used) oldest = it;
        }
        bytes -= oldest->second.bytes;
        cache.erase(oldest);
      }
      int64_t now = clock.nowMs();
      cache[w->key] = Cached{result, w->in.Identity.Profile.id, now, now, size + kEntryOverhead};
      nextPrune = std::min(nextPrune, now + kCacheAgeMs);
      bytes += size + kEntryOverhead;
    }
    auto subs = w->subscribers;  // finish edits the map
    for (auto& [id, t] : subs) finish(t, result, err);
    // After the last subscriber left, a new work may have started under the same key; that one
    // must stay.
    auto it = works.find(w->key);
    if (it != works.end() && it->second == w) works.erase(it);
    w->ctx.cancel();
    // From here the destructor may return, so the translator and the clock must not be used below
    // this line.
    --tasks;
    ended.notify_all();
  }

  void shutdown() {
    std::lock_guard<std::mutex> g(mu);
    // Ending the tickets also cancels their works, whose threads then finish and count themselves
    // off.
    for (auto& [id, t] : tickets) finish(t, std::nullopt, codeError("translation.cancelled"));
    cache.clear();
    bytes = 0;
    --tasks;
    ended.notify_all();
  }
};

Engine::Engine(const Context& ctx, Translator& translator, Validate validate, const Clock& clock)
    : impl_(std::make_shared<Impl>(ctx, translator, std::move(validate), clock)) {
  // A shared pointer in the hook would make the state own itself and never be freed.
  std::weak_ptr<Impl> weak = impl_;
  // The hook takes `mu`, and the thread that ends the token might hold it: end on a task.
  impl_->hook = impl_->ctx.onDone([weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> g(self->mu);
      ++self->tasks;
    }
    std::thread([self] { self->shutdown(); }).detach();
  });
}

// The order matters: the cancel fires the hook, the reset waits until its shutdown task is
// counted, and only then can a count of zero mean that all threads are done.
Engine::~Engine() {
  impl_->ctx.cancel();
  // Waits for a hook in flight, which then has counted its task.
  impl_->hook.reset();
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->ended.wait(l, [&] { return impl_->tasks == 0; });
}

::dovira::Result<TranslationResult> Engine::Request(const Context& ctx, const Input& in) {
  auto admitted = impl_->admit(in);
  if (!admitted) return admitted.error();
  // This pointer keeps the ticket alive even if it is pruned before the caller wakes.
  std::shared_ptr<Ticket> t = *admitted;
  std::unique_lock<std::mutex> l(impl_->mu);
  if (!waitUntil(ctx, l, impl_->ended, [&] { return t->ended; })) {
    // The caller gave up or ran out of time. Only this ticket ends; others on the same work keep
    // it going.
    impl_->finish(t, std::nullopt, safeError(ctx.err()));
  }
  if (t->err) return t->err;
  return *t->result;
}

::dovira::Result<Job> Engine::GetJob(std::string_view requestId) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->prune(impl_->clock.nowMs());
  auto it = impl_->tickets.find(requestId);
  // Also the answer for a ticket whose ten minutes are over.
  if (it == impl_->tickets.end()) return codeError("translation.not_found");
  const Ticket& t = *it->second;
  Job j{t.in, t.state, std::nullopt, t.err};
  if (t.state == "completed") j.Result = t.result;
  return j;
}

// An unknown identifier is ignored, and `finish` ignores a ticket that has already ended.
void Engine::Cancel(std::string_view requestId) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->tickets.find(requestId);
  if (it != impl_->tickets.end()) impl_->finish(it->second, std::nullopt, codeError("translation.cancelled"));
}

// Never starts a translation, but a hit counts as a use and delays eviction.
std::optional<TranslationResult> Engine::GetCached(const Input& in) {
  auto key = CacheKey(in.Identity);
  if (!key) return std::nullopt;
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->prune(impl_->clock.nowMs());
  if (impl_->ctx.done()) return std::nullopt;
  return impl_->hit(*key);
}

void Engine::Clear() {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Works in progress keep running for their subscribers; the new generation only keeps their
  // results out of the cache.
  ++impl_->generation;
  impl_->cache.clear();
  impl_->bytes = 0;
}

void Engine::InvalidateProfile(std::string_view profileId) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // This holds for the works of all profiles: those of other profiles still deliver but are not
  // cached.
  ++impl_->generation;
  // `finish` changes works and subscribers but not `tickets`, so the loop's iterator stays valid.
  for (auto& [id, t] : impl_->tickets) {
    if (t->in.Identity.Profile.id == profileId) impl_->finish(t, std::nullopt, codeError("translation.stale"));
  }
  for (auto it = impl_->cache.begin(); it != impl_->cache.end();) {
    if (it->second.profile == profileId) {
      impl_->bytes -= it->second.bytes;
      it = impl_->cache.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Engine::TEST_cacheEntries() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->cache.size();
}

// Applies to works admitted afterwards; those already started keep their deadline.
void Engine::TEST_setWorkLimits(std::chrono::milliseconds deepl, std::chrono::milliseconds other) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->deeplLimit = deepl;
  impl_->otherLimit = other;
}

// A cancelled work is no longer counted, even while its thread is still winding down.
size_t Engine::TEST_works() {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->works.size();
}

}  // namespace dovira::translate
