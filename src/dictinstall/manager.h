// The dictionary manager: owns "data-packages" in the data directory (lock file, staging,
// installed, trash and owners areas), runs install and uninstall jobs on one worker task,
// recovers from crashes at start, and keeps the loaded, verified versions that lookups lease.
//
// Every failure it reports is a datapack "dict." code (datapack::CodeError). One manager per
// process and data directory; a second one (in this process or another) gets "dict.busy".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/result.h"
#include "datapack/archive.h"
#include "dictinstall/classify.h"
#include "dictinstall/version.h"
#include "store/db.h"
#include "store/dictionaries.h"

namespace dovira::dictinstall {

// Why `Select` refused a chosen file. It keeps the data-pack code of its kind as its text and
// matches it (is/as), so callers that know only the codes see no difference; `MessageKey` names
// the catalog text that tells the user what is wrong with the file.
class ChosenFileError final : public ErrorNode {
 public:
  ChosenFileError(Error code, std::string messageKey, std::vector<std::pair<std::string, std::string>> args = {})
      : MessageKey(std::move(messageKey)), Args(std::move(args)), code_(std::move(code)) {}
  std::string text() const override { return code_.text(); }
  std::vector<Error> unwrap() const override { return {code_}; }
  std::string MessageKey;
  std::vector<std::pair<std::string, std::string>> Args;  // the message's named texts

 private:
  Error code_;
};
inline const Error ErrChosenMissing = makeError<ChosenFileError>(datapack::ErrIO, "dictFileMissing");
inline const Error ErrChosenNotPlain = makeError<ChosenFileError>(datapack::ErrPath, "dictFileNotPlain");
inline const Error ErrChosenUnreadable = makeError<ChosenFileError>(datapack::ErrPath, "dictFileUnreadable");
inline const Error ErrChosenLinked = makeError<ChosenFileError>(datapack::ErrPath, "dictFileLinked");
inline const Error ErrChosenChanged = makeError<ChosenFileError>(datapack::ErrPath, "dictFileChanged");
inline const Error ErrChosenSameName = makeError<ChosenFileError>(datapack::ErrPath, "dictFileSameName");
// A StarDict file that choosing the ".ifo" alone needs is not beside it: "file" names it,
// "folder" the folder it was looked for in.
Error chosenCompanionMissing(const std::string& file, const std::string& folder);

// What `Select` returns for the page to confirm.
struct SelectedFile {
  std::string Name;  // displayName
  int64_t SizeBytes = 0;
};
struct Selection {
  std::string Token;  // 32 lower-case hex digits
  std::vector<SelectedFile> Files;
  int64_t ExpiresAt = 0;  // Unix ms
};

// One registered dictionary; `Manifest` is that of the loaded active version (empty when none).
struct Installed {
  store::DictionaryRegistration Registration;
  std::optional<datapack::Manifest> Manifest;
};

// A counting admission gate (lookups: 20 tickets, 4 slots).
class Gate {
 public:
  explicit Gate(int capacity) : free_(capacity) {}
  bool tryAcquire();
  // Waits for a place or for the context; false when the context ended first.
  bool acquire(const Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

class Manager {
 public:
  // Opens the area under `dataDir`, takes the lock, recovers and starts the worker. `db` must
  // outlive the manager; `clock` may be null (system clock). "dict.invalid" for a missing store
  // or an empty directory.
  static Result<std::unique_ptr<Manager>> Open(const Context& ctx, const std::string& dataDir, store::Store* db,
                                               const std::string& appVersion,
                                               std::vector<datapack::TrustedKey> trust, const Clock* clock);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs once; every later call returns the first result.
  Error Close();

  // ---- selection and import jobs ----
  // No selection (and no error) for an empty list.
  Result<std::optional<Selection>> Select(const Context& ctx, const std::vector<std::string>& paths);
  // Starts an import of a live selection; the hint is "", "dovira-data", "ecdict-csv", "mdx" or
  // "stardict". Returns the job id.
  Result<std::string> Begin(const Context& ctx, const std::string& selectionToken, const std::string& hint);
  Result<store::DictionaryJob> Status(const Context& ctx, const std::string& jobID);
  Error Cancel(const Context& ctx, const std::string& jobID);

  // ---- registry ----
  Result<std::string> Uninstall(const Context& ctx, const std::string& dictionaryID);
  Result<std::vector<Installed>> List(const Context& ctx);
  Error Enable(const Context& ctx, const std::string& dictionaryID, bool enabled);
  Error SetOrder(const Context& ctx, const std::vector<std::string>& dictionaryIDs);

  // ---- for lookups (same component) ----
  // Done once the manager closes.
  const Context& context() const { return ctx_; }
  store::Store& db() { return *db_; }
  const std::shared_ptr<const fs::Dir>& files() const { return files_; }
  int64_t nowMs() const { return clock_->nowMs(); }
  // Under `mu`: the version of `installID` when loaded and not retired, with one more lease.
  std::shared_ptr<version> leaseLocked(const std::string& installID);
  // Under `mu`: an uninstall of the dictionary is queued or running.
  bool uninstallingLocked(const std::string& dictionaryID) const { return uninstalling_.count(dictionaryID) != 0; }
  // Takes `mu`: one lease less on each; a retired version left unleased is closed.
  void release(const std::vector<std::shared_ptr<version>>& leased);
  // Counts a lookup in progress, which Close waits for; false when the manager is closed.
  bool enterReader();
  void exitReader();

  std::mutex mu;
  Gate tickets{20};
  Gate slots{4};

  // ---- internal (the component's own parts) ----
  struct task {
    std::string id;
    std::string format;
    std::vector<chosenFile> files;
  };
  struct selection {
    std::vector<chosenFile> files;
    int64_t expires = 0;
  };
  struct prepared {
    datapack::Verified verified;
    store::DictionaryInstall install;
    datapack::Manifest manifest;
  };

  // Test seams.
  // The deadline of one job (600 s by default).
  void TEST_setJobTimeout(std::chrono::milliseconds d) {
    std::lock_guard g(mu);
    jobTimeout_ = d;
  }
  // Called by the worker right before a task runs (the job id), so tests can hold it there.
  void TEST_setBeforeJob(std::function<void(const std::string&)> f) {
    std::lock_guard g(mu);
    beforeJob_ = std::move(f);
  }

 private:
  Manager() = default;

  // ownership and files (manager_files.cpp)
  Result<fs::Dir> makeOwned(const std::string& area, const std::string& id);
  Result<bool> ownerReceipt(const std::string& area, const std::string& id);
  Error recordOwner(const std::string& area, const std::string& id);
  Error dropOwner(const std::string& area, const std::string& id);
  Error publish(const Context& ctx, const std::string& id);
  Error remove(const std::string& area, const std::string& id);

  // jobs (jobs.cpp)
  void expireSelectionsLocked();
  void signal();
  void work();
  void importOne(const Context& jobCtx, store::DictionaryJob job, const task& t);
  void finish(store::DictionaryJob& job, const std::string& state, const Error& err, bool cleanupNeeded);
  Error stage(store::DictionaryJob& job, const std::string& stage, const std::string& unit, int64_t completed,
              std::optional<int64_t> total);
  store::DictionaryJob statusPointer(const std::string& id, const store::DictionaryJob& job);
  size_t pendingLocked() const { return queue_.size() + (running_.empty() ? 0 : 1); }

  // preparing (prepare.cpp)
  Result<prepared> prepare(const Context& jobCtx, store::DictionaryJob& job, const task& t);

  // loading (load.cpp)
  Result<std::shared_ptr<version>> load(const Context& ctx, const store::DictionaryInstall& install);
  // `load` from the file digests on, over the install's directory `dir`. With `oneRead` the
  // digests of the StarDict files are left to the StarDict reader's own pass over them, and the
  // digests, the pack and index checks and the opening of the readers run side by side; only
  // its success decides.
  Result<std::shared_ptr<version>> verifyAndOpen(const Context& ctx, const fs::Dir& dir,
                                                 const store::DictionaryInstall& install,
                                                 const datapack::Manifest& m, bool oneRead);
  // `load` of each install, a few at a time; the results in the order given.
  std::vector<Result<std::shared_ptr<version>>> loadAll(const Context& ctx,
                                                        const std::vector<const store::DictionaryInstall*>& installs);
  void retireLocked(const std::string& installID);
  Error waitRetired(const Context& ctx, const std::string& installID);

  // recovery, uninstall, clean-up (recover.cpp)
  void uninstallOne(const Context& jobCtx, store::DictionaryJob job);
  Error cleanupOwned(const std::string& jobID);
  Error cleanupImport(const Context& ctx, const store::DictionaryJob& job);
  Error cleanupUninstall(const Context& ctx, const store::DictionaryJob& job);
  Error recordRetirement(store::DictionaryInstall& install, const std::string& replacedID);
  Error recover();

  Context ctx_ = Context::background();
  store::Store* db_ = nullptr;
  std::shared_ptr<const fs::Dir> files_;
  fs::UniqueFd lock_;
  std::string appVersion_;
  std::vector<datapack::TrustedKey> trust_;
  const Clock* clock_ = nullptr;

  // guarded by `mu`
  std::map<std::string, selection> selections_;
  std::deque<task> queue_;
  std::string running_;
  std::map<std::string, Context> cancels_;
  std::map<std::string, std::string> uninstalling_;
  std::map<std::string, std::shared_ptr<version>> versions_;
  bool closed_ = false;
  std::condition_variable drainedCv_;  // a retired version was closed

  std::condition_variable wakeCv_;
  bool wake_ = false;
  std::thread worker_;

  std::mutex readersMu_;
  std::condition_variable readersCv_;
  int64_t readers_ = 0;
  bool readersClosed_ = false;

  std::once_flag once_;
  Error closeErr_;

  std::chrono::milliseconds jobTimeout_{600000};
  std::function<void(const std::string&)> beforeJob_;

  friend class ManagerTestPeer;
};

// Opens the StarDict / MDX readers of an install below `root` (the install's directory or a
// staging directory) into `v`; on error the version's readers are closed.
Error openDefinitions(const Context& ctx, const std::shared_ptr<const fs::Dir>& root, const std::string& dir,
                      version& v);
// The StarDict files of the manifest, each read through a new checked reader appended to `inputs`.
Result<stardict::Files> starFiles(const std::shared_ptr<const fs::Dir>& root, const std::string& dir,
                                  std::vector<std::shared_ptr<checkedReaderAt>>& inputs,
                                  const datapack::Manifest& m);
struct formatted {
  std::shared_ptr<const io::ReaderAt> reader;
  int64_t size = 0;
  Sha256Digest sha256{};
};
namespace test_seam {
// False: `load` verifies StarDict installs with the steps in order only (the reference that the
// one-read verification is compared with). Process-wide.
void setOnePassLoad(bool on);
}  // namespace test_seam

Result<formatted> formatInput(const std::shared_ptr<const fs::Dir>& root, const std::string& dir,
                              std::vector<std::shared_ptr<checkedReaderAt>>& inputs, const std::string& path,
                              int64_t size, const std::string& sha256Hex);

}  // namespace dovira::dictinstall
