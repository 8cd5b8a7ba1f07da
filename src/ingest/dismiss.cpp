// Dismissal of finished jobs and the clean-up of their leftover work files.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/drive.h"
#include "base/fs.h"
#include "ingest/manager.h"
#include "ingest/records.h"

namespace dovira::ingest {

namespace {

// A bare prefix is not a work folder name; something must follow it.
constexpr std::string_view kWorkPrefix = "asr-work-";

// Lets a removal count as done when the entry has already vanished.
bool isENOENT(const dovira::Error& e) {
  const fs::PathError* pe = as<fs::PathError>(e);
  return pe && pe->errnum == ENOENT;
}

// Gives an empty string when the path cannot be resolved.
std::string resolvedRoot(const std::string& root) {
  char real[PATH_MAX];
  return ::realpath(root.c_str(), real) ? std::string(real) : std::string();
}

}  // namespace

// Files are cleaned up first, then the dismissal record is written, and only then does the job in
// memory change, so a failure on the way leaves it undismissed and the call can be repeated. An
// unknown job is a success. One already dismissed gets another clean-up but no second record.
dovira::Error Manager::Dismiss(const std::string& jobID) {
  DV_RETURN_IF_ERROR(AwaitRead());
  Records records(*this);
  DV_RETURN_IF_ERROR(records.error());
  if (closed_) return fail("invalid.argument", "closed");
  catchUp();
  auto it = jobs_.find(jobID);
  if (it == jobs_.end()) return {};
  work& w = *it->second;
  // A first dismissal needs a job that failed or was cancelled, is not active and has no
  // publication pending.
  if (!w.dismissed && (w.active || w.pub.PublicationPending ||
                       (w.pub.State != state::Failed && w.pub.State != state::Cancelled))) {
    return fail("invalid.argument", "not_finished");
  }
  if (!validID(jobID)) return fail("store.io", "dismiss_directory");
  const std::string folder = folderOf(jobID);
  // The root must equal its own resolved path, and `lstat` does not follow a link, so a job folder
  // that is a symbolic link is refused before anything is deleted.
  DV_RETURN_IF_ERROR(onRoot(folder, [root = cfg_.Root, folder]() -> dovira::Error {
    struct stat st;
    if (resolvedRoot(root) != root) return fail("store.io", "dismiss_directory");
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("store.io", "dismiss_directory");
    return {};
  }));
  DV_RETURN_IF_ERROR(cleanupDismissed(w));
  if (w.dismissed) return {};
  const std::string record = joinPath(folder, ".dismissed.json");
  if (dovira::Error e = onRoot(record, [record, write = cfg_.write, doc = dismissalJson(jobID)] { return write(record, doc); })) {
    // A drive that does not answer keeps its own error, so the caller can still tell it apart.
    return drive::notAnswering(e) ? e : sanitize(e);
  }
  w.dismissed = true;
  pending_.erase(jobID);
  return {};
}

// Builds the set of paths that must survive, from the job's assets and all stored sources, then
// deletes only work folders and partial files outside it. A failed store listing stops the
// clean-up before any deletion, since the set would be incomplete.
dovira::Error Manager::cleanupDismissed(const work& w) {
  if (cfg_.PreserveWork) return {};
  const std::string& id = w.m.Job.ID;
  const std::string folder = folderOf(id);
  std::set<std::string> keep;
  if (w.m.Assets) {
    for (const auto& [role, a] : *w.m.Assets) keep.insert(joinPath(folder, a.Name));
  }
  // A page with fewer than 1000 rows is the last. With exactly 2000 sources, a third, empty page
  // ends the loop.
  for (int64_t offset = 0;; offset += 1000) {
    auto page = cfg_.Store->ListSources(ctx_, store::Page{1000, offset});
    if (!page) return sanitize(page.error());
    for (const auto& s : *page) {
      for (const std::optional<std::string>& p :
           {std::optional<std::string>(s.AudioPath), s.VideoPath, s.ThumbPath}) {
        if (!p || p->empty()) continue;
        keep.insert(cleanPath(*p));
      }
    }
    if (page->size() < 1000) break;
  }
  return onRoot(folder, [root = cfg_.Root, folder, id, keep = std::move(keep), hasAssets = w.m.Assets.has_value()]() mutable -> dovira::Error {
    // A stored path may name the folder through a link (the media moved to another disk).
    std::vector<std::string> linked;
    for (const auto& clean : keep) {
      // Only the parent is resolved; the last name stays as written. If `/media` links to `/disk`,
      // `/media/j1/a.wav` also protects `/disk/j1/a.wav`.
      size_t slash = clean.rfind('/');
      if (slash == std::string::npos) continue;
      std::string parent = resolvedRoot(slash == 0 ? "/" : clean.substr(0, slash));
      if (!parent.empty()) linked.push_back(joinPath(parent, clean.substr(slash + 1)));
    }
    keep.insert(linked.begin(), linked.end());
    auto rootDir = fs::Dir::open(root);
    if (!rootDir) return fail("store.io", "dismiss_cleanup", true);
    auto st = rootDir->stat(id);
    if (!st || !S_ISDIR(st->st_mode)) return fail("store.io", "dismiss_directory");
    auto dir = rootDir->openDir(id);
    if (!dir) return fail("store.io", "dismiss_cleanup", true);
    struct stat opened;
    // The inode and device must match the earlier `stat`, which shows that the folder was not
    // swapped between looking at it and opening it.
    if (::fstat(dir->fd(), &opened) != 0 || opened.st_ino != st->st_ino || opened.st_dev != st->st_dev) {
      return fail("store.io", "dismiss_directory");
    }
    auto names = dir->list();
    if (!names) return fail("store.io", "dismiss_cleanup", true);
    for (const auto& n : *names) {
      const std::string p = joinPath(folder, n);
      bool kept = keep.count(p) > 0;
      if (!kept) {
        for (const auto& k : keep) {
          // A directory is kept when a protected path lies below it. The slash test keeps
          // `asr-work-1` from being protected by a file in `asr-work-10`.
          if (k.size() > p.size() && k.compare(0, p.size(), p) == 0 && k[p.size()] == '/') {
            kept = true;
            break;
          }
        }
      }
      if (kept) continue;
      auto est = dir->stat(n);
      if (!est) continue;
      dovira::Error e;
      if (workFolderName(n) && S_ISDIR(est->st_mode)) {
        // Without a recorded asset list, work folders stay; partial files are still removed.
        if (!hasAssets) continue;
        e = dir->removeAll(n);
      } else if (partialName(n) && !S_ISDIR(est->st_mode)) {
        e = dir->remove(n);
      } else {
        continue;
      }
      if (e && !isENOENT(e)) return fail("store.io", "dismiss_cleanup", true);
    }
    return {};
  });
}

bool workFolderName(std::string_view n) { return n.size() > kWorkPrefix.size() && n.substr(0, kWorkPrefix.size()) == kWorkPrefix; }

// Removes the work folders of a job with a recovered manifest that is neither active nor running.
// Unlike the dismissal clean-up it consults no set of protected paths, and a missing job folder is
// a success. The first failed removal ends the pass with a retryable error.
dovira::Error Manager::cleanupASRWork(const std::string& jobID, const work& w) {
  if (!w.recoveredManifest || w.active || w.m.Job.State == state::Running || w.noWorkFolders) return {};
  return onRoot(folderOf(jobID), [root = cfg_.Root, jobID]() -> dovira::Error {
    auto rootDir = fs::Dir::open(root);
    if (!rootDir) return fail("store.io", "work_cleanup", true);
    auto st = rootDir->stat(jobID);
    if (!st || !S_ISDIR(st->st_mode)) return {};
    auto dir = rootDir->openDir(jobID);
    struct stat opened;
    if (!dir || ::fstat(dir->fd(), &opened) != 0 || opened.st_ino != st->st_ino || opened.st_dev != st->st_dev) {
      return fail("store.io", "work_cleanup", true);
    }
    auto names = dir->list();
    if (!names) return fail("store.io", "work_cleanup", true);
    for (const auto& n : *names) {
      if (!workFolderName(n)) continue;
      auto est = dir->stat(n);
      if (!est || !S_ISDIR(est->st_mode)) continue;
      if (dir->removeAll(n)) return fail("store.io", "work_cleanup", true);
    }
    return {};
  });
}

}  // namespace dovira::ingest
