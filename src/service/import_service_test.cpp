#include "service/import_service.h"

#include <gtest/gtest.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "base/drive.h"
#include "base/stall_drive_testutil.h"
#include "ingest/folder.h"
#include "ingest/manager.h"
#include "locales/locales.h"
#include "platform/dialogs/dialogs.h"
#include "service/service_testutil.h"
#include "store/records_testutil.h"
#include "store/sources.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;

TEST(SafeTitle, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Media\\talk.mp3", "talk.mp3"},
      {"/home/u/Media/talk.mp3", "talk.mp3"},
      {"./a/b.wav?x=1#t", "b.wav"},
      {"../x/", "x"},
      {"/", ""},
      {"https://example.com/v?id=1", ""},
      {"Watch (http://evil.example) now", ""},
      {"see [/etc/passwd]", ""},
      {"Song?ref=abc", "Song"},
      {"What?", "What?"},
      {"  Tab\tand\x01 bell\x7f ", "Taband bell"},
      {"C1\xc2\x85 gone", "C1 gone"},
      {"caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safeTitle(c.in), c.want) << c.in;
}

TEST(NormalizeChosenFiles, CleansAndDropsRepeats) {
  auto got = normalizeChosenFiles({"/a/../b.wav", "/b.wav", "/x//y/./z.srt", "/b.wav"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"/b.wav", "/x/y/z.srt"}));
  auto rel = normalizeChosenFiles({"rel.wav"});
  ASSERT_TRUE(rel);
  ASSERT_EQ(rel->size(), 1u);
  EXPECT_EQ((*rel)[0][0], '/');
  EXPECT_TRUE(normalizeChosenFiles({}).value().empty());
  for (std::string bad : {std::string(""), std::string("/a\0b", 4)}) {
    auto r = normalizeChosenFiles({"/ok.wav", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "invalid.argument");
  }
}

class ImportService : public ServiceRuntime {};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A failure for want of an external program names it, with its status code and, for an outdated
// yt-dlp, the version to reach: the public error text can say neither, and a tool code the public
// table lacks reads as "internal".
TEST_F(ImportService, JobViewNamesTheToolAFailureNeeds) {
  open();
  struct Case {
    const char* stage;
    const char* code;
    const char* reason;
    const char* tool;
    const char* hint;
    const char* minimum;
    const char* errorCode;
  } cases[] = {
      {"probing", "toolchain.outdated", "yt-dlp", "yt-dlp", "toolchain.outdated", "2025.11.12", "toolchain.outdated"},
      {"probing", "toolchain.missing", "yt-dlp", "yt-dlp", "toolchain.missing", "", "toolchain.missing"},
      {"probing", "toolchain.js_runtime_missing", "yt-dlp", "yt-dlp", "toolchain.js_runtime_missing", "", "internal"},
      {"fetching_audio", "toolchain.missing", "ffmpeg", "ffmpeg", "toolchain.missing", "", "toolchain.missing"},
      // ffmpeg found but too slow to answer its check: a reason the job knows, not "internal".
      {"fetching_audio", "toolchain.slow", "ffmpeg", "ffmpeg", "toolchain.slow", "", "toolchain.slow"},
      {"asr", "toolchain.missing", "transcribe", "whisper-cli", "toolchain.missing", "", "toolchain.missing"},
      {"fetching_audio", "toolchain.missing", "probe", "", "", "", "toolchain.missing"},
      {"asr", "asr.model_missing", "transcribe", "", "", "", "asr.model_missing"},
      {"fetching_audio", "fetch.failed", "yt-dlp", "", "", "", "fetch.failed"},
  };
  for (const auto& c : cases) {
    ingest::Job j;
    j.ID = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
    j.SourceID = "src-1";
    j.Stage = c.stage;
    j.State = "failed";
    j.Err = ingest::Error(c.code, c.reason, true);
    ImportJob v = jobDTO(*rt, j);
    EXPECT_EQ(v.error, publicError(c.errorCode).text()) << c.code;
    EXPECT_EQ(v.error.substr(0, v.error.find(':')), c.errorCode) << c.code;
    EXPECT_EQ(v.tool, c.tool) << c.code << " " << c.reason;
    EXPECT_EQ(v.toolHint, c.hint) << c.code << " " << c.reason;
    EXPECT_EQ(v.toolMinimum, c.minimum) << c.code << " " << c.reason;
    json::Value o = toJSON(v);
    EXPECT_EQ(o["tool"], c.tool);
    EXPECT_EQ(o["toolMinimum"], c.minimum);
  }
}

TEST_F(ImportService, JobViewProgressErrorsAndTitles) {
  open();
  ingest::Job j;
  j.ID = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  j.SourceID = "src-1";
  j.State = "running";
  j.UsesASR = true;
  j.Stage = "asr";
  j.Progress = 0.5;
  EXPECT_DOUBLE_EQ(jobDTO(*rt, j).progress, 0.775);
  j.Stage = "segmenting";
  j.Progress = 0;
  EXPECT_DOUBLE_EQ(jobDTO(*rt, j).progress, 0.95);
  j.UsesASR = false;
  j.Stage = "asr";
  j.Progress = 0.5;
  EXPECT_DOUBLE_EQ(jobDTO(*rt, j).progress, 0.5);

  const std::string fetchText = publicError("fetch.failed").text();
  const std::string videoText = publicError("fetch.unavailable").text();
  const std::string ioText = publicError("store.io").text();
  j.State = "failed";
  j.Err = ingest::Error("fetch.failed", "download", true);
  j.Warnings = {{"video", ingest::Error("fetch.unavailable", "x")}};
  EXPECT_EQ(jobDTO(*rt, j).error, fetchText + "; " + videoText);
  // A job that was running when Dovira closed keeps its public code, but the download's text
  // would ask to check an address that a local file never had.
  j.Err = ingest::Error("fetch.failed", "interrupted", true);
  EXPECT_EQ(jobDTO(*rt, j).error, "fetch.failed: " + locales::Message("importInterrupted") + "; " + videoText);
  // One that reached no server at all: the address is not what to check.
  j.Err = ingest::Error("fetch.failed", "network", true);
  EXPECT_EQ(jobDTO(*rt, j).error, "fetch.failed: " + locales::Message("importOffline") + "; " + videoText);
  EXPECT_EQ(locales::Message("importOffline").find("address"), std::string::npos);
  j.Err.reset();
  j.Warnings.push_back({"status", ingest::Error("no.such.code", "x")});
  EXPECT_EQ(jobDTO(*rt, j).error, videoText + "; " + publicError("internal").text());
  j.Warnings = {{"thumb", ingest::Error("store.io", "x")}};
  j.UsesASR = true;
  j.State = "cancelled";
  j.Err = ingest::Error("fetch.cancelled", "interrupted");
  EXPECT_EQ(jobDTO(*rt, j).error, "");
  j.UsesASR = false;
  EXPECT_EQ(jobDTO(*rt, j).error, publicError("fetch.cancelled").text() + "; " + ioText);
  // A file gone since its import is named, to be brought back rather than imported again.
  j.State = "failed";
  j.Warnings.clear();
  j.Err = ingest::Error("store.io", "artifact_missing", false, -1, "/media/usb/ingest/J/audio.ogg");
  {
    ImportJob v = jobDTO(*rt, j);
    EXPECT_EQ(v.file, "/media/usb/ingest/J/audio.ogg");
    EXPECT_EQ(v.fileProblem, "missing");
    EXPECT_EQ(v.error.rfind("store.io: /media/usb/ingest/J/audio.ogg is no longer there.", 0), 0u) << v.error;
  }
  j.Err = ingest::Error("fetch.cancelled", "interrupted");
  j.State = "cancelled";

  // Title: the source row first, else the job's own record, never through a link or a huge file.
  auto row = store::testing::makeSource("src-1");
  row.Title = "/home/u/talk.mp3";
  ASSERT_FALSE(store::PutSource(rt->context(), rt->store(), row));
  EXPECT_EQ(jobDTO(*rt, j).title, "talk.mp3");
  j.SourceID = "gone";
  const std::string folder = rt->ingestRoot() + "/" + j.ID;
  std::filesystem::create_directories(folder);
  writeText(folder + "/job.json", R"({"metadata":{"title":"  A talk "},"Request":{"AudioPath":"/x/a.mp3"}})");
  EXPECT_EQ(jobTitle(*rt, j), "A talk");
  writeText(folder + "/job.json", R"({"Metadata":{"Title":""},"Request":{"AudioPath":"/x/a.mp3"}})");
  EXPECT_EQ(jobTitle(*rt, j), "a.mp3");
  EXPECT_EQ(jobDTO(*rt, j).address, "");
  // A link before its lookup: no title, and the address it was given, which names it in any page
  // (never one with user information in it).
  struct {
    const char* url;
    const char* shown;
  } links[] = {
      {"https://video.example/held-q1?t=3", "https://video.example/held-q1?t=3"},
      {"https://user:pw@video.example/x", ""},
      {"file:///etc/passwd", ""},
  };
  for (const auto& l : links) {
    writeText(folder + "/job.json", std::string(R"({"Request":{"URL":")") + l.url + R"("}})");
    EXPECT_EQ(jobDTO(*rt, j).title, "") << l.url;
    EXPECT_EQ(jobDTO(*rt, j).address, l.shown) << l.url;
  }
  writeText(root + "/elsewhere.json", R"({"Metadata":{"Title":"linked"}})");
  std::filesystem::remove(folder + "/job.json");
  std::filesystem::create_symlink(root + "/elsewhere.json", folder + "/job.json");
  EXPECT_EQ(jobTitle(*rt, j), "");
  std::filesystem::remove(folder + "/job.json");
  writeText(folder + "/job.json", R"({"Metadata":{"Title":"big"}})" + std::string(4'194'304, ' '));
  EXPECT_EQ(jobTitle(*rt, j), "");
}

TEST_F(ImportService, FromFilesRunsToReadyAndJobsListsIt) {
  open();
  writeWav(root + "/talk.wav", 2500);
  writeText(root + "/talk.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello there.\n\n2\n00:00:01,200 --> 00:00:02,000\nGood bye.\n");
  auto id = call("Import", "FromFiles", {root + "/talk.wav", root + "/talk.srt", {{"downloadVideo", false}, {"maxHeight", 0}}});
  ASSERT_TRUE(id) << id.error().text();
  auto done = rt->imports().manager()->Wait(rt->context(), id->get<std::string>());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->State, "done") << (done->Err ? done->Err->text() : "");
  auto jobs = call("Import", "Jobs");
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0]["state"], "done");
  EXPECT_EQ((*jobs)[0]["title"], "talk.wav");
  auto row = store::GetSource(rt->context(), rt->store(), done->SourceID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->DurationMs, 2500);
  EXPECT_EQ(row->Status, "ready");
}

// Taggers append an ID3v1 tag to M4A files; ffmpeg reads past it, so the import must too.
TEST_F(ImportService, FromFilesImportsAnM4AWithAnID3v1TagAppended) {
  open();
  const std::string m4a = root + "/talk.m4a";
  const std::string make = "/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=2.5 "
                           "-c:a aac -y " + m4a;
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  std::string tag = "TAG" + std::string("A talk");
  tag.resize(128, '\0');
  {
    std::ofstream f(m4a, std::ios::binary | std::ios::app);
    f << tag;
  }
  writeText(root + "/talk.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello there.\n\n2\n00:00:01,200 --> 00:00:02,000\nGood bye.\n");
  auto id = call("Import", "FromFiles", {m4a, root + "/talk.srt", {{"downloadVideo", false}, {"maxHeight", 0}}});
  ASSERT_TRUE(id) << id.error().text();
  auto done = rt->imports().manager()->Wait(rt->context(), id->get<std::string>());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->State, "done") << (done->Err ? done->Err->text() : "");
  auto row = store::GetSource(rt->context(), rt->store(), done->SourceID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "ready");
  EXPECT_NEAR(static_cast<double>(row->DurationMs), 2500, 100);
}

TEST_F(ImportService, RefusalsBeforeAnyJob) {
  open();
  auto code = [&](const Result<json::Value>& r) { return r ? std::string("ok") : codeOf(r.error()); };
  EXPECT_EQ(code(call("Import", "FromURL", {"https://example.com/v", {{"maxHeight", -5}}})), "invalid.argument");
  EXPECT_EQ(code(call("Import", "FromFiles", {"relative.wav", "", {{"maxHeight", 0}}})), "invalid.argument");
  EXPECT_EQ(code(call("Import", "FromURL", {"https://example.com/v", "not options"})), "invalid.argument");
  EXPECT_TRUE(rt->imports().manager()->Jobs().empty());
  // A model job never reaches the manager; retrying one is refused by the manager.
  EXPECT_EQ(code(call("Import", "Cancel", {"model:abc"})), "invalid.argument");
  EXPECT_EQ(code(call("Import", "Retry", {"model:abc"})), "invalid.argument");
  // Retranscription needs a ready source.
  ASSERT_FALSE(store::PutSource(rt->context(), rt->store(), store::testing::makeSource("failed-src", 1, "failed")));
  EXPECT_EQ(code(call("Import", "Retranscribe", {"failed-src"})), "invalid.argument");
  EXPECT_EQ(code(call("Import", "Retranscribe", {"unknown"})), "invalid.argument");
  ASSERT_FALSE(store::PutSource(rt->context(), rt->store(), store::testing::makeSource("ready-src", 2, "ready")));
  rt->rewritesPreparing().insert("ready-src");
  EXPECT_EQ(code(call("Import", "Retranscribe", {"ready-src"})), "source.busy");
  rt->rewritesPreparing().clear();
  // Speech recognition is not usable in this build.
  EXPECT_EQ(code(call("Import", "Retranscribe", {"ready-src"})), "toolchain.missing");
  EXPECT_TRUE(rt->rewritesPreparing().empty());
}

TEST_F(ImportService, ChooseFilesUsesOneFilterAndCleansThePaths) {
  open();
  const std::string m = root + "/m";
  ASSERT_EQ(::mkdir(m.c_str(), 0700), 0);
  for (const char* f : {"/b.wav", "/c.srt"}) writeFile(m + f, "x");
  dialogs.queueOpen({m + "/a/../b.wav", m + "/b.wav", m + "/c.srt"});
  auto got = call("Import", "ChooseFiles");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, json::Value({m + "/b.wav", m + "/c.srt"}));
  auto empty = call("Import", "ChooseFiles");  // cancelled
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One filter that shows every file the page imports, a video and its subtitles among them, in
  // any letter case (as GTK is given it), and nothing the page would set aside.
  auto filters = dialogs.lastFilters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].name, "Audio, video and subtitles (MP3, M4A, AAC, WAV, OGG, OPUS, FLAC, MP4, WEBM, SRT, VTT)");
  auto shown = [&](const std::string& name) {
    for (const auto& p : filters[0].patterns)
      if (::fnmatch(platform::anyCasePattern(p).c_str(), name.c_str(), 0) == 0) return true;
    return false;
  };
  for (const char* name : {"lecture.mp4", "lecture.srt", "talk.webm", "talk.vtt", "a.mp3", "a.M4A", "a.aac", "a.wav",
                           "a.ogg", "a.oga", "a.opus", "a.flac", "LECTURE.MP4"}) {
    EXPECT_TRUE(shown(name)) << name;
  }
  for (const char* name : {"notes.txt", "lecture.mkv", "lecture.mp4.part"}) EXPECT_FALSE(shown(name)) << name;
}

// A name mistyped in the dialog comes back as a path that names no file: said as not found, with
// the name, not as a file of the wrong kind that was ignored.
TEST_F(ImportService, AChosenFileThatDoesNotExistIsNamed) {
  open();
  const std::string m = root + "/m";
  ASSERT_EQ(::mkdir(m.c_str(), 0700), 0);
  writeFile(m + "/talk.srt", "x");
  for (const std::string& missing : {m + "/lesson 1", m + "/talk.mp3", m + "/talk.srt/inside.wav"}) {
    dialogs.queueOpen({m + "/talk.srt", missing});
    auto got = call("Import", "ChooseFiles");
    ASSERT_FALSE(got) << missing;
    const std::string name = missing.substr(missing.find_last_of('/') + 1);
    EXPECT_EQ(got.error().text(),
              "invalid.argument: “" + name + "” was not found. Check the file's name and choose it again.");
  }
}

// Quitting while an import copies a file whose read hangs (a file on a stalled drive): the
// shutdown stops waiting for the job, closes the store, and says that work was left running; the
// next start shows the job failed and retryable, and Retry finishes it.
TEST_F(ImportService, ShutdownDoesNotWaitForACopyHungInARead) {
  auto o = options();
  o.TEST_shutdownWait = std::chrono::milliseconds(100);
  open(std::move(o));
  const std::string wav = root + "/talk.wav";
  writeWav(wav, 2500);
  writeText(root + "/talk.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello there.\n");
  // The read waits until the test lets it go; one never let go ends after a generous while, so
  // that a shutdown waiting for it returns late instead of hanging the test.
  struct Stall {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false, gaveUp = false;
  };
  auto stall = std::make_shared<Stall>();
  ingest::TEST_setBeforeCopyRead([stall, wav](const std::string& path) {
    if (path != wav) return;
    std::unique_lock lock(stall->mu);
    stall->entered = true;
    stall->cv.notify_all();
    if (!stall->cv.wait_for(lock, std::chrono::seconds(30), [&] { return stall->released; })) stall->gaveUp = true;
  });
  struct Unhook {
    ~Unhook() { ingest::TEST_setBeforeCopyRead(nullptr); }
  } unhook;
  auto release = [&] {
    std::lock_guard lock(stall->mu);
    stall->released = true;
    stall->cv.notify_all();
  };

  auto id = call("Import", "FromFiles", {wav, root + "/talk.srt", {{"downloadVideo", false}, {"maxHeight", 0}}});
  ASSERT_TRUE(id) << id.error().text();
  const std::string jobId = id->get<std::string>();
  {
    std::unique_lock lock(stall->mu);
    stall->cv.wait(lock, [&] { return stall->entered; });
  }
  Error closed = rt->Close();
  {
    std::lock_guard lock(stall->mu);
    EXPECT_FALSE(stall->gaveUp) << "the shutdown waited for the hung copy";
  }
  EXPECT_FALSE(closed) << closed.text();
  EXPECT_TRUE(rt->leftCallsRunning());

  // The next start, while the read still hangs: the job was cut short by the quit.
  std::shared_ptr<Runtime> hung = std::move(rt);
  open();
  auto jobs = call("Import", "Jobs");
  ASSERT_TRUE(jobs) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0]["id"], jobId);
  EXPECT_EQ((*jobs)[0]["state"], "failed");
  EXPECT_EQ((*jobs)[0]["retryable"], true);
  EXPECT_EQ((*jobs)[0]["error"], "fetch.failed: " + locales::Message("importInterrupted"));

  // Once the read returns, the old runtime goes away with its job; a retry finishes the import.
  release();
  hung.reset();
  ASSERT_TRUE(call("Import", "Retry", {jobId})) << "retry refused";
  auto done = rt->imports().manager()->Wait(rt->context(), jobId);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->State, "done") << (done->Err ? done->Err->text() : "");
}

// A media drive whose `ingest` folder holds 81 finished imports, one of which (`hung`) does not
// answer looks; the data folder's `ingest` links to it. The drive answers again at the end.
struct HungImportFolder {
  static constexpr const char* hung = "01HHHHHHHHHHHHHHHHHHHHHHHH";
  std::unique_ptr<dovira::testing::StallDrive> drive;
  std::set<std::string> others;

  // Empty `drive` when this machine cannot mount it.
  static Result<HungImportFolder> Make(const std::string& outside, const std::string& root) {
    auto mounted = dovira::testing::StallDrive::Mount(outside + "/backing", outside + "/mnt");
    if (!mounted) return mounted.error();
    HungImportFolder f{std::move(*mounted), {}};
    const std::string ingestRoot = outside + "/mnt/ingest";
    std::filesystem::create_directories(ingestRoot);
    std::filesystem::create_directory_symlink(ingestRoot, root + "/ingest");
    for (int i = 0; i < 80; ++i) {
      std::string id = "01GGGGGGGGGGGGGGGGGG" + std::to_string(100000 + i);
      f.others.insert(i % 2 ? id : "01JJJJJJJJJJJJJJJJJJ" + std::to_string(100000 + i));
    }
    std::set<std::string> all = f.others;
    all.insert(hung);
    for (const auto& id : all) {
      ingest::manifest m;
      m.Version = 1;
      m.Job = ingest::Job{id, id, "ready", "done", 1, std::nullopt, {}, false, false, false};
      m.Assets = ingest::AssetTable{};
      m.Source.ID = id;
      m.Source.Kind = "local";
      m.Source.Status = "ready";
      std::filesystem::create_directories(ingestRoot + "/" + id);
      if (Error e = ingest::atomicJSON(ingestRoot + "/" + id + "/job.json", ingest::toJson(m))) return e;
    }
    f.drive->HangLooks(std::string("ingest/") + hung);
    f.drive->HangLooks(std::string("ingest/") + hung + "/*");
    return f;
  }
};

// Lets the drive answer, closes the runtime and waits for the drive calls it left behind.
void closeAfterHungFolder(HungImportFolder& f, std::shared_ptr<Runtime>& rt) {
  f.drive->Release();
  ASSERT_FALSE(rt->Close());
  rt.reset();
  for (int i = 0; i < 6000 && drive::TEST_leftBehind() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A start whose media drive holds one import folder among many gives the program at once: the
// folders are read after it, and the first list of imports waits for that reading only as long as
// the drive's bound, listing every other import (those read after the hung folder too).
TEST_F(ImportService, AStartGoesOnWhileItsImportFoldersAreRead) {
  auto made = HungImportFolder::Make(freshDir("stalled-start"), root);
  if (!made) GTEST_SKIP() << made.error().text();
  auto& f = *made;

  const auto began = std::chrono::steady_clock::now();
  open();
  ASSERT_TRUE(rt);
  const auto asked = std::chrono::steady_clock::now();
  // A start that waits for the hung folder takes the whole bound.
  EXPECT_LT(asked - began, drive::Bound()) << "the start waited for the import folders";
  auto jobs = call("Import", "Jobs");
  // Held up for the bound of the hung folder's look, not until the drive answers.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2 * drive::Bound());
  ASSERT_TRUE(jobs) << jobs.error().text();
  std::set<std::string> listed;
  for (const auto& j : *jobs) listed.insert(j["id"].get<std::string>());
  EXPECT_EQ(listed, f.others);
  closeAfterHungFolder(f, rt);
}

// Calls that answer from the import jobs under the program's own lock wait for the start's reading
// of them first, without that lock: while one waits, a call that takes the lock answers at once.
TEST_F(ImportService, CallsWaitingForTheStartsImportFoldersHoldNoLockOfTheProgram) {
  const struct {
    const char* object;
    const char* method;
  } cases[] = {{"Library", "Delete"}, {"Library", "DeleteVideo"}, {"Import", "Cancel"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object) + "." + c.method);
    root = freshDir(std::string("svc-") + c.method);
    auto made = HungImportFolder::Make(freshDir(std::string("stalled-") + c.method), root);
    if (!made) GTEST_SKIP() << made.error().text();
    auto& f = *made;
    open();
    ASSERT_TRUE(rt);
    ingest::Manager* m = rt->imports().manager();
    ASSERT_NE(m, nullptr);
    json::Value args = json::Value::array();
    args.push_back("01GGGGGGGGGGGGGGGGGG100001");
    auto waiting = std::async(std::launch::async, [&] { return call(c.object, c.method, args); });
    // Held at the reading: the hung folder's look keeps it for one bound. On a machine too busy to
    // get the call there before the reading ended, there is nothing to tell.
    while (m->TEST_readWaiters() == 0 && waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    if (m->TEST_readWaiters() > 0) {
      const auto asked = std::chrono::steady_clock::now();
      auto plan = call("Today", "Plan");
      EXPECT_LT(std::chrono::steady_clock::now() - asked, drive::Bound() / 2) << "the lock was held while the reading went on";
      EXPECT_TRUE(plan) << plan.error().text();
    }
    (void)waiting.get();
    closeAfterHungFolder(f, rt);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
}

// A Retry whose record write the media drive holds (and lands once the drive answers) answers
// "not answering" after one bound, while calls that take the program's own lock answer at once;
// the next start shows the import as the refusal left it, cancelled and retryable.
TEST_F(ImportService, ARetryHeldByTheDriveHoldsNothingAndStaysRefused) {
  const std::string outside = freshDir("stalled-imports");
  auto mounted = dovira::testing::StallDrive::Mount(outside + "/backing", outside + "/mnt");
  if (!mounted) GTEST_SKIP() << mounted.error().text();
  auto drive = std::move(*mounted);
  std::filesystem::create_directories(outside + "/mnt/ingest");
  std::filesystem::create_directory_symlink(outside + "/mnt/ingest", root + "/ingest");
  open();
  const std::string wav = root + "/talk.wav";
  writeWav(wav, 1500);
  writeText(root + "/talk.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello there.\n");

  // A job cancelled while its copy waits.
  std::promise<void> copying, go;
  auto let = go.get_future().share();
  bool entered = false;
  ingest::TEST_setBeforeCopyRead([&, let](const std::string& path) {
    if (path != wav || std::exchange(entered, true)) return;
    copying.set_value();
    let.wait();
  });
  struct Unhook {
    ~Unhook() { ingest::TEST_setBeforeCopyRead(nullptr); }
  } unhook;
  auto id = call("Import", "FromFiles", {wav, root + "/talk.srt", json::Value::object()});
  ASSERT_TRUE(id) << id.error().text();
  const std::string job = id->get<std::string>();
  copying.get_future().wait();
  ASSERT_TRUE(call("Import", "Cancel", {job}));
  go.set_value();
  auto cancelled = rt->imports().manager()->Wait(rt->context(), job);
  ASSERT_TRUE(cancelled && cancelled->State == "cancelled");

  drive->HangWritesLate("ingest/" + job + "/job.json");
  auto retry = std::async(std::launch::async, [&] { return call("Import", "Retry", {job}); });
  ASSERT_TRUE(drive->WaitStalled("ingest/" + job + "/job.json"));
  const struct {
    const char* object;
    const char* method;
    json::Value args;
  } others[] = {
      {"Import", "Jobs", json::Value::array()},
      {"Import", "Cancel", {"01ZZZZZZZZZZZZZZZZZZZZZZZZ"}},
      {"Library", "List", json::Value::array()},
  };
  for (const auto& o : others) {
    auto answer = std::async(std::launch::async, [&] { return call(o.object, o.method, o.args); });
    EXPECT_EQ(answer.wait_for(drive::Bound() / 2), std::future_status::ready) << o.object << "." << o.method;
  }
  auto refused = retry.get();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(job + "/job.json"), std::string::npos) << refused.error().text();

  // The write lands only after the quit.
  ASSERT_FALSE(rt->Close());
  rt.reset();
  drive->Answer();
  for (int i = 0; i < 6000 && drive::TEST_leftBehind() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(drive::TEST_leftBehind(), 0);
  open();
  auto jobs = call("Import", "Jobs");
  ASSERT_TRUE(jobs) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0]["state"], "cancelled");
  EXPECT_EQ((*jobs)[0]["retryable"], true);
  ASSERT_FALSE(rt->Close());
  rt.reset();
  drive.reset();
  std::error_code ec;
  std::filesystem::remove_all(outside, ec);
}

}  // namespace
}  // namespace dovira::service
