// The stage pipeline over a real temporary learning store, with fakes for the downloader and
// speech recognition.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "ingest/fakes_test.h"
#include "ingest/manager.h"
#include "ingest/testutil.h"
#include "store/attempts.h"

namespace dovira::ingest {
namespace {

using namespace testing;

// A 16 kHz mono 16-bit WAV of `ms` milliseconds.
std::string wav(int64_t ms) {
  // Each millisecond is 16 samples of 2 bytes, so wav(4000) carries 4000 * 16000 / 1000 * 2 =
  // 128000 data bytes. `ms` is 64-bit, which keeps the product from overflowing before the
  // division.
  const uint32_t rate = 16000, bytes = static_cast<uint32_t>(ms * rate / 1000 * 2);
  // WAV header numbers are little-endian, so the low byte goes first. Each char(...) cast keeps
  // just the lowest 8 bits of the shifted value.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the whole fmt chunk and 8
  // for the data chunk header make 36, plus the samples. The samples are all zero, which is
  // silence.
  return "RIFF" + le32(36 + bytes) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(rate) + le32(rate * 2) +
         le16(2) + le16(16) + "data" + le32(bytes) + std::string(bytes, '\0');
}

// The three cues touch each other and the last ends at 4000 ms, exactly the length of wav(4000).
// Tests rely on the wording and on the third sentence running from 3000 to 4000 ms, so change them
// together.
const char* kSrt =
    "1\n00:00:00,000 --> 00:00:01,500\nHello there, my friend.\n\n"
    "2\n00:00:01,500 --> 00:00:03,000\nHow are you doing today?\n\n"
    "3\n00:00:03,000 --> 00:00:04,000\nI am fine, thanks.\n";

// Answers without a network: it writes small files into the job's folder and returns their names
// relative to that folder. Audio and Video are linked through `audioCtx`, which lets Video end the
// token that Audio was given.
class FakeFetcher final : public Fetcher {
 public:
  Result<std::string> Audio(const Context& ctx, const std::string&, const std::string& folder, bool,
                            ProgressFunc p) override {
    // Kept so that Video can cancel it later.
    audioCtx = ctx;
    ++audioCalls;
    p(0.5);
    writeAll(folder + "/download.audio", wav(4000));
    return std::string("download.audio");
  }
  Result<Metadata> Probe(const Context&, const std::string&) override { return meta; }
  Result<std::string> Thumbnail(const Context&, const std::string&, const std::string&) override {
    // Always fails, so a URL import that still ends as "done" shows that a missing thumbnail costs
    // a warning and not the job.
    return fail("fetch.failed", "thumb_missing");
  }
  Result<Subtitle> Transcript(const Context&, const std::string&, const std::string& folder,
                              const Metadata&) override {
    writeAll(folder + "/subtitle.en.vtt", std::string("WEBVTT\n\n") +
                                              "00:00:00.000 --> 00:00:01.500\nHello there.\n");
    // The last field reappears as the source's TranscriptOrigin, where the URL test expects
    // "manual".
    return Subtitle{"subtitle.en.vtt", "vtt", "manual"};
  }
  Result<std::string> Video(const Context& ctx, const std::string&, const std::string& folder, int64_t,
                            ProgressFunc) override {
    // Outlasts the stage's own token: it ends here, as the stage's limit would while a slow
    // video downloads (ended by hand, so no other stage can run out of time on a busy machine).
    // The video's time must not count against the stage.
    audioCtx.cancel();
    // If the video ran under the token just cancelled, or under one derived from it, this would be
    // done already and no video would be stored.
    if (ctx.done()) return ctx.err();
    writeAll(folder + "/video.mp4", "video");
    return std::string("video.mp4");
  }
  Metadata meta{"vid1", "A title", "A channel", {"en"}, {}};
  // Starts as a background context so that the member is usable before Audio has run.
  Context audioCtx = Context::background();
  // Lets a test prove that a job failed before it asked for audio.
  int audioCalls = 0;
};

// A speech error that carries its own code, retry flag, exit code and last output, for testing how
// the pipeline turns these into a job error. Unless given, the exit code is -1 and the output is
// empty.
class TypedFailure final : public TranscriptionFailure {
 public:
  TypedFailure(std::string code, bool retryable, int exitCode = -1, std::string said = "")
      : code_(std::move(code)), retryable_(retryable), exitCode_(exitCode), said_(std::move(said)) {}
  std::string Code() const override { return code_; }
  bool Retryable() const override { return retryable_; }
  int ExitCode() const override { return exitCode_; }
  std::string Diagnostic() const override { return said_; }
  std::string text() const override { return code_; }

 private:
  std::string code_;
  bool retryable_;
  int exitCode_;
  std::string said_;
};

// Offers both transcriber interfaces, but the plain Transcribe always fails. A finished job
// therefore got its cues through TranscribeProgress.
class FakeASR final : public Transcriber, public ProgressTranscriber {
 public:
  Result<std::vector<transcript::Cue>> Transcribe(const Context&, const std::string&) override {
    return fail("x", "y");
  }
  Result<Transcription> TranscribeProgress(const Context&, const TranscriptionInput& in,
                                           ProgressFunc p) override {
    // Recorded before the error check, so the input can be inspected after a failed run too.
    input = in;
    p(0.5);
    // A default-constructed `err` counts as no error. A test that sets it gets a failure after
    // progress was already reported at one half.
    if (err) return err;
    Transcription t;
    t.Finalized = true;
    // The cue boundary falls inside a sentence on purpose. Splitting by sentence would also give
    // two segments, but with other texts ("One sentence here." first), so the text and not the
    // count shows that cues were kept whole.
    t.Cues.push_back(transcript::Cue{"One sentence here. And more", 0, 1000, {}, {}});
    t.Cues.push_back(transcript::Cue{"second one.", 1000, 2000, {}, {}});
    return t;
  }
  dovira::Error err;
  TranscriptionInput input;
};

class PipelineTest : public ::testing::Test {
 protected:
  // The store has to be open before `repo` can be built from it. The two input files match: 4000
  // ms of audio and subtitles that end at 4000 ms.
  void SetUp() override {
    auto s = store::Store::Open(Context::background(), dir / "dovira.db");
    ASSERT_TRUE(s) << s.error().text();
    db = std::make_unique<store::Store>(std::move(*s));
    repo = std::make_shared<StoreRepository>(*db);
    writeAll(dir / "in.wav", wav(4000));
    writeAll(dir / "in.srt", kSrt);
  }
  // Each call builds a new Config over the same folder, store and fakes. A second manager opened
  // with it therefore finds the jobs that the first one left, and a test can alter one field
  // without touching the others.
  Config config() {
    Config c;
    c.Root = dir / "ingest";
    c.Store = repo;
    c.Fetcher = fetcher;
    c.Processor = nativeProcessor(measureWav);
    c.Transcriber = asr;
    c.TEST_manualNotify = true;
    return c;
  }
  std::unique_ptr<Manager> open(Config c) {
    auto m = Manager::Open(std::move(c));
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }
  // Starts an import and waits for its job. An empty `sub` means there is no subtitle, which leads
  // to speech recognition. If the import is refused, the returned Job is empty and a later check
  // for "done" fails as well.
  Job importFiles(Manager& m, const std::string& audio, const std::string& sub, Options o = {}) {
    auto id = m.FromFiles(audio, sub, std::move(o));
    EXPECT_TRUE(id) << id.error().text();
    return id ? waitJob(m, *id) : Job{};
  }
  std::vector<store::Segment> segments(const std::string& sourceID) {
    auto s = store::ListSegments(Context::background(), *db, sourceID, store::Page{1000, 0});
    EXPECT_TRUE(s);
    return s ? *s : std::vector<store::Segment>{};
  }

  // Members are destroyed in reverse order, so `repo` goes before the store it was built from, and
  // the store before the folder that holds its database file.
  TempDir dir;
  std::unique_ptr<store::Store> db;
  std::shared_ptr<Repository> repo;
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  std::shared_ptr<FakeASR> asr = std::make_shared<FakeASR>();
};

// Pins the ids to fixed values. Reimports recognise unchanged sentences by id, so a change in how
// ids are computed would make stored segments look new.
TEST(SegmentID, GoldenInputs) {
  transcript::Segment s;
  s.Text = "Hi.";
  s.StartMs = 0;
  s.EndMs = 500;
  EXPECT_EQ(segmentID("S", s), "2K9M6CSBF0E870JMVKN5DR2P45");
  // Adding a word list changes the id although text and times stay the same, so the words are part
  // of what is hashed.
  s.Words.push_back(transcript::Word{"Hi.", 0, 500, false});
  EXPECT_EQ(segmentID("S", s), "0HXYJFQWZRGJRP8E5WDCXF7HBP");
  transcript::Segment amp;
  amp.Text = "a & <b>";
  amp.EndMs = 1;
  std::string want;
  {
    // The id input spells "&", "<" and ">" as six-character escapes.
    std::string in = R"({"Source":"S","Text":"a \u0026 \u003cb\u003e","Start":0,"End":1,"Words":null})";
    // The expected id is rebuilt by hand from the digest. The first character takes a byte modulo
    // 8, the other 25 take a byte modulo 32: bytes 171 and 42 would give 171 % 8 = 3, "3", and 42
    // % 32 = 10, "A". Just the first 26 of the 32 digest bytes are used.
    Sha256Digest h = sha256(in);
    const char* a = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    want += a[h[0] % 8];
    for (int i = 1; i < 26; ++i) want += a[h[i] % 32];
  }
  EXPECT_EQ(segmentID("S", amp), want);
}

TEST_F(PipelineTest, LocalWavWithSrtBecomesReady) {
  auto m = open(config());
  Job j = importFiles(*m, dir / "in.wav", dir / "in.srt");
  ASSERT_EQ(j.State, "done") << errText(j);
  EXPECT_EQ(j.Stage, "ready");
  EXPECT_FALSE(j.UsesASR);
  auto row = store::GetSource(Context::background(), *db, j.SourceID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "ready");
  // The copy gets a fixed name whatever the user's file was called; the original name survives as
  // the title.
  EXPECT_EQ(row->AudioPath, m->root() + "/" + j.ID + "/download.audio");
  EXPECT_EQ(row->AudioFormat, "wav");
  EXPECT_EQ(row->DurationMs, 4000);
  EXPECT_EQ(row->TranscriptOrigin, "file");
  EXPECT_EQ(row->Title, "in.wav");
  EXPECT_FALSE(row->VideoPath);
  auto segs = segments(j.SourceID);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[1].Text, "How are you doing today?");
  // Rebuilds the segment from its stored row, words included, and expects the same id. This holds
  // only if nothing that goes into the id is lost or altered on its way through the store.
  transcript::Segment t;
  t.Text = segs[0].Text;
  t.StartMs = segs[0].StartMs;
  t.EndMs = segs[0].EndMs;
  for (const auto& w : *segs[0].Words) t.Words.push_back(transcript::Word{w.Text, w.StartMs, w.EndMs, true});
  EXPECT_EQ(segs[0].ID, segmentID(j.SourceID, t));
  auto man = m->TEST_Manifest(j.ID);
  ASSERT_TRUE(man);
  for (const char* role : {"input_audio", "audio", "subtitle"}) EXPECT_TRUE(man->Assets->count(role)) << role;
  EXPECT_EQ(man->Assets->at("subtitle").Name, "subtitle.srt");
  EXPECT_FALSE(exists(dir / ("ingest/" + j.ID + "/download.audio.part")));
}

// The segmenting stage hashes every file of the import as it reads them; what it saw of each file
// lets the next start trust the file without reading it again.
TEST_F(PipelineTest, TheNextStartTrustsTheFilesOfAFinishedImportWithoutReadingThem) {
  auto m = open(config());
  Job j = importFiles(*m, dir / "in.wav", dir / "in.srt");
  ASSERT_EQ(j.State, "done") << errText(j);
  EXPECT_FALSE(readChecked(m->root() + "/" + j.ID).empty());
  // Closed first, because the next manager works on the same folder.
  m->Close();

  // The counter also holds the reads of the import above, so only the difference says anything
  // about the second start.
  const int64_t before = TEST_inspectReads();
  auto again = open(config());
  // Without this wait the counter could be compared before the recovery check had had its chance
  // to read files.
  again->TEST_WaitRecoveryChecked();
  EXPECT_EQ(TEST_inspectReads() - before, 0);
  // Stays an empty Job if the id is not listed, and then the check for "done" fails.
  Job found;
  for (const auto& k : again->Jobs()) {
    if (k.ID == j.ID) found = k;
  }
  EXPECT_EQ(found.State, "done");
}

TEST_F(PipelineTest, NoSubtitleRunsSpeechRecognitionOneSegmentPerFinalizedCue) {
  auto m = open(config());
  Job j = importFiles(*m, dir / "in.wav", "");
  ASSERT_EQ(j.State, "done") << errText(j);
  EXPECT_TRUE(j.UsesASR);
  EXPECT_EQ(asr->input.Path, m->root() + "/" + j.ID + "/download.audio");
  EXPECT_EQ(asr->input.DurationMs, 4000);
  auto segs = segments(j.SourceID);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].Text, "One sentence here. And more");
  EXPECT_FALSE(segs[0].Words);
  EXPECT_EQ(store::GetSource(Context::background(), *db, j.SourceID)->TranscriptOrigin, "asr");
  EXPECT_TRUE(exists(dir / ("ingest/" + j.ID + "/asr.json")));

  Config c = config();
  c.Transcriber = nullptr;
  // The assignment below opens the new manager before the old one is destroyed, so the old one has
  // to be closed explicitly.
  m->Close();
  m = open(c);
  Job none = importFiles(*m, dir / "in.wav", "");
  EXPECT_EQ(errText(none), "transcript.none: asr_not_configured");
}

TEST_F(PipelineTest, SpeechFailuresAndTheTypedRetryRule) {
  struct Case {
    dovira::Error err;
    const char* want;
    // What CanRetry must answer, which is not simply the flag given to TypedFailure: a missing
    // model says false and may still be retried, while invalid output may not. A malformed code
    // and an untyped error both become "asr.failed", which can be retried.
    bool retryable;
  } cases[] = {
      {makeError<TypedFailure>("asr.model_missing", false), "asr.model_missing: transcribe", true},
      {makeError<TypedFailure>("asr.timed_out", true), "asr.timed_out: transcribe", true},
      {makeError<TypedFailure>("asr.invalid_output", false), "asr.invalid_output: transcribe", false},
      {makeError<TypedFailure>("Not A Code", false), "asr.failed: transcribe", true},
      {newError("whisper crashed"), "asr.failed: transcribe", true},
  };
  auto m = open(config());
  for (const auto& c : cases) {
    // Safe to replace between rounds, since importFiles has waited for the previous job to finish
    // with the fake.
    asr->err = c.err;
    Job j = importFiles(*m, dir / "in.wav", "");
    EXPECT_EQ(j.Stage, "asr");
    EXPECT_EQ(errText(j), c.want);
    EXPECT_EQ(m->CanRetry(j), c.retryable) << c.want;
    // The failed source keeps the length of its decoded audio.
    auto row = store::GetSource(Context::background(), *db, j.SourceID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, "failed");
    EXPECT_EQ(row->DurationMs, 4000) << c.want;
  }
}

// What the program said last stays with the failed job, scrubbed like other tool output, so the
// failure can say more than "try again" (and a retry that fails the same way says it again).
TEST_F(PipelineTest, ASpeechFailureKeepsWhatTheProgramSaid) {
  auto m = open(config());
  asr->err = makeError<TypedFailure>("asr.failed", true, 3, "error: failed to open '/home/u/models/ggml-base.en.bin'");
  Job j = importFiles(*m, dir / "in.wav", "");
  ASSERT_TRUE(j.Err);
  EXPECT_EQ(j.Err->Code, "asr.failed");
  EXPECT_EQ(j.Err->ExitCode, 3);
  EXPECT_EQ(j.Err->Diagnostic, "error: failed to open '[path]'");
}

TEST_F(PipelineTest, SubtitleChecks) {
  // The dot belongs to the folder, so "a.b/sub" has no extension of its own and must be refused
  // even though its content is a valid subtitle.
  std::filesystem::create_directory(dir / "a.b");
  writeAll(dir / "a.b/sub", kSrt);
  writeAll(dir / "Movie.SRT", kSrt);
  writeAll(dir / "empty.srt", "");
  // With 4000 ms of audio, this cue may end exactly at 4000, while the next file's 4001 is
  // refused: the limit is inclusive and has no tolerance.
  writeAll(dir / "short.srt", "1\n00:00:00,000 --> 00:00:04,000\nEnds at the end.\n");
  writeAll(dir / "long.srt", "1\n00:00:00,000 --> 00:00:04,001\nOne past the end.\n");
  writeAll(dir / "bad.srt", "not a subtitle");
  auto m = open(config());
  struct Case {
    const char* sub;
    const char* want;  // empty: done
  } cases[] = {
      {"a.b/sub", "transcript.parse: extension"}, {"Movie.SRT", ""},
      {"empty.srt", "transcript.none: empty"},    {"short.srt", ""},
      {"long.srt", "transcript.parse: beyond_audio"}, {"bad.srt", "transcript.parse: parse"},
  };
  for (const auto& c : cases) {
    Job j = importFiles(*m, dir / "in.wav", dir / c.sub);
    EXPECT_EQ(errText(j), c.want) << c.sub;
    auto man = m->TEST_Manifest(j.ID);
    if (std::string(c.sub) == "Movie.SRT") {
      // The upper-case extension is accepted, and the copy is stored under the normal lower-case
      // name.
      EXPECT_EQ(man->Subtitle.Name, "subtitle.srt");
    }
    if (std::string(c.sub) == "empty.srt") {
      // A refused empty subtitle must leave no entry in the asset table.
      EXPECT_FALSE(man->Assets->count("subtitle"));
    }
  }
}

TEST_F(PipelineTest, ReimportKeepsManualSegmentsAndUnchangedIds) {
  auto m = open(config());
  Job first = importFiles(*m, dir / "in.wav", dir / "in.srt");
  ASSERT_EQ(first.State, "done");
  auto before = segments(first.SourceID);
  ASSERT_EQ(before.size(), 3u);
  // The user splits the last sentence: two manual segments.
  store::Segment last = before[2];
  // Both halves start as copies of the old segment, so whatever is not set below carries over. `a`
  // keeps the old position and `b` needs the next one.
  store::Segment a = last, b = last;
  a.ID = "01MANUALAAAAAAAAAAAAAAAAAA";
  a.Text = "I am fine,";
  // `a` covers 3000 to 3600 of 3000 to 4000, which is 60 percent; `b` alone would cover only 40.
  a.EndMs = 3600;  // covers more than half of the fresh sentence, which is then dropped
  a.Words = std::vector<store::Word>{{"I", 3000, 3100}, {"am", 3100, 3200}, {"fine,", 3200, 3600}};
  b.ID = "01MANUALBBBBBBBBBBBBBBBBBB";
  b.Index = 3;
  b.Text = "thanks.";
  b.StartMs = 3600;
  b.Words = std::vector<store::Word>{{"thanks.", 3600, 4000}};
  ASSERT_FALSE(store::ApplySegmentEdit(Context::background(), *db, first.SourceID, {last}, {a, b}));

  // The last option names an existing source, so the import updates that source instead of
  // creating another.
  Job again = importFiles(*m, dir / "in.wav", dir / "in.srt", Options{"", false, 0, first.SourceID});
  ASSERT_EQ(again.State, "done") << errText(again);
  EXPECT_EQ(again.SourceID, first.SourceID);
  auto after = segments(first.SourceID);
  // Two unchanged sentences plus the two manual ones. A fifth segment would mean that the fresh
  // third sentence was kept beside the user's split.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].ID, before[0].ID);
  EXPECT_EQ(after[1].ID, before[1].ID);
  EXPECT_EQ(after[2].ID, a.ID);
  EXPECT_EQ(after[2].Text, "I am fine,");
  EXPECT_TRUE(after[3].Manual);
  // The earlier job is finished ("done"), so it is not superseded.
  EXPECT_FALSE(m->TEST_Manifest(first.ID)->Superseded);
}

TEST_F(PipelineTest, PractisedSentenceThatWouldChangeIsASegmentConflict) {
  auto m = open(config());
  Job first = importFiles(*m, dir / "in.wav", dir / "in.srt");
  ASSERT_EQ(first.State, "done");
  auto segs = segments(first.SourceID);
  store::Attempt at;
  at.ID = "01ATTEMPTAAAAAAAAAAAAAAAAA";
  // Ties the attempt to the first sentence, the one that the changed subtitle rewrites.
  at.SegmentID = segs[0].ID;
  at.Mode = "full";
  at.Input = "hello there";
  at.Rate = 1;
  at.SuggestedGrade = 3;
  at.FinalGrade = 3;
  ASSERT_FALSE(store::CreateAttempt(Context::background(), *db, at, {}));
  std::string changed = kSrt;
  // "Hello there," is 12 characters long, so exactly that text is replaced and the cue times and
  // other sentences stay as they were. New text means a new id, so the old segment would have to
  // go while an attempt still refers to it.
  changed.replace(changed.find("Hello there,"), 12, "Hullo there,");
  writeAll(dir / "changed.srt", changed);
  Job again = importFiles(*m, dir / "in.wav", dir / "changed.srt", Options{"", false, 0, first.SourceID});
  EXPECT_EQ(errText(again), "store.io: segment_conflict");
  EXPECT_EQ(again.Stage, "segmenting");
  // The conflict must leave the stored segments untouched, not half replaced.
  EXPECT_EQ(segments(first.SourceID)[0].ID, segs[0].ID);
}

TEST_F(PipelineTest, UrlImportWithSlowVideoAndFailedThumbnail) {
  auto m = open(config());
  // The second option asks for the video as well.
  auto id = m->FromURL("https://example.com/watch?v=1", Options{"", true, 0, ""});
  ASSERT_TRUE(id);
  Job j = waitJob(*m, *id);
  ASSERT_EQ(j.State, "done") << errText(j);
  ASSERT_EQ(j.Warnings.size(), 1u);
  EXPECT_EQ(j.Warnings[0].Asset, "thumb");
  auto row = store::GetSource(Context::background(), *db, j.SourceID);
  EXPECT_EQ(row->VideoPath.value_or(""), m->root() + "/" + *id + "/video.mp4");
  EXPECT_FALSE(row->ThumbPath);
  EXPECT_EQ(row->ExternalID.value_or(""), "vid1");
  EXPECT_EQ(row->Title, "A title");
  EXPECT_EQ(row->TranscriptOrigin, "manual");
  EXPECT_FALSE(m->TEST_Manifest(*id)->Assets->count("thumb"));

  // The same video again: it already belongs to a ready source.
  auto again = m->FromURL("https://example.com/watch?v=1&t=2", {});
  ASSERT_TRUE(again);
  Job dup = waitJob(*m, *again);
  // The new URL is accepted at first because its text differs. The clash shows once probing
  // returns the same external id, "vid1".
  EXPECT_EQ(dup.Stage, "probing");
  EXPECT_EQ(errText(dup), "invalid.argument: duplicate_source");
}

TEST_F(PipelineTest, StoredBuiltinUrlJobFailsBeforeFetching) {
  // A job stored by an older version: URL, decoder "builtin", interrupted at fetching_audio.
  std::string id = "01HAAAAAAAAAAAAAAAAAAAAAAA";
  std::filesystem::create_directories(dir / ("ingest/" + id));
  manifest mf;
  mf.Job = Job{id, id, "fetching_audio", "running", 0, std::nullopt, {}, false, false, false};
  mf.Request.URL = "https://example.com/watch?v=9";
  mf.Request.Options = Options{"builtin", false, 720, ""};
  mf.Assets = AssetTable{};
  mf.Source.ID = id;
  mf.Source.Kind = "youtube";
  // Written before the manager opens, so that it finds the job at startup like one left by an
  // earlier run.
  ASSERT_FALSE(atomicJSON(dir / ("ingest/" + id + "/job.json"), toJson(mf)));
  auto m = open(config());
  // Retry itself is accepted, as it returns no error; the unsupported decoder then fails the job
  // once it runs.
  ASSERT_FALSE(m->Retry(id));
  Job j = waitJob(*m, id);
  EXPECT_EQ(errText(j), "audio.unsupported_format: ffmpeg_required");
  EXPECT_FALSE(m->CanRetry(j));
  EXPECT_EQ(fetcher->audioCalls, 0);
}

TEST_F(PipelineTest, RetryDropsTheDigestsOfTheStageItRedoes) {
  // First run: the copy is recorded, then preparation fails and the job can be retried.
  struct Prep final : AudioProcessor {
    Result<ingest::Audio> Prepare(const Context& ctx, const std::string&, const std::string&,
                                  const std::string&) override {
      if (++calls == 1) return fail("audio.decode", "busy", true);
      ctx.wait();  // the second run hangs until the manager closes
      return ctx.err();
    }
    // Atomic because the manager's worker raises it while the test thread spins on it below.
    std::atomic<int> calls{0};
  };
  auto prep = std::make_shared<Prep>();
  Config c = config();
  c.Processor = prep;
  std::string id, folder;
  {
    // The inner scope destroys this manager before the second one opens on the same folder; `id`
    // and `folder` live outside it because they are shared.
    auto m = open(c);
    Job j = importFiles(*m, dir / "in.wav", "");
    id = j.ID;
    folder = m->root() + "/" + id;
    ASSERT_EQ(errText(j), "audio.decode: busy");
    ASSERT_TRUE(m->TEST_Manifest(id)->Assets->count("input_audio"));
    // The recorded digest describes the 4000 ms copy. If Retry kept it, a crash after the file was
    // copied again would leave a digest that no longer fits.
    writeAll(dir / "in.wav", wav(3000));  // the user's file changed meanwhile
    ASSERT_FALSE(m->Retry(id));
    // What a crash right now would leave: the manifest as Retry wrote it.
    std::string crashed = readAll(folder + "/job.json");
    EXPECT_EQ(crashed.find("input_audio"), std::string::npos);
    while (prep->calls < 2) std::this_thread::yield();
    m->Close();
    // Has to follow Close, so that nothing the closing manager writes can replace the snapshot of
    // the crash.
    writeAll(folder + "/job.json", crashed);
  }
  auto m = open(c);
  Job j = m->Jobs().at(0);
  // The snapshot says the job was under way, so the new manager reports it as interrupted and open
  // to another retry, not as damaged.
  EXPECT_EQ(errText(j), "fetch.failed: interrupted");
  EXPECT_TRUE(m->CanRetry(j));
}

}  // namespace
}  // namespace dovira::ingest
