// A real Secret Service for the credential tests: a private session bus (dbus-daemon) and
// gnome-keyring in a temporary home, both started by the fixture and stopped after the test.
// libsecret and GLib keep one connection to the session bus per process, so each test binary
// starts one service only.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/credentials/credentials.h"

extern char** environ;

namespace dovira::credentials::keyringtest {

inline std::string findProgram(const std::string& name) {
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
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out) {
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
  // An unlocked login keyring, as on a desktop where the user has logged in; or no keyring at all,
  // so that storing asks the desktop's prompter to have one created. The prompter here leaves at
  // once without an answer, which the keyring daemon reports as a dismissed prompt, the same as a
  // user pressing Cancel.
  enum class Keyring { unlocked, noneWithPrompter };

  void start(Keyring kind) {
    std::string dbus = findProgram("dbus-daemon");
    std::string keyring = findProgram("gnome-keyring-daemon");
    if (dbus.empty() || keyring.empty()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";

    char tmpl[] = "/tmp/dovira-keyring-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    std::filesystem::create_directories(home_ + "/data");
    std::filesystem::create_directories(home_ + "/run");
    std::filesystem::permissions(home_ + "/run", std::filesystem::perms::owner_all);

    std::vector<std::string> busArgs = {dbus, "--session", "--nofork", "--print-address=1"};
    if (kind == Keyring::noneWithPrompter) {
      // A bus of its own whose only activatable service is the stand-in prompter.
      std::filesystem::create_directories(home_ + "/services");
      writeFile(home_ + "/prompter", "#!/bin/sh\nexit 1\n");
      std::filesystem::permissions(home_ + "/prompter", std::filesystem::perms::owner_all);
      writeFile(home_ + "/services/prompter.service",
                "[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=" + home_ + "/prompter\n");
      writeFile(home_ + "/bus.conf",
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                "<servicedir>" + home_ + "/services</servicedir>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
      busArgs = {dbus, "--config-file=" + home_ + "/bus.conf", "--nofork", "--print-address=1"};
    }

    int addr[2];
    ASSERT_EQ(pipe2(addr, O_CLOEXEC), 0);
    std::vector<std::string> env = {"HOME=" + home_, "XDG_DATA_HOME=" + home_ + "/data",
                                    "XDG_RUNTIME_DIR=" + home_ + "/run", "PATH=/usr/bin:/bin"};
    busPid_ = spawn(busArgs, env, -1, addr[1]);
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
    int status = 0;
    if (kind == Keyring::unlocked) {
      int pw[2];
      ASSERT_EQ(pipe2(pw, O_CLOEXEC), 0);
      pid_t k = spawn({keyring, "--unlock", "--components=secrets"}, env, pw[0], -1);
      close(pw[0]);
      const char password[] = "dovira-test";
      ASSERT_EQ(write(pw[1], password, sizeof password - 1), static_cast<ssize_t>(sizeof password - 1));
      close(pw[1]);
      if (k < 0 || waitpid(k, &status, 0) != k || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "gnome-keyring-daemon did not start";
      }
    } else {
      pid_t k = spawn({keyring, "--start", "--components=secrets"}, env, -1, -1);
      if (k < 0 || waitpid(k, &status, 0) != k || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "gnome-keyring-daemon did not start";
      }
    }

    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The process must outlive the private bus this fixture stops at the end.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) GTEST_SKIP() << "cannot reach the private bus";
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    ready_ = true;
  }

  static void writeFile(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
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


}  // namespace dovira::credentials::keyringtest
