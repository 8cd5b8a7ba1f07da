/*
 * Checks which background values are accepted, how they are stored and applied, and what is read
 * back from a missing or damaged file. The file tests each work in a fresh folder, with a small
 * window class that records what it was given and can refuse it. The last test calls one object
 * from several threads, since its write lock is shared by all callers.
 */
#include "service/appearance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "service/runtime_testutil.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;

TEST(AppearanceTest, TheColourPattern) {
  const std::pair<const char*, bool> cases[] = {
      {"#e7dfcf", true},
      {"light-dark(#e7dfcf, #0f1630)", true},
      {"#E7DFCF", false},
      {"#e7dfc", false},
      {"#e7dfcf0", false},
      {"e7dfcf", false},
      {"#e7dfcg", false},
      {"light-dark(#e7dfcf,#0f1630)", false},
      {"light-dark(#e7dfcf,  #0f1630)", false},
      {"light-dark(#e7dfcf, #0f1630) ", false},
      {"#e7dfcf\n", false},
      {"light-dark(#e7dfcf)", false},
      {"", false},
  };
  // The value is printed on failure, because the table rows have no names of their own.
  for (auto [v, ok] : cases) EXPECT_EQ(validBackground(v), ok) << v;
}

class Window final : public platform::CallingWindow {
 public:
  // Records the colour even when it refuses, so `applied` shows that the window was asked, not
  // that it agreed.
  Error setBackground(std::string_view colour) override {
    applied = colour;
    return refuse ? newError("refused") : Error();
  }
  std::string applied;
  bool refuse = false;
};

class AppearanceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = freshDir("appearance"); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string file() const { return dir + "/window-background"; }
  std::string dir;
};

TEST_F(AppearanceFileTest, StoresAcceptedValuesAndAppliesThemToTheCallingWindow) {
  Appearance a(file());
  EXPECT_EQ(a.saved(), kDefaultBackground);

  // The default with no file: nothing to write.
  ASSERT_FALSE(a.SetBackground({}, std::string(kDefaultBackground)));
  // `saved` already answers with the default when there is no file, so the value counts as
  // unchanged and the write is skipped.
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto window = std::make_shared<Window>();
  platform::CallContext ctx{window};
  ASSERT_FALSE(a.SetBackground(ctx, "#112233"));
  EXPECT_EQ(window->applied, "#112233");
  EXPECT_EQ(a.saved(), "#112233");
  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mode given when the file is created is reduced by the process umask; the usual 022 leaves
  // 0644 as it is.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));

  // Without a calling window the value is still stored.
  ASSERT_FALSE(a.SetBackground({}, "light-dark(#ffffff, #000000)"));
  EXPECT_EQ(a.saved(), "light-dark(#ffffff, #000000)");

  // Refused by the pattern or by the window: nothing stored.
  EXPECT_EQ(codeOf(a.SetBackground(ctx, "#FFFFFF")), "invalid.argument");
  window->refuse = true;
  // The value has a valid form, so here the error can come from the window alone.
  EXPECT_EQ(codeOf(a.SetBackground(ctx, "#abcdef")), "invalid.argument");
  EXPECT_EQ(a.saved(), "light-dark(#ffffff, #000000)");
}

TEST_F(AppearanceFileTest, AnythingButOneAcceptedValueReadsAsTheDefault) {
  Appearance a(file());
  // Even one trailing newline makes the content something else than an accepted value.
  for (const char* content : {"#112233\n", "#112233#112233", "", "garbage"}) {
    std::ofstream(file(), std::ios::trunc) << content;
    EXPECT_EQ(a.saved(), kDefaultBackground) << content;
  }
  // Far more than the reader takes in, so this covers the path where reading stops before the end
  // of the file.
  std::ofstream(file(), std::ios::trunc) << std::string(100000, '#');
  EXPECT_EQ(a.saved(), kDefaultBackground);
}

TEST_F(AppearanceFileTest, AWriteFailureIsStoreIoAndKeepsTheOldFile) {
  Appearance a(file());
  ASSERT_FALSE(a.SetBackground({}, "#010101"));
  // A folder where the temporary file goes: the write fails.
  std::filesystem::create_directory(file() + ".tmp");
  // A folder cannot be opened for writing, so the call fails before the rename and the real file
  // keeps its content.
  EXPECT_EQ(codeOf(a.SetBackground({}, "#020202")), "store.io");
  EXPECT_EQ(a.saved(), "#010101");
}

TEST_F(AppearanceFileTest, CallsAtOnceEachWriteWholeAndNoneFails) {
  Appearance a(file());
  const std::vector<std::string> colours = {"#111111", "#222222", "light-dark(#333333, #444444)", "#555555"};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (size_t t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The offset by thread number makes neighbouring threads ask for different colours at the
        // same step, so most calls have something to write. Together they make 8 * 200 = 1,600
        // calls.
        if (a.SetBackground({}, colours[(t + i) % colours.size()])) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  std::string kept;
  // With a zero byte as the delimiter the whole file is read, line breaks included, so extra
  // content would show in the comparison.
  std::getline(std::ifstream(file()), kept, '\0');
  EXPECT_NE(std::find(colours.begin(), colours.end(), kept), colours.end()) << kept;
}

}  // namespace
}  // namespace dovira::service
