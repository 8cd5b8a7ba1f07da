/*
 * Answers explanation requests, letting identical ones share a background run. Explain hashes the
 * request into a key and joins the call registered in active_ or starts a thread for a new one;
 * that thread tries the cache, then the provider, and publishes one outcome under mu_. Requesters
 * wait under the same mutex, and the last to leave an unfinished call cancels it. Destruction
 * waits for the running threads, counted under threadsMu_.
 */
#include <algorithm>
#include <thread>

#include "ai/explain.h"
#include "base/crypto.h"
#include "base/json.h"
#include "store/errors.h"

namespace dovira::ai {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(60);

dovira::Error coded(std::string code, std::string reason, dovira::Error cause = {}) {
  return dovira::Error(std::make_shared<Error>(std::move(code), std::move(reason), std::move(cause)));
}

// TimeoutReporter does not derive from ErrorNode, so a node opts in by implementing both and is
// found by a cross cast.
bool reportsTimeout(const dovira::Error& err) {
  return detail::findNode(
             err,
             [](const ErrorNode* n, const void*) {
               auto* t = dynamic_cast<const TimeoutReporter*>(n);
               return t != nullptr && t->isTimeout();
             },
             nullptr) != nullptr;
}

// An ended context, or a cancel or deadline error, wins over the storage failure, so a read cut
// short by the deadline is ai.timeout and not store.io.
dovira::Error cacheError(const dovira::Context& ctx, const dovira::Error& err, std::string reason) {
  if (auto e = contextError(ctx)) return e;
  if (is(err, ErrCanceled) || is(err, ErrDeadlineExceeded)) return providerError(err);
  return coded("store.io", std::move(reason));
}

Explanation deepCopy(const Explanation& e) { return e; }

}  // namespace

dovira::Error providerError(const dovira::Error& err) {
  if (!err) return {};
  // Cancellation is tested first and stays the bare ErrCanceled, which callers can compare
  // directly.
  if (is(err, ErrCanceled)) return ErrCanceled;
  if (is(err, ErrDeadlineExceeded) || reportsTimeout(err)) return coded("ai.timeout", "deadline");
  return coded("ai.failed", "provider", err);
}

dovira::Error contextError(const dovira::Context& ctx) {
  if (!ctx.done()) return {};
  return providerError(ctx.err());
}

// Mistakes are sorted in a copy, so lists with positions 3, 1 and 1, 3 hash alike. An empty
// language becomes "en" for the same reason.
std::string CacheKey(std::string_view providerID, std::string_view promptVersion, const Request& r) {
  std::vector<Mistake> sorted = r.Mistakes;
  std::sort(sorted.begin(), sorted.end(), [](const Mistake& a, const Mistake& b) {
    return std::tie(a.Pos, a.Type, a.Expected, a.Got) < std::tie(b.Pos, b.Type, b.Expected, b.Got);
  });
  json::Value mistakes = json::Value::array();
  for (const auto& m : sorted) {
    json::Value o = json::Value::object();
    o["type"] = m.Type;
    o["pos"] = m.Pos;
    o["expected"] = m.Expected;
    o["got"] = m.Got;
    mistakes.push_back(std::move(o));
  }
  json::Value v = json::Value::object();
  v["segmentText"] = r.SegmentText;
  v["userInput"] = r.UserInput;
  v["mistakes"] = std::move(mistakes);
  json::Value c = json::Value::object();
  c["prev"] = r.Context.Prev;
  c["next"] = r.Context.Next;
  v["context"] = std::move(c);
  v["uiLang"] = r.UILang.empty() ? std::string("en") : r.UILang;
  v["provider"] = std::string(providerID);
  v["promptVersion"] = std::string(promptVersion);
  // Strings are always valid for the writer (bad UTF-8 is replaced), so this cannot fail.
  auto bytes = json::write(v);
  return sha256Hex(bytes ? *bytes : std::string());
}

struct Explainer::Call {
  explicit Call(dovira::Context c) : ctx(std::move(c)) {}
  dovira::Context ctx;
  bool done = false;
  int waiters = 0;
  Explanation out;
  dovira::Error err;
  std::condition_variable cv;  // waits under the engine's mutex
};

Explainer::Explainer(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Timeout <= std::chrono::nanoseconds::zero()) cfg_.Timeout = kDefaultTimeout;
  if (cfg_.Now == nullptr) cfg_.Now = &systemClock();
}

Explainer::~Explainer() {
  std::vector<std::shared_ptr<Call>> calls;
  {
    std::lock_guard g(mu_);
    for (auto& [k, c] : active_) calls.push_back(c);
  }
  // Cancelled outside mu_, because the wake callbacks take that mutex.
  for (auto& c : calls) c->ctx.cancel();
  std::unique_lock l(threadsMu_);
  threadsCv_.wait(l, [&] { return running_ == 0; });
}

size_t Explainer::activeCount() const {
  std::lock_guard g(mu_);
  return active_.size();
}

size_t Explainer::TEST_waiters() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& [key, c] : active_) n += static_cast<size_t>(c->waiters);
  return n;
}

dovira::Result<Explanation> Explainer::Explain(const dovira::Context& ctx, const Request& r) {
  if (auto e = contextError(ctx)) return e;
  std::string key = CacheKey(cfg_.ProviderID, "1", r);
  std::shared_ptr<Call> c;
  bool start = false;
  {
    std::lock_guard g(mu_);
    auto it = active_.find(key);
    if (it == active_.end()) {
      // Detached from the caller: the run is shared, so one requester giving up must not end it.
      c = std::make_shared<Call>(dovira::Context::background().withTimeout(cfg_.Timeout));
      active_.emplace(key, c);
      start = true;
    } else {
      c = it->second;
    }
    // Counted in the same critical section as the lookup, so leave cannot see zero waiters and
    // drop the call in between.
    ++c->waiters;
  }
  if (start) {
    {
      std::lock_guard g(threadsMu_);
      // Counted before the thread exists; otherwise destruction could see zero while a run is
      // about to start.
      ++running_;
    }
    std::thread([this, c, key, req = r] {
      complete(c, key, req);
      std::lock_guard g(threadsMu_);
      if (--running_ == 0) threadsCv_.notify_all();
    }).detach();
  }

  struct Leave {
    Explainer* e;
    const std::shared_ptr<Call>& c;
    const std::string& key;
    ~Leave() { e->leave(c, key); }
  } leaveOnExit{this, c, key};

  // Taking mu_ before notifying prevents a lost wake-up when a context ends between the predicate
  // check and the sleep.
  auto wake = [this, c] {
    std::lock_guard g(mu_);
    c->cv.notify_all();
  };
  bool finished = false;
  {
    auto r1 = ctx.onDone(wake);
    auto r2 = c->ctx.onDone(wake);
    std::unique_lock l(mu_);
    c->cv.wait(l, [&] { return c->done || ctx.done() || c->ctx.done(); });
    finished = c->done;
    l.unlock();
  }
  if (finished) return result(c, ctx);
  if (ctx.done()) return contextError(ctx);
  {
    // The outcome may have been published since the wait ended on the call's context, so done is
    // read again.
    std::lock_guard g(mu_);
    finished = c->done;
  }
  if (finished) return result(c, ctx);
  return contextError(c->ctx);
}

void Explainer::complete(const std::shared_ptr<Call>& c, const std::string& key, Request r) {
  auto res = run(c->ctx, key, r);
  Explanation out;
  dovira::Error err;
  if (c->ctx.done()) {
    err = contextError(c->ctx);
  } else if (res) {
    out = std::move(*res);
  } else {
    err = res.error();
  }
  {
    std::lock_guard g(mu_);
    c->out = std::move(out);
    c->err = std::move(err);
    auto it = active_.find(key);
    // After an abandoned run the key may already belong to a newer call, which must stay
    // registered.
    if (it != active_.end() && it->second == c) active_.erase(it);
    c->done = true;
    c->cv.notify_all();
  }
  // Comes after done is set, so a requester woken by this cancel finds the outcome.
  c->ctx.cancel();
}

// With two waiters, the first to leave makes the count 1 and the run goes on; the second makes it
// 0 and cancels the call if it is still registered. Unregistering comes first, so no new requester
// joins a call about to be cancelled.
void Explainer::leave(const std::shared_ptr<Call>& c, const std::string& key) {
  bool abandon = false;
  {
    std::lock_guard g(mu_);
    --c->waiters;
    if (c->waiters == 0) {
      auto it = active_.find(key);
      if (it != active_.end() && it->second == c) {
        active_.erase(it);
        abandon = true;
      }
    }
  }
  if (abandon) c->ctx.cancel();
}

// The requester's own ended context wins over a finished outcome. Each requester gets its own copy
// of the answer, or a new error node with the same code, reason and cause.
dovira::Result<Explanation> Explainer::result(const std::shared_ptr<Call>& c, const dovira::Context& ctx) {
  if (auto e = contextError(ctx)) return e;
  std::lock_guard g(mu_);
  if (!c->err) return deepCopy(c->out);
  if (auto* e = dynamic_cast<const Error*>(c->err.node())) return coded(e->Code, e->Reason, e->cause());
  return c->err;
}

dovira::Result<Explanation> Explainer::run(const dovira::Context& ctx, const std::string& key, const Request& r) {
  if (cfg_.cache) {
    auto row = cfg_.cache->GetAICache(ctx, key);
    if (!row) {
      // A missing row falls through to the provider, as does a foreign or invalid one below; other
      // read errors end the run.
      if (!is(row.error(), store::ErrNotFound)) return cacheError(ctx, row.error(), "cache_read");
    } else if (row->Provider == cfg_.ProviderID) {
      if (auto hit = Validate(row->Result)) return std::move(*hit);
    }
  }
  if (!cfg_.provider || cfg_.ProviderID.empty()) return coded("ai.not_configured", "provider");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (auto e = contextError(ctx)) return e;
    DV_ASSIGN_OR_RETURN(Prompt p, BuildPrompt(r));
    if (attempt == 2) {
      p.System += "\n";
      p.System += kRetrySentence;
    }
    auto answer = cfg_.provider->Complete(ctx, p);
    if (auto e = contextError(ctx)) return e;
    if (!answer) return providerError(answer.error());
    auto valid = Validate(*answer);
    // Only an invalid answer earns the second attempt; a provider error has already returned
    // above.
    if (!valid) continue;
    if (cfg_.cache) {
      auto body = outputBody(*answer);
      store::AICache row{key, cfg_.ProviderID, body ? *body : std::string(), cfg_.Now->nowMs()};
      (void)cfg_.cache->PutAICache(ctx, row);
    }
    return std::move(*valid);
  }
  return coded("ai.invalid_output", "retry_exhausted");
}

}  // namespace dovira::ai
