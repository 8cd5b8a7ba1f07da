/*
 * Checks the mistake rules at rising scale, then the grade thresholds. Hand-built steps exercise
 * classify under chosen word histories, word lists exercise the joining rule in both directions,
 * and markConnected is run both through Analyze and on hand-built step lists that fix kinds,
 * indices and starting types exactly. Pronunciations, function words and contractions come from
 * the real lookups, so a change in that data can change the results expected here.
 */
#include "practice/classify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "practice/errors.h"

namespace dovira::practice {
namespace {

// Contractions stay unexpanded so that "don't" remains a single token and there is something for
// markConnected to join; one case below turns the flag on.
constexpr NormalizeFlags kGrading{.foldCase = true,
                                  .dropPunctuation = true,
                                  .nfkc = true,
                                  .numbers = true,
                                  .british = true,
                                  .contractions = false};

// Both indices are 0 because classify reads just the kind and the two texts.
Op sub(std::string e, std::string g) { return Op{OpKind::Sub, std::move(e), std::move(g), 0, 0}; }

TEST(Classify, SingleSteps) {
  WordStatsTable known;
  // Five sightings pass the threshold of three. The second table differs solely in the rare flag
  // on "a", so the "a" against "uh" rows isolate the effect of each history.
  for (const char* w : {"a", "the", "for", "house", "quickly", "of"}) known[w] = WordStats{5, 0, false};
  WordStatsTable rare = known;
  rare["a"].Rare = true;

  struct Case {
    Op step;
    const WordStatsTable* stats;
    std::string_view want;
  };
  // An empty table makes every word look unseen, so the homophone and spelling rows that use it
  // also show that those rules come before the history check.
  const WordStatsTable none;
  const Case cases[] = {
      {Op{OpKind::Equal, "a", "a", 0, 0}, &none, ""},
      {Op{OpKind::Extra, "", "the", -1, 0}, &none, kMistakeExtra},
      {Op{OpKind::Missing, "The", "", 0, -1}, &none, kMistakeMissingFunction},
      {Op{OpKind::Missing, "house", "", 0, -1}, &none, kMistakeMissing},
      {sub("there", "their"), &none, kMistakeHomophone},
      {sub("to", "two"), &none, kMistakeHomophone},
      {sub("receive", "recieve"), &none, kMistakeSpelling},  // similarity 5/7
      {sub("for", "fer"), &known, kMistakeSpelling},         // similarity 2/3 wins before weak reading
      {sub("a", "uh"), &known, kMistakeConnectedSpeech},     // AH0 against AH1
      {sub("a", "uh"), &none, kMistakeUnknownWord},          // seen fewer than 3 times
      {sub("a", "uh"), &rare, kMistakeUnknownWord},
      {sub("house", "mouse"), &none, kMistakeSpelling},      // similarity 0.8
      {sub("quickly", "fast"), &known, kMistakeSpelling},    // known, not a function word
      {sub("quickly", "fast"), &none, kMistakeUnknownWord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.Expected + " / " + c.step.Got);
    EXPECT_EQ(classify(c.step, *c.stats), c.want);
  }
}

TEST(Classify, WeakReading) {
  EXPECT_TRUE(weakReading("a", "uh"));
  // The function-word test lowers the case of the expected word first, so a capital letter must
  // not change the answer.
  EXPECT_TRUE(weakReading("A", "uh"));
  // The same pair as above, swapped: the relation has a direction, and the expected word has to be
  // the function word.
  EXPECT_FALSE(weakReading("uh", "a"));         // not a function word
  EXPECT_FALSE(weakReading("house", "hows"));   // not a function word
  EXPECT_FALSE(weakReading("a", "qqqzzxv"));    // no pronunciation
  EXPECT_FALSE(weakReading("to", "the"));       // T UW0 / T AH0 against DH: different phones
}

TEST(ConnectedWords, Table) {
  struct Case {
    std::vector<std::string> e, g;
    bool want;
  };
  // The single word appears on the expected side in some rows and on the typed side in others,
  // since either list may be the shorter. Capitals in "Don't" and "Do" must still match through
  // the contraction lookup.
  const Case cases[] = {
      {{"into"}, {"in", "to"}, true},
      {{"every", "day"}, {"everyday"}, true},
      {{"nevertheless"}, {"never", "the", "less"}, true},
      {{"don't"}, {"do", "not"}, true},
      {{"Don't"}, {"Do", "not"}, true},
      {{"do", "not"}, {"don't"}, true},
      {{"don't"}, {"do", "no"}, false},
      {{"into"}, {"in"}, false},                        // one against one
      {{"abcd"}, {"a", "b", "c", "d"}, false},          // four words is too many
      {{}, {"in"}, false},
      {{"in", "to"}, {"in", "to"}, false},
      {{"gonna"}, {"going", "to"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectedWords(c.e, c.g), c.want) << ::testing::PrintToString(c.e) << " / "
                                                << ::testing::PrintToString(c.g);
  }
}

// Equal steps print as "-", which keeps every step visible and the positions comparable with the
// span indices.
std::string types(const Analysis& a) {
  std::string s;
  for (const auto& op : a.Ops) s += (s.empty() ? "" : " ") + (op.MistakeType.empty() ? "-" : op.MistakeType);
  return s;
}

TEST(MarkConnected, ThroughAnalysis) {
  struct Case {
    const char* expected;
    const char* typed;
    bool contractions;
    std::string types;
    std::vector<SplitSpan> splits;
  };
  // Spans count steps, not words of either text. In the last row the steps are go, in, into, it,
  // in, into, so the pairs occupy [1, 3) and [4, 6), and the equal "it" keeps them apart.
  const Case cases[] = {
      {"into", "in to", false, "split split", {{0, 2}}},
      {"every day", "everyday", false, "split split", {{0, 2}}},
      {"nevertheless", "never the less", false, "connected_speech connected_speech connected_speech", {}},
      {"don't", "do not", false, "connected_speech connected_speech", {}},
      // With contractions on both sides read "do not": nothing to mark.
      {"don't", "do not", true, "- -", {}},
      {"go into it into", "go in to it in to", false, "- split split - split split", {{1, 3}, {4, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " | " + c.typed);
    NormalizeFlags flags = kGrading;
    flags.contractions = c.contractions;
    auto a = Analyze(c.expected, c.typed, {}, flags);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(types(*a), c.types);
    EXPECT_EQ(a->Splits, c.splits);
  }
}

// The starting type is given by the caller so that a test can tell whether markConnected overwrote
// it or left it alone.
ClassifiedOp step(OpKind kind, std::string e, std::string g, int ei, int gi, std::string type) {
  ClassifiedOp c;
  static_cast<Op&>(c) = Op{kind, std::move(e), std::move(g), ei, gi};
  c.MistakeType = std::move(type);
  return c;
}

// Covers the four-step window from both sides. In the first list the last step also brings a typed
// word, so the window from index 1 holds r, s, t and u against "rst", and four words are too many
// to join. In the second list the last step has no typed word, which leaves three.
TEST(MarkConnected, WindowsOfAtMostFourSteps) {
  // A run of five non-equal steps in which no window joins: every type stays.
  std::vector<ClassifiedOp> steps = {
      step(OpKind::Sub, "xyz", "q", 0, 0, "spelling"),     step(OpKind::Extra, "", "r", -1, 1, "extra"),
      step(OpKind::Extra, "", "s", -1, 2, "extra"),        step(OpKind::Extra, "", "t", -1, 3, "extra"),
      step(OpKind::Sub, "rst", "u", 1, 4, "spelling"),
  };
  auto splits = markConnected(steps);
  EXPECT_TRUE(splits.empty());
  // A "split" type is set together with a span, so the empty span list above already rules it out
  // and just the other type needs checking.
  for (const auto& s : steps) EXPECT_NE(s.MistakeType, "connected_speech");

  // From start 0 no window of up to four steps passes; from start 1 the fourth step completes
  // "r s t" against "rst": connected speech (three words against one is never a split).
  steps = {
      step(OpKind::Sub, "xyz", "q", 0, 0, "spelling"),     step(OpKind::Extra, "", "r", -1, 1, "extra"),
      step(OpKind::Extra, "", "s", -1, 2, "extra"),        step(OpKind::Extra, "", "t", -1, 3, "extra"),
      step(OpKind::Missing, "rst", "", 1, -1, "missing"),
  };
  splits = markConnected(steps);
  EXPECT_TRUE(splits.empty());
  // The failed start at index 0 must keep its own type although the window right after it matches.
  EXPECT_EQ(steps[0].MistakeType, "spelling");
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(steps[i].MistakeType, "connected_speech") << i;
}

// Rows sit on the thresholds: accuracy 0.5 gives 2 and 0.85 gives 3, while three replays still
// allow 4 and a fourth lowers it to 3. Accuracy 0.2 with five hints stays at 1, because low
// accuracy is tested before hints.
TEST(SuggestedGrade, Table) {
  struct Case {
    double accuracy;
    int64_t replays, hints;
    double rate;
    int want;  // 0 for ErrInvalidInput
  };
  // NaN compares false with both accuracy bounds, so the finiteness check is what rejects it;
  // likewise an infinite rate passes the test for being above zero.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1, 3, 0, 1, 4},   {1, 4, 0, 1, 3},    {1, 0, 0, 0.9, 3}, {0.9, 0, 2, 1, 2},  {0.49, 0, 0, 1, 1},
      {0.5, 0, 0, 1, 2}, {0.85, 0, 0, 1, 3}, {1, 0, 1, 1, 3},   {0.2, 0, 5, 1, 1},  {1, 0, 0, 1.5, 4},
      {1, 0, 0, 0, 0},   {1.2, 0, 0, 1, 0},  {-0.1, 0, 0, 1, 0}, {nan, 0, 0, 1, 0}, {1, 0, 0, nan, 0},
      {1, 0, 0, inf, 0}, {1, -1, 0, 1, 0},   {1, 0, -1, 1, 0},  {1, 0, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.accuracy << " " << c.replays << " " << c.hints << " " << c.rate);
    auto g = SuggestedGrade(c.accuracy, c.replays, c.hints, c.rate, 1000);
    if (c.want == 0) {
      ASSERT_FALSE(g.ok());
      EXPECT_TRUE(is(g.error(), ErrInvalidInput));
    } else {
      ASSERT_TRUE(g.ok());
      EXPECT_EQ(*g, c.want);
    }
  }
  // Stands apart from the table because the loop passes a fixed duration of 1000.
  EXPECT_FALSE(SuggestedGrade(1, 0, 0, 1, -1).ok());
}

}  // namespace
}  // namespace dovira::practice
