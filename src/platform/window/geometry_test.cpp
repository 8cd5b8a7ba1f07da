/*
 * Checks saving and loading against real files in a folder made anew for each test: values come
 * back under their own key, the file has its mode and no temporary file stays behind, and damaged
 * or unreasonable state loads as nothing.
 */
#include "platform/window/geometry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace dovira::platform {
namespace {

class GeometryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::path(base ? base : "/tmp") / ("geometry-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(dir_ / kWindowStateFile) << text; }
  std::filesystem::path dir_;
};

TEST_F(GeometryTest, SavesPerKeyAndReadsBack) {
  EXPECT_FALSE(loadGeometry(dir_, "main", 480, 360));
  // An Error counts as true when something failed, so ASSERT_FALSE here means the save worked.
  ASSERT_FALSE(saveGeometry(dir_, "main", {10, 20, 1000, 700, true}));
  ASSERT_FALSE(saveGeometry(dir_, "other", {1, 2, 500, 400, false}));
  // Read after "other" was saved, so this also shows that the second save kept the first entry.
  auto g = loadGeometry(dir_, "main", 480, 360);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, 10);
  EXPECT_EQ(g->y, 20);
  EXPECT_EQ(g->width, 1000);
  EXPECT_EQ(g->height, 700);
  EXPECT_TRUE(g->maximized);
  EXPECT_TRUE(loadGeometry(dir_, "other", 480, 360));
  struct stat st{};
  ASSERT_EQ(stat((dir_ / kWindowStateFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string(kWindowStateFile) + ".tmp")));
}

TEST_F(GeometryTest, IgnoresDamagedOrUnreasonableState) {
  const char* cases[] = {
      "not json",
      R"({"main":[]})",
      R"({"main":{"x":0,"y":0,"width":100,"height":700}})",      // below the minimum
      R"({"main":{"x":0,"y":0,"width":1000,"height":9999999}})",  // absurd
      R"({"main":{"x":0,"y":0,"width":"1000","height":700}})",
      R"({"main":{"x":0,"width":1000,"height":700}})",
  };
  for (const char* c : cases) {
    // Opening the stream truncates the file, so nothing of the previous case remains.
    write(c);
    EXPECT_FALSE(loadGeometry(dir_, "main", 480, 360)) << c;
  }
  write("not json");
  ASSERT_FALSE(saveGeometry(dir_, "main", {0, 0, 960, 640, false}));  // a damaged file is replaced
  EXPECT_TRUE(loadGeometry(dir_, "main", 480, 360));
}

}  // namespace
}  // namespace dovira::platform
