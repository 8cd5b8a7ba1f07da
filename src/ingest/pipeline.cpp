// The work of each import stage: `step` carries one job through its current stage and names the
// stage that follows. It changes the job's manifest, its folder and the learning database; the
// job task records the named stage and persists the manifest between calls.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "base/fs.h"
#include "ingest/manager.h"
#include "transcript/transcript_json.h"

namespace dovira::ingest {

namespace {

// segmentID indexes this with values modulo 32, so it must keep exactly 32 symbols; reordering
// them would change the id computed for the same content.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int64_t kMaxSegments = 10'000;
// Also the end marker of the paging loops: a page with fewer rows than this is taken as the last,
// so the store has to fill each page while rows remain.
constexpr int64_t kPage = 1000;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The extension of a path's last element, lower-cased, with its dot; empty when none.
std::string extensionOf(const std::string& path) {
  // A dot before the last separator belongs to a folder: "dir.v2/talk" has no extension, while
  // "dir.v2/Talk.SRT" gives ".srt".
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// No words become an absent value rather than an empty list. The Estimated flag is not carried
// over, which is why stepSegmenting sets it to false when it reads stored words back.
std::optional<std::vector<store::Word>> storeWords(const std::vector<transcript::Word>& words) {
  if (words.empty()) return std::nullopt;
  std::vector<store::Word> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(store::Word{w.Text, w.StartMs, w.EndMs});
  return out;
}

}  // namespace

// Derives the id from content: the key, text, times and words are encoded as JSON and hashed, so
// importing the same segment again gives the same id. Field names, the null for missing words and
// the form of each value all feed the hash; changing one of them gives existing content new ids.
std::string segmentID(const std::string& key, const transcript::Segment& seg) {
  json::Value o = json::Value::object();
  o["Source"] = key;
  o["Text"] = seg.Text;
  o["Start"] = seg.StartMs;
  o["End"] = seg.EndMs;
  if (seg.Words.empty()) {
    o["Words"] = json::Value();
  } else {
    json::Value ws = json::Value::array();
    for (const auto& w : seg.Words) {
      json::Value x = json::Value::object();
      x["text"] = w.Text;
      x["startMs"] = w.StartMs;
      x["endMs"] = w.EndMs;
      // Written only when true, so words with exact times encode without the field and their ids
      // do not depend on it.
      if (w.Estimated) x["estimated"] = true;
      ws.push_back(std::move(x));
    }
    o["Words"] = std::move(ws);
  }
  auto bytes = encode(o);
  Sha256Digest h = sha256(bytes ? *bytes : std::string());
  std::string id(26, '0');
  // 26 symbols of 5 bits would hold 130 bits; limiting the first to 0-7 leaves 128. A hash byte of
  // 45 gives 45 % 8 = 5, so "5", in first place, and 45 % 32 = 13, so "D", in a later one.
  id[0] = kAlphabet[h[0] % 8];
  for (size_t i = 1; i < 26; ++i) id[i] = kAlphabet[h[i] % 32];
  return id;
}

// Picks the size limit from the name alone, for re-inspecting files whose role is not at hand.
// Audio, video and thumbnails share the larger of the two media limits, so a video above the audio
// limit still passes.
int64_t Manager::limitFor(const std::string& name) const {
  if (endsWith(name, ".vtt") || endsWith(name, ".srt") || endsWith(name, ".json")) return cfg_.MaxSubtitleBytes;
  return std::max(cfg_.MaxAudioBytes, cfg_.MaxMediaBytes);
}

// Inspects the file before taking mu_, so other jobs are not held up by file access; only the
// table update is locked. The caller must not already hold mu_. An existing entry for the role is
// replaced, and an empty error means success.
dovira::Error Manager::asset(const Context& ctx, const WorkPtr& w, const std::string& role, const std::string& name,
                             int64_t limit) {
  auto a = inspect(ctx, folderOf(w->m.Job.ID), name, limit);
  if (!a) return a.error();
  std::lock_guard<std::mutex> lk(mu_);
  if (!w->m.Assets) w->m.Assets = AssetTable{};
  (*w->m.Assets)[role] = *a;
  return {};
}

// A total that is an exact multiple of the page size costs one more call: 2000 rows take three,
// the last returning an empty page.
Result<std::vector<store::Source>> Manager::allSources(const Context& ctx) {
  std::vector<store::Source> all;
  for (int64_t offset = 0;; offset += kPage) {
    auto page = cfg_.Store->ListSources(ctx, store::Page{kPage, offset});
    if (!page) return sanitize(page.error());
    all.insert(all.end(), page->begin(), page->end());
    if (static_cast<int64_t>(page->size()) < kPage) break;
  }
  return all;
}

Result<std::string> Manager::step(const Context& ctx, const WorkPtr& w, const std::string& st) {
  if (st == stage::Queued) return std::string(stage::Probing);
  if (st == stage::Probing) return stepProbing(ctx, w);
  if (st == stage::FetchingAudio) return stepFetchingAudio(ctx, w);
  if (st == stage::FetchingTranscript) return stepFetchingTranscript(ctx, w);
  if (st == stage::ASR) return stepASR(ctx, w);
  if (st == stage::Segmenting) return stepSegmenting(ctx, w);
  return fail("invalid.argument", "stage");
}

// Settles which source row the job writes to. A local file goes straight to the row write. A web
// address is probed and compared with other jobs and stored sources: an active or finished import
// of the same video refuses this one, while an unfinished leftover hands over its source id, so a
// new attempt continues that source instead of adding a second.
Result<std::string> Manager::stepProbing(const Context& ctx, const WorkPtr& w) {
  manifest& m = w->m;
  const std::string url = m.Request.URL;
  // For a web address the lock is held from the scan of other jobs to the row's write, so a
  // second job of the same video waits until this one has published its external id.
  std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
  if (!url.empty()) {
    DV_ASSIGN_OR_RETURN(Metadata meta, cfg_.Fetcher->Probe(ctx, url));
    if (meta.ExternalID.empty() || meta.ExternalID.size() > 1024 || meta.Title.size() > 16384 ||
        meta.Channel.size() > 4096 || meta.ManualLanguages.size() > 64 || meta.AutoLanguages.size() > 64) {
      return fail("fetch.failed", "metadata");
    }
    // Taken only after Probe has returned, so a slow network answer does not block other users of
    // mu_. The unique_lock releases it on each return below.
    lk.lock();
    std::string candidate, candidateJob;
    for (const auto& [id, o] : jobs_) {
      if (o == w || o->publicExternalID != meta.ExternalID) continue;
      // Jobs that were themselves refused as duplicates are no evidence of an import, and a job on
      // the same source is an earlier attempt at this very one.
      if (hasDuplicateReason(o->m) || o->m.Job.SourceID == m.Job.SourceID) continue;
      if (o->active || o->m.Job.State == state::Done) return fail("invalid.argument", "duplicate_source");
      // Of several leftover jobs, the one with the greatest id supplies the source. A stored row
      // is considered further down only when no job did.
      if (candidateJob.empty() || id > candidateJob) {
        candidateJob = id;
        candidate = o->m.Job.SourceID;
      }
    }
    DV_ASSIGN_OR_RETURN(auto sources, allSources(ctx));
    for (const auto& s : sources) {
      if (s.Kind != "youtube" || s.ExternalID != meta.ExternalID || s.ID == m.Job.SourceID) continue;
      if (s.Status == "ready") return fail("invalid.argument", "duplicate_source");
      if (candidate.empty()) candidate = s.ID;
    }
    if (!candidate.empty()) {
      // The first pass matched jobs by published external id; this one matches by source id. It
      // catches an active job working on the candidate that has not published this external id,
      // for instance because its own probe is still running.
      for (const auto& [id, o] : jobs_) {
        if (o != w && o->active && o->m.Job.SourceID == candidate) {
          return fail("invalid.argument", "duplicate_source");
        }
      }
      store::Source row;
      auto got = cfg_.Store->GetSource(ctx, candidate);
      if (got) {
        row = *got;
      } else if (is(got.error(), store::ErrNotFound)) {
        // The leftover job can name a source that has no row in the store. A fresh row is then
        // built under the candidate id, keeping this job's creation time.
        row.ID = candidate;
        row.Kind = "youtube";
        row.Language = "en";
        row.TranscriptOrigin = "auto";
        row.Status = "queued";
        row.CreatedAt = m.Source.CreatedAt;
      } else {
        return sanitize(got.error());
      }
      // Comes before the job takes over the candidate: if it fails, the job still points at its
      // own source.
      DV_RETURN_IF_ERROR(markSuperseded(candidate, w.get()));
      m.Job.SourceID = candidate;
      w->pub.SourceID = candidate;
      m.Source = row;
    }
    m.Metadata = meta;
    w->publicExternalID = meta.ExternalID;
    // A row that already carries an external id keeps its identity: if the address now resolves to
    // a different video, the import stops before PutSource could overwrite the row.
    if (m.Source.ExternalID && !m.Source.ExternalID->empty() && *m.Source.ExternalID != meta.ExternalID) {
      return fail("invalid.argument", "source_identity");
    }
    m.Source.ExternalID = meta.ExternalID;
    m.Source.Title = meta.Title;
    m.Source.Channel = meta.Channel;
  }
  m.Source.Status = "importing";
  if (dovira::Error e = cfg_.Store->PutSource(ctx, m.Source)) return sanitize(e);
  return std::string(stage::FetchingAudio);
}

bool Manager::hasDuplicateReason(const manifest& m) { return m.Job.Err && m.Job.Err->Reason == "duplicate_source"; }

Result<std::string> Manager::stepFetchingAudio(const Context& ctx, const WorkPtr& w) {
  manifest& m = w->m;
  const std::string folder = folderOf(m.Job.ID);
  const std::string url = m.Request.URL;
  const Options& opts = m.Request.Options;
  // Jobs stored before such requests were refused at the start.
  if (!url.empty() && opts.Decoder == "builtin") return fail("audio.unsupported_format", "ffmpeg_required");
  ProgressFunc onProgress = [this, w](double f) { progress(w, f); };
  // The name used for a local copy; for a web address the fetcher's answer replaces it.
  std::string name = "download.audio";
  if (!url.empty()) {
    DV_ASSIGN_OR_RETURN(name, cfg_.Fetcher->Audio(ctx, url, folder, opts.Decoder == "builtin", onProgress));
  } else {
    DV_RETURN_IF_ERROR(copyInput(ctx, m.Request.AudioPath, folder, name, cfg_.MaxAudioBytes));
  }
  // The file as received and the file after preparation are recorded under separate roles. Both
  // may name the same file when the processor returns its input unchanged.
  DV_RETURN_IF_ERROR(asset(ctx, w, "input_audio", name, cfg_.MaxAudioBytes));
  DV_ASSIGN_OR_RETURN(ingest::Audio prepared,
                      cfg_.Processor->Prepare(ctx, joinPath(folder, name), folder, opts.Decoder));
  // The duration must be positive because stepSegmenting measures each cue against it; with zero,
  // every cue ending after the start would be refused.
  if (prepared.DurationMs <= 0 ||
      (prepared.Format != "wav" && prepared.Format != "ogg" && prepared.Format != "m4a")) {
    return fail("audio.decode", "duration_or_format");
  }
  DV_RETURN_IF_ERROR(asset(ctx, w, "audio", prepared.Name, cfg_.MaxAudioBytes));
  m.Audio = prepared;
  // The length is known now: a source whose import fails later still shows it.
  m.Source.DurationMs = prepared.DurationMs;
  // The stage's time limit covers the required audio only: the optional video and thumbnail
  // run under the job's own token, bounded by the fetcher's limits, so a slow video neither
  // fails a finished audio stage nor makes a retry download everything again.
  if (ctx.done()) return ctx.err();
  if (!url.empty()) {
    Context optional = w->ctx.withCancel();
    // Turns a failed optional download into a warning. Erasing the role matters on a retry:
    // stepSegmenting inspects each recorded asset again, so an entry left by an earlier attempt
    // could fail the whole import over a file that is merely optional.
    auto warn = [&](const std::string& role, const dovira::Error& e) {
      std::lock_guard<std::mutex> lk(mu_);
      m.Job.Warnings.push_back(Warning{role, sanitizeValue(e)});
      if (m.Assets) m.Assets->erase(role);
    };
    if (opts.DownloadVideo) {
      auto v = cfg_.Fetcher->Video(optional, url, folder, opts.MaxHeight, onProgress);
      dovira::Error e = v ? asset(optional, w, "video", *v, cfg_.MaxMediaBytes) : v.error();
      if (e) warn("video", e);
    }
    auto t = cfg_.Fetcher->Thumbnail(optional, url, folder);
    dovira::Error e = t ? asset(optional, w, "thumb", *t, kMaxThumbBytes) : t.error();
    if (e) warn("thumb", e);
    optional.cancel();
  }
  cleanup(folder);
  return std::string(stage::FetchingTranscript);
}

Result<std::string> Manager::stepFetchingTranscript(const Context& ctx, const WorkPtr& w) {
  manifest& m = w->m;
  const std::string folder = folderOf(m.Job.ID);
  Subtitle sub;
  if (!m.Request.URL.empty()) {
    DV_ASSIGN_OR_RETURN(sub, cfg_.Fetcher->Transcript(ctx, m.Request.URL, folder, m.Metadata));
  } else if (!m.Request.SubtitlePath.empty()) {
    std::string ext = extensionOf(m.Request.SubtitlePath);
    if (ext != ".srt" && ext != ".vtt") return fail("transcript.parse", "extension");
    // From "Talk.SRT" this makes the name "subtitle.srt" and the format "srt"; substr(1) drops the
    // dot.
    sub = Subtitle{"subtitle" + ext, ext.substr(1), "file"};
    DV_RETURN_IF_ERROR(copyInput(ctx, m.Request.SubtitlePath, folder, sub.Name, cfg_.MaxSubtitleBytes));
  }
  // An empty name means there are no subtitles, either because a local import gave no path or
  // because the fetcher found none. This is the one way from here into speech recognition.
  if (sub.Name.empty()) return std::string(stage::ASR);
  if (sub.Format != "srt" && sub.Format != "vtt") return fail("transcript.parse", "format");
  if (sub.Origin != "file" && sub.Origin != "manual" && sub.Origin != "auto") return fail("transcript.parse", "origin");
  // Gives a zero-byte file its own answer, "transcript.none", ahead of the general checks. When
  // the folder or the file cannot be examined, control falls through and asset reports the error.
  if (auto dir = fs::Dir::open(folder)) {
    auto st = dir->stat(sub.Name);
    if (st && S_ISREG(st->st_mode) && st->st_size == 0) return fail("transcript.none", "empty");
  }
  DV_RETURN_IF_ERROR(asset(ctx, w, "subtitle", sub.Name, cfg_.MaxSubtitleBytes));
  m.Subtitle = sub;
  return std::string(stage::Segmenting);
}

Result<std::string> Manager::stepASR(const Context& ctx, const WorkPtr& w) {
  manifest& m = w->m;
  const std::string folder = folderOf(m.Job.ID);
  if (m.CachedAudio) DV_RETURN_IF_ERROR(verifyAudioReference(ctx, m.CachedAudio, m.Source));
  if (!cfg_.Transcriber) return fail("transcript.none", "asr_not_configured");
  // Cleared before each attempt, so a typed failure from an earlier run does not outlive it; only
  // the typed branch below sets it again.
  m.TypedASRFailure = false;
  const std::string input = audioInput(*w);
  std::vector<transcript::Cue> cues;
  dovira::Error err;
  // A transcriber with progress support gets the format, folder and duration and reports through a
  // callback; any other gets just the path. Both branches leave either cues or err for the shared
  // handling below.
  if (auto* pt = dynamic_cast<ProgressTranscriber*>(cfg_.Transcriber.get())) {
    std::shared_ptr<completion> comp;
    {
      std::lock_guard<std::mutex> lk(mu_);
      m.Job.UsesASR = true;
      w->pub.UsesASR = true;
      // Copied under the lock and captured by value, so progress from this run stays tied to the
      // completion it started with, even if w->comp is replaced meanwhile.
      comp = w->comp;
    }
    auto r = pt->TranscribeProgress(ctx, TranscriptionInput{input, m.Audio.Format, folder, m.Audio.DurationMs},
                                    [this, w, comp](double f) { asrProgress(w, comp, f); });
    if (r) {
      cues = std::move(r->Cues);
      m.FinalizedASR = r->Finalized;
    } else {
      err = r.error();
    }
  } else {
    auto r = cfg_.Transcriber->Transcribe(ctx, input);
    if (r) {
      cues = std::move(*r);
    } else {
      err = r.error();
    }
  }
  if (err) {
    // A typed failure keeps its code, retry flag and exit code, but only if the code passes
    // validCode. A reason that fails the same check becomes "transcribe", and the diagnostic goes
    // through scrub before it enters the job's error.
    const TranscriptionFailure* tf = as<TranscriptionFailure>(err);
    if (tf && validCode(tf->Code())) {
      m.TypedASRFailure = true;
      const std::string reason = tf->Reason();
      return makeError<Error>(tf->Code(), validCode(reason) ? reason : "transcribe", tf->Retryable(), tf->ExitCode(),
                              scrub(tf->Diagnostic()));
    }
    return fail("asr.failed", "transcribe", true);
  }
  if (cues.empty()) return fail("transcript.none", "empty");
  DV_RETURN_IF_ERROR(cfg_.write(joinPath(folder, "asr.json"), transcript::toJson(cues)));
  // Uses the limit with which stepSegmenting reads this file back, so an oversized transcript
  // fails in this stage rather than in the next.
  DV_RETURN_IF_ERROR(asset(ctx, w, "asr", "asr.json", cfg_.MaxSubtitleBytes));
  // The origin is what sends stepSegmenting to asr.json; name and format stay empty because there
  // is no subtitle file.
  m.Subtitle = Subtitle{"", "", "asr"};
  return std::string(stage::Segmenting);
}

// Turns the recorded transcript into the source's segment rows. It first confirms the files on
// disk, then loads cues, builds segments, merges them with the stored ones, assigns ids and
// writes. Segments go in before the source is marked ready, so a source newly marked here already
// has its rows.
Result<std::string> Manager::stepSegmenting(const Context& ctx, const WorkPtr& w) {
  manifest& m = w->m;
  const std::string folder = folderOf(m.Job.ID);
  const std::string sourceID = m.Job.SourceID;
  if (m.CachedAudio) DV_RETURN_IF_ERROR(verifyAudioReference(ctx, m.CachedAudio, m.Source));
  // A copy taken under the lock, so the inspections below can run without holding it.
  AssetTable assets;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (m.Assets) assets = *m.Assets;
  }
  // The identities seen here let the next start trust these files without reading them again.
  CheckedTable checked;
  for (const auto& [role, a] : assets) {
    DV_ASSIGN_OR_RETURN(inspected got, inspectWithIdentity(ctx, folder, a.Name, limitFor(a.Name)));
    // Any difference from what an earlier stage recorded means the file changed in between, and
    // the import stops before using it.
    if (got.File != a) return fail("store.io", "artifact_changed");
    if (got.Identity) checked[a.Name] = checkedFile{a, *got.Identity};
  }
  (void)writeChecked(folder, checked);

  auto dir = fs::Dir::open(folder);
  if (!dir) return sanitize(dir.error());
  std::vector<transcript::Cue> cues;
  if (m.Subtitle.Origin == "asr") {
    auto text = dir->readFile("asr.json", static_cast<size_t>(cfg_.MaxSubtitleBytes));
    if (!text) return sanitize(text.error());
    auto v = json::read(*text);
    if (!v) return fail("transcript.parse", "asr_data");
    auto decoded = transcript::cuesFromJson(*v);
    if (!decoded) return fail("transcript.parse", "asr_data");
    cues = std::move(*decoded);
  } else {
    auto it = assets.find("subtitle");
    std::string name = it != assets.end() ? it->second.Name : m.Subtitle.Name;
    auto text = dir->readFile(name, static_cast<size_t>(cfg_.MaxSubtitleBytes));
    if (!text) return sanitize(text.error());
    // The flag is true for VTT; stepFetchingTranscript lets only "srt" and "vtt" through.
    auto parsed = transcript::parse(*text, m.Subtitle.Format != "srt");
    if (!parsed) return fail("transcript.parse", "parse");
    cues = std::move(*parsed);
  }
  if (cues.empty()) return fail("transcript.none", "empty");
  for (const auto& c : cues) {
    // One cue past the end refuses the whole transcript; ending exactly with the audio is allowed.
    // For 60000 ms of audio, 60000 passes and 60001 fails.
    if (c.EndMs > m.Audio.DurationMs) return fail("transcript.parse", "beyond_audio");
  }
  auto [kept, removed] = transcript::DeduplicateRolling(cues);
  (void)removed;
  auto built = transcript::BuildSegments(kept);
  if (!built) return fail("transcript.parse", "segment");
  std::vector<transcript::Segment> fresh = std::move(*built);
  if (m.Subtitle.Origin == "asr" && m.FinalizedASR) {
    // The recogniser already cut sentences; segmentation only validated the cues.
    fresh.clear();
    // Goes back to the full cue list, so cues that deduplication removed are kept here, with one
    // segment for each cue.
    for (const auto& c : cues) {
      transcript::Segment s;
      s.Text = c.Text;
      s.StartMs = c.StartMs;
      s.EndMs = c.EndMs;
      s.Words = c.Words;
      s.Index = static_cast<int64_t>(fresh.size());
      fresh.push_back(std::move(s));
    }
  }
  // Bounds the new segments before any stored ones are read. The merged list is checked again
  // after Reconcile, since stored segments can add to it.
  if (fresh.empty() || static_cast<int64_t>(fresh.size()) > kMaxSegments) {
    return fail("transcript.none", "segment_count");
  }

  // Keeps the complete rows beside the converted list, because Reconcile works on transcript
  // segments, which do not carry row fields such as Difficulty.
  std::map<std::string, store::Segment> storedByID;
  std::vector<transcript::Segment> stored;
  for (int64_t offset = 0;; offset += kPage) {
    auto page = cfg_.Store->ListSegments(ctx, sourceID, store::Page{kPage, offset});
    if (!page) return sanitize(page.error());
    for (const auto& s : *page) {
      storedByID[s.ID] = s;
      transcript::Segment t;
      t.ID = s.ID;
      t.SourceID = s.SourceID;
      t.Index = s.Index;
      t.Text = s.Text;
      t.StartMs = s.StartMs;
      t.EndMs = s.EndMs;
      t.Manual = s.Manual;
      if (s.Words) {
        for (const auto& wd : *s.Words) t.Words.push_back(transcript::Word{wd.Text, wd.StartMs, wd.EndMs, false});
      }
      stored.push_back(std::move(t));
    }
    if (static_cast<int64_t>(page->size()) < kPage) break;
  }
  for (auto& s : fresh) s.SourceID = sourceID;
  auto joined = transcript::Reconcile(stored, fresh);
  if (static_cast<int64_t>(joined.size()) > kMaxSegments) return fail("invalid.argument", "segment_limit");

  std::set<std::string> used;
  // Only ids of manual rows are reserved up front. Ids of automatic rows stay available, so a new
  // segment with unchanged content gets its former id back.
  for (const auto& [id, s] : storedByID) {
    if (s.Manual) used.insert(id);
  }
  std::vector<store::Segment> rows;
  rows.reserve(joined.size());
  for (size_t k = 0; k < joined.size(); ++k) {
    const transcript::Segment& seg = joined[k];
    if (!seg.ID.empty()) {
      // An id from Reconcile marks a stored segment that is kept: its row is taken over whole, and
      // only its position in the merged order changes.
      store::Segment row = storedByID[seg.ID];
      row.Index = static_cast<int64_t>(k);
      rows.push_back(std::move(row));
      continue;
    }
    std::string id = segmentID(sourceID, seg);
    // Identical segments hash alike, so later ones vary the key: for source S the first uses "S",
    // the second "S#1", and the third finds "S#1" taken and uses "S#2". The numbering follows the
    // merged order, so the same input gives the same ids again.
    for (int n = 1; used.count(id); ++n) id = segmentID(sourceID + "#" + std::to_string(n), seg);
    used.insert(id);
    store::Segment row;
    row.ID = id;
    row.SourceID = sourceID;
    row.Index = static_cast<int64_t>(k);
    row.Text = seg.Text;
    row.StartMs = seg.StartMs;
    row.EndMs = seg.EndMs;
    row.Words = storeWords(seg.Words);
    row.Manual = false;
    // The same id means the same content, so a difficulty already stored for it survives the
    // replacement.
    if (auto it = storedByID.find(id); it != storedByID.end()) row.Difficulty = it->second.Difficulty;
    rows.push_back(std::move(row));
  }

  // A retranscription hands its rows to commitRewrite and skips the direct segment replacement and
  // source update below.
  if (m.Job.Retranscribing) return commitRewrite(ctx, w, rows);

  if (dovira::Error e = cfg_.Store->ReplaceSegments(ctx, sourceID, rows)) {
    if (is(e, store::ErrSegmentConflict)) return fail("store.io", "segment_conflict");
    return sanitize(e);
  }
  m.Source.AudioPath = joinPath(folder, m.Audio.Name);
  m.Source.AudioFormat = m.Audio.Format;
  m.Source.DurationMs = m.Audio.DurationMs;
  m.Source.TranscriptOrigin = m.Subtitle.Origin;
  auto video = assets.find("video");
  // The paths are set to empty when the asset is absent, so a path from an earlier import does not
  // linger after its download failed this time.
  m.Source.VideoPath = video != assets.end() ? std::optional(joinPath(folder, video->second.Name)) : std::nullopt;
  auto thumb = assets.find("thumb");
  m.Source.ThumbPath = thumb != assets.end() ? std::optional(joinPath(folder, thumb->second.Name)) : std::nullopt;
  m.Source.Status = "ready";
  // The last point where cancellation keeps the source from turning ready; the segments have
  // already been replaced by then.
  if (ctx.done()) return ctx.err();
  if (dovira::Error e = cfg_.Store->PutSource(ctx, m.Source)) return sanitize(e);
  return std::string(stage::Ready);
}

}  // namespace dovira::ingest
