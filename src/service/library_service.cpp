#include "service/library_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <atomic>
#include <mutex>

#include "apperr/apperr.h"
#include "base/crypto.h"
#include "base/drive.h"
#include "base/fs.h"
#include "base/id.h"
#include "ingest/folder.h"
#include "ingest/manager.h"
#include "locales/locales.h"
#include "service/errors.h"
#include "service/import_service.h"
#include "service/method_args.h"
#include "service/player_service.h"
#include "store/attempts.h"
#include "store/errors.h"
#include "store/sources.h"
#include "transcript/transcript.h"

namespace dovira::service {

namespace {

constexpr int64_t kPage = 1000;
constexpr int64_t kMaxRecordBytes = 4'194'304;
// How long a deletion of the source the player holds waits for the player command under way.
// Not how long commands take: a Load decodes the whole file (an eight-hour source takes 12 to
// 22 s) and one reading a stalled drive may not return at all. The deletion waits under the
// import's records lock, which imports and every change of their records need; past this it is
// refused as busy and the user tries again once the player is free.
constexpr auto kPlayerWait = std::chrono::seconds(2);

std::mutex hookMu;
std::function<Error(const std::string&)> deletionHook;

// The hook runs without the seam's lock: one deletion held in it leaves the others' steps free.
Error hook(const std::string& step) {
  std::function<Error(const std::string&)> h;
  {
    std::lock_guard g(hookMu);
    h = deletionHook;
  }
  return h ? h(step) : Error{};
}

// Every row of a paged store query, pages of 1000 until a short one.
template <class T, class Query>
Result<std::vector<T>> allPages(Query q) {
  std::vector<T> out;
  for (int64_t offset = 0;; offset += kPage) {
    DV_ASSIGN_OR_RETURN(auto page, q(store::Page{kPage, offset}));
    const bool last = static_cast<int64_t>(page.size()) < kPage;
    for (auto& row : page) out.push_back(std::move(row));
    if (last) return out;
  }
}

json::Value segmentJSON(const store::Segment& s) {
  json::Value words = json::Value::array();
  if (s.Words) {
    for (const auto& w : *s.Words) words.push_back({{"text", w.Text}, {"startMs", w.StartMs}, {"endMs", w.EndMs}});
  }
  return {{"id", s.ID},       {"sourceId", s.SourceID}, {"text", s.Text},   {"index", s.Index},
          {"startMs", s.StartMs}, {"endMs", s.EndMs},   {"words", words}, {"manual", s.Manual}};
}

transcript::Segment toTranscript(const store::Segment& s) {
  transcript::Segment t;
  t.ID = s.ID;
  t.SourceID = s.SourceID;
  t.Text = s.Text;
  t.StartMs = s.StartMs;
  t.EndMs = s.EndMs;
  t.Manual = s.Manual;
  t.Index = s.Index;
  if (s.Words) {
    for (const auto& w : *s.Words) t.Words.push_back({w.Text, w.StartMs, w.EndMs, false});
  }
  return t;
}

Result<store::Segment> fromTranscript(Runtime& r, const transcript::Segment& t) {
  auto id = newID(r.clock());
  if (!id) return publicError("internal");
  store::Segment s;
  s.ID = *id;
  s.SourceID = t.SourceID;
  s.Text = t.Text;
  s.Index = t.Index;
  s.StartMs = t.StartMs;
  s.EndMs = t.EndMs;
  std::vector<store::Word> words;
  for (const auto& w : t.Words) words.push_back({w.Text, w.StartMs, w.EndMs});
  s.Words = std::move(words);
  s.Manual = true;
  return s;
}

// The store's own refusal of a malformed edit is a fault of ours, not of the caller.
Error editError(const Error& e) {
  if (is(e, store::ErrInvalidSegmentEdit)) return publicError("internal");
  return mapError(e);
}

Result<store::Source> sourceRow(Runtime& r, const std::string& id) {
  auto row = store::GetSource(r.context(), r.store(), id);
  if (!row) return mapError(row.error());
  return row;
}

// Starts the look at a source's video, when it has one: a regular file of the import root that
// no link leads to. The video may lie on a drive that stopped answering: the look runs on the
// drive's own worker (finding a path stored under an earlier place of the root looks at the drive
// too) and its caller waits for it at most until a deadline it chooses.
std::optional<drive::Pending<bool>> startVideoLook(Runtime& r, const store::Source& row) {
  if (!row.VideoPath || row.VideoPath->empty()) return std::nullopt;
  return drive::Start(*row.VideoPath, [root = r.ingestRoot(), stored = *row.VideoPath]() -> Result<bool> {
    const std::string video = fs::relocated(root, stored);
    if (Error e = ingest::safeFile(root, video)) return e;
    struct stat st{};
    return ::stat(video.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

// A video whose drive does not answer by the deadline counts as absent, for this answer only.
bool hasVideo(Runtime& r, std::optional<drive::Pending<bool>>& look, std::chrono::steady_clock::time_point deadline) {
  if (!look) return false;
  auto got = look->Wait(r.context(), deadline);
  return got && *got;
}

// The listed sources' picture addresses. Registering one looks at its file, which waits up to
// `deadline` when the drive does not answer: the looks run side by side, and a picture reached
// once the deadline passed is not waited for at all, so that pictures on such a drive cost a
// listing no more than its one deadline, however many there are.
std::vector<std::string> thumbURLs(Runtime& r, const std::vector<store::Source>& rows,
                                   std::chrono::steady_clock::time_point deadline) {
  constexpr size_t kSideBySide = 16;
  std::vector<std::string> out(rows.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < rows.size();) {
      if (rows[i].ThumbPath && !rows[i].ThumbPath->empty()) out[i] = r.player().thumbURL(rows[i].ID, deadline);
    }
  };
  std::vector<std::thread> helpers;
  size_t pictures = 0;
  for (const auto& row : rows) pictures += row.ThumbPath && !row.ThumbPath->empty();
  for (size_t k = 1; k < std::min(kSideBySide, pictures); ++k) {
    try {
      helpers.emplace_back(work);
    } catch (...) {
      break;  // fewer side by side, no fewer pictures
    }
  }
  work();
  for (auto& t : helpers) t.join();
  return out;
}

// What the listed sources' media files say: whether each has a video, and its picture's address.
struct MediaSeen {
  std::vector<bool> video;
  std::vector<std::string> thumb;
};

// Every look of a listing (its videos and its pictures) starts at once and all of them end by one
// deadline: a drive that stopped answering costs the listing one bound, not one for each file on
// it nor one for each kind of file. No lock is held here.
MediaSeen lookAtMedia(Runtime& r, const std::vector<store::Source>& rows) {
  const auto deadline = std::chrono::steady_clock::now() + drive::Bound();
  std::vector<std::optional<drive::Pending<bool>>> looks;
  looks.reserve(rows.size());
  for (const auto& row : rows) looks.push_back(startVideoLook(r, row));
  MediaSeen seen;
  seen.thumb = thumbURLs(r, rows, deadline);
  for (auto& look : looks) seen.video.push_back(hasVideo(r, look, deadline));
  return seen;
}

json::Value sourceJSON(const store::Source& row, bool video, const std::string& thumb, store::SegmentCounts counts);

store::SegmentCounts countsOf(const std::map<std::string, store::SegmentCounts>& all, const std::string& id) {
  auto it = all.find(id);
  return it == all.end() ? store::SegmentCounts{} : it->second;
}

// A journal file read without following links: a regular file of at most 4 MiB that decodes.
Result<json::Value> readJournal(const fs::Dir& dir, const std::string& name) {
  auto fd = dir.openFile(name, O_RDONLY | O_NONBLOCK);
  if (!fd) return publicError("store.io");
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRecordBytes) {
    return publicError("store.io");
  }
  auto bytes = fs::readFile(fd->get(), static_cast<size_t>(kMaxRecordBytes));
  if (!bytes) return publicError("store.io");
  auto doc = json::read(*bytes);
  if (!doc || !doc->is_object()) return publicError("store.io");
  return *doc;
}

struct Deletion {
  std::string SourceID;
  std::vector<std::string> Files;
};

Result<Deletion> decodeDeletion(const json::Value& v) {
  Deletion d;
  const json::Value* id = json::field(v, "SourceID");
  if (!id || !id->is_string()) return publicError("store.io");
  d.SourceID = id->get<std::string>();
  const json::Value* files = json::field(v, "Files");
  if (files && !files->is_null()) {
    if (!files->is_array()) return publicError("store.io");
    for (const auto& f : *files) {
      if (!f.is_string()) return publicError("store.io");
      d.Files.push_back(f.get<std::string>());
    }
  }
  return d;
}

std::string journalName(const std::string& prefix, const std::string& sourceId) {
  return prefix + sha256Hex(sourceId) + ".json";
}

Error removeJournal(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return publicError("store.io");
  return {};
}

// Stops the player and lets go of the source when it holds it: a page still showing the source
// must find nothing left to play, not the media of a deleted file. A player command can hang (a
// Load reading a file on a stalled drive) while this runs under the import's records lock, which
// imports and every other change of their records need: so a player that holds nothing of the
// source is not waited for at all, and one that does is waited for only briefly before the
// deletion is refused as busy.
// A load still preparing the source is given up too: nothing is loaded yet, but once this deletion
// has ended no mark of it is left for that load to find, and it would take the deleted source.
Error releasePlayer(Runtime& r, const std::string& sourceId) {
  PlayerStateCache& cache = r.playerStateCache();
  if (!playerHoldsSource(cache, sourceId)) return {};
  std::unique_lock command(r.playerMutex(), std::defer_lock);
  if (!command.try_lock_for(kPlayerWait)) return apperr::New("player.busy", locales::ErrorPlayerBusy());
  if (playerHoldsSource(cache, sourceId)) {
    Error stopped = r.player().stop();
    auto now = r.player().state();
    r.setCachedPlayerState(now ? *now : PlayerState{});
    {
      // The given-up load says so itself only once it returns.
      std::unique_lock lock(cache.mu);
      if (cache.loading == sourceId) cache.loading.clear();
    }
    if (stopped) return mapError(stopped);
  }
  return {};
}

// Whether the folders a deletion of `file` changes let this user change them (a folder owned by
// another user after Dovira ran with sudo, a read-only disk): asked before anything changes, so
// that such a deletion is refused naming the folder rather than carried out in part. The file's
// folder and the one holding it (the import root, whose job folders go with their source).
Error removable(const std::string& file) {
  const std::string folder = std::filesystem::path(file).parent_path().string();
  for (const std::string& dir : {folder, std::filesystem::path(folder).parent_path().string()}) {
    if (::access(dir.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      return fs::pathError("delete in", dir, errno);
    }
  }
  return {};
}

bool refusedByPermissions(const Error& e) {
  const auto* pe = as<fs::PathError>(e);
  return pe && (pe->errnum == EACCES || pe->errnum == EPERM || pe->errnum == EROFS);
}

// Runs `work(file)` for each file on the drive's workers, all at once, and waits for them with
// one deadline. The first error, the drive's own when one did not answer, or the file system's
// when permissions refused it (every file is still waited for, so that each answering one is done).
Error onDrive(Runtime& r, const std::vector<std::string>& files,
              const std::function<Error(const std::string& root, const std::string& file)>& work,
              const std::function<Error()>& afterEach = nullptr) {
  std::vector<drive::Pending<bool>> calls;
  calls.reserve(files.size());
  for (const auto& f : files) {
    calls.push_back(drive::Start(f, [work, root = r.ingestRoot(), f]() -> Result<bool> {
      if (Error e = work(root, f)) return e;
      return true;
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + drive::Bound();
  Error first;
  for (auto& c : calls) {
    auto got = c.Wait(r.context(), deadline);
    if (!got && !first) {
      first = drive::notAnswering(got.error()) || refusedByPermissions(got.error()) ? got.error() : publicError("store.io");
    }
    if (!first && afterEach) first = afterEach();
  }
  return first;
}

// A deletion, in three steps, the drive looked at only without the domain mutex. The plan (the
// row's files, or the journal of an interrupted deletion) is read under the mutex; the files are
// checked without it; the journal, the release of the import's folders and the row's deletion run
// under it again, the row checked to be the one planned for; the files are removed without it.
// A file whose drive does not answer fails the deletion with the drive's error naming it: before
// the journal, nothing changed; after the row went, the journal keeps the file, and the next
// deletion of the source or the next start removes it.
// A deletion that happened, with files left on a drive that did not answer: the answer names
// the file (so the user knows which drive to connect) and stays true at every later start.
Error deletionLater(const char* key, const std::string& file) {
  if (file.empty()) return apperr::New("library.delete_unfinished", locales::Message(std::string(key) + "Unnamed"));
  const locales::Arg arg{"file", file};
  return apperr::New("library.delete_unfinished", locales::Message(key, {&arg, 1}));
}

Error deleteSource(Runtime& r, const std::string& sourceId) {
  DV_RETURN_IF_ERROR(importsRead(r));
  const std::string journal = deleteRecordPath(r, sourceId);
  const std::string& ingestRoot = r.ingestRoot();
  bool nothing = false;  // neither a row nor a journal
  std::vector<std::string> media;  // the row's own files, to be checked before the journal
  auto plan = [&](std::vector<std::string>& files, std::optional<store::Source>& planned) -> Error {
    DV_RETURN_IF_ERROR(guardRewrite(r, sourceId));
    struct stat st{};
    if (::lstat(journal.c_str(), &st) != 0) {
      if (errno != ENOENT) return publicError("store.io");
      auto row = store::GetSource(r.context(), r.store(), sourceId);
      if (!row) {
        nothing = is(row.error(), store::ErrNotFound);
        return nothing ? Error{} : mapError(row.error());
      }
      // As stored: where each file is now is looked up on the drive, without the mutex.
      for (const std::string* p : {&row->AudioPath, row->VideoPath ? &*row->VideoPath : nullptr,
                                   row->ThumbPath ? &*row->ThumbPath : nullptr}) {
        if (p && !p->empty()) media.push_back(*p);
      }
      planned = std::move(*row);
      return {};
    }
    auto dir = fs::Dir::open(r.root());
    if (!dir) return publicError("store.io");
    DV_ASSIGN_OR_RETURN(auto doc, readJournal(*dir, journal.substr(r.root().size() + 1)));
    DV_ASSIGN_OR_RETURN(auto rec, decodeDeletion(doc));
    if (rec.SourceID != sourceId) return publicError("store.io");
    files = std::move(rec.Files);
    return {};
  };

  std::vector<std::string> files;
  std::optional<store::Source> planned;
  bool journaled = false;
  {
    std::lock_guard domain(r.domainMutex());
    DV_RETURN_IF_ERROR(plan(files, planned));
    if (nothing) return {};
    journaled = !planned;
  }

  // Refused before anything changes when a file is not the import's own, or its drive does not
  // answer. The peak file is derived from the audio's folder, which the audio's check covers.
  if (planned) {
    // A source stored before the data folder moved names its files' old place: they are taken
    // where they are now, found on the drive's workers.
    std::vector<drive::Pending<std::string>> found;
    for (const auto& stored : media) {
      found.push_back(drive::Start(stored, [root = ingestRoot, stored] { return Result<std::string>(fs::relocated(root, stored)); }));
    }
    const auto until = std::chrono::steady_clock::now() + drive::Bound();
    for (size_t i = 0; i < media.size(); ++i) {
      auto here = found[i].Wait(r.context(), until);
      if (!here) return drive::notAnswering(here.error()) ? here.error() : publicError("store.io");
      media[i] = *here;
    }
    if (!planned->AudioPath.empty()) {
      std::string peak = r.peaks().path(sourceId, media.front());
      if (!peak.empty()) files.push_back(peak);
    }
    files.insert(files.end(), media.begin(), media.end());
    DV_RETURN_IF_ERROR(onDrive(r, media, [](const std::string& root, const std::string& f) -> Error {
      if (Error e = ingest::safeFile(root, f)) return e;
      return removable(f);
    }));
    DV_RETURN_IF_ERROR(hook("checked"));
  }

  // Nothing may keep playing the source's media once its files start to go, nor load it again
  // while they go; once its row is gone, a load finds nothing. Each deletion under way holds a
  // mark of its own: one that ends leaves the marks of the others.
  struct Deleting {
    PlayerStateCache& cache;
    const std::string& id;
    Deleting(PlayerStateCache& c, const std::string& i) : cache(c), id(i) {
      std::unique_lock lock(cache.mu);
      cache.deleting.insert(id);
    }
    ~Deleting() {
      std::unique_lock lock(cache.mu);
      cache.deleting.erase(cache.deleting.find(id));
    }
  };
  std::optional<Deleting> deleting;
  {
    std::lock_guard domain(r.domainMutex());
    DV_RETURN_IF_ERROR(guardRewrite(r, sourceId));
    if (planned) {
      // The row may have changed or gone while its files were looked at.
      auto now = store::GetSource(r.context(), r.store(), sourceId);
      if (!now) {
        if (is(now.error(), store::ErrNotFound)) return {};
        return mapError(now.error());
      }
      if (now->AudioPath != planned->AudioPath || now->VideoPath != planned->VideoPath ||
          now->ThumbPath != planned->ThumbPath) {
        return publicError("source.busy");
      }
      struct stat st{};
      if (::lstat(journal.c_str(), &st) == 0) return publicError("source.busy");  // another deletion is under way
    }
    deleting.emplace(r.playerStateCache(), sourceId);

    if (!journaled) {
      json::Value record = json::Value::object();
      record["SourceID"] = sourceId;
      if (files.empty()) {
        record["Files"] = nullptr;
      } else {
        record["Files"] = json::Value::array();
        for (const auto& f : files) record["Files"].push_back(f);
      }
      if (Error e = writePrivateJSON(journal, record)) return mapError(e);
    }
  }
  // A refusal from here until the import's folders start to go leaves everything as it was:
  // the journal written by this call goes too, so that no later start carries the deletion out.
  auto refuse = [&](Error why) -> Error {
    if (!journaled && removeJournal(journal)) return publicError("store.io");
    return why;
  };
  DV_RETURN_IF_ERROR(hook("journal"));

  // The import's records and the peaks lie on the media drive: no lock of the program is held
  // while they are let go. The peaks' generation is waited for at most the drive's bound; one
  // that ends later publishes nothing.
  r.peaks().cancel(sourceId);
  // The player lets go of the source only once nothing can refuse the deletion any more: the
  // release calls it after looking at every folder, before the first removal. A deletion refused
  // by the drive leaves the source playing as it was.
  bool playerReleased = false;
  auto letGo = [&]() -> Error {
    playerReleased = true;
    return releasePlayer(r, sourceId);
  };
  bool unfinished = false;
  std::string waitingFile;  // the file whose drive did not answer, when known
  if (ingest::Manager* m = r.imports().manager()) {
    if (Error e = m->Release(r.context(), sourceId, letGo)) {
      const auto* ie = as<ingest::Error>(e);
      // A drive that does not answer stays one for the caller: a start finishing a deletion
      // leaves it for later instead of failing.
      if (!ie || ie->Reason != "release_unfinished") return refuse(drive::notAnswering(e) ? e : mapError(e));
      // Under way: the source goes now, and the journal finishes its folders later.
      unfinished = true;
      waitingFile = ie->Diagnostic;
    }
  }
  // No folder of the import to release: nothing changed yet.
  if (!playerReleased) {
    if (Error e = letGo()) return refuse(e);
  }
  {
    std::lock_guard domain(r.domainMutex());
    // Nothing refuses the deletion past this point: the page's addresses of the source's media go
    // (a refused deletion keeps them, and the source keeps its picture). The registry has its own
    // lock, never held across a player command.
    r.player().invalidate(sourceId, "");
    DV_RETURN_IF_ERROR(hook("release"));

    if (Error e = store::DeleteSource(r.context(), r.store(), sourceId); e && !is(e, store::ErrNotFound)) {
      return mapError(e);
    }
    DV_RETURN_IF_ERROR(hook("row"));
  }
  // The source is gone: a file whose drive does not answer is removed by the journal at a later
  // start, and the answer says so rather than offer a deletion that already happened.
  auto later = [&waitingFile] { return deletionLater("libDeletedFilesLater", waitingFile); };
  if (unfinished) return later();
  if (Error e = onDrive(
          r, files,
          [](const std::string& root, const std::string& f) -> Error {
            if (ingest::safeFile(root, f)) return publicError("store.io");
            if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
              return errno == EACCES || errno == EPERM || errno == EROFS ? fs::pathError("delete", f, errno)
                                                                          : publicError("store.io");
            }
            return {};
          },
          [] { return hook("file"); })) {
    // A file its permissions keep is said so, naming it: no drive is to be brought back for it.
    if (refusedByPermissions(e)) {
      const locales::Arg file{"file", as<fs::PathError>(e)->path};
      return apperr::New("library.delete_unfinished", locales::Message("libDeletedFileRefused", {&file, 1}));
    }
    if (!drive::notAnswering(e)) return e;
    waitingFile = drive::notAnsweringPath(e);
    return later();
  }
  return removeJournal(journal);
}

Result<json::Value> listSources(Runtime& r) {
  auto rows = allPages<store::Source>(
      [&](const store::Page& p) { return store::ListSources(r.context(), r.store(), p); });
  if (!rows) return mapError(rows.error());
  const MediaSeen seen = lookAtMedia(r, *rows);
  auto counts = store::CountSegments(r.context(), r.store());
  if (!counts) return mapError(counts.error());
  json::Value out = json::Value::array();
  for (size_t i = 0; i < rows->size(); ++i) {
    out.push_back(sourceJSON((*rows)[i], seen.video[i], seen.thumb[i], countsOf(*counts, (*rows)[i].ID)));
  }
  return out;
}

Result<json::Value> merge(Runtime& r, const json::Value& idsArg) {
  if (!idsArg.is_array()) return publicError("invalid.argument");
  DV_RETURN_IF_ERROR(importsRead(r));
  std::lock_guard domain(r.domainMutex());
  if (idsArg.size() < 2 || idsArg.size() > static_cast<size_t>(store::kMaxSegmentsPerSource)) {
    return publicError("invalid.argument");
  }
  std::vector<store::Segment> rows;
  std::vector<transcript::Segment> forms;
  for (const auto& v : idsArg) {
    DV_ASSIGN_OR_RETURN(auto id, args::string(v));
    auto row = store::GetSegment(r.context(), r.store(), id);
    if (!row) return mapError(row.error());
    DV_RETURN_IF_ERROR(guardRewrite(r, row->SourceID));
    forms.push_back(toTranscript(*row));
    rows.push_back(std::move(*row));
  }
  auto merged = transcript::Merge(forms);
  if (!merged) return mapError(merged.error());
  DV_ASSIGN_OR_RETURN(auto fresh, fromTranscript(r, *merged));
  if (Error e = store::ApplySegmentEdit(r.context(), r.store(), rows[0].SourceID, rows, {fresh})) return editError(e);
  return segmentJSON(fresh);
}

Result<json::Value> split(Runtime& r, const std::string& id, int64_t at) {
  DV_RETURN_IF_ERROR(importsRead(r));
  std::lock_guard domain(r.domainMutex());
  auto row = store::GetSegment(r.context(), r.store(), id);
  if (!row) return mapError(row.error());
  DV_RETURN_IF_ERROR(guardRewrite(r, row->SourceID));
  auto parts = transcript::Split(toTranscript(*row), at);
  if (!parts) return mapError(parts.error());
  DV_ASSIGN_OR_RETURN(auto first, fromTranscript(r, parts->first));
  DV_ASSIGN_OR_RETURN(auto second, fromTranscript(r, parts->second));
  if (Error e = store::ApplySegmentEdit(r.context(), r.store(), row->SourceID, {*row}, {first, second})) {
    return editError(e);
  }
  return json::Value::array({segmentJSON(first), segmentJSON(second)});
}

}  // namespace

void TEST_setDeletionHook(std::function<Error(const std::string& step)> h) {
  std::lock_guard g(hookMu);
  deletionHook = std::move(h);
}

Result<json::Value> sourceDTO(Runtime& r, const store::Source& row) {
  const MediaSeen seen = lookAtMedia(r, {row});
  auto counts = store::CountSegments(r.context(), r.store(), row.ID);
  if (!counts) return mapError(counts.error());
  return sourceJSON(row, seen.video[0], seen.thumb[0], countsOf(*counts, row.ID));
}

namespace {

json::Value sourceJSON(const store::Source& row, bool video, const std::string& thumb, store::SegmentCounts counts) {
  json::Value v = json::Value::object();
  v["id"] = row.ID;
  v["kind"] = row.Kind;
  v["title"] = row.Title;
  v["channel"] = row.Channel.value_or("");
  v["language"] = row.Language;
  v["transcriptOrigin"] = row.TranscriptOrigin;
  v["status"] = row.Status;
  v["durationMs"] = row.DurationMs;
  v["hasVideo"] = video;
  v["thumbUrl"] = thumb;
  v["segmentCount"] = counts.Segments;
  v["learnedCount"] = counts.Learned;
  v["createdAt"] = row.CreatedAt;
  return v;
}

}  // namespace

std::string deleteRecordPath(Runtime& r, const std::string& sourceId) {
  return r.root() + "/" + journalName(".delete-", sourceId);
}

Error writePrivateJSON(const std::string& path, const json::Value& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const std::exception& e) {
    return newError(std::string("encode ") + path + ": " + e.what());
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string tmp = dir + "/.service-XXXXXX.tmp";
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return fs::pathError("create", tmp, errno);
  auto failed = [&](const char* op) {
    Error e = fs::pathError(op, tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, 0600) != 0) return failed("chmod");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0) {
    Error e = fs::pathError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = fs::pathError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename itself survives a crash only once the folder is flushed.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fs::pathError("open", dir, errno);
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return fs::pathError("sync", dir, err);
  return {};
}

Error libraryDelete(Runtime& r, const std::string& sourceId) {
  Error e = deleteSource(r, sourceId);
  return drive::notAnswering(e) || refusedByPermissions(e) ? mapError(e) : e;
}

Error libraryDeleteVideo(Runtime& r, const std::string& sourceId) {
  DV_RETURN_IF_ERROR(importsRead(r));
  std::optional<std::string> video;
  {
    std::lock_guard domain(r.domainMutex());
    DV_RETURN_IF_ERROR(guardRewrite(r, sourceId));
    auto row = sourceRow(r, sourceId);
    if (!row) return row.error();
    video = row->VideoPath;
    r.player().invalidate(sourceId, "video");
  }
  // A video that its folder's permissions keep is refused before anything changes.
  if (video && !video->empty()) {
    auto seen = drive::Call(r.context(), *video, [root = r.ingestRoot(), stored = *video]() -> Result<bool> {
      if (Error e = removable(fs::relocated(root, stored))) return e;
      return true;
    });
    if (!seen && (drive::notAnswering(seen.error()) || refusedByPermissions(seen.error()))) return mapError(seen.error());
  }
  // The video and the import's records lie on the media drive: no lock of the program is held
  // while they go.
  if (ingest::Manager* m = r.imports().manager()) {
    Error e = m->RemoveVideo(r.context(), sourceId);
    // Decided, with the file left for a later start: the answer says what happened.
    if (const auto* ie = as<ingest::Error>(e); ie && ie->Reason == "video_unfinished") {
      return deletionLater("libVideoRemovedLater", ie->Diagnostic);
    }
    return mapError(e);
  }
  return {};
}

Error resumeDeletions(Runtime& r) {
  // The media folder is read as a call of its drive: one that does not answer keeps its
  // journals for a later start, and the start goes on.
  auto replay = [&](const std::string& folder, const std::string& prefix,
                    const std::function<Error(const std::string& id)>& run) -> Error {
    struct listing {
      std::shared_ptr<fs::Dir> dir;
      std::vector<std::string> names;
    };
    auto listed = drive::Call(r.context(), folder, [folder, prefix]() -> Result<listing> {
      auto dir = fs::Dir::open(folder);
      if (!dir) return dir.error();
      auto names = dir->list();
      if (!names) return names.error();
      listing l{std::make_shared<fs::Dir>(std::move(*dir)), {}};
      for (auto& n : *names) {
        if (n.starts_with(prefix) && n.ends_with(".json") && n.size() >= prefix.size() + 6) l.names.push_back(std::move(n));
      }
      return l;
    });
    if (!listed) {
      // No import has ever run: nothing of it to resume.
      if (const auto* p = as<fs::PathError>(listed.error()); p && p->errnum == ENOENT) return {};
      if (drive::notAnswering(listed.error())) {
        std::fprintf(stderr, "deletions left for a later start: %s\n", listed.error().text().c_str());
        return {};
      }
      return publicError("store.io");
    }
    auto dir = listed->dir;
    for (const auto& name : listed->names) {
      auto read = drive::Call(r.context(), folder + "/" + name, [dir, name]() { return readJournal(*dir, name); });
      if (!read && drive::notAnswering(read.error())) {
        std::fprintf(stderr, "deletion left for a later start: %s\n", read.error().text().c_str());
        continue;
      }
      DV_ASSIGN_OR_RETURN(auto doc, std::move(read));
      const json::Value* id = json::field(doc, "SourceID");
      if (!id || !id->is_string()) return publicError("store.io");
      const std::string sourceId = id->get<std::string>();
      if (name != journalName(prefix, sourceId)) return publicError("store.io");
      DV_RETURN_IF_ERROR(run(sourceId));
    }
    return {};
  };
  // A video removal's decision is kept in the data folder; a journal in the import root is an
  // earlier version's, or one that landed after its call was refused: the manager tells them apart.
  auto resumeVideo = [&](const std::string& id) -> Error {
    ingest::Manager* m = r.imports().manager();
    Error e = m ? m->ResumeVideoRemoval(r.context(), id) : Error{};
    const auto* ie = as<ingest::Error>(e);
    if (drive::notAnswering(e) || (ie && ie->Reason == "video_unfinished")) {
      std::fprintf(stderr, "video removal left for a later start: %s\n", e.text().c_str());
      return {};
    }
    return mapError(e);
  };
  DV_RETURN_IF_ERROR(replay(r.root(), ".video-", resumeVideo));
  DV_RETURN_IF_ERROR(replay(r.ingestRoot(), ".video-", resumeVideo));
  return replay(r.root(), ".delete-", [&](const std::string& id) -> Error {
    auto dir = fs::Dir::open(r.root());
    if (!dir) return publicError("store.io");
    DV_ASSIGN_OR_RETURN(auto doc, readJournal(*dir, journalName(".delete-", id)));
    DV_RETURN_IF_ERROR(decodeDeletion(doc).error());
    Error e = deleteSource(r, id);
    // A drive that does not answer keeps the journal for a later start; it does not keep the
    // program from starting.
    if (drive::notAnswering(e) || apperr::Parse(e).Code == "library.delete_unfinished") {
      std::fprintf(stderr, "deletion left for a later start: %s\n", e.text().c_str());
      return {};
    }
    return e;
  });
}

ServiceObject LibraryObject(Runtime& r) {
  Runtime* rt = &r;
  auto idArg = [](const json::Value& a) -> Result<std::string> {
    DV_RETURN_IF_ERROR(args::expect(a, 1));
    return args::string(a[0]);
  };
  auto noValue = [](Error e) -> Result<json::Value> {
    if (e) return e;
    return json::Value();
  };
  ServiceObject o{"Library", {}};
  o.methods.push_back({"Delete", [rt, idArg, noValue](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_ASSIGN_OR_RETURN(auto id, idArg(a));
                         return noValue(libraryDelete(*rt, id));
                       }});
  o.methods.push_back({"DeleteVideo", [rt, idArg, noValue](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_ASSIGN_OR_RETURN(auto id, idArg(a));
                         return noValue(libraryDeleteVideo(*rt, id));
                       }});
  o.methods.push_back({"Get", [rt, idArg](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_ASSIGN_OR_RETURN(auto id, idArg(a));
                         DV_ASSIGN_OR_RETURN(auto row, sourceRow(*rt, id));
                         return sourceDTO(*rt, row);
                       }});
  o.methods.push_back({"List", [rt](const Context&, const json::Value&) -> Result<json::Value> { return listSources(*rt); }});
  o.methods.push_back({"MergeSegments", [rt](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 1));
                         return merge(*rt, a[0]);
                       }});
  // The source holding a sentence: a page opening a sentence by its id alone finds it with one
  // look, whatever the size of the library.
  o.methods.push_back({"SegmentSource", [rt, idArg](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_ASSIGN_OR_RETURN(auto id, idArg(a));
                         auto seg = store::GetSegment(rt->context(), rt->store(), id);
                         if (!seg) return mapError(seg.error());
                         return json::Value(seg->SourceID);
                       }});
  o.methods.push_back({"Segments", [rt, idArg](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_ASSIGN_OR_RETURN(auto id, idArg(a));
                         DV_RETURN_IF_ERROR(sourceRow(*rt, id).error());
                         auto segs = allPages<store::Segment>([&](const store::Page& p) {
                           return store::ListSegments(rt->context(), rt->store(), id, p);
                         });
                         if (!segs) return mapError(segs.error());
                         json::Value out = json::Value::array();
                         for (const auto& s : *segs) out.push_back(segmentJSON(s));
                         return out;
                       }});
  o.methods.push_back({"SplitSegment", [rt](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 2));
                         DV_ASSIGN_OR_RETURN(auto id, args::string(a[0]));
                         DV_ASSIGN_OR_RETURN(auto at, args::integer(a[1]));
                         return split(*rt, id, at);
                       }});
  return o;
}

}  // namespace dovira::service
