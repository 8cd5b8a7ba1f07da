/*
 * Pins the cache key to one known hash, then checks which edits change it and which are refused.
 * Each case edits a fresh copy of one valid identity, so a result comes from that edit alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "translate/contract.h"

namespace dovira::translate {
namespace {

Identity identity() {
  Identity id;
  id.Profile.id = "d1";
  id.Profile.revision = 1;
  id.Profile.name = "DeepL";
  id.Profile.kind = "deepl";
  id.Profile.endpointPreset = "free";
  id.Profile.endpoint = std::string(kDeepLFreeEndpoint);
  id.SourceLang = "en";
  id.TargetLang = "zh-Hans";
  id.SourceHash = std::string(64, 'a');
  id.SendContext = true;
  // These characters make the known hash cover the JSON writer's escaping too.
  id.Previous = "<b>&";
  return id;
}

TEST(CacheKey, KnownValue) {
  // SHA-256 of the compact array with "<", ">" and "&" escaped.
  auto key = CacheKey(identity());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "9ea5aecfbae2ccf537a556d5baf6847c90abd8df14ecbcf0a5d458a426e0e375");
}

TEST(CacheKey, WhatChangesTheKey) {
  std::string base = *CacheKey(identity());
  Identity renamed = identity();
  renamed.Profile.name = "Other name";
  EXPECT_EQ(*CacheKey(renamed), base);

  Identity revised = identity();
  revised.Profile.revision = 2;
  EXPECT_NE(*CacheKey(revised), base);
  Identity target = identity();
  target.TargetLang = "de";
  EXPECT_NE(*CacheKey(target), base);
  Identity next = identity();
  next.Next = "x";
  EXPECT_NE(*CacheKey(next), base);
}

TEST(CacheKey, Refusals) {
  // True only for a failure with ErrInvalid; the EXPECT_FALSE cases below therefore mark the
  // accepted side of a limit.
  auto refused = [](auto edit) {
    Identity id = identity();
    edit(id);
    auto r = CacheKey(id);
    return !r.ok() && is(r.error(), ErrInvalid);
  };
  EXPECT_TRUE(refused([](Identity& i) { i.SourceHash = std::string(64, 'A'); }));
  EXPECT_TRUE(refused([](Identity& i) { i.SourceHash = std::string(63, 'a'); }));
  // Previous is still "<b>&" here, and context text with sending turned off is a contradiction.
  EXPECT_TRUE(refused([](Identity& i) { i.SendContext = false; }));
  EXPECT_TRUE(refused([](Identity& i) { i.PromptVersion = 2; }));
  EXPECT_TRUE(refused([](Identity& i) { i.SourceLang = "EN"; }));
  EXPECT_TRUE(refused([](Identity& i) { i.Profile.endpoint = "https://example.com/v2/translate"; }));
  // Each field is within its own 8192 bytes, but the sum is 8193.
  EXPECT_TRUE(refused([](Identity& i) {
    i.Previous = std::string(8192, 'p');
    i.Next = "n";
  }));
  EXPECT_TRUE(refused([](Identity& i) { i.Next = "\xff"; }));
  // 4096 + 4096 is exactly 8192, the largest sum accepted.
  EXPECT_FALSE(refused([](Identity& i) {
    i.Previous = std::string(4096, 'p');
    i.Next = std::string(4096, 'n');
  }));
  EXPECT_FALSE(refused([](Identity& i) {
    i.SendContext = false;
    i.Previous.clear();
  }));
}

}  // namespace
}  // namespace dovira::translate
