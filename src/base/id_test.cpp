/*
 * Checks the text form of identifiers bit by bit with fixed random bytes, then the ordering and
 * failure behaviour of fresh ones under a fake clock. The encoder is pure, so its results can be
 * compared exactly; for new identifiers just the time part and the order are predictable.
 */
#include "base/id.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace dovira {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const std::array<uint8_t, 10> kZero{};
const std::array<uint8_t, 10> kOnes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// 26 characters carry 130 bits for a 128-bit number, so the first holds three bits and cannot pass
// '7'. Ten characters cover the time and sixteen the random bytes: a leading random byte of 0x80
// sets the top bit of the eleventh, value 16, which is 'G'.
TEST(IdTest, EncodesTimeThenRandomBits) {
  struct Case {
    int64_t ms;
    std::array<uint8_t, 10> random;
    std::string want;
  } cases[] = {
      {0, kZero, "00000000000000000000000000"},
      {0, kOnes, "0000000000ZZZZZZZZZZZZZZZZ"},
      {1, kZero, "00000000010000000000000000"},
      {1469918176385, kZero, "01ARYZ6S410000000000000000"},
      {(int64_t{1} << 48) - 1, kOnes, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // More than 48 bits: only the low 48 remain.
      {(int64_t{1} << 48) + 1, kZero, "00000000010000000000000000"},
      {-1, kZero, "7ZZZZZZZZZ0000000000000000"},
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "00000000000000000000000001"},
      {0, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0000000000G000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeID(c.ms, c.random), c.want) << c.ms;
}

TEST(IdTest, NewIdsSortByTime) {
  FakeClock clock(1700000000000);
  auto a = newID(clock);
  auto b = newID(clock);
  ASSERT_TRUE(a && b);
  for (const auto& id : {*a, *b}) {
    ASSERT_EQ(id.size(), 26u);
    EXPECT_LE(id[0], '7');
    for (char ch : id) EXPECT_NE(std::string_view(kAlphabet).find(ch), std::string_view::npos) << id;
  }
  // Same millisecond: same first 10 characters, random rest.
  EXPECT_EQ(a->substr(0, 10), b->substr(0, 10));
  // Rests on 80 random bits, so a chance collision is negligible.
  EXPECT_NE(*a, *b);

  clock.advance(1);
  auto later = newID(clock);
  EXPECT_GT(*later, *a);
  EXPECT_GT(*later, *b);
  clock.set(1600000000000);  // set back
  auto back = newID(clock);
  EXPECT_LT(*back, *a);

  clock.set(0);
  EXPECT_EQ(newID(clock)->substr(0, 10), "0000000000");

  std::vector<std::string> ids;
  for (int64_t ms = 0; ms < 2000; ms += 7) {
    // Each step moves the clock by 7 * 1000003 ms, so no two identifiers share a time and the
    // random part cannot affect the order.
    clock.set(ms * 1000003);
    ids.push_back(*newID(clock));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_TRUE(newID());  // the system clock
}

TEST(IdTest, FailsWithoutRandomBytes) {
  test_seam::setRandomSource([](void*, size_t) { return newError("no entropy"); });
  auto r = newID();
  // Cleared before the assertions, since a failed ASSERT returns at once and would leave the
  // failing source in place for later tests.
  test_seam::setRandomSource(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no entropy");
}

}  // namespace
}  // namespace dovira
