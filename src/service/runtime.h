// The runtime: the one object that holds the whole open back end. `OpenRuntime` opens every
// part in a fixed order and undoes what it opened when a step fails; `Close` shuts everything
// down once, in its own order, and keeps the joined error for every later call.
//
// Services reach the subsystems through the accessors below. Every bound method runs inside the
// API gate (`enter`); the locks are taken in this order: API gate, AI work gate, domain mutex,
// AI state mutex, player command mutex, cached player state; the database lock is innermost.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/rwlock.h"
#include "platform/bridge/bridge.h"
#include "platform/credentials/credentials.h"
#include "platform/dialogs/dialogs.h"
#include "service/runtime_parts.h"
#include "service/service_object.h"
#include "settings/secrets.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/practice.h"
#include "toolchain/toolchain.h"

namespace dovira::service {

class Runtime;
struct PlayerStateCache;

template <class Part>
using PartOpener = std::function<Result<std::unique_ptr<Part>>(Runtime&)>;

// What `OpenRuntime` opens. Only `root` is required; every other field replaces one part and
// its absence means the default named beside it.
struct RuntimeOptions {
  std::string root;                         // the data directory; made absolute, created 0700
  std::shared_ptr<UpdatesBackend> updates;  // none: "updates.unavailable", no "updates-changed"
  EventSink events;                         // absent callbacks are skipped
  // The credential store; none: the desktop's Secret Service under the application's id.
  std::shared_ptr<credentials::Store> secretBackend;
  // The tool detector; none: one with the default probe options.
  std::function<toolchain::Detector()> detector;
  // Tests and the test mode: the only folders where the AI agent is looked for (empty:
  // nowhere); none: PATH and the usual program folders.
  std::optional<std::vector<std::string>> TEST_agentDirs;
  const Clock* clock = nullptr;  // none: the system clock
  // The review projection of the start-up repair and of every answer; none: the scheduler's
  // (`projectReview`).
  store::ProjectReview project;
  // Native dialogs for the services (open files, save path, errors); none: every dialog
  // answers "cancelled".
  platform::Dialogs* dialogs = nullptr;

  // The subsystems; none: their stand-ins, but the import manager, which is the real one.
  PartOpener<ModelStorePart> openModels;
  PartOpener<ImportPart> openImports;
  PartOpener<WaveformPart> openPeaks;
  PartOpener<PlayerPart> openPlayer;
  PartOpener<DictionaryPart> openDictionary;
  std::function<Error(Runtime&)> resumeDeletions;  // none: the library's journaled deletions

  // The word-meaning and translation runtimes; none: made on first use by their services.
  std::shared_ptr<WordMeaningPart> wordMeaning;
  std::shared_ptr<TranslationPart> translation;

  // How long `Close` waits for a player command to let the player go and for the import jobs to
  // end, and then for the calls still running; 0: `kShutdownWait`. Tests shorten it.
  std::chrono::milliseconds TEST_shutdownWait{0};

  // The position forwarder's 250 ms ticker; none: a real one.
  std::function<std::unique_ptr<Ticker>()> ticker;
  // The service objects, in binding order; none: the built-in seventeen (`serviceObjects`).
  std::function<std::vector<ServiceObject>(Runtime&)> objects;
};

// How long shutting down waits, all told, for a player command that holds the player (a Load
// reading a file on a stalled drive can hang for good), for the import jobs to end (a copy reading
// such a file) and for the calls still running, before it closes the rest without them.
inline constexpr std::chrono::milliseconds kShutdownWait{3000};

// The first entry of the data folder (`root`, `first` looked at before the rest) that this user
// cannot use, if any: what a failed start names. `TEST_looked` runs after each entry's first
// look, before it is opened.
std::optional<std::string> unusableEntry(const std::string& root, const std::string& first,
                                         const std::function<void(const std::string&)>& TEST_looked = nullptr);

// Opens the runtime, or returns a coded error with nothing left open.
Result<std::shared_ptr<Runtime>> OpenRuntime(RuntimeOptions options);

// The seventeen objects in binding order: Updates, Library, Import, Player, Practice, Today,
// Mistakes, AI, Toolchain, Settings, Data, ASR, Stats, Vocabulary, Dictionary, Translation,
// Media. Plugging in a service is replacing its line in this list (runtime_objects.cpp).
std::vector<ServiceObject> serviceObjects(Runtime& r);

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  ~Runtime();  // closes, if `Close` was not called
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Shuts down once; every call, concurrent or later, returns the same joined error. It finishes
  // in bounded time: a player command that does not let the player go within the shutdown wait
  // is left running, and the store and the rest are closed without it.
  Error Close();
  // Whether `Close` left a call running (a hung player command). Its task holds the player,
  // which the destructor then waits for; a program about to end should end without that.
  bool leftCallsRunning();
  // Waits until the import folders of the start have been read, which goes on after the opening:
  // the error that refuses the start when one of them did, as the opening's own would.
  Error awaitImports();

  // The API gate, held shared for as long as the pass lives.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Pass(const Pass&) = delete;
    ~Pass() {
      if (gate_) gate_->unlock_shared();
    }

   private:
    friend class Runtime;
    explicit Pass(RWLock* g) : gate_(g) {}
    RWLock* gate_;
  };
  // Enters the gate; "internal" once `Close` has begun.
  Result<Pass> enter();

  // Binds every object's methods as "Object.Method", each behind the gate. Once.
  void Bind(platform::Bridge& bridge);
  // The "dovira" scheme: the player's media registry.
  platform::SchemeHandler Handler();

  // ---- For the services ----
  const std::string& root() const { return root_; }
  const std::string& ingestRoot() const { return ingestRoot_; }
  // The runtime's token: cancelled when `Close` begins.
  const Context& context() const { return ctx_; }
  const Clock& clock() const { return *clock_; }
  store::Store& store() { return *db_; }
  settings::Store& settings() { return *config_; }
  const settings::Secrets& secrets() const { return secrets_; }
  const settings::AIReader& aiKeys() const { return aiKeys_; }
  // The detector bound to the process registry.
  const toolchain::Detector& tools() const { return tools_; }
  const std::optional<std::vector<std::string>>& TEST_agentDirs() const { return agentDirs_; }
  const std::shared_ptr<toolchain::ProcessRegistry>& processes() const { return processes_; }
  const store::ProjectReview& projection() const { return project_; }
  platform::Dialogs& dialogs() { return *dialogs_; }
  const EventSink& events() const { return events_; }
  // The bridge the objects were bound on; null before `Bind`.
  platform::Bridge* bridge() const { return bridge_; }

  ModelStorePart& models() { return *models_; }
  ImportPart& imports() { return *imports_; }
  WaveformPart& peaks() { return *peaks_; }
  PlayerPart& player() { return *player_; }
  DictionaryPart& dictionary() { return *dictionary_; }
  UpdatesBackend* updatesBackend() const { return updates_.get(); }

  // The domain mutex: serialises the domain writes of the services.
  std::mutex& domainMutex() { return mut_; }
  // Source ids whose retranscription the Import service is setting up (domain mutex).
  std::set<std::string>& rewritesPreparing() { return rewritesPreparing_; }
  // AI state: `aiMutex` guards `aiState` (the cached provider, made on first use) and the
  // word-meaning runtime; AI work holds `aiWorkGate` shared.
  std::mutex& aiMutex() { return aiMu_; }
  RWLock& aiWorkGate() { return aiWorkGate_; }
  std::shared_ptr<void>& aiState() { return aiState_; }
  std::shared_ptr<WordMeaningPart>& wordMeaning() { return wordMeaning_; }
  // Guarded by the domain mutex.
  std::shared_ptr<TranslationPart>& translation() { return translation_; }
  // The player command mutex (the position forwarder only tries it; a deletion waits for it only
  // briefly, as a command may hang) and the cached state.
  std::timed_mutex& playerMutex() { return playerMu_; }
  PlayerState cachedPlayerState() const;
  void setCachedPlayerState(const PlayerState& s);
  uint64_t playerCacheWrites() const;
  // The same cache as the `Player` object keeps it.
  PlayerStateCache& playerStateCache() { return *playerCache_; }

  const std::vector<ServiceObject>& objects() const { return objects_; }

  // The two forwarders' bodies (run on threads of their own until the token ends).
  void forwardEvents();
  void forwardPositionsAndImports();
  // One position notice: unless a player command holds the player, caches its state and sends
  // it when it is news: it differs from the last state sent, or from the cache (which a
  // command refreshed since).
  void forwardPositionNotice();

 private:
  friend Result<std::shared_ptr<Runtime>> OpenRuntime(RuntimeOptions options);
  Runtime();
  void unwind();

  std::string root_, ingestRoot_;
  Context ctx_ = Context::background().withCancel();
  const Clock* clock_ = nullptr;
  EventSink events_;
  platform::Dialogs* dialogs_ = nullptr;
  std::unique_ptr<platform::Dialogs> ownDialogs_;

  std::shared_ptr<toolchain::ProcessRegistry> processes_;
  std::unique_ptr<settings::Store> config_;
  settings::Secrets secrets_;
  settings::AIReader aiKeys_;
  std::optional<store::Store> db_;
  store::ProjectReview project_;
  toolchain::Detector tools_;
  std::optional<std::vector<std::string>> agentDirs_;
  std::unique_ptr<ModelStorePart> models_;
  std::unique_ptr<ImportPart> imports_;
  std::unique_ptr<WaveformPart> peaks_;
  std::unique_ptr<PlayerPart> player_;
  std::unique_ptr<DictionaryPart> dictionary_;
  std::shared_ptr<UpdatesBackend> updates_;
  std::function<void()> updatesOff_;
  std::unique_ptr<Ticker> ticker_;

  std::vector<ServiceObject> objects_;
  platform::Bridge* bridge_ = nullptr;

  RWLock gate_;
  RWLock aiWorkGate_;
  std::mutex mut_;
  std::set<std::string> rewritesPreparing_;
  std::mutex aiMu_;
  std::shared_ptr<void> aiState_;
  std::shared_ptr<WordMeaningPart> wordMeaning_;
  std::shared_ptr<TranslationPart> translation_;
  std::timed_mutex playerMu_;
  std::unique_ptr<PlayerStateCache> playerCache_;
  std::optional<PlayerState> sentPosition_;  // guarded by playerMu_
  uint64_t forwardedWrites_ = 0;             // the cache's writes after the forwarder's last; playerMu_

  std::vector<std::thread> workers_;
  std::chrono::milliseconds shutdownWait_ = kShutdownWait;
  std::thread playerCloser_;
  std::thread importsCloser_;
  std::mutex closeMu_;
  bool closed_ = false;
  bool leftRunning_ = false;
  Error closeErr_;
};

// ---- What the forwarders are made of (exposed for tests) ----

// The position forwarder's pending progress: at most one download and one import job leave per
// tick, downloads by smallest model id, import jobs round-robin in id order. A job's newer
// snapshot replaces its unsent running one; an end it reached (done, failed, cancelled) waits
// for its turn, since the page reads its lists again only when it hears of one.
class ProgressCoalescer {
 public:
  void putImport(const ImportJob& job);
  void putDownload(const ModelDownloadProgress& p) { downloads_[p.modelId] = p; }
  // One tick: sends (through `sink`) the next download and the next visible import job.
  void tick(const EventSink& sink, const std::function<bool(const std::string& jobId)>& visible);

 private:
  std::map<std::string, std::deque<ImportJob>> imports_;
  std::map<std::string, ModelDownloadProgress> downloads_;
  std::string lastImport_;
};

// Whether an import job is still visible: "model:" ids in the speech-model store, the rest in
// the import manager.
bool importJobVisible(Runtime& r, const std::string& jobId);

}  // namespace dovira::service
