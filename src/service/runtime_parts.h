// What the runtime needs of the subsystems it opens, the queues they notify it through, and the
// events it pushes to the page. Subsystems that are not built yet sit behind these interfaces
// with stand-ins (runtime_standins.cpp) that hold nothing and answer honestly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/scheme.h"

namespace dovira::ingest {
class Manager;
}
namespace dovira::player {
class Player;
}
namespace dovira::waveform {
class Manager;
}

namespace dovira::dictinstall {
class Manager;
}

namespace dovira::service {

// ---- Payloads ---------------------------------------------------------------------------------

// The runtime's cached view of the player.
struct PlayerState {
  std::string sourceId;
  std::string segmentId;
  int64_t positionMs = 0;
  bool playing = false;
  double rate = 1;
  friend bool operator==(const PlayerState&, const PlayerState&) = default;
};

// One event of the player's own queue.
struct PlayerEvent {
  enum class Kind { SegmentEnded, Error };
  Kind kind = Kind::SegmentEnded;
  std::string segmentId;  // SegmentEnded
  int loopCount = 0;      // SegmentEnded: the number of the loop that ended
  std::string code;       // Error: the player's error code
  Error cause = {};       // Error: what became of the file, naming it, when the player knows
};

// The page's view of an import job (also made for speech-model file imports).
struct ImportJob {
  std::string id, sourceId, stage, state;
  double progress = 0;
  std::string error, title;
  bool retryable = false;
  // For a failure because of an external program: the program ("yt-dlp", "ffmpeg",
  // "whisper-cli"), its tool-status code and, when outdated, the version it must reach. The
  // public error text cannot name them, and a code the public table lacks reads as "internal".
  std::string tool, toolHint, toolMinimum;
  // For a failure because whisper-cli is missing or unusable: the public code of the speech
  // model's own problem ("asr.model_missing", "asr.model_corrupt"), so both can be named at once.
  std::string modelProblem;
  // For a speech-recognition run that failed: the last line whisper-cli wrote (scrubbed), which
  // says what the public text cannot (a model it cannot load, a cut model).
  std::string toolOutput;
  // For a speech-recognition run that a signal ended (a crash): the signal's name ("SIGSEGV").
  // `toolOutput` is then set only for an abort, which writes its error before it ends; another
  // crash's last line says nothing of why it stopped.
  std::string toolSignal;
  // The job snapshot's order (ingest::Job::Seq): the page keeps the larger of two; 0 for a
  // model download's progress, which has none.
  uint64_t seq = 0;
  // A link import's web address (without user information), so that a page names a job whose
  // lookup has not given a title yet; "" for other imports and for an address not fit to show.
  std::string address;
  // For a failure because of one file: the file, and what is wrong with it ("missing": gone since
  // it was imported, as on a drive that is not plugged in; "not_answering": its drive stopped
  // answering while it was read).
  std::string file, fileProblem;
  friend bool operator==(const ImportJob&, const ImportJob&) = default;
};

struct ModelDownloadProgress {
  std::string id, modelId;
  int64_t downloadedBytes = 0, totalBytes = 0;
  std::string state, errorCode;
  friend bool operator==(const ModelDownloadProgress&, const ModelDownloadProgress&) = default;
};

struct UpdatesState {
  std::string version;
  bool enabled = false;
  bool automaticChecks = false;
  bool automaticDownloads = false;
  int64_t lastCheck = 0;  // Unix ms; 0: never
  std::string availableVersion;
};

json::Value toJSON(const PlayerState& s);  // the "PlayerPosition" payload keys
json::Value toJSON(const ImportJob& j);
json::Value toJSON(const ModelDownloadProgress& p);
json::Value toJSON(const UpdatesState& s);

// The six event callbacks; an absent one means that event is not sent. Each may be called from
// any thread.
struct EventSink {
  std::function<void(const UpdatesState&)> Updates;
  std::function<void(const ModelDownloadProgress&)> ASRDownload;
  std::function<void(const PlayerState&)> Position;
  std::function<void(const std::string& segmentId, int loopCount)> Ended;
  std::function<void(const std::string& code, const std::string& message)> Error;
  std::function<void(const ImportJob&)> Import;
};

// The sink that sends each event through the bridge to every page: "updates-changed",
// "ModelDownloadProgress", "PlayerPosition", "PlayerSegmentEnded", "PlayerError",
// "ImportProgress". The bridge must outlive every use of the sink.
EventSink NativeEvents(platform::Bridge& bridge);

// ---- Queues -----------------------------------------------------------------------------------

// A queue a subsystem pushes into and the runtime's forwarders read. Closing it keeps what is
// queued; a reader learns of the close once the queue is empty. A waker, when set, is called
// after every push and at the close (under the queue's lock: it must only signal).
template <class T>
class Mailbox {
 public:
  void push(T v) {
    std::lock_guard g(mu_);
    if (closed_) return;
    items_.push_back(std::move(v));
    cv_.notify_all();
    if (waker_) waker_();
  }
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
    if (waker_) waker_();
  }
  enum class Poll { Item, Empty, Closed };
  Poll poll(T& out) {
    std::lock_guard g(mu_);
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Poll::Item;
    }
    return closed_ ? Poll::Closed : Poll::Empty;
  }
  // The next item; none once the queue is closed and empty, or when `ctx` is done.
  std::optional<T> take(const Context& ctx) {
    std::unique_lock lock(mu_);
    waitUntil(ctx, lock, cv_, [&] { return !items_.empty() || closed_; });
    if (items_.empty() || ctx.done()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void setWaker(std::function<void()> w) {
    std::lock_guard g(mu_);
    waker_ = std::move(w);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> waker_;
};

// The 250 ms tick of the position forwarder; tests drive a manual one.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Calls `onTick` every period until `stop`; ticks the receiver is not ready for are merged.
  virtual void start(std::function<void()> onTick) = 0;
  // Once it returns, `onTick` is not running and is never called again.
  virtual void stop() = 0;
};
std::unique_ptr<Ticker> NewTicker(std::chrono::milliseconds period);

// ---- Subsystems ---------------------------------------------------------------------------------

// The speech-model store.
class ModelStorePart {
 public:
  virtual ~ModelStorePart() = default;
  virtual Error close() = 0;
  // Signals changes of install jobs or download progress; null when it never changes.
  virtual Mailbox<int>* changes() { return nullptr; }
  // The install jobs changed since the last drain, already in the page's job shape.
  virtual std::vector<ImportJob> drainInstallJobs() { return {}; }
  virtual std::vector<ModelDownloadProgress> drainDownloads() { return {}; }
  // Whether a model-file import with this id ("model:...") still exists.
  virtual bool hasInstallJob(const std::string& /*id*/) const { return false; }
  // Every model-file import still listed, in the page's job shape.
  virtual std::vector<ImportJob> installJobs() const { return {}; }
  // Cancels or dismisses a model-file import; public errors ("invalid.argument" when unknown).
  virtual Error cancelJob(const std::string& id);
  virtual Error dismissJob(const std::string& id);
  // Whether speech recognition can run now (whisper-cli usable, the configured model leased);
  // a public error when not. The lease lives as long as the returned holder.
  virtual Result<std::shared_ptr<void>> asrPrerequisites(const Context& ctx);
};

// The import manager.
class ImportPart {
 public:
  virtual ~ImportPart() = default;
  // Cancels its jobs and waits for them.
  virtual void close() = 0;
  // The job events, already in the page's job shape; null when it never has any.
  virtual Mailbox<ImportJob>* events() { return nullptr; }
  // Whether the job is still listed (not dismissed).
  virtual bool visible(const std::string& /*jobId*/) const { return false; }
  // The import job manager; null for a stand-in, whose jobs the services refuse.
  virtual ingest::Manager* manager() { return nullptr; }
  // The ids of the jobs that are not dismissed, in the manager's order.
  virtual std::vector<std::string> jobIds() const { return {}; }
  // Waits until the job folders of the start have been read: the error that refuses the start.
  virtual Error awaitRead() { return {}; }
};

// The waveform manager.
class WaveformPart {
 public:
  virtual ~WaveformPart() = default;
  virtual Error close() = 0;
  // Queues the peaks of a source whose import finished.
  virtual void schedulePeaks(const std::string& sourceId) { (void)sourceId; }
  // The peak cache `Media.Peaks` reads; null for a stand-in (every answer is then unavailable).
  virtual waveform::Manager* manager() { return nullptr; }
  // The peak file of a source's audio; empty when it has none.
  virtual std::string path(const std::string& sourceId, const std::string& audioPath) {
    (void)sourceId, (void)audioPath;
    return "";
  }
  // Cancels the source's peak generation and waits for it to end.
  virtual void cancel(const std::string& sourceId) { (void)sourceId; }
};

// The player.
class PlayerPart {
 public:
  virtual ~PlayerPart() = default;
  virtual Error close() = 0;
  // Segment-ended and error events; null when it has none.
  virtual Mailbox<PlayerEvent>* events() { return nullptr; }
  // A notice per position change; null when it has none.
  virtual Mailbox<int64_t>* positions() { return nullptr; }
  virtual Result<PlayerState> state() = 0;
  // The "dovira" scheme: the media registry.
  virtual platform::SchemeHandler handler() { return nullptr; }
  // The player the `Player` object commands; null for a stand-in (its object then refuses).
  virtual player::Player* real() { return nullptr; }
  // Stops playback (nothing loaded afterwards).
  virtual Error stop() { return {}; }
  // Drops the source's media registrations: every kind when `kind` is empty, else that one
  // ("video").
  virtual void invalidate(const std::string& sourceId, const std::string& kind) { (void)sourceId, (void)kind; }
  // The page's URL of the source's thumbnail; empty when it has none to give. Its look at the
  // drive ends by `deadline`, the one that every look of a listing shares.
  virtual std::string thumbURL(const std::string& sourceId, std::chrono::steady_clock::time_point deadline) {
    (void)sourceId, (void)deadline;
    return "";
  }
};

class DictionaryBackend;

// The installed dictionaries.
class DictionaryPart {
 public:
  virtual ~DictionaryPart() = default;
  virtual Error close() = 0;
  // The dictionary manager; none in a stand-in.
  virtual dictinstall::Manager* manager() { return nullptr; }
  // What the `Dictionary` object calls; null for a stand-in (the object then refuses).
  virtual DictionaryBackend* backend() { return nullptr; }
};

// The word-meaning runtime, once the AI service made it.
class WordMeaningPart {
 public:
  virtual ~WordMeaningPart() = default;
  // Adds one to the generation counter and ends every open request with `code`.
  virtual void invalidate(const std::string& code) = 0;
};

// The translation runtime (profiles, engine and cache), given in the options or made on first
// use by the translation service under the domain mutex; its own interface comes with it.
class TranslationPart {
 public:
  virtual ~TranslationPart() = default;
};

// The updater as the runtime sees it.
class UpdatesBackend {
 public:
  virtual ~UpdatesBackend() = default;
  virtual void Check() = 0;
  // Registers a change callback; returns the operation that removes it.
  virtual std::function<void()> OnChange(std::function<void()> callback) = 0;
  virtual Error OpenThirdPartyNotices() = 0;
  virtual void SetAutomaticChecks(bool on) = 0;
  virtual void SetAutomaticDownloads(bool on) = 0;
  virtual UpdatesState Snapshot() = 0;
};

}  // namespace dovira::service
