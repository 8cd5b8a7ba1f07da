// Everything that deletes: removal of owned directories, clean-up after imports, uninstall jobs
// and the start-up recovery; and the registry operations (list, enable, order).
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/parallel.h"
#include "dictinstall/files.h"
#include "dictinstall/manager.h"
#include "store/errors.h"

namespace dovira::dictinstall {
namespace {

// Uninstall answers ErrBusy once this many jobs are pending.
constexpr size_t kMaxPending = 3;
// Covers the whole start-up recovery, clean-up and verification together.
constexpr auto kRecoverDeadline = std::chrono::seconds(600);
// Installs verified at once at start-up: enough to keep a few cores and the disk busy.
constexpr size_t kLoadWorkers = 4;

}  // namespace

// Removes what a job left behind. A stored install row means the installed directory is in use and
// stays; if that lookup fails, nothing is deleted. The background context lets a cancelled job
// still be cleaned up.
Error Manager::cleanupOwned(const std::string& jobID) {
  auto exists = store::DictionaryInstallExists(Context::background(), *db_, jobID);
  if (!exists) return exists.error();
  DV_RETURN_IF_ERROR(remove("staging", jobID));
  if (!*exists) DV_RETURN_IF_ERROR(remove("installed", jobID));
  return {};
}

// Deletes the job's leftovers and then the installs it replaced. Their IDs come from two places,
// retired rows of the same dictionary and the new install's retired.json, and a set merges
// duplicates.
Error Manager::cleanupImport(const Context& ctx, const store::DictionaryJob& job) {
  DV_RETURN_IF_ERROR(cleanupOwned(job.ID));
  std::set<std::string> ids;
  if (job.DictionaryID) {
    auto installs = store::DictionaryInstalls(ctx, *db_);
    if (!installs) return installs.error();
    for (const auto& i : *installs) {
      if (i.DictionaryID == *job.DictionaryID && i.Availability == "retired") ids.insert(i.ID);
    }
  }
  // The ID becomes part of a path, so its form is checked first; the same goes for IDs read from
  // the file.
  if (job.InstallID && validAreaID(*job.InstallID)) {
    const std::string dir = "installed/" + *job.InstallID;
    auto h = files_->openDir(dir);
    if (h) {
      auto bytes = readSmall(*h, "retired.json", 4096);
      if (bytes) {
        auto v = json::read(*bytes);
        if (!v || !v->is_array()) return datapack::ErrChecksum;
        for (const auto& e : *v) {
          if (!e.is_string()) return datapack::ErrChecksum;
          const std::string id = e.get<std::string>();
          if (!validAreaID(id)) return datapack::ErrPath;
          ids.insert(id);
        }
      } else if (!notExist(bytes.error())) {
        return bytes.error();
      }
    } else if (!notExist(h.error())) {
      return h.error();
    }
  }
  auto regs = store::Dictionaries(ctx, *db_);
  if (!regs) return regs.error();
  for (const auto& r : *regs) {
    // An active install is never removed, even if retired.json names it.
    if (r.Active) ids.erase(r.Active->ID);
  }
  for (const auto& id : ids) {
    // If the wait fails, the directory stays and the remaining IDs are left for a later clean-up.
    DV_RETURN_IF_ERROR(waitRetired(ctx, id));
    DV_RETURN_IF_ERROR(remove("installed", id));
  }
  return {};
}

// Writes the replaced ID as a one-element JSON array, the form cleanupImport reads. InstalledBytes
// grows by the file's length because prepare measured the tree before it existed.
Error Manager::recordRetirement(store::DictionaryInstall& install, const std::string& replacedID) {
  if (!validAreaID(install.ID) || !validAreaID(replacedID)) return datapack::ErrPath;
  auto h = files_->openDir("installed/" + install.ID);
  if (!h) return h.error();
  json::Value list = json::Value::array({replacedID});
  DV_ASSIGN_OR_RETURN(std::string bytes, json::write(list));
  DV_RETURN_IF_ERROR(writeNew(*h, "retired.json", bytes));
  install.InstalledBytes += static_cast<int64_t>(bytes.size());
  return {};
}

Result<std::string> Manager::Uninstall(const Context& ctx, const std::string& dictID) {
  std::lock_guard g(mu);
  if (closed_ || ctx_.done()) return datapack::ErrUnavailable;
  // A repeated request gets the ID of the job already under way, even when the queue is full.
  if (auto it = uninstalling_.find(dictID); it != uninstalling_.end()) return it->second;
  auto regs = store::Dictionaries(ctx, *db_);
  if (!regs) return mapError(regs.error());
  auto reg = std::find_if(regs->begin(), regs->end(), [&](const auto& r) { return r.ID == dictID; });
  if (reg == regs->end()) return datapack::ErrNotFound;
  if (pendingLocked() >= kMaxPending) return datapack::ErrBusy;
  auto id = randomID();
  if (!id) return datapack::ErrIO;
  store::DictionaryJob job;
  job.ID = *id;
  job.DictionaryID = dictID;
  if (reg->Active) job.InstallID = reg->Active->ID;
  job.Kind = "uninstall";
  job.State = "queued";
  job.Stage = "retiring";
  job.ProgressUnit = "none";
  // Set from the start, so recover picks the job up if the program stops before the files are
  // gone.
  job.CleanupRequired = true;
  job.CreatedAt = job.UpdatedAt = nowMs();
  if (Error err = testPoint("store:uninstall")) return mapError(err);
  // The store comes first: if it refuses, neither the queue nor the retired version has been
  // touched.
  if (Error err = store::BeginDictionaryUninstall(ctx, *db_, dictID, job)) return mapError(err);
  uninstalling_[dictID] = *id;
  if (reg->Active) retireLocked(reg->Active->ID);
  queue_.push_back(task{*id, "", {}});
  signal();
  return *id;
}

// The job ends as completed even when deleting fails; the clean-up flag then carries the rest over
// to the next start.
void Manager::uninstallOne(const Context& jobCtx, store::DictionaryJob job) {
  if (stage(job, "retiring", "none", 0, std::nullopt)) {
    finish(job, "completed", {}, true);
    return;
  }
  Error err = cleanupUninstall(jobCtx, job);
  finish(job, "completed", {}, static_cast<bool>(err));
  if (!err && job.DictionaryID) {
    std::lock_guard g(mu);
    // Reached only after full success. Until then Enable answers ErrBusy and Uninstall returns
    // this job's ID.
    uninstalling_.erase(*job.DictionaryID);
  }
}

// The dictionary row is deleted last, after every directory, so an interrupted run still finds its
// installs when recover repeats it.
Error Manager::cleanupUninstall(const Context& ctx, const store::DictionaryJob& job) {
  if (!job.DictionaryID) return {};
  const std::string& dict = *job.DictionaryID;
  DV_RETURN_IF_ERROR(testPoint("store:detach"));
  DV_RETURN_IF_ERROR(store::DetachDictionary(ctx, *db_, dict));
  auto installs = store::DictionaryInstalls(ctx, *db_);
  if (!installs) return installs.error();
  for (const auto& i : *installs) {
    if (i.DictionaryID != dict) continue;
    DV_RETURN_IF_ERROR(waitRetired(ctx, i.ID));
    DV_RETURN_IF_ERROR(remove("installed", i.ID));
  }
  DV_RETURN_IF_ERROR(testPoint("store:delete"));
  return store::DeleteDictionary(ctx, *db_, dict);
}

std::vector<Result<std::shared_ptr<version>>> Manager::loadAll(const Context& ctx,
                                                                const std::vector<const store::DictionaryInstall*>& installs) {
  // Each worker fills only the slot of its own index, so no lock is needed and results keep the
  // order of installs whichever finishes first.
  std::vector<std::optional<Result<std::shared_ptr<version>>>> slots(installs.size());
  forEachParallel(installs.size(), verifyWorkers(kLoadWorkers), [&](size_t i) { slots[i] = load(ctx, *installs[i]); });
  std::vector<Result<std::shared_ptr<version>>> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Runs clean-up before loading, so that versions are opened only for dictionaries that remain. An
// error returned here ends the recovery, whereas a failed clean-up is merely noted on its job.
Error Manager::recover() {
  const Context ctx = ctx_.withTimeout(kRecoverDeadline);
  DV_RETURN_IF_ERROR(store::PruneDictionaryJobs(ctx, *db_));
  auto jobs = store::DictionaryJobs(ctx, *db_);
  if (!jobs) return jobs.error();
  for (auto& job : *jobs) {
    const bool unfinished = job.State == "queued" || job.State == "running";
    if (!unfinished && !job.CleanupRequired) continue;
    if (job.Kind == "uninstall") {
      Error err = cleanupUninstall(ctx, job);
      finish(job, "completed", {}, static_cast<bool>(err));
      // Keeps the dictionary marked as being uninstalled, so it cannot be enabled while its files
      // await another try.
      if (err && job.DictionaryID) uninstalling_[*job.DictionaryID] = job.ID;
      continue;
    }
    Error err = cleanupImport(ctx, job);
    if (unfinished) {
      // An interrupted import is not resumed; its files are gone, so it ends as cancelled.
      finish(job, "cancelled", {}, static_cast<bool>(err));
    } else {
      // A job that had already ended keeps its state; only the clean-up flag and time change.
      job.CleanupRequired = static_cast<bool>(err);
      job.UpdatedAt = nowMs();
      DV_RETURN_IF_ERROR(store::SaveDictionaryJob(ctx, *db_, job));
    }
  }
  auto regs = store::Dictionaries(ctx, *db_);
  if (!regs) return regs.error();
  // Installs are independent: they are verified side by side (each is bound by its disk reads
  // and its hashing and inflating), then taken in registration order as one at a time would be.
  std::vector<const store::DictionaryInstall*> active;
  for (const auto& r : *regs) {
    // These pointers refer into regs, which must not change until loading is over.
    if (r.Active) active.push_back(&*r.Active);
  }
  std::vector<Result<std::shared_ptr<version>>> loaded = loadAll(ctx, active);
  size_t at = 0;
  // Closes versions nobody took when the loop below returns early. With three loaded and a failure
  // at the second, at is 2 and only the third is closed here.
  struct CloseUnused {
    std::vector<Result<std::shared_ptr<version>>>& loaded;
    size_t& at;
    ~CloseUnused() {
      for (size_t i = at; i < loaded.size(); ++i) {
        if (loaded[i]) closeVersion(**loaded[i]);
      }
    }
  } closeUnused{loaded, at};
  for (const auto& r : *regs) {
    if (!r.Active) continue;
    // Advances only for registrations with an active install, the same filter that filled active.
    auto v = std::move(loaded[at++]);
    if (v) {
      versions_[r.Active->ID] = *v;
      continue;
    }
    const Error& err = v.error();
    // A file missing anywhere in the install is the same as a missing install: the dictionary
    // is disabled and the start goes on. Running out of time or being cancelled is no verdict
    // on the files, so it must never disable anything.
    const bool missing = notExist(err);
    const auto* code = as<datapack::CodeError>(err);
    const bool verdict = code && code->code != "dict.io" && code->code != "dict.cancelled" &&
                         code->code != "dict.timed_out";
    // Anything that is neither missing nor a verdict stops the start: dict.io, for instance,
    // returns here and leaves the dictionary enabled.
    if (!missing && !verdict) return err;
    auto changed = store::MarkDictionaryMissing(ctx, *db_, r.ID, r.Active->ID, r.Active->PayloadSHA256);
    if (!changed) return changed.error();
  }
  // A fresh data directory, without jobs or dictionaries, gets no reconcile record.
  if (!jobs->empty() || !regs->empty()) {
    auto id = randomID();
    if (!id) return id.error();
    store::DictionaryJob rec;
    rec.ID = *id;
    rec.Kind = "reconcile";
    rec.State = "completed";
    rec.Stage = "reconciling";
    rec.ProgressUnit = "none";
    rec.CreatedAt = rec.UpdatedAt = nowMs();
    rec.FinishedAt = rec.CreatedAt;
    DV_RETURN_IF_ERROR(store::CreateDictionaryJob(ctx, *db_, rec));
  }
  return {};
}

// ---- registry ---------------------------------------------------------------------------------

Result<std::vector<Installed>> Manager::List(const Context& ctx) {
  std::lock_guard g(mu);
  auto regs = store::Dictionaries(ctx, *db_);
  if (!regs) return mapError(regs.error());
  std::vector<Installed> out;
  for (auto& r : *regs) {
    Installed i;
    if (r.Active) {
      // Must precede the move of r below. Without a loaded version the manifest stays at its
      // default.
      if (auto it = versions_.find(r.Active->ID); it != versions_.end()) i.Manifest = it->second->manifest;
    }
    i.Registration = std::move(r);
    out.push_back(std::move(i));
  }
  return out;
}

Error Manager::Enable(const Context& ctx, const std::string& id, bool enabled) {
  std::lock_guard g(mu);
  auto regs = store::Dictionaries(ctx, *db_);
  if (!regs) return mapError(regs.error());
  auto reg = std::find_if(regs->begin(), regs->end(), [&](const auto& r) { return r.ID == id; });
  if (reg == regs->end()) return datapack::ErrNotFound;
  if (uninstalling_.count(id)) return datapack::ErrBusy;
  // Enabling needs an available install whose version is loaded and not retired; disabling needs
  // none of this. Testing count first keeps operator[] from inserting a null version.
  if (enabled) {
    const bool ok = reg->Active && reg->Active->Availability == "available" && versions_.count(reg->Active->ID) &&
                    !versions_[reg->Active->ID]->retired;
    if (!ok) return datapack::ErrReimportRequired;
  }
  if (Error err = store::EnableDictionary(ctx, *db_, id, enabled)) {
    return is(err, store::ErrNotFound) ? datapack::ErrNotFound : mapError(err);
  }
  return {};
}

// Takes 1 to 200 distinct, registered IDs and writes nothing until all have passed.
Error Manager::SetOrder(const Context& ctx, const std::vector<std::string>& ids) {
  std::lock_guard g(mu);
  auto regs = store::Dictionaries(ctx, *db_);
  if (!regs) return mapError(regs.error());
  if (ids.empty() || ids.size() > 200) return datapack::ErrInvalid;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) return datapack::ErrInvalid;
    if (std::none_of(regs->begin(), regs->end(), [&](const auto& r) { return r.ID == id; })) {
      return datapack::ErrNotFound;
    }
  }
  std::vector<std::string> order = ids;
  // Unnamed dictionaries follow in their present order: with A, B, C, D registered, the request C,
  // A gives C, A, B, D.
  for (const auto& r : *regs) {
    if (!seen.count(r.ID)) order.push_back(r.ID);
  }
  if (Error err = store::OrderDictionaries(ctx, *db_, order)) return mapError(err);
  return {};
}

}  // namespace dovira::dictinstall
