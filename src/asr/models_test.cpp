/*
 * Drives a ModelStore on a scratch folder and checks the states it lists, the errors it returns
 * and the files it leaves behind. The fixture makes two small fake models and opens a store that
 * offers them; tests then put good, short or damaged bytes straight into the model folder or hand
 * them to an import. Results are read back through list, snapshots and updates, because a state
 * such as "verified" rests on what the store remembers as well as on the file. A test that changes
 * the catalogue does so before opening, since the options are filled in at that moment.
 */
#include "asr/models.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "asr/asr_testutil.h"

namespace dovira::asr {
namespace {

using testing::Scratch;
using testing::writeAll;

// An error of another type comes back as "other:" and its text, so a comparison with an expected
// code fails and shows what really arrived.
std::string codeOf(const dovira::Error& e) {
  const auto* a = as<asr::Error>(e);
  return a ? a->Code : "other:" + e.text();
}

// The callback handed to the store captures the fixture, so a store must be gone before the
// fixture is. Keeping it in a local of the test body sees to that.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bytes are kept beside the catalogue so that a test can install exactly the content a row
    // was made for, or miss it on purpose by cutting one byte or flipping one bit.
    aBytes = testing::modelBytes(300000, 'a');
    bBytes = testing::modelBytes(5000, 'b');
    catalog = {testing::testModel("a", "ggml-a.bin", aBytes), testing::testModel("b", "ggml-b.bin", bBytes)};
  }
  // An empty argument means the fixture's own catalogue. A failed opening is recorded as a test
  // failure and gives a null pointer, which callers use without a further check.
  std::unique_ptr<ModelStore> open(std::vector<Model> cat = {}) {
    StoreOptions o;
    o.dataDir = scratch.path();
    o.catalog = cat.empty() ? catalog : cat;
    o.changed = [this] { ++signals; };
    auto s = ModelStore::Open(o);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string modelDir() { return scratch.path() + "/models/whisper"; }
  // Goes through list with nothing selected, so it sees the state as a user of the store would. An
  // id that is not listed gives "?", which matches no real state.
  std::string state(ModelStore& s, const std::string& id) {
    for (const auto& r : s.list("")) {
      if (r.ID == id) return r.State;
    }
    return "?";
  }

  Scratch scratch;
  std::string aBytes, bBytes;
  std::vector<Model> catalog;
  // Atomic, so the count stays right on whichever thread the store calls back.
  std::atomic<int> signals{0};
};

TEST_F(Store, OpeningCreatesPrivateFoldersAndListsEveryModelMissing) {
  auto s = open();
  struct stat st {};
  ASSERT_EQ(::stat(modelDir().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: 0700 lets only the owner in.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The argument names the selected model. Rows keep the catalogue's order, so "a" is row 0 and
  // the selected "b" is row 1.
  auto rows = s->list("b");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].State, "missing");
  EXPECT_FALSE(rows[0].Installed);
  EXPECT_FALSE(rows[0].Download.has_value());
  EXPECT_EQ(rows[0].MirrorURL, "");
  EXPECT_FALSE(rows[0].Selected);
  EXPECT_TRUE(rows[1].Selected);
}

// Pins the built-in rows value by value, so that a change to one of them has to be made here too.
// The expected revision is not compared by itself: it is checked as part of the URL. The mirror
// template must still hold its placeholders in braces, with only the file name filled in.
TEST_F(Store, BuiltInCatalogue) {
  struct Row {
    std::string id, filename;
    int64_t size;
    std::string sha256, revision;
  };
  const std::string english = "5359861c739e955e79d9a303bcbc70fb988958b1";
  const std::vector<Row> want = {
      {"base.en", "ggml-base.en.bin", 147964211, "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002", english},
      {"small.en", "ggml-small.en.bin", 487614201, "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d", english},
      {"large-v3-turbo", "ggml-large-v3-turbo.bin", 1624555275,
       "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", "98aa99a0a9db05ae2342309f5096248665f7cba3"},
  };
  auto rows = RecommendedModels();
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Row& w = want[i];
    EXPECT_EQ(rows[i].ID, w.id);
    EXPECT_EQ(rows[i].Filename, w.filename);
    EXPECT_EQ(rows[i].Size, w.size);
    EXPECT_EQ(rows[i].SHA256, w.sha256);
    EXPECT_EQ(rows[i].URL, "https://huggingface.co/ggerganov/whisper.cpp/resolve/" + w.revision + "/" + w.filename);
    EXPECT_EQ(rows[i].MirrorTemplate, "https://modelscope.cn/models/{namespace}/{repository}/resolve/{revision}/" + w.filename);
  }
  const ModelHost host = RecommendedHost();
  EXPECT_EQ(host.MainDomain, "huggingface.co");
  EXPECT_EQ(host.AliasDomain, "hf.co");
  EXPECT_EQ(host.Owner, "ggerganov");
}

TEST_F(Store, UnsafeModelsEntryRefusesToOpen) {
  // Two ways for "models" not to be a real folder: a link, even one that leads to an existing
  // folder, and a plain file. Each round gets its own scratch folder, so the first entry cannot
  // disturb the second.
  for (bool link : {true, false}) {
    Scratch other;
    if (link) {
      std::filesystem::create_directories(other.file("elsewhere"));
      std::filesystem::create_symlink(other.file("elsewhere"), other.file("models"));
    } else {
      writeAll(other.file("models"), "x");
    }
    StoreOptions o;
    o.dataDir = other.path();
    o.catalog = catalog;
    auto s = ModelStore::Open(o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(codeOf(s.error()), "store.io");
  }
}

TEST_F(Store, CleanImportsRemovesOnlyImportPartFiles) {
  std::filesystem::create_directories(modelDir());
  // The flag says whether the file must survive the opening. One name has the full form of an
  // import's part file and goes; the others miss it by length, by one character or by prefix and
  // stay. The files are written before the store is opened because the opening does the cleaning.
  const std::vector<std::pair<std::string, bool>> names = {
      {".import-01HZY3K4Q8W6V2N5M7B9C0D1E2.part", false},
      {".import-x.part", true},
      {".import-81HZY3K4Q8W6V2N5M7B9C0D1E2.part", true},  // first character past "7"
      {".import-01HZY3K4Q8W6V2N5M7B9C0D1EU.part", true},  // "U" is not in the alphabet
      {".download-" + std::string(64, 'a') + ".part", true},
  };
  for (const auto& [n, stays] : names) writeAll(modelDir() + "/" + n, "x");
  auto s = open();
  for (const auto& [n, stays] : names) EXPECT_EQ(std::filesystem::exists(modelDir() + "/" + n), stays) << n;
  // A folder of that name fails the opening.
  s.reset();
  std::filesystem::create_directories(modelDir() + "/.import-01HZY3K4Q8W6V2N5M7B9C0D1E3.part");
  StoreOptions o;
  o.dataDir = scratch.path();
  o.catalog = catalog;
  EXPECT_EQ(codeOf(ModelStore::Open(o).error()), "store.io");
}

TEST_F(Store, StatesAndTheRememberedCheck) {
  auto s = open();
  // One byte short, 299,999 instead of 300,000. The size alone shows the damage, so list says
  // "corrupt" before anything has asked for a hash.
  writeAll(modelDir() + "/ggml-a.bin", aBytes.substr(1));
  EXPECT_EQ(state(*s, "a"), "corrupt");
  EXPECT_EQ(codeOf(s->acquire(Context::background(), "a").error()), "asr.model_corrupt");

  writeAll(modelDir() + "/ggml-a.bin", aBytes);
  // With the right size but no check yet, the file counts as installed and is only "present". It
  // takes the hash made by acquire to turn that into "verified".
  EXPECT_EQ(state(*s, "a"), "present");
  EXPECT_TRUE(s->list("")[0].Installed);
  auto lease = s->acquire(Context::background(), "a");
  ASSERT_TRUE(lease.ok()) << lease.error().text();
  EXPECT_EQ(lease->path, modelDir() + "/ggml-a.bin");
  lease->release();
  EXPECT_EQ(state(*s, "a"), "verified");
  // A new modification time makes it "present" again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  // Only the modification time is set; UTIME_OMIT leaves the access time alone and the content is
  // untouched. This shows that the remembered check is tied to the file's time and is dropped when
  // that moves.
  ASSERT_EQ(::utimensat(AT_FDCWD, (modelDir() + "/ggml-a.bin").c_str(), times, 0), 0);
  EXPECT_EQ(state(*s, "a"), "present");

  // A wrong digest is remembered as corrupt until the file changes.
  std::string wrong = aBytes;
  // Flipping one bit keeps the size at 300,000, so only the digest can tell this file from the
  // good one.
  wrong[1000] ^= 1;
  writeAll(modelDir() + "/ggml-a.bin", wrong);
  EXPECT_EQ(codeOf(s->acquire(Context::background(), "a").error()), "asr.model_corrupt");
  EXPECT_EQ(state(*s, "a"), "corrupt");

  // A link or a folder under the model's name.
  std::filesystem::remove(modelDir() + "/ggml-a.bin");
  std::filesystem::create_directory(modelDir() + "/ggml-a.bin");
  EXPECT_EQ(state(*s, "a"), "corrupt");
  // An id outside the catalogue and a catalogue model with no file give the same code.
  EXPECT_EQ(codeOf(s->acquire(Context::background(), "zzz").error()), "asr.model_missing");
  EXPECT_EQ(codeOf(s->acquire(Context::background(), "b").error()), "asr.model_missing");
}

TEST_F(Store, UpperCaseDigestMatches) {
  // The change is made before open, which copies the catalogue into the options. The cast to
  // unsigned char is needed because toupper is undefined for negative values other than EOF.
  for (char& c : catalog[1].SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto s = open();
  writeAll(modelDir() + "/ggml-b.bin", bBytes);
  auto lease = s->acquire(Context::background(), "b");
  EXPECT_TRUE(lease.ok());
}

TEST_F(Store, LeasesBlockImportsUntilAllAreReleased) {
  auto s = open();
  writeAll(modelDir() + "/ggml-b.bin", bBytes);
  writeAll(scratch.file("ggml-b.bin"), bBytes);
  // Two leases on one model are counted separately, so the import below must stay refused until
  // both are given back.
  auto l1 = s->acquire(Context::background(), "b");
  auto l2 = s->acquire(Context::background(), "b");
  ASSERT_TRUE(l1.ok() && l2.ok());
  EXPECT_EQ(codeOf(s->importFile(Context::background(), scratch.file("ggml-b.bin")).error()), "asr.model_in_use");
  l1->release();
  l1->release();  // only the first call counts
  // If the second release of l1 had counted, the two calls would have used up both leases and this
  // import would go through while l2 is still held.
  EXPECT_EQ(codeOf(s->importFile(Context::background(), scratch.file("ggml-b.bin")).error()), "asr.model_in_use");
  l2->release();
  auto id = s->importFile(Context::background(), scratch.file("ggml-b.bin"));
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, "b");
}

TEST_F(Store, CancelDuringTheHashLeavesNoRecordAndNoLease) {
  auto s = open();
  writeAll(modelDir() + "/ggml-a.bin", aBytes);
  Context ctx = Context::background().withCancel();
  // The context is cancelled before acquire is called, so the outcome does not depend on timing.
  // The state must stay "present": a hash that was cut short proves the file neither good nor bad.
  ctx.cancel();
  EXPECT_EQ(codeOf(s->acquire(ctx, "a").error()), "asr.cancelled");
  EXPECT_EQ(state(*s, "a"), "present");
  // No lease is left: an import of the model is not refused for being in use.
  writeAll(scratch.file("ggml-a.bin"), aBytes);
  EXPECT_TRUE(s->importFile(Context::background(), scratch.file("ggml-a.bin")).ok());
}

TEST_F(Store, ImportTable) {
  auto s = open();
  writeAll(scratch.file("ggml-b.bin"), bBytes);
  writeAll(scratch.file("GGML-B.BIN"), bBytes);
  std::filesystem::create_directories(scratch.file("short"));
  writeAll(scratch.file("short/ggml-b.bin"), bBytes.substr(1));
  std::filesystem::create_directories(scratch.file("link"));
  std::filesystem::create_symlink(scratch.file("ggml-b.bin"), scratch.file("link/ggml-b.bin"));
  std::filesystem::create_directories(scratch.file("bad"));
  std::string wrong = bBytes;
  wrong[100] ^= 1;
  writeAll(scratch.file("bad/ggml-b.bin"), wrong);
  // The job flag says whether the attempt leaves an entry in the job table. A bad path, a wrong
  // size or a link is refused before a job exists; only the file with the right name and size gets
  // one, and then fails on its digest.
  struct Case {
    std::string path;
    std::string code;
    bool job;
  };
  // The NUL is appended as a one-character std::string, since a literal would end at it.
  // "GGML-B.BIN" shows that file names are matched with regard to case.
  const std::vector<Case> cases = {
      {"ggml-b.bin", "invalid.argument", false},
      {scratch.file("ggml-b.bin") + std::string(1, '\0'), "invalid.argument", false},
      {scratch.file("GGML-B.BIN"), "invalid.argument", false},
      {scratch.file("short/ggml-b.bin"), "asr.model_corrupt", false},
      {scratch.file("link/ggml-b.bin"), "asr.model_corrupt", false},
      {scratch.file("bad/ggml-b.bin"), "asr.model_corrupt", true},
  };
  for (const auto& c : cases) {
    const size_t before = s->snapshots().size();
    auto got = s->importFile(Context::background(), c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(codeOf(got.error()), c.code) << c.path;
    EXPECT_EQ(s->snapshots().size(), before + (c.job ? 1 : 0)) << c.path;
  }
  // Six attempts, one of which made a job, so exactly one entry is expected, and it must carry an
  // error text.
  auto failed = s->snapshots();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].State, "failed");
  EXPECT_EQ(failed[0].Stage, "asr");
  EXPECT_FALSE(failed[0].Error.empty());

  // A good file: progress in chunks, done, listed verified without another hash.
  signals = 0;
  // Called for its effect: it takes out the changes left by the failed attempts, so that the loop
  // below sees only those of the good import.
  s->updates();
  auto id = s->importFile(Context::background(), scratch.file("ggml-b.bin"));
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, "b");
  EXPECT_GT(signals.load(), 0);
  EXPECT_EQ(state(*s, "b"), "verified");
  bool sawDone = false;
  for (const auto& j : s->updates()) {
    if (j.State == "done") {
      sawDone = true;
      EXPECT_EQ(j.Stage, "ready");
      EXPECT_EQ(j.Progress, 1);
      EXPECT_EQ(j.Title, "ggml-b.bin");
      EXPECT_TRUE(j.ID.starts_with("model:"));
    }
  }
  EXPECT_TRUE(sawDone);
  // The loop above has already taken the changes, so a second call with nothing new in between has
  // to come back empty.
  EXPECT_TRUE(s->updates().empty());
  // No part file is left.
  for (const auto& e : std::filesystem::directory_iterator(modelDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".import-")) << e.path();

  // Dismissal: done jobs stay, failed ones go; unknown ids are fine.
  for (const auto& j : s->snapshots()) {
    if (j.State == "done") EXPECT_EQ(codeOf(s->dismissJob(j.ID)), "invalid.argument");
    if (j.State == "failed") EXPECT_TRUE(s->dismissJob(j.ID).ok());
  }
  EXPECT_TRUE(s->dismissJob("model:nothing").ok());
  // Of the failed job and the done job only the done one is left.
  EXPECT_EQ(s->snapshots().size(), 1u);
}

TEST_F(Store, ImportingTheDamagedInstalledFileMarksItCorrupt) {
  auto s = open();
  std::string wrong = bBytes;
  wrong[100] ^= 1;
  writeAll(modelDir() + "/ggml-b.bin", wrong);
  EXPECT_EQ(state(*s, "b"), "present");
  // Source and destination are the same file here. The failed digest must be remembered for the
  // installed file, moving it from "present" to "corrupt" without an acquire.
  EXPECT_EQ(codeOf(s->importFile(Context::background(), modelDir() + "/ggml-b.bin").error()), "asr.model_corrupt");
  EXPECT_EQ(state(*s, "b"), "corrupt");
}

TEST_F(Store, CancellingAnImportRemovesItsPartFile) {
  auto s = open();
  writeAll(scratch.file("ggml-a.bin"), aBytes);
  // Cancelled through the store after the first chunk was copied.
  s->TEST_onChunk = [&](int64_t) {
    for (const auto& j : s->snapshots()) {
      if (j.State == "running") EXPECT_TRUE(s->cancelJob(j.ID).ok());
    }
  };
  auto got = s->importFile(Context::background(), scratch.file("ggml-a.bin"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(codeOf(got.error()), "asr.cancelled");
  auto jobs = s->snapshots();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].State, "cancelled");
  // A cancelled job is no failure and carries no error text. It can be dismissed like a failed
  // one, as the end of the test shows.
  EXPECT_EQ(jobs[0].Error, "");
  EXPECT_EQ(state(*s, "a"), "missing");
  for (const auto& e : std::filesystem::directory_iterator(modelDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".import-")) << e.path();
  EXPECT_TRUE(s->dismissJob(jobs[0].ID).ok());
  // Unlike dismissing, cancelling an id the table does not know is an error.
  EXPECT_EQ(codeOf(s->cancelJob("model:unknown")), "invalid.argument");
}

TEST_F(Store, JobTableKeepsAtMostSixtyFourFinishedJobs) {
  auto s = open();
  std::string wrong = bBytes;
  wrong[100] ^= 1;
  writeAll(scratch.file("ggml-b.bin"), wrong);
  std::string first;
  // 65 failed imports are one more than the table keeps. The first id is read while the table
  // holds a single entry, so index 0 is certain to be the oldest job, the one that has to go.
  for (int i = 0; i < 65; ++i) {
    (void)s->importFile(Context::background(), scratch.file("ggml-b.bin"));
    if (i == 0) first = s->snapshots()[0].ID;
  }
  auto jobs = s->snapshots();
  EXPECT_EQ(jobs.size(), 64u);
  for (const auto& j : jobs) EXPECT_NE(j.ID, first);
}

// A row without a digest can never be checked, so no file is ever accepted for it: neither an
// import nor a file copied into the model folder, however model-like its bytes.
TEST_F(Store, RowWithoutADigestAcceptsNoFile) {
  catalog[1].SHA256.clear();
  auto s = open();
  writeAll(scratch.file("ggml-b.bin"), bBytes);
  EXPECT_EQ(codeOf(s->importFile(Context::background(), scratch.file("ggml-b.bin")).error()), "asr.model_corrupt");
  // The refused import must not have put anything in place, so the model is still "missing" and
  // not "corrupt".
  EXPECT_EQ(state(*s, "b"), "missing");
  writeAll(modelDir() + "/ggml-b.bin", bBytes);
  EXPECT_FALSE(s->acquire(Context::background(), "b").ok());
  // The copied file has the right name and size, yet without a digest to compare with it ends as
  // "corrupt" instead of staying "present".
  EXPECT_EQ(state(*s, "b"), "corrupt");
  EXPECT_FALSE(std::filesystem::exists(modelDir() + "/.local-digests.json"));
}

}  // namespace
}  // namespace dovira::asr
