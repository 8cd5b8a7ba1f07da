/*
 * Checks that cache entries come back unchanged, that bad input leaves no row, and that missing or
 * damaged rows give errors. An Error converts to true on failure, so EXPECT_FALSE around a write
 * or delete means it succeeded. Row counts and the damaged row go straight to the table by SQL.
 */
#include "store/aicache.h"

#include <gtest/gtest.h>

#include "store/records_testutil.h"

namespace dovira::store {
namespace {

class AICacheTest : public testing::RecordsTest {};

TEST_F(AICacheTest, SecondWriteReplacesTheEntryAndKeysAreCaseSensitive) {
  ASSERT_FALSE(PutAICache(ctx, *db, {"k1", "anthropic:a", R"({"x":1})", 10}));
  AICache second{"k1", "", R"({"x":2,"y":[true]})", 20};  // an empty provider is allowed
  ASSERT_FALSE(PutAICache(ctx, *db, second));
  EXPECT_EQ(scalar("SELECT count(*) FROM ai_cache"), 1);
  auto got = GetAICache(ctx, *db, "k1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, second);
  EXPECT_TRUE(is(GetAICache(ctx, *db, "K1").error(), ErrNotFound));
}

TEST_F(AICacheTest, ResultMustBeJSONAndKeyNonEmpty) {
  struct Case {
    std::string key, result;
    bool ok;
  } cases[] = {
      {"a", "null", true},   {"b", "[]", true},        {"c", " {\"a\":1} ", true}, {"d", "", false},
      {"e", "{\"a\":", false}, {"f", "nul", false},    {"", "{}", false},
  };
  for (const auto& c : cases) {
    Error e = PutAICache(ctx, *db, {c.key, "p", c.result, 1});
    if (c.ok) {
      EXPECT_FALSE(e) << c.key << ": " << e.text();
      auto got = GetAICache(ctx, *db, c.key);
      ASSERT_TRUE(got.ok()) << c.key;
      // Case c has spaces around its object, so this also shows that the text is not normalised.
      EXPECT_EQ(got->Result, c.result);
    } else {
      EXPECT_TRUE(is(e, ErrInvalidAICache)) << "key " << c.key << " result " << c.result;
    }
  }
  // Only a, b and c were accepted; the four refused cases left no row.
  EXPECT_EQ(scalar("SELECT count(*) FROM ai_cache"), 3);
}

TEST_F(AICacheTest, DeleteAndDamagedRows) {
  ASSERT_FALSE(PutAICache(ctx, *db, {"k", "p", "{}", 1}));
  EXPECT_FALSE(DeleteAICache(ctx, *db, "k"));
  EXPECT_TRUE(is(DeleteAICache(ctx, *db, "k"), ErrNotFound));
  EXPECT_TRUE(is(GetAICache(ctx, *db, "k").error(), ErrNotFound));

  // Direct SQL gets past the check in PutAICache, which would refuse this text.
  ASSERT_TRUE(db->execute(ctx, "INSERT INTO ai_cache VALUES('bad','p','{oops',1)").ok());
  auto got = GetAICache(ctx, *db, "bad");
  ASSERT_FALSE(got.ok());
  // The result is the third column read, counting from 1.
  EXPECT_NE(got.error().text().find("store: column 3: invalid JSON"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace dovira::store
