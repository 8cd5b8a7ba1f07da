/*
 * Checks the export's exact bytes, what it leaves behind after a failure, which targets it
 * accepts, and the backup and media totals. Each test opens its own runtime on fresh folders, with
 * scripted dialogs and fakes in place of outside parts. Tests either call the export function
 * directly or go through the bridge by method name, as the page does. The media tests build on the
 * same fixture: they lay out job folders by hand, give the fake import manager a list of ids and
 * compare the resulting JSON.
 */
#include "service/data_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/dialogs/dialogs.h"
#include "service/runtime_testutil.h"
#include "store/attempts.h"
#include "store/sessions.h"
#include "store/sources.h"
#include "store/vocabulary.h"
#include "vocab/identity.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;
namespace fsys = std::filesystem;

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, which fails against the non-empty texts expected here.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the missing parent folders first. The stream is a temporary that closes at the end of the
// statement, so the data can be read back at once.
void writeAll(const std::string& path, const std::string& data) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Names in a folder that start with the export's temporary prefix.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (n.rfind(".dovira-export-", 0) == 0) out.push_back(n);
  }
  return out;
}

// Empty sections still appear, in this order, and the newline at the end is part of the file.
const char* kEmptyExport =
    "{\"Version\":2,\"Sources\":[],\"Segments\":[],\"Attempts\":[],\"Mistakes\":[],\"Reviews\":[],\"Words\":[],"
    "\"Sessions\":[],\"Vocabulary\":[],\"Occurrences\":[]}\n";

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = freshDir("data");
    out = freshDir("data-out");
    RuntimeOptions o;
    o.root = root;
    // Secrets are kept in memory, so a test run does not touch the user's own credential store.
    o.secretBackend = std::make_shared<credentials::MemoryStore>();
    o.dialogs = &dialogs;
    fakes.wire(o);
    auto r = OpenRuntime(std::move(o));
    // A fatal failure here makes the test framework skip the test body but still run TearDown,
    // which is why TearDown checks rt for null.
    ASSERT_TRUE(r) << r.error().text();
    rt = *r;
    // Registers the runtime's methods with the bridge; call() finds them by name only after this.
    rt->Bind(bridge);
  }
  void TearDown() override {
    if (rt) {
      // Close returns an error object that is true when something failed, so false means a clean
      // close. It must come before the folders under the runtime are removed.
      EXPECT_FALSE(rt->Close());
    }
    // With an error code the removal does not throw, so a leftover file cannot break the teardown.
    std::error_code ec;
    fsys::remove_all(root, ec);
    fsys::remove_all(out, ec);
  }
  store::Store& db() { return rt->store(); }
  platform::CallOutcome call(const std::string& name) { return bridge.callNow(name, json::Value::array(), {}); }

  // A small database with each kind of record and the values that need care: absent optional
  // fields, a segment without word timings, a session without a draft, markup characters.
  void seed() {
    // Records go in from parent to child: the segments name s1, the attempt names g1 and the
    // mistake names a1.
    store::Source s;
    s.ID = "s1";
    s.Kind = "local";
    s.Title = "<b>&";
    s.Language = "en";
    // The audio and video paths are set so that the exact comparison would show them if they ever
    // reached the export.
    s.AudioPath = "/secret/audio.ogg";
    s.AudioFormat = "ogg";
    s.TranscriptOrigin = "file";
    s.Status = "ready";
    s.Channel = "Ch";
    s.VideoPath = "/secret/video.mp4";
    s.DurationMs = 60000;
    s.CreatedAt = 1000;
    ASSERT_FALSE(store::PutSource(ctx, db(), s));
    // The 0.5 is stored but has no key in the expected file. g2 leaves that field empty, and its
    // quoted text makes the export escape quotes.
    store::Segment g1{"g1", "s1", "Look up.", 0, 0, 800, std::nullopt, 0.5, false};
    store::Segment g2{"g2", "s1", "Go \"now\".", 1, 1000, 1800, std::vector<store::Word>{{"Go", 1000, 1200}}, {}, true};
    ASSERT_FALSE(store::PutSegments(ctx, db(), {g1, g2}));
    store::Attempt a;
    a.ID = "a1";
    a.SegmentID = "g1";
    a.Mode = "full";
    a.Input = "look upp";
    a.Accuracy = 0.5;
    a.Rate = 1;
    a.Replays = 2;
    a.DurationMs = 4000;
    a.SuggestedGrade = 2;
    a.FinalGrade = 3;
    a.CreatedAt = 2000;
    // The mistake is an extra word, "upp", so its expected text is absent and must come out as
    // null.
    ASSERT_FALSE(store::CreateAttempt(ctx, db(), a, {store::Mistake{"m1", "a1", "extra", 1, std::nullopt, "upp"}}));
    // The value 1e-7 fixes how very small numbers are written: the expected file has 1e-7, in that
    // spelling.
    ASSERT_FALSE(store::PutReviewState(ctx, db(), {"g1", "review", 5000, 1, 0, 2.5, 1e-7, 2000}));
    ASSERT_FALSE(store::AddWordStats(ctx, db(), {{"look", 1, 2, 2000}}));
    // d1 has a draft and a start but no finish; d2 has neither draft nor times. Together they
    // cover both forms of each optional session field.
    ASSERT_FALSE(store::PutDailySession(ctx, db(), {"d1", "2026-03-10", 1, 2, 0, R"({"ID":"d1","Queue":[]})", 7, {}}));
    ASSERT_FALSE(store::PutDailySession(ctx, db(), {"d2", "2026-03-11", 0, 0, 0, "", {}, {}}));
    // The 0 and 2 are the token range with the end left out: "Look" is token 0 and "up" is token
    // 1, so the stored surface is "Look up" without the full stop.
    vocab::AddInput in{"g1", vocab::TextHash("Look up."), 1, 1, 1, 0, 2, ""};
    ASSERT_TRUE(store::AddVocabulary(ctx, db(), in, "v1", "o1", 30).ok());
  }

  std::string root, out;
  Context ctx = Context::background();
  platform::ScriptedDialogs dialogs;
  platform::Bridge bridge;
  Fakes fakes;
  // Declared last so that it is destroyed first, while the dialogs, bridge and fakes it was opened
  // with still exist.
  std::shared_ptr<Runtime> rt;
};

TEST_F(DataTest, ExportOfTheEmptyDatabaseIsExactlyTheNineEmptySections) {
  std::string path = out + "/empty.json";
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the export worked.
  ASSERT_FALSE(exportJSON(ctx, db(), path));
  EXPECT_EQ(readAll(path), kEmptyExport);
}

TEST_F(DataTest, ExportOfASmallDatabaseHasTheExactBytes) {
  seed();
  std::string path = out + "/small.json";
  ASSERT_FALSE(exportJSON(ctx, db(), path));
  // Computed rather than written out, so the expected text follows the hash function and this test
  // checks only where the hash is placed.
  std::string hash = vocab::TextHash("Look up.");
  std::string want =
      "{\"Version\":2"
      ",\"Sources\":["
      R"({"id":"s1","kind":"local","externalId":null,"title":"\u003cb\u003e\u0026","channel":"Ch","language":"en",)"
      R"("transcriptOrigin":"file","status":"ready","durationMs":60000,"createdAt":1000})"
      "\n]"
      ",\"Segments\":["
      R"({"id":"g1","sourceId":"s1","text":"Look up.","index":0,"startMs":0,"endMs":800,"words":[],"manual":false})"
      "\n,"
      R"({"id":"g2","sourceId":"s1","text":"Go \"now\".","index":1,"startMs":1000,"endMs":1800,)"
      R"("words":[{"text":"Go","startMs":1000,"endMs":1200}],"manual":true})"
      "\n]"
      ",\"Attempts\":["
      R"({"SegmentTextHash":null,"SegmentTextHashVersion":null,"ID":"a1","SegmentID":"g1","Mode":"full",)"
      R"("Input":"look upp","SessionID":null,"Accuracy":0.5,"Rate":1,"Replays":2,"HintsUsed":0,"DurationMs":4000,)"
      R"("SuggestedGrade":2,"FinalGrade":3,"CreatedAt":2000})"
      "\n]"
      ",\"Mistakes\":["
      R"({"ID":"m1","AttemptID":"a1","Type":"extra","Pos":1,"Expected":null,"Got":"upp"})"
      "\n]"
      ",\"Reviews\":["
      R"({"SegmentID":"g1","State":"review","DueAt":5000,"Reps":1,"Lapses":0,"Stability":2.5,"Difficulty":1e-7,)"
      R"("LastReviewAt":2000})"
      "\n]"
      ",\"Words\":["
      R"({"Word":"look","Errors":1,"Seen":2,"LastErrorAt":2000})"
      "\n]"
      ",\"Sessions\":["
      R"({"ID":"d1","Day":"2026-03-10","PlannedReview":1,"PlannedNew":2,"Completed":0,"Draft":{"ID":"d1","Queue":[]},)"
      R"("StartedAt":7,"FinishedAt":null})"
      "\n,"
      R"({"ID":"d2","Day":"2026-03-11","PlannedReview":0,"PlannedNew":0,"Completed":0,"Draft":null,)"
      R"("StartedAt":null,"FinishedAt":null})"
      "\n]"
      ",\"Vocabulary\":["
      R"({"id":"v1","language":"en","surface":"Look up","lookupKey":"look up","lookupNormalizationVersion":1,)"
      R"("note":"","createdAt":30,"updatedAt":30,"archivedAt":null})"
      "\n]"
      ",\"Occurrences\":["
      R"({"id":"o1","vocabId":"v1","segmentId":"g1","sourceId":"s1","segmentTextHash":")" +
      hash +
      R"(","segmentTextHashVersion":1,"tokenizationVersion":1,"surface":"Look up","tokenStart":0,"tokenEnd":2,)"
      R"("sentenceSnapshot":"Look up.","sourceTitleSnapshot":"\u003cb\u003e\u0026","createdAt":30,"stale":false})"
      "\n]}\n";
  EXPECT_EQ(readAll(path), want);
}

// Texts a JSON tool trips over: line and paragraph separators, broken UTF-8, quotes,
// backslashes and control characters. The file must parse and give the texts back (broken
// bytes as U+FFFD).
// Mistakes stored by a real answer: an extra word has no expected text and a missing word no
// typed text, and the file says so with null rather than an empty string.
TEST_F(DataTest, ExportWritesAbsentMistakeTextsOfARealAnswerAsNull) {
  seed();
  // The segment says "Look up.", so the first answer has one word too many, "upp", and the second
  // lacks "up". Each gives a single mistake, with a different side absent.
  for (const char* input : {"look up upp", "look"}) {
    json::Value answer = {{"mode", "full"}, {"input", input}, {"replays", 0}, {"hintsUsed", 0},
                          {"rate", 1.0},    {"durationMs", 3000}, {"clozeMask", nullptr}};
    auto r = bridge.callNow("Practice.Submit", json::Value::array({"g1", answer}), {});
    ASSERT_TRUE(r.ok) << r.error;
  }
  std::string path = out + "/answers.json";
  ASSERT_FALSE(exportJSON(ctx, db(), path));
  auto file = json::read(readAll(path));
  ASSERT_TRUE(file) << file.error().text();
  std::vector<std::pair<json::Value, json::Value>> submitted;
  for (const auto& m : (*file)["Mistakes"]) {
    if (m["AttemptID"].get<std::string>() == "a1") continue;  // the seeded one
    submitted.push_back({m["Expected"], m["Got"]});
  }
  // Fatal on purpose: the checks below index both entries.
  ASSERT_EQ(submitted.size(), 2u);
  // The order of the two new mistakes in the file is not assumed. The one without an expected text
  // is moved to the front, so index 0 is the extra word and index 1 the missing one.
  std::sort(submitted.begin(), submitted.end(), [](const auto& a, const auto& b) { return a.first.is_null() && !b.first.is_null(); });
  EXPECT_TRUE(submitted[0].first.is_null()) << submitted[0].first.dump();
  EXPECT_EQ(submitted[0].second, json::Value("upp"));
  EXPECT_EQ(submitted[1].first, json::Value("up"));
  EXPECT_TRUE(submitted[1].second.is_null()) << submitted[1].second.dump();
}

TEST_F(DataTest, AwkwardTextsGiveAFileJSONToolsAccept) {
  // The zero byte is appended separately because a string literal turned into std::string ends at
  // its first zero. The tail holds an encoded surrogate (ed a0 80) and a three-byte sequence cut
  // short (e2 82), both invalid UTF-8.
  const std::string awkward = std::string("a\u2028b\u2029 \"q\" \\ \xff\xfe tab\t nul") + std::string(1, '\0') +
                              "\b\f </script> \xed\xa0\x80 \xe2\x82";
  store::Source s;
  s.ID = "s1";
  s.Kind = "local";
  s.Title = awkward;
  s.Language = "en";
  s.AudioPath = "/a.ogg";
  s.AudioFormat = "ogg";
  s.TranscriptOrigin = "file";
  s.Status = "ready";
  ASSERT_FALSE(store::PutSource(ctx, db(), s));
  store::Segment g{"g1", "s1", awkward, 0, 0, 800, {}, {}, false};
  ASSERT_FALSE(store::PutSegments(ctx, db(), {g}));
  // The same text goes into a title, a segment and a word, so three record types pass through the
  // same escaping.
  ASSERT_FALSE(store::AddWordStats(ctx, db(), {{awkward, 1, 1, {}}}));

  std::string path = out + "/awkward.json";
  ASSERT_FALSE(exportJSON(ctx, db(), path));
  std::string text = readAll(path);
  // A zero byte in the text must be written as an escape, not as a raw byte in the file.
  EXPECT_EQ(text.find('\0'), std::string::npos);
  // The doubled backslashes look for the six-character escape in the file, not for the separator
  // itself.
  EXPECT_NE(text.find("a\\u2028b\\u2029"), std::string::npos);

  auto doc = json::read(text);
  ASSERT_TRUE(doc) << doc.error().text();
  std::string replaced = (*doc)["Sources"][0]["title"].get<std::string>();
  EXPECT_EQ(replaced, (*doc)["Segments"][0]["text"].get<std::string>());
  EXPECT_EQ(replaced, (*doc)["Words"][0]["Word"].get<std::string>());
  // The two bad bytes ff and fe become two replacement characters, one for each byte, and the text
  // around them is unchanged.
  EXPECT_NE(replaced.find("\"q\" \\ \xEF\xBF\xBD\xEF\xBF\xBD tab\t nul"), std::string::npos) << replaced;

  // The checks above have already run by now; a machine without python3 skips just the second
  // opinion from another parser.
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  std::string cmd = "python3 -m json.tool '" + path + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "python3 -m json.tool refused the file";
}

// A walk that fails halfway or a runtime that is closing leaves the previous file as it was and
// no temporary file beside it.
TEST_F(DataTest, AFailedOrCancelledExportLeavesTheOldTargetAndNoTemporary) {
  seed();
  std::string path = out + "/export.json";
  writeAll(path, "old");
  // Breaks the JSON of the second segment, so the walk fails after the source and the first
  // segment were already handed over.
  ASSERT_TRUE(db().execute(ctx, "UPDATE segment SET words='[{' WHERE id='g2'").ok());
  Error damaged = exportJSON(ctx, db(), path);
  EXPECT_EQ(codeOf(damaged), "store.io") << damaged.text();
  EXPECT_EQ(readAll(path), "old");
  EXPECT_TRUE(temporaries(out).empty());

  // Repairs the row, so the next failure can come only from the cancelled context.
  ASSERT_TRUE(db().execute(ctx, "UPDATE segment SET words=NULL WHERE id='g2'").ok());
  Context cancelled = ctx.withCancel();
  cancelled.cancel();
  Error stopped = exportJSON(cancelled, db(), path);
  EXPECT_EQ(codeOf(stopped), "fetch.cancelled") << stopped.text();
  EXPECT_EQ(readAll(path), "old");
  EXPECT_TRUE(temporaries(out).empty());

  // A folder that cannot take the temporary file.
  fsys::create_directories(out + "/ro");
  ::chmod((out + "/ro").c_str(), 0500);
  // The superuser can write in spite of the mode bits; the check is left out then, because the
  // export would succeed.
  if (::access((out + "/ro").c_str(), W_OK) != 0) {
    EXPECT_EQ(codeOf(exportJSON(ctx, db(), out + "/ro/x.json")), "store.io");
    EXPECT_FALSE(fsys::exists(out + "/ro/x.json"));
  }
  ::chmod((out + "/ro").c_str(), 0700);

  // The same path works once nothing is wrong, so the failures before it left nothing that blocks
  // a later export.
  ASSERT_FALSE(exportJSON(ctx, db(), path));
  EXPECT_NE(readAll(path), "old");
  EXPECT_TRUE(temporaries(out).empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode is that of the new file: the rename puts the temporary in place of the old file and
  // does not take over the old mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The chosen path is followed through links as a save dialog would, but a FIFO, a device or a
// folder is never replaced.
TEST_F(DataTest, TheTargetFollowsLinksAndMustBeAFile) {
  std::string real = out + "/real.json";
  writeAll(real, "old");
  std::string link = out + "/link.json";
  // The link's target is relative, so the export must read it from the link's folder and not from
  // the working directory.
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);
  ASSERT_FALSE(exportJSON(ctx, db(), link));
  // Renaming over the link's own path would have turned it into a plain file; the link must
  // survive and the file behind it must change.
  EXPECT_TRUE(fsys::is_symlink(link));
  EXPECT_EQ(readAll(real), kEmptyExport);

  std::string dangling = out + "/dangling.json";
  // Points to a file that does not exist yet; the export must create that file under the name the
  // link gives.
  ASSERT_EQ(::symlink("made-by-export.json", dangling.c_str()), 0);
  ASSERT_FALSE(exportJSON(ctx, db(), dangling));
  EXPECT_EQ(readAll(out + "/made-by-export.json"), kEmptyExport);

  std::string fifo = out + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fsys::create_directories(out + "/folder.json");
  std::string toFifo = out + "/to-fifo.json";
  ASSERT_EQ(::symlink("fifo.json", toFifo.c_str()), 0);
  // Covers a FIFO, a link to a FIFO, a folder and a device, so the type check must hold after
  // following a link as well.
  for (const std::string& p : {fifo, toFifo, out + "/folder.json", std::string("/dev/null")}) {
    EXPECT_EQ(codeOf(exportJSON(ctx, db(), p)), "invalid.argument") << p;
  }
  // The refusal must come before anything is replaced, so the FIFO is still a FIFO.
  EXPECT_TRUE(fsys::is_fifo(fifo));
  EXPECT_TRUE(temporaries(out).empty());
}

TEST_F(DataTest, ExportJSONThroughTheBridgeAsksForTheTarget) {
  // Cancelled: "" and nothing written.
  auto cancelled = call("Data.ExportJSON");
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_EQ(cancelled.resultJson, R"("")");
  EXPECT_TRUE(fsys::is_empty(out));

  // A path without a leading slash is refused, and the page receives the text of the coded error.
  dialogs.queueSave(std::string("export.json"));
  auto relative = call("Data.ExportJSON");
  EXPECT_EQ(relative.error, publicError("invalid.argument").text());

  std::string path = out + "/picked";  // no extension is added
  dialogs.queueSave(path);
  auto done = call("Data.ExportJSON");
  ASSERT_TRUE(done.ok) << done.error;
  // The result is the chosen path encoded as a JSON string, so it is compared with an encoded
  // value rather than the bare path.
  EXPECT_EQ(done.resultJson, *json::write(json::Value(path)));
  EXPECT_EQ(readAll(path), kEmptyExport);
  // One dialog for each of the three calls: cancelled, relative and picked.
  EXPECT_EQ(dialogs.asked().size(), 3u);
}

// Each file dialog says what it is for in its title (cancelled here: nothing is chosen). The
// dictionary's is checked with the real dictionary manager.
TEST_F(DataTest, EveryFileDialogSaysWhatItIsFor) {
  for (const char* name : {"Import.ChooseFiles", "ASR.ChooseModelFile", "Data.ExportJSON"}) {
    auto r = call(name);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
  }
  // An entry records the kind of dialog and its title, in the order of the calls above.
  EXPECT_EQ(dialogs.asked(), (std::vector<std::string>{"open: Choose audio and subtitle files",
                                                       "open: Import a speech model file",
                                                       "save: Export learning data"}));
}

TEST_F(DataTest, BackupNowKeepsTheNewestTwentyManualBackups) {
  // One run more than the limit, so the oldest backup has to go.
  for (int i = 0; i < 21; ++i) {
    auto r = call("Data.BackupNow");
    ASSERT_TRUE(r.ok) << r.error;
    // The page gets null on success; the path of the backup is not passed on.
    EXPECT_EQ(r.resultJson, "null");
  }
  int manual = 0;
  for (const auto& e : fsys::directory_iterator(root + "/backups")) {
    // Counts by the marker in the file name, so other kinds of backup in the folder would not
    // affect the number.
    if (e.path().filename().string().find("-manual-v") != std::string::npos) ++manual;
  }
  EXPECT_EQ(manual, 20);

  // A "backups" link is refused.
  fsys::remove_all(root + "/backups");
  // Puts a link to the output folder where the backup folder was; the call must fail and the
  // output folder must stay empty.
  ASSERT_EQ(::symlink(out.c_str(), (root + "/backups").c_str()), 0);
  EXPECT_FALSE(call("Data.BackupNow").ok);
  EXPECT_TRUE(fsys::is_empty(out)) << "nothing written through the link";
}

TEST_F(DataTest, ExportAnkiIsNotImplemented) {
  auto r = call("Data.ExportAnki");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, publicError("internal").text() + " [not_implemented]");
}

// ---- Cache usage ----

class CacheUsageTest : public DataTest {
 protected:
  std::string job(const std::string& id) { return rt->ingestRoot() + "/" + id; }
  void asset(const std::string& id, const std::string& name, size_t bytes) {
    writeAll(job(id) + "/" + name, std::string(bytes, 'x'));
  }
  // The assets text is put into the record as it is, so a test can pass null, an array or other
  // wrong shapes.
  void record(const std::string& id, const std::string& assets) {
    writeAll(job(id) + "/job.json", R"({"ID":")" + id + R"(","Assets":)" + assets + "}");
  }
  platform::CallOutcome usage(std::vector<std::string> ids) {
    // Replaces the manager's list before the call; a folder that exists but is not in the list
    // must not count.
    fakes.imports->setJobIds(std::move(ids));
    return call("Data.CacheUsage");
  }
};

TEST_F(CacheUsageTest, CountsEachFileOnceByRole) {
  auto none = usage({});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.resultJson, R"({"audioBytes":0,"videoBytes":0,"thumbBytes":0})");

  asset("j1", "a.ogg", 100);
  asset("j1", "v.mp4", 1000);
  asset("j1", "t.jpg", 10);
  asset("j1", "s.srt", 5000);
  // a.ogg fills two audio roles but counts once. "name" in small letters is still found, the
  // subtitle's 5000 bytes are left out, and the folder part in the "asr" name does no harm because
  // that role is not counted.
  record("j1", R"({"input_audio":{"Name":"a.ogg"},"audio":{"Name":"a.ogg"},"video":{"name":"v.mp4"},)"
               R"("thumb":{"Name":"t.jpg"},"subtitle":{"Name":"s.srt"},"asr":{"Name":"sub/x"}})");
  asset("j2", "in.wav", 7);
  // gone.ogg was never made, so the job adds just the 7 bytes of in.wav.
  record("j2", R"({"input_audio":{"Name":"in.wav"},"audio":{"Name":"gone.ogg"}})");
  asset("j3", "a.ogg", 100000);  // no job.json: skipped
  record("j4", "null");
  asset("hidden", "a.ogg", 100000);  // not listed by the manager
  record("hidden", R"({"audio":{"Name":"a.ogg"}})");

  auto r = usage({"j1", "j2", "j3", "j4"});
  ASSERT_TRUE(r.ok) << r.error;
  // Audio is 100 from j1 plus 7 from j2, which makes 107; j3 has no record and j4 has null assets,
  // so they add nothing.
  EXPECT_EQ(r.resultJson, R"({"audioBytes":107,"videoBytes":1000,"thumbBytes":10})");
}

TEST_F(CacheUsageTest, AnyUnsafeOrDamagedRecordFailsTheWholeCall) {
  asset("ok", "a.ogg", 100);
  record("ok", R"({"audio":{"Name":"a.ogg"}})");

  // make builds one bad job folder under the given id; the name appears in the message when a case
  // fails.
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> make;
  } cases[] = {
      {"record over 4 MiB",
       [&](const std::string& id) {
         // The padding alone fills the 4194304 bytes allowed, so the JSON around it takes the
         // record just over the limit.
         writeAll(job(id) + "/job.json", R"({"Assets":{},"Pad":")" + std::string(4194304, 'p') + "\"}");
       }},
      {"record not JSON", [&](const std::string& id) { writeAll(job(id) + "/job.json", "{\"Assets\":"); }},
      {"assets of the wrong type", [&](const std::string& id) { record(id, "[1]"); }},
      {"name with a folder part",
       [&](const std::string& id) {
         // The file really exists, so the failure comes from the folder part in its name and not
         // from a missing file.
         asset(id, "sub/a.ogg", 1);
         record(id, R"({"audio":{"Name":"sub/a.ogg"}})");
       }},
      {"name leaving the folder", [&](const std::string& id) { record(id, R"({"video":{"Name":".."}})"); }},
      {"empty name", [&](const std::string& id) { record(id, R"({"thumb":{}})"); }},
      {"asset is a link",
       [&](const std::string& id) {
         // The link leads to an ordinary file inside the import area, so being a link is the one
         // thing wrong with it.
         asset("ok", "b.ogg", 1);
         fsys::create_directories(job(id));
         ASSERT_EQ(::symlink((job("ok") + "/b.ogg").c_str(), (job(id) + "/a.ogg").c_str()), 0);
         record(id, R"({"audio":{"Name":"a.ogg"}})");
       }},
      {"asset is a folder",
       [&](const std::string& id) {
         fsys::create_directories(job(id) + "/d");
         record(id, R"({"audio":{"Name":"d"}})");
       }},
      {"job folder is a link",
       [&](const std::string& id) { ASSERT_EQ(::symlink(job("ok").c_str(), job(id).c_str()), 0); }},
      {"record is a FIFO",
       [&](const std::string& id) {
         fsys::create_directories(job(id));
         // No one writes to this FIFO, so an open that blocks would hang the test instead of
         // failing it.
         ASSERT_EQ(::mkfifo((job(id) + "/job.json").c_str(), 0600), 0);
       }},
      {"job id leaving the area", [&](const std::string&) {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case keeps files left by one case out of the next.
    std::string id = "bad" + std::to_string(n++);
    c.make(id);
    // This case needs no folder: the id itself leads out of the import area.
    std::string listed = c.name == "job id leaving the area" ? "../escape" : id;
    // The good job comes first in the list, which shows that its 100 bytes are not returned as a
    // partial result.
    auto r = usage({"ok", listed});
    EXPECT_EQ(r.error, publicError("store.io").text()) << c.name;
  }
  auto good = usage({"ok"});
  ASSERT_TRUE(good.ok) << good.error;
  // The total is still 100: b.ogg was added to this folder by the link case, but the record does
  // not name it.
  EXPECT_EQ(good.resultJson, R"({"audioBytes":100,"videoBytes":0,"thumbBytes":0})");
}

}  // namespace
}  // namespace dovira::service
