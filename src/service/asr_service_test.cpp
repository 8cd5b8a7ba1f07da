/*
 * Checks the speech service from its pure helpers up to whole import jobs. The plain tests feed
 * tables to the time limit, version, error and path rules; the fixture tests open a runtime over a
 * temporary root with a two-model catalogue and a shell script standing in as whisper-cli. Calls
 * go in through the bound objects as the page makes them, or through the transcriber directly, and
 * results are read from the answers, the store and the folders on disk. Changes to the fixture's
 * options must come before the runtime is opened, while scripts and model files may be swapped
 * afterwards, which several tests rely on.
 */
#include "service/asr_service.h"

#include "locales/locales.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "asr/asr_testutil.h"
#include "apperr/apperr.h"
#include "asr/errors.h"
#include "ingest/manager.h"
#include "service/errors.h"
#include "service/service_testutil.h"
#include "store/sources.h"
#include "toolchain/toolchain.h"

namespace dovira::service {
namespace {

using testing::ServiceRuntime;
using testing::codeOf;

// Given to the detector as its limit for checks and later compared with the limits the runner
// really received, so both sides must use this one constant.
constexpr std::chrono::milliseconds kCheckLimit = std::chrono::minutes(10);

// Flattens an error to its code and retry flag so that a test can compare both at once. An error
// of another type yields its text in place of the code, which matches no expected code and shows
// up in the failure output.
std::pair<std::string, bool> failureOf(const Error& e) {
  const auto* f = as<asrFailure>(e);
  return f ? std::pair{f->code, f->retry} : std::pair{"not a failure: " + e.text(), false};
}

TEST(TranscriptionTimeout, GrowsWithTheDurationWithinBounds) {
  using std::chrono::milliseconds;
  // 30 s + 4 × 0 is 30 s, below the floor, so 60 s comes out. The negative duration on the next
  // line must give the floor too.
  EXPECT_EQ(transcriptionTimeout(0), milliseconds(60'000));
  EXPECT_EQ(transcriptionTimeout(-5), milliseconds(60'000));
  // The last duration at the floor: 4 × 7,500 + 30,000 is exactly 60,000. At 10,000 ms the formula
  // itself shows: 40,000 + 30,000 = 70,000.
  EXPECT_EQ(transcriptionTimeout(7'500), milliseconds(60'000));
  EXPECT_EQ(transcriptionTimeout(10'000), milliseconds(70'000));
  // The shortest duration that reaches the ceiling: 4 × 442,500 + 30,000 = 1,800,000.
  EXPECT_EQ(transcriptionTimeout(442'500), milliseconds(1'800'000));
  // Two hours count as one, giving 14,430,000 ms, which the ceiling then cuts to 1,800,000.
  EXPECT_EQ(transcriptionTimeout(7'200'000), milliseconds(1'800'000));
}

TEST(SupportedWhisper, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.9.5", true},  {"v1.9.5", true},   {"1.9.5-rc1", true}, {"1.9.5+git", true}, {"1.10.0", true},
      {"1.9.4", false}, {"1.8.10", false},  {"2.0.0", false},    {"1.9", false},      {"1.9.5.1", false},
      {"1.9.-", false}, {"1.x.5", false},   {"", false},
  };
  for (const auto& [v, ok] : cases) EXPECT_EQ(supportedWhisper(v), ok) << v;
}

// Runs errors of several types through the one mapping that decides which code and retry flag the
// user's job gets.
TEST(TranscriptionError, Table) {
  struct Case {
    Error in;
    std::string code;
    bool retry;
  };
  // Some codes are translated on the way: asr.io becomes store.io and asr.executable_missing
  // becomes toolchain.missing. An error that is already an asrFailure keeps its code and flag,
  // context errors turn into cancelled or timed out, and an unknown code or plain error falls back
  // to internal, which may be retried.
  const std::vector<Case> cases = {
      {makeError<asr::Error>("asr.failed", "exited"), "asr.failed", true},
      {makeError<asr::Error>("asr.timed_out", "deadline"), "asr.timed_out", true},
      {makeError<asr::Error>("asr.io", "job_create"), "store.io", true},
      {makeError<asr::Error>("asr.executable_missing", "start"), "toolchain.missing", false},
      {makeError<asr::Error>("asr.invalid_output", "json"), "asr.invalid_output", false},
      {makeError<asr::Error>("asr.model_in_use", "busy"), "asr.model_in_use", false},
      {makeError<asr::Error>("audio.decode", "input_wav"), "audio.decode", false},
      {makeError<asr::Error>("asr.nonsense", "x"), "internal", true},
      {wrap(toolchain::ErrRegistryIO, "record"), "store.io", true},
      {makeError<asrFailure>("asr.cancelled", false), "asr.cancelled", false},
      {ErrCanceled, "asr.cancelled", false},
      {ErrDeadlineExceeded, "asr.timed_out", true},
      {publicError("invalid.argument"), "invalid.argument", false},
      {newError("boom"), "internal", true},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(transcriptionError(c.in)), std::pair(c.code, c.retry)) << c.in.text();
  // No error must stay no error, so the mapping can be applied to a result without testing it
  // first.
  EXPECT_FALSE(transcriptionError(Error()));
}

// Covers the path rules alone; none of these files exists, so the function must decide from the
// text of the path.
TEST(NormalizeModelChoice, Table) {
  EXPECT_EQ(*normalizeModelChoice({}), "");
  // The x/.. step is folded away while the letter case of the name is kept; only the extension
  // test ignores case.
  EXPECT_EQ(*normalizeModelChoice({"/m/x/../GGML-BASE.EN.BIN"}), "/m/GGML-BASE.EN.BIN");
  // Two files, a wrong extension, a name that is just bin without a dot, and a .bin that belongs
  // to the folder and not to the file.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"/m/a.bin", "/m/b.bin"}, {"/m/a.txt"}, {"/m/bin"}, {"/m.bin/model"}}) {
    auto got = normalizeModelChoice(bad);
    ASSERT_FALSE(got.ok()) << bad[0];
    EXPECT_EQ(codeOf(got.error()), "invalid.argument") << bad[0];
  }
}

// The real runner, noting the limit of each version check it runs.
struct RecordingRunner final : toolchain::Executor {
  // Run is const in the interface, so the log and its lock have to be mutable to be written from
  // it.
  mutable std::mutex mu;
  mutable std::vector<std::chrono::milliseconds> checks;
  toolchain::Result Run(const Context& ctx, const toolchain::Request& req) const override {
    // Only a run whose sole argument is --version is noted; the transcription run carries other
    // arguments and stays out of the log.
    if (req.Args == std::vector<std::string>{"--version"}) {
      std::lock_guard lock(mu);
      checks.push_back(req.Timeout);
    }
    // The lock is already released here, so a slow tool does not hold up another run that wants to
    // note its limit.
    return toolchain::Runner().Run(ctx, req);
  }
};

// A runtime whose detector looks in a private bin folder and whose catalogue matches a model file
// waiting in root/picked. Tests alter asrOpts if needed, call open(asrOptions()), and then act
// through call or rt.
class AsrService : public ServiceRuntime {
 protected:
  void SetUp() override {
    ServiceRuntime::SetUp();
    bin = root + "/bin";
    asr::testing::fakeWhisper(bin);
    modelBytes = asr::testing::modelBytes(8192);
    // base.en is described by the same bytes that are written to root/picked below, so importing
    // that file verifies. small.en is built from other bytes and no file is made for it, so it
    // stays uninstalled.
    asrOpts.catalog = {asr::testing::testModel("base.en", "ggml-base.en.bin", modelBytes),
                       asr::testing::testModel("small.en", "ggml-small.en.bin", asr::testing::modelBytes(4096, 's'))};
    // Reads revealFails at the time of each call, so a test can make opening fail and succeed
    // again while the runtime is running. The path is noted in both cases.
    asrOpts.reveal = [this](const std::string& p) {
      revealed.push_back(p);
      return revealFails;
    };
    std::filesystem::create_directories(root + "/picked");
    asr::testing::writeAll(root + "/picked/ggml-base.en.bin", modelBytes);
  }
  // OpenModelStore takes its options by value, so asrOpts is copied here; a later change to it
  // does not reach the store. The reveal callback still sees the fixture, because it holds this.
  RuntimeOptions asrOptions() {
    RuntimeOptions o = options();
    o.openModels = OpenModelStore(asrOpts);
    const std::string dir = bin;
    o.detector = [dir] {
      toolchain::ProbeOptions p;
      // The search is tied to the test's own folder, so removing whisper-cli from it makes the
      // tool missing, whatever the machine has installed.
      p.SearchDirs = std::vector<std::string>{dir};
      // The fake tools are shell scripts; on a busy machine one may start slower than a check's
      // usual limit.
      p.TEST_Timeout = [] { return kCheckLimit; };
      return toolchain::NewDetector(p);
    };
    return o;
  }
  // Gives "ok" for success, so that one comparison covers both outcomes of a call.
  std::string code(const Result<json::Value>& r) { return r ? std::string("ok") : codeOf(r.error()); }

  std::string bin, modelBytes;
  AsrOptions asrOpts;
  std::vector<std::string> revealed;
  Error revealFails;
};

TEST_F(AsrService, ModelsChooseImportAndReveal) {
  open(asrOptions());
  auto models = call("ASR", "Models");
  ASSERT_TRUE(models) << models.error().text();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0]["state"], "missing");
  // No setting was changed, so base.en is the model selected by default.
  EXPECT_EQ((*models)[0]["selected"], true);
  EXPECT_EQ((*models)[1]["selected"], false);
  EXPECT_EQ((*models)[0]["mirrorUrl"], "");
  EXPECT_TRUE((*models)[0]["download"].is_null());

  // Choosing: cancelled, upper-case extension accepted, several files refused.
  EXPECT_EQ(*call("ASR", "ChooseModelFile"), "");
  // This upper-case file is not written until the import step further down: choosing judges the
  // path and leaves the contents to ImportModel.
  dialogs.queueOpen({root + "/picked/GGML-BASE.EN.BIN"});
  EXPECT_EQ(*call("ASR", "ChooseModelFile"), root + "/picked/GGML-BASE.EN.BIN");
  dialogs.queueOpen({root + "/a.bin", root + "/b.bin"});
  EXPECT_EQ(code(call("ASR", "ChooseModelFile")), "invalid.argument");
  // A file that is no model file: the answer names it and says what a model file is.
  for (std::string name : {"notes.txt", "model", "ggml-base.en.bin.part"}) {
    SCOPED_TRACE(name);
    // The folder name has a dot of its own, which must not be taken for the file's extension, and
    // the message must carry only the last part of the path.
    dialogs.queueOpen({root + "/picked.d/" + name});
    auto refused = call("ASR", "ChooseModelFile");
    ASSERT_FALSE(refused);
    const locales::Arg file{"file", name};
    EXPECT_EQ(refused.error().text(), "invalid.argument: " + locales::Message("asrModelFileNotModel", {&file, 1}));
  }

  // Importing: a name outside the catalogue, then the real file.
  asr::testing::writeAll(root + "/picked/GGML-BASE.EN.BIN", modelBytes);
  // The bytes are right, yet the import is refused: the file name must match the catalogue's
  // including its letter case.
  EXPECT_EQ(code(call("ASR", "ImportModel", {root + "/picked/GGML-BASE.EN.BIN"})), "invalid.argument");
  auto id = call("ASR", "ImportModel", {root + "/picked/ggml-base.en.bin"});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "base.en");
  models = call("ASR", "Models");
  EXPECT_EQ((*models)[0]["state"], "verified");
  EXPECT_EQ((*models)[0]["installed"], true);
  // The import is listed among the import jobs.
  auto jobs = call("Import", "Jobs");
  ASSERT_TRUE(jobs);
  // One entry, although ImportModel was called twice: the refused call leaves no job behind.
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0]["state"], "done");
  EXPECT_EQ((*jobs)[0]["title"], "ggml-base.en.bin");

  // A verified model's download is a done record at once (no server contacted), unless the
  // row has no valid address (as here: the test catalogue carries none).
  EXPECT_EQ(code(call("ASR", "DownloadModel", {"base.en"})), "invalid.argument");
  // An unknown id is an error, but cancelling a known model with no download running succeeds, so
  // a late cancel does no harm.
  EXPECT_EQ(code(call("ASR", "CancelDownload", {"nope"})), "invalid.argument");
  EXPECT_EQ(code(call("ASR", "CancelDownload", {"small.en"})), "ok");

  ASSERT_EQ(code(call("ASR", "RevealModels")), "ok");
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], root + "/models/whisper");
  // No program for folders: the error says so and names the folder, as the notices do.
  revealFails = newError("no handler");
  auto unopened = call("ASR", "RevealModels");
  ASSERT_FALSE(unopened);
  EXPECT_EQ(codeOf(unopened.error()), "asr.models_open_failed");
  const std::string said = apperr::Parse(unopened.error()).Message;
  EXPECT_NE(said.find("No program"), std::string::npos) << said;
  // The semicolon in the expected text pins the end of the folder's path, so a message naming
  // something deeper would not pass.
  EXPECT_NE(said.find(root + "/models/whisper;"), std::string::npos) << said;
  revealFails = Error();
  // The failed attempt was noted as well; clearing the list lets the count below stand for the
  // successful call alone.
  revealed.clear();
  ASSERT_EQ(code(call("ASR", "RevealModels")), "ok");
  // A model folder replaced by a link is never opened.
  std::filesystem::rename(root + "/models/whisper", root + "/models/real");
  // The link leads to the very same good files, so what is refused is the link itself and not its
  // contents.
  std::filesystem::create_directory_symlink(root + "/models/real", root + "/models/whisper");
  EXPECT_EQ(code(call("ASR", "RevealModels")), "store.io");
  // Still the one entry from before the swap, which shows that the handler was not reached.
  EXPECT_EQ(revealed.size(), 1u);
  models = call("ASR", "Models");
  EXPECT_EQ((*models)[0]["state"], "corrupt");
}

TEST_F(AsrService, BuiltInModelsAreListedWithTheirPinnedAddresses) {
  RuntimeOptions o = options();
  // Without options the built-in catalogue is used in place of the fixture's.
  o.openModels = OpenModelStore();
  open(std::move(o));
  auto models = call("ASR", "Models");
  ASSERT_TRUE(models) << models.error().text();
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& m : *models) rows.emplace_back(m["id"], m["url"]);
  const std::string base = "https://huggingface.co/ggerganov/whisper.cpp/resolve/";
  // Comparing whole lists fixes the number and order of the rows too. Each address names a fixed
  // revision, so the file behind it does not move with a branch.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {"base.en", base + "5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.en.bin"},
                      {"small.en", base + "5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small.en.bin"},
                      {"large-v3-turbo", base + "98aa99a0a9db05ae2342309f5096248665f7cba3/ggml-large-v3-turbo.bin"},
                  }));
}

// A model file the user copies into the model folder by hand is checked in full before its
// first use: the catalogue's bytes are accepted, one changed byte makes it "corrupt".
TEST_F(AsrService, ModelFileCopiedIntoTheFolderIsCheckedAgainstTheCatalogue) {
  open(asrOptions());
  const std::string installed = root + "/models/whisper/ggml-base.en.bin";
  // Asks through the page's own method each time, so the test sees the state a user would see.
  auto stateOf = [&] { return (*call("ASR", "Models"))[0]["state"].get<std::string>(); };
  std::string changed = modelBytes;
  // One bit at offset 5000 of 8192 differs and the size stays right, so only reading the contents
  // can reveal it.
  changed[5000] ^= 1;
  asr::testing::writeAll(installed, changed);
  // The size fits but the bytes have not been checked yet; listing the models does not do the full
  // check.
  EXPECT_EQ(stateOf(), "present");
  // This call is what triggers the full check, and the verdict is kept: the next listing shows
  // corrupt.
  auto refused = asrPrerequisites(*rt, rt->context(), rt->settings().Get());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(failureOf(refused.error()), std::pair(std::string("asr.model_corrupt"), false));
  EXPECT_EQ(stateOf(), "corrupt");

  asr::testing::writeAll(installed, modelBytes);
  // Replacing the file drops the old verdict, so a user can repair a corrupt model by copying it
  // again.
  EXPECT_EQ(stateOf(), "present");
  auto accepted = asrPrerequisites(*rt, rt->context(), rt->settings().Get());
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(accepted->path, installed);
  // A successful result holds a lease on the model, which the caller has to give back.
  accepted->release();
  EXPECT_EQ(stateOf(), "verified");
}

// The catalogue a test run of the program gives instead of the built-in one.
TEST(TestAsrOptionsFromFile, ReadsRowsAndConnectEntries) {
  const std::string dir = testing::freshDir("asr-catalogue");
  const std::string path = dir + "/catalogue.json";
  testing::writeText(path, R"({"models":[{"id":"base.en","filename":"ggml-base.en.bin","size":5,"sha256":")" +
                               std::string(64, 'a') + R"(","url":"https://huggingface.co/x"}],
                              "connectTo":["huggingface.co:443:127.0.0.1:9"]})");
  auto o = TEST_asrOptionsFromFile(path);
  ASSERT_TRUE(o.ok()) << o.error().text();
  ASSERT_EQ(o->catalog.size(), 1u);
  EXPECT_EQ(o->catalog[0].ID, "base.en");
  EXPECT_EQ(o->catalog[0].Size, 5);
  EXPECT_EQ(o->catalog[0].SHA256, std::string(64, 'a'));
  EXPECT_EQ(o->TEST_connectTo, std::vector<std::string>{"huggingface.co:443:127.0.0.1:9"});
  // A root that is no object, a size given as text and a connect entry that is a number. Each
  // fails the whole read; a bad row is not skipped.
  for (const std::string bad : {R"([])", R"({"models":[{"id":"x","size":"5"}]})", R"({"connectTo":[1]})"}) {
    testing::writeText(path, bad);
    EXPECT_FALSE(TEST_asrOptionsFromFile(path).ok()) << bad;
  }
  EXPECT_FALSE(TEST_asrOptionsFromFile(dir + "/missing.json").ok());
  std::filesystem::remove_all(dir);
}

TEST_F(AsrService, RecordingWithoutSubtitlesBecomesSegmentsThroughWhisper) {
  // The fake whisper-cli answers with this file. It holds a marker entry to be dropped, two
  // sentences cut into single words, and a last word ending at 9000 ms, far past the 2500 ms
  // recording.
  asr::testing::writeAll(bin + "/canned.json", R"({"transcription":[
    {"text":"[_BEG_]","offsets":{"from":0,"to":0},"tokens":[]},
    {"text":" Hello","offsets":{"from":0,"to":400},"tokens":[{"text":" Hello","offsets":{"from":0,"to":400}}]},
    {"text":" there.","offsets":{"from":450,"to":900},"tokens":[{"text":" there.","offsets":{"from":450,"to":900}}]},
    {"text":" How","offsets":{"from":1000,"to":1200},"tokens":[{"text":" How","offsets":{"from":1000,"to":1200}}]},
    {"text":" are","offsets":{"from":1200,"to":1400},"tokens":[{"text":" are","offsets":{"from":1200,"to":1400}}]},
    {"text":" you?","offsets":{"from":1400,"to":9000},"tokens":[{"text":" you?","offsets":{"from":1400,"to":9000}}]}]})");
  open(asrOptions());
  // Without a model the transcription is refused as a model problem, not retryable.
  auto pre = rt->models().asrPrerequisites(rt->context());
  ASSERT_FALSE(pre.ok());
  EXPECT_EQ(failureOf(pre.error()), std::pair(std::string("asr.model_missing"), false));

  ASSERT_TRUE(call("ASR", "ImportModel", {root + "/picked/ggml-base.en.bin"}));
  testing::writeWav(root + "/talk.wav", 2500);
  auto id = call("Import", "FromFiles", {root + "/talk.wav", "", {{"downloadVideo", false}, {"maxHeight", 0}}});
  ASSERT_TRUE(id) << id.error().text();
  // The import runs as a job in the background; Wait returns once it has ended, and only then can
  // its source be read.
  auto done = rt->imports().manager()->Wait(rt->context(), id->get<std::string>());
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->State, "done") << (done->Err ? done->Err->text() : "");
  auto row = store::GetSource(rt->context(), rt->store(), done->SourceID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->TranscriptOrigin, "asr");
  auto segs = store::ListSegments(rt->context(), rt->store(), done->SourceID, store::Page{1000, 0});
  ASSERT_TRUE(segs);
  ASSERT_FALSE(segs->empty());
  std::string text;
  int64_t lastEnd = 0;
  // Joins the segments and takes the latest end, so the test depends on the words and times and
  // not on how the cues were split.
  for (const auto& s : *segs) {
    text += (text.empty() ? "" : " ") + s.Text;
    lastEnd = std::max(lastEnd, s.EndMs);
  }
  EXPECT_EQ(text, "Hello there. How are you?");
  EXPECT_EQ(lastEnd, 2500);  // clamped to the recording
  // No work folder is left in the job folder, and the lease is gone: the model can be
  // imported again.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/ingest"))
    EXPECT_FALSE(e.path().filename().string().starts_with("asr-work-")) << e.path();
  EXPECT_TRUE(call("ASR", "ImportModel", {root + "/picked/ggml-base.en.bin"}));
}

TEST_F(AsrService, WhisperProblemsAreReportedWithTheirRetryFlag) {
  // Set before asrOptions copies the options; the test keeps its own pointer to read the log
  // afterwards.
  auto recording = std::make_shared<RecordingRunner>();
  asrOpts.executor = recording;
  open(asrOptions());
  ASSERT_TRUE(call("ASR", "ImportModel", {root + "/picked/ggml-base.en.bin"}));
  auto transcriber = NewRuntimeTranscriber(*rt);
  // The plain interface passes only a path. The progress interface also carries the duration,
  // which the time limit and the clamping need.
  auto* pt = dynamic_cast<ingest::ProgressTranscriber*>(transcriber.get());
  ASSERT_NE(pt, nullptr);
  const std::string job = root + "/job";
  std::filesystem::create_directories(job);
  testing::writeWav(job + "/a.wav", 1000);
  // Every time clamps to 0 for an input said to last 0 ms: the grouping refuses it.
  asr::testing::writeAll(bin + "/canned.json",
                         R"({"transcription":[{"text":"Hi","offsets":{"from":0,"to":400},"tokens":[{"text":"Hi","offsets":{"from":0,"to":400}}]}]})");
  // The last field is the duration: with 0, the word at 0 to 400 ms shrinks to an empty span.
  auto zero = pt->TranscribeProgress(rt->context(), {job + "/a.wav", "wav", job, 0}, nullptr);
  EXPECT_EQ(failureOf(zero.error()), std::pair(std::string("asr.invalid_output"), false));
  std::vector<double> fractions;
  auto ok = pt->TranscribeProgress(rt->context(), {job + "/a.wav", "wav", job, 1000},
                                   [&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(ok) << ok.error().text();
  // whisper-cli's version check is a tool check: it takes the detector's limit for checks,
  // which the tests and the test mode raise, not a fixed 5 s a busy machine can miss.
  EXPECT_EQ(recording->checks, std::vector<std::chrono::milliseconds>(2, kCheckLimit));
  EXPECT_TRUE(ok->Finalized);
  ASSERT_EQ(ok->Cues.size(), 1u);
  EXPECT_EQ(ok->Cues[0].Text, "Hi");
  // The plain call has no duration to give and is refused as a bad argument, without a retry.
  EXPECT_EQ(failureOf(transcriber->Transcribe(rt->context(), job + "/a.wav").error()),
            std::pair(std::string("invalid.argument"), false));
  // A tool that is too old.
  std::filesystem::remove(bin + "/whisper-cli");
  // One patch below the oldest accepted version. The runtime stays open, so this also shows that a
  // replaced tool is noticed.
  asr::testing::writeAll(bin + "/whisper-cli", "#!/bin/sh\necho 'whisper.cpp version: 1.9.4'\n");
  std::filesystem::permissions(bin + "/whisper-cli", std::filesystem::perms::owner_all);
  auto old = pt->TranscribeProgress(rt->context(), {job + "/a.wav", "wav", job, 1000}, nullptr);
  EXPECT_EQ(failureOf(old.error()), std::pair(std::string("asr.version_unsupported"), false));
  std::filesystem::remove(bin + "/whisper-cli");
  auto missing = pt->TranscribeProgress(rt->context(), {job + "/a.wav", "wav", job, 1000}, nullptr);
  EXPECT_EQ(failureOf(missing.error()), std::pair(std::string("toolchain.missing"), false));
  // The job folder must be free of work folders after the success and after every kind of failure
  // above.
  for (const auto& e : std::filesystem::directory_iterator(job))
    EXPECT_FALSE(e.path().filename().string().starts_with("asr-work-")) << e.path();
}

// A whisper-cli that fails (as on a model it cannot load) leaves its last error line on the job,
// scrubbed, beside the public text that can only say "try again". One that a signal ended leaves
// the signal; a crash's last line is only what it was printing, an abort's is its error.
TEST_F(AsrService, AFailedRunShowsWhatWhisperSaidLast) {
  // ending is the shell code put at the end of the fake tool; the other fields are what the job
  // must then show. A run ended by a signal has no exit code of its own and reports -1.
  struct Case {
    std::string name, ending, toolOutput, toolSignal;
    int exitCode;
  } cases[] = {
      {"exit 3", "exit 3", "error: failed to load model [path]", "", 3},
      {"crash", "echo 'main: processing 3 samples' >&2; kill -SEGV $$", "", "SIGSEGV", -1},
      {"abort", "kill -ABRT $$", "error: failed to load model [path]", "SIGABRT", -1},
  };
  open(asrOptions());
  ASSERT_TRUE(call("ASR", "ImportModel", {root + "/picked/ggml-base.en.bin"}));
  testing::writeWav(root + "/talk.wav", 1500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin + "/whisper-cli");
    // The version branch has to succeed with an accepted version, or the job would stop there and
    // the failing run would never start. Both later lines hold a path, so the kept one must come
    // out with [path] in its place.
    asr::testing::writeAll(bin + "/whisper-cli",
                           "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then echo 'whisper.cpp version: 1.9.5' >&2; exit 0; fi\n"
                           "echo 'whisper_model_load: loading model from /home/u/ggml-base.en.bin' >&2\n"
                           "echo 'error: failed to load model /home/u/ggml-base.en.bin' >&2\n" +
                               c.ending + "\n");
    std::filesystem::permissions(bin + "/whisper-cli", std::filesystem::perms::owner_all);
    auto id = call("Import", "FromFiles", {root + "/talk.wav", "", {{"downloadVideo", false}, {"maxHeight", 0}}});
    ASSERT_TRUE(id) << id.error().text();
    auto done = rt->imports().manager()->Wait(rt->context(), id->get<std::string>());
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_EQ(done->State, "failed");
    ASSERT_TRUE(done->Err);
    EXPECT_EQ(done->Err->ExitCode, c.exitCode);
    auto jobs = call("Import", "Jobs");
    ASSERT_TRUE(jobs);
    // The list still holds the failed jobs of earlier rounds, so the job is found by its id. The
    // pointer refers into jobs and is valid only while that lives.
    const json::Value* view = nullptr;
    for (const auto& j : *jobs)
      if (j["id"] == *id) view = &j;
    ASSERT_NE(view, nullptr);
    // The public text stays the general one; the tool's own words and the signal travel in
    // separate fields.
    EXPECT_EQ((*view)["error"], publicError("asr.failed").text());
    EXPECT_EQ((*view)["toolOutput"], c.toolOutput);
    EXPECT_EQ((*view)["toolSignal"], c.toolSignal);
  }
}

// Without whisper-cli the model is looked at as well: a user told only of the program would
// install it, retry, and only then hear of the model.
TEST_F(AsrService, AMissingWhisperAlsoNamesTheModelsProblem) {
  open(asrOptions());
  const std::string installed = root + "/models/whisper/ggml-base.en.bin";
  // Swaps the installed tool while the runtime is open. An empty version only removes it, and
  // removing a file that is not there is no error.
  auto whisper = [&](const std::string& version) {
    std::filesystem::remove(bin + "/whisper-cli");
    if (version.empty()) return;
    asr::testing::writeAll(bin + "/whisper-cli", "#!/bin/sh\necho 'whisper.cpp version: " + version + "'\n");
    std::filesystem::permissions(bin + "/whisper-cli", std::filesystem::perms::owner_all);
  };
  // Cut short: damaged by its size alone, which is what can be told without reading it all.
  const std::string damaged = modelBytes.substr(0, 1000);
  struct Case {
    const char* whisper;  // version; "" for none
    const char* model;    // "none", "damaged" or "good"
    const char* code;
    const char* reason;
  } cases[] = {
      {"", "none", "toolchain.missing", "asr.model_missing"},
      {"1.9.4", "none", "asr.version_unsupported", "asr.model_missing"},
      {"", "damaged", "toolchain.missing", "asr.model_corrupt"},
      {"", "good", "toolchain.missing", "transcribe"},
  };
  // Each round sets up both tool and model afresh, so no row depends on the one before it.
  for (const auto& c : cases) {
    whisper(c.whisper);
    std::filesystem::remove(installed);
    if (std::string(c.model) != "none") asr::testing::writeAll(installed, c.model == std::string("good") ? modelBytes : damaged);
    auto pre = asrPrerequisites(*rt, rt->context(), rt->settings().Get());
    ASSERT_FALSE(pre.ok()) << c.whisper << " " << c.model;
    const auto* f = as<asrFailure>(pre.error());
    ASSERT_NE(f, nullptr) << pre.error().text();
    // The tool's problem decides the code, and the model's problem goes into the reason. With a
    // good model the reason is just the step, transcribe.
    EXPECT_EQ(f->code, c.code) << c.whisper << " " << c.model;
    EXPECT_EQ(f->Reason(), c.reason) << c.whisper << " " << c.model;
  }

  // Through an import: the failed job's view carries the model's problem beside the program.
  whisper("");
  std::filesystem::remove(installed);
  testing::writeWav(root + "/talk.wav", 1500);
  auto id = call("Import", "FromFiles", {root + "/talk.wav", "", {{"downloadVideo", false}, {"maxHeight", 0}}});
  ASSERT_TRUE(id) << id.error().text();
  auto done = rt->imports().manager()->Wait(rt->context(), id->get<std::string>());
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->State, "failed");
  auto jobs = call("Import", "Jobs");
  ASSERT_TRUE(jobs);
  // The direct prerequisite checks above create no jobs, so the import is the only one listed.
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0]["tool"], "whisper-cli");
  EXPECT_EQ((*jobs)[0]["toolHint"], "toolchain.missing");
  EXPECT_EQ((*jobs)[0]["modelProblem"], "asr.model_missing");
}

}  // namespace
}  // namespace dovira::service
