#include "service/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "apperr/apperr.h"
#include "dictinstall/manager.h"
#include "ingest/errors.h"
#include "locales/locales.h"
#include "platform/bridge/bridge.h"
#include "service/runtime_testutil.h"
#include "store/records_testutil.h"
#include "store/attempts.h"
#include "store/sources.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { root = freshDir("runtime"); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  RuntimeOptions options() {
    RuntimeOptions o;
    o.root = root;
    o.secretBackend = std::make_shared<credentials::MemoryStore>();
    fakes.wire(o);
    return o;
  }
  std::string root;
  Fakes fakes;
};

std::vector<std::string> closes(const std::vector<std::string>& journal) {
  std::vector<std::string> out;
  for (const auto& l : journal) {
    if (l.rfind("close ", 0) == 0) out.push_back(l);
  }
  return out;
}

TEST_F(RuntimeTest, OpensInOrderAndClosesInItsOwnOrderOnce) {
  auto r = OpenRuntime(options());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fakes.journal.get(), (std::vector<std::string>{"open models", "open imports", "open peaks", "open player",
                                                           "open dictionary", "resume deletions"}));
  EXPECT_EQ((*r)->ingestRoot(), (*r)->root() + "/ingest");
  struct stat st{};
  ASSERT_EQ(stat((root + "/tool-processes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(closes(fakes.journal.get()), (std::vector<std::string>{"close dictionary", "close imports", "close peaks",
                                                                   "close player", "close models"}));
  EXPECT_TRUE((*r)->context().done());
  EXPECT_TRUE(is((*r)->store().query(Context::background(), "SELECT 1").error(), store::ErrDatabaseClosed));
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(closes(fakes.journal.get()).size(), 5u) << "closed once";
}

TEST_F(RuntimeTest, CloseJoinsItsErrorsInOrderAndReturnsTheSameErrorEveryTime) {
  auto r = OpenRuntime(options());
  ASSERT_TRUE(r) << r.error().text();
  fakes.dictionary->closeErr = newError("dictionary failed");
  fakes.peaks->closeErr = newError("peaks failed");
  fakes.player->closeErr = newError("player failed");
  fakes.models->closeErr = newError("models failed");
  Error first, second;
  std::thread other([&] { second = (*r)->Close(); });
  first = (*r)->Close();
  other.join();
  EXPECT_EQ(first.text(), "dictionary failed\npeaks failed\nplayer failed\nmodels failed");
  EXPECT_EQ(first, second) << "the same error value";
  EXPECT_EQ((*r)->Close(), first);
  EXPECT_TRUE(is(first, fakes.peaks->closeErr));
}

// A fault at each opening step: the Part's code, and nothing of what was opened stays open.
TEST_F(RuntimeTest, AFaultAtEachOpeningStepLeavesNothingOpen) {
  struct Case {
    const char* step;
    std::function<void(const std::string& root, RuntimeOptions&)> inject;
    const char* code;
    std::vector<std::string> closed;  // the fakes closed by the unwind, in order
  };
  auto fail = [](auto& opener, Error e) {
    opener = [e](Runtime&) { return e; };
  };
  const Case cases[] = {
      {"registry", [](const std::string& root, RuntimeOptions&) { std::ofstream(root + "/tool-processes") << "x"; },
       "store.io", {}},
      {"settings", [](const std::string& root, RuntimeOptions&) { std::ofstream(root + "/config.json") << "{"; },
       "store.io", {}},
      {"database", [](const std::string& root, RuntimeOptions&) { mkdir((root + "/dovira.db").c_str(), 0700); },
       "store.migrate", {}},
      {"repair",
       [](const std::string& root, RuntimeOptions& o) {
         auto ctx = Context::background();
         auto db = store::Store::Open(ctx, root + "/dovira.db");
         ASSERT_TRUE(db);
         ASSERT_FALSE(store::PutSource(ctx, *db, store::testing::makeSource("s1")));
         ASSERT_FALSE(store::PutSegments(ctx, *db, {store::testing::makeSegment("s1-g0", "s1", 0)}));
         ASSERT_FALSE(store::CreateAttempt(ctx, *db, store::testing::makeAttempt("a1", "s1-g0", 10), {}));
         ASSERT_FALSE(db->Close());
         o.project = [](const std::vector<store::Attempt>&) -> Result<store::ReviewState> {
           return newError("projection broke");
         };
       },
       "store.io", {}},
      {"models", [&](const std::string&, RuntimeOptions& o) { fail(o.openModels, publicError("store.io")); },
       "store.io", {}},
      {"imports",
       [&](const std::string&, RuntimeOptions& o) {
         fail(o.openImports, makeError<ingest::Error>("fetch.failed", "journal_unreadable"));
       },
       "fetch.failed", {"close models"}},
      {"peaks", [&](const std::string&, RuntimeOptions& o) { fail(o.openPeaks, newError("no peaks folder")); },
       "store.io", {"close imports", "close models"}},
      {"player",
       [&](const std::string&, RuntimeOptions& o) {
         fail(o.openPlayer, apperr::New("audio.decode", "the player's own words"));
       },
       "audio.decode", {"close peaks", "close imports", "close models"}},
      {"dictionary",
       [&](const std::string&, RuntimeOptions& o) { fail(o.openDictionary, newError("install area unreadable")); },
       "dict.io", {"close peaks", "close player", "close imports", "close models"}},
      {"deletions",
       [&](const std::string&, RuntimeOptions& o) {
         o.resumeDeletions = [](Runtime&) { return publicError("store.io"); };
       },
       "store.io", {"close dictionary", "close peaks", "close player", "close imports", "close models"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::string dir = freshDir(std::string("runtime-") + c.step);
    Fakes local;
    RuntimeOptions o;
    o.root = dir;
    o.secretBackend = std::make_shared<credentials::MemoryStore>();
    local.wire(o);
    c.inject(dir, o);
    int before = openDescriptors();
    ::testing::internal::CaptureStderr();
    auto r = OpenRuntime(o);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), c.code) << r.error().text();
    EXPECT_NE(as<apperr::Error>(r.error()), nullptr) << "a coded error";
    EXPECT_EQ(openDescriptors(), before) << "a descriptor stayed open";
    EXPECT_EQ(closes(local.journal.get()), c.closed);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// Runs `body` in a child process, as an ordinary user when this test runs as the superuser (who
// reads and writes anything), and returns what it says.
std::string asOrdinaryUser(const std::function<std::string()>& body) {
  const bool superuser = geteuid() == 0;
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string said = superuser && (setgid(65534) != 0 || setuid(65534) != 0) ? "could not become an ordinary user"
                                                                                   : body();
    (void)!write(out[1], said.data(), said.size());
    _exit(0);
  }
  ::close(out[1]);
  std::string verdict;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) verdict.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return verdict;
}

// A database file the user cannot write (left by a run with sudo) in a folder they can: the start
// fails naming that file, not with whatever part happened to write first. The superuser writes
// anywhere, so a test run as root opens the runtime as an ordinary user would, in a child process.
TEST_F(RuntimeTest, ADatabaseFileThatCannotBeWrittenIsNamed) {
  const bool superuser = geteuid() == 0;
  // Below /tmp: the build folder may sit where that user cannot reach.
  char tmpl[] = "/tmp/dovira-runtime-ro-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  if (superuser) {
    ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
  }
  auto o = options();
  o.root = base + "/data";
  o.openDictionary = nullptr;  // the real dictionary manager, the first to write on this path
  EXPECT_EQ(asOrdinaryUser([&]() -> std::string {
              auto first = OpenRuntime(o);
              if (!first) return "first open: " + first.error().text();
              const std::string db = (*first)->root() + "/dovira.db";
              (void)(*first)->Close();
              first->reset();
              if (chmod(db.c_str(), 0444) != 0) return "chmod failed";
              ::testing::internal::CaptureStderr();
              auto again = OpenRuntime(o);
              ::testing::internal::GetCapturedStderr();
              if (again) return "opened";
              const locales::Arg file{"file", db};
              const std::string want = locales::Message("startDatabaseNotWritable", {&file, 1});
              const auto got = apperr::Parse(again.error());
              return got.Code == "store.io" && got.Message == want ? "ok" : got.Code + ": " + got.Message;
            }),
            "ok");
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

// What a run with sudo leaves in the data folder: root's entries that the user can neither read
// nor change. Start-up names the entry and the way out, whichever part trips over it. The
// superuser reads anything, so a test run as root opens as an ordinary user, in a child process.
TEST_F(RuntimeTest, EntriesThatARunWithSudoLeftBehindAreNamed) {
  const bool superuser = geteuid() == 0;
  struct Case {
    std::string entry;
    bool folder;
  } cases[] = {{"dovira.db", false}, {"config.json", false}, {"tool-processes", true}, {"data-packages", true}};
  for (const auto& c : cases) {
    // Below /tmp: the build folder may sit where that user cannot reach.
    char tmpl[] = "/tmp/dovira-runtime-sudo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    if (superuser) {
      ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
    }
    auto o = options();
    o.root = base + "/data";
    o.openDictionary = nullptr;  // the real dictionary manager, which makes "data-packages"
    ASSERT_EQ(asOrdinaryUser([&] {
                auto first = OpenRuntime(o);
                if (!first) return "first open: " + first.error().text();
                return std::string((*first)->Close() ? "close failed" : "ok");
              }),
              "ok")
        << c.entry;
    const std::string path = std::filesystem::canonical(o.root).string() + "/" + c.entry;
    if (!c.folder) std::ofstream(path, std::ios::app) << "";
    // Root's and private, as the run with sudo made it; without root, a mode that shuts the
    // owner out stands in for it.
    if (superuser) {
      ASSERT_EQ(chown(path.c_str(), 0, 0), 0) << c.entry;
      ASSERT_EQ(chmod(path.c_str(), c.folder ? 0700 : 0600), 0) << c.entry;
    } else {
      ASSERT_EQ(chmod(path.c_str(), 0), 0) << c.entry;
    }
    const locales::Arg file{"file", path};
    const std::string want = locales::Message("startDataFileUnusable", {&file, 1});
    EXPECT_EQ(asOrdinaryUser([&] {
                ::testing::internal::CaptureStderr();
                auto again = OpenRuntime(o);
                ::testing::internal::GetCapturedStderr();
                if (again) return std::string("opened");
                const auto got = apperr::Parse(again.error());
                return got.Code + ": " + got.Message;
              }),
              "store.io: " + want)
        << c.entry;
    chmod(path.c_str(), 0700);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
}

// The walk that looks for such an entry judges what it opened, never what a link leads to: an
// entry swapped for a link to something the user cannot use, between its first look and its
// opening, is not named (a hostile process could make the start-up name any file).
TEST_F(RuntimeTest, TheDataFolderWalkFollowsNoLinkSwappedIn) {
  const bool superuser = geteuid() == 0;
  char tmpl[] = "/tmp/dovira-runtime-walk-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  const std::string data = base + "/data";
  // Out of the user's reach: root's and private, or, without root, shut to its owner.
  const std::string hidden = base + "/hidden";
  std::filesystem::create_directories(hidden + "/folder");
  std::ofstream(hidden + "/file") << "x";
  std::filesystem::create_directories(data + "/sub");
  std::ofstream(data + "/a.json") << "{}";
  if (superuser) {
    for (const std::string p : {base, data, data + "/sub", data + "/a.json"}) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0) << p;
    ASSERT_EQ(chmod(hidden.c_str(), 0755), 0);
    ASSERT_EQ(chmod((hidden + "/file").c_str(), 0600), 0);
    ASSERT_EQ(chmod((hidden + "/folder").c_str(), 0700), 0);
  } else {
    ASSERT_EQ(chmod((hidden + "/file").c_str(), 0), 0);
    ASSERT_EQ(chmod((hidden + "/folder").c_str(), 0), 0);
  }
  for (const std::string entry : {"a.json", "sub"}) {
    SCOPED_TRACE(entry);
    const std::string path = data + "/" + entry;
    const std::string target = hidden + (entry == "sub" ? "/folder" : "/file");
    EXPECT_EQ(asOrdinaryUser([&]() -> std::string {
                auto found = unusableEntry(data, "", [&](const std::string& looked) {
                  if (looked != path) return;
                  std::error_code ec;
                  std::filesystem::remove_all(path, ec);
                  std::filesystem::create_symlink(target, path, ec);
                });
                return found ? "named " + *found : "none";
              }),
              "none");
    // The same entry, really unusable, is named.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (entry == "sub") {
      std::filesystem::create_directory(path);
    } else {
      std::ofstream(path) << "{}";
    }
    if (superuser) {
      ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(path.c_str(), entry == "sub" ? 0700 : 0600), 0);
    } else {
      ASSERT_EQ(chmod(path.c_str(), 0), 0);
    }
    EXPECT_EQ(asOrdinaryUser([&]() -> std::string {
                auto found = unusableEntry(data, "");
                return found ? "named " + *found : "none";
              }),
              "named " + path);
    chmod(path.c_str(), 0700);
    std::filesystem::remove_all(path, ec);
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

TEST_F(RuntimeTest, TheRootIsMadeAbsoluteAndMustBeAFolder) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root);
  auto o = options();
  o.root = "relative/data";
  auto r = OpenRuntime(o);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->root(), std::filesystem::canonical(root).string() + "/relative/data");
  EXPECT_FALSE((*r)->Close());

  o = options();
  o.root = "";
  EXPECT_EQ(codeOf(OpenRuntime(o).error()), "invalid.argument");
  std::ofstream(root + "/file") << "x";
  o.root = root + "/file";
  EXPECT_EQ(codeOf(OpenRuntime(o).error()), "store.io");
}

// Without a replacement the start-up repair uses the scheduler's projection: an answer recorded
// without a review state gets its state, it is not left out.
TEST_F(RuntimeTest, TheStartUpRepairProjectsWithTheScheduler) {
  {
    auto ctx = Context::background();
    auto db = store::Store::Open(ctx, root + "/dovira.db");
    ASSERT_TRUE(db);
    ASSERT_FALSE(store::PutSource(ctx, *db, store::testing::makeSource("s1")));
    ASSERT_FALSE(store::PutSegments(ctx, *db, {store::testing::makeSegment("s1-g0", "s1", 0)}));
    ASSERT_FALSE(store::CreateAttempt(ctx, *db, store::testing::makeAttempt("a1", "s1-g0", 10), {}));
    ASSERT_FALSE(db->Close());
  }
  auto o = options();
  o.project = nullptr;
  auto r = OpenRuntime(o);
  ASSERT_TRUE(r) << r.error().text();
  auto state = store::GetReviewState(Context::background(), (*r)->store(), "s1-g0");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_NE(state->State, "new");
  EXPECT_EQ(state->Reps, 1);
  EXPECT_FALSE((*r)->Close());
}

// A data folder whose "ingest" links to another disk opens, with the import root where the link
// leads (the importer and every reader of the media cache agree on it).
TEST_F(RuntimeTest, AnImportRootThatIsALinkIsFollowed) {
  std::filesystem::create_directories(root + "/other-disk/media");
  std::filesystem::create_directories(root + "/data");
  std::filesystem::create_directory_symlink(root + "/other-disk/media", root + "/data/ingest");
  auto o = options();
  o.root = root + "/data";
  auto r = OpenRuntime(o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->ingestRoot(), std::filesystem::canonical(root + "/other-disk/media").string());
  EXPECT_FALSE((*r)->Close());
}

// A media folder on a disk that is not plugged in: the start fails naming the folder the link
// leads to (where the user has to bring the disk back), not only "local data failed".
TEST_F(RuntimeTest, AMediaFolderThatIsNotThereIsNamed) {
  const struct {
    std::string link, folder;
  } cases[] = {
      {root + "/usb/dovira-media", root + "/usb/dovira-media"},  // a drive whose mount point is gone
      {"../usb2/media", std::filesystem::canonical(root).string() + "/usb2/media"},  // a relative link
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root + "/data");
    std::filesystem::create_directories(root + "/data");
    std::filesystem::create_directory_symlink(c.link, root + "/data/ingest");
    auto o = options();
    o.root = root + "/data";
    auto r = OpenRuntime(o);
    ASSERT_FALSE(r) << c.link;
    const locales::Arg folder{"folder", c.folder};
    const auto got = apperr::Parse(r.error());
    EXPECT_EQ(got.Code + ": " + got.Message, "store.io: " + locales::Message("startMediaFolderUnreachable", {&folder, 1}))
        << c.link;
    EXPECT_FALSE(std::filesystem::exists(c.folder)) << "the start made the missing drive's folder on the system disk";
  }
}

// Without a replacement the runtime opens the real dictionary manager over its data directory:
// it holds the area's lock until the runtime closes.
TEST_F(RuntimeTest, OpensTheDictionaryManagerOverTheDataDirectory) {
  auto o = options();
  o.openDictionary = nullptr;
  auto r = OpenRuntime(o);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_NE((*r)->dictionary().manager(), nullptr);
  auto list = (*r)->dictionary().manager()->List(Context::background());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto db = store::Store::Open(Context::background(), root + "/other.db");
  ASSERT_TRUE(db);
  auto second = dictinstall::Manager::Open(Context::background(), (*r)->root(), &*db, "", {}, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "dict.busy");
  EXPECT_FALSE((*r)->Close());
  second = dictinstall::Manager::Open(Context::background(), (*r)->root(), &*db, "", {}, nullptr);
  EXPECT_TRUE(second) << second.error().text();
  if (second) {
    EXPECT_FALSE((*second)->Close());
  }
  EXPECT_FALSE(db->Close());
}

// A call that is running when Close begins finishes with the database still open; a call that
// arrives after Close began is refused without running.
TEST_F(RuntimeTest, ARunningCallFinishesBeforeCloseAndLaterCallsAreRefused) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  auto o = options();
  o.objects = [&](Runtime& r) {
    Runtime* rt = &r;
    return std::vector<ServiceObject>{
        {"Test",
         {{"Block",
           [&, rt](const Context&, const json::Value&) -> Result<json::Value> {
             entered.set_value();
             released.wait();
             // Not under the runtime's token, which Close has cancelled by now.
             DV_ASSIGN_OR_RETURN(auto rows, rt->store().query(Context::background(), "SELECT 41 + 1"));
             return json::Value(rows.rows.size());
           }},
          {"Other", [&](const Context&, const json::Value&) -> Result<json::Value> {
             ++ran;
             return json::Value(true);
           }}}}};
  };
  auto r = OpenRuntime(o);
  ASSERT_TRUE(r) << r.error().text();
  platform::Bridge bridge;
  (*r)->Bind(bridge);

  std::promise<platform::CallOutcome> blocked;
  bridge.call("Test.Block", json::Value::array(), {}, [&](platform::CallOutcome out) { blocked.set_value(out); });
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { return (*r)->Close(); });
  (*r)->context().wait();  // Close has begun

  // Refused, though it may be held at the gate until Close is done with it.
  std::promise<platform::CallOutcome> later;
  bridge.call("Test.Other", json::Value::array(), {}, [&](platform::CallOutcome out) { later.set_value(out); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "Close waits for the running call";

  release.set_value();
  auto out = blocked.get_future().get();
  EXPECT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.resultJson, "1");
  EXPECT_FALSE(closing.get());
  auto refused = later.get_future().get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, publicError("internal").text());
  EXPECT_EQ(ran.load(), 0);
  bridge.waitIdle();
}

TEST_F(RuntimeTest, BindsTheSeventeenObjectsInOrderAndStandInsRefuseWithACode) {
  auto r = OpenRuntime(options());
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> names;
  for (const auto& o : (*r)->objects()) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Updates", "Library", "Import", "Player", "Practice", "Today", "Mistakes",
                                             "AI", "Toolchain", "Settings", "Data", "ASR", "Stats", "Vocabulary",
                                             "Dictionary", "Translation", "Media"}));
  platform::Bridge bridge;
  (*r)->Bind(bridge);
  for (const auto& o : (*r)->objects()) {
    for (const auto& m : o.methods) EXPECT_TRUE(bridge.bound(o.name + "." + m.name)) << o.name << "." << m.name;
  }
  auto refused = bridge.callNow("Dictionary.List", json::Value::array(), {});
  EXPECT_EQ(refused.error, publicError("dict.not_implemented").text());
  auto state = bridge.callNow("Player.State", json::Value::array(), {});
  EXPECT_EQ(state.resultJson, R"({"sourceId":"","segmentId":"","positionMs":0,"playing":false,"rate":1})");
  auto updates = bridge.callNow("Updates.Get", json::Value::array(), {});
  EXPECT_EQ(updates.error, publicError("updates.unavailable").text()) << "opened without an updates backend";

  EXPECT_FALSE((*r)->Close());
  auto after = bridge.callNow("Settings.Get", json::Value::array(), {});
  EXPECT_EQ(after.error, publicError("internal").text());
  r->reset();
  auto gone = bridge.callNow("Settings.Get", json::Value::array(), {});
  EXPECT_EQ(gone.error, publicError("internal").text()) << "the runtime itself is gone";
}


// The practice road through the runtime's own bridge: an answer is stored with its mistakes and
// an FSRS due time, the mistakes screen reads it back through the store's queries, and the day's
// plan answers. The services take the domain mutex themselves, so none of this may hang.
TEST_F(RuntimeTest, PracticeRoadThroughTheRuntimeBridge) {
  struct UTC {
    std::optional<std::string> old;
    UTC() {
      if (const char* tz = std::getenv("TZ")) old = tz;
      ::setenv("TZ", "UTC", 1);
      ::tzset();
    }
    ~UTC() {
      if (old) ::setenv("TZ", old->c_str(), 1); else ::unsetenv("TZ");
      ::tzset();
    }
  } utc;
  constexpr int64_t kNow = 1'715'331'600'000;  // 2024-05-10T09:00:00Z
  FakeClock clock(kNow);
  RuntimeOptions o = options();
  o.clock = &clock;
  auto r = OpenRuntime(std::move(o));
  ASSERT_TRUE(r) << r.error().text();
  const Context ctx = Context::background();
  ASSERT_FALSE(store::PutSource(ctx, (*r)->store(), store::testing::makeSource("src")));
  ASSERT_FALSE(store::PutSegments(ctx, (*r)->store(),
                                  {store::testing::makeSegment("ship", "src", 0, "The ship sails into the harbour."),
                                   store::testing::makeSegment("other", "src", 1, "Another sentence here.")}));
  platform::Bridge bridge;
  (*r)->Bind(bridge);

  json::Value answer = {{"mode", "full"}, {"input", "the shp sails into the harbour"}, {"rate", 1.0}, {"durationMs", 4000}};
  auto submitted = bridge.callNow("Practice.Submit", json::Value::array({"ship", answer}), {});
  ASSERT_TRUE(submitted.ok) << submitted.error;
  auto res = json::read(submitted.resultJson);
  ASSERT_TRUE(res);
  auto attempt = store::GetAttempt(ctx, (*r)->store(), (*res)["attemptId"].get<std::string>());
  ASSERT_TRUE(attempt) << attempt.error().text();
  EXPECT_EQ(attempt->CreatedAt, kNow);
  auto review = store::GetReviewState(ctx, (*r)->store(), "ship");
  ASSERT_TRUE(review) << review.error().text();
  EXPECT_GT(review->DueAt, kNow);
  EXPECT_EQ((*res)["dueAt"].get<int64_t>(), review->DueAt);

  auto byType = bridge.callNow("Mistakes.ByType", json::Value::array(), {});
  ASSERT_TRUE(byType.ok) << byType.error;
  EXPECT_EQ(byType.resultJson, R"([{"type":"spelling","count":1}])");
  auto list = bridge.callNow("Mistakes.List", json::Value::array({{{"word", "ship"}}}), {});
  ASSERT_TRUE(list.ok) << list.error;
  auto items = json::read(list.resultJson);
  ASSERT_TRUE(items && items->size() == 1) << list.resultJson;
  EXPECT_EQ((*items)[0]["got"], "shp");
  EXPECT_EQ((*items)[0]["sourceTitle"], "Title of src");
  EXPECT_EQ((*items)[0]["at"], kNow);
  auto pairs = bridge.callNow("Mistakes.SoundPairs", json::Value::array({10}), {});
  ASSERT_TRUE(pairs.ok) << pairs.error;

  auto plan = bridge.callNow("Today.Plan", json::Value::array(), {});
  ASSERT_TRUE(plan.ok) << plan.error;
  auto p = json::read(plan.resultJson);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["day"], "2024-05-10");
  EXPECT_EQ((*p)["plannedNew"], 1) << "the untouched sentence";
  EXPECT_FALSE((*r)->Close());
}

}  // namespace
}  // namespace dovira::service
