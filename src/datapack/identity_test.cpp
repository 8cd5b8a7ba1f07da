/*
 * Fixes the payload digest to a known value and walks the update rule through accepted and refused
 * pairs. The digest test reuses one two-file list, changing its order, separators, length or
 * digest to show what alters the result. The update cases are built by a helper that gives each
 * identity the same ids and payload digest, so a row shows just the difference under test.
 */
#include "datapack/identity.h"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace dovira::datapack {
namespace {

TEST(PayloadHashTest, GoldenVectorOrderAndBackslash) {
  // The domain string is part of every digest's input, so a change to it would change all of them.
  EXPECT_EQ(kPayloadHashDomain.size(), 21u);
  // Computed with Python's hashlib over the documented layout, outside this code.
  const std::string golden = "3beb48173413aab79056bf045a1857be0d6d79f368eb2436310b6b162d324257";
  // Sizes and digests are plain data here: PayloadHash hashes the listing and opens no file.
  std::vector<File> files = {
      {"payload/dict.csv", "dictionary", 12, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {"licenses/LICENSE.txt", "license", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  auto h = PayloadHash(files);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(*h, golden);
  std::vector<File> reversed = {files[1], files[0]};
  EXPECT_EQ(*PayloadHash(reversed), golden);
  std::vector<File> slashed = files;
  slashed[0].Path = "payload\\dict.csv";
  EXPECT_EQ(*PayloadHash(slashed), golden);
  EXPECT_EQ(slashed[0].Path, "payload\\dict.csv");  // the caller's list is left alone

  EXPECT_TRUE(hasCode(PayloadHash({}).error(), "dict.limit"));
  // All entries share one path, so getting "dict.limit" instead of "dict.path" also shows that the
  // count is checked before the paths.
  std::vector<File> many(20001, files[0]);
  EXPECT_TRUE(hasCode(PayloadHash(many).error(), "dict.limit"));
  std::vector<File> badDigest = files;
  // 'g' is refused during validation, before the digest text is decoded into bytes.
  badDigest[0].SHA256[0] = 'g';
  EXPECT_TRUE(hasCode(PayloadHash(badDigest).error(), "dict.checksum"));
}

Identity ident(std::string version, int64_t release, std::string manifest = std::string(64, 'a')) {
  return Identity{"pub", "pkg", std::move(version), release, std::move(manifest), std::string(64, 'b')};
}

// Some rows carry more than one fault to fix the order of checks: version "x" with release 0 must
// report the release. The other publisher's pack has a higher version and release, so the
// publisher alone causes its conflict.
TEST(CheckUpdateTest, DecisionTable) {
  struct Case {
    const char* name;
    Identity installed, candidate;
    const char* wantCode;  // null: accepted
    bool same;
  } cases[] = {
      {"newer version and release", ident("1.2.0", 3), ident("1.3.0", 4), nullptr, false},
      {"identical re-import", ident("1.2.0", 3), ident("1.2.0", 3), nullptr, true},
      {"same version, higher release", ident("1.2.0", 3), ident("1.2.0", 4), "dict.conflict", false},
      {"same version, other manifest", ident("1.2.0", 3), ident("1.2.0", 3, std::string(64, 'c')), "dict.conflict", false},
      {"newer version, same release", ident("1.2.0", 3), ident("1.3.0", 3), "dict.version", false},
      {"older version", ident("1.2.0", 3), ident("1.1.9", 9), "dict.version", false},
      {"other publisher", ident("1.2.0", 3), [] {
         Identity i = ident("9.0.0", 9);
         i.PublisherID = "other";
         return i;
       }(), "dict.conflict", false},
      {"installed invalid", ident("1.2", 3), ident("1.3.0", 4), "dict.version", false},
      {"candidate release 0 before its version", ident("1.2.0", 3), ident("x", 0), "dict.invalid", false},
      {"candidate digest in capitals", ident("1.2.0", 3), ident("1.3.0", 4, std::string(64, 'A')), "dict.checksum", false},
  };
  for (const auto& c : cases) {
    auto r = CheckUpdate(c.installed, c.candidate);
    if (c.wantCode == nullptr) {
      // ASSERT stops the test here on failure, because the next line reads the value.
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.same) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(hasCode(r.error(), c.wantCode)) << c.name << ": " << r.error().text();
    }
  }
}

}  // namespace
}  // namespace dovira::datapack
