// The import job manager: owns every import job of the process, runs each job's stages on a
// task of its own (at most `Parallel` at once), records every change in the job's "job.json"
// and the final status in the source row, announces job snapshots (at most one per 250 ms),
// and offers cancel, retry, wait, listing, dismissal, retranscription, release and video
// removal. `Open` recovers the jobs left on disk (or, with `Config::ReadLater`, a task of its own
// does, right after); nothing restarts by itself.
//
// Threads: every public method may be called from any thread. Callers that hold the runtime's
// domain mutex take the manager's own mutex inside it, never the other way round. `Close` must
// not be called from a job task or a progress callback.
//
// The import root may lie on a drive that stops answering. Every look at it and every write of
// its records (job folders, job.json, journals) is a bounded call of the drive, made by one
// operation at a time under the records lock and without the manager's mutex: the job list,
// progress, cancellation and waits never wait for the drive. An operation that cannot have the
// records lock within the drive's bound, or whose call did not answer, is refused with the drive's
// error naming the file; while a call of the root is left behind, later ones are refused at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <atomic>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/drive.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "ingest/folder.h"
#include "ingest/interfaces.h"
#include "ingest/job.h"
#include "ingest/manifest.h"

namespace dovira::ingest {

using WriteFunc = std::function<dovira::Error(const std::string& path, const json::Value& value)>;
using InspectFunc =
    std::function<Result<artifact>(const Context& ctx, const std::string& folder, const std::string& name, int64_t limit)>;
using StepFunc = std::function<Result<std::string>(const Context& ctx, const std::string& jobID, const std::string& stage)>;

struct Config {
  std::string Root;                                // the import root; made absolute, created, links resolved
  std::shared_ptr<Repository> Store;               // required
  std::shared_ptr<ingest::Fetcher> Fetcher;        // required (the program's: `YtDlpFetcher`)
  std::shared_ptr<AudioProcessor> Processor;       // required (the program's: `Media`)
  std::shared_ptr<ingest::Transcriber> Transcriber;  // null: stage "asr" fails
  int Parallel = 0;                                // 0: 2; at most 32
  int64_t MaxAudioBytes = 0;                       // 0: 1 GiB
  int64_t MaxSubtitleBytes = 0;                    // 0: 8 MiB
  int64_t MaxMediaBytes = 0;                       // 0: 2 GiB
  std::chrono::milliseconds StageTimeout{0};       // 0: 30 minutes
  WriteFunc write;                                 // null: `atomicJSON`
  // Where release and video removal keep their journals: a folder of the local disk (the data
  // folder), so that what decides them never waits for, nor lands late on, the import root's
  // drive. Empty: the import root.
  std::string Decisions;
  InspectFunc inspectCachedAudio;                  // null: `inspect`
  bool PreserveWork = false;                       // keep leftover work files
  std::function<void()> beforeComplete;            // called at the very end of each job task
  const Clock* clock = nullptr;                    // null: the system clock
  // A folder on the local disk (the data folder, beside the database) that keeps, for each job whose
  // records a refused change may have reached late, what the user was told; the next start and
  // the catch-up after the drive answers again make the records say it. Empty: kept in memory only.
  std::string Local;
  // The job folders are read after `Open` returns, on a task of their own, so that a library of
  // many imports opens at once. Every call that answers from the jobs waits for that reading, which
  // is bounded as each look at the drive is; after a reading that found a folder refusing the start,
  // each answers with that refusal (see `AwaitRead`). False: `Open` reads them itself.
  bool ReadLater = false;

  // Test seams: a scripted stage function in place of the pipeline, and notifier ticks driven
  // by `TEST_NotifyTick` instead of the 250 ms ticker.
  StepFunc TEST_step;
  bool TEST_manualNotify = false;
  // How long a job's own bookkeeping waits for the records lock (null: the drive's bound).
  std::optional<std::chrono::milliseconds> TEST_recordsWait;
  // Called in the drive's call that reads a job folder of the start, before it is read.
  std::function<void(const std::string& name)> TEST_beforeRead;
};

// The receive side of the manager's announcements. A receiver that lags gets each job's newest
// snapshot rather than every step of its progress, but never loses a job to another job's news,
// nor an end (done, failed, cancelled) to a later snapshot: the page reads its lists again only
// when it hears that a job ended. `Next` gives nullopt once closed (after the last snapshot) or
// when ctx ends.
class EventChannel {
 public:
  std::optional<Job> Next(const Context& ctx);
  std::optional<Job> TryNext();

 private:
  friend class Manager;
  void offer(Job j);
  void close();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> unread_;
  bool closed_ = false;
};

// Checks a web address an import may fetch: "invalid.argument"/"url" when refused.
dovira::Error ValidateURL(const std::string& address);

// Reads a job folder's dismissal record: false when there is none, "store.io"/"dismiss_record"
// when it is not a valid record of this job.
Result<bool> readDismissal(const std::string& folder, const std::string& jobID);
// Reads a job folder's "job.json" (a regular file of at most 4 MiB); "store.io"/"manifest_corrupt".
Result<manifest> readManifest(const std::string& folder);
// The same, of a folder already opened.
Result<bool> readDismissalIn(const fs::Dir& dir, const std::string& jobID);
Result<manifest> readManifestIn(const fs::Dir& dir);
// A folder of a job's speech-recognition work ("asr-work-..."), left behind by a run that ended.
bool workFolderName(std::string_view name);

// The job folder's record of its files at their last good check: each file's artifact and the
// identity it had then. A file whose identity still matches need not be read again to be trusted.
inline constexpr const char* kCheckedFile = ".checked.json";
struct checkedFile {
  artifact File;
  fileIdentity Identity;
};
using CheckedTable = std::map<std::string, checkedFile>;  // by file name
// Empty when there is none or it cannot be read: every file is then read again.
CheckedTable readChecked(const std::string& folder);
dovira::Error writeChecked(const std::string& folder, const CheckedTable& table);

// The error with the job folder it concerns named in its text (the coded error still matches),
// so that a user whose start-up fails knows which folder to move away.
dovira::Error namingFolder(const dovira::Error& e, const std::string& folder);

// A segment id from the segment's content (26 characters, the job-id alphabet).
std::string segmentID(const std::string& key, const transcript::Segment& seg);

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> Open(Config cfg);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Cancels every job and waits for all tasks; a running job ends failed "interrupted".
  void Close();
  std::shared_ptr<EventChannel> Events() const { return events_; }

  Result<std::string> FromURL(const std::string& address, Options opts);
  Result<std::string> FromFiles(const std::string& audioPath, const std::string& subtitlePath, Options opts);
  dovira::Error Cancel(const std::string& jobID);
  dovira::Error Retry(const std::string& jobID);
  bool CanRetry(const Job& snapshot);
  Result<Job> Wait(const Context& ctx, const std::string& jobID);
  std::vector<Job> Jobs();

  bool Visible(const std::string& jobID);
  // A job's record as it stands (its job.json's document), read from memory.
  std::optional<json::Value> Record(const std::string& jobID);
  dovira::Error Dismiss(const std::string& jobID);

  Result<std::string> Retranscribe(const Context& ctx, const std::string& sourceID, Options opts);

  // `beforeRemoving` runs once every folder was looked at and before the first removal, without
  // the manager's mutex: an error it returns refuses the release, nothing changed.
  dovira::Error Release(const Context& ctx, const std::string& sourceID,
                        const std::function<dovira::Error()>& beforeRemoving = nullptr);
  // Refused ("store.io") with nothing changed, or decided: the source row loses its video first,
  // and what the drive then does not do answers "store.io"/"video_unfinished" and is finished by
  // `ResumeVideoRemoval` at a later start.
  dovira::Error RemoveVideo(const Context& ctx, const std::string& sourceID);
  // At a start: finishes a removal that was decided, and withdraws one that only an import-root
  // journal names (an earlier version's, or one written late) while the row still names its video.
  dovira::Error ResumeVideoRemoval(const Context& ctx, const std::string& sourceID);
  dovira::Error safeVideoPath(const std::string& path) const;

  const std::string& root() const { return cfg_.Root; }

  // Waits until the job folders of the start have been read: the error that would have refused an
  // `Open` reading them itself (a folder whose records are not its job's), or none.
  dovira::Error AwaitRead();

  // Test seams.
  void TEST_NotifyTick();
  // How many calls wait for the job folders of the start to be read.
  int TEST_readWaiters();
  // Reports download progress for a job as a fetcher would.
  void TEST_Progress(const std::string& jobID, double fraction);
  // A copy of a job's stored manifest.
  std::optional<manifest> TEST_Manifest(const std::string& jobID);
  // Waits until the files of the jobs found at the start have been checked.
  void TEST_WaitRecoveryChecked();

 private:
  struct completion {
    bool done = false;
    Job result;
  };
  struct work {
    Job pub;
    std::string publicExternalID;
    manifest m;
    Context ctx = Context::background();
    std::shared_ptr<completion> comp = std::make_shared<completion>();
    bool active = false;
    bool userCancelled = false;
    bool recoveredManifest = false;
    bool dismissed = false;
    // Its files are still to be checked after the start (recovery.cpp).
    bool checkPending = false;
    // The look at its folder that recovered it saw no work folders: nothing to clean up.
    bool noWorkFolders = false;
  };
  using WorkPtr = std::shared_ptr<work>;

  explicit Manager(Config cfg);

  // Job life (manager.cpp).
  Result<std::string> start(const std::string& address, const std::string& audioPath,
                            const std::string& subtitlePath, Options opts);
  dovira::Error createJobFolder(const manifest& m);
  static std::string stagingName(const std::string& id);
  void removeStaging();
  void removeJobFolder(const std::string& id);
  dovira::Error markSuperseded(const std::string& sourceID, const work* skip);
  dovira::Error persist(const work& w);
  dovira::Error persistManifest(const std::string& jobID, const manifest& m);
  dovira::Error record(work& w);
  void queueSnapshot(work& w);
  void launch(const WorkPtr& w);
  void run(WorkPtr w, std::shared_ptr<completion> comp, Context jobCtx);
  void finish(work& w, const dovira::Error& err, const Context& jobCtx);
  void progress(const WorkPtr& w, double fraction);
  void asrProgress(const WorkPtr& w, const std::shared_ptr<completion>& comp, double fraction);
  bool canRetry(const work& w) const;
  void notifyLoop();
  void notifyTick();
  std::string folderOf(const std::string& jobID) const;
  void addTask(std::function<void()> f);

  // Stages (pipeline.cpp).
  Result<std::string> step(const Context& ctx, const WorkPtr& w, const std::string& stage);
  Result<std::string> stepProbing(const Context& ctx, const WorkPtr& w);
  Result<std::string> stepFetchingAudio(const Context& ctx, const WorkPtr& w);
  Result<std::string> stepFetchingTranscript(const Context& ctx, const WorkPtr& w);
  Result<std::string> stepASR(const Context& ctx, const WorkPtr& w);
  Result<std::string> stepSegmenting(const Context& ctx, const WorkPtr& w);
  dovira::Error asset(const Context& ctx, const WorkPtr& w, const std::string& role, const std::string& name,
                      int64_t limit);
  int64_t limitFor(const std::string& name) const;
  Result<std::vector<store::Source>> allSources(const Context& ctx);
  static bool hasDuplicateReason(const manifest& m);

  // Recovery (recovery.cpp).
  // What `Open` reads of the root: the job folders, their leftovers and the root's staging folders.
  dovira::Error readAtStart(bool rootAnswered);
  // The start's check of the jobs' files, and the catch-up of what did not answer.
  void afterRead();
  // The manager's mutex, once the job folders of the start have been read; false when their reading
  // refused the start (`readErr_` says why).
  bool lockRead(std::unique_lock<std::mutex>& lk);
  dovira::Error recover();
  dovira::Error failRecoveredSource(manifest& m);
  enum class filesState { Same, Changed, Unreadable };
  // `missing` names a file (or the folder) that is gone, when that is why they changed.
  filesState checkFiles(const Context& ctx, const std::string& folder, const AssetTable& assets,
                        std::string* missing = nullptr);
  filesState checkRecoveredFiles(const Context& ctx, const manifest& m, Error& why);
  void checkRecovered();
  void settleChecked(const std::string& jobID, const manifest& seen, filesState found, const Error& why);

  // Dismissal (dismiss.cpp).
  dovira::Error cleanupDismissed(const work& w);
  dovira::Error cleanupASRWork(const std::string& jobID, const work& w);

  // Retranscription (rewrite.cpp).
  Result<cachedAudioReference> audioReference(const store::Source& row);
  // With `mayRead` false a reference that only a read of the audio could confirm fails as
  // "cached_audio_unchecked" instead of reading it.
  dovira::Error verifyAudioReference(const Context& ctx, const std::optional<cachedAudioReference>& ref,
                                     const store::Source& row, bool trustChecked = false, bool mayRead = true);
  std::string audioInput(const work& w) const;
  Result<std::string> commitRewrite(const Context& ctx, const WorkPtr& w, const std::vector<store::Segment>& rows);
  bool publishRewrite(work& w);
  void rewritePending(work& w);
  dovira::Error recoverRewrite(work& w);
  // At the start, without reading media: what only a read could confirm waits for
  // `retireRewriteCopiesLater`, which the start's background check runs.
  dovira::Error retireRewriteCopies();
  void retireRewriteCopiesLater();
  dovira::Error removeRewriteCopy(const std::string& folder);

  // Records (records.h, records.cpp). A `Records` holds the records lock and the manager's mutex; the
  // drive's calls made through `onRoot` by its holder let the mutex go while they wait.
  class Records;
  dovira::Error onRoot(const std::string& path, std::function<dovira::Error()> fn);
  // The job a record path of the root belongs to ("" for the root's own records).
  std::string jobOfPath(const std::string& path) const;

  // Refused changes (refusals.cpp), all with the manager's mutex. A job whose record call was left
  // behind may find on the drive, later, a change the user was told was refused: what the user was
  // told is kept on the local disk until the drive has been made to say it again.
  void loadRefusals();
  // Keeps on the local disk what the user was told of each job a left-behind call concerns.
  void noteRefusals();
  // Makes the drive say what the user was told of the job (undoing whatever of a refused change
  // landed late, and removing leftover temporaries), then forgets it.
  dovira::Error applyRefusal(const std::string& jobID);
  // At a catch-up: applies every refusal once no call of this manager is left behind.
  void settleRefusals();
  bool callsLeftBehind();
  // Reads again the job folders that did not answer at the start (recovery.cpp), with a Records.
  void catchUp();
  // The folder a call of `path` that hangs stands for; and the one still hung over `path`, if any.
  std::string hungScope(const std::string& path) const;
  std::optional<std::string> hungOver(const std::string& path);
  // Reads what did not answer at the start once its drive answers, with no call waiting for it.
  void catchUpLater();
  dovira::Error recoverFolder(const std::string& name, bool atStart);
  // What a look at a job folder found, and the table brought up to date with it.
  struct folderRead;
  // The look at one job folder, run as (part of) a call of the drive.
  static dovira::Error readFolder(const fs::Dir& root, const std::string& folder, const std::string& name,
                                  folderRead& slot);
  dovira::Error settleFolder(const std::string& name, const dovira::Error& e, folderRead& slot, bool atStart);
  // The start's look at `count` job folders from `names[at]`, begun as one call of the drive; and
  // the table brought up to date with what it found: how many of them it settled (fewer when one
  // hung: that one is left to be read once it answers).
  struct folderLook;
  std::shared_ptr<folderLook> lookAtFolders(const std::vector<std::string>& names, size_t at, size_t count);
  Result<size_t> settleFolders(folderLook& look);

  // Release (release.cpp).
  dovira::Error canonicalRoot();
  bool sourceBusy(const std::string& sourceID) const;
  dovira::Error removeVideo(const Context& ctx, const std::string& sourceID, bool resuming);

  Config cfg_;
  const Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable doneCv_;  // a completion finished (with mu_)
  std::map<std::string, WorkPtr> jobs_;
  std::set<std::string> preparing_;
  Context ctx_ = Context::background();
  std::map<std::string, Job> pending_;
  uint64_t seq_ = 0;  // the last Job::Seq handed out; guarded by mu_
  std::string lastNotified_;
  bool closed_ = false;
  std::vector<std::string> retireLater_;  // older rewrite jobs whose copy waits for a read (with mu_)
  bool recoveryChecked_ = false;  // the start's check of the jobs' files has ended (with mu_)
  bool read_ = true;              // the job folders of the start have been read (with mu_)
  dovira::Error readErr_;         // what refused their reading (with mu_)
  std::condition_variable readCv_;  // read_ turned true (with mu_)
  int readWaiters_ = 0;             // calls waiting for that (with mu_)
  std::timed_mutex recordsMu_;
  std::string recordsPath_;                              // what the holder waits for (with mu_)
  // Calls left behind, by the folder each stands for: a job folder, or the root for the root's
  // own records; each flag turns true once its call returns (with mu_).
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> hung_;
  bool rootUnread_ = false;            // the root did not answer its listing at the start (with mu_)
  std::set<std::string> unread_;       // job folders that did not answer at the start (with mu_)
  struct refusal {
    bool present = false;                // the job exists (a refused import does not)
    std::optional<json::Value> record;   // its job.json as told; null: as the drive has it
    bool dismissed = false;
    std::string written;                 // the local record as last written
  };
  std::map<std::string, refusal> refused_;  // (with mu_)
  std::set<std::string> unsure_;            // jobs a left-behind call concerns (with mu_)
  std::set<std::string> made_;              // jobs this run made or tried to make (with mu_)
  std::vector<std::shared_ptr<std::atomic<bool>>> behind_;  // answered flags of left-behind calls (with mu_)
  std::shared_ptr<EventChannel> events_ = std::make_shared<EventChannel>();

  // Running slots.
  std::mutex slotMu_;
  std::condition_variable slotCv_;
  int slotsFree_ = 0;

  // Tasks: the notifier, one per job run, and reservations of retranscriptions.
  std::mutex taskMu_;
  std::condition_variable taskCv_;
  int outstanding_ = 0;
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Task> tasks_;
  bool closeDone_ = false;
};

}  // namespace dovira::ingest
