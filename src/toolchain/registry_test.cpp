/*
 * Exercises opening, using and closing a registry on real folders in a scratch area. One test
 * follows a registry from creation through a run to calls after closing, the other covers paths
 * that must be refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/process/process.h"
#include "toolchain/test_util.h"
#include "toolchain/toolchain.h"

namespace dovira::toolchain {
namespace {

using testing::Scratch;

TEST(ProcessRegistryTest, OpensAPrivateFolderAndWritesNothing) {
  Scratch scratch;
  std::string dir = scratch.file("data/tool-processes");
  auto opened = OpenProcessRegistry(dir);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_TRUE(opened->Registry);
  EXPECT_TRUE(opened->Records.empty());
  EXPECT_FALSE(opened->PreserveWork);
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Runs through a runner bound to it leave the folder empty.
  std::string prog = scratch.script("prog", "echo hi");
  Request req;
  req.Path = prog;
  Result r = Runner(opened->Registry).Run(Context::background(), req);
  EXPECT_EQ(r.Kind, kind::Exited);
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // An Error converts to true when it holds a failure, so EXPECT_FALSE expects success in these
  // four calls.
  EXPECT_FALSE(opened->Registry->forget(""));
  EXPECT_FALSE(opened->Registry->Close());
  EXPECT_FALSE(opened->Registry->Close());
  EXPECT_FALSE(opened->Registry->forget("anything"));

  // Opening again finds the folder as it is.
  EXPECT_TRUE(OpenProcessRegistry(dir).ok());
}

TEST(ProcessRegistryTest, RefusesLinksFilesAndRelativePaths) {
  Scratch scratch;
  std::filesystem::create_directories(scratch.file("real"));
  std::filesystem::create_symlink(scratch.file("real"), scratch.file("link"));
  // The link's target is a real folder, so the link itself is the reason for the refusal.
  auto link = OpenProcessRegistry(scratch.file("link"));
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(is(link.error(), platform::ErrInvalidArgument)) << link.error().text();

  std::ofstream(scratch.file("file")) << "x";
  EXPECT_FALSE(OpenProcessRegistry(scratch.file("file")).ok());

  // Refused on its first character, before creation, so no folder appears in the working
  // directory.
  auto relative = OpenProcessRegistry("tool-processes");
  ASSERT_FALSE(relative.ok());
  EXPECT_TRUE(is(relative.error(), platform::ErrInvalidArgument));
}

}  // namespace
}  // namespace dovira::toolchain
