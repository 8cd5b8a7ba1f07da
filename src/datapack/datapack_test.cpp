/*
 * Pins down the accepted syntax of language tags and versions, and the ordering of versions,
 * mostly through tables of input and expected result. Each table row goes through the public
 * function, and a failing row prints its input. Rejected versions are also checked for the error
 * they carry, not just for being refused.
 */
#include "datapack/datapack.h"

#include <gtest/gtest.h>

#include <string>

namespace dovira::datapack {
namespace {

TEST(ValidLanguage, Table) {
  struct Case {
    // A std::string keeps the embedded NUL of the last row; a C string would end there and read as
    // the valid "en".
    std::string tag;
    bool ok;
  };
  const Case cases[] = {
      {"en", true},
      {"zho", true},
      {"zh-Hans", true},
      {"pt-BR", true},
      {"sr-Latn-RS", true},
      {"de-1996", true},
      {"en-abcdefgh", true},
      {"", false},
      {"e", false},
      {"engl", false},
      {"EN", false},
      {"En", false},
      {"en-", false},
      {"-en", false},
      {"en--US", false},
      {"en_US", false},
      {"en-a", false},
      {"en-abcdefghi", false},
      {"en-U$", false},
      {"en US", false},
      {"é", false},
      {std::string("en\0", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidLanguage(c.tag), c.ok) << c.tag;
}

TEST(ValidLanguage, LengthLimitIsBelow64Bytes) {
  // A well-formed tag of exactly 63 bytes passes; one of 64 bytes does not.
  std::string t63 = "abc";
  while (t63.size() < 63) t63 += (63 - t63.size() >= 9 ? "-abcdefgh" : "-" + std::string(62 - t63.size(), 'x'));
  // Six nine-byte pieces bring the length from 3 to 57, and "-xxxxx" then lands on 63.
  ASSERT_EQ(t63.size(), 63u);
  EXPECT_TRUE(ValidLanguage(t63));
  // Cutting at 61 leaves a final "-xxx", so with "-xy" added every subtag is still well formed and
  // length alone causes the refusal.
  std::string t64 = t63.substr(0, 61) + "-xy";
  ASSERT_EQ(t64.size(), 64u);
  EXPECT_FALSE(ValidLanguage(t64));
}

TEST(Versions, Syntax) {
  struct Case {
    const char* v;
    bool ok;
  };
  // The twenty-digit part would not fit in 64 bits either, so it shows that the limit applies
  // while digits are being read.
  const Case cases[] = {
      {"0.0.0", true},       {"1.2.3", true},          {"2147483647.0.10", true}, {"1.0", false},
      {"01.2.3", false},     {"1.2.3-beta", false},    {"1.2.2147483648", false}, {"1.2.3.4", false},
      {"1..3", false},       {"", false},              {"1.2.", false},           {".1.2", false},
      {"+1.2.3", false},     {"-1.2.3", false},        {"1.2.3 ", false},         {"1.2.00", false},
      {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    auto r = versionParts(c.v);
    EXPECT_EQ(r.ok(), c.ok) << c.v;
    if (!r.ok()) {
      EXPECT_TRUE(is(r.error(), ErrVersion));
      EXPECT_TRUE(hasCode(r.error(), "dict.version"));
      EXPECT_EQ(r.error().text(), "dict.version");
    }
  }
}

TEST(Versions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // "1.10.0" against "1.9.9" and "2.0.0" against "10.0.0" would come out reversed if compared as
  // text.
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},  {"1.10.0", "1.9.9", 1}, {"1.9.9", "1.10.0", -1},
      {"0.0.1", "0.0.0", 1},  {"2.0.0", "10.0.0", -1}, {"2147483647.0.0", "2147483646.9.9", 1},
  };
  for (const auto& c : cases) {
    auto r = CompareVersions(c.a, c.b);
    ASSERT_TRUE(r.ok()) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.want) << c.a << " " << c.b;
  }
  // One malformed version on the left, then one on the right, so both parses are covered.
  EXPECT_TRUE(is(CompareVersions("1.0", "1.0.0").error(), ErrVersion));
  EXPECT_TRUE(is(CompareVersions("1.0.0", "v1.0.0").error(), ErrVersion));
}

}  // namespace
}  // namespace dovira::datapack
