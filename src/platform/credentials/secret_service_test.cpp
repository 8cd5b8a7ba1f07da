// The Secret Service store against a real service: a private session bus (dbus-daemon) and
// gnome-keyring with a throw-away login keyring in a temporary home, both started here.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/credentials/credentials.h"

extern char** environ;

namespace dovira::credentials {
namespace {

std::string findProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Starts `argv` with `env`, stdin from `in` (or /dev/null), stdout into `out` (or /dev/null),
// stderr to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dbus = findProgram("dbus-daemon");
    std::string keyring = findProgram("gnome-keyring-daemon");
    if (dbus.empty() || keyring.empty()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";

    char tmpl[] = "/tmp/dovira-keyring-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    std::filesystem::create_directories(home_ + "/data");
    std::filesystem::create_directories(home_ + "/run");
    std::filesystem::permissions(home_ + "/run", std::filesystem::perms::owner_all);

    int addr[2];
    ASSERT_EQ(pipe2(addr, O_CLOEXEC), 0);
    std::vector<std::string> env = {"HOME=" + home_, "XDG_DATA_HOME=" + home_ + "/data",
                                    "XDG_RUNTIME_DIR=" + home_ + "/run", "PATH=/usr/bin:/bin"};
    busPid_ = spawn({dbus, "--session", "--nofork", "--print-address=1"}, env, -1, addr[1]);
    close(addr[1]);
    if (busPid_ < 0) {
      close(addr[0]);
      GTEST_SKIP() << "dbus-daemon did not start";
    }
    std::string address;
    char c;
    while (read(addr[0], &c, 1) == 1 && c != '\n') address += c;
    close(addr[0]);
    if (address.empty()) GTEST_SKIP() << "dbus-daemon printed no address";

    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    int pw[2];
    ASSERT_EQ(pipe2(pw, O_CLOEXEC), 0);
    pid_t k = spawn({keyring, "--unlock", "--components=secrets"}, env, pw[0], -1);
    close(pw[0]);
    const char password[] = "dovira-test";
    ASSERT_EQ(write(pw[1], password, sizeof password - 1), static_cast<ssize_t>(sizeof password - 1));
    close(pw[1]);
    int status = 0;
    if (k < 0 || waitpid(k, &status, 0) != k || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      GTEST_SKIP() << "gnome-keyring-daemon did not start";
    }

    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The process must outlive the private bus this fixture stops at the end.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) GTEST_SKIP() << "cannot reach the private bus";
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    ready_ = true;
  }

  void TearDown() override {
    // gnome-keyring leaves once its bus is gone.
    if (busPid_ > 0) {
      kill(busPid_, SIGTERM);
      waitpid(busPid_, nullptr, 0);
    }
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
    }
  }

  std::string home_;
  pid_t busPid_ = -1;
  bool ready_ = false;
};

TEST_F(SecretServiceTest, SetGetReplaceDelete) {
  ASSERT_TRUE(ready_);
  auto store = NewSecretServiceStore();
  const std::string name = "ai.anthropic";
  EXPECT_TRUE(is(store->Get(name).error(), ErrNotFound));
  EXPECT_TRUE(is(store->Delete(name), ErrNotFound));

  std::string binary("k\0\xff\x01-", 5);
  ASSERT_FALSE(store->Set(name, binary));
  auto got = store->Get(name);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->view(), binary);

  std::string big(kMaxValueBytes, 'z');
  ASSERT_FALSE(store->Set(name, big));
  EXPECT_EQ(store->Get(name)->view(), big);

  // Another application id is another namespace of names.
  auto other = NewSecretServiceStore("org.dovira.Other");
  EXPECT_TRUE(is(other->Get(name).error(), ErrNotFound));

  ASSERT_FALSE(store->Set("translation.p.x.api-key", "second"));
  ASSERT_FALSE(store->Delete(name));
  EXPECT_TRUE(is(store->Get(name).error(), ErrNotFound));
  EXPECT_EQ(store->Get("translation.p.x.api-key")->view(), "second");
}

}  // namespace
}  // namespace dovira::credentials
