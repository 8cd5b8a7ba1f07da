/*
 * Exercises rooted folder handles, atomic writes, opening of user-chosen files and path relocation
 * against real files in a fresh temporary folder. One fixture makes and removes that folder; a
 * second builds a small tree in it, opens a handle on its `root` folder and runs each of its tests
 * with the walk fallback off and on. Expectations read two ways: an `Error` is true when the call
 * failed, while a `Result` is true when it succeeded. So `EXPECT_TRUE(root().remove(...))` demands
 * a refusal and `ASSERT_TRUE(d)` demands a value. Results are mostly checked through plain system
 * calls and streams, so that a fault in the handle cannot hide itself.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dovira::fs {
namespace {

using ::testing::ElementsAre;

// A file that can't be opened gives an empty string, just as an empty file does, so comparing with
// "" alone doesn't prove that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates an existing file. The parent folder must already exist, and stream failures are not
// reported here.
void put(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Gives -1 when the error holds no `PathError`, which keeps that case apart from 0, the value for
// a cause that is not a system error.
int errnumOf(const Error& e) {
  const PathError* pe = as<PathError>(e);
  return pe ? pe->errnum : -1;
}

// A fresh folder under the build's test area, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    std::string root = base ? base : "/tmp";
    ::mkdir(root.c_str(), 0700);
    // `mkdtemp` overwrites the six X's in place, so the template must be a writable string.
    std::string tmpl = root + "/fs_test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Set only after `mkdtemp` succeeded; an empty `tmp_` tells `TearDown` that there is nothing
    // to remove.
    tmp_ = tmpl;
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    // Splits the path at its last slash, so "/tmp/fs_test-abc" becomes the handle "/tmp" and the
    // entry "fs_test-abc". `removeAll` takes the links that tests leave behind without following
    // them.
    auto parent = Dir::open(tmp_.substr(0, tmp_.rfind('/')));
    ASSERT_TRUE(parent) << parent.error().text();
    EXPECT_FALSE(parent->removeAll(tmp_.substr(tmp_.rfind('/') + 1)));
  }
  std::string p(const std::string& rel) const { return tmp_ + "/" + rel; }
  std::string tmp_;
};

// Every rooted-handle test runs twice: through openat2 and through the per-component walk.
class RootedDirTest : public TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Chosen before the handle is opened, so opening and every later lookup in the test run under
    // the same mode.
    test_seam::forceWalkFallback(GetParam());
    // root/ holds a/b/file, a/c (empty), top; outside/secret lies beside root.
    ASSERT_EQ(::mkdir(p("root").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(p("root/a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(p("root/a/b").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(p("root/a/c").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(p("outside").c_str(), 0700), 0);
    put(p("root/a/b/file"), "inner");
    put(p("root/top"), "top");
    put(p("outside/secret"), "secret");
    auto d = Dir::open(p("root"));
    ASSERT_TRUE(d) << d.error().text();
    root_.emplace(std::move(*d));
  }
  void TearDown() override {
    // The switch outlives the fixture object; without this reset, later tests that don't set it
    // would inherit the walk.
    test_seam::forceWalkFallback(false);
    TempDirTest::TearDown();
  }
  const Dir& root() { return *root_; }
  // `Dir` has no default constructor, so the member stays empty until `SetUp` has a handle to move
  // in. `root()` may be used only after that.
  std::optional<Dir> root_;
};

// The parameter is the value given to `forceWalkFallback`, and the lambda turns it into a readable
// suffix for the test name.
INSTANTIATE_TEST_SUITE_P(Resolution, RootedDirTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

TEST_P(RootedDirTest, RefusesPathsThatLeaveTheRootOrFollowLinks) {
  // A relative link target is resolved from the folder that holds the link, so this one leads from
  // root/ to the sibling outside/secret.
  ASSERT_EQ(::symlink("../outside/secret", p("root/linkout").c_str()), 0);
  ASSERT_EQ(::symlink("top", p("root/linkin").c_str()), 0);  // even a link that stays inside
  ASSERT_EQ(::symlink("a", p("root/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink(p("outside").c_str(), p("root/a/abs").c_str()), 0);
  // The same errno is expected from both resolution modes. "a/b/../../.." goes down two levels and
  // up three, ending one above the root, hence EXDEV. "linkdir/" matters because a trailing slash
  // normally makes the system follow a link in the last place.
  struct Case {
    std::string rel;
    int errnum;
  } cases[] = {
      {"../outside/secret", EXDEV},
      {"a/../../outside/secret", EXDEV},
      {"a/b/../../..", EXDEV},
      {p("outside/secret"), EXDEV},  // absolute
      {"/etc/passwd", EXDEV},
      {"linkout", ELOOP},
      {"linkin", ELOOP},
      {"linkdir/b/file", ELOOP},
      {"linkdir/", ELOOP},
      {"a/abs/secret", ELOOP},
      {"missing", ENOENT},
      {"", EINVAL},
  };
  for (const auto& c : cases) {
    // The limit of 1024 is far above the size of each file in the tree, so a refusal can't come
    // from the size check.
    auto r = root().readFile(c.rel, 1024);
    ASSERT_FALSE(r) << c.rel << " gave " << *r;
    EXPECT_EQ(errnumOf(r.error()), c.errnum) << c.rel << ": " << r.error().text();
    EXPECT_FALSE(root().openFile(c.rel, O_RDONLY)) << c.rel;
  }
  // Writing through a linked folder or leaving the root is refused as well.
  EXPECT_TRUE(root().writeFileAtomic("linkdir/new", "x"));
  EXPECT_TRUE(root().writeFileAtomic("../outside/new", "x"));
  EXPECT_FALSE(root().makeDirs("linkdir/new"));
  for (const char* rel : {"linkdir", "linkdir/", "a/../linkdir"}) {
    auto d = root().openDir(rel);
    ASSERT_FALSE(d) << rel;
    EXPECT_EQ(errnumOf(d.error()), ELOOP) << rel << ": " << d.error().text();
  }
  auto notDir = root().openDir("top/");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(errnumOf(notDir.error()), ENOTDIR);
  // A nonzero `access` means that nothing was created. root/a/new is where "linkdir/new" would
  // have landed, since linkdir points to a.
  EXPECT_NE(::access(p("outside/new").c_str(), F_OK), 0);
  EXPECT_NE(::access(p("root/a/new").c_str(), F_OK), 0);
}

TEST_P(RootedDirTest, ResolvesDotsThatStayBeneath) {
  for (const char* rel : {"a/b/file", "a/../a/b/file", "./a/b/./file", "a/c/../b/file"}) {
    auto r = root().readFile(rel, 1024);
    ASSERT_TRUE(r) << rel << ": " << r.error().text();
    EXPECT_EQ(*r, "inner") << rel;
  }
  auto sub = root().openDir("a/b");
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->path(), p("root/a/b"));
  // The sub-handle is a root of its own: its ".." is outside.
  EXPECT_FALSE(sub->readFile("../../top", 1024));
  EXPECT_EQ(*sub->readFile("file", 1024), "inner");
}

TEST_P(RootedDirTest, MakesFoldersWithPrivateModes) {
  auto d = root().makeDirs("x/y/z");
  ASSERT_TRUE(d) << d.error().text();
  for (const char* rel : {"x", "x/y", "x/y/z"}) {
    auto st = root().stat(rel);
    ASSERT_TRUE(st) << rel;
    EXPECT_TRUE(S_ISDIR(st->st_mode));
    // The mask drops the file type bits and leaves the permissions. All three levels are checked
    // because the missing parents must be as private as the last folder.
    EXPECT_EQ(st->st_mode & 0777, 0700u) << rel;
  }
  EXPECT_TRUE(root().makeDirs("x/y/z"));  // already there
  ASSERT_FALSE(d->writeFileAtomic("f", "data"));
  EXPECT_EQ(slurp(p("root/x/y/z/f")), "data");
  EXPECT_EQ(root().stat("x/y/z/f")->st_mode & 0777, 0600u);
  EXPECT_FALSE(root().makeDirs("top/sub"));  // a file in the way
}

TEST_P(RootedDirTest, ListsRenamesAndRemoves) {
  EXPECT_THAT(*root().list(), ElementsAre("a", "top"));
  EXPECT_THAT(*root().list("a"), ElementsAre("b", "c"));
  ASSERT_FALSE(root().rename("top", "a/c/moved"));
  EXPECT_FALSE(root().exists("top"));
  EXPECT_TRUE(root().exists("a/c/moved"));
  // The destination is held to the same rule as the source: the source is valid here, and only the
  // target leaves the root.
  EXPECT_TRUE(root().rename("a/c/moved", "../outside/moved"));

  auto st = root().stat("nothing");
  ASSERT_FALSE(st);
  EXPECT_EQ(errnumOf(st.error()), ENOENT);

  EXPECT_TRUE(root().remove("a/b"));  // not empty
  // Order matters: a/c can be removed as an empty folder only once the file moved into it is gone.
  ASSERT_FALSE(root().remove("a/c/moved"));
  ASSERT_FALSE(root().remove("a/c"));
  EXPECT_THAT(*root().list("a"), ElementsAre("b"));
}

TEST_P(RootedDirTest, RemoveAllRemovesLinksWithoutFollowing) {
  ASSERT_EQ(::symlink(p("outside").c_str(), p("root/a/b/tooutside").c_str()), 0);
  // From root/a/b, three ".." lead to a, root and then the temporary folder, so the link really
  // reaches outside/secret. If it were followed, the content check below would see the loss.
  ASSERT_EQ(::symlink("../../../outside/secret", p("root/a/b/tosecret").c_str()), 0);
  ASSERT_FALSE(root().removeAll("a"));
  EXPECT_FALSE(root().exists("a"));
  EXPECT_EQ(slurp(p("outside/secret")), "secret");
  EXPECT_FALSE(root().removeAll("a"));  // missing: nothing to do
  EXPECT_TRUE(root().removeAll("../outside"));
  EXPECT_EQ(slurp(p("outside/secret")), "secret");
}

TEST_P(RootedDirTest, ReadFileLimitsSizeAndRefusesFifos) {
  // "top" holds three bytes: a limit of 3 passes and 2 fails, so the limit itself is still
  // allowed.
  EXPECT_TRUE(root().readFile("top", 3));
  auto big = root().readFile("top", 2);
  ASSERT_FALSE(big);
  EXPECT_EQ(errnumOf(big.error()), EFBIG);
  ASSERT_EQ(::mkfifo(p("root/fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading without O_NONBLOCK waits for a writer, and none ever comes here. A
  // second thread lets the test notice such a wait after ten seconds.
  auto fifo = std::async(std::launch::async, [&] { return root().readFile("fifo", 10).ok(); });
  ASSERT_EQ(fifo.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "open of a FIFO hung";
  EXPECT_FALSE(fifo.get());
}

TEST_P(RootedDirTest, OpenFileCreatesWithModeAndNeverFollows) {
  auto fd = root().openFile("a/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error().text();
  EXPECT_EQ(root().stat("a/new")->st_mode & 0777, 0600u);
  // The caller passed no O_CLOEXEC, so the flag on the descriptor shows that `openFile` added it.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  // O_CREAT on a dangling link must not create its target.
  ASSERT_EQ(::symlink("../outside/created", p("root/dangling").c_str()), 0);
  // O_EXCL is left out on purpose: with O_CREAT it refuses a link in the last place by itself, and
  // the test would no longer prove that links aren't followed.
  EXPECT_FALSE(root().openFile("dangling", O_WRONLY | O_CREAT, 0600));
  EXPECT_NE(::access(p("outside/created").c_str(), F_OK), 0);
}

TEST_F(TempDirTest, DirOpenAndCreate) {
  auto made = Dir::create(p("one/two"));
  ASSERT_TRUE(made) << made.error().text();
  struct stat st;
  ASSERT_EQ(::stat(p("one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Dir::open(p("one/two")));
  ASSERT_EQ(::symlink(p("one").c_str(), p("link").c_str()), 0);
  // With plain system calls a trailing slash would resolve the link to the folder "one", so the
  // slashed spellings must be refused just like the bare name.
  for (const std::string& link : {p("link"), p("link/"), p("link//")}) {
    auto viaLink = Dir::open(link);
    ASSERT_FALSE(viaLink) << link;
    EXPECT_EQ(errnumOf(viaLink.error()), ELOOP) << link;
    EXPECT_FALSE(Dir::create(link)) << link;
  }
  auto slashed = Dir::open(p("one/two/"));
  ASSERT_TRUE(slashed) << slashed.error().text();
  // The stored path loses its trailing slash.
  EXPECT_EQ(slashed->path(), p("one/two"));
  EXPECT_FALSE(Dir::open(p("missing")));
}

TEST_F(TempDirTest, AtomicWriteReplacesWholeAndPrivately) {
  const std::string f = p("data.json");
  ASSERT_FALSE(writeFileAtomic(f, "first"));
  EXPECT_EQ(slurp(f), "first");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(writeFileAtomic(f, "second, longer"));
  EXPECT_EQ(slurp(f), "second, longer");
  ASSERT_FALSE(writeFileAtomic(f, ""));
  EXPECT_EQ(slurp(f), "");
  auto d = Dir::open(tmp_);
  // Also proves that the file still exists after the empty write, which `slurp` alone can't tell
  // from a missing file.
  EXPECT_THAT(*d->list(), ElementsAre("data.json"));  // no temporary left behind

  ASSERT_FALSE(writeFileAtomic(p("shared"), "x", 0644));
  ASSERT_EQ(::stat(p("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Missing parent folders are an error here, unlike with `Dir::create`.
  EXPECT_TRUE(writeFileAtomic(p("missing/f"), "x"));
}

TEST_F(TempDirTest, FailedWriteLeavesOldFile) {
  const std::string f = p("keep");
  ASSERT_FALSE(writeFileAtomic(f, "old content"));

  // A write that fails part-way (file size limit: EFBIG even for root).
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the size limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write returns EFBIG instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
  // privileges. The 100000 bytes below exceed 4096, so the write can't complete.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = writeFileAtomic(f, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler go back before the first assertion, because a failed ASSERT leaves the
  // function at once and the rest of the process would keep the small limit.
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(err);
  EXPECT_EQ(errnumOf(err), EFBIG) << err.text();
  EXPECT_EQ(slurp(f), "old content");

  // A rename that fails: a folder stands at the target.
  ASSERT_EQ(::mkdir(p("folder").c_str(), 0700), 0);
  put(p("folder/inside"), "x");
  EXPECT_TRUE(writeFileAtomic(p("folder"), "new"));
  EXPECT_EQ(slurp(p("folder/inside")), "x");

  auto d = Dir::open(tmp_);
  // Neither the failed write nor the failed rename may leave its temporary file in the folder.
  EXPECT_THAT(*d->list(), ElementsAre("folder", "keep"));
  // Through the rooted handle as well.
  EXPECT_TRUE(d->writeFileAtomic("folder", "new"));
  EXPECT_THAT(*d->list(), ElementsAre("folder", "keep"));
}

TEST_F(TempDirTest, OpenUserFileAcceptsOnlySingleLinkedRegularFiles) {
  put(p("plain"), "hello");
  put(p("linked"), "x");
  // A hard link raises the count of the shared file to 2, so both names, "linked" and "hardlink",
  // must be refused with EMLINK.
  ASSERT_EQ(::link(p("linked").c_str(), p("hardlink").c_str()), 0);
  ASSERT_EQ(::symlink(p("plain").c_str(), p("symlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(p("folder").c_str(), 0700), 0);

  auto fd = openUserFile(p("plain"));
  ASSERT_TRUE(fd) << fd.error().text();
  // The descriptor handed out must be in blocking mode again, although it was opened with
  // O_NONBLOCK.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(*readFile(fd->get(), 100), "hello");

  struct Case {
    const char* name;
    int errnum;
  } cases[] = {{"hardlink", EMLINK}, {"linked", EMLINK}, {"symlink", ELOOP},
               {"fifo", EINVAL},     {"folder", EINVAL}, {"missing", ENOENT}};
  for (const auto& c : cases) {
    // A FIFO must be refused at once, not wait for a writer.
    auto r = std::async(std::launch::async, [&] { return openUserFile(p(c.name)); });
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name << " hung";
    auto res = r.get();
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(errnumOf(res.error()), c.errnum) << c.name << ": " << res.error().text();
  }
}

TEST_F(TempDirTest, RelocatedFindsStoredPathsOfAMovedFolderInsideTheRootOnly) {
  // The folder now in use: new/data/ingest with one job; outside/secret beside it, and a job
  // folder reached through a link.
  ASSERT_TRUE(Dir::create(p("new/data/ingest/job1")));
  ASSERT_TRUE(Dir::create(p("elsewhere/job2")));
  put(p("new/data/ingest/job1/audio.ogg"), "a");
  put(p("elsewhere/job2/audio.ogg"), "b");
  // Lies beside the ingest folder, as the bait for the "cannot climb out" case: that path cleans
  // to /old/data/secret, which no longer passes through ingest.
  put(p("new/data/secret"), "s");
  ASSERT_EQ(::symlink(p("elsewhere/job2").c_str(), p("new/data/ingest/job2").c_str()), 0);
  const std::string root = p("new/data/ingest");
  // In the case whose old path holds "ingest" twice, the rest after the first one is
  // "data/ingest/job1/audio.ogg", which doesn't exist beneath the root; the rest after the second,
  // "job1/audio.ogg", does. An unchanged result keeps its original spelling, dots included.
  struct Case {
    std::string name, stored, want;
  } cases[] = {
      {"moved job file", "/old/disk/data/ingest/job1/audio.ogg", root + "/job1/audio.ogg"},
      {"moved job folder", "/old/data/ingest/job1", root + "/job1"},
      {"old folder's own name holds ingest", "/srv/ingest/data/ingest/job1/audio.ogg", root + "/job1/audio.ogg"},
      {"dots cleaned first", "/old/data/./ingest/job1/../job1/audio.ogg", root + "/job1/audio.ogg"},
      {"already inside: untouched", root + "/job1/audio.ogg", root + "/job1/audio.ogg"},
      {"inside but missing: untouched", root + "/job9/audio.ogg", root + "/job9/audio.ogg"},
      {"not there in the copy", "/old/data/ingest/job1/video.mp4", "/old/data/ingest/job1/video.mp4"},
      {"no ingest folder on the way", "/old/data/job1/audio.ogg", "/old/data/job1/audio.ogg"},
      {"the ingest folder itself", "/old/data/ingest", "/old/data/ingest"},
      {"cannot climb out", "/old/data/ingest/../secret", "/old/data/ingest/../secret"},
      {"through a link", "/old/data/ingest/job2/audio.ogg", "/old/data/ingest/job2/audio.ogg"},
      {"relative", "data/ingest/job1/audio.ogg", "data/ingest/job1/audio.ogg"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relocated(root, c.stored), c.want) << c.name;
  // A trailing slash on the root must neither hide its last element nor double the slash in the
  // result.
  EXPECT_EQ(relocated(root + "/", "/old/data/ingest/job1/audio.ogg"), root + "/job1/audio.ogg");
  EXPECT_EQ(relocated("", "/old/data/ingest/job1/audio.ogg"), "/old/data/ingest/job1/audio.ogg");
  // The root's name matches the stored path, but the folder doesn't exist, so no entry can be
  // confirmed and the path comes back as it was.
  EXPECT_EQ(relocated(p("missing/ingest"), "/old/ingest/job1/audio.ogg"), "/old/ingest/job1/audio.ogg");
}

TEST(PathErrorTest, Text) {
  EXPECT_EQ(pathError("open", "/x/y", ENOENT).text(), "open /x/y: No such file or directory");
  // A described cause takes the place of the system's message, while the errno stays available to
  // callers.
  EXPECT_EQ(pathError("read", "/x", EFBIG, "too big").text(), "read /x: too big");
  Error wrapped = wrap(pathError("open", "/x", EACCES), "settings");
  // `as` finds the `PathError` beneath the added context, so callers can still test the errno of a
  // wrapped error.
  ASSERT_NE(as<PathError>(wrapped), nullptr);
  EXPECT_EQ(as<PathError>(wrapped)->errnum, EACCES);
}

}  // namespace
}  // namespace dovira::fs
