#include "service/runtime.h"

#include "service/asr_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "apperr/apperr.h"
#include "base/drive.h"
#include "base/fs.h"
#include "locales/locales.h"
#include "service/dictionary_backend.h"
#include "service/errors.h"
#include "service/media_service.h"
#include "service/player_part.h"
#include "service/player_service.h"
#include "service/review_projection.h"
#include "service/import_service.h"
#include "service/library_service.h"
#include "service/runtime_standins.h"

namespace dovira::service {

namespace {

// Dialogs of a runtime opened without any: every dialog is cancelled at once.
class NoDialogs final : public platform::Dialogs {
 public:
  Result<std::vector<std::string>> openFiles(const platform::CallContext&, const platform::OpenFileOptions&) override {
    return std::vector<std::string>{};
  }
  Result<std::optional<std::string>> saveFile(const platform::CallContext&, const platform::SaveFileOptions&) override {
    return std::optional<std::string>();
  }
  Error showError(const platform::CallContext&, const std::string&, const std::string&) override { return {}; }
};

// `dir` and its missing parents, each created 0700.
Error makeDirs(const std::string& dir) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return newError("mkdir " + part + " failed");
  }
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return newError(dir + " is not a folder");
  return {};
}

// Where the link `at` leads; nothing when `at` is no link. Only readlink: a stat of a mount point
// asks the drive mounted there, which may not answer.
std::optional<std::string> linkTarget(const std::string& at) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  const std::filesystem::path target(std::string(buf, static_cast<size_t>(n)));
  return (target.is_absolute() ? target : std::filesystem::path(at).parent_path() / target).lexically_normal().string();
}

// Where the data folder's own `ingest` entry leads (itself when it is no link), read without
// touching the drive it leads to: the entry lies on the local disk.
std::string firstHop(const std::string& ingest) { return linkTarget(ingest).value_or(ingest); }

// Links followed one by one, as far as they go, in a call of the drive that may never return:
// how far it got stays readable by the caller that stopped waiting.
class Followed {
 public:
  explicit Followed(std::string at) : at_(std::move(at)) {}
  void follow() {
    std::string at = sofar();
    for (int hops = 0; hops < 40; ++hops) {
      auto next = linkTarget(at);
      if (!next) return;
      at = *next;
      std::lock_guard g(mu_);
      at_ = at;
    }
  }
  std::string sofar() const {
    std::lock_guard g(mu_);
    return at_;
  }

 private:
  mutable std::mutex mu_;
  std::string at_;
};

// The folder the media live in as the user set it up: where `ingest` leads when it is a link
// (followed link by link, as far as the links go), else `ingest` itself.
std::string mediaFolderOf(const std::string& ingest) {
  Followed f(ingest);
  f.follow();
  return f.sofar();
}

// Enough for the data folder of years of use; a failed start must not spend minutes looking.
constexpr size_t kMaxLooked = 20000;

}  // namespace

// The first entry of the data folder this user cannot use, looking at `first` before the rest:
// a file it cannot read and change, a folder it cannot list, enter and change. A run with sudo
// leaves such entries behind (root's, mode 0600 or 0700), and the part that trips over one can
// only say that local data failed. Links are not followed.
std::optional<std::string> unusableEntry(const std::string& root, const std::string& first,
                                         const std::function<void(const std::string&)>& TEST_looked) {
  std::deque<std::string> todo{first, root};
  std::set<std::string> seen;
  while (!todo.empty() && seen.size() < kMaxLooked) {
    std::string path = std::move(todo.front());
    todo.pop_front();
    if (path.empty() || !seen.insert(path).second) continue;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    const bool folder = S_ISDIR(st.st_mode);
    if (!folder && !S_ISREG(st.st_mode)) continue;
    if (TEST_looked) TEST_looked(path);
    // The entry is opened without following a link and judged through what was opened: one
    // swapped for a link since the look above leads nowhere else. Opening a file for reading
    // and writing, or a folder for listing, is itself the check of those rights.
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (folder ? O_RDONLY | O_DIRECTORY : O_RDWR);
    fs::UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) {
      if (errno == EACCES || errno == EPERM) return path;
      continue;
    }
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) continue;
    if (!folder) continue;
    // Entering and changing it, asked of the open folder itself.
    if (faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
      if (errno == EACCES || errno == EPERM) return path;
      continue;
    }
    DIR* d = fdopendir(fd.get());
    if (!d) continue;
    (void)fd.release();  // the listing owns it now
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) todo.push_back(path + "/" + n);
  }
  return std::nullopt;
}

namespace {

// Only a failure that says no more than "local data failed" is worth looking behind.
bool saysNoMore(const Error& err) {
  const apperr::Parsed got = apperr::Parse(err);
  for (const char* code : {"store.io", "store.migrate", "dict.io"}) {
    if (got.Code == code) return got.Message == apperr::Parse(publicError(code)).Message;
  }
  return false;
}

// A part that failed on the data folder names the entry in the way, when there is one, and how to
// mend it: the user has to find it. `first` is the part's own file or folder.
Error partFailed(const std::string& root, Error e, const std::string& first) {
  if (saysNoMore(e)) {
    if (auto entry = unusableEntry(root, first)) {
      const locales::Arg file{"file", *entry};
      e = apperr::New("store.io", locales::Message("startDataFileUnusable", {&file, 1}));
    }
  }
  return e;
}

template <class Part, class Default>
Result<std::unique_ptr<Part>> openPart(const PartOpener<Part>& opener, Runtime& r, Default makeDefault) {
  if (opener) return opener(r);
  return std::unique_ptr<Part>(makeDefault());
}

}  // namespace

Result<std::shared_ptr<Runtime>> OpenRuntime(RuntimeOptions o) {
  // 1. An absolute root.
  std::string root = o.root;
  if (root.empty() || root.find('\0') != std::string::npos) return publicError("invalid.argument");
  if (root[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return publicError("invalid.argument");
    root = std::string(cwd) + "/" + root;
  }
  // 2. Created, with its links resolved.
  if (makeDirs(root)) return publicError("store.io");
  char resolved[PATH_MAX];
  if (!realpath(root.c_str(), resolved)) return publicError("store.io");

  // 3. The runtime itself; from here on a failure unwinds.
  std::shared_ptr<Runtime> r(new Runtime());
  r->root_ = resolved;
  r->ingestRoot_ = r->root_ + "/ingest";
  r->ctx_ = Context::background().withCancel();
  r->clock_ = o.clock ? o.clock : &systemClock();
  r->events_ = o.events;
  if (o.dialogs) {
    r->dialogs_ = o.dialogs;
  } else {
    r->ownDialogs_ = std::make_unique<NoDialogs>();
    r->dialogs_ = r->ownDialogs_.get();
  }
  auto fail = [&](Error e) -> Result<std::shared_ptr<Runtime>> {
    r->unwind();
    return e;
  };
  auto failOn = [&](Error e, const std::string& first) -> Result<std::shared_ptr<Runtime>> {
    return fail(partFailed(r->root_, std::move(e), first));
  };

  // The media cache the importer fills and the player and the peaks read. It may be a link (media
  // moved to another disk): every part works under where it leads.
  // A media folder that is not there (a link to a disk that is not plugged in, a share that is not
  // mounted) is named, where the link leads: that is the folder the user has to bring back.
  auto failOnMedia = [&]() -> Result<std::shared_ptr<Runtime>> {
    if (auto entry = unusableEntry(r->root_, r->ingestRoot_)) {
      const locales::Arg file{"file", *entry};
      return fail(apperr::New("store.io", locales::Message("startDataFileUnusable", {&file, 1})));
    }
    const locales::Arg folder{"folder", mediaFolderOf(r->ingestRoot_)};
    return fail(apperr::New("store.io", locales::Message("startMediaFolderUnreachable", {&folder, 1})));
  };
  // A media drive that does not answer keeps nothing from starting: each part opens the folder
  // once the drive answers. The parts are handed where the links lead, as far as they could be
  // followed: a link is itself no folder to open. The data folder's own entry is a link on the
  // local disk and is read here; the links beyond it lie on the drive and are read in its call.
  const std::string first = firstHop(r->ingestRoot_);
  auto followed = std::make_shared<Followed>(first);
  auto media = drive::Call(r->ctx_, first, [dir = r->ingestRoot_, followed]() -> Result<std::string> {
    followed->follow();
    if (Error e = makeDirs(dir)) return e;
    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real)) return fs::pathError("realpath", dir, errno);
    return std::string(real);
  });
  if (media) {
    r->ingestRoot_ = *media;
  } else if (drive::notAnswering(media.error())) {
    r->ingestRoot_ = followed->sofar();
    std::fprintf(stderr, "the media folder %s is not answering; the start goes on without it, and the media are opened once it answers\n",
                 r->ingestRoot_.c_str());
  } else {
    return failOnMedia();
  }

  // 4. The child-process registry.
  auto registry = toolchain::OpenProcessRegistry(r->root_ + "/tool-processes");
  if (!registry) return failOn(publicError("store.io"), r->root_ + "/tool-processes");
  r->processes_ = registry->Registry;
  for (const auto& rec : registry->Records) {
    std::fprintf(stderr, "toolchain recovery record=%s outcome=%s\n", rec.Name.c_str(), rec.Outcome.c_str());
  }

  // 5. The settings document.
  auto config = settings::Store::Open(r->root_);
  if (!config) return failOn(mapError(config.error()), r->root_ + "/config.json");
  r->config_ = std::move(*config);

  // 6. The secrets over one shared state.
  auto backend = o.secretBackend ? o.secretBackend : credentials::NewSecretServiceStore();
  std::tie(r->secrets_, r->aiKeys_) = settings::NewSecrets(std::move(backend));

  // 7. The learning store with its migrations.
  const std::string dbPath = r->root_ + "/dovira.db";
  auto db = store::Store::Open(r->ctx_, dbPath);
  if (!db && is(db.error(), store::ErrReadOnlyDatabase)) {
    // The file is named, since the user has to find it to mend it.
    const locales::Arg file{"file", dbPath};
    return fail(apperr::New("store.io", locales::Message("startDatabaseNotWritable", {&file, 1})));
  }
  if (!db) return failOn(publicError("store.migrate"), dbPath);
  r->db_.emplace(std::move(*db));

  // 8. The start-up repair of review states.
  r->project_ = o.project ? o.project : store::ProjectReview(projectReview);
  if (store::ScheduleLegacyPractice(r->ctx_, *r->db_, r->project_)) return failOn(publicError("store.io"), dbPath);

  // 9. The tool detector, bound to the registry.
  toolchain::Detector detector = o.detector ? o.detector() : toolchain::NewDetector();
  r->tools_ = detector.WithProcessRegistry(r->processes_);
  r->agentDirs_ = o.TEST_agentDirs;
  if (o.TEST_shutdownWait.count() > 0) r->shutdownWait_ = o.TEST_shutdownWait;

  // 10. The speech-model store.
  auto models = o.openModels ? o.openModels(*r) : OpenModelStore()(*r);
  if (!models) return failOn(mapError(models.error()), "");
  r->models_ = std::move(*models);

  // 11. (The speech-recognition executor lives with the ASR service.)

  // 12. The import manager.
  Result<std::unique_ptr<ImportPart>> imports = o.openImports ? o.openImports(*r) : OpenImports(*r);
  if (!imports) return failOn(mapError(imports.error()), "");
  r->imports_ = std::move(*imports);

  // 13. The waveform manager.
  auto peaks = o.openPeaks ? o.openPeaks(*r) : OpenPeaksPart(*r);
  if (!peaks) return failOn(publicError("store.io"), "");
  r->peaks_ = std::move(*peaks);

  // 14. The player.
  auto player = o.openPlayer ? o.openPlayer(*r) : OpenPlayerPart(*r);
  if (!player) return failOn(mapError(player.error()), "");
  r->player_ = std::move(*player);

  // 15. The word-meaning and translation backends, when given; 16. the dictionaries.
  r->wordMeaning_ = o.wordMeaning;
  r->translation_ = o.translation;
  auto dictionary = o.openDictionary ? o.openDictionary(*r) : OpenDictionaries(*r);
  if (!dictionary) return failOn(dictError(dictionary.error()), r->root_ + "/data-packages");
  r->dictionary_ = std::move(*dictionary);

  // 17. The bound objects.
  r->updates_ = o.updates;
  r->objects_ = o.objects ? o.objects(*r) : serviceObjects(*r);

  // 18. Interrupted deletions: video removals, then source deletions.
  if (Error e = o.resumeDeletions ? o.resumeDeletions(*r) : resumeDeletions(*r)) return failOn(mapError(e), "");

  // 19. Update notifications.
  if (r->updates_) {
    std::weak_ptr<Runtime> weak = r;
    r->updatesOff_ = r->updates_->OnChange([weak] {
      auto rt = weak.lock();
      if (!rt || rt->ctx_.done() || !rt->events_.Updates) return;
      rt->events_.Updates(rt->updates_->Snapshot());
    });
  }

  // 20. The two forwarders.
  r->ticker_ = o.ticker ? o.ticker() : NewTicker(std::chrono::milliseconds(250));
  Runtime* raw = r.get();
  r->workers_.emplace_back([raw] { raw->forwardEvents(); });
  r->workers_.emplace_back([raw] { raw->forwardPositionsAndImports(); });
  return r;
}

// Closes, in this order, whatever the failed opening had opened; errors are ignored.
void Runtime::unwind() {
  ctx_.cancel();
  if (dictionary_) (void)dictionary_->close();
  if (peaks_) (void)peaks_->close();
  if (player_) (void)player_->close();
  if (imports_) imports_->close();
  if (db_) (void)db_->Close();
  if (models_) (void)models_->close();
  if (processes_) (void)processes_->Close();
  std::lock_guard g(closeMu_);
  closed_ = true;
}

Runtime::Runtime() : playerCache_(std::make_unique<PlayerStateCache>()) {}

Runtime::~Runtime() {
  (void)Close();
  if (playerCloser_.joinable()) playerCloser_.join();
  if (importsCloser_.joinable()) importsCloser_.join();
}

namespace {

// A close that may never return (it waits for a read on a stalled drive) runs on a task of its
// own and is waited for only so long; a task still running stays for the destructor to join.
struct Closing {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Error err;
};

std::shared_ptr<Closing> closeOnTask(std::thread& task, std::function<Error()> close) {
  auto closing = std::make_shared<Closing>();
  task = std::thread([closing, close = std::move(close)] {
    Error err = close();
    std::lock_guard g(closing->m);
    closing->done = true;
    closing->err = err;
    closing->cv.notify_all();
  });
  return closing;
}

// Whether the close returned by `deadline` (its error in `err`).
bool closedBy(Closing& closing, std::thread& task, std::chrono::steady_clock::time_point deadline, Error& err) {
  std::unique_lock g(closing.m);
  if (!closing.cv.wait_until(g, deadline, [&] { return closing.done; })) return false;
  err = closing.err;
  g.unlock();
  task.join();
  return true;
}

}  // namespace

Error Runtime::awaitImports() {
  if (Error e = imports_->awaitRead()) return partFailed(root_, mapError(e), "");
  return {};
}

bool Runtime::leftCallsRunning() {
  std::lock_guard once(closeMu_);
  return leftRunning_;
}

Error Runtime::Close() {
  std::lock_guard once(closeMu_);
  if (closed_) return closeErr_;
  closed_ = true;
  ctx_.cancel();
  // One wait for all the closes that may hang, not one each: three hung reads must not take
  // three times as long. The process's own quit deadline bounds the rest.
  const auto until = std::chrono::steady_clock::now() + shutdownWait_;
  if (updatesOff_) updatesOff_();
  std::vector<Error> errs(6);
  if (dictionary_) errs[0] = dictionary_->close();
  if (imports_) {
    // Closing the imports waits for every job's task, and a job copying a file on a stalled
    // drive holds its task until the read returns: the close is waited for only so long. The
    // job left reads as interrupted at the next start, failed and retryable.
    auto closing = closeOnTask(importsCloser_, [part = imports_.get()] {
      part->close();
      return Error{};
    });
    Error none;
    if (!closedBy(*closing, importsCloser_, until, none)) {
      leftRunning_ = true;
    }
  }
  if (peaks_) errs[1] = peaks_->close();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (player_) {
    // The player's Close waits for the command under way, and a Load reading a file on a
    // stalled drive may never return. The player then stays with its task.
    auto closing = closeOnTask(playerCloser_, [part = player_.get()] { return part->close(); });
    if (!closedBy(*closing, playerCloser_, until, errs[2])) {
      leftRunning_ = true;
    }
  }
  // The hung command's call holds the gate too; the rest closes without it. New calls are
  // already refused (the token has ended), and a command that wakes up later finds the player
  // closed by then or the store answering "closed".
  std::unique_lock gate(gate_, std::defer_lock);
  if (gate_.try_lock_until(until)) {
    gate = std::unique_lock(gate_, std::adopt_lock);
  } else {
    leftRunning_ = true;
  }
  std::unique_lock aiGate(aiWorkGate_);
  if (models_) errs[3] = models_->close();
  if (db_) errs[4] = db_->Close();
  if (processes_) errs[5] = processes_->Close();
  closeErr_ = join(errs);
  return closeErr_;
}

Result<Runtime::Pass> Runtime::enter() {
  gate_.lock_shared();
  Pass pass(&gate_);
  if (ctx_.done()) return publicError("internal");
  return pass;
}

void Runtime::Bind(platform::Bridge& bridge) {
  bridge_ = &bridge;
  std::weak_ptr<Runtime> weak = weak_from_this();
  for (size_t o = 0; o < objects_.size(); ++o) {
    for (size_t m = 0; m < objects_[o].methods.size(); ++m) {
      bridge.bind(objects_[o].name + "." + objects_[o].methods[m].name,
                  [weak, o, m](const platform::CallContext&, const json::Value& args) -> Result<json::Value> {
                    auto r = weak.lock();
                    if (!r) return publicError("internal");
                    DV_ASSIGN_OR_RETURN(auto pass, r->enter());
                    const auto& fn = r->objects_[o].methods[m].fn;
                    if (!fn) return publicError("internal");
                    try {
                      return fn(r->ctx_, args);
                    } catch (...) {
                      return publicError("internal");
                    }
                  });
    }
  }
}

platform::SchemeHandler Runtime::Handler() { return player_ ? player_->handler() : nullptr; }

PlayerState Runtime::cachedPlayerState() const {
  std::shared_lock g(playerCache_->mu);
  const player::PlayerState& s = playerCache_->state;
  return PlayerState{s.SourceID, s.SegmentID, s.PositionMs, s.Playing, s.Rate};
}

void Runtime::setCachedPlayerState(const PlayerState& s) {
  std::unique_lock g(playerCache_->mu);
  playerCache_->state = player::PlayerState{s.sourceId, s.segmentId, s.positionMs, s.playing, s.rate};
  ++playerCache_->writes;
}

uint64_t Runtime::playerCacheWrites() const {
  std::shared_lock g(playerCache_->mu);
  return playerCache_->writes;
}

}  // namespace dovira::service
