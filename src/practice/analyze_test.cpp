#include "practice/analyze.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "practice/errors.h"

namespace dovira::practice {
namespace {

constexpr NormalizeFlags kGrading{.foldCase = true,
                                  .dropPunctuation = true,
                                  .nfkc = true,
                                  .numbers = true,
                                  .british = true,
                                  .contractions = false};

// "kind:expected/got:type" per step, for compact expectations.
std::string describe(const Analysis& a) {
  std::string s;
  for (const auto& op : a.Ops) {
    if (!s.empty()) s += " ";
    s += std::string(kindName(op.Kind)) + ":" + op.Expected + "/" + op.Got;
    if (!op.MistakeType.empty()) s += ":" + op.MistakeType;
  }
  return s;
}

TEST(SubstitutionCost, LevenshteinOverLongerLength) {
  EXPECT_DOUBLE_EQ(substitutionCost("", ""), 0);
  EXPECT_DOUBLE_EQ(substitutionCost("cat", "cat"), 0);
  EXPECT_DOUBLE_EQ(substitutionCost("", "ab"), 1);
  EXPECT_DOUBLE_EQ(substitutionCost("receive", "recieve"), 2.0 / 7);
  EXPECT_DOUBLE_EQ(substitutionCost("ab", "b"), 0.5);
  // Code points, not bytes: é against e is one replacement over one letter.
  EXPECT_DOUBLE_EQ(substitutionCost("\xC3\xA9", "e"), 1);
  EXPECT_DOUBLE_EQ(substitutionCost("caf\xC3\xA9", "cafe"), 0.25);
  EXPECT_DOUBLE_EQ(substitutionCost("kitten", "sitting"), 3.0 / 7);
}

TEST(Align, StepsAndTies) {
  struct Case {
    std::vector<std::string> e, g;
    std::vector<Op> want;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"x", "y"}, {"y"}, {{OpKind::Missing, "x", "", 0, -1}, {OpKind::Equal, "y", "y", 1, 0}}},
      // Diagonal and extra tie at the last cell: the diagonal wins.
      {{"ab"}, {"a", "b"}, {{OpKind::Extra, "", "a", -1, 0}, {OpKind::Sub, "ab", "b", 0, 1}}},
      {{"into"}, {"in", "to"}, {{OpKind::Extra, "", "in", -1, 0}, {OpKind::Sub, "into", "to", 0, 1}}},
      {{"every", "day"}, {"everyday"},
       {{OpKind::Sub, "every", "everyday", 0, 0}, {OpKind::Missing, "day", "", 1, -1}}},
      {{"a", "b"}, {}, {{OpKind::Missing, "a", "", 0, -1}, {OpKind::Missing, "b", "", 1, -1}}},
      {{}, {"a", "b"}, {{OpKind::Extra, "", "a", -1, 0}, {OpKind::Extra, "", "b", -1, 1}}},
      // Diagonal (cost 1) ties with missing-plus-extra: the substitution is kept.
      {{"x"}, {"y"}, {{OpKind::Sub, "x", "y", 0, 0}}},
      // At the last cell the diagonal sums to 2 + 1/3 and missing to (1 + 1/3) + 1: equal in
      // reals, but the diagonal comes out 4.4e-16 higher in doubles. Within 1e-12 it is a tie,
      // so the diagonal still wins; a strict comparison would align "ab" with "aab" instead.
      {{"a", "ab", "bab"}, {"aab"},
       {{OpKind::Missing, "a", "", 0, -1}, {OpKind::Missing, "ab", "", 1, -1}, {OpKind::Sub, "bab", "aab", 2, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Align(c.e, c.g), c.want);
  }
}

TEST(Align, PrefersDiagonalThenMissingThenExtra) {
  // [x, y] against [z]: at the last cell the diagonal (C(1,0) + 1) ties with missing (C(1,1) + 1),
  // and the diagonal wins.
  EXPECT_EQ(Align({"x", "y"}, {"z"}),
            (std::vector<Op>{{OpKind::Missing, "x", "", 0, -1}, {OpKind::Sub, "y", "z", 1, 0}}));
  // [a, b, a] against [b, a, b]: at the last cell missing and extra tie below the diagonal, and
  // missing wins; preferring extra would give "missing a" first and "extra b" last.
  EXPECT_EQ(Align({"a", "b", "a"}, {"b", "a", "b"}),
            (std::vector<Op>{{OpKind::Extra, "", "b", -1, 0},
                             {OpKind::Equal, "a", "a", 0, 1},
                             {OpKind::Equal, "b", "b", 1, 2},
                             {OpKind::Missing, "a", "", 2, -1}}));
  // [ab, c] against [b]: missing (1.5) is strictly cheaper than the diagonal (2).
  EXPECT_EQ(Align({"ab", "c"}, {"b"}),
            (std::vector<Op>{{OpKind::Sub, "ab", "b", 0, 0}, {OpKind::Missing, "c", "", 1, -1}}));
}

// The cheapest alignment cost by plain recursion over prefixes.
double bestCost(const std::vector<std::string>& e, const std::vector<std::string>& g) {
  std::vector<std::vector<double>> c(e.size() + 1, std::vector<double>(g.size() + 1));
  for (size_t i = 0; i <= e.size(); ++i) {
    for (size_t j = 0; j <= g.size(); ++j) {
      if (i == 0 || j == 0) {
        c[i][j] = static_cast<double>(i + j);
        continue;
      }
      c[i][j] = std::min({c[i - 1][j - 1] + substitutionCost(e[i - 1], g[j - 1]), c[i - 1][j] + 1, c[i][j - 1] + 1});
    }
  }
  return c[e.size()][g.size()];
}

TEST(Align, RandomListsGetACheapestCompleteAlignment) {
  const char* vocabulary[] = {"a", "b", "ab", "ba", "abc", "cab", "c", "bca"};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string> e(next() % 7), g(next() % 7);
    for (auto& w : e) w = vocabulary[next() % std::size(vocabulary)];
    for (auto& w : g) w = vocabulary[next() % std::size(vocabulary)];
    const auto ops = Align(e, g);
    int nextE = 0, nextG = 0;
    double cost = 0;
    for (const auto& op : ops) {
      if (op.ExpectedIdx >= 0) {
        ASSERT_EQ(op.ExpectedIdx, nextE++);
        ASSERT_EQ(op.Expected, e[op.ExpectedIdx]);
      }
      if (op.GotIdx >= 0) {
        ASSERT_EQ(op.GotIdx, nextG++);
        ASSERT_EQ(op.Got, g[op.GotIdx]);
      }
      switch (op.Kind) {
        case OpKind::Equal:
          ASSERT_EQ(op.Expected, op.Got);
          break;
        case OpKind::Sub:
          ASSERT_NE(op.Expected, op.Got);
          cost += substitutionCost(op.Expected, op.Got);
          break;
        case OpKind::Missing:
          ASSERT_EQ(op.GotIdx, -1);
          cost += 1;
          break;
        case OpKind::Extra:
          ASSERT_EQ(op.ExpectedIdx, -1);
          cost += 1;
          break;
      }
    }
    ASSERT_EQ(nextE, static_cast<int>(e.size()));
    ASSERT_EQ(nextG, static_cast<int>(g.size()));
    ASSERT_NEAR(cost, bestCost(e, g), 1e-9);
  }
}

TEST(Analyze, Table) {
  struct Case {
    const char* expected;
    const char* typed;
    std::string steps;
    double accuracy;
  };
  const Case cases[] = {
      {"", "", "", 1},
      {"the cat sat", "", "missing:the/:missing_function missing:cat/:missing missing:sat/:missing", 0},
      {"\xE2\x80\x9CThe Cat\xE2\x80\x99s hat,\xE2\x80\x9D she said.", "the cat's HAT she said",
       "equal:the/the equal:cat's/cat's equal:hat/hat equal:she/she equal:said/said", 1},
      {"the cat sat", "the cat sat on", "equal:the/the equal:cat/cat equal:sat/sat extra:/on:extra", 0.75},
      {"x y", "y", "missing:x/:missing equal:y/y", 0.5},
      {"ab", "a b", "extra:/a:split sub:ab/b:split", 0.25},
      {"I walked into the room", "I walked in to the room",
       "equal:i/i equal:walked/walked extra:/in:split sub:into/to:split equal:the/the equal:room/room",
       1 - 1.5 / 6},
      {"We meet every day", "we meet everyday",
       "equal:we/we equal:meet/meet sub:every/everyday:split missing:day/:split", 1 - (3.0 / 8 + 1) / 4},
      {"The colour is grey", "the color is gray", "equal:the/the equal:color/color equal:is/is equal:gray/gray", 1},
      {"It costs 21 dollars", "it costs twenty one dollars",
       "equal:it/it equal:costs/costs equal:twenty/twenty equal:one/one equal:dollars/dollars", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " | " + c.typed);
    auto a = Analyze(c.expected, c.typed, {}, kGrading);
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(describe(*a), c.steps);
    EXPECT_NEAR(a->Accuracy, c.accuracy, 1e-12);
  }
}

TEST(Analyze, KeepsTokensAndSplitSpans) {
  auto a = Analyze("I walked into it.", "I walked in to it", {}, kGrading);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->Splits.size(), 1u);
  EXPECT_EQ(a->Splits[0], (SplitSpan{2, 4}));
  ASSERT_EQ(a->Expected.size(), 4u);
  EXPECT_EQ(a->Expected[2], (Token{"into", 9, 13}));
  ASSERT_EQ(a->Got.size(), 5u);
  EXPECT_EQ(a->Got[3], (Token{"to", 12, 14}));
}

TEST(Analyze, Budgets) {
  struct Case {
    const char* name;
    std::string expected;
    std::string typed;
    Error want;
  };
  std::string many;
  for (int i = 0; i < 129; ++i) many += "w ";
  std::string exactly128;
  for (int i = 0; i < 128; ++i) exactly128 += "w ";
  // 64 words of 31 letters plus 1 of 16: 2,000 code points within 65 tokens.
  std::string longWords;
  for (int i = 0; i < 64; ++i) longWords += std::string(31, 'a' + i % 26) + " ";
  longWords += std::string(16, 'z');
  const Case cases[] = {
      {"typed 8,193 bytes", "a", std::string(8193, 'a'), ErrInputExceedsBudget},
      {"expected 8,193 bytes", std::string(8193, ' '), "a", ErrInputExceedsBudget},
      {"129 tokens", "a", many, ErrInputExceedsBudget},
      {"65-letter word", "a", std::string(65, 'a'), ErrInputExceedsBudget},
      {"invalid UTF-8", "a", "caf\xC3", ErrInvalidInput},
      {"surrogate", "a", "\xED\xA0\x80", ErrInvalidInput},
      {"expected checked first", "\xFF", std::string(8193, 'a'), ErrInvalidInput},
      {"product 4,000,000", longWords, longWords, ErrInputExceedsBudget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Analyze(c.expected, c.typed, {}, kGrading);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(is(a.error(), c.want)) << a.error().text();
  }
  // The limits themselves pass.
  EXPECT_TRUE(Analyze(exactly128, std::string(64, 'a'), {}, kGrading).ok());
  EXPECT_TRUE(Analyze(std::string(8192, ' '), "", {}, kGrading).ok());
  EXPECT_TRUE(Analyze(longWords, "a", {}, kGrading).ok());
  // A product of exactly 2,000,000 code points passes: 2,000 against 1,000.
  std::string thousand;
  for (int i = 0; i < 32; ++i) thousand += std::string(31, 'a' + i % 26) + " ";
  thousand += std::string(8, 'z');
  EXPECT_TRUE(Analyze(longWords, thousand, {}, kGrading).ok());
}

}  // namespace
}  // namespace dovira::practice
