// Start-up recovery: rebuilds the job table from the job folders on disk. Nothing restarts; a
// job that was running is marked failed and retryable, a folder whose manifest cannot be trusted
// becomes a failed placeholder, and once the manager is open the jobs' files are checked, a job
// whose files changed being marked failed.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>

#include "base/drive.h"
#include "base/fs.h"
#include "ingest/manager.h"
#include "ingest/records.h"

namespace dovira::ingest {

// What a look at a job folder found.
struct Manager::folderRead {
  bool job = false;
  bool unreadable = false;
  bool noWork = false;  // its listing held no work folders
  std::optional<Result<bool>> dismissed;
  std::optional<Result<manifest>> decoded;
};

// A library of many imports is read at the start in calls of many folders each, a few calls side
// by side: a call of the drive costs a hand-over to one of its threads and back, which for one
// small folder is most of the look. A folder that hangs is told apart as when each had a call of
// its own: the folders read before it are taken, it is left to be read once it answers, and the
// folders after it are read in a call of their own.
struct Manager::folderLook {
  size_t at = 0;  // the first folder's place in the start's list
  std::vector<std::string> names;
  std::vector<folderRead> reads;
  std::vector<dovira::Error> errors;
  std::atomic<size_t> done{0};    // the folders read whole
  std::atomic<bool> stop{false};  // the caller stopped waiting: no further folder is begun
  std::atomic<bool> started{false};
  std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
  drive::Pending<bool> call;
};

namespace {

bool consistent(const manifest& m, const std::string& folderName) {
  if (m.Job.ID != folderName || !validID(m.Job.SourceID)) return false;
  if (!m.Assets) return false;
  if (m.Source.ID != m.Job.SourceID) return false;
  if (!knownStage(m.Job.Stage)) return false;
  const std::string& s = m.Job.State;
  const bool ready = m.Job.Stage == stage::Ready;
  if (s == state::Done) return ready;
  if (s == state::Failed) return !ready && m.Job.Err.has_value();
  if (s == state::Running || s == state::Cancelled) return !ready;
  return false;
}

}  // namespace

Result<bool> readDismissal(const std::string& folder, const std::string& jobID) {
  auto dir = fs::Dir::open(folder);
  if (!dir) return fail("store.io", "dismiss_record");
  return readDismissalIn(*dir, jobID);
}

Result<bool> readDismissalIn(const fs::Dir& dir, const std::string& jobID) {
  auto bad = [] { return fail("store.io", "dismiss_record"); };
  auto st = dir.stat(".dismissed.json");
  if (!st) {
    const fs::PathError* pe = as<fs::PathError>(st.error());
    if (pe && pe->errnum == ENOENT) return false;
    return bad();
  }
  if (!S_ISREG(st->st_mode) || st->st_size > 1024) return bad();
  auto text = dir.readFile(".dismissed.json", 1024);
  if (!text) return bad();
  auto v = json::read(*text);
  if (!v || !v->is_object()) return bad();
  const json::Value* version = json::field(*v, "Version");
  const json::Value* job = json::field(*v, "JobID");
  if (!version || !version->is_number_integer() || version->get<int64_t>() != 1) return bad();
  if (!job || !job->is_string() || job->get<std::string>() != jobID) return bad();
  return true;
}

Result<manifest> readManifest(const std::string& folder) {
  auto dir = fs::Dir::open(folder);
  if (!dir) return fail("store.io", "manifest_corrupt");
  return readManifestIn(*dir);
}

Result<manifest> readManifestIn(const fs::Dir& dir) {
  auto corrupt = [] { return fail("store.io", "manifest_corrupt"); };
  // The read itself refuses anything but a regular file of at most the limit.
  auto text = dir.readFile("job.json", kMaxManifestBytes);
  if (!text) return corrupt();
  auto v = json::read(*text);
  if (!v) return corrupt();
  auto m = manifestFromJson(*v);
  if (!m) return corrupt();
  return m;
}

CheckedTable readChecked(const std::string& folder) {
  CheckedTable table;
  auto dir = fs::Dir::open(folder);
  if (!dir) return table;
  auto text = dir->readFile(kCheckedFile, kMaxManifestBytes);
  if (!text) return table;
  auto v = json::read(*text);
  if (!v || !v->is_object()) return table;
  const json::Value* version = json::field(*v, "Version");
  const json::Value* files = json::field(*v, "Files");
  if (!version || !version->is_number_integer() || version->get<int64_t>() != 1) return table;
  if (!files || !files->is_array()) return table;
  for (const auto& f : *files) {
    if (!f.is_object()) return {};
    auto string = [&](const char* k) -> std::optional<std::string> {
      const json::Value* x = json::field(f, k);
      if (!x || !x->is_string()) return std::nullopt;
      return x->get<std::string>();
    };
    auto number = [&](const char* k) -> std::optional<int64_t> {
      const json::Value* x = json::field(f, k);
      if (!x || !x->is_number_integer()) return std::nullopt;
      return x->get<int64_t>();
    };
    auto name = string("Name");
    auto sha = string("SHA256");
    auto size = number("Size");
    auto mtime = number("MtimeNs");
    auto ctime = number("CtimeNs");
    if (!name || !sha || !size || !mtime || !ctime) return {};
    table[*name] = checkedFile{artifact{*name, *size, *sha}, fileIdentity{*size, *mtime, *ctime}};
  }
  return table;
}

dovira::Error writeChecked(const std::string& folder, const CheckedTable& table) {
  json::Value files = json::Value::array();
  for (const auto& [name, c] : table) {
    json::Value f = json::Value::object();
    f["Name"] = c.File.Name;
    f["Size"] = c.File.Size;
    f["SHA256"] = c.File.SHA256;
    f["MtimeNs"] = c.Identity.MtimeNs;
    f["CtimeNs"] = c.Identity.CtimeNs;
    files.push_back(std::move(f));
  }
  json::Value doc = json::Value::object();
  doc["Version"] = 1;
  doc["Files"] = std::move(files);
  return atomicJSON(joinPath(folder, kCheckedFile), doc);
}

// Whether the files of `assets` in `folder` are still those recorded. A file whose identity is
// the one recorded at its last good check is trusted without a read; any other is read and
// hashed. Only a file that is gone, or whose size or content differs, counts as changed: a read
// that fails (a drive pulled out, a network share that went away) proves nothing, and the job is
// checked again at the next start or use.
Manager::filesState Manager::checkFiles(const Context& ctx, const std::string& folder, const AssetTable& assets,
                                        std::string* missing) {
  auto gone = [&](const std::string& path) {
    if (missing) *missing = path;
    return filesState::Changed;
  };
  auto table = drive::Call(ctx, joinPath(folder, kCheckedFile), [folder]() -> Result<CheckedTable> { return readChecked(folder); });
  if (!table) return filesState::Unreadable;
  CheckedTable checked = std::move(*table);
  bool learned = false;
  filesState outcome = filesState::Same;
  auto opened = drive::Call(ctx, folder, [folder]() -> Result<std::shared_ptr<fs::Dir>> {
    DV_ASSIGN_OR_RETURN(fs::Dir d, fs::Dir::open(folder));
    return std::make_shared<fs::Dir>(std::move(d));
  });
  if (!opened) {
    const fs::PathError* pe = as<fs::PathError>(opened.error());
    return pe && pe->errnum == ENOENT ? gone(folder) : filesState::Unreadable;
  }
  std::shared_ptr<fs::Dir> dir = *opened;
  for (const auto& [role, a] : assets) {
    if (ctx.done()) return filesState::Unreadable;
    auto st = drive::Call(ctx, joinPath(folder, a.Name), [dir, name = a.Name] { return dir->stat(name); });
    if (!st) {
      const fs::PathError* pe = as<fs::PathError>(st.error());
      if (pe && (pe->errnum == ENOENT || pe->errnum == ENOTDIR)) return gone(joinPath(folder, a.Name));
      outcome = filesState::Unreadable;
      continue;
    }
    if (!S_ISREG(st->st_mode) || st->st_size != a.Size) return filesState::Changed;
    auto known = checked.find(a.Name);
    if (known != checked.end() && known->second.File == a && known->second.Identity == identityOf(*st)) continue;
    auto got = inspectWithIdentity(ctx, folder, a.Name, limitFor(a.Name));
    if (!got) {
      const auto* ie = as<Error>(got.error());
      const std::string reason = ie ? ie->Reason : "";
      if (reason == "artifact_missing" || reason == "artifact_size" || reason == "unsafe_artifact" ||
          reason == "artifact_changed") {
        return filesState::Changed;
      }
      outcome = filesState::Unreadable;
      continue;
    }
    if (got->File != a) return filesState::Changed;
    if (got->Identity) {
      checked[a.Name] = checkedFile{a, *got->Identity};
      learned = true;
    }
  }
  // A record that cannot be written costs only a read at the next start.
  if (learned) {
    (void)drive::Call(ctx, joinPath(folder, kCheckedFile), [folder, checked]() -> Result<bool> {
      if (dovira::Error e = writeChecked(folder, checked)) return e;
      return true;
    });
  }
  return outcome;
}

Manager::filesState Manager::checkRecoveredFiles(const Context& ctx, const manifest& m, Error& why) {
  filesState found = filesState::Same;
  why = Error("store.io", "artifact_changed");
  std::string missing;
  if (m.Assets) found = checkFiles(ctx, folderOf(m.Job.ID), *m.Assets, &missing);
  // A file that is gone may only be on a drive that is not plugged in: the user is told which,
  // to bring it back, rather than to import the source again.
  if (found == filesState::Changed && !missing.empty()) why = Error("store.io", "artifact_missing", false, -1, missing);
  if (found == filesState::Changed || !m.Job.Retranscribing || !m.CachedAudio) return found;
  dovira::Error e = verifyAudioReference(ctx, m.CachedAudio, m.Source, true);
  if (!e) return found;
  const auto* ie = as<Error>(e);
  if (drive::notAnswering(e) || (ie && (ie->Reason == "read" || ie->Reason == "unsafe_directory"))) {
    return filesState::Unreadable;
  }
  why = sanitizeValue(e);
  return filesState::Changed;
}

// The files of the jobs found at the start are checked after it, one job after another, so that
// neither their size nor a drive that stopped answering keeps the program from opening; a job
// whose files changed turns failed then, as the player refuses a changed audio file meanwhile.
void Manager::checkRecovered() {
  std::vector<std::pair<std::string, manifest>> pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, w] : jobs_) {
      if (!w->checkPending) continue;
      w->checkPending = false;
      pending.emplace_back(id, w->m);
    }
  }
  for (const auto& [id, seen] : pending) {
    if (ctx_.done()) return;
    Error why("", "");
    filesState found = checkRecoveredFiles(ctx_, seen, why);
    if (ctx_.done()) return;
    if (found == filesState::Unreadable) {
      std::fprintf(stderr, "import %s: its files could not be read; checked again at the next start\n", id.c_str());
      continue;
    }
    settleChecked(id, seen, found, why);
  }
}

namespace {

bool changedError(const std::optional<Error>& e) {
  return e && e->Code == "store.io" && (e->Reason == "artifact_changed" || e->Reason == "artifact_missing");
}

}  // namespace

void Manager::settleChecked(const std::string& jobID, const manifest& seen, filesState found, const Error& why) {
  Records records(*this);
  auto it = jobs_.find(jobID);
  if (it == jobs_.end() || closed_) return;
  work& w = *it->second;
  manifest& m = w.m;
  // Whatever happened to the job since (a retry, a deletion) has looked at its files itself.
  if (w.active || m.Assets != seen.Assets || m.CachedAudio != seen.CachedAudio || m.Job.State != seen.Job.State ||
      m.Job.Stage != seen.Job.Stage) {
    return;
  }
  const std::string folder = folderOf(jobID);
  if (found == filesState::Changed) {
    if (m.Job.State == state::Failed && m.Job.Err == why) return;
    if (m.Job.Stage == stage::Ready) {
      m.Job.Stage = std::string(changedError(why) ? stage::Segmenting : stage::ASR);
    }
    m.Job.Err = why;
    m.Job.State = std::string(state::Failed);
    if (!m.Job.Retranscribing) {
      if (dovira::Error e = failRecoveredSource(m)) {
        std::fprintf(stderr, "import %s: %s\n", jobID.c_str(), namingFolder(e, folder).text().c_str());
      }
    }
  } else {
    // A finished job that an earlier start failed only because its files could not be read then
    // (its progress stayed complete, its stage went back to segmenting): its files read as
    // recorded now, so it and its source are ready again.
    // Dismissed or not: the user was told to bring the file back, and its reviews wait for it.
    const bool failedByAStart = !m.Job.Retranscribing && m.Job.State == state::Failed &&
                                changedError(m.Job.Err) && m.Job.Stage == stage::Segmenting && m.Job.Progress == 1;
    if (!failedByAStart) return;
    auto segments = cfg_.Store->ListSegments(Context::background(), m.Job.SourceID, store::Page{1, 0});
    if (!segments || segments->empty()) return;
    // Calls are served meanwhile: only the status is written, and only while the row is still
    // this import's and still failed, so that an edit of the row since is kept.
    auto restored = cfg_.Store->SetSourceStatus(Context::background(), m.Job.SourceID, m.Source.AudioPath,
                                                std::string(state::Failed), std::string(stage::Ready));
    if (!restored || !*restored) return;
    m.Source.Status = std::string(stage::Ready);
    m.Job.Stage = std::string(stage::Ready);
    m.Job.State = std::string(state::Done);
    m.Job.Err.reset();
  }
  if (dovira::Error e = persist(w)) {
    std::fprintf(stderr, "import %s: %s\n", jobID.c_str(), namingFolder(e, folder).text().c_str());
  }
  w.pub = m.Job;
  w.comp->result = w.pub;
  queueSnapshot(w);
}

namespace {

// A read that failed in the drive (a pulled disk, a share gone), not a record that is wrong: the
// folder is read again later rather than judged.
bool driveFailure(const dovira::Error& e) {
  const fs::PathError* pe = as<fs::PathError>(e);
  if (!pe) return false;
  switch (pe->errnum) {
    case EIO: case ENXIO: case ENODEV: case ESTALE: case ENOTCONN: case ETIMEDOUT: case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

// Whether reading the record `name` of `folder` fails in the drive.
bool recordUnreadable(const std::string& folder, const char* name) {
  auto dir = fs::Dir::open(folder);
  if (!dir) return driveFailure(dir.error());
  auto st = dir->stat(name);
  if (!st) return driveFailure(st.error());
  if (!S_ISREG(st->st_mode)) return false;
  auto text = dir->readFile(name, kMaxManifestBytes + 1);
  return !text && driveFailure(text.error());
}

}  // namespace

dovira::Error Manager::recover() {
  auto names = std::make_shared<std::vector<std::string>>();
  dovira::Error listed = onRoot(cfg_.Root, [root = cfg_.Root, names]() -> dovira::Error {
    auto dir = fs::Dir::open(root);
    if (!dir) return fail("store.io", "scan", true);
    auto all = dir->list();
    if (!all) return fail("store.io", "scan", true);
    for (auto& n : *all) {
      if (validID(n)) names->push_back(std::move(n));
    }
    return {};
  });
  if (drive::notAnswering(listed)) {
    std::fprintf(stderr, "imports: %s is not answering; its imports are read once it answers\n", cfg_.Root.c_str());
    rootUnread_ = true;
    return {};
  }
  DV_RETURN_IF_ERROR(listed);
  // The folders, 64 to a call, four calls at a time; each call's folders are taken in turn.
  constexpr size_t kFoldersACall = 64, kCallsAtOnce = 4;
  std::deque<std::pair<size_t, size_t>> todo;  // first folder, count
  for (size_t at = 0; at < names->size(); at += kFoldersACall) {
    todo.emplace_back(at, std::min(kFoldersACall, names->size() - at));
  }
  std::deque<std::shared_ptr<folderLook>> running;
  while (!todo.empty() || !running.empty()) {
    while (running.size() < kCallsAtOnce && !todo.empty()) {
      running.push_back(lookAtFolders(*names, todo.front().first, todo.front().second));
      todo.pop_front();
    }
    std::shared_ptr<folderLook> look = std::move(running.front());
    running.pop_front();
    DV_ASSIGN_OR_RETURN(size_t settled, settleFolders(*look));
    if (settled < look->names.size()) todo.emplace_front(look->at + settled, look->names.size() - settled);
  }
  // A refused import whose folder is not there: a staging folder of it may be.
  std::vector<std::string> unlisted;
  for (const auto& [id, r] : refused_) {
    if (!jobs_.count(id) && !unread_.count(id)) unlisted.push_back(id);
  }
  for (const auto& id : unlisted) (void)applyRefusal(id);
  return {};
}

void Manager::catchUp() {
  settleRefusals();
  if (rootUnread_) {
    auto names = std::make_shared<std::vector<std::string>>();
    dovira::Error listed = onRoot(cfg_.Root, [root = cfg_.Root, names]() -> dovira::Error {
      auto dir = fs::Dir::open(root);
      if (!dir) return dir.error();
      auto all = dir->list();
      if (!all) return all.error();
      for (auto& n : *all) {
        if (validID(n)) names->push_back(std::move(n));
      }
      return {};
    });
    if (listed) return;
    rootUnread_ = false;
    for (const auto& n : *names) {
      if (!jobs_.count(n)) unread_.insert(n);
    }
  }
  const std::vector<std::string> left(unread_.begin(), unread_.end());
  for (const auto& name : left) {
    // A folder still hung is asked again once its call returns; the others are read now.
    if (auto hung = hungOver(folderOf(name))) {
      if (*hung == cfg_.Root) return;
      continue;
    }
    if (dovira::Error e = recoverFolder(name, false)) {
      std::fprintf(stderr, "import %s: %s\n", name.c_str(), e.text().c_str());
      unread_.erase(name);
    }
  }
}

void Manager::catchUpLater() {
  constexpr auto kLookAgain = std::chrono::milliseconds(500);
  while (!ctx_.waitFor(kLookAgain)) {
    // The drive is asked without the records held: a folder that still hangs holds up no import.
    std::vector<std::string> asked;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || (!rootUnread_ && unread_.empty())) return;
      if (rootUnread_) {
        asked.push_back(cfg_.Root);
      } else {
        for (const auto& name : unread_) asked.push_back(folderOf(name));
      }
    }
    bool answers = false;
    for (const auto& folder : asked) {
      auto seen = drive::Call(ctx_, folder, [folder]() -> Result<bool> {
        DV_ASSIGN_OR_RETURN(fs::Dir dir, fs::Dir::open(folder));
        DV_ASSIGN_OR_RETURN(auto names, dir.list());
        for (const auto& n : names) (void)dir.stat(n);
        return true;
      });
      answers = answers || seen || !drive::notAnswering(seen.error());
    }
    if (!answers) continue;
    Records records(*this);
    if (!records.owns() || closed_) continue;
    catchUp();
  }
}

// Reads one job folder into the table. A folder whose drive does not answer, or fails the read,
// waits in `unread_` (the start goes on); one whose records are not this job's refuses the start,
// naming it.
dovira::Error Manager::recoverFolder(const std::string& name, bool atStart) {
  const std::string folder = folderOf(name);
  auto slot = std::make_shared<folderRead>();
  // Known before it is asked: a look at it that hangs holds up this folder, not the root.
  unread_.insert(name);
  dovira::Error e = onRoot(folder, [root = cfg_.Root, folder, name, slot]() -> dovira::Error {
    DV_ASSIGN_OR_RETURN(fs::Dir dir, fs::Dir::open(root));
    return readFolder(dir, folder, name, *slot);
  });
  return settleFolder(name, e, *slot, atStart);
}

std::shared_ptr<Manager::folderLook> Manager::lookAtFolders(const std::vector<std::string>& names, size_t at,
                                                           size_t count) {
  auto look = std::make_shared<folderLook>();
  look->at = at;
  look->names.assign(names.begin() + static_cast<std::ptrdiff_t>(at),
                     names.begin() + static_cast<std::ptrdiff_t>(at + count));
  look->reads.resize(count);
  look->errors.resize(count);
  // Known before they are asked: a look that hangs holds up its folder, not the root.
  for (const auto& n : look->names) unread_.insert(n);
  look->call = drive::Start(folderOf(look->names.front()), [look = look.get(), keep = look, root = cfg_.Root,
                                                            before = cfg_.TEST_beforeRead]() -> Result<bool> {
    look->started.store(true);
    auto dir = fs::Dir::open(root);
    for (size_t i = 0; i < look->names.size() && !look->stop.load(); ++i) {
      if (before) before(look->names[i]);
      look->errors[i] = dir ? readFolder(*dir, joinPath(root, look->names[i]), look->names[i], look->reads[i]) : dir.error();
      look->done.store(i + 1);
    }
    look->answered->store(true);
    return true;
  });
  return look;
}

Result<size_t> Manager::settleFolders(folderLook& look) {
  const size_t count = look.names.size();
  // A reading after the start lets the job list go while it waits for the drive, as `onRoot` does.
  Records* holder = Records::current_ && &Records::current_->m_ == this ? Records::current_ : nullptr;
  if (holder) holder->lk_.unlock();
  auto r = look.call.Wait(Context::background());
  if (holder) holder->lk_.lock();
  if (!r && !drive::notAnswering(r.error())) return r.error();
  if (r) {
    for (size_t i = 0; i < count; ++i) DV_RETURN_IF_ERROR(settleFolder(look.names[i], look.errors[i], look.reads[i], true));
    return count;
  }
  // Refused before it began: the first folder is asked on its own, as its call would have been.
  if (!look.started.load()) {
    DV_RETURN_IF_ERROR(recoverFolder(look.names.front(), true));
    return size_t{1};
  }
  look.stop.store(true);
  const size_t hung = look.done.load();
  for (size_t i = 0; i < hung; ++i) DV_RETURN_IF_ERROR(settleFolder(look.names[i], look.errors[i], look.reads[i], true));
  if (hung == count) return count;  // it ended as it was given up
  // The folder the call hangs in stands for it, as its own call would have.
  const std::string folder = folderOf(look.names[hung]);
  hung_[hungScope(folder)] = look.answered;
  behind_.push_back(look.answered);
  unsure_.insert(look.names[hung]);
  folderRead none;
  DV_RETURN_IF_ERROR(settleFolder(look.names[hung], makeError<drive::NotAnswering>(folder), none, true));
  return hung + 1;
}

dovira::Error Manager::readFolder(const fs::Dir& root, const std::string& folder, const std::string& name,
                                  folderRead& slot) {
  auto st = root.stat(name);
  if (!st) return driveFailure(st.error()) ? st.error() : dovira::Error();
  if (!S_ISDIR(st->st_mode)) return {};
  slot.job = true;
  // The folder is opened once and its records read through that: each open and look costs a
  // call of the system, and a start reads every folder of the library.
  auto job = root.openDir(name);
  bool listed = false, dismissal = true;
  // Temporaries of writes cut short: no call of this manager writes in the folder before it
  // has been read.
  if (job) {
    if (auto names = job->list()) {
      listed = true;
      slot.noWork = true;
      dismissal = false;
      for (const auto& n : *names) {
        if (leftoverTemporary(n)) (void)job->remove(n);
        if (workFolderName(n)) slot.noWork = false;
        if (n == ".dismissed.json") dismissal = true;
      }
    }
  }
  if (listed && !dismissal) {
    slot.dismissed.emplace(false);
  } else {
    slot.dismissed.emplace(job ? readDismissalIn(*job, name) : readDismissal(folder, name));
  }
  slot.decoded.emplace(job ? readManifestIn(*job) : readManifest(folder));
  slot.unreadable = (!*slot.dismissed && recordUnreadable(folder, ".dismissed.json")) ||
                    (!*slot.decoded && recordUnreadable(folder, "job.json"));
  return {};
}

dovira::Error Manager::settleFolder(const std::string& name, const dovira::Error& e, folderRead& found, bool atStart) {
  const std::string folder = folderOf(name);
  folderRead* slot = &found;
  if (e || slot->unreadable) {
    std::fprintf(stderr, "import folder %s could not be read (%s); it is read again once its drive answers\n",
                 folder.c_str(), e ? e.text().c_str() : "read error");
    unread_.insert(name);
    return {};
  }
  unread_.erase(name);
  // What the user was told of a refused change decides over what of it landed on the drive; the
  // drive is made to say it, or, when it does not take that now, what it says is ignored.
  std::optional<refusal> told;
  if (auto r = refused_.find(name); r != refused_.end() && !jobs_.count(name)) {
    told = r->second;
    if (dovira::Error e = applyRefusal(name); e && !drive::notAnswering(e)) {
      std::fprintf(stderr, "import %s: %s\n", name.c_str(), namingFolder(e, folder).text().c_str());
    }
    if (!told->present) return {};
  }
  if (!slot->job || jobs_.count(name)) return {};

  auto w = std::make_shared<work>();
  w->m.Version = 1;
  w->m.Job.ID = name;
  w->m.Job.SourceID = name;
  w->m.Job.Stage = std::string(stage::Queued);
  w->m.Job.State = std::string(state::Failed);
  w->m.Job.Err = Error("store.io", "manifest_corrupt");
  w->m.Assets.reset();
  w->comp->done = true;

  auto& dismissed = *slot->dismissed;
  if (!dismissed) return namingFolder(dismissed.error(), folder);
  w->dismissed = *dismissed;

  auto& decoded = *slot->decoded;
  if (told) {
    w->dismissed = told->dismissed;
    if (told->record) decoded = manifestFromJson(*told->record);
  }
  if (decoded && decoded->Version != 1) {
    w->m.Job.Err = Error("store.io", "manifest_version");
  } else if (decoded && consistent(*decoded, name)) {
    w->m = std::move(*decoded);
    w->recoveredManifest = true;
    manifest& m = w->m;
    if (m.Job.Retranscribing) {
      DV_RETURN_IF_ERROR(namingFolder(recoverRewrite(*w), folder));
    } else {
      if (m.Job.State == state::Running) {
        m.Job.State = std::string(state::Failed);
        m.Job.Err = Error("fetch.failed", "interrupted", true);
        m.Source.Status = std::string(state::Failed);
        DV_RETURN_IF_ERROR(namingFolder(failRecoveredSource(m), folder));
        if (dovira::Error pe = persist(*w); pe && !drive::notAnswering(pe)) return namingFolder(pe, folder);
      }
    }
    // A folder read after the start is not checked again: its files are looked at when used.
    w->checkPending = atStart;
    w->noWorkFolders = slot->noWork;
  }
  w->pub = w->m.Job;
  w->comp->result = w->pub;
  w->publicExternalID = w->m.Metadata.ExternalID;
  jobs_[name] = w;
  if (!atStart) queueSnapshot(*w);
  return {};
}

// Only the status is written, and only while the row is still this import's (a row gone, or
// taken on by another import, is left alone): after the start calls are served, and an edit of
// the row made meanwhile is kept.
dovira::Error Manager::failRecoveredSource(manifest& m) {
  auto failed = cfg_.Store->SetSourceStatus(Context::background(), m.Job.SourceID, m.Source.AudioPath, std::nullopt,
                                            std::string(state::Failed));
  if (!failed) return fail("store.io", "recovery_source", true);
  if (*failed) m.Source.Status = std::string(state::Failed);
  return {};
}

}  // namespace dovira::ingest
