// The command line as an outside agent meets it: the built program, run as a child process with
// its own environment, on a database the application's store made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/datadir/datadir.h"
#include "store/records_testutil.h"

#ifndef DOVIRA_BINARY
#error "DOVIRA_BINARY names the built program"
#endif

namespace dovira::skillexport {
namespace {

// Starts the built program in a child process, collects its exit code and both output streams, and
// checks three of its commands against a database filled through the store fixture. The fixture
// gives the test a home folder and a minimal environment without a data directory. The test writes
// its rows, closes the store and keeps the file's bytes before the first child starts, then
// compares the bytes again at the end to show that no command changed the file.
struct Child {
  int code = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated. End of file comes only when no write end is left
    // open, so the caller must close its own copies before draining.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

// Runs the program with exactly `env` as its environment.
Child run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argStore{DOVIRA_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  // These pointers refer into argStore and envStore, so both must be completely filled first and
  // stay alive until execve. The null pointer at the end of each list is what execve requires.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  for (auto& e : envStore) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  int out[2], err[2];
  // The close-on-exec flag shuts the original descriptors at execve, while the copies made by dup2
  // do not carry it and stay open as the child's streams.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Child c;
  // Standard error is small (one line at most), so reading the two pipes in turn cannot block.
  c.out = drain(out[0]);
  c.err = drain(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as 128 plus its number, so signal 9 gives 137. A failed execve
  // shows up as 127.
  c.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return c;
}

std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CommandLineProcess : public store::testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    home = std::filesystem::path(dir.path()) / "home";
    std::filesystem::create_directories(home);
    base = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
  }
  std::filesystem::path home;
  std::map<std::string, std::string> base;
};

TEST_F(CommandLineProcess, VersionPathsAndExportLeaveTheDatabaseAsItWas) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  put(store::testing::makeSource("src"));
  put({store::testing::makeSegment("seg", "src", 0, "The ship sails into the harbour.")});
  // The mistake is needed as much as the attempt, because the page statement skips attempts that
  // have none.
  put(store::testing::makeAttempt("att", "seg", now - 1000), {{"m1", "att", "spelling", 1, "ship", "shp"}});
  // The store is closed before the bytes are taken, so this process no longer holds the database
  // open while the children use it.
  ASSERT_FALSE(db->Close());
  db.reset();
  const std::filesystem::path database = dir / "dovira.db";
  const std::string before = fileBytes(database);
  ASSERT_FALSE(before.empty());

  Child version = run({"version"}, base);
  EXPECT_EQ(version.code, 0) << version.err;
  auto v = json::read(version.out);
  ASSERT_TRUE(v) << version.out;
  EXPECT_EQ((*v)["schemaVersion"], 1);

  // With DOVIRA_DATA_DIR set, the export names the folder the application itself would open.
  auto env = base;
  env["DOVIRA_DATA_DIR"] = dir.path();
  auto appDir = platform::DataDirectory([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  ASSERT_TRUE(appDir);
  Child paths = run({"paths", "--json"}, env);
  EXPECT_EQ(paths.code, 0) << paths.err;
  auto p = json::read(paths.out);
  ASSERT_TRUE(p) << paths.out;
  // The program's root is compared in canonical form, with symbolic links resolved, so a linked
  // temporary folder does not fail the test.
  EXPECT_EQ((*p)["root"], std::filesystem::canonical(*appDir).string());
  EXPECT_EQ((*p)["source"], "environment");
  EXPECT_EQ((*p)["databaseExists"], true);

  // Without it, both follow the same default under HOME.
  Child fallback = run({"paths", "--json"}, base);
  auto f = json::read(fallback.out);
  ASSERT_TRUE(f) << fallback.out << fallback.err;
  EXPECT_EQ((*f)["root"], home.string() + "/.local/share/Dovira");
  EXPECT_EQ((*f)["source"], "default");

  Child exported = run({"export", "mistakes", "--json"}, env);
  EXPECT_EQ(exported.code, 0) << exported.err;
  ASSERT_FALSE(exported.out.empty());
  // The first line feed must also be the last byte: in an output of 900 bytes it has to be found
  // at 899.
  EXPECT_EQ(exported.out.find('\n'), exported.out.size() - 1) << "one line: " << exported.out;
  EXPECT_NE(exported.out.find("shp"), std::string::npos) << exported.out;

  EXPECT_EQ(fileBytes(database), before) << "the database is read, never written";
}

}  // namespace
}  // namespace dovira::skillexport
