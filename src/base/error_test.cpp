/*
 * Checks the error chain and the Result type built on it: emptiness, identity against text,
 * wrapping, joining, typed lookup, very long chains, and early return from a failed step. The
 * sentinels are shared by several tests, and two of them carry the same words so that a comparison
 * by text would be caught.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace dovira {
namespace {

const Error ErrA = newError("pkg: a");
const Error ErrSameText = newError("pkg: a");

// A typed node that is not one of the library's own kinds, so lookup by type has something
// distinct to find.
class CodedNode final : public ErrorNode {
 public:
  explicit CodedNode(std::string code) : code(std::move(code)) {}
  std::string text() const override { return code; }
  std::string code;
};

TEST(ErrorTest, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(wrap(e, "ctx"));
  EXPECT_FALSE(join({Error(), Error()}));
  EXPECT_TRUE(is(Error(), Error()));
  EXPECT_FALSE(is(ErrA, Error()));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  EXPECT_TRUE(is(ErrA, ErrA));
  EXPECT_FALSE(is(ErrA, ErrSameText));
  EXPECT_EQ(ErrA.text(), ErrSameText.text());
}

TEST(ErrorTest, WrapKeepsIdentityAndPrefixesText) {
  Error w = wrap(wrap(ErrA, "inner"), "outer");
  EXPECT_EQ(w.text(), "outer: inner: pkg: a");
  EXPECT_TRUE(is(w, ErrA));
  EXPECT_FALSE(is(w, ErrSameText));
  Error t = wrapText("sqlite: statement 2: pkg: a", ErrA);
  EXPECT_EQ(t.text(), "sqlite: statement 2: pkg: a");
  EXPECT_TRUE(is(t, ErrA));
}

TEST(ErrorTest, JoinOneTextPerLineAndMatchesEach) {
  Error b = newError("b");
  Error j = join({ErrA, Error(), wrap(b, "ctx")});
  EXPECT_EQ(j.text(), "pkg: a\nctx: b");
  EXPECT_TRUE(is(j, ErrA));
  EXPECT_TRUE(is(j, b));
  // A join of one error is that very error, not a wrapper around it.
  EXPECT_EQ(join({ErrA}), ErrA);
}

TEST(ErrorTest, AsFindsTypedNodeThroughWrapsAndJoins) {
  Error coded = makeError<CodedNode>("store.io");
  // The typed node sits two levels down, behind a leaf that does not match, so the search must go
  // on past the first child.
  Error chain = join({newError("x"), wrap(coded, "while saving")});
  const CodedNode* n = as<CodedNode>(chain);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->code, "store.io");
  EXPECT_EQ(as<CodedNode>(ErrA), nullptr);
  EXPECT_EQ(as<CodedNode>(Error()), nullptr);
}

TEST(ErrorTest, DeepChainsDoNotOverflow) {
  // Both the search and the release of the chain at the end of the test have to manage 200000
  // levels.
  Error e = ErrA;
  for (int i = 0; i < 200000; ++i) e = wrapText("w", e);
  EXPECT_TRUE(is(e, ErrA));
}

Result<int> half(int v) {
  if (v % 2) return newError("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  DV_ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

TEST(ResultTest, ValueOrError) {
  auto r = quarter(8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  // half(6) gives 3, then half(3) fails, so the error comes from the second step.
  auto bad = quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "odd");
  EXPECT_EQ(bad.valueOr(-1), -1);
  Result<std::string> s("abc");
  EXPECT_EQ(s->size(), 3u);
}

}  // namespace
}  // namespace dovira
