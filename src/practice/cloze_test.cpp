/*
 * Exercises word splitting, blank selection, blank grading and hints through their public
 * functions. Tables of named cases run in loops, with SCOPED_TRACE reporting which case failed.
 * Limits are probed from both sides, for example answers of 8,192 and 8,193 bytes in total, or 128
 * and 129 typed tokens. The grading tests share one set of flags that spells numbers out, so a
 * single blank can hold several tokens.
 */
#include "practice/cloze.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "practice/errors.h"
#include "practice/hint.h"

namespace dovira::practice {
namespace {

// With numbers on, the source word "21" matches the answer "twenty one" and counts as two tokens
// in the limit cases.
constexpr NormalizeFlags kGrading{.foldCase = true,
                                  .dropPunctuation = true,
                                  .nfkc = true,
                                  .numbers = true,
                                  .british = true,
                                  .contractions = false};

TEST(SourceWords, KeepCaseAndSpans) {
  // The É takes two bytes, so "Émile" runs from 12 to 18 although it has five letters. The inner
  // apostrophes stay in their words, while the comma, exclamation mark and full stop fall outside
  // the spans.
  auto w = sourceWords("Don't stop, \xC3\x89mile! It's 21.");
  ASSERT_TRUE(w.ok());
  const std::vector<Token> want = {{"Don't", 0, 5}, {"stop", 6, 10},  {"\xC3\x89mile", 12, 18},
                                   {"It's", 20, 24}, {"21", 25, 27}};
  EXPECT_EQ(*w, want);
  // The byte FF cannot occur in UTF-8.
  EXPECT_TRUE(is(sourceWords("\xFF").error(), ErrInvalidInput));
}

TEST(SelectCloze, RatiosAndScores) {
  const std::string ten = "one two three four five six seven eight nine ten";
  struct Case {
    const char* name;
    double ratio;
    WordStatsTable stats;
    std::vector<int> want;
  };
  WordStatsTable known;
  for (const char* w : {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"}) {
    // Ten sightings, no errors and not rare score 0, so these words tie until a case changes one
    // of them.
    known[w] = WordStats{10, 0, false};
  }
  // The scores become 2 for nine, 1 for two and three, 0.5 for seven and 0 for the rest. At ratio
  // 0.4 the top four are the indices 8, 1, 2 and 6, which come back sorted as 1, 2, 6, 8.
  WordStatsTable ranked = known;
  ranked["seven"] = WordStats{10, 5, false};  // 0.5
  ranked["three"] = WordStats{2, 0, false};   // 1
  ranked["nine"] = WordStats{2, 2, false};    // 2
  ranked["two"] = WordStats{10, 0, true};     // 1 (rare)
  WordStatsTable negative = known;
  // The negative count is clamped to 0, so "four" ties with the other words and the first word of
  // the sentence wins.
  negative["four"] = WordStats{10, -20, false};
  const Case cases[] = {
      {"ratio 0", 0, {}, {}},
      {"ratio 1", 1, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"no statistics: sentence order", 0.3, {}, {0, 1, 2}},
      {"ceil", 0.25, {}, {0, 1, 2}},
      {"scores first, ties in order", 0.4, ranked, {1, 2, 6, 8}},
      {"highest alone", 0.1, ranked, {8}},
      {"negative errors count as 0", 0.1, negative, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = SelectCloze(ten, c.stats, c.ratio);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(*m, c.want);
  }
}

TEST(SelectCloze, ScoresTheNormalizedPieces) {
  // "21" is looked up as "twenty" and "one"; "Colour" as "color"; the best piece counts.
  WordStatsTable stats;
  // The keys are the normalized forms: "I" is looked up as "i".
  for (const char* w : {"i", "saw", "twenty", "one", "color", "cats"}) stats[w] = WordStats{10, 0, false};
  // 20 errors in 10 sightings score 2, and a fifth of five words is one blank, so index 2 is
  // chosen.
  stats["one"].Errors = 20;
  auto m = SelectCloze("I saw 21 Colour cats", stats, 0.2);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, std::vector<int>{2});
  // "color" now scores 3 against 2 for "one", so the single blank moves to index 3.
  stats["color"].Errors = 30;
  m = SelectCloze("I saw 21 Colour cats", stats, 0.2);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, std::vector<int>{3});
}

TEST(SelectCloze, Errors) {
  // NaN is neither below 0 nor above 1, so it needs a check of its own besides the range test.
  for (double r : {1.5, -0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto m = SelectCloze("a b c", {}, r);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(is(m.error(), ErrInvalidInput));
  }
  EXPECT_TRUE(is(SelectCloze(std::string(8193, 'a'), {}, 0.5).error(), ErrInputExceedsBudget));
  // A sentence without words is no error: ceil(0 × 0.5) selects nothing.
  EXPECT_TRUE(SelectCloze("", {}, 0.5)->empty());
}

TEST(AnalyzeCloze, GradesEachBlank) {
  const std::string sentence = "She bought 21 red apples yesterday.";
  // Index 2 is "21" and index 4 is "apples". The first answer is fully right, the second lacks one
  // letter.
  auto r = AnalyzeCloze(sentence, {2, 4}, {"twenty one", "apple"}, {}, kGrading);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->Blanks.size(), 2u);

  const Analysis& number = r->Blanks[0];
  ASSERT_EQ(number.Ops.size(), 2u);
  for (const auto& op : number.Ops) EXPECT_EQ(op.Kind, OpKind::Equal);
  // Spans of the expected side point into the whole sentence.
  EXPECT_EQ(number.Expected[0], (Token{"twenty", 11, 13}));
  // Both tokens spelled out from "21" carry its whole span, 11 to 13, while the typed tokens count
  // from the start of the answer.
  EXPECT_EQ(number.Expected[1], (Token{"one", 11, 13}));
  EXPECT_EQ(number.Got[0], (Token{"twenty", 0, 6}));
  EXPECT_DOUBLE_EQ(number.Accuracy, 1);

  const Analysis& apples = r->Blanks[1];
  ASSERT_EQ(apples.Ops.size(), 1u);
  EXPECT_EQ(apples.Ops[0].Kind, OpKind::Sub);
  EXPECT_EQ(apples.Expected[0], (Token{"apples", 18, 24}));
  // One of the six letters of "apples" is wrong, which costs a sixth of the accuracy.
  EXPECT_NEAR(apples.Accuracy, 1 - 1.0 / 6, 1e-12);

  // Weights 2 and 1.
  EXPECT_NEAR(r->Accuracy, 1 - (1.0 / 6) / 3, 1e-12);
}

TEST(AnalyzeCloze, EmptyMaskAndEmptyAnswers) {
  // Without blanks the total weight is 0, and the accuracy is defined as 1 instead of dividing by
  // it.
  auto r = AnalyzeCloze("a b c", {}, {}, {}, kGrading);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Blanks.empty());
  EXPECT_DOUBLE_EQ(r->Accuracy, 1);

  // The empty answer yields no tokens, but the expected word still gives the blank weight 1, so
  // the whole score is lost.
  r = AnalyzeCloze("a b c", {1}, {""}, {}, kGrading);
  ASSERT_TRUE(r.ok());
  EXPECT_DOUBLE_EQ(r->Accuracy, 0);
  ASSERT_EQ(r->Blanks[0].Ops.size(), 1u);
  EXPECT_EQ(r->Blanks[0].Ops[0].Kind, OpKind::Missing);
}

TEST(AnalyzeCloze, Errors) {
  const std::string sentence = "one two three four";
  struct Case {
    const char* name;
    std::string sentence;
    std::vector<int> mask;
    std::vector<std::string> answers;
    Error want;
  };
  auto words = [](int n, const char* w) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(w) + " ";
    return s;
  };
  // Gives 0 to n - 1, the strictly ascending mask that blanks every word.
  auto all = [](int n) {
    std::vector<int> m;
    for (int i = 0; i < n; ++i) m.push_back(i);
    return m;
  };
  // The budget cases stay within a limit per blank and break it only in sum: 8,000 + 193 bytes
  // make 8,193, 100 + 29 typed tokens make 129, and 65 blanks of "21" make 130 expected tokens.
  const Case cases[] = {
      {"descending", sentence, {2, 1}, {"a", "b"}, ErrInvalidInput},
      {"repeated", sentence, {1, 1}, {"a", "b"}, ErrInvalidInput},
      {"index = word count", sentence, {4}, {"a"}, ErrInvalidInput},
      {"negative index", sentence, {-1}, {"a"}, ErrInvalidInput},
      {"fewer answers", sentence, {0, 1}, {"a"}, ErrInvalidInput},
      {"more answers", sentence, {0}, {"a", "b"}, ErrInvalidInput},
      {"answers of 8,193 bytes", sentence, {0, 1}, {std::string(8000, 'a'), std::string(193, 'b')},
       ErrInputExceedsBudget},
      {"invalid sentence", "\xFF", {}, {}, ErrInvalidInput},
      {"invalid answer", sentence, {0}, {"\xFF"}, ErrInvalidInput},
      {"65-letter answer", sentence, {0}, {std::string(65, 'a')}, ErrInputExceedsBudget},
      {"typed tokens over 128 in total", sentence, {0, 1}, {words(100, "x"), words(29, "y")}, ErrInputExceedsBudget},
      {"expected tokens over 128 in total", words(65, "21"), all(65), std::vector<std::string>(65, "x"),
       ErrInputExceedsBudget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing no statistics is fine here, as the errors concern only the sentence, mask and
    // answers.
    auto r = AnalyzeCloze(c.sentence, c.mask, c.answers, {}, kGrading);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), c.want)) << r.error().text();
  }
  // At the limits: answers of 8,192 bytes, 128 typed tokens, 64 blanks of "21" (128 tokens).
  EXPECT_TRUE(AnalyzeCloze(sentence, {0, 1}, {std::string(4096, ' '), std::string(4096, ' ')}, {}, kGrading).ok());
  EXPECT_TRUE(AnalyzeCloze(sentence, {0, 1}, {words(100, "x"), words(28, "y")}, {}, kGrading).ok());
  EXPECT_TRUE(AnalyzeCloze(words(64, "21"), all(64), std::vector<std::string>(64, "x"), {}, kGrading).ok());
}

TEST(Hint, Levels) {
  const std::string s = "Don't stop, \xC3\x89mile!";
  auto h1 = Hint(s, 1);
  ASSERT_TRUE(h1.ok());
  EXPECT_EQ(h1->WordCount, 3);
  EXPECT_TRUE(h1->FirstLetters.empty());
  EXPECT_TRUE(h1->Text.empty());

  auto h2 = Hint(s, 2);
  ASSERT_TRUE(h2.ok());
  EXPECT_EQ(h2->WordCount, 3);
  // The first letter is a whole code point: both bytes of É are returned, with its case kept.
  EXPECT_EQ(h2->FirstLetters, (std::vector<std::string>{"D", "s", "\xC3\x89"}));
  EXPECT_TRUE(h2->Text.empty());

  auto h3 = Hint(s, 3);
  ASSERT_TRUE(h3.ok());
  EXPECT_EQ(h3->FirstLetters.size(), 3u);
  EXPECT_EQ(h3->Text, s);

  // A decomposed É (E + U+0301) is one NFKC unit: its first code point as written is "E".
  auto h4 = Hint("E\xCC\x81mile", 2);
  ASSERT_TRUE(h4.ok());
  EXPECT_EQ(h4->FirstLetters, (std::vector<std::string>{"E"}));

  // The values next to the valid range on either side, and a negative one.
  for (int level : {0, 4, -1}) {
    auto h = Hint(s, level);
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(is(h.error(), ErrInvalidInput));
  }
  // Level 1 returns only a count, yet the sentence is still split into words first and so must fit
  // the byte limit.
  EXPECT_TRUE(is(Hint(std::string(8193, 'a'), 1).error(), ErrInputExceedsBudget));
}

}  // namespace
}  // namespace dovira::practice
