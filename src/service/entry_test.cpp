#include "service/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "apperr/apperr.h"
#include "locales/locales.h"
#include "service/errors.h"
#include "service/runtime_testutil.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;

TEST(EntryTest, OnlyTheSixExportWordsDivert) {
  for (const char* w : {"help", "--help", "paths", "export", "version", "--version"}) {
    EXPECT_TRUE(isExportWord(w)) << w;
  }
  for (const char* w : {"", "Export", "HELP", "-h", "-v", "--paths", "export ", "versions", "run"}) {
    EXPECT_FALSE(isExportWord(w)) << w;
  }
}

// Runs `body` in a child process and gives its exit code.
int exitCodeOf(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EntryTest, TheExportEndsWithItsOwnCodeOrNineWhenTheTimerFiresFirst) {
  std::vector<std::string> seen;
  int code = runExportUnderTimer(
      [&](const std::vector<std::string>& args) {
        seen = args;
        return 3;
      },
      {"export", "--limit", "5"}, std::chrono::seconds(60));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"export", "--limit", "5"}));

  EXPECT_EQ(exitCodeOf([] {
              return runExportUnderTimer(
                  [](const std::vector<std::string>&) {
                    for (;;) pause();
                    return 0;
                  },
                  {"export"}, std::chrono::milliseconds(20));
            }),
            9);
}

// The dialog speaks to the user: the message alone, never an internal code such as "store.io:".
TEST(EntryTest, AFailedStartShowsTheMessageWithoutItsCode) {
  std::string base = freshDir("entry-text");
  auto first = lockDataDirectory(base + "/Dovira");
  ASSERT_TRUE(first) << first.error().text();
  auto second = lockDataDirectory(base + "/Dovira");
  ASSERT_FALSE(second);
  Error coded = publicError("store.migrate");
  struct {
    Error err;
    std::string want;
  } cases[] = {
      {coded, locales::Message("errorStoreMigrate")},
      {wrap(coded, "opening"), locales::Message("errorStoreMigrate")},
      {newError("disk on fire"), locales::Message("errorStoreIo")},
      {second.error(), locales::Message("startAlreadyRunning")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startupErrorText(c.err), c.want);
    EXPECT_EQ(startupErrorText(c.err).find("store."), std::string::npos);
  }
  // What is printed reads as the dialog does, the code after it for logs and scripts.
  struct {
    Error err;
    std::string want;
  } printed[] = {
      {coded, locales::Message("errorStoreMigrate") + " (store.migrate)"},
      {wrap(coded, "opening"), locales::Message("errorStoreMigrate") + " (store.migrate)"},
      {newError("disk on fire"), locales::Message("errorStoreIo") + " (store.io)"},
      {second.error(), locales::Message("startAlreadyRunning") + " (store.io)"},
  };
  for (const auto& c : printed) EXPECT_EQ(startupCodedText(c.err), c.want);
}

TEST(EntryTest, ASecondInstanceIsRefusedUntilTheFirstLetsGo) {
  std::string base = freshDir("entry-lock");
  std::string dir = base + "/a/Dovira";
  auto first = lockDataDirectory(dir);
  ASSERT_TRUE(first) << first.error().text();
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = lockDataDirectory(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(apperr::Parse(second.error()).Code, "store.io");
  EXPECT_EQ(apperr::Parse(second.error()).Message, locales::Message("startAlreadyRunning"));

  // A page has no window to close: its refusal says where the running Dovira is used.
  auto fromPage = lockDataDirectory(dir, Instance::Page);
  ASSERT_FALSE(fromPage);
  EXPECT_EQ(apperr::Parse(fromPage.error()).Code, "store.io");
  EXPECT_EQ(apperr::Parse(fromPage.error()).Message, locales::Message("startAlreadyRunningPage"));
  EXPECT_EQ(apperr::Parse(fromPage.error()).Message.find("window first"), std::string::npos);

  first->reset();
  EXPECT_TRUE(lockDataDirectory(dir));
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

// The message for a folder Dovira cannot write names that folder, whatever stands in the way.
std::string folderMessage(const std::string& dir) {
  const locales::Arg folder{"folder", dir};
  return locales::Message("startDataFolderNotWritable", {&folder, 1});
}

TEST(EntryTest, AFolderThatCannotBeWrittenIsNamed) {
  std::string base = freshDir("entry-unwritable");
  std::ofstream(base + "/a-file") << "x";
  // Below a file: the folder cannot even be made.
  const std::string below = base + "/a-file/Dovira";
  auto made = lockDataDirectory(below);
  ASSERT_FALSE(made);
  EXPECT_EQ(apperr::Parse(made.error()).Code, "store.io");
  EXPECT_EQ(apperr::Parse(made.error()).Message, folderMessage(below));
  EXPECT_NE(folderMessage(below).find(below), std::string::npos);

  // A folder that exists and can be read but not written. The superuser writes anywhere, so a
  // test run as root asks as an ordinary user would, in a child process.
  char tmpl[] = "/tmp/dovira-entry-ro-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string readOnly = tmpl;
  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod(readOnly.c_str(), root ? 0755 : 0500), 0);
  const int verdict = exitCodeOf([&] {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
    auto taken = lockDataDirectory(readOnly);
    if (taken) return 3;
    auto parsed = apperr::Parse(taken.error());
    return parsed.Code == "store.io" && parsed.Message == folderMessage(readOnly) ? 0 : 4;
  });
  EXPECT_EQ(verdict, 0);
  // One that cannot even be opened, as a run with sudo leaves it: root's, mode 0700.
  ASSERT_EQ(chmod(readOnly.c_str(), root ? 0700 : 0), 0);
  const int closed = exitCodeOf([&] {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
    auto taken = lockDataDirectory(readOnly);
    if (taken) return 3;
    auto parsed = apperr::Parse(taken.error());
    return parsed.Code == "store.io" && parsed.Message == folderMessage(readOnly) ? 0 : 4;
  });
  EXPECT_EQ(closed, 0);
  chmod(readOnly.c_str(), 0700);
  rmdir(readOnly.c_str());
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

}  // namespace
}  // namespace dovira::service
