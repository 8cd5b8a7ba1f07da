// Test fixture of the runtime: a fresh data directory, an in-memory credential store, a manual
// ticker, and fake subsystems that record their opening and closing and expose their queues.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/errors.h"
#include "service/runtime.h"

namespace dovira::service::testing {

// The descriptors this process has open.
inline int openDescriptors() {
  int n = 0;
  // The count also takes in "." and ".." and the descriptor that opendir itself holds, so it is no
  // exact figure; it serves to compare two calls, where that constant surplus cancels out. If the
  // folder cannot be opened the result is 0.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// An empty DOVIRA_TEST_TMP counts as unset and falls back to the system's temporary folder. The
// caller removes the folder it gets.
inline std::string freshDir(const std::string& name) {
  const char* base = std::getenv("DOVIRA_TEST_TMP");
  std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string tmpl = (root / (name + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's inside `tmpl` itself, so the string returned below is the real
  // path and two calls with the same name get different folders.
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// A ticker that fires only when a test calls tick(). The callback runs on the calling thread with
// the mutex held: stop() therefore waits for a running tick, and once it returns the old callback
// cannot run again. For the same reason a callback must not call start(), stop() or tick() on this
// object, as the mutex is not recursive.
class ManualTicker final : public Ticker {
 public:
  void start(std::function<void()> onTick) override {
    std::lock_guard g(mu_);
    onTick_ = std::move(onTick);
  }
  void stop() override {
    std::lock_guard g(mu_);
    onTick_ = nullptr;
  }
  void tick() {
    std::lock_guard g(mu_);
    // Before start() and after stop() a tick does nothing.
    if (onTick_) onTick_();
  }

 private:
  std::mutex mu_;
  std::function<void()> onTick_;
};

// What the fakes did, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard g(mu);
    lines.push_back(std::move(s));
  }
  // Returns a copy, so a test can compare it while other threads go on adding.
  std::vector<std::string> get() {
    std::lock_guard g(mu);
    return lines;
  }
};

// Holds the journal by reference, so the journal must outlive it. A test may set `closeErr` after
// opening; close() writes its line whether or not it then returns an error.
struct FakeModels final : ModelStorePart {
  explicit FakeModels(Journal& j) : journal(j) {}
  Error close() override {
    journal.add("close models");
    return closeErr;
  }
  Mailbox<int>* changes() override { return &changed; }
  std::vector<ImportJob> drainInstallJobs() override {
    std::lock_guard g(mu);
    // Takes the whole list and leaves an empty one under a single lock, so a job is handed out
    // once and one added meanwhile waits for the next drain.
    return std::exchange(jobs, {});
  }
  std::vector<ModelDownloadProgress> drainDownloads() override {
    std::lock_guard g(mu);
    return std::exchange(downloads, {});
  }
  // Answers from `installIds` alone: draining `jobs` does not change it, so a test sets the two
  // separately.
  bool hasInstallJob(const std::string& id) const override {
    std::lock_guard g(mu);
    return installIds.count(id) > 0;
  }
  Journal& journal;
  Error closeErr;
  Mailbox<int> changed;
  mutable std::mutex mu;
  std::vector<ImportJob> jobs;
  std::vector<ModelDownloadProgress> downloads;
  std::set<std::string> installIds;
};

struct FakeImports final : ImportPart {
  explicit FakeImports(Journal& j) : journal(j) {}
  // Returns nothing, unlike the other parts' close(), so this fake has no `closeErr` and adds
  // nothing to the runtime's joined error.
  void close() override { journal.add("close imports"); }
  Mailbox<ImportJob>* events() override { return &queue; }
  bool visible(const std::string& id) const override {
    std::lock_guard g(mu);
    // Ids are visible unless hidden, including ones this fake has never heard of.
    return hidden.count(id) == 0;
  }
  void hide(const std::string& id) {
    std::lock_guard g(mu);
    hidden.insert(id);
  }
  std::vector<std::string> jobIds() const override {
    std::lock_guard g(mu);
    return ids;
  }
  void setJobIds(std::vector<std::string> v) {
    std::lock_guard g(mu);
    ids = std::move(v);
  }
  Journal& journal;
  Mailbox<ImportJob> queue;
  mutable std::mutex mu;
  std::set<std::string> hidden;
  std::vector<std::string> ids;
};

struct FakePeaks final : WaveformPart {
  explicit FakePeaks(Journal& j) : journal(j) {}
  Error close() override {
    journal.add("close peaks");
    return closeErr;
  }
  // Computes nothing; the request shows up only as a journal line, "peaks s1" for source "s1".
  void schedulePeaks(const std::string& sourceId) override { journal.add("peaks " + sourceId); }
  Journal& journal;
  Error closeErr;
};

struct FakePlayer final : PlayerPart {
  explicit FakePlayer(Journal& j) : journal(j) {}
  Error close() override {
    journal.add("close player");
    return closeErr;
  }
  Mailbox<PlayerEvent>* events() override { return &eventQueue; }
  Mailbox<int64_t>* positions() override { return &notices; }
  Result<PlayerState> state() override {
    std::lock_guard g(mu);
    return current;
  }
  void set(PlayerState s) {
    std::lock_guard g(mu);
    current = std::move(s);
  }
  Error stop() override {
    // Must not hold `mu` here: set() below locks it itself.
    journal.add("stop player");
    set(PlayerState{});
    return {};
  }
  void invalidate(const std::string& sourceId, const std::string& kind) override {
    // With source "s1" an empty kind gives "invalidate s1", and kind "thumb" gives "invalidate s1
    // thumb", with no trailing space in the first case.
    journal.add("invalidate " + sourceId + (kind.empty() ? "" : " " + kind));
  }
  // Ignores the time passed in, so the same source gives the same URL at any moment.
  std::string thumbURL(const std::string& sourceId, std::chrono::steady_clock::time_point) override {
    return "dovira://media/thumb/" + sourceId;
  }
  Journal& journal;
  Error closeErr;
  Mailbox<PlayerEvent> eventQueue;
  Mailbox<int64_t> notices;
  std::mutex mu;
  PlayerState current;
};

struct FakeDictionary final : DictionaryPart {
  explicit FakeDictionary(Journal& j) : journal(j) {}
  Error close() override {
    journal.add("close dictionary");
    return closeErr;
  }
  Journal& journal;
  Error closeErr;
};

// Events as the sink received them, one line each; `waitFor` waits (generously) for a count.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard g(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu);
    // The count is a minimum: more lines may have arrived. After 30 seconds it returns what there
    // is, so the caller has to check the size itself.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= n; });
    return lines;
  }
  std::vector<std::string> get() {
    std::lock_guard g(mu);
    return lines;
  }
  // The callbacks capture `this`, so the recorder must outlive every copy of the sink. They write
  // from whichever thread calls them, and add() does the locking.
  EventSink sink() {
    EventSink s;
    s.Updates = [this](const UpdatesState& u) { add("updates " + u.version); };
    s.ASRDownload = [this](const ModelDownloadProgress& p) {
      add("download " + p.modelId + " " + std::to_string(p.downloadedBytes));
    };
    s.Position = [this](const PlayerState& p) { add("position " + std::to_string(p.positionMs)); };
    s.Ended = [this](const std::string& id, int loop) { add("ended " + id + " " + std::to_string(loop)); };
    s.Error = [this](const std::string& code, const std::string& message) { add("error " + code + ": " + message); };
    s.Import = [this](const ImportJob& j) { add("import " + j.id + " " + j.state); };
    return s;
  }
};

// Options with fakes for every part; `fakes` points at them once the runtime opened them.
struct Fakes {
  Journal journal;
  // These pointers own nothing. Each is null until its opener has run, and dangles once the
  // runtime destroys the part, so a test uses them only while the runtime exists.
  FakeModels* models = nullptr;
  FakeImports* imports = nullptr;
  FakePeaks* peaks = nullptr;
  FakePlayer* player = nullptr;
  FakeDictionary* dictionary = nullptr;
  ManualTicker* ticker = nullptr;

  // The openers capture `this`: the Fakes object must stay in place as long as the options or a
  // runtime may call them. A test can replace a single opener afterwards, to make that step fail
  // or to get the real part.
  void wire(RuntimeOptions& o) {
    o.openModels = [this](Runtime&) -> Result<std::unique_ptr<ModelStorePart>> {
      journal.add("open models");
      auto p = std::make_unique<FakeModels>(journal);
      // Taken before the move below, which hands ownership to the runtime and leaves `p` empty.
      models = p.get();
      return std::unique_ptr<ModelStorePart>(std::move(p));
    };
    o.openImports = [this](Runtime&) -> Result<std::unique_ptr<ImportPart>> {
      journal.add("open imports");
      auto p = std::make_unique<FakeImports>(journal);
      imports = p.get();
      return std::unique_ptr<ImportPart>(std::move(p));
    };
    o.openPeaks = [this](Runtime&) -> Result<std::unique_ptr<WaveformPart>> {
      journal.add("open peaks");
      auto p = std::make_unique<FakePeaks>(journal);
      peaks = p.get();
      return std::unique_ptr<WaveformPart>(std::move(p));
    };
    o.openPlayer = [this](Runtime&) -> Result<std::unique_ptr<PlayerPart>> {
      journal.add("open player");
      auto p = std::make_unique<FakePlayer>(journal);
      player = p.get();
      return std::unique_ptr<PlayerPart>(std::move(p));
    };
    o.openDictionary = [this](Runtime&) -> Result<std::unique_ptr<DictionaryPart>> {
      journal.add("open dictionary");
      auto p = std::make_unique<FakeDictionary>(journal);
      dictionary = p.get();
      return std::unique_ptr<DictionaryPart>(std::move(p));
    };
    o.resumeDeletions = [this](Runtime&) -> Error {
      journal.add("resume deletions");
      return {};
    };
    // Writes no journal line, so the ticker does not appear in the expected opening order.
    o.ticker = [this] {
      auto t = std::make_unique<ManualTicker>();
      ticker = t.get();
      return std::unique_ptr<Ticker>(std::move(t));
    };
  }
};

// The code is the text before the first colon: "store.io: disk full" gives "store.io". Without a
// colon find() returns npos and substr keeps the whole text, so "dict.busy" stays as it is.
inline std::string codeOf(const Error& e) {
  std::string t = e.text();
  return t.substr(0, t.find(':'));
}

}  // namespace dovira::service::testing
