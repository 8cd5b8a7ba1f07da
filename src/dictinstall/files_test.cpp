/*
 * Runs the file primitives against in-memory streams and real folders under /tmp. The name, id and
 * error-mapping checks call pure functions and compare results; the copy checks feed one string
 * through copyBounded with different limits and contexts. The lock tests give openLock a fresh
 * folder and look at which error comes back, with a forked child standing in for another process.
 * They depend on order: a lock lasts as long as the returned descriptor lives, so the variable
 * holding it decides when the next attempt may succeed.
 */
#include "dictinstall/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto.h"
#include "datapack/datapack.h"

namespace dovira::dictinstall {
namespace {

// A fresh folder for one scope, deleted with its contents at the end, so no lock file is carried
// from one block to the next.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/dv-dictinstall-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    auto d = fs::Dir::open("/tmp");
    // removeAll takes a name relative to the opened "/tmp", so the five characters of "/tmp/" are
    // cut off first.
    if (d) (void)d->removeAll(path.substr(5));
  }
  std::string path;
};

TEST(DictInstallFiles, DisplayName) {
  const std::string twoByte = "é";  // 2 bytes
  std::string long300;
  for (int i = 0; i < 300; ++i) long300 += twoByte;
  // Some literals are split after a hex escape because the next letter is itself a hex digit:
  // "\xAE" followed by "f" would otherwise be read as one longer escape.
  struct Case {
    const char* name;
    std::string path, want;
  } cases[] = {
      {"unix path", "/home/u/Words.csv", "Words.csv"},
      {"windows path with drive", "C:\\Users\\u\\dict.mdx", "dict.mdx"},
      {"drive only prefix", "C:dict.ifo", "dict.ifo"},
      {"U+202E dropped", "/x/evil\xE2\x80\xAE" "fdp.csv", "evilfdp.csv"},
      {"zero width space dropped", "/x/a\xE2\x80\x8B" "b", "ab"},
      {"only control characters", std::string("/x/\x01\x02\x7F", 6), "selected file"},
      {"ends with a separator", "/x/", "selected file"},
      {"invalid bytes become U+FFFD", "/x/a\xFF\xC3", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"300 two-byte characters cut to 256", "/x/" + long300, long300.substr(0, 512)},
  };
  for (const Case& c : cases) EXPECT_EQ(displayName(c.path), c.want) << c.name;
  // A cut never splits a character: 511 ASCII bytes then a 2-byte one keeps 511.
  EXPECT_EQ(displayName(std::string(511, 'a') + twoByte), std::string(511, 'a'));
}

TEST(DictInstallFiles, IdsAndErrorMapping) {
  auto id = randomID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The line feed keeps the two parts apart: "pub" with "pkg" and "pubp" with "kg" give different
  // digests.
  EXPECT_EQ(dictionaryID("pub", "pkg"), sha256Hex("pub\npkg"));
  EXPECT_TRUE(validAreaID(std::string(128, 'a')));
  EXPECT_FALSE(validAreaID(std::string(129, 'a')));
  EXPECT_FALSE(validAreaID("a.b"));
  EXPECT_FALSE(validAreaID(""));

  EXPECT_FALSE(mapError(Error{}));
  // Either form passes: the wrapped error kept whole, or any error that still carries the code
  // "dict.checksum".
  EXPECT_TRUE(mapError(wrap(datapack::ErrChecksum, "reading")) == wrap(datapack::ErrChecksum, "reading") ||
              datapack::hasCode(mapError(wrap(datapack::ErrChecksum, "x")), "dict.checksum"));
  EXPECT_TRUE(mapError(wrap(ErrCanceled, "x")) == datapack::ErrCancelled);
  EXPECT_TRUE(mapError(ErrDeadlineExceeded) == datapack::ErrTimedOut);
  EXPECT_TRUE(mapError(newError("disk on fire")) == datapack::ErrIO);
}

TEST(DictInstallFiles, CopyBoundedAtTheLimit) {
  // Two full pieces and a bit, so the failing piece is not the first.
  const std::string data(2 * 65536 + 10, 'x');
  const int64_t n = static_cast<int64_t>(data.size());
  {
    io::StringReader src(data);
    io::StringWriter dst;
    CopyResult r = copyBounded(Context::background(), dst, src, n);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.copied, n);
    EXPECT_EQ(r.sha256, sha256Hex(data));
    EXPECT_EQ(dst.data(), data);
  }
  {
    io::StringReader src(data);
    io::StringWriter dst;
    // The limit is 131,081. Two pieces bring the count to 131,072; the last 10 bytes would make
    // 131,082, so that piece is refused whole.
    CopyResult r = copyBounded(Context::background(), dst, src, n - 1);
    EXPECT_TRUE(r.err == datapack::ErrLimit);
    EXPECT_EQ(r.copied, 2 * 65536);  // the pieces before the one that crossed the limit
  }
  {
    auto ctx = Context::background().withCancel();
    ctx.cancel();
    io::StringReader src(data);
    io::StringWriter dst;
    CopyResult r = copyBounded(ctx, dst, src, n);
    // copyBounded hands back the plain cancellation error; turning it into "dict.cancelled" is
    // mapError's work.
    EXPECT_TRUE(r.err == ErrCanceled);
    EXPECT_EQ(r.copied, 0);
  }
}

TEST(DictInstallFiles, LockIsExclusivePerOpenFileAndAcrossProcesses) {
  TempDir tmp;
  auto area = fs::Dir::open(tmp.path);
  ASSERT_TRUE(area);
  auto first = openLock(*area);
  ASSERT_TRUE(first) << first.error().text();
  struct stat st {};
  ASSERT_EQ(::fstat(first->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second manager in this process.
  auto second = openLock(*area);
  // Each openLock opens the file anew, and flock ties the lock to that open file, so the two
  // conflict within one process.
  EXPECT_TRUE(!second && second.error() == datapack::ErrBusy);

  // One in a child process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, 0 meaning busy. It leaves by _exit so that
  // TempDir's destructor does not delete the parent's folder.
  if (pid == 0) {
    auto a = fs::Dir::open(tmp.path);
    auto l = a ? openLock(*a) : Result<fs::UniqueFd>(datapack::ErrIO);
    ::_exit(!l && l.error() == datapack::ErrBusy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The descriptor does not survive exec, so a started program cannot keep the lock.
  EXPECT_TRUE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC);

  // The child inherited a copy of this descriptor, which would also hold the lock; waitpid above
  // made sure that copy is gone.
  first->reset();
  auto third = openLock(*area);
  EXPECT_TRUE(third) << third.error().text();
}

TEST(DictInstallFiles, LockFileMustBeOneRegularFile) {
  {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp.path + "/.kernel.lock").c_str(), 0700), 0);
    auto area = fs::Dir::open(tmp.path);
    auto l = openLock(*area);
    EXPECT_TRUE(!l && l.error() == datapack::ErrPath) << (l ? "ok" : l.error().text());
  }
  {
    TempDir tmp;
    auto area = fs::Dir::open(tmp.path);
    ASSERT_TRUE(openLock(*area));  // creates and releases it
    // A second hard link raises the link count to 2 while the file stays regular.
    ASSERT_EQ(::link((tmp.path + "/.kernel.lock").c_str(), (tmp.path + "/other").c_str()), 0);
    auto l = openLock(*area);
    EXPECT_TRUE(!l && l.error() == datapack::ErrPath) << (l ? "ok" : l.error().text());
  }
  {
    TempDir tmp;
    // The target exists, so the refusal is about the link itself and not about a dangling name.
    ASSERT_EQ(::symlink("/tmp", (tmp.path + "/.kernel.lock").c_str()), 0);
    auto area = fs::Dir::open(tmp.path);
    auto l = openLock(*area);
    EXPECT_TRUE(!l && l.error() == datapack::ErrPath) << (l ? "ok" : l.error().text());
  }
}

}  // namespace
}  // namespace dovira::dictinstall
