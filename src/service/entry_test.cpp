#include "service/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // What is printed keeps the code, for logs and scripts.
  EXPECT_EQ(startupCodedText(coded), "store.migrate: " + locales::Message("errorStoreMigrate"));
  EXPECT_EQ(startupCodedText(newError("disk on fire")), publicError("store.io").text());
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

  first->reset();
  EXPECT_TRUE(lockDataDirectory(dir));
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

}  // namespace
}  // namespace dovira::service
