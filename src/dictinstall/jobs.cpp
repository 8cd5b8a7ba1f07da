// Selection, the job queue and its single worker, and the run of one import.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "datapack/identity.h"
#include "dictinstall/files.h"
#include "dictinstall/manager.h"
#include "store/errors.h"

namespace dovira::dictinstall {
namespace {

constexpr size_t kMaxSelectFiles = 20000;
constexpr int64_t kMaxSelectBytes = int64_t{1} << 31;
constexpr int64_t kSelectionTTL = 300000;
constexpr size_t kMaxSelections = 32;
constexpr size_t kMaxPending = 3;
constexpr auto kStoreDeadline = std::chrono::seconds(2);

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

}  // namespace

Error chosenCompanionMissing(const std::string& file, const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> args{{"file", file}, {"folder", folder}};
  return makeError<ChosenFileError>(makeError<datapack::CodeError>("dict.resource_missing"), "dictStarDictMissing",
                                    std::move(args));
}

namespace {

// A file the user chose, examined as it is now: not followed if it is a link, opened without
// blocking, regular with one link, and the same file when opened as when looked at.
Result<chosenFile> examine(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ErrChosenMissing : datapack::ErrIO;
  }
  if (!S_ISREG(st.st_mode)) return ErrChosenNotPlain;
  {
    auto fd = openSource(p);
    if (!fd) {
      const int e = errnoOf(fd.error());
      if (e == ENOENT) return ErrChosenMissing;
      if (e == EACCES || e == EPERM) return ErrChosenUnreadable;
      if (e == EMLINK) return ErrChosenLinked;
      if (e == ELOOP || e == EINVAL) return ErrChosenChanged;  // a link or another kind of file by now
      return datapack::ErrPath;
    }
    struct stat fst {};
    if (::fstat(fd->get(), &fst) != 0) return datapack::ErrPath;
    if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) return ErrChosenChanged;
    if (fst.st_nlink != 1) return ErrChosenLinked;
  }
  chosenFile f;
  f.path = p;
  f.name = displayName(p);
  f.size = st.st_size;
  f.mtimeNs = mtimeNs(st);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f;
}

// Whether a name is there at all; a failure other than "no such file" counts as there, so
// that examining it reports the failure.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// The folder of a path as shown: each of its names without control and format characters.
std::string shownFolder(std::string_view path) {
  std::string_view dir = path.substr(0, path.size() - lastElement(path).size());
  if (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  std::string folder;
  for (size_t start = 0; start < dir.size();) {
    const size_t slash = std::min(dir.find('/', start), dir.size());
    folder += stripControls(dir.substr(start, slash - start));
    if (slash < dir.size()) folder += '/';
    start = slash + 1;
  }
  return folder.empty() ? "." : folder;
}

// What is wrong with a file taken beside a chosen ".ifo", said of that file by name: the user
// chose the ".ifo" alone, so a text about "the chosen file" would point at the wrong one.
Error aboutCompanion(const Error& err, const std::string& path) {
  if (is(err, ErrChosenMissing)) return chosenCompanionMissing(displayName(path), shownFolder(path));
  static constexpr std::pair<std::string_view, const char*> kKeys[] = {
      {"dictFileNotPlain", "dictStarDictNotPlain"},
      {"dictFileUnreadable", "dictStarDictUnreadable"},
      {"dictFileLinked", "dictStarDictLinked"},
      {"dictFileChanged", "dictStarDictChanged"},
  };
  const auto* why = as<ChosenFileError>(err);
  if (!why) return err;
  for (const auto& [chosen, beside] : kKeys) {
    if (why->MessageKey == chosen) {
      std::vector<std::pair<std::string, std::string>> args{{"file", displayName(path)}};
      return makeError<ChosenFileError>(err, beside, std::move(args));
    }
  }
  return err;
}

// A StarDict dictionary chosen by its ".ifo" alone: the ".ifo" with its ".idx" (or ".idx.gz"),
// ".dict" (or ".dict.dz") and, when there, ".syn", taken from the same folder under the same
// name, in the case of the ".ifo"'s own extension. Any other choice stays as it is.
Result<std::vector<std::string>> withCompanions(const std::vector<std::string>& paths) {
  if (paths.size() != 1) return paths;
  const std::string& ifo = paths[0];
  const std::string_view last = lastElement(ifo);
  if (last.size() <= 4 || lower(last.substr(last.size() - 4)) != ".ifo") return paths;
  // A chosen ".ifo" that is not there (a name mistyped in the dialog) or is no plain file is
  // reported as the chosen file, before any file beside it is looked for.
  if (struct stat st {}; ::lstat(ifo.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return paths;
  const bool upper = last.substr(last.size() - 3) == "IFO";
  const std::string base = ifo.substr(0, ifo.size() - 4);
  const std::string stem(last.substr(0, last.size() - 4));
  auto named = [&](std::string ext) {
    if (upper) {
      for (char& c : ext) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return ext;
  };
  std::vector<std::string> out{ifo};
  static constexpr std::pair<const char*, const char*> kParts[] = {{".idx", ".idx.gz"}, {".dict", ".dict.dz"}};
  for (const auto& [first, second] : kParts) {
    const std::string a = base + named(first), b = base + named(second);
    if (present(a)) {
      out.push_back(a);
    } else if (present(b)) {
      out.push_back(b);
    } else {
      return chosenCompanionMissing(displayName(stem + named(first)), shownFolder(ifo));
    }
  }
  if (const std::string syn = base + named(".syn"); present(syn)) out.push_back(syn);
  return out;
}

// The chosen file is still the one examined at selection.
Error unchanged(const chosenFile& f) {
  struct stat st {};
  if (::lstat(f.path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ErrChosenMissing : datapack::ErrIO;
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != f.dev || st.st_ino != f.ino || st.st_size != f.size ||
      mtimeNs(st) != f.mtimeNs) {
    return ErrChosenChanged;
  }
  if (st.st_nlink != 1) return ErrChosenLinked;
  return {};
}

}  // namespace

Result<std::optional<Selection>> Manager::Select(const Context& ctx, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return std::optional<Selection>();
  if (chosen.size() > kMaxSelectFiles) return datapack::ErrLimit;
  DV_ASSIGN_OR_RETURN(const std::vector<std::string> paths, withCompanions(chosen));
  std::vector<chosenFile> files;
  std::vector<std::string> seen;
  int64_t total = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    const bool companion = i > 0 && chosen.size() == 1;
    if (ctx.done()) return mapError(ctx.err());
    auto examined = examine(p);
    if (!examined) return companion ? aboutCompanion(examined.error(), p) : examined.error();
    chosenFile f = std::move(*examined);
    f.companion = companion;
    if (f.size < 0 || f.size > kMaxSelectBytes - total) return datapack::ErrLimit;
    total += f.size;
    std::string key = lower(lastElement(p));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return ErrChosenSameName;
    seen.push_back(std::move(key));
    files.push_back(std::move(f));
  }
  std::lock_guard g(mu);
  if (closed_ || ctx_.done()) return datapack::ErrUnavailable;
  expireSelectionsLocked();
  if (selections_.size() >= kMaxSelections) return datapack::ErrBusy;
  auto token = randomID();
  if (!token) return datapack::ErrIO;
  Selection out;
  out.Token = *token;
  out.ExpiresAt = nowMs() + kSelectionTTL;
  for (const auto& f : files) out.Files.push_back({f.name, f.size});
  selections_[*token] = selection{std::move(files), out.ExpiresAt};
  return std::optional<Selection>(std::move(out));
}

void Manager::expireSelectionsLocked() {
  const int64_t now = nowMs();
  for (auto it = selections_.begin(); it != selections_.end();) {
    if (it->second.expires <= now) {
      it = selections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Manager::signal() {
  wake_ = true;
  wakeCv_.notify_all();
}

Result<std::string> Manager::Begin(const Context& ctx, const std::string& token, const std::string& hint) {
  std::lock_guard g(mu);
  if (ctx.done()) return mapError(ctx.err());
  if (closed_ || ctx_.done()) return datapack::ErrUnavailable;
  expireSelectionsLocked();
  auto it = selections_.find(token);
  if (it == selections_.end()) return datapack::ErrSelectionExpired;
  // A file moved, replaced or changed since it was chosen says so now, as choosing it would.
  for (const auto& f : it->second.files) {
    if (ctx.done()) return mapError(ctx.err());
    if (Error err = unchanged(f)) return f.companion ? aboutCompanion(err, f.path) : err;
  }
  auto cls = classify(it->second.files, hint);
  if (!cls) return cls.error();
  if (pendingLocked() >= kMaxPending) return datapack::ErrBusy;
  auto id = randomID();
  if (!id) return datapack::ErrIO;
  store::DictionaryJob job;
  job.ID = *id;
  job.Kind = "import";
  job.State = "queued";
  job.Stage = "validating";
  job.ProgressUnit = "none";
  job.CreatedAt = job.UpdatedAt = nowMs();
  if (Error err = testPoint("store:create")) return mapError(err);
  if (Error err = store::CreateDictionaryJob(ctx, *db_, job)) return mapError(err);
  selections_.erase(it);
  queue_.push_back(task{*id, cls->format, std::move(cls->files)});
  signal();
  return *id;
}

Result<store::DictionaryJob> Manager::Status(const Context& ctx, const std::string& id) {
  auto row = store::GetDictionaryJob(ctx, *db_, id);
  if (!row) {
    if (is(row.error(), store::ErrNotFound)) return datapack::ErrNotFound;
    return mapError(row.error());
  }
  return std::move(*row);
}

Error Manager::Cancel(const Context& ctx, const std::string& id) {
  std::lock_guard g(mu);
  auto job = Status(ctx, id);
  if (!job) return job.error();
  if (job->Kind != "import") return datapack::ErrInvalid;
  if (job->State == "queued" || job->State == "running") {
    if (Error err = store::RequestDictionaryCancel(ctx, *db_, id, nowMs())) return mapError(err);
    if (auto c = cancels_.find(id); c != cancels_.end()) c->second.cancel();
  }
  return {};
}

void Manager::work() {
  for (;;) {
    task t;
    Context jobCtx = Context::background();
    std::function<void(const std::string&)> before;
    {
      std::unique_lock l(mu);
      while (queue_.empty() && !ctx_.done()) {
        if (!waitUntil(ctx_, l, wakeCv_, [&] { return wake_ || !queue_.empty(); })) break;
        wake_ = false;
      }
      if (ctx_.done()) return;
      t = std::move(queue_.front());
      queue_.pop_front();
      running_ = t.id;
      jobCtx = ctx_.withTimeout(jobTimeout_);
      cancels_.emplace(t.id, jobCtx);
      before = beforeJob_;
    }
    if (before) before(t.id);
    auto row = store::GetDictionaryJob(ctx_, *db_, t.id);
    if (row) {
      if (row->CancelRequested) jobCtx.cancel();
      if (row->Kind == "import") {
        importOne(jobCtx, std::move(*row), t);
      } else {
        uninstallOne(jobCtx, std::move(*row));
      }
    }
    // A row that cannot be read drops the task; the token and the running entry still end.
    jobCtx.cancel();
    std::lock_guard g(mu);
    cancels_.erase(t.id);
    running_.clear();
  }
}

Error Manager::stage(store::DictionaryJob& job, const std::string& st, const std::string& unit, int64_t completed,
                     std::optional<int64_t> total) {
  job.State = "running";
  job.Stage = st;
  job.ProgressUnit = unit;
  job.CompletedUnits = completed;
  job.TotalUnits = total;
  job.UpdatedAt = nowMs();
  DV_RETURN_IF_ERROR(testPoint("store:stage"));
  return store::SaveDictionaryJob(ctx_, *db_, job);
}

void Manager::finish(store::DictionaryJob& job, const std::string& state, const Error& err, bool cleanupNeeded) {
  job.State = state;
  job.CleanupRequired = cleanupNeeded;
  job.UpdatedAt = nowMs();
  job.FinishedAt = job.UpdatedAt;
  job.TotalUnits.reset();
  job.ProgressUnit = "none";
  job.CompletedUnits = 0;
  job.ErrorCode.reset();
  if (state == "failed") job.ErrorCode = mapError(err).text();
  if (testPoint("store:finish")) return;
  (void)store::SaveDictionaryJob(Context::background().withTimeout(kStoreDeadline), *db_, job);
}

store::DictionaryJob Manager::statusPointer(const std::string& id, const store::DictionaryJob& job) {
  auto row = store::GetDictionaryJob(ctx_, *db_, id);
  return row ? std::move(*row) : job;
}

namespace {
bool isCancel(const Error& err) {
  return is(err, ErrCanceled) || datapack::hasCode(err, "dict.cancelled");
}
}  // namespace

void Manager::importOne(const Context& jobCtx, store::DictionaryJob job, const task& t) {
  std::shared_ptr<version> loaded;
  bool committed = false;
  Error err;
  [&] {
    auto p = prepare(jobCtx, job, t);
    if (!p) {
      err = p.error();
      return;
    }
    const auto& verified = p->verified;
    auto regs = store::Dictionaries(jobCtx, *db_);
    if (!regs) {
      err = regs.error();
      return;
    }
    std::optional<store::DictionaryInstall> current;
    for (const auto& r : *regs) {
      if (r.PublisherID == verified.PublisherID && r.PackageID == p->manifest.PackageID) {
        p->install.DictionaryID = r.ID;
        current = r.Active;
      }
    }
    bool same = false;
    // A file of one's own takes its title from its name or its header, so the same content can
    // come again with another manifest (a renamed CSV file; an MDX file installed while every
    // MDX title was "Local MDX"): it is the dictionary already installed, not a conflict.
    const bool sameNative = current && verified.PublisherID == "local" && current->Version == p->manifest.Version &&
                            current->Release == p->manifest.Release && current->PayloadSHA256 == verified.PayloadSHA256 &&
                            current->Availability == "available";
    if (sameNative) {
      same = true;
    } else if (current) {
      datapack::Identity cur{verified.PublisherID,      p->manifest.PackageID,      current->Version,
                             current->Release,          current->ManifestSHA256,    current->PayloadSHA256};
      datapack::Identity cand{verified.PublisherID, p->manifest.PackageID,   p->manifest.Version,
                              p->manifest.Release,  verified.ManifestSHA256, verified.PayloadSHA256};
      auto chk = datapack::CheckUpdate(cur, cand);
      if (!chk) {
        err = chk.error();
        return;
      }
      same = *chk;
    }
    const bool duplicate = same && current->Availability == "available";
    if (!duplicate) {
      if (current) {
        if ((err = recordRetirement(p->install, current->ID))) return;
      }
      auto v = load(jobCtx, p->install);
      if (!v) {
        err = v.error();
        return;
      }
      loaded = *v;
    }
    if ((err = stage(job, "activating", "none", 0, std::nullopt))) return;
    std::lock_guard g(mu);
    if (jobCtx.done()) {
      err = jobCtx.err();
      return;
    }
    if (uninstalling_.count(p->install.DictionaryID)) {
      err = datapack::ErrBusy;
      return;
    }
    const Context storeCtx = Context::background().withTimeout(kStoreDeadline);
    if ((err = testPoint("store:activate"))) return;
    if (duplicate) {
      err = store::CompleteDictionaryDuplicate(storeCtx, *db_, job.ID, current->DictionaryID, current->ID, nowMs());
    } else {
      // A dictionary the user just added serves lookups at once, wherever the page is by now; an
      // update keeps the user's switch, unless the version it replaces could not serve at all
      // (and then the store still leaves off a dictionary the user switched off).
      const bool enable = !current || current->Availability != "available";
      err = store::ActivateDictionary(storeCtx, *db_, job.ID, verified.PublisherID, p->manifest.PackageID,
                                      p->install, nowMs(), enable);
    }
    if (err) return;
    committed = true;
    if (!duplicate) {
      versions_[p->install.ID] = loaded;
      loaded.reset();
      if (current) retireLocked(current->ID);
    }
  }();
  if (!committed && loaded) closeVersion(*loaded);
  if (committed) {
    job = statusPointer(job.ID, job);
    Error cerr = cleanupImport(jobCtx, job);
    finish(job, "completed", {}, static_cast<bool>(cerr));
    return;
  }
  Error cerr = cleanupOwned(job.ID);
  const bool cancelled = isCancel(err);
  finish(job, cancelled ? "cancelled" : "failed", err, static_cast<bool>(cerr));
}

}  // namespace dovira::dictinstall
