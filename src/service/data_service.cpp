/*
 * Serves requests about the stored data as a whole: a JSON export of learning records, byte totals
 * of imported media and a manual backup. An export resolves the target path first, then takes a
 * snapshot, then streams the walk's records through one converter per type and a buffered writer
 * into a temporary file that is renamed over the target. The media totals come from one look per
 * job folder, started together and then collected in a second loop. DataObject ties these to
 * method names through a plain pointer to the runtime, so the runtime must outlive the object it
 * returns.
 */
#include "service/data_service.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <set>
#include <type_traits>
#include <variant>

#include "apperr/apperr.h"
#include "base/crypto.h"
#include "base/drive.h"
#include "base/fs.h"
#include "ingest/folder.h"
#include "locales/locales.h"
#include "service/errors.h"
#include "service/runtime.h"

namespace dovira::service {

namespace {

// An absent optional becomes an explicit null, so the key stays in the object and a reader can
// tell "no value" from an empty text or 0.
json::Value orNull(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value orNull(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// The stored audio and video paths are left out, so the export does not tell where the media lie
// on this machine. Keys appear in the file in the order they are assigned, here and in the
// converters below, so moving a line changes the file's bytes.
json::Value sourceValue(const store::Source& s) {
  json::Value o = json::Value::object();
  o["id"] = s.ID;
  o["kind"] = s.Kind;
  o["externalId"] = orNull(s.ExternalID);
  o["title"] = s.Title;
  o["channel"] = orNull(s.Channel);
  o["language"] = s.Language;
  o["transcriptOrigin"] = s.TranscriptOrigin;
  o["status"] = s.Status;
  o["durationMs"] = s.DurationMs;
  o["createdAt"] = s.CreatedAt;
  return o;
}

json::Value segmentValue(const store::Segment& s) {
  // A segment without word timings gets an empty array rather than null, so a reader can loop over
  // it without a test.
  json::Value words = json::Value::array();
  if (s.Words) {
    for (const auto& w : *s.Words) {
      json::Value o = json::Value::object();
      o["text"] = w.Text;
      o["startMs"] = w.StartMs;
      o["endMs"] = w.EndMs;
      words.push_back(std::move(o));
    }
  }
  json::Value o = json::Value::object();
  o["id"] = s.ID;
  o["sourceId"] = s.SourceID;
  o["text"] = s.Text;
  o["index"] = s.Index;
  o["startMs"] = s.StartMs;
  o["endMs"] = s.EndMs;
  o["words"] = std::move(words);
  o["manual"] = s.Manual;
  return o;
}

// The keys of attempts, mistakes, reviews, words and sessions start with a capital, while sources,
// segments and vocabulary use a small first letter. The case is part of the file format and must
// stay as it is for each type.
json::Value attemptValue(const store::Attempt& a) {
  json::Value o = json::Value::object();
  o["SegmentTextHash"] = orNull(a.SegmentTextHash);
  o["SegmentTextHashVersion"] = orNull(a.SegmentTextHashVersion);
  o["ID"] = a.ID;
  o["SegmentID"] = a.SegmentID;
  o["Mode"] = a.Mode;
  o["Input"] = a.Input;
  o["SessionID"] = orNull(a.SessionID);
  o["Accuracy"] = a.Accuracy;
  o["Rate"] = a.Rate;
  o["Replays"] = a.Replays;
  o["HintsUsed"] = a.HintsUsed;
  o["DurationMs"] = a.DurationMs;
  o["SuggestedGrade"] = a.SuggestedGrade;
  o["FinalGrade"] = a.FinalGrade;
  o["CreatedAt"] = a.CreatedAt;
  return o;
}

json::Value mistakeValue(const store::Mistake& m) {
  json::Value o = json::Value::object();
  o["ID"] = m.ID;
  o["AttemptID"] = m.AttemptID;
  o["Type"] = m.Type;
  o["Pos"] = m.Pos;
  o["Expected"] = orNull(m.Expected);
  o["Got"] = orNull(m.Got);
  return o;
}

json::Value reviewValue(const store::ReviewState& r) {
  json::Value o = json::Value::object();
  o["SegmentID"] = r.SegmentID;
  o["State"] = r.State;
  o["DueAt"] = r.DueAt;
  o["Reps"] = r.Reps;
  o["Lapses"] = r.Lapses;
  o["Stability"] = r.Stability;
  o["Difficulty"] = r.Difficulty;
  o["LastReviewAt"] = orNull(r.LastReviewAt);
  return o;
}

json::Value wordValue(const store::WordStat& w) {
  json::Value o = json::Value::object();
  o["Word"] = w.Word;
  o["Errors"] = w.Errors;
  o["Seen"] = w.Seen;
  o["LastErrorAt"] = orNull(w.LastErrorAt);
  return o;
}

json::Value sessionValue(const store::DailySession& d) {
  json::Value o = json::Value::object();
  o["ID"] = d.ID;
  o["Day"] = d.Day;
  o["PlannedReview"] = d.PlannedReview;
  o["PlannedNew"] = d.PlannedNew;
  o["Completed"] = d.Completed;
  // A session without a draft has null here: an empty text would not be JSON. The store
  // checked the stored text as JSON when it read the row.
  json::Value draft = nullptr;
  // The draft goes in as parsed JSON, not as a quoted string: the stored text
  // {"ID":"d1","Queue":[]} becomes an object under "Draft". If the text does not parse, the value
  // stays null.
  if (!d.Draft.empty()) {
    auto parsed = json::read(d.Draft);
    if (parsed) draft = std::move(*parsed);
  }
  o["Draft"] = std::move(draft);
  o["StartedAt"] = orNull(d.StartedAt);
  o["FinishedAt"] = orNull(d.FinishedAt);
  return o;
}

json::Value itemValue(const vocab::Item& v) {
  json::Value o = json::Value::object();
  o["id"] = v.ID;
  o["language"] = v.Language;
  o["surface"] = v.Surface;
  o["lookupKey"] = v.LookupKey;
  o["lookupNormalizationVersion"] = v.LookupNormalizationVersion;
  o["note"] = v.Note;
  o["createdAt"] = v.CreatedAt;
  o["updatedAt"] = v.UpdatedAt;
  o["archivedAt"] = orNull(v.ArchivedAt);
  return o;
}

// The segment and source ids may be null, but the sentence and title snapshots are written
// regardless, so an occurrence can be read without looking up either one.
json::Value occurrenceValue(const vocab::Occurrence& c) {
  json::Value o = json::Value::object();
  o["id"] = c.ID;
  o["vocabId"] = c.VocabID;
  o["segmentId"] = orNull(c.SegmentID);
  o["sourceId"] = orNull(c.SourceID);
  o["segmentTextHash"] = c.SegmentTextHash;
  o["segmentTextHashVersion"] = c.SegmentTextHashVersion;
  o["tokenizationVersion"] = c.TokenizationVersion;
  o["surface"] = c.Surface;
  o["tokenStart"] = c.TokenStart;
  o["tokenEnd"] = c.TokenEnd;
  o["sentenceSnapshot"] = c.SentenceSnapshot;
  o["sourceTitleSnapshot"] = c.SourceTitleSnapshot;
  o["createdAt"] = c.CreatedAt;
  o["stale"] = c.Stale;
  return o;
}

// Writes through a 64 KiB buffer; the first failure sticks and later writes do nothing.
class BufferedFile {
 public:
  // The descriptor is borrowed and stays open. There is no flush on destruction, so the owner must
  // call flush() and check its result before relying on the file.
  explicit BufferedFile(int fd) : fd_(fd) { buf_.reserve(kSize); }
  void put(std::string_view s) {
    if (failed_) return;
    // Flushing before the append keeps the buffer within kSize: with 65000 bytes held and 1000
    // coming, the sum 66000 is over 65536, so the 65000 go out first and the 1000 are then
    // buffered.
    if (buf_.size() + s.size() > kSize) flush();
    // A text of kSize or more skips the buffer. The order of bytes holds, because anything
    // buffered earlier would have pushed the sum over kSize and been flushed just above.
    if (s.size() >= kSize) {
      writeAll(s);
    } else {
      buf_.append(s);
    }
  }
  Error flush() {
    if (!failed_ && !buf_.empty()) writeAll(buf_);
    // The buffer is emptied after a failure too; the error is remembered in failed_, so each later
    // flush reports it again.
    buf_.clear();
    return failed_ ? publicError("store.io") : Error{};
  }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kSize = 65536;
  void writeAll(std::string_view s) {
    while (!s.empty() && !failed_) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      // A signal interrupted the call before any byte was written, so the same bytes are tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as a failure; otherwise the loop would spin without progress.
      if (n <= 0) {
        failed_ = true;
        break;
      }
      // A write may take fewer bytes than offered; the loop goes on with the rest.
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  int fd_;
  std::string buf_;
  bool failed_ = false;
};

// The file a save dialog would write: links followed (also a link to a file not yet made).
// An existing target must be a regular file; the export never replaces a folder, FIFO or device.
Result<std::string> resolveTarget(const std::string& path) {
  std::string p = ingest::cleanPath(path);
  // The hop limit ends the walk when links point at each other.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and hide which path has to be replaced.
    if (::lstat(p.c_str(), &st) != 0) {
      // Nothing is there yet, which is fine for a new export. A missing parent folder also ends up
      // here and shows later, when the temporary file cannot be opened.
      if (errno == ENOENT) return p;
      return publicError("store.io");
    }
    if (S_ISREG(st.st_mode)) return p;
    if (!S_ISLNK(st.st_mode)) return publicError("invalid.argument");
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    // readlink cuts a long target without an error, so a completely filled buffer is treated as a
    // failure instead of using a shortened path.
    if (n < 0 || static_cast<size_t>(n) >= link.size()) return publicError("store.io");
    link.resize(static_cast<size_t>(n));
    if (link.empty()) return publicError("invalid.argument");
    if (link[0] != '/') link = p.substr(0, p.rfind('/') + 1) + link;
    p = ingest::cleanPath(link);
  }
  return publicError("invalid.argument");  // a loop of links
}

// The walk's own failures (the database, the closing runtime) as the page sees them; the
// visit's write failures arrive already coded.
Error walkError(const Error& err) {
  if (!err) return {};
  // Coded errors pass unchanged and must be tested first; otherwise an "internal" from the visit
  // would end up as "store.io".
  if (as<apperr::Error>(err)) return err;
  if (is(err, ErrCanceled) || is(err, ErrDeadlineExceeded)) return publicError("fetch.cancelled");
  return publicError("store.io");
}

// Streams the export into `tmp` and moves it over `target`. The temporary is removed on every
// way out but a successful rename.
Error writeExport(const Context& ctx, store::Store& db, const std::string& target) {
  // The temporary sits in the target's own folder because a rename works only within one file
  // system.
  std::string dir = target.substr(0, target.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  unsigned char rnd[8];
  if (randomBytes(rnd, sizeof rnd)) return publicError("store.io");
  std::string tmp = dir + ".dovira-export-" + hexLower(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd)) + ".tmp";
  // O_EXCL makes the open fail if the random name is already taken, so no existing file or link is
  // written to. Mode 0600 leaves the export readable by its owner alone, and the rename carries
  // that mode to the target.
  fs::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return publicError("store.io");
  bool renamed = false;
  // Holds references, so the destructor sees the value renamed has at the moment of leaving. The
  // early returns below need no cleanup of their own.
  struct Remove {
    const std::string& path;
    const bool& renamed;
    ~Remove() {
      if (!renamed) ::unlink(path.c_str());
    }
  } removeTmp{tmp, renamed};

  BufferedFile out(fd.get());
  out.put("{\"Version\":2");
  bool sectionOpen = false, first = true;
  Error walked = store::WalkLearningData(ctx, db, [&](std::string_view section, const store::LearningRecord* record) -> Error {
    // A call without a record marks the start of a section, so it first closes the section before
    // it. Two sources followed by an empty section give ,"Sources":[ then the first record, a
    // newline, a comma, the second record, a newline, and ],"Segments":[ for the next.
    if (!record) {
      if (sectionOpen) out.put("]");
      sectionOpen = true;
      first = true;
      auto name = json::write(json::Value(std::string(section)));
      if (!name) return publicError("internal");
      out.put(",");
      out.put(*name);
      out.put(":[");
    } else {
      if (!first) out.put(",");
      first = false;
      auto text = json::write(exportValue(*record));
      if (!text) return publicError("store.io");
      out.put(*text);
      out.put("\n");
    }
    // put() returns nothing, so the sticky failure is checked here and handed to the walk. A
    // failure still hidden in the buffer comes out at the final flush.
    return out.failed() ? publicError("store.io") : Error{};
  });
  if (walked) return walkError(walked);
  out.put(sectionOpen ? "]}\n" : "}\n");
  if (Error e = out.flush()) return e;
  // Last look at cancellation before the old target is touched; past the rename the export could
  // no longer be taken back.
  if (ctx.done()) return publicError("fetch.cancelled");
  // The contents must be on disk before the rename. In the other order a crash could leave the
  // target's name on a file with missing data.
  if (::fsync(fd.get()) != 0) return publicError("store.io");
  // release() gives up ownership so the descriptor is not closed a second time. The result matters
  // because some file systems report a write error only on close.
  if (::close(fd.release()) != 0) return publicError("store.io");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return publicError("internal");
  renamed = true;
  // The rename itself reaches the disk with the folder.
  fs::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is not used: the new file is already in place under its name.
  if (d.valid()) ::fsync(d.get());
  return {};
}

}  // namespace

// The branch is picked at compile time for each type the variant holds. A type added to
// LearningRecord needs its own branch here, or it reaches the last one and is written as null.
json::Value exportValue(const store::LearningRecord& record) {
  return std::visit(
      [](const auto& r) -> json::Value {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, store::Source>) return sourceValue(r);
        else if constexpr (std::is_same_v<T, store::Segment>) return segmentValue(r);
        else if constexpr (std::is_same_v<T, store::Attempt>) return attemptValue(r);
        else if constexpr (std::is_same_v<T, store::Mistake>) return mistakeValue(r);
        else if constexpr (std::is_same_v<T, store::ReviewState>) return reviewValue(r);
        else if constexpr (std::is_same_v<T, store::WordStat>) return wordValue(r);
        else if constexpr (std::is_same_v<T, store::DailySession>) return sessionValue(r);
        else if constexpr (std::is_same_v<T, vocab::Item>) return itemValue(r);
        else if constexpr (std::is_same_v<T, vocab::Occurrence>) return occurrenceValue(r);
        else return nullptr;
      },
      record);
}

Error exportJSON(const Context& ctx, store::Store& db, const std::string& path) {
  // The target is checked before the snapshot is made, so an unusable path fails without copying
  // any data.
  DV_ASSIGN_OR_RETURN(std::string target, resolveTarget(path));
  auto snap = db.ExportSnapshot(ctx);
  if (!snap) return walkError(snap.error());
  // The result is kept instead of returned at once, so that the snapshot is cleaned up after a
  // failed export too.
  Error exported = writeExport(ctx, (*snap)->store(), target);
  Error cleaned = (*snap)->cleanup();
  return join({exported, cleaned ? publicError("store.io") : Error{}});
}

namespace {

enum class MediaKind { audio, video, thumb };

struct MediaFile {
  MediaKind kind;
  std::string path;
  int64_t bytes;
};

// The media files an import folder's record names, with their sizes: its own look at the drive,
// run on the drive's worker.
Result<std::vector<MediaFile>> folderMedia(const std::string& ingestRoot, const std::string& id) {
  constexpr int64_t kMaxRecordBytes = 4194304;
  const Error failed = publicError("store.io");
  std::vector<MediaFile> out;
  std::string folder = ingest::joinPath(ingestRoot, id);
  std::string record = ingest::joinPath(folder, "job.json");
  // Comes before the open because the id is part of the path: an id such as "../escape" ends here.
  // A record that does not exist gets through and is handled below.
  if (ingest::safeFile(ingestRoot, record)) return failed;
  // The record is opened without blocking: a FIFO put there must not hang the call.
  fs::UniqueFd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // A folder without a record adds nothing to the totals, even when it holds media files.
    if (errno == ENOENT) return out;
    return failed;
  }
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read next. This
  // is also where a FIFO is turned away.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRecordBytes) return failed;
  auto text = fs::readFile(fd.get(), kMaxRecordBytes);
  if (!text) return failed;
  auto doc = json::read(*text);
  if (!doc || !doc->is_object()) return failed;
  const json::Value* assets = json::field(*doc, "Assets");
  // A missing or null "Assets" means there is nothing to count; any other type that is not an
  // object means a damaged record.
  if (!assets || assets->is_null()) return out;
  if (!assets->is_object()) return failed;
  // Full paths already seen. One file may fill two roles, such as "input_audio" and "audio" both
  // naming a.ogg, and must be counted once.
  std::set<std::string> counted;
  for (const auto& [role, asset] : assets->items()) {
    MediaKind kind;
    if (role == "video") {
      kind = MediaKind::video;
    } else if (role == "thumb") {
      kind = MediaKind::thumb;
    } else if (role.find("audio") != std::string::npos) {
      kind = MediaKind::audio;
    } else {
      // Other roles are passed over before their name is looked at, so an odd name under such a
      // role does not fail the call.
      continue;
    }
    std::string name;
    if (!asset.is_null()) {
      if (!asset.is_object()) return failed;
      const json::Value* n = json::field(asset, "Name");
      if (n && !n->is_null()) {
        if (!n->is_string()) return failed;
        name = n->get<std::string>();
      }
    }
    // An asset that is null or has no "Name" arrives here with an empty name. A name with a folder
    // part fails as well: "sub/a.ogg" differs from its base name "a.ogg".
    if (name.empty() || ingest::baseName(name) != name) return failed;
    std::string file = ingest::joinPath(folder, name);
    if (!counted.insert(file).second) continue;
    if (ingest::safeFile(ingestRoot, file)) return failed;
    struct stat fst {};
    if (::lstat(file.c_str(), &fst) != 0) {
      // A file that the record names but that is gone takes no space and is skipped.
      if (errno == ENOENT) continue;
      return failed;
    }
    if (!S_ISREG(fst.st_mode)) return failed;
    out.push_back({kind, file, fst.st_size});
  }
  return out;
}

}  // namespace

Result<CacheUsage> cacheUsage(const Context& ctx, const std::string& ingestRoot, const std::vector<std::string>& jobIds) {
  // The media folder may lie on a drive that stopped answering: every folder is looked at at once
  // on the drive's workers, and all of them by one deadline, so that such a drive costs the call
  // one bound and is named, however many folders it holds.
  const auto deadline = std::chrono::steady_clock::now() + drive::Bound();
  std::vector<drive::Pending<std::vector<MediaFile>>> looks;
  looks.reserve(jobIds.size());
  for (const auto& id : jobIds) {
    // The job captures copies of both strings because it may still be running after this call has
    // given up waiting and returned.
    looks.push_back(drive::Start(ingest::joinPath(ingestRoot, id), [ingestRoot, id] { return folderMedia(ingestRoot, id); }));
  }
  CacheUsage usage;
  for (auto& look : looks) {
    auto files = look.Wait(ctx, deadline);
    // The first failure in list order ends the call without partial totals. A drive that does not
    // answer goes through mapError; other errors are returned as they came.
    if (!files) return drive::notAnswering(files.error()) ? mapError(files.error()) : files.error();
    // The nested choice selects the field itself, which the size is then added to; whatever is
    // neither video nor thumb counts as audio.
    for (const auto& f : *files) {
      (f.kind == MediaKind::video ? usage.videoBytes : f.kind == MediaKind::thumb ? usage.thumbBytes : usage.audioBytes) += f.bytes;
    }
  }
  return usage;
}

ServiceObject DataObject(Runtime& r) {
  Runtime* rt = &r;
  ServiceObject o{"Data", {}};
  o.methods.push_back({"BackupNow", [rt](const Context& ctx, const json::Value&) -> Result<json::Value> {
                         auto path = rt->store().Backup(ctx);
                         if (!path) return mapError(path.error());
                         return json::Value(nullptr);
                       }});
  o.methods.push_back({"CacheUsage", [rt](const Context& ctx, const json::Value&) -> Result<json::Value> {
                         // Just the jobs the import manager lists are counted; other folders in
                         // the import area are left out.
                         DV_ASSIGN_OR_RETURN(CacheUsage u, cacheUsage(ctx, rt->ingestRoot(), rt->imports().jobIds()));
                         json::Value v = json::Value::object();
                         v["audioBytes"] = u.audioBytes;
                         v["videoBytes"] = u.videoBytes;
                         v["thumbBytes"] = u.thumbBytes;
                         return v;
                       }});
  o.methods.push_back({"ExportAnki", [](const Context&, const json::Value&) -> Result<json::Value> {
                         Error internal = publicError("internal");
                         return wrapText(internal.text() + " [not_implemented]", internal);
                       }});
  o.methods.push_back({"ExportJSON", [rt](const Context& ctx, const json::Value&) -> Result<json::Value> {
                         platform::SaveFileOptions opts;
                         opts.title = locales::Message("dialogExportData");
                         opts.defaultName = "dovira-export.json";
                         opts.filters = {{"JSON", {"*.json"}}};
                         auto chosen = rt->dialogs().saveFile(platform::CallContext{}, opts);
                         if (!chosen) return mapError(chosen.error());
                         // Closing the dialog is no error: the page gets an empty string and
                         // nothing is written.
                         if (!*chosen || (*chosen)->empty()) return json::Value("");
                         const std::string& path = **chosen;
                         // A relative path would depend on the process's working directory, so it
                         // is refused.
                         if (path[0] != '/') return publicError("invalid.argument");
                         if (Error e = exportJSON(ctx, rt->store(), path)) return e;
                         // Returns the path as chosen, even if it is a link and the export went to
                         // the file behind it.
                         return json::Value(path);
                       }});
  return o;
}

}  // namespace dovira::service
