// Source release and video removal. A release writes a journal before its first removal and
// removes it after its last, so that calling it again with the same source id finishes an
// interrupted run; a video removal records its decision before its first change. Both keep their
// journals in the decisions folder (the data folder, on the local disk): a write that the import
// root's drive holds back can land at any later time, so nothing that decides may be written
// there. Both run under the records lock, each look at the import root a bounded call of its
// drive. A release refused before its first removal changed nothing; one cut short after it says
// so ("release_unfinished"), and its journal finishes it later. A video removal refused before
// its decision changed nothing; once decided the source has no video, and what the drive did not
// do is finished at a later start.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/drive.h"
#include "base/fs.h"
#include "ingest/manager.h"
#include "ingest/records.h"

namespace dovira::ingest {

namespace {

bool isENOENT(const dovira::Error& e) {
  const fs::PathError* pe = as<fs::PathError>(e);
  return pe && pe->errnum == ENOENT;
}

// Reads a journal: nullopt when absent; the error `other` when its lookup fails otherwise, and
// `bad` when it is not a regular file of at most 4 MiB holding a record of this source.
struct Journal {
  std::vector<std::string> items;
};
Result<std::optional<Journal>> readJournal(const fs::Dir& root, const std::string& name, const std::string& sourceID,
                                           const char* member, const dovira::Error& other,
                                           const dovira::Error& bad) {
  auto st = root.stat(name);
  if (!st) {
    if (isENOENT(st.error())) return std::optional<Journal>();
    return other;
  }
  if (!S_ISREG(st->st_mode) || st->st_size > kMaxManifestBytes) return bad;
  auto text = root.readFile(name, kMaxManifestBytes);
  if (!text) return bad;
  auto v = json::read(*text);
  if (!v || !v->is_object()) return bad;
  const json::Value* sid = json::field(*v, "SourceID");
  if (!sid || !sid->is_string() || sid->get<std::string>() != sourceID) return bad;
  Journal j;
  const json::Value* items = json::field(*v, member);
  if (items && !items->is_null()) {
    if (!items->is_array()) return bad;
    for (const auto& x : *items) {
      if (!x.is_string()) return bad;
      j.items.push_back(x.get<std::string>());
    }
  }
  return std::optional<Journal>(std::move(j));
}

json::Value journalJson(const std::string& sourceID, const char* member, const std::set<std::string>& items) {
  json::Value o = json::Value::object();
  o["SourceID"] = sourceID;
  json::Value a = json::Value::array();
  for (const auto& x : items) a.push_back(x);
  o[member] = std::move(a);
  return o;
}

// Whether a folder tree holds no symbolic link at any depth; a missing folder holds none.
bool linkFree(const fs::Dir& parent, const std::string& name) {
  auto st = parent.stat(name);
  if (!st) return isENOENT(st.error());
  if (S_ISLNK(st->st_mode)) return false;
  if (!S_ISDIR(st->st_mode)) return true;
  auto dir = parent.openDir(name);
  if (!dir) return false;
  auto names = dir->list();
  if (!names) return false;
  for (const auto& n : *names) {
    if (!linkFree(*dir, n)) return false;
  }
  return true;
}

using RootCall = std::function<dovira::Error(const std::string& path, std::function<dovira::Error()> fn)>;

// `readJournal` as a call of the import root's drive.
Result<std::optional<Journal>> journalOnDrive(const RootCall& onRoot, const std::string& rootPath, const std::string& name,
                                              const std::string& sourceID, const char* member, const dovira::Error& other,
                                              const dovira::Error& bad) {
  auto slot = std::make_shared<std::optional<Result<std::optional<Journal>>>>();
  dovira::Error e = onRoot(joinPath(rootPath, name), [slot, rootPath, name, sourceID, member, other, bad]() -> dovira::Error {
    auto root = fs::Dir::open(rootPath);
    if (!root) return other;
    slot->emplace(readJournal(*root, name, sourceID, member, other, bad));
    return {};
  });
  if (e) return e;
  return std::move(**slot);
}

// Removes a journal of the import root once what it records is done (flushing the removals
// before it); a journal already gone is no error.
dovira::Error dropJournal(const std::string& rootPath, const std::string& journal) {
  auto d = fs::Dir::open(rootPath);
  if (!d) return d.error();
  (void)d->sync();
  if (dovira::Error e = d->remove(journal); e && !isENOENT(e)) return e;
  return {};
}

// Where the journals are kept: the decisions folder, or the import root itself (a call of its drive).
struct Place {
  std::string dir;
  bool local = false;
};

Place keptIn(const Config& c) {
  if (c.Decisions.empty() || c.Decisions == c.Root) return {c.Root, false};
  return {c.Decisions, true};
}

Result<std::optional<Journal>> readKept(const RootCall& onRoot, const Place& at, const std::string& name,
                                        const std::string& sourceID, const char* member, const dovira::Error& other,
                                        const dovira::Error& bad) {
  if (!at.local) return journalOnDrive(onRoot, at.dir, name, sourceID, member, other, bad);
  auto d = fs::Dir::open(at.dir);
  if (!d) return other;
  return readJournal(*d, name, sourceID, member, other, bad);
}

dovira::Error writeKept(const RootCall& onRoot, const Place& at, const WriteFunc& write, const std::string& name,
                        json::Value doc) {
  const std::string path = joinPath(at.dir, name);
  if (at.local) return write(path, doc);
  return onRoot(path, [path, write, doc = std::move(doc)] { return write(path, doc); });
}

dovira::Error dropKept(const RootCall& onRoot, const Place& at, const std::string& name) {
  if (at.local) return dropJournal(at.dir, name);
  return onRoot(joinPath(at.dir, name), [dir = at.dir, name] { return dropJournal(dir, name); });
}

dovira::Error safeVideo(const std::string& rootPath, const std::string& path) {
  auto unsafe = [] { return fail("store.io", "unsafe_artifact"); };
  if (path.empty() || path[0] != '/' || cleanPath(path) != path) return unsafe();
  auto rel = relativeTo(rootPath, path);
  if (!rel) return unsafe();
  size_t slash = rel->find('/');
  if (slash == std::string::npos) return unsafe();
  std::string job = rel->substr(0, slash), name = rel->substr(slash + 1);
  if (!validID(job) || name.empty() || name == "." || name == "..") return unsafe();
  if (name.find_first_of(std::string("/\\\0:", 4)) != std::string::npos) return unsafe();
  auto root = fs::Dir::open(rootPath);
  if (!root) return unsafe();
  auto st = root->stat(job);
  if (!st) return isENOENT(st.error()) ? dovira::Error() : unsafe();
  if (S_ISLNK(st->st_mode)) return unsafe();
  auto file = root->stat(*rel);
  if (!file) return isENOENT(file.error()) ? dovira::Error() : unsafe();
  if (!S_ISREG(file->st_mode)) return unsafe();
  return {};
}

}  // namespace

dovira::Error Manager::canonicalRoot() {
  return onRoot(cfg_.Root, [root = cfg_.Root]() -> dovira::Error {
    char real[PATH_MAX];
    if (!::realpath(root.c_str(), real) || root != real) return fail("store.io", "unsafe_directory");
    return {};
  });
}

bool Manager::sourceBusy(const std::string& sourceID) const {
  if (preparing_.count(sourceID)) return true;
  for (const auto& [id, w] : jobs_) {
    if (w->m.Job.SourceID == sourceID && (w->active || w->pub.PublicationPending)) return true;
  }
  return false;
}

dovira::Error Manager::Release(const Context& ctx, const std::string& sourceID,
                               const std::function<dovira::Error()>& beforeRemoving) {
  DV_RETURN_IF_ERROR(AwaitRead());
  Records records(*this);
  DV_RETURN_IF_ERROR(records.error());
  if (ctx.done()) return sanitize(ctx.err());
  if (sourceID.empty()) return fail("invalid.argument", "source_missing");
  if (sourceBusy(sourceID)) return fail("source.busy", "source_running");
  catchUp();
  if (rootUnread_ || !unread_.empty()) {
    // A folder not read yet may be this source's: nothing is released until it is.
    return makeError<drive::NotAnswering>(rootUnread_ ? cfg_.Root : folderOf(*unread_.begin()));
  }
  DV_RETURN_IF_ERROR(canonicalRoot());
  const std::string journal = ".release-" + sha256Hex(sourceID) + ".json";
  const RootCall call = [this](const std::string& path, std::function<dovira::Error()> fn) { return onRoot(path, std::move(fn)); };
  const Place kept = keptIn(cfg_), older{cfg_.Root, false};
  const dovira::Error unread = fail("store.io", "release_record", true), bad = fail("store.io", "release_record");
  std::set<std::string> ids;
  DV_ASSIGN_OR_RETURN(auto recorded, readKept(call, kept, journal, sourceID, "Jobs", unread, bad));
  if (recorded) ids.insert(recorded->items.begin(), recorded->items.end());
  // An earlier version kept the journal in the import root.
  std::optional<Journal> onDrive;
  if (kept.local) {
    DV_ASSIGN_OR_RETURN(onDrive, readKept(call, older, journal, sourceID, "Jobs", unread, bad));
    if (onDrive) ids.insert(onDrive->items.begin(), onDrive->items.end());
  }
  for (const auto& [id, w] : jobs_) {
    if (w->m.Job.SourceID == sourceID) ids.insert(id);
  }
  for (const auto& id : ids) {
    auto it = jobs_.find(id);
    if (it != jobs_.end() && it->second->m.Job.SourceID != sourceID) {
      // A folder whose manifest became unreadable during an earlier release is only a placeholder.
      const auto& err = it->second->m.Job.Err;
      if (!err || err->Reason != "manifest_corrupt") return fail("store.io", "release_record");
    }
    if (!validID(id)) return fail("store.io", "unsafe_directory");
  }
  // Every folder is looked at before anything changes.
  for (const auto& id : ids) {
    dovira::Error linked = onRoot(folderOf(id), [root = cfg_.Root, id]() -> dovira::Error {
      auto d = fs::Dir::open(root);
      if (!d) return d.error();
      return linkFree(*d, id) ? dovira::Error() : fail("store.io", "unsafe_directory");
    });
    if (drive::notAnswering(linked)) return linked;
    if (linked) return fail("store.io", "unsafe_directory");
  }
  if (ids.empty()) return {};
  if (dovira::Error e = writeKept(call, kept, cfg_.write, journal, journalJson(sourceID, "Jobs", ids))) {
    return drive::notAnswering(e) ? e : sanitize(e);
  }
  if (beforeRemoving) {
    // The records lock stays held; the manager's mutex goes while the caller lets go of the source.
    records.lk_.unlock();
    dovira::Error refused = beforeRemoving();
    records.lk_.lock();
    if (refused) {
      // Nothing was removed: a journal of this call goes, one of an earlier run cut short stays.
      if (!recorded) (void)dropKept(call, kept, journal);
      return refused;
    }
  }
  // From the first removal on, the release is under way: what is cut short is finished by the
  // journal, at the next release of the source or the next start.
  auto unfinished = [&](const dovira::Error& why) -> dovira::Error {
    std::fprintf(stderr, "release of %s left for later: %s\n", sourceID.c_str(), why.text().c_str());
    // The file whose drive did not answer travels with it, for the answer to name.
    return makeError<Error>("store.io", "release_unfinished", true, -1, drive::notAnsweringPath(why));
  };
  bool removing = false;
  for (const auto& id : ids) {
    // Ended by a quit before any removal: the journal finishes it, as after a crash.
    if (ctx.done()) return removing ? unfinished(ctx.err()) : sanitize(ctx.err());
    removing = true;
    dovira::Error removed = onRoot(folderOf(id), [root = cfg_.Root, id]() -> dovira::Error {
      auto d = fs::Dir::open(root);
      if (!d) return d.error();
      return d->removeAll(id);
    });
    if (removed) return unfinished(removed);
  }
  for (const auto& id : ids) {
    jobs_.erase(id);
    pending_.erase(id);
  }
  if (onDrive) {
    if (dovira::Error e = dropKept(call, older, journal)) return unfinished(e);
  }
  if (dovira::Error e = dropKept(call, kept, journal)) return unfinished(e);
  return {};
}

dovira::Error Manager::safeVideoPath(const std::string& path) const { return safeVideo(cfg_.Root, path); }

dovira::Error Manager::RemoveVideo(const Context& ctx, const std::string& sourceID) {
  return removeVideo(ctx, sourceID, false);
}

dovira::Error Manager::ResumeVideoRemoval(const Context& ctx, const std::string& sourceID) {
  return removeVideo(ctx, sourceID, true);
}

// What decides a video removal is its journal in the decisions folder, written once every file was
// looked at and before the first change, and the source row without its video, which follows it:
// a refusal up to the row leaves everything as it was (its journal goes, and nothing was written
// on the drive); from the row on the removal is done, and whatever of it the drive does not do
// now is finished by the journal at a later start. A journal in the import root is an earlier
// version's, written before anything changed and perhaps landed long after its call was refused:
// what the row says decides it.
dovira::Error Manager::removeVideo(const Context& ctx, const std::string& sourceID, bool resuming) {
  DV_RETURN_IF_ERROR(AwaitRead());
  Records records(*this);
  DV_RETURN_IF_ERROR(records.error());
  if (ctx.done()) return sanitize(ctx.err());
  if (closed_ || sourceID.empty()) return fail("invalid.argument", "source_missing");
  if (sourceBusy(sourceID)) return fail("source.busy", "source_running");
  catchUp();
  if (rootUnread_ || !unread_.empty()) {
    return makeError<drive::NotAnswering>(rootUnread_ ? cfg_.Root : folderOf(*unread_.begin()));
  }
  DV_RETURN_IF_ERROR(canonicalRoot());
  const std::string journal = ".video-" + sha256Hex(sourceID) + ".json";
  const RootCall call = [this](const std::string& path, std::function<dovira::Error()> fn) { return onRoot(path, std::move(fn)); };
  const Place kept = keptIn(cfg_), older{cfg_.Root, false};
  const dovira::Error unread = fail("store.io", "video_record", true), bad = fail("store.io", "video_record");
  std::set<std::string> paths;
  DV_ASSIGN_OR_RETURN(auto decided, readKept(call, kept, journal, sourceID, "Files", unread, bad));
  if (decided) paths.insert(decided->items.begin(), decided->items.end());
  std::optional<Journal> onDrive;
  if (kept.local) {
    DV_ASSIGN_OR_RETURN(onDrive, readKept(call, older, journal, sourceID, "Files", unread, bad));
    if (onDrive) paths.insert(onDrive->items.begin(), onDrive->items.end());
  }

  store::Source row;
  bool rowFound = false;
  auto got = cfg_.Store->GetSource(ctx, sourceID);
  if (got) {
    row = *got;
    rowFound = true;
  } else if (!is(got.error(), store::ErrNotFound)) {
    return sanitize(got.error());
  }
  if (resuming && !decided) {
    if (!onDrive) return {};
    if (rowFound && row.VideoPath) {
      // Never decided: the user was told it was refused, or nothing. The video stays.
      return dropKept(call, older, journal);
    }
  }
  if (row.VideoPath) paths.insert(*row.VideoPath);

  std::map<std::string, manifest> planned;
  for (const auto& [id, w] : jobs_) {
    if (w->m.Job.SourceID != sourceID) continue;
    manifest copy = w->m;
    bool had = false;
    if (copy.Assets) {
      auto v = copy.Assets->find("video");
      if (v != copy.Assets->end()) {
        paths.insert(joinPath(folderOf(id), v->second.Name));
        copy.Assets->erase(v);
        had = true;
      }
    }
    if (copy.Source.VideoPath) had = true;
    copy.Source.VideoPath.reset();
    if (had) planned.emplace(id, std::move(copy));
  }
  auto checkVideo = [&](const std::string& p) -> dovira::Error {
    return onRoot(p, [rootPath = cfg_.Root, p]() { return safeVideo(rootPath, p); });
  };
  for (const auto& p : paths) {
    DV_RETURN_IF_ERROR(checkVideo(p));
    if (p == row.AudioPath) return fail("store.io", "unsafe_artifact");
    for (const auto& [id, w] : jobs_) {
      if (!w->m.Assets) continue;
      for (const auto& [role, a] : *w->m.Assets) {
        if (role != "video" && joinPath(folderOf(id), a.Name) == p) return fail("store.io", "unsafe_artifact");
      }
    }
  }
  if (paths.empty() && !row.VideoPath) {
    if (onDrive) DV_RETURN_IF_ERROR(dropKept(call, older, journal));
    if (decided) DV_RETURN_IF_ERROR(dropKept(call, kept, journal));
    return {};
  }
  if (!decided) {
    if (dovira::Error e = writeKept(call, kept, cfg_.write, journal, journalJson(sourceID, "Files", paths))) {
      return drive::notAnswering(e) ? e : sanitize(e);
    }
  }
  // Refused before the row changed: the journal of this call goes, so that nothing is removed later.
  auto withdraw = [&](const dovira::Error& why) -> dovira::Error {
    if (!decided) (void)dropKept(call, kept, journal);
    return why;
  };
  // Ended by a quit: the journal finishes it, as after a crash.
  if (ctx.done()) return sanitize(ctx.err());
  if (rowFound && row.VideoPath) {
    row.VideoPath.reset();
    if (dovira::Error e = cfg_.Store->PutSource(ctx, row)) return withdraw(sanitize(e));
  }
  // Decided: the source has no video now, whatever the drive does.
  auto unfinished = [&](const dovira::Error& why) -> dovira::Error {
    std::fprintf(stderr, "video removal of %s left for later: %s\n", sourceID.c_str(), why.text().c_str());
    return makeError<Error>("store.io", "video_unfinished", true, -1, drive::notAnsweringPath(why));
  };
  for (auto& [id, m] : planned) {
    if (ctx.done()) return sanitize(ctx.err());
    if (dovira::Error e = persistManifest(id, m)) return unfinished(e);
    jobs_[id]->m = std::move(m);
  }
  for (const auto& p : paths) {
    if (ctx.done()) return sanitize(ctx.err());
    if (dovira::Error e = checkVideo(p)) return unfinished(e);
    dovira::Error e = onRoot(p, [root = cfg_.Root, rel = *relativeTo(cfg_.Root, p)]() -> dovira::Error {
      auto d = fs::Dir::open(root);
      if (!d) return d.error();
      dovira::Error removed = d->remove(rel);
      return removed && !isENOENT(removed) ? removed : dovira::Error();
    });
    if (e) return unfinished(e);
  }
  if (onDrive) {
    if (dovira::Error e = dropKept(call, older, journal)) return unfinished(e);
  }
  if (dovira::Error e = dropKept(call, kept, journal)) return unfinished(e);
  return {};
}

}  // namespace dovira::ingest
