// Source release and video removal. Both write a journal into the import root before their
// first change and remove it after their last, so that calling them again with the same source
// id finishes an interrupted run; both run under the records lock, each look at the import root
// a bounded call of its drive. A release refused before its first removal changed nothing; one
// cut short after it says so ("release_unfinished"), and its journal finishes it later.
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

dovira::Error Manager::Release(const Context& ctx, const std::string& sourceID) {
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
  std::set<std::string> ids;
  const RootCall call = [this](const std::string& path, std::function<dovira::Error()> fn) { return onRoot(path, std::move(fn)); };
  DV_ASSIGN_OR_RETURN(auto recorded, journalOnDrive(call, cfg_.Root, journal, sourceID, "Jobs",
                                                    fail("store.io", "release_record", true), fail("store.io", "release_record")));
  if (recorded) ids.insert(recorded->items.begin(), recorded->items.end());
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
  const std::string journalPath = joinPath(cfg_.Root, journal);
  if (dovira::Error e = onRoot(journalPath, [journalPath, write = cfg_.write, doc = journalJson(sourceID, "Jobs", ids)] {
        return write(journalPath, doc);
      })) {
    return drive::notAnswering(e) ? e : sanitize(e);
  }
  // From the first removal on, the release is under way: what is cut short is finished by the
  // journal, at the next release of the source or the next start.
  auto unfinished = [&](const dovira::Error& why) -> dovira::Error {
    std::fprintf(stderr, "release of %s left for later: %s\n", sourceID.c_str(), why.text().c_str());
    return fail("store.io", "release_unfinished", true);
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
  if (dovira::Error e = onRoot(journalPath, [root = cfg_.Root, journal] { return dropJournal(root, journal); })) {
    return unfinished(e);
  }
  return {};
}

dovira::Error Manager::safeVideoPath(const std::string& path) const { return safeVideo(cfg_.Root, path); }

dovira::Error Manager::RemoveVideo(const Context& ctx, const std::string& sourceID) {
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
  const std::string journalPath = joinPath(cfg_.Root, journal);
  std::set<std::string> paths;
  const RootCall call = [this](const std::string& path, std::function<dovira::Error()> fn) { return onRoot(path, std::move(fn)); };
  DV_ASSIGN_OR_RETURN(auto recorded, journalOnDrive(call, cfg_.Root, journal, sourceID, "Files",
                                                    fail("store.io", "video_record", true), fail("store.io", "video_record")));
  if (recorded) paths.insert(recorded->items.begin(), recorded->items.end());

  store::Source row;
  bool rowFound = false;
  auto got = cfg_.Store->GetSource(ctx, sourceID);
  if (got) {
    row = *got;
    rowFound = true;
  } else if (!is(got.error(), store::ErrNotFound)) {
    return sanitize(got.error());
  }
  if (row.VideoPath) paths.insert(*row.VideoPath);

  std::map<std::string, manifest> planned;
  for (const auto& [id, w] : jobs_) {
    if (w->m.Job.SourceID != sourceID) continue;
    manifest copy = w->m;
    if (copy.Assets) {
      auto v = copy.Assets->find("video");
      if (v != copy.Assets->end()) {
        paths.insert(joinPath(folderOf(id), v->second.Name));
        copy.Assets->erase(v);
      }
    }
    copy.Source.VideoPath.reset();
    planned.emplace(id, std::move(copy));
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
  if (paths.empty() && !row.VideoPath) return {};
  if (dovira::Error e = onRoot(journalPath, [journalPath, write = cfg_.write, doc = journalJson(sourceID, "Files", paths)] {
        return write(journalPath, doc);
      })) {
    return drive::notAnswering(e) ? e : sanitize(e);
  }
  // Refused before a change: the journal goes too, so that nothing is removed later.
  auto withdraw = [&](const dovira::Error& why) -> dovira::Error {
    (void)onRoot(journalPath, [root = cfg_.Root, journal] { return dropJournal(root, journal); });
    return why;
  };
  bool changed = false;
  for (const auto& [id, m] : planned) {
    // Ended by a quit: the journal finishes it, as after a crash.
    if (ctx.done()) return sanitize(ctx.err());
    if (dovira::Error e = persistManifest(id, m)) {
      dovira::Error why = drive::notAnswering(e) ? e : sanitize(e);
      return changed ? why : withdraw(why);
    }
    changed = true;
  }
  row.VideoPath.reset();
  if (rowFound) {
    if (dovira::Error e = cfg_.Store->PutSource(ctx, row)) return changed ? sanitize(e) : withdraw(sanitize(e));
  }
  for (auto& [id, m] : planned) jobs_[id]->m = std::move(m);
  for (const auto& p : paths) {
    if (ctx.done()) return sanitize(ctx.err());
    DV_RETURN_IF_ERROR(checkVideo(p));
    dovira::Error e = onRoot(p, [root = cfg_.Root, rel = *relativeTo(cfg_.Root, p)]() -> dovira::Error {
      auto d = fs::Dir::open(root);
      if (!d) return d.error();
      dovira::Error removed = d->remove(rel);
      return removed && !isENOENT(removed) ? removed : dovira::Error();
    });
    if (drive::notAnswering(e)) return e;
    if (e) return fail("store.io", "video_cleanup", true);
  }
  if (dovira::Error e = onRoot(journalPath, [root = cfg_.Root, journal] { return dropJournal(root, journal); })) {
    return drive::notAnswering(e) ? e : fail("store.io", "video_cleanup", true);
  }
  return {};
}

}  // namespace dovira::ingest
