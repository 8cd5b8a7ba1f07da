/*
 * Runs imports as jobs, each with a folder and a manifest under one root, and tells listeners how
 * they go. A start or retry writes the manifest, then launches a thread that takes a slot and
 * walks the job through its stages, recording each one before the next begins. Every job has two
 * faces: `m`, the manifest to be stored, and `pub`, what callers see, which normally follows once
 * the manifest is on disk. Snapshots of `pub` gather in `pending_`, from which a notifier thread
 * feeds the event channel. Changes that write a manifest are made while a Records object stands,
 * quick reads and progress under `mu_`. Calls wait until the jobs have been read at start, and
 * Close cancels and joins every thread.
 */
#include "ingest/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/drive.h"
#include "base/fs.h"
#include "ingest/records.h"

namespace dovira::ingest {

namespace {

// These caps, 1 GiB, 8 MiB and 2 GiB in bytes, stand in for a config value of 0; Open refuses a
// negative one.
constexpr int64_t kDefaultMaxAudio = 1'073'741'824;
constexpr int64_t kDefaultMaxSubtitle = 8'388'608;
constexpr int64_t kDefaultMaxMedia = 2'147'483'648;
constexpr std::chrono::milliseconds kDefaultStageTimeout = std::chrono::minutes(30);
// A tick sends at most one snapshot, so listeners get no more than four a second over all jobs
// together: with 20 jobs waiting, the last one's news takes about five seconds.
constexpr std::chrono::milliseconds kNotifyInterval{250};

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

bool hasReason(const std::optional<Error>& e, std::string_view reason) { return e && e->Reason == reason; }

// The asset roles a stage writes, so that a retried stage does not leave digests of files it is
// about to replace.
std::vector<std::string> rolesWrittenBy(std::string_view st) {
  if (st == stage::FetchingAudio) return {"input_audio", "audio", "video", "thumb"};
  if (st == stage::FetchingTranscript) return {"subtitle"};
  if (st == stage::ASR) return {"asr"};
  // A retry at any other stage erases no digest.
  return {};
}

}  // namespace

// ---- events ----------------------------------------------------------------------------------

std::optional<Job> EventChannel::Next(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  // The result of the wait is not needed: a snapshot that is there is handed out even when the
  // context has ended or the channel is closed. Empty therefore means that nothing was left to
  // read.
  waitUntil(ctx, lk, cv_, [&] { return !unread_.empty() || closed_; });
  if (unread_.empty()) return std::nullopt;
  Job j = std::move(unread_.front());
  unread_.pop_front();
  return j;
}

// Does not wait, so an empty result does not tell a closed channel from a quiet one.
std::optional<Job> EventChannel::TryNext() {
  std::lock_guard<std::mutex> lk(mu_);
  if (unread_.empty()) return std::nullopt;
  Job j = std::move(unread_.front());
  unread_.pop_front();
  return j;
}

void EventChannel::offer(Job j) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  // Only a running snapshot is stale once a newer one of its job comes; the queue therefore holds
  // at most one running snapshot a job, and the ends a job reached since the receiver last read.
  auto same = std::find_if(unread_.begin(), unread_.end(),
                           [&](const Job& u) { return u.ID == j.ID && u.State == state::Running; });
  // The new snapshot takes the old one's place in the queue. With job A running and job B done
  // unread, A failed replaces the first entry; if A is then retried, its running snapshot goes
  // behind B, because a failed entry is not matched and stays to be read.
  if (same != unread_.end()) {
    *same = std::move(j);
  } else {
    unread_.push_back(std::move(j));
  }
  cv_.notify_all();
}

// Unread snapshots stay readable after this, and later offers are dropped. Closing twice does no
// harm, which Close and the notifier rely on.
void EventChannel::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- addresses -------------------------------------------------------------------------------

dovira::Error ValidateURL(const std::string& address) {
  auto refuse = [] { return fail("invalid.argument", "url"); };
  // Only the form of the address is checked here; nothing is looked up.
  if (address.empty() || address.size() > 8192) return refuse();
  // The length 5 is given so that the NUL counts as one of the refused characters; without it the
  // string would end before it.
  if (address.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) return refuse();
  size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0) return refuse();
  std::string scheme = address.substr(0, colon);
  // The casts to unsigned char are needed because the character functions are undefined for
  // negative values, which bytes above 127 can be.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return refuse();
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return refuse();
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "http" && scheme != "https") return refuse();
  if (address.compare(colon + 1, 2, "//") != 0) return refuse();
  // Colon plus 3 skips "://", and the check above proves those characters are there, so start lies
  // at most at the end of the address.
  size_t start = colon + 3;
  size_t end = address.find_first_of("/?#", start);
  std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // A user name or password before the host is refused, so none given that way ends up in the
  // manifest, which stores the address.
  if (authority.find('@') != std::string::npos) return refuse();
  std::string host;
  // An IPv6 literal has colons of its own, so its host is what stands between the brackets, and a
  // port may only follow the closing one.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return refuse();
    host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return refuse();
  } else {
    // For "host:443" the host is "host" and the rest must be digits. "host:" passes too, as the
    // loop then has nothing to refuse, while ":443" fails below on its empty host.
    size_t p = authority.rfind(':');
    host = p == std::string::npos ? authority : authority.substr(0, p);
    if (p != std::string::npos) {
      for (char c : authority.substr(p + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return refuse();
      }
    }
  }
  if (host.empty()) return refuse();
  return {};
}

// An unset error passes through as it is, so the caller may wrap without asking first.
dovira::Error namingFolder(const dovira::Error& e, const std::string& folder) {
  if (!e) return e;
  return wrapText(e.text() + " (job folder " + folder + ")", e);
}

// ---- open and close --------------------------------------------------------------------------

Manager::Manager(Config cfg) : cfg_(std::move(cfg)), clock_(cfg_.clock ? cfg_.clock : &systemClock()) {}

// Tasks hold a bare pointer to the manager, so it may not go away before Close has joined them.
Manager::~Manager() { Close(); }

// Completes the config, settles the root, then reads the jobs found there. With ReadLater the
// reading is left to a task and the manager is returned at once; a failure then does not come back
// from here but is kept in `readErr_`, for the calls that wait for the read.
Result<std::unique_ptr<Manager>> Manager::Open(Config cfg) {
  // No stand-in is put in for a missing fetcher or audio preparation: an import through one would
  // fail or differ from what the user asked for without saying why.
  if (!cfg.Store || !cfg.Fetcher || !cfg.Processor || trim(cfg.Root).empty() || cfg.Parallel < 0 || cfg.Parallel > 32 || cfg.MaxAudioBytes < 0 ||
      cfg.MaxSubtitleBytes < 0 || cfg.MaxMediaBytes < 0 || cfg.StageTimeout.count() < 0) {
    return fail("invalid.argument", "config");
  }
  // Zero means the default from here on. This must come before the manager is built, since the
  // number of free slots is taken from Parallel.
  if (cfg.Parallel == 0) cfg.Parallel = 2;
  if (cfg.MaxAudioBytes == 0) cfg.MaxAudioBytes = kDefaultMaxAudio;
  if (cfg.MaxSubtitleBytes == 0) cfg.MaxSubtitleBytes = kDefaultMaxSubtitle;
  if (cfg.MaxMediaBytes == 0) cfg.MaxMediaBytes = kDefaultMaxMedia;
  if (cfg.StageTimeout.count() == 0) cfg.StageTimeout = kDefaultStageTimeout;
  if (!cfg.write) cfg.write = atomicJSON;
  if (!cfg.inspectCachedAudio) cfg.inspectCachedAudio = inspect;

  std::string root = trim(cfg.Root);
  // A relative root is fixed against the present working directory, so a later change of directory
  // does not move it: "media" under "/srv" becomes "/srv/media".
  if (root[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return fail("store.io", "root", true);
    root = std::string(cwd) + "/" + root;
  }
  root = cleanPath(root);
  // A root that is (or lies under) a link, as when the media were moved to another disk, is
  // used where the link leads; only a root that is not there yet is created. A root whose drive
  // does not answer is taken as named: the manager opens without its jobs, which are read once
  // the drive answers.
  auto resolved = drive::Call(Context::background(), root, [root]() -> Result<std::string> {
    char real[PATH_MAX];
    if (!::realpath(root.c_str(), real)) {
      if (!fs::Dir::create(root)) return fail("store.io", "root", true);
      if (!::realpath(root.c_str(), real)) return fail("store.io", "root", true);
    }
    // realpath also succeeds for a plain file, so the result must open as a directory as well.
    if (!fs::Dir::open(real)) return fail("store.io", "root", true);
    return std::string(real);
  });
  bool rootAnswered = true;
  if (resolved) {
    cfg.Root = *resolved;
  } else if (drive::notAnswering(resolved.error())) {
    std::fprintf(stderr, "imports: the drive of %s is not answering; its imports are read once it answers\n",
                 root.c_str());
    cfg.Root = root;
    rootAnswered = false;
  } else {
    return resolved.error();
  }


  std::unique_ptr<Manager> m(new Manager(std::move(cfg)));
  m->ctx_ = Context::background().withCancel();
  m->slotsFree_ = m->cfg_.Parallel;
  auto abort = [&](const dovira::Error& e) -> dovira::Error {
    m->ctx_.cancel();
    {
      std::lock_guard<std::mutex> lk(m->mu_);
      m->closed_ = true;
    }
    return e;
  };
  m->loadRefusals();
  Manager* self = m.get();
  if (m->cfg_.ReadLater) {
    // Set before the manager is returned, so that a call made right after Open waits for the jobs
    // instead of finding none.
    m->read_ = false;
    m->addTask([self] { self->notifyLoop(); });
    m->addTask([self, rootAnswered] {
      dovira::Error e;
      {
        Records records(*self);
        e = self->readAtStart(rootAnswered);
        if (e) {
          // As a start refused by it: nothing runs, nothing is written, every call says why.
          self->closed_ = true;
          self->ctx_.cancel();
        }
        self->read_ = true;
        self->readErr_ = e;
        // The error and the flag are set before the waiters wake, so whoever sees `read_` also
        // sees how the read ended.
        self->readCv_.notify_all();
      }
      // afterRead locks `mu_` itself, so the Records object is let go first.
      if (!e) self->afterRead();
    });
    return m;
  }
  if (dovira::Error e = m->readAtStart(rootAnswered)) return abort(e);
  m->addTask([self] { self->notifyLoop(); });
  m->afterRead();
  return m;
}

// Reads the jobs, then clears what earlier runs left behind. A drive that does not answer does not
// stop the start: with no answer from the root, reading is put off through `rootUnread_`, and
// clean-up that meets such a drive is passed over. Other errors of these steps, except in removing
// staging folders, refuse the start.
dovira::Error Manager::readAtStart(bool rootAnswered) {
  if (!rootAnswered) {
    rootUnread_ = true;
  } else {
    DV_RETURN_IF_ERROR(recover());
  }
  if (!cfg_.PreserveWork) {
    for (const auto& [id, w] : jobs_) {
      dovira::Error e = w->dismissed ? cleanupDismissed(*w) : cleanupASRWork(id, *w);
      // Leftover work files of a drive that does not answer wait for a later start.
      if (drive::notAnswering(e)) continue;
      if (e) return namingFolder(e, folderOf(id));
    }
  }
  if (dovira::Error e = retireRewriteCopies(); e && !drive::notAnswering(e)) return e;
  // New jobs wait for the read to end, so none of this manager's own staging folders can be in the
  // making while they are removed here.
  if (rootAnswered) removeStaging();
  noteRefusals();
  return {};
}

// Starts the slower checks of recovered jobs as tasks, so that callers need not wait for them. A
// second task follows if the root or some jobs could not be read.
void Manager::afterRead() {
  bool unread;
  {
    std::lock_guard<std::mutex> lk(mu_);
    unread = rootUnread_ || !unread_.empty();
  }
  Manager* self = this;
  addTask([self] {
    self->checkRecovered();
    self->retireRewriteCopiesLater();
    std::lock_guard<std::mutex> lk(self->mu_);
    self->recoveryChecked_ = true;
    self->doneCv_.notify_all();
  });
  if (unread) addTask([self] { self->catchUpLater(); });
}

// The caller holds the lock on `mu_` and still holds it on return. False means that the read
// failed and `readErr_` says why; the job table must then not be taken for complete.
bool Manager::lockRead(std::unique_lock<std::mutex>& lk) {
  if (!read_) {
    ++readWaiters_;
    readCv_.wait(lk, [&] { return read_; });
    --readWaiters_;
  }
  return !readErr_;
}

int Manager::TEST_readWaiters() {
  std::lock_guard<std::mutex> lk(mu_);
  return readWaiters_;
}

dovira::Error Manager::AwaitRead() {
  std::unique_lock<std::mutex> lk(mu_);
  lockRead(lk);
  return readErr_;
}

// Ends running jobs as interrupted, not as cancelled by the user, and returns once their threads
// are joined. It must not be called from one of those tasks, which would wait for itself.
void Manager::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_) {
      closed_ = true;
      ctx_.cancel();
    }
  }
  // Threads are joined without `taskMu_`, because a task that is ending may still call addTask,
  // which needs it; the reading task does so through afterRead. Another round picks up what was
  // added, until a round finds nothing.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::unique_lock<std::mutex> lk(taskMu_);
      taskCv_.wait(lk, [&] { return outstanding_ == 0; });
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) {
      if (t.t.joinable()) t.t.join();
    }
  }
  // The notifier closes the channel when it ends; a manager whose start-up failed never had one.
  events_->close();
}

void Manager::TEST_WaitRecoveryChecked() {
  std::unique_lock<std::mutex> lk(mu_);
  doneCv_.wait(lk, [&] { return recoveryChecked_; });
}

void Manager::addTask(std::function<void()> f) {
  std::lock_guard<std::mutex> lk(taskMu_);
  // Finished threads are joined here, or the list would grow with each job. The flag is set as a
  // thread's last act, so the join hardly waits, and a task that calls addTask never joins itself,
  // since its own flag is still false. Dropping an entry without the join would end the program,
  // as std::thread does when destroyed while joinable.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.t.join();
    return true;
  });
  auto flag = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([f = std::move(f), flag] {
                          f();
                          flag->store(true);
                        }),
                        flag});
}

std::string Manager::folderOf(const std::string& jobID) const { return joinPath(cfg_.Root, jobID); }

// ---- jobs ------------------------------------------------------------------------------------

Result<std::string> Manager::FromURL(const std::string& address, Options opts) {
  DV_RETURN_IF_ERROR(ValidateURL(address));
  return start(address, "", "", std::move(opts));
}

Result<std::string> Manager::FromFiles(const std::string& audioPath, const std::string& subtitlePath, Options opts) {
  // Paths must be absolute because the manifest keeps them for a retry, which may come after a
  // restart in another working directory. An empty subtitle path is allowed.
  if (audioPath.empty() || audioPath[0] != '/' || (!subtitlePath.empty() && subtitlePath[0] != '/')) {
    return fail("invalid.argument", "input_path");
  }
  return start("", audioPath, subtitlePath, std::move(opts));
}

Result<std::string> Manager::start(const std::string& address, const std::string& audioPath,
                                   const std::string& subtitlePath, Options opts) {
  // The defaults are filled in before the options are stored, so a retry uses the same values,
  // "auto" and 720, as the first run.
  if (opts.Decoder.empty()) opts.Decoder = "auto";
  if (opts.MaxHeight == 0) opts.MaxHeight = 720;
  if ((opts.Decoder != "auto" && opts.Decoder != "builtin" && opts.Decoder != "ffmpeg") || opts.MaxHeight <= 0) {
    return fail("invalid.argument", "options");
  }
  // The downloader only offers MP4 audio for the built-in decoders, which never plays natively:
  // such a job could only fail after fetching up to the whole audio cap.
  if (!address.empty() && opts.Decoder == "builtin") return fail("audio.unsupported_format", "ffmpeg_required");

  // Arguments are checked before this wait, so a bad option is reported even while the jobs are
  // still being read.
  DV_RETURN_IF_ERROR(AwaitRead());
  Records records(*this);
  DV_RETURN_IF_ERROR(records.error());
  if (closed_) return fail("invalid.argument", "closed");
  catchUp();
  std::string target = opts.SourceID;
  bool callerTarget = !target.empty();
  // An address that is in work or done is refused. If earlier attempts just failed or were
  // cancelled, the newest one lends its source: a job J2 for the address of failed job J1 gets its
  // own ID and folder but fills J1's source. File imports are not compared with each other.
  if (!address.empty() && target.empty()) {
    const work* latest = nullptr;
    for (const auto& [id, w] : jobs_) {
      if (w->m.Request.URL != address || hasReason(w->m.Job.Err, "duplicate_source")) continue;
      if (w->active || w->m.Job.State == state::Done) return fail("invalid.argument", "duplicate_source");
      latest = w.get();  // ids ascend, so the last one is the latest attempt
    }
    if (latest) target = latest->m.Job.SourceID;
  }
  if (!target.empty()) {
    // Two jobs must not write the same source at once, and a job whose publication is still
    // pending counts as writing.
    for (const auto& [id, w] : jobs_) {
      if (w->m.Job.SourceID == target && (w->active || w->pub.PublicationPending)) {
        return fail("invalid.argument", "duplicate_source");
      }
    }
    if (preparing_.count(target)) return fail("source.busy", "source_running");
  }
  DV_ASSIGN_OR_RETURN(std::string id, ingest::newID(*clock_));

  store::Source row;
  row.Kind = "local";
  row.Title = "local";
  row.Language = "en";
  row.TranscriptOrigin = "file";
  row.Status = "queued";
  row.ID = target.empty() ? id : target;
  row.CreatedAt = clock_->nowMs();
  if (!audioPath.empty()) row.Title = baseName(audioPath);
  if (!address.empty()) {
    row.Kind = "youtube";
    row.TranscriptOrigin = "auto";
  }
  // A new source takes the job's ID, so a different ID means a source used before, whose stored
  // row replaces the defaults above. A missing row is an error when the caller named the source.
  // When the ID came from an earlier attempt, the fresh row is used, but any other store error
  // still refuses.
  if (row.ID != id) {
    auto stored = cfg_.Store->GetSource(ctx_, row.ID);
    if (stored) {
      row = *stored;
    } else if (callerTarget || !is(stored.error(), store::ErrNotFound)) {
      return fail("invalid.argument", "source_missing");
    }
  }

  auto w = std::make_shared<work>();
  manifest& m = w->m;
  m.Version = 1;
  m.Job.ID = id;
  m.Job.SourceID = row.ID;
  m.Job.Stage = std::string(stage::Queued);
  m.Job.State = std::string(state::Running);
  m.Request.URL = address;
  m.Request.AudioPath = audioPath;
  m.Request.SubtitlePath = subtitlePath;
  m.Request.Options = opts;
  m.Assets = AssetTable{};
  m.Source = row;
  made_.insert(id);
  DV_RETURN_IF_ERROR(createJobFolder(m));
  // Older attempts are marked once the new folder exists, and the folder is removed if the marking
  // fails, so a refused start leaves neither a half-made job nor older jobs that cannot be
  // retried.
  if (dovira::Error e = markSuperseded(row.ID, nullptr)) {
    removeJobFolder(id);
    return e;
  }
  w->pub = m.Job;
  jobs_[id] = w;
  // Closed while the folder was made: the next start finds the job interrupted.
  if (closed_) return fail("invalid.argument", "closed");
  launch(w);
  return id;
}

void Manager::removeJobFolder(const std::string& id) {
  (void)onRoot(folderOf(id), [root = cfg_.Root, id]() -> dovira::Error {
    if (auto rootDir = fs::Dir::open(root)) (void)rootDir->removeAll(id);
    return {};
  });
}

dovira::Error Manager::createJobFolder(const manifest& m) {
  const std::string id = m.Job.ID;
  const std::string root = cfg_.Root;
  const std::string staging = stagingName(id);
  // The manifest becomes JSON here, before the call, and the lambda holds copies, so the write
  // does not depend on a job that may change meanwhile.
  return onRoot(folderOf(id), [id, root, staging, write = cfg_.write, doc = toJson(m)]() -> dovira::Error {
    auto rootDir = fs::Dir::open(root);
    if (!rootDir || rootDir->exists(id)) return fail("store.io", "job_directory", true);
    // The folder gets its name only once its manifest is in it: a crash in between leaves a
    // staging folder that the next start removes, not a job without a manifest.
    (void)rootDir->removeAll(staging);
    if (::mkdirat(rootDir->fd(), staging.c_str(), 0700) != 0) return fail("store.io", "job_directory", true);
    if (dovira::Error e = write(joinPath(joinPath(root, staging), "job.json"), doc)) {
      (void)rootDir->removeAll(staging);
      return sanitize(e);
    }
    if (rootDir->rename(staging, id)) {
      (void)rootDir->removeAll(staging);
      return fail("store.io", "job_directory", true);
    }
    (void)rootDir->sync();
    return {};
  });
}

// removeStaging recognises this exact form, so the two must change together.
std::string Manager::stagingName(const std::string& id) { return ".ingest-" + id + ".tmp"; }

void Manager::removeStaging() {
  (void)onRoot(cfg_.Root, [root = cfg_.Root]() -> dovira::Error {
    auto rootDir = fs::Dir::open(root);
    if (!rootDir) return {};
    auto names = rootDir->list();
    if (!names) return {};
    for (const auto& n : *names) {
      // IDs have 26 characters, so a staging name has 8 + 26 + 4 = 38: the ID starts at 8 and
      // ".tmp" at 34. A name that fits must also be a directory to be removed, and a leftover
      // temporary a regular file.
      if (n.size() == stagingName(std::string(26, '0')).size() && n.rfind(".ingest-", 0) == 0 &&
          validID(n.substr(8, 26)) && n.substr(34) == ".tmp") {
        auto st = rootDir->stat(n);
        if (st && S_ISDIR(st->st_mode)) (void)rootDir->removeAll(n);
      } else if (leftoverTemporary(n)) {
        auto st = rootDir->stat(n);
        if (st && S_ISREG(st->st_mode)) (void)rootDir->remove(n);
      }
    }
    return {};
  });
}

// Marks the unfinished jobs of a source so that canRetry refuses them; a retry of an old attempt
// would otherwise compete with the new one. It marks all of them or none: a job is listed before
// it is written, so the one whose write failed is unmarked too. `skip` exempts one job, and null
// exempts none.
dovira::Error Manager::markSuperseded(const std::string& sourceID, const work* skip) {
  std::vector<work*> marked;
  dovira::Error first;
  for (const auto& [id, w] : jobs_) {
    if (w.get() == skip || w->m.Job.SourceID != sourceID) continue;
    if (w->m.Superseded || w->m.Job.State == state::Done) continue;
    w->m.Superseded = true;
    marked.push_back(w.get());
    if (dovira::Error e = persist(*w)) {
      first = e;
      break;
    }
  }
  if (first) {
    for (work* w : marked) {
      w->m.Superseded = false;
      (void)persist(*w);
    }
  }
  return first;
}

dovira::Error Manager::persistManifest(const std::string& jobID, const manifest& m) {
  const std::string path = joinPath(folderOf(jobID), "job.json");
  return onRoot(path, [path, write = cfg_.write, doc = toJson(m)] { return write(path, doc); });
}

dovira::Error Manager::persist(const work& w) { return persistManifest(w.m.Job.ID, w.m); }

dovira::Error Manager::record(work& w) {
  // Progress reports go to `pub` alone. Within a stage the higher value is carried over, so 0.6
  // shown and 0 stored becomes 0.6 and the display does not jump back. On a change of stage the
  // names differ and the new 0 stands.
  if (w.pub.Stage == w.m.Job.Stage && w.pub.Progress > w.m.Job.Progress) w.m.Job.Progress = w.pub.Progress;
  // The disk comes first: if the write fails, callers keep seeing the last recorded state.
  DV_RETURN_IF_ERROR(persist(w));
  w.pub = w.m.Job;
  queueSnapshot(w);
  return {};
}

void Manager::queueSnapshot(work& w) {
  // The first snapshot of an ended run fixes the result for waiters and frees the job for a retry.
  // Waiters wake later, when run sets `done`.
  if (w.pub.State != state::Running && w.active) {
    w.active = false;
    w.comp->result = w.pub;
  }
  // A job has one entry here, so a newer snapshot replaces one not yet sent. The number goes on
  // the queued copy, not on `pub`.
  if (!w.dismissed) (pending_[w.pub.ID] = w.pub).Seq = ++seq_;
}

// Each run gets its own completion, so waiters of an earlier run keep their result and late
// reports from that run can be told apart. The context hangs below the manager's, so Close ends it
// as well.
void Manager::launch(const WorkPtr& w) {
  w->ctx = ctx_.withCancel();
  w->comp = std::make_shared<completion>();
  w->active = true;
  w->userCancelled = false;
  Context jobCtx = w->ctx;
  auto comp = w->comp;
  addTask([this, w, comp, jobCtx] { run(w, comp, jobCtx); });
}

// The body of a job's thread. Every way out passes through `end`, which returns the slot if one
// was taken and wakes the waiters.
void Manager::run(WorkPtr w, std::shared_ptr<completion> comp, Context jobCtx) {
  bool slot = false;
  auto end = [&] {
    if (slot) {
      std::lock_guard<std::mutex> lk(slotMu_);
      ++slotsFree_;
      slotCv_.notify_one();
    }
    if (cfg_.beforeComplete) cfg_.beforeComplete();
    std::lock_guard<std::mutex> lk(mu_);
    // The job became free for a retry when its end was recorded, so a new run may have begun by
    // now. Its completion differs, and its active flag must be left alone.
    if (w->comp == comp) {
      w->active = false;
      comp->result = w->pub;
    }
    comp->done = true;
    doneCv_.notify_all();
  };
  auto finishWith = [&](const dovira::Error& err) {
    {
      // The inner block lets Records go before `end` locks `mu_`.
      Records records(*this, cfg_.TEST_recordsWait);
      finish(*w, err, jobCtx);
    }
    end();
  };
  {
    std::unique_lock<std::mutex> lk(slotMu_);
    // A job cancelled while it queues ends here without a slot, and `slot` stays false so that
    // none is given back.
    if (!waitUntil(jobCtx, lk, slotCv_, [&] { return slotsFree_ > 0; })) {
      lk.unlock();
      return finishWith(jobCtx.err());
    }
    --slotsFree_;
    slot = true;
  }
  for (;;) {
    std::string st;
    {
      std::lock_guard<std::mutex> lk(mu_);
      st = w->m.Job.Stage;
    }
    if (jobCtx.done()) break;
    // The limit is counted anew for each stage, so a job as a whole may take longer than it.
    Context stageCtx = jobCtx.withTimeout(cfg_.StageTimeout);
    Result<std::string> next =
        cfg_.TEST_step ? cfg_.TEST_step(stageCtx, w->m.Job.ID, st) : step(stageCtx, w, st);
    bool handedOff;
    {
      std::lock_guard<std::mutex> lk(mu_);
      handedOff = w->m.Job.Retranscribing && w->m.Rewrite && w->m.Rewrite->Committed;
    }
    if (handedOff) {
      // The publication path owns the job from here.
      stageCtx.cancel();
      return end();
    }
    {
      dovira::Error err = next ? dovira::Error() : next.error();
      // The audio stage checks its own limit before its optional downloads, whose time does
      // not count against it.
      if (!err && st != stage::FetchingAudio) err = stageCtx.err();
      if (!err) {
        // The step names the stage it wants next, and the table must agree. From
        // fetching_transcript, "asr" counts as no_transcript and "segmenting" as success; "ready"
        // would fail as an invalid transition.
        std::string_view ev = event::Succeed;
        if (st == stage::Queued) ev = event::Begin;
        if (st == stage::FetchingTranscript && *next == stage::ASR) ev = event::NoTranscript;
        auto t = Transition(st, state::Running, ev, false);
        if (t.Err || t.Stage != *next) err = fail("invalid.argument", "transition");
      }
      stageCtx.cancel();
      if (err) return finishWith(err);
    }
    bool over = false;
    {
      Records records(*this, cfg_.TEST_recordsWait);
      // A cancel may have come after the step ended, so it is looked at once more before the new
      // stage is recorded.
      if (jobCtx.done()) break;
      const std::string nx = *next;
      w->m.Job.Stage = nx;
      w->m.Job.Progress = 0;
      if (nx == stage::ASR) w->m.Job.UsesASR = true;
      if (nx == stage::Ready) {
        w->m.Job.State = std::string(state::Done);
        w->m.Job.Progress = 1;
      }
      dovira::Error rerr = record(*w);
      // When the final record fails, the job goes back to segmenting, so that it is stored as
      // failed at a stage a retry can run again. After other stages the new one stays, as the work
      // before it is done.
      if (rerr && nx == stage::Ready) {
        w->m.Job.Stage = std::string(stage::Segmenting);
        w->m.Job.State = std::string(state::Running);
        w->m.Job.Progress = 0;
      }
      // Records is already held here, so finish is called directly and not through finishWith.
      if (rerr) finish(*w, rerr, jobCtx);
      over = rerr || nx == stage::Ready;
    }
    if (over) return end();
  }
  return finishWith(jobCtx.err());
}

// Gives a run its end state; the caller holds Records. A rewrite that is already committed is not
// turned into a failure but goes on to be published.
void Manager::finish(work& w, const dovira::Error& err, const Context& jobCtx) {
  if (w.m.Job.Retranscribing && w.m.Rewrite && w.m.Rewrite->Committed) {
    publishRewrite(w);
    return;
  }
  (void)onRoot(folderOf(w.m.Job.ID), [folder = folderOf(w.m.Job.ID)]() -> dovira::Error {
    cleanup(folder);
    return {};
  });
  Error e = err ? sanitizeValue(err) : Error("fetch.failed", "interrupted", true);
  std::string st(state::Failed);
  // The user's cancel wins over whatever error the step returned. A context that ended without it,
  // as when the manager closes, gives a retryable failure, so the job can be taken up again after
  // the next start.
  if (jobCtx.done() && w.userCancelled) {
    st = state::Cancelled;
    e = Error("fetch.cancelled", "cancelled", true);
  } else if (jobCtx.done()) {
    e = Error("fetch.failed", "interrupted", true);
  }
  w.m.Job.State = st;
  w.m.Job.Err = e;
  if (!w.m.Job.Retranscribing) {
    w.m.Source.Status = st;
    // The background context is used because the job's own may already be cancelled at this point.
    auto row = cfg_.Store->GetSource(Context::background(), w.m.Job.SourceID);
    if (row) {
      if (cfg_.Store->PutSource(Context::background(), w.m.Source)) {
        w.m.Job.Warnings.push_back(Warning{"status", Error("store.io", "status_write", true)});
      }
    }
  }
  // A retranscription that ends early still has a rewrite to settle. The pending flag blocks
  // retries of it and makes the notifier try again at later ticks.
  if (w.m.Job.Retranscribing && w.m.Rewrite) {
    w.m.Job.PublicationPending = true;
    w.pub = w.m.Job;
    publishRewrite(w);
    return;
  }
  // If even this record fails, the end is shown all the same; otherwise waiters would be handed a
  // snapshot that still says running.
  if (record(w)) {
    w.pub = w.m.Job;
    queueSnapshot(w);
  }
}

void Manager::progress(const WorkPtr& w, double fraction) {
  // NaN would pass through the clamp, and infinity says nothing about progress, so both are
  // dropped.
  if (!std::isfinite(fraction)) return;
  fraction = std::clamp(fraction, 0.0, 1.0);
  std::lock_guard<std::mutex> lk(mu_);
  if (w->pub.State != state::Running) return;
  // Progress does not go down within a stage, whatever order the reports arrive in.
  if (fraction > w->pub.Progress) w->pub.Progress = fraction;
  queueSnapshot(*w);
}

void Manager::asrProgress(const WorkPtr& w, const std::shared_ptr<completion>& comp, double fraction) {
  if (!std::isfinite(fraction)) return;
  fraction = std::clamp(fraction, 0.0, 1.0);
  std::lock_guard<std::mutex> lk(mu_);
  // A report may come late from an earlier run or after recognition has ended. Comparing the
  // completion keeps it out of a newer run of the same job.
  if (w->comp != comp || w->pub.Stage != stage::ASR || w->pub.State != state::Running) return;
  if (fraction > w->pub.Progress) w->pub.Progress = fraction;
  if (!w->dismissed) (pending_[w->pub.ID] = w->pub).Seq = ++seq_;
}

void Manager::notifyLoop() {
  if (cfg_.TEST_manualNotify) {
    ctx_.wait();
  } else {
    while (!ctx_.waitFor(kNotifyInterval)) notifyTick();
  }
  // Closing here wakes receivers blocked in Next once the manager's context has ended.
  events_->close();
}

void Manager::TEST_NotifyTick() { notifyTick(); }

void Manager::TEST_Progress(const std::string& jobID, double fraction) {
  WorkPtr w;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = jobs_.find(jobID);
    if (it == jobs_.end()) return;
    w = it->second;
  }
  progress(w, fraction);
}

void Manager::notifyTick() {
  bool publish = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, w] : jobs_) publish = publish || w->pub.PublicationPending;
  }
  if (publish) {
    // A publication is tried again at a later tick rather than hold up the news meanwhile.
    Records records(*this, std::chrono::milliseconds(0));
    // With no time to wait, Records may come back without ownership, and the publication is then
    // left for another tick.
    if (records.owns()) {
      for (auto& [id, w] : jobs_) {
        if (w->pub.PublicationPending) publishRewrite(*w);
      }
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (pending_.empty()) return;
  // The job after the one last sent is next, wrapping round at the end, so a busy job cannot crowd
  // out the others. With a and c waiting and a sent last, c goes out now and a at the tick after.
  auto it = pending_.upper_bound(lastNotified_);
  if (it == pending_.end()) it = pending_.begin();
  lastNotified_ = it->first;
  Job j = std::move(it->second);
  pending_.erase(it);
  events_->offer(std::move(j));
}

dovira::Error Manager::Cancel(const std::string& jobID) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!lockRead(lk)) return readErr_;
  auto it = jobs_.find(jobID);
  if (it == jobs_.end() || !it->second->active ||
      (it->second->m.Job.Retranscribing && it->second->pub.State != state::Running)) {
    return fail("invalid.argument", "not_running");
  }
  // This only asks the job to stop; its thread records the end later, which Wait shows. The flag
  // is set before the context ends, so that finish sees the user's wish and not a mere
  // interruption.
  it->second->userCancelled = true;
  it->second->ctx.cancel();
  return {};
}

// Refuses jobs that are running, dismissed, replaced by a newer attempt or still publishing. A
// cancelled job may always resume otherwise, a failed one if its error is retryable.
bool Manager::canRetry(const work& w) const {
  if (w.dismissed || w.active || w.m.Superseded || w.m.Job.PublicationPending || w.pub.PublicationPending) {
    return false;
  }
  if (w.m.Job.State == state::Cancelled) return true;
  if (w.m.Job.State != state::Failed || !w.m.Job.Err) return false;
  if (w.m.Job.Err->Retryable) return true;
  const std::string& c = w.m.Job.Err->Code;
  // These errors are not marked retryable, but at the asr stage a model or tool put in place since
  // then can let the same work succeed.
  return w.m.TypedASRFailure && w.m.Job.Stage == stage::ASR &&
         (c == "asr.model_missing" || c == "asr.model_corrupt" || c == "asr.version_unsupported" ||
          c == "toolchain.missing");
}

bool Manager::CanRetry(const Job& snap) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!lockRead(lk) || closed_) return false;
  auto it = jobs_.find(snap.ID);
  if (it == jobs_.end()) return false;
  const work& w = *it->second;
  // A snapshot that no longer matches the job's stage and state gets false, so a stale view does
  // not offer a retry.
  return snap.State == w.pub.State && snap.Stage == w.pub.Stage && canRetry(w);
}

dovira::Error Manager::Retry(const std::string& jobID) {
  DV_RETURN_IF_ERROR(AwaitRead());
  Records records(*this);
  DV_RETURN_IF_ERROR(records.error());
  if (!closed_) catchUp();
  auto it = jobs_.find(jobID);
  if (closed_ || it == jobs_.end() || !canRetry(*it->second)) return fail("invalid.argument", "not_retryable");
  WorkPtr w = it->second;
  if (preparing_.count(w->m.Job.SourceID)) return fail("source.busy", "source_running");
  for (const auto& [id, other] : jobs_) {
    if (other != w && other->m.Job.SourceID == w->m.Job.SourceID && (other->active || other->pub.PublicationPending)) {
      return fail("invalid.argument", "duplicate_source");
    }
  }
  // Kept to undo the change in memory if the write fails or the manager closes during it.
  manifest saved = w->m;
  w->m.Job.State = std::string(state::Running);
  w->m.Job.Err.reset();
  // The resumed stage rewrites these files; keeping their old digests would make a crash
  // during the rerun look like files changed behind the job's back.
  if (w->m.Assets) {
    for (const auto& role : rolesWrittenBy(w->m.Job.Stage)) w->m.Assets->erase(role);
  }
  if (dovira::Error e = persist(*w)) {
    w->m = std::move(saved);
    return e;
  }
  // Close can come during the write. No thread is launched then, though the manifest on disk
  // already says running.
  if (closed_) {
    w->m = std::move(saved);
    return fail("invalid.argument", "not_retryable");
  }
  w->pub = w->m.Job;
  launch(w);
  return {};
}

Result<Job> Manager::Wait(const Context& ctx, const std::string& jobID) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!waitUntil(ctx, lk, readCv_, [&] { return read_; })) return fail("fetch.cancelled", "wait", true);
  if (readErr_) return readErr_;
  auto it = jobs_.find(jobID);
  if (it == jobs_.end()) return fail("invalid.argument", "job_missing");
  // The run current at this moment is the one waited for; a retry later does not change the
  // result. If the caller's context ends first, only the waiting stops, not the job.
  auto comp = it->second->comp;
  if (!waitUntil(ctx, lk, doneCv_, [&] { return comp->done; })) return fail("fetch.cancelled", "wait", true);
  return comp->result;
}

std::vector<Job> Manager::Jobs() {
  std::unique_lock<std::mutex> lk(mu_);
  std::vector<Job> out;
  // Never a list of the folders read so far: a job missing from it is one the page drops.
  if (!lockRead(lk)) return out;
  for (const auto& [id, w] : jobs_) {
    if (!w->dismissed) out.push_back(w->pub);
    // Numbered when read: a snapshot queued before this read, and sent after it, is older.
    if (!w->dismissed) out.back().Seq = ++seq_;
  }
  return out;
}

bool Manager::Visible(const std::string& jobID) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!lockRead(lk)) return false;
  auto it = jobs_.find(jobID);
  return it != jobs_.end() && !it->second->dismissed;
}

std::optional<json::Value> Manager::Record(const std::string& jobID) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!lockRead(lk)) return std::nullopt;
  auto it = jobs_.find(jobID);
  if (it == jobs_.end()) return std::nullopt;
  // Unlike Visible and Jobs, this also answers for a dismissed job.
  return toJson(it->second->m);
}

std::optional<manifest> Manager::TEST_Manifest(const std::string& jobID) {
  std::unique_lock<std::mutex> lk(mu_);
  lockRead(lk);
  auto it = jobs_.find(jobID);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->m;
}

}  // namespace dovira::ingest
