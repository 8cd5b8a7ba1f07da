/*
 * Checks that the store's errors keep their text, codes and identity when they are wrapped or
 * nested, and that a guard refusal is recognised for its own column alone. The errors are built by
 * hand from codes and messages, so no database is opened.
 */
#include "store/errors.h"

#include <gtest/gtest.h>

namespace dovira::store {
namespace {

TEST(SqliteErrorTest, TextAndCodes) {
  Error e = sqliteError(19, 1299, "NOT NULL constraint failed: segment.text");
  EXPECT_EQ(e.text(), "sqlite: NOT NULL constraint failed: segment.text (code 1299)");
  // Looked up through an outer wrapper, because callers see the codes only after other layers have
  // added their context.
  const auto* s = as<SqliteError>(wrap(e, "outer"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->primaryCode, 19);
  EXPECT_EQ(s->extendedCode, 1299);
  EXPECT_TRUE(isSqliteError(wrap(ErrDatabaseClosed, "x")));
  EXPECT_FALSE(isSqliteError(ErrNotFound));
}

TEST(SqliteErrorTest, StatementErrorWrapsCause) {
  Error cause = sqliteError(19, 1299, "NOT NULL constraint failed: segment.text");
  Error e = makeError<StatementError>(3, cause);
  // The "sqlite: " prefix stands twice because the cause's whole text, with its own prefix,
  // follows the statement number.
  EXPECT_EQ(e.text(), "sqlite: statement 3: sqlite: NOT NULL constraint failed: segment.text (code 1299)");
  EXPECT_TRUE(is(e, cause));
  EXPECT_TRUE(isSqliteError(e));
}

TEST(GuardFailureTest, RecognisesGuardColumns) {
  Error guard = makeError<StatementError>(2, sqliteError(19, 1299, "NOT NULL constraint failed: review_state.state"));
  // The codes sit one level down, inside the StatementError, so the check has to look through it.
  EXPECT_TRUE(isGuardFailure(guard, "review_state.state"));
  EXPECT_FALSE(isGuardFailure(guard, "segment.text"));
  // Other constraint failures on the same column are not guards.
  EXPECT_FALSE(isGuardFailure(sqliteError(19, 2067, "UNIQUE constraint failed: review_state.state"),
                              "review_state.state"));
  // Text form, as when the error crossed a layer that kept only its words.
  EXPECT_TRUE(isGuardFailure(newError("x: NOT NULL constraint failed: segment.text (code 1299)"), "segment.text"));
  // An empty Error means success and so is no refusal.
  EXPECT_FALSE(isGuardFailure(Error(), "segment.text"));
}

TEST(SentinelTest, DistinctIdentities) {
  EXPECT_FALSE(is(ErrNotFound, ErrSessionChanged));
  EXPECT_TRUE(is(wrap(ErrNotFound, "lookup"), ErrNotFound));
  EXPECT_EQ(ErrNotFound.text(), "store: record not found");
  EXPECT_EQ(ErrDatabaseClosed.text(), "sqlite: database is closed");
}

}  // namespace
}  // namespace dovira::store
