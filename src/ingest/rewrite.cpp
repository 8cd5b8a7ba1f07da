// Retranscription: replaces a ready source's transcript with one made by speech recognition,
// reading the audio that the source's import left in its job folder. The rewrite job records
// a plan in its manifest before it changes the database, so that an interrupted rewrite is
// finished or undone at the next start.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/fs.h"
#include "base/drive.h"
#include "ingest/manager.h"
#include "ingest/records.h"

namespace dovira::ingest {

namespace {
// Retranscribe checks and reserves the source under mu_, verifies its audio without that lock, and
// launches a job. commitRewrite then stores the plan, the source row and the segments, in that
// order, and publishRewrite writes the final manifest or puts the original row back. After a
// restart recoverRewrite compares the database with the plan to decide which of the two applies.
// The remaining functions turn older rewrite jobs that hold a copy of the audio into jobs that
// refer to the importing job's file, and delete the copy only once the reference is on disk.
constexpr int64_t kPage = 1000;
}

// Finds the job that owns the row's audio by taking the path apart, without touching the disk. It
// reads jobs_, and both Retranscribe and retireRewriteCopiesLater hold mu_ when they call it.
Result<cachedAudioReference> Manager::audioReference(const store::Source& row) {
  auto boundary = [] { return fail("store.io", "cached_audio_boundary"); };
  // On Linux a backslash is an ordinary character of a name, which the name checks refuse.
  auto rel = relativeTo(cfg_.Root, row.AudioPath);
  if (!rel) return boundary();
  size_t slash = rel->find('/');
  // The path below the root must be exactly one folder and one name. "audio.wav" fails for having
  // no slash, and "owner/nested/audio.wav" for having a second one.
  if (slash == std::string::npos || rel->find('/', slash + 1) != std::string::npos) return boundary();
  std::string owner = rel->substr(0, slash), name = rel->substr(slash + 1);
  if (!validID(owner)) return boundary();
  auto it = jobs_.find(owner);
  if (it == jobs_.end()) return fail("store.io", "cached_audio_owner");
  const manifest& m = it->second->m;
  // The owner's manifest must describe the same source and the same audio as the row. A row copied
  // under another ID fails here even though its path leads to a real file.
  if (m.Source.ID != row.ID || m.Audio.Name != name || m.Audio.Format != row.AudioFormat ||
      m.Audio.DurationMs != row.DurationMs || !m.Assets || !m.Assets->count("audio") ||
      m.Assets->at("audio").Name != name) {
    return fail("store.io", "cached_audio_owner");
  }
  return cachedAudioReference{owner, m.Assets->at("audio")};
}

// An empty Error means that the file is still the recorded one. With trustChecked the owner's
// saved check may answer for it, otherwise the file is read. Without mayRead the call reports
// cached_audio_unchecked instead of reading.
dovira::Error Manager::verifyAudioReference(const Context& ctx, const std::optional<cachedAudioReference>& ref,
                                            const store::Source& row, bool trustChecked, bool mayRead) {
  auto boundary = [] { return fail("store.io", "cached_audio_boundary"); };
  // The name is joined into a path below, so it must be a plain file name. "." and ".." are tested
  // apart, since both can pass as their own base name.
  if (!ref || !validID(ref->OwnerID) || ref->Asset.Name.empty() || baseName(ref->Asset.Name) != ref->Asset.Name ||
      ref->Asset.Name == "." || ref->Asset.Name == "..") {
    return boundary();
  }
  const std::string ownerFolder = folderOf(ref->OwnerID);
  if (joinPath(ownerFolder, ref->Asset.Name) != row.AudioPath) return boundary();
  // The looks before a read, as one call of the drive: true when the last good check vouches.
  auto vouched = drive::Call(ctx, row.AudioPath, [root = cfg_.Root, ownerFolder, name = ref->Asset.Name, asset = ref->Asset,
                                                  audio = row.AudioPath, trustChecked]() -> Result<bool> {
    auto boundary = [] { return fail("store.io", "cached_audio_boundary"); };
    char real[PATH_MAX];
    // The root must be its own real path. If a directory in it were a link, the resolved path
    // would differ and the check would fail.
    if (!::realpath(root.c_str(), real) || root != real) return boundary();
    struct stat st;
    // lstat looks at the entry itself, so a link to a directory is refused as an owner folder.
    if (::lstat(ownerFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return boundary();
    if (!trustChecked) return false;
    // The owner's own check read the file at its last good check; unchanged since, it holds.
    CheckedTable checked = readChecked(ownerFolder);
    auto known = checked.find(name);
    struct stat file;
    // The record counts only if it describes this very asset and the file's identity is unchanged
    // since. A missing file or record gives false and not an error, which leaves the answer to the
    // read below.
    return known != checked.end() && known->second.File == asset &&
           ::fstatat(AT_FDCWD, audio.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode) &&
           known->second.Identity == identityOf(file);
  });
  if (!vouched) return vouched.error();
  if (*vouched) return {};
  // This reason is kept apart from the others because retireRewriteCopies picks it out to put the
  // job on its later list.
  if (!mayRead) return fail("store.io", "cached_audio_unchecked");
  DV_ASSIGN_OR_RETURN(artifact got, cfg_.inspectCachedAudio(ctx, ownerFolder, ref->Asset.Name, cfg_.MaxAudioBytes));
  if (got != ref->Asset) return fail("store.io", "cached_audio_changed");
  return {};
}

// A rewrite with a reference reads the owner's file through the source row. Other jobs read from
// their own folder, including older rewrites that hold a copy and have no CachedAudio.
std::string Manager::audioInput(const work& w) const {
  if (w.m.Job.Retranscribing && w.m.CachedAudio) return w.m.Source.AudioPath;
  return joinPath(folderOf(w.m.Job.ID), w.m.Audio.Name);
}

Result<std::string> Manager::Retranscribe(const Context& ctx, const std::string& sourceID, Options opts) {
  DV_RETURN_IF_ERROR(AwaitRead());
  cachedAudioReference ref;
  store::Source row;
  {
    // The checks and the reservation share one hold of the lock. Otherwise two calls for the same
    // source could both find it free.
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || ctx.done()) return fail("invalid.argument", "closed_or_cancelled");
    if (preparing_.count(sourceID)) return fail("source.busy", "source_running");
    auto got = cfg_.Store->GetSource(ctx, sourceID);
    if (!got || got->Status != "ready") return fail("invalid.argument", "source_not_ready");
    row = *got;
    for (const auto& [id, w] : jobs_) {
      // A job with a pending publication blocks too: its plan may still put the original row back,
      // which would overwrite what a newer rewrite had stored.
      if (w->m.Job.SourceID == sourceID && (w->active || w->pub.PublicationPending)) {
        return fail("source.busy", "source_running");
      }
    }
    DV_ASSIGN_OR_RETURN(ref, audioReference(row));
    preparing_.insert(sourceID);
    // taskMu_ is taken while mu_ is held, so no code may take them the other way round. The
    // destructor below takes them one after the other.
    std::lock_guard<std::mutex> tk(taskMu_);
    ++outstanding_;
  }
  // Ends the reservation on each way out, and has to follow it directly: a return in between would
  // leave the source busy. It is declared before records, so records is destroyed first, before
  // this destructor takes mu_.
  struct Release {
    Manager* m;
    std::string id;
    ~Release() {
      {
        std::lock_guard<std::mutex> lk(m->mu_);
        m->preparing_.erase(id);
      }
      std::lock_guard<std::mutex> tk(m->taskMu_);
      --m->outstanding_;
      m->taskCv_.notify_all();
    }
  } release{this, sourceID};

  // The derived context ends when either the caller's context or the manager's own does, so both
  // can stop the hashing.
  Context derived = ctx.withCancel();
  auto reg = ctx_.onDone([derived] { derived.cancel(); });
  // Hashing the audio runs outside the lock; the reservation keeps a second rewrite out.
  DV_RETURN_IF_ERROR(verifyAudioReference(derived, ref, row));

  Records records(*this);
  DV_RETURN_IF_ERROR(records.error());
  // The lock was free during the hashing, so the manager may have been closed meanwhile. The test
  // is repeated before anything is created.
  if (closed_ || derived.done()) return fail("invalid.argument", "closed_or_cancelled");
  DV_ASSIGN_OR_RETURN(std::string id, ingest::newID(*clock_));
  auto w = std::make_shared<work>();
  manifest& m = w->m;
  m.Job.ID = id;
  m.Job.SourceID = sourceID;
  m.Job.Stage = std::string(stage::ASR);
  m.Job.State = std::string(state::Running);
  m.Job.UsesASR = true;
  m.Job.Retranscribing = true;
  m.Request.Options = Options{opts.Decoder, opts.DownloadVideo, opts.MaxHeight, sourceID};
  // The row as it was when the audio was verified. commitRewrite compares its audio path with the
  // current row.
  m.Source = row;
  m.CachedAudio = ref;
  m.Assets = AssetTable{};
  m.Audio = ingest::Audio{ref.Asset.Name, row.AudioFormat, row.DurationMs};
  DV_RETURN_IF_ERROR(createJobFolder(m));
  // The new folder is removed again on failure, so that the next start does not find a job that
  // was never launched.
  if (dovira::Error e = markSuperseded(sourceID, w.get())) {
    removeJobFolder(id);
    return e;
  }
  if (closed_) return fail("invalid.argument", "closed_or_cancelled");
  w->pub = m.Job;
  jobs_[id] = w;
  queueSnapshot(*w);
  launch(w);
  return id;
}

// Until the plan is on disk a failure leaves the database untouched. After that, a failure leaves
// the uncommitted plan in the manifest, where publishRewrite finds the row to put back.
Result<std::string> Manager::commitRewrite(const Context& ctx, const WorkPtr& w,
                                           const std::vector<store::Segment>& rows) {
  Records records(*this);
  manifest& m = w->m;
  if (ctx.done()) return ctx.err();
  auto row = cfg_.Store->GetSource(ctx, m.Job.SourceID);
  // Recognition takes time, so the row is read afresh. If its audio path has changed, the new
  // transcript belongs to other audio and must not be stored.
  if (!row || row->Status != "ready" || row->AudioPath != m.Source.AudioPath) {
    return fail("invalid.argument", "source_changed");
  }
  store::Source target = *row;
  target.TranscriptOrigin = "asr";
  // The plan keeps the original row for the undo, and the target row and segments so that
  // recoverRewrite can tell whether the database got them.
  m.Rewrite = rewritePlan{*row, target, rows, false};
  auto bytes = encode(toJson(m));
  // The plan holds all segments, so a long transcript can push the manifest over the limit.
  // Dropping the plan here leaves publishRewrite nothing to undo.
  if (!bytes || static_cast<int64_t>(bytes->size()) > kMaxManifestBytes) {
    m.Rewrite.reset();
    return fail("store.io", "rewrite_plan_limit");
  }
  if (dovira::Error e = persist(*w)) {
    m.Rewrite.reset();
    return sanitize(e);
  }
  // The row goes before the segments. A crash between the two leaves the origin "asr" with the old
  // segments, which is why recoverRewrite compares both.
  if (dovira::Error e = cfg_.Store->PutSource(ctx, target)) return sanitize(e);
  if (ctx.done()) return ctx.err();
  if (dovira::Error e = cfg_.Store->ReplaceSegments(ctx, m.Job.SourceID, rows)) {
    if (is(e, store::ErrSegmentConflict)) return fail("store.io", "segment_conflict");
    return sanitize(e);
  }
  m.Rewrite->Committed = true;
  m.Source = target;
  m.Job.Stage = std::string(stage::Ready);
  m.Job.State = std::string(state::Done);
  m.Job.Progress = 1;
  m.Job.Err.reset();
  m.Job.PublicationPending = true;
  w->pub = m.Job;
  // The result is not needed: the transcript is already in the database, and a failed manifest
  // write leaves the job done with its publication pending.
  publishRewrite(*w);
  return std::string(stage::Ready);
}

// Returns true when nothing is pending any more. It works on a copy and moves it into w only after
// the write, so a failure keeps the plan and the call can simply be repeated.
bool Manager::publishRewrite(work& w) {
  if (!w.m.Rewrite) return true;
  manifest copy = w.m;
  copy.Job.PublicationPending = false;
  std::erase_if(copy.Job.Warnings, [](const Warning& x) { return x.Asset == "publication"; });
  if (!copy.Rewrite->Committed) {
    // A fresh context with 5 seconds of its own, because the job's context may be the very one
    // whose cancellation led to this undo.
    Context bounded = Context::background().withTimeout(std::chrono::seconds(5));
    if (cfg_.Store->PutSource(bounded, copy.Rewrite->Original)) {
      rewritePending(w);
      return false;
    }
    // With the original row back, the plan is dropped, so the next start does not undo it a second
    // time.
    copy.Source = copy.Rewrite->Original;
    copy.Rewrite.reset();
  }
  if (persistManifest(copy.Job.ID, copy)) {
    rewritePending(w);
    return false;
  }
  w.m = std::move(copy);
  w.pub = w.m.Job;
  queueSnapshot(w);
  return true;
}

// The warning is added only if it is not there yet, so repeated failures do not pile up.
// publishRewrite removes it when it succeeds.
void Manager::rewritePending(work& w) {
  w.m.Job.PublicationPending = true;
  bool has = false;
  for (const auto& x : w.m.Job.Warnings) has = has || x.Asset == "publication";
  if (!has) w.m.Job.Warnings.push_back(Warning{"publication", Error("store.io", "retranscribe_publication", true)});
  w.pub = w.m.Job;
  queueSnapshot(w);
}

// A returned error means that the database could not be read or the manifest not be written. A
// plan whose database read failed stays as it was.
dovira::Error Manager::recoverRewrite(work& w) {
  manifest& m = w.m;
  auto interrupted = [&] {
    m.Job.State = std::string(state::Failed);
    m.Job.Err = Error("fetch.failed", "interrupted", true);
  };
  if (m.Rewrite && !m.Rewrite->Committed) {
    std::vector<store::Segment> stored;
    for (int64_t offset = 0;; offset += kPage) {
      auto page = cfg_.Store->ListSegments(ctx_, m.Job.SourceID, store::Page{kPage, offset});
      if (!page) return sanitize(page.error());
      stored.insert(stored.end(), page->begin(), page->end());
      // A page shorter than kPage is the last. With exactly 2000 segments, offsets 0 and 1000 give
      // full pages and offset 2000 gives an empty one, which ends the loop.
      if (static_cast<int64_t>(page->size()) < kPage) break;
    }
    auto row = cfg_.Store->GetSource(ctx_, m.Job.SourceID);
    if (!row) return sanitize(row.error());
    // Neither half is enough alone: an earlier rewrite also leaves "asr", and matching segments do
    // not show that the row was written.
    if (row->TranscriptOrigin == "asr" && stored == m.Rewrite->Rows) {
      m.Rewrite->Committed = true;
      m.Source = m.Rewrite->Target;
      m.Job.Stage = std::string(stage::Ready);
      m.Job.State = std::string(state::Done);
      m.Job.Progress = 1;
      m.Job.Err.reset();
    } else {
      interrupted();
    }
    m.Job.PublicationPending = true;
    w.pub = m.Job;
    // If this fails the job stays marked as pending, and the start goes on.
    publishRewrite(w);
  } else if (m.Job.State == state::Running) {
    interrupted();
    if (dovira::Error e = persist(w)) return sanitize(e);
  }
  return {};
}

namespace {

// An older rewrite job that kept its own copy of the audio, which the owner's audio can replace.
bool olderRewriteCopy(const manifest& m, const std::string& folder) {
  if (!m.Job.Retranscribing || m.CachedAudio) return false;
  // Here the source row itself points at this copy. It is the source's own audio and has to stay.
  if (m.Source.AudioPath == joinPath(folder, "cached.audio")) return false;
  return m.Audio.Name == "cached.audio" && m.Assets && m.Assets->count("audio") &&
         m.Assets->at("audio").Name == "cached.audio";
}

// Expects the asset table to be present, which olderRewriteCopy has checked. It changes only its
// own copy of the manifest, so the caller can write it before replacing the one in memory.
manifest referring(manifest m, const cachedAudioReference& ref) {
  m.Assets->erase("audio");
  m.CachedAudio = ref;
  m.Audio.Name = ref.Asset.Name;
  return m;
}

}  // namespace

dovira::Error Manager::removeRewriteCopy(const std::string& folder) {
  return onRoot(joinPath(folder, "cached.audio"), [folder]() -> dovira::Error {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return namingFolder(fail("store.io", "cached_audio_boundary"), folder);
    }
    auto dir = fs::Dir::open(folder);
    if (!dir) return namingFolder(fail("store.io", "cached_audio_cleanup", true), folder);
    if (dovira::Error e = dir->remove("cached.audio")) {
      // A file that is already gone counts as success, so the removal can be repeated after an
      // interruption.
      const fs::PathError* pe = as<fs::PathError>(e);
      if (!pe || pe->errnum != ENOENT) return namingFolder(fail("store.io", "cached_audio_cleanup", true), folder);
    }
    return {};
  });
}

// The converted manifest is written before the copy is deleted. After a crash between the two, the
// next start finds CachedAudio set, skips the conversion and only deletes the file.
dovira::Error Manager::retireRewriteCopies() {
  for (auto& [id, wp] : jobs_) {
    work& w = *wp;
    if (!w.m.Job.Retranscribing) continue;
    const std::string folder = folderOf(id);
    if (w.m.Source.AudioPath == joinPath(folder, "cached.audio")) continue;
    if (!w.m.CachedAudio) {
      if (!olderRewriteCopy(w.m, folder)) continue;
      auto ref = audioReference(w.m.Source);
      // No owner matches the row, so the copy is kept.
      if (!ref) continue;
      // A start reads no media: a reference its owner's last good check does not vouch for is
      // confirmed by the background check instead, while calls are served.
      if (dovira::Error e = verifyAudioReference(ctx_, *ref, w.m.Source, true, false)) {
        if (const auto* ie = as<Error>(e); ie && ie->Reason == "cached_audio_unchecked") retireLater_.push_back(id);
        continue;
      }
      manifest converted = referring(w.m, *ref);
      if (dovira::Error e = persistManifest(id, converted)) return namingFolder(sanitize(e), folder);
      w.m = std::move(converted);
    }
    DV_RETURN_IF_ERROR(removeRewriteCopy(folder));
  }
  return {};
}

void Manager::retireRewriteCopiesLater() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The list is emptied in one step and each job is tried once. A job skipped below keeps its
    // old manifest, so the next start considers it again.
    ids.swap(retireLater_);
  }
  for (const std::string& id : ids) {
    if (ctx_.done()) return;
    const std::string folder = folderOf(id);
    manifest seen;
    cachedAudioReference ref;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = jobs_.find(id);
      if (closed_ || it == jobs_.end() || it->second->active || !olderRewriteCopy(it->second->m, folder)) continue;
      auto r = audioReference(it->second->m.Source);
      if (!r) continue;
      // The whole manifest is kept, both to build the conversion from and to detect a change after
      // the read.
      seen = it->second->m;
      ref = *r;
    }
    // The read of the owner's audio, without the lock: the drive may be slow or stop answering.
    if (verifyAudioReference(ctx_, ref, seen.Source, true)) continue;
    {
      Records records(*this);
      if (!records.owns()) continue;
      auto it = jobs_.find(id);
      // A retry, a dismissal or a deletion since looked at the job itself.
      if (closed_ || it == jobs_.end() || it->second->active || toJson(it->second->m) != toJson(seen)) continue;
      manifest converted = referring(seen, ref);
      if (dovira::Error e = persistManifest(id, converted)) {
        std::fprintf(stderr, "import %s: %s\n", id.c_str(), namingFolder(sanitize(e), folder).text().c_str());
        continue;
      }
      it->second->m = std::move(converted);
    }
    // Done after records has gone out of scope, so a slow drive does not hold it up. If the
    // removal fails, the reference is already stored and the next start deletes the file.
    if (dovira::Error e = removeRewriteCopy(folder)) {
      std::fprintf(stderr, "import %s: %s\n", id.c_str(), e.text().c_str());
    }
  }
}

}  // namespace dovira::ingest
