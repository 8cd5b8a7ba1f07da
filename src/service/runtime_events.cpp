// Events to the page: the sink over the bridge, and the two forwarders that turn the
// subsystems' own queues into events.
#include <atomic>
#include <condition_variable>

#include "apperr/apperr.h"
#include "service/errors.h"
#include "service/runtime.h"

namespace dovira::service {

json::Value toJSON(const PlayerState& s) {
  json::Value o = json::Value::object();
  o["positionMs"] = s.positionMs;
  o["playing"] = s.playing;
  o["rate"] = s.rate;
  o["segmentId"] = s.segmentId;
  return o;
}

json::Value toJSON(const ImportJob& j) {
  json::Value o = json::Value::object();
  o["id"] = j.id;
  o["sourceId"] = j.sourceId;
  o["stage"] = j.stage;
  o["state"] = j.state;
  o["progress"] = j.progress;
  o["error"] = j.error;
  o["title"] = j.title;
  o["address"] = j.address;
  o["retryable"] = j.retryable;
  o["tool"] = j.tool;
  o["toolHint"] = j.toolHint;
  o["toolMinimum"] = j.toolMinimum;
  o["modelProblem"] = j.modelProblem;
  o["toolOutput"] = j.toolOutput;
  o["toolSignal"] = j.toolSignal;
  o["file"] = j.file;
  o["fileProblem"] = j.fileProblem;
  o["seq"] = j.seq;
  return o;
}

json::Value toJSON(const ModelDownloadProgress& p) {
  json::Value o = json::Value::object();
  o["id"] = p.id;
  o["modelId"] = p.modelId;
  o["downloadedBytes"] = p.downloadedBytes;
  o["totalBytes"] = p.totalBytes;
  o["state"] = p.state;
  o["errorCode"] = p.errorCode;
  return o;
}

json::Value toJSON(const UpdatesState& s) {
  json::Value o = json::Value::object();
  o["version"] = s.version;
  o["enabled"] = s.enabled;
  o["automaticChecks"] = s.automaticChecks;
  o["automaticDownloads"] = s.automaticDownloads;
  o["lastCheck"] = s.lastCheck;
  o["availableVersion"] = s.availableVersion;
  return o;
}

EventSink NativeEvents(platform::Bridge& bridge) {
  platform::Bridge* b = &bridge;
  EventSink s;
  s.Updates = [b](const UpdatesState& v) { b->emit("updates-changed", toJSON(v)); };
  s.ASRDownload = [b](const ModelDownloadProgress& v) { b->emit("ModelDownloadProgress", toJSON(v)); };
  s.Position = [b](const PlayerState& v) { b->emit("PlayerPosition", toJSON(v)); };
  s.Ended = [b](const std::string& segmentId, int loopCount) {
    json::Value o = json::Value::object();
    o["segmentId"] = segmentId;
    o["loopCount"] = loopCount;
    b->emit("PlayerSegmentEnded", o);
  };
  s.Error = [b](const std::string& code, const std::string& message) {
    json::Value o = json::Value::object();
    o["code"] = code;
    o["message"] = message;
    b->emit("PlayerError", o);
  };
  s.Import = [b](const ImportJob& v) { b->emit("ImportProgress", toJSON(v)); };
  return s;
}

namespace {

class ThreadTicker final : public Ticker {
 public:
  explicit ThreadTicker(std::chrono::milliseconds period) : period_(period) {}
  ~ThreadTicker() override { stop(); }
  void start(std::function<void()> onTick) override {
    stop_ = Context::background().withCancel();
    thread_ = std::thread([this, onTick = std::move(onTick), stop = stop_] {
      while (!stop.waitFor(period_)) onTick();
    });
  }
  void stop() override {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::chrono::milliseconds period_;
  Context stop_ = Context::background().withCancel();
  std::thread thread_;
};

// Wakes the position forwarder: any source that has something to serve bumps the count.
class Wake {
 public:
  void notify() {
    std::lock_guard g(mu_);
    ++count_;
    cv_.notify_all();
  }
  uint64_t count() {
    std::lock_guard g(mu_);
    return count_;
  }
  void waitPast(uint64_t seen, const Context& ctx) {
    std::unique_lock lock(mu_);
    waitUntil(ctx, lock, cv_, [&] { return count_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::milliseconds period) {
  return std::make_unique<ThreadTicker>(period);
}

void ProgressCoalescer::putImport(const ImportJob& job) {
  auto& unsent = imports_[job.id];
  if (!unsent.empty() && unsent.back().state == "running") {
    unsent.back() = job;
  } else {
    unsent.push_back(job);
  }
}

void ProgressCoalescer::tick(const EventSink& sink, const std::function<bool(const std::string&)>& visible) {
  if (!downloads_.empty()) {
    auto first = downloads_.begin();  // the smallest model id
    ModelDownloadProgress p = std::move(first->second);
    downloads_.erase(first);
    if (sink.ASRDownload) sink.ASRDownload(p);
  }
  if (!imports_.empty()) {
    auto next = imports_.upper_bound(lastImport_);
    if (next == imports_.end()) next = imports_.begin();
    ImportJob job = std::move(next->second.front());
    next->second.pop_front();
    if (next->second.empty()) imports_.erase(next);
    lastImport_ = job.id;
    if (sink.Import && visible(job.id)) sink.Import(job);
  }
}

bool importJobVisible(Runtime& r, const std::string& jobId) {
  if (jobId.rfind("model:", 0) == 0) return r.models().hasInstallJob(jobId);
  return r.imports().visible(jobId);
}

void Runtime::forwardEvents() {
  Mailbox<PlayerEvent>* queue = player_->events();
  if (!queue) {
    ctx_.wait();
    return;
  }
  for (;;) {
    auto ev = queue->take(ctx_);
    if (!ev || ctx_.done()) return;
    if (ev->kind == PlayerEvent::Kind::SegmentEnded) {
      // A page that hears of an end asks State, which answers from the cache; the position
      // forwarder may not have cached the end yet (it runs on its own, and a busy machine can
      // hold it back), and a "still playing" answer would make the page miss the end for good.
      {
        std::lock_guard command(playerMu_);
        if (auto st = player_->state()) setCachedPlayerState(*st);
      }
      if (events_.Ended) events_.Ended(ev->segmentId, ev->loopCount);
    } else if (events_.Error) {
      // The page gets the catalog's message, never the player's own text: for a file found gone
      // or changed, or on a drive that stopped answering, the one a load would give, naming it.
      auto parsed = apperr::Parse(ev->cause ? mapError(ev->cause) : publicError(ev->code));
      events_.Error(parsed.Code, parsed.Message);
    }
  }
}

void Runtime::forwardPositionNotice() {
  // A running player command owns the player: drop the notice rather than wait.
  std::unique_lock command(playerMu_, std::try_to_lock);
  if (!command.owns_lock()) return;
  auto st = player_->state();
  bool news = false;
  if (st) {
    // The player notices at its clock's rate whether anything moved or not. Sending only what
    // is new keeps a page that falls behind (a busy machine) from queueing a backlog of equal
    // positions in front of the events it waits for. A state is news even when it equals the
    // last one sent if anyone else wrote the cache since this forwarder last did: a command, or
    // an end cached before its notice was read here (a sentence played again to the same end
    // with no notice read in between). Every other writer holds the command lock, as this does.
    news = !sentPosition_ || *sentPosition_ != *st || playerCacheWrites() != forwardedWrites_;
    if (news) sentPosition_ = *st;
    setCachedPlayerState(*st);
    forwardedWrites_ = playerCacheWrites();
  }
  command.unlock();
  if (news && events_.Position) events_.Position(*st);
}

void Runtime::forwardPositionsAndImports() {
  Wake wake;
  std::atomic<bool> ticked{false};
  Mailbox<int64_t>* positions = player_->positions();
  Mailbox<ImportJob>* jobs = imports_->events();
  Mailbox<int>* modelChanges = models_->changes();
  auto notify = [&wake] { wake.notify(); };
  if (positions) positions->setWaker(notify);
  if (jobs) jobs->setWaker(notify);
  if (modelChanges) modelChanges->setWaker(notify);
  auto onDone = ctx_.onDone(notify);
  ticker_->start([&] {
    if (!ticked.exchange(true)) wake.notify();
  });

  ProgressCoalescer pending;
  auto visible = [this](const std::string& id) { return importJobVisible(*this, id); };
  for (;;) {
    uint64_t seen = wake.count();
    if (ctx_.done()) break;
    bool served = false;

    // Everything already queued is taken in before a tick is served.
    int signal;
    while (modelChanges && modelChanges->poll(signal) == Mailbox<int>::Poll::Item) {
      served = true;
      for (const auto& job : models_->drainInstallJobs()) pending.putImport(job);
      for (const auto& p : models_->drainDownloads()) pending.putDownload(p);
    }
    // A source that closes (the player's pump ending, say) stops being read; the others still
    // are, since the page's progress must not end with one of them. Only the runtime's own
    // end stops this loop.
    int64_t notice;
    while (positions) {
      auto got = positions->poll(notice);
      if (got == Mailbox<int64_t>::Poll::Empty) break;
      if (got == Mailbox<int64_t>::Poll::Closed) {
        positions->setWaker(nullptr);
        positions = nullptr;
        break;
      }
      served = true;
      forwardPositionNotice();
    }
    ImportJob job;
    while (jobs) {
      auto got = jobs->poll(job);
      if (got == Mailbox<ImportJob>::Poll::Empty) break;
      if (got == Mailbox<ImportJob>::Poll::Closed) {
        jobs->setWaker(nullptr);
        jobs = nullptr;
        break;
      }
      served = true;
      // It takes the domain mutex for the source's row alone, not for the peak file's read.
      if (job.state == "done") peaks_->schedulePeaks(job.sourceId);
      pending.putImport(job);
    }
    if (ticked.exchange(false)) {
      served = true;
      pending.tick(events_, visible);
    }
    if (!served) wake.waitPast(seen, ctx_);
  }
  ticker_->stop();
  if (positions) positions->setWaker(nullptr);
  if (jobs) jobs->setWaker(nullptr);
  if (modelChanges) modelChanges->setWaker(nullptr);
}

}  // namespace dovira::service
