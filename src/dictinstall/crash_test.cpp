// A child process imports a CSV, a StarDict set and two releases of a pack, then uninstalls the
// CSV dictionary; it is killed at chosen mutating operations (files and store writes) and at
// random moments. Every following start must open and leave a consistent area.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "dictinstall/manager_testutil.h"

// POSIX leaves this declaration to the program; passing it on gives the child the environment of
// the test.
extern char** environ;

namespace dovira::dictinstall {
namespace {

using testing::Area;
namespace sfs = std::filesystem;
const Context bg = Context::background();

// The helper is looked up beside the running test binary, so the working directory does not
// matter. Reading /proc/self/exe ties this to Linux.
std::string childPath() { return (sfs::read_symlink("/proc/self/exe").parent_path() / "dictinstall_crash_child").string(); }

// The file names must match those the child imports from DATA_DIR/in. Both packs carry the same
// package name with versions 1.0.0 and 1.1.0, so the second import is a new release of the first
// and not another dictionary.
void makeInputs(Area& a) {
  a.input("words.csv", testing::kCSV);
  auto sd = testing::starSet();
  a.input("Book.ifo", sd.ifo);
  a.input("Book.idx", sd.idx);
  a.input("Book.dict", sd.dict);
  a.input("Book.syn", sd.syn);
  ASSERT_FALSE(testing::makePack(a.dir + "/in", "pack", "org.example.words", "1.0.0", 1).empty());
  ASSERT_FALSE(testing::makePack(a.dir + "/in", "pack2", "org.example.words", "1.1.0", 2).empty());
}

// A pid of -1 means that the child was not started; callers check it before they wait or kill.
struct Child {
  pid_t pid = -1;
  std::string out;
};

// Descriptor 1 goes to outFile, where fullRun reads the operation count, while stderr stays shared
// with the test. The strings behind argv are locals, which is enough because they are needed only
// until posix_spawn returns.
Child spawn(const std::string& dir, long stopAt, const std::string& outFile) {
  Child c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string path = childPath();
  const std::string n = std::to_string(stopAt);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(dir.c_str()), const_cast<char*>(n.c_str()),
                  nullptr};
  if (posix_spawn(&c.pid, path.c_str(), &fa, nullptr, argv, environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

// Returns the raw status, to be read with the WIF macros. A wait interrupted by a signal is
// repeated.
int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// What two starts in a row must leave alike: store rows and the paths below data-packages. File
// contents are not compared.
struct Snapshot {
  std::vector<store::DictionaryRegistration> regs;
  std::vector<store::DictionaryInstall> installs;
  std::vector<std::tuple<std::string, std::string, bool>> jobs;  // id, state, cleanup (no reconcile)
  std::vector<std::string> tree;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(Area& a) {
  Snapshot s;
  s.regs = *store::Dictionaries(bg, *a.db);
  s.installs = *store::DictionaryInstalls(bg, *a.db);
  auto jobs = store::DictionaryJobs(bg, *a.db);
  for (const auto& j : *jobs) {
    // Finished jobs without clean-up are pruned by each start; the others must stay as they are.
    if (j.Kind != "reconcile" && j.CleanupRequired) s.jobs.emplace_back(j.ID, j.State, j.CleanupRequired);
  }
  for (const auto& e : sfs::recursive_directory_iterator(a.dir + "/data-packages")) {
    s.tree.push_back(sfs::relative(e.path(), a.dir).string());
  }
  // Directory iteration has no fixed order, so the paths are sorted to make two snapshots
  // comparable.
  std::sort(s.tree.begin(), s.tree.end());
  return s;
}

// The invariants every start after a crash must keep.
void checkStart(Area& a, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(a.open());
  auto jobs = *store::DictionaryJobs(bg, *a.db);
  std::set<std::string> needsCleanup;
  // A job cut off by the kill must have reached a final state by the time open returns. The IDs of
  // jobs that still need clean-up excuse leftover directories in the checks below.
  for (const auto& j : jobs) {
    EXPECT_NE(j.State, "queued");
    EXPECT_NE(j.State, "running");
    if (j.CleanupRequired) needsCleanup.insert(j.ID);
  }
  for (const auto& e : sfs::directory_iterator(a.area("staging"))) {
    // Only the directory made just before its marker may stay, with its job marked.
    const std::string id = e.path().filename();
    EXPECT_TRUE(sfs::is_empty(e.path())) << id;
    EXPECT_FALSE(sfs::exists(a.area("owners/staging-" + id))) << id;
    EXPECT_TRUE(needsCleanup.count(id)) << id;
  }
  auto list = *a.mgr->List(bg);
  std::set<std::string> active;
  for (const auto& i : list) {
    // A registration without an active install has no directory or manifest to check.
    if (!i.Registration.Active) continue;
    active.insert(i.Registration.Active->ID);
    EXPECT_EQ(i.Registration.Active->Availability, "available");
    EXPECT_TRUE(i.Manifest) << i.Registration.Active->ID;
  }
  // A directory here must bear the ID of an active install or of a job marked for clean-up;
  // otherwise nothing would account for it.
  for (const auto& e : sfs::directory_iterator(a.area("installed"))) {
    const std::string id = e.path().filename();
    EXPECT_TRUE(active.count(id) || needsCleanup.count(id)) << "stray install " << id;
  }
  const Snapshot first = snapshot(a);
  // Recovery must be complete after one start: a second one over the same area may not change
  // registrations, installs, marked jobs or paths.
  ASSERT_FALSE(a.open());
  const Snapshot second = snapshot(a);
  EXPECT_EQ(second.regs, first.regs) << "a second start changed something";
  EXPECT_EQ(second.installs, first.installs);
  EXPECT_EQ(second.jobs, first.jobs);
  EXPECT_EQ(second.tree, first.tree);
  auto again = *store::DictionaryJobs(bg, *a.db);
  const auto reconciles = std::count_if(again.begin(), again.end(), [](const auto& j) { return j.Kind == "reconcile"; });
  EXPECT_LE(reconciles, 1);
  // With registrations or marked jobs present, exactly one reconcile job must remain. After a kill
  // before the first import there may be none, so only the upper bound holds there.
  if (!first.regs.empty() || !first.jobs.empty()) EXPECT_EQ(reconciles, 1);
  a.mgr.reset();
}

// STOP_AT 0 never matches, because the child's counter is already 1 at its first operation. The
// child therefore runs to its end and prints the count, which becomes the range of stop points.
long fullRun(Area& a) {
  const std::string out = a.dir + "/child.out";
  Child c = spawn(a.dir, 0, out);
  EXPECT_GT(c.pid, 0);
  const int st = waitChild(c.pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << testing::readFile(out);
  return std::strtol(testing::readFile(out).c_str(), nullptr, 10);
}

TEST(DictCrash, EveryStopPointRecovers) {
  long total = 0;
  {
    Area a;
    makeInputs(a);
    total = fullRun(a);
    // Guards against a hook that is hardly ever reached, which would leave the loop below with
    // almost nothing to test.
    ASSERT_GT(total, 50);
    a.reopenStore();
    checkStart(a, "no crash");
    // The CSV dictionary was uninstalled and both pack releases share one registration, which
    // leaves the StarDict set and the pack.
    EXPECT_EQ(store::Dictionaries(bg, *a.db)->size(), 2u);
  }
  // Every stop point would take minutes; a stride with a varying phase still reaches each kind of
  // operation of every stage (DOVIRA_CRASH_ALL=1 runs them all).
  const bool all = std::getenv("DOVIRA_CRASH_ALL") != nullptr;
  const long stride = all ? 1 : std::max(1L, total / 25);
  // With total = 300 the stride is 12 and n runs 1, 14, 28, 41: each step adds n % 3, so the stops
  // do not keep falling on the same place of a repeating pattern.
  for (long n = 1; n <= total; n += stride + (all ? 0 : (n % 3))) {
    Area a;
    makeInputs(a);
    Child c = spawn(a.dir, n, a.dir + "/child.out");
    ASSERT_GT(c.pid, 0);
    const int st = waitChild(c.pid);
    // A normal exit would mean that this run made fewer than n operations, so the count taken from
    // the full run would not hold.
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "stop " << n << " of " << total;
    a.reopenStore();
    checkStart(a, "stopped at operation " + std::to_string(n));
    // A failed ASSERT in checkStart returns only from that function, so the loop has to stop
    // itself.
    if (HasFatalFailure()) return;
  }
}

TEST(DictCrash, KilledAtRandomMoments) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 6; ++i) {
    Area a;
    makeInputs(a);
    Child c = spawn(a.dir, 0, a.dir + "/child.out");
    ASSERT_GT(c.pid, 0);
    // The child may finish before the delay of 5 to 400 ms is over. It then stays unreaped until
    // waitChild, so its pid cannot be reused and the signal has no effect; the status is ignored
    // for that reason.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(rng)));
    ::kill(c.pid, SIGKILL);
    (void)waitChild(c.pid);
    a.reopenStore();
    checkStart(a, "kill " + std::to_string(i));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace dovira::dictinstall
