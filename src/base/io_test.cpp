/*
 * Checks positional reads against known bytes: a real temporary file read by several threads at
 * once, a scripted reader whose failures are planned by read number, and a bounded window drained
 * through short reads. The expected bytes come from a formula or a literal, so a read at a wrong
 * offset shows up as a mismatch.
 */
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_reader.h"

namespace dovira::io {
namespace {

// The `i / 251` term keeps the bytes from repeating every 256: `s[0]` is 0 but `s[256]` is (33536
// + 1) & 0xFF = 1, so a read shifted by 256 is noticed.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

TEST(FileReaderAtTest, ConcurrentReadsAtOwnOffsetsAndTheEnd) {
  const char* base = std::getenv("DOVIRA_TEST_TMP");
  std::string root = base ? base : "/tmp";
  ::mkdir(root.c_str(), 0700);
  std::string path = root + "/io_test-XXXXXX";
  int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());
  const std::string data = pattern(1 << 20);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  FileReaderAt r{fs::UniqueFd(fd)};

  // Eight threads read different windows at once; a shared file position would mix them up.
  std::vector<std::thread> threads;
  // One counter per thread, so the workers need no lock; the totals are read only after the joins.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string buf(4093, '\0');
      for (int i = 0; i < 200; ++i) {
        // The largest start is 7 * 7919 + 199 * 4099 = 871134, below the modulus 1044483, so each
        // window lies wholly inside the file.
        int64_t off = (static_cast<int64_t>(t) * 7919 + i * 4099) % (data.size() - buf.size());
        if (readFullAt(r, buf.data(), buf.size(), off) || buf != data.substr(off, buf.size())) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;

  char buf[16];
  auto tail = r.readAt(buf, sizeof buf, static_cast<int64_t>(data.size()) - 5);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, 5u);
  auto past = r.readAt(buf, sizeof buf, static_cast<int64_t>(data.size()) + 10);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
  // The five bytes that `readAt` returned as a successful short count are an error for
  // `readFullAt`, which has to fill all 16.
  EXPECT_TRUE(is(readFullAt(r, buf, sizeof buf, static_cast<int64_t>(data.size()) - 5), ErrUnexpectedEOF));
  EXPECT_FALSE(r.readAt(buf, 1, -1));
}

TEST(TestReaderAtTest, VirtualSizeAndPlannedFailures) {
  // 3 GiB reported, nothing held: bytes come from the offset.
  const int64_t size = int64_t{3} << 30;
  TestReaderAt r(size, [](int64_t off, char* buf, size_t n) {
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((off + static_cast<int64_t>(i)) % 251);
  });
  r.failRead(3);
  char buf[8];
  ASSERT_TRUE(r.readAt(buf, 8, size - 8));
  EXPECT_EQ(buf[7], static_cast<char>((size - 1) % 251));
  auto last = r.readAt(buf, 8, size - 3);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 3u);
  auto third = r.readAt(buf, 8, 0);
  ASSERT_FALSE(third);
  EXPECT_TRUE(is(third.error(), ErrTestRead));
  EXPECT_TRUE(r.readAt(buf, 8, 0));  // a single planned failure
  EXPECT_EQ(r.reads(), 4);

  // Failed reads count too, so four are done: the next call is number 5 and succeeds, and numbers
  // 6 and 7 fail.
  r.failFrom(6);
  EXPECT_TRUE(r.readAt(buf, 8, 0));
  EXPECT_FALSE(r.readAt(buf, 8, 0));
  EXPECT_FALSE(r.readAt(buf, 8, 0));
}

TEST(SectionReaderTest, ReadsItsWindowThroughShortReads) {
  auto r = TestReaderAt::of("0123456789abcdef");
  r->capReads(3);
  // Offset 4 and length 9 cover indexes 4 to 12, "4" to "c".
  SectionReader s(*r, 4, 9);
  std::string got;
  char buf[5];
  for (;;) {
    auto k = s.read(buf, sizeof buf);
    ASSERT_TRUE(k);
    if (*k == 0) break;
    EXPECT_LE(*k, 3u);
    got.append(buf, *k);
  }
  EXPECT_EQ(got, "456789abc");
}

}  // namespace
}  // namespace dovira::io
