/*
 * Checks a caption pipeline from raw subtitle bytes to JSON: parse yields cues, DeduplicateRolling
 * takes out lines that rolling captions show again, and BuildSegments regroups the words into
 * sentences. BuildSegments is handed cues that still hold their repeats and returns text without
 * them, so the tests rely on it doing the deduplication itself. Small helpers build cues with
 * exact timings and reduce results to sizes, texts or error codes. The repeat rule is tested
 * twice: by worked examples, and against a slow reference version on random and exhaustively
 * listed cues.
 */
#include <algorithm>
#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transcript/transcript.h"
#include "transcript/transcript_json.h"

namespace dovira::transcript {
namespace {

using ::testing::ElementsAre;

// One spoken word with its times in milliseconds. It lacks the estimated flag of Word, which cueOf
// sets to false.
struct W {
  std::string text;
  int64_t start, end;
};

// A cue carrying exact words, as speech recognition makes them.
Cue cueOf(std::vector<W> ws) {
  // Text is the words joined by single spaces, so splitting it at whitespace gives back the same
  // words and the cue passes the word check. The lines member stays empty, which marks the cue as
  // one that deduplication must leave alone.
  Cue c;
  for (size_t i = 0; i < ws.size(); ++i) {
    if (i > 0) c.Text.push_back(' ');
    c.Text += ws[i].text;
    c.Words.push_back(Word{ws[i].text, ws[i].start, ws[i].end, false});
  }
  // The list must hold at least one word, since front and back of an empty vector are undefined.
  // Spanning first start to last end keeps ordered words inside the cue range.
  c.StartMs = ws.front().start;
  c.EndMs = ws.back().end;
  return c;
}

// Words "w0 w1 ..." of 100 ms each, back to back; texts may be overridden by index.
std::vector<Word> run(size_t n, std::map<size_t, std::string> texts = {}) {
  // Word i runs from i * 100 to (i + 1) * 100, so word 4 covers 400 to 500 and no pause lies
  // between words. The map is taken by value because its operator[] is not const; the count check
  // keeps it from inserting blanks.
  std::vector<Word> out;
  for (size_t i = 0; i < n; ++i) {
    std::string t = texts.count(i) ? texts[i] : "w" + std::to_string(i);
    out.push_back(Word{t, static_cast<int64_t>(i) * 100, static_cast<int64_t>(i + 1) * 100, false});
  }
  return out;
}

std::vector<size_t> sizes(const std::vector<std::vector<Word>>& runs) {
  std::vector<size_t> out;
  for (const auto& r : runs) out.push_back(r.size());
  return out;
}

std::vector<std::string> texts(const std::vector<Segment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.Text);
  return out;
}

// Returns "ok" for no error and the bare code for a ValidationError. Another kind of error comes
// back with its text after "other: ", so a failed comparison shows what happened instead of
// dereferencing a null pointer.
std::string code(const Error& e) {
  if (!e) return "ok";
  const auto* v = as<ValidationError>(e);
  return v ? v->Code : "other: " + e.text();
}

// A fatal ASSERT needs a function returning void, so a failure is recorded with EXPECT and an
// empty list is returned. Callers that index into the result must therefore assert its size first.
std::vector<Segment> mustBuild(const std::vector<Cue>& cues) {
  auto r = BuildSegments(cues);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r ? *r : std::vector<Segment>{};
}

// The three word tests steer grouping and splitting: a sentence end closes a group, while clause
// ends and conjunctions offer places to cut a long one.
TEST(Words, SentenceClauseAndConjunction) {
  // Closing quotes and brackets after the mark are skipped, so end.]} still ends a sentence. There
  // is no exception for abbreviations: "Mr." counts as an end. A closing quote by itself does not,
  // nor does a mark inside the word.
  for (const char* w : {"end.", "Mr.", "U.S.", "...", "what?", "wow!", "end.\"", "end.)\u201D", "said.'", "\u3002",
                        "\u597D\uFF01", "\u5417\uFF1F", "(aside.)", "end.]}"}) {
    EXPECT_TRUE(sentenceEnd(w)) << w;
  }
  for (const char* w : {"word", "word,", "\"", "end.x", "", "\u2019", "end\u2019s"}) EXPECT_FALSE(sentenceEnd(w)) << w;
  // The same closers are skipped after a comma, semicolon or colon. A full stop belongs to
  // sentenceEnd and gives false here.
  for (const char* w : {"well,", "this;", "note:", "said,\u201D", "it,)"}) EXPECT_TRUE(clauseEnd(w)) << w;
  for (const char* w : {"well", ",x", "end."}) EXPECT_FALSE(clauseEnd(w)) << w;
  // The whole word must match, ignoring case, so "andy" and "and," both fail. The dotted capital I
  // (U+0130) has to fold to a plain i for the sixth word to match "if".
  for (const char* w : {"and", "AND", "Because", "although", "if", "\u0130f", "whereas"}) EXPECT_TRUE(conjunction(w)) << w;
  for (const char* w : {"and,", "andy", "then", "", "either"}) EXPECT_FALSE(conjunction(w)) << w;
}

TEST(ValidateCue, Codes) {
  // A cue without words skips the word checks: "a b" with this empty list is ok, whereas "a b"
  // with just the word "a" is a mismatch.
  const std::vector<Word> none;
  struct Case {
    std::string text;
    int64_t start, end;
    std::vector<Word> words;
    std::string want;
  } cases[] = {
      {"a b", 0, 1000, none, "ok"},
      {"a b", 2000, 1000, none, "invalid_cue_range"},
      {"a b", 1000, 1000, none, "invalid_cue_range"},
      {"a b", -1, 1000, none, "invalid_cue_range"},
      {" \n\u3000", 0, 1000, none, "empty_cue"},
      {"", 0, 1000, none, "empty_cue"},
      {"a  b\n", 0, 1000, {{"a", 0, 500}, {"b", 500, 1000}}, "ok"},
      {"a b", 0, 1000, {{"a", 0, 500}}, "word_text_mismatch"},
      {"a b", 0, 1000, {{"a", 0, 500}, {"c", 500, 1000}}, "word_text_mismatch"},
      {"a b", 0, 1000, {{"a", 0, 500}, {"B", 500, 1000}}, "word_text_mismatch"},
      {"a b", 100, 1000, {{"a", 0, 500}, {"b", 500, 1000}}, "invalid_word_range"},
      {"a b", 0, 1000, {{"a", 0, 500}, {"b", 500, 1001}}, "invalid_word_range"},
      {"a b", 0, 1000, {{"a", 500, 400}, {"b", 500, 1000}}, "invalid_word_range"},
      {"a b", 0, 1000, {{"a", 0, 0}, {"b", 1000, 1000}}, "ok"},
      // The first offending word decides: range of word 1 before text of word 2.
      {"a b", 0, 1000, {{"a", 0, 2000}, {"x", 500, 1000}}, "invalid_word_range"},
      {"a b", 0, 1000, {{"x", 0, 500}, {"b", 500, 2000}}, "word_text_mismatch"},
  };
  // The cue must start at 0 or later and end after it starts, while a word may have zero length.
  // Words must match the whitespace-separated text in number, order and case, and lie inside the
  // cue with both ends included: an end of 1000 passes in a cue ending at 1000, and 1001 fails.
  for (const auto& c : cases) EXPECT_EQ(code(validateCue(c.text, c.start, c.end, c.words)), c.want) << c.text;
}

// Up to 15 words stay whole. A longer run is cut after a clause end or before a conjunction, at
// the allowed position nearest the middle, or at the middle itself if there is none. "five," at
// index 4 gives a cut at 5, and "and" at index 11 gives a cut at 11, because the conjunction opens
// the second piece.
TEST(SplitLong, CutPositions) {
  EXPECT_THAT(sizes(splitLong(run(15))), ElementsAre(15));
  EXPECT_THAT(sizes(splitLong(run(16))), ElementsAre(8, 8));
  EXPECT_THAT(sizes(splitLong(run(16, {{4, "five,"}}))), ElementsAre(5, 11));
  EXPECT_THAT(sizes(splitLong(run(16, {{11, "and"}}))), ElementsAre(11, 5));
  EXPECT_THAT(sizes(splitLong(run(30))), ElementsAre(15, 15));
  // A comma too close to the edge (piece under 3 words) does not count.
  EXPECT_THAT(sizes(splitLong(run(16, {{1, "two,"}}))), ElementsAre(8, 8));
  // Equal distance from the middle: the earlier position wins.
  EXPECT_THAT(sizes(splitLong(run(20, {{8, "a,"}, {10, "b,"}}))), ElementsAre(9, 11));
  // 31 words with no candidate: cut at 15, then the 16 split again.
  EXPECT_THAT(sizes(splitLong(run(31))), ElementsAre(15, 8, 8));

  // Forty words: the cut lies in 13..27; each piece of 16 or more is split again.
  EXPECT_THAT(sizes(splitLong(run(40, {{12, "x,"}}))), ElementsAre(13, 13, 14));  // 13 is the only candidate
  // After the cut into 20 + 20, the comma at index 11 is within reach of the first half's middle
  // and cuts it into 12 + 8. The second half has no candidate and becomes 10 + 10.
  EXPECT_THAT(sizes(splitLong(run(40, {{11, "x,"}}))), ElementsAre(12, 8, 10, 10));  // 12 is outside: 20 + 20 first
  // The comma at index 26 allows a cut at 27, the last permitted position. In the 27-word piece it
  // is then the final word and offers no inner cut, so that piece falls back to its middle: 13 +
  // 14.
  EXPECT_THAT(sizes(splitLong(run(40, {{26, "x,"}}))), ElementsAre(13, 14, 13));
  // Pieces keep the words in order.
  auto pieces = splitLong(run(16, {{4, "five,"}}));
  EXPECT_EQ(pieces[1].front().Text, "w5");
}

TEST(BuildSegments, ShortFirstSentenceMergesForward) {
  // The first group has two words, too few to stand alone, and no group before it, so it joins the
  // next one even across the cue boundary. The segment takes its start from the first word and its
  // end from the last.
  auto segs = mustBuild({cueOf({{"Hello", 0, 400}, {"there.", 400, 800}}),
                         cueOf({{"How", 900, 1000}, {"are", 1000, 1100}, {"you", 1100, 1200}, {"today?", 1200, 1500}})});
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].Text, "Hello there. How are you today?");
  EXPECT_EQ(segs[0].StartMs, 0);
  EXPECT_EQ(segs[0].EndMs, 1500);
  EXPECT_EQ(segs[0].Words.size(), 6u);
  EXPECT_EQ(segs[0].Index, 0);
  EXPECT_FALSE(segs[0].Manual);
  EXPECT_TRUE(segs[0].ID.empty());

  // No cues is a valid input that gives no segments, not an error.
  EXPECT_TRUE(mustBuild({}).empty());
  // A single group stays whatever its size; a chain of short ones ends as one.
  EXPECT_THAT(texts(mustBuild({cueOf({{"Hi.", 0, 100}})})), ElementsAre("Hi."));
  // Merging repeats while the result is still short: "A." takes in "B.", and those two words then
  // take in "C.".
  EXPECT_THAT(texts(mustBuild({cueOf({{"A.", 0, 100}, {"B.", 100, 200}, {"C.", 200, 300}})})), ElementsAre("A. B. C."));
  // A short last sentence joins the previous one.
  EXPECT_THAT(texts(mustBuild({cueOf({{"How", 0, 100}, {"are", 100, 200}, {"you?", 200, 300}, {"Fine.", 300, 400}})})),
              ElementsAre("How are you? Fine."));
}

TEST(BuildSegments, PausesCut) {
  // The pause sits between c, which ends at 300, and d, which starts at 300 + gap. Three words on
  // each side are enough to stand alone, so no merging of short groups can hide the cut.
  auto six = [](int64_t gap) {
    return cueOf({{"a", 0, 100}, {"b", 100, 200}, {"c", 200, 300},
                  {"d", 300 + gap, 400 + gap}, {"e", 400 + gap, 500 + gap}, {"f", 500 + gap, 600 + gap}});
  };
  // The pause must exceed 400 ms: 401 cuts and exactly 400 does not.
  EXPECT_THAT(texts(mustBuild({six(401)})), ElementsAre("a b c", "d e f"));
  EXPECT_THAT(texts(mustBuild({six(400)})), ElementsAre("a b c d e f"));
  // Overlapping words never cut.
  EXPECT_THAT(texts(mustBuild({six(-50)})), ElementsAre("a b c d e f"));
}

TEST(BuildSegments, ShortMiddleGroupGoesToTheNearerSide) {
  // "Yes sir." is the short group, and its neighbours have three words each. The gaps stay below
  // the pause limit, so the groups come from the full stops alone and the gaps just decide the
  // side. With 200 and 300, "Yes" starts at 500 and "Four" at 1000.
  auto build = [](int64_t gapBefore, int64_t gapAfter) {
    int64_t t = 300 + gapBefore;
    return texts(mustBuild({cueOf({{"One", 0, 100}, {"two", 100, 200}, {"three.", 200, 300},
                                   {"Yes", t, t + 100}, {"sir.", t + 100, t + 200},
                                   {"Four", t + 200 + gapAfter, t + 300 + gapAfter},
                                   {"five", t + 300 + gapAfter, t + 400 + gapAfter},
                                   {"six.", t + 400 + gapAfter, t + 500 + gapAfter}})}));
  };
  EXPECT_THAT(build(200, 300), ElementsAre("One two three. Yes sir.", "Four five six."));
  EXPECT_THAT(build(300, 200), ElementsAre("One two three.", "Yes sir. Four five six."));
  // Equal gaps send the short group to the one before it.
  EXPECT_THAT(build(250, 250), ElementsAre("One two three. Yes sir.", "Four five six."));
}

TEST(BuildSegments, LongSentencesAreSplit) {
  std::vector<W> ws;
  // Sixteen words form a single sentence, one more than a segment may hold. The comma at index 4
  // makes the cut at 5, so the second segment starts at 5 * 100 = 500 ms.
  for (int i = 0; i < 16; ++i) ws.push_back({i == 4 ? "five," : "w" + std::to_string(i), i * 100, i * 100 + 100});
  ws.back().text = "end.";
  auto segs = mustBuild({cueOf(ws)});
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].Words.size(), 5u);
  EXPECT_EQ(segs[1].Words.size(), 11u);
  EXPECT_EQ(segs[1].StartMs, 500);
  EXPECT_EQ(segs[1].Index, 1);
}

TEST(BuildSegments, CuesWithoutWordsAreEstimated) {
  // With no words given, the cue's time is shared out by length in code points, not counting
  // whitespace: 3 + 3 + 6 = 12 over 1300 ms. "One" therefore ends at 1000 + 1300 * 3 / 12 = 1325.
  Cue c;
  c.Text = "One two\nthree.";
  c.StartMs = 1000;
  c.EndMs = 2300;
  auto segs = mustBuild({c});
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].Text, "One two three.");  // line breaks do not survive
  ASSERT_EQ(segs[0].Words.size(), 3u);
  EXPECT_TRUE(segs[0].Words[0].Estimated);
  EXPECT_EQ(segs[0].Words[0].EndMs, 1325);  // 3 of 12 code points
}

TEST(BuildSegments, InvalidCuesFail) {
  Cue reversed;
  reversed.Text = "a b c";
  reversed.StartMs = 2000;
  reversed.EndMs = 1000;
  // One bad cue fails the whole call, although the cue before it is fine; no partial result is
  // returned.
  auto r = BuildSegments({cueOf({{"fine", 0, 100}}), reversed});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid.argument: invalid_cue_range");

  Cue mismatch = cueOf({{"a", 0, 100}, {"b", 100, 200}});
  mismatch.Text = "a c";
  EXPECT_EQ(code(BuildSegments({mismatch}).error()), "word_text_mismatch");

  // An inline timestamp inside a word splits the word but not the text.
  auto cues = parse("WEBVTT\n\n00:00.000 --> 00:02.000\nhel<00:00:01.000>lo\n", true);
  ASSERT_TRUE(cues.ok());
  // The words are "hel" and "lo" while the text splits into the single word "hello". Parsing
  // accepts this, and the mismatch surfaces when segments are built.
  ASSERT_EQ((*cues)[0].Words.size(), 2u);
  EXPECT_EQ(code(BuildSegments(*cues).error()), "word_text_mismatch");
}

// Rolling captions with inline times: a cue introduces a line, a 10 ms cue shows it again, and the
// next cue keeps it on top while adding a new line. Inline times mark the lines that are newly
// spoken.
const char* kRolling =
    "WEBVTT\n\n"
    "00:00:01.000 --> 00:00:02.000\nhello <00:00:01.500>world\n\n"
    "00:00:02.000 --> 00:00:02.010\nhello world\n\n"
    "00:00:02.010 --> 00:00:04.000\nhello world\nthis <00:00:03.000>is\n";

// The same cues without inline times. Two repeating cues, one of which adds a line, are too few to
// count as rolling, so nothing here may be removed.
const char* kPlain =
    "WEBVTT\n\n"
    "00:00:01.000 --> 00:00:02.000\nhello world\n\n"
    "00:00:02.000 --> 00:00:02.010\nhello world\n\n"
    "00:00:02.010 --> 00:00:04.000\nhello world\nthis is\n";

TEST(DeduplicateRolling, AutomaticCaptions) {
  auto cues = parse(kRolling, true);
  ASSERT_TRUE(cues.ok()) << cues.error().text();
  // The second result counts removed words, not lines or cues. The middle cue goes entirely
  // because it follows a cue with inline times (2 words), and the third loses its first line (2
  // more).
  auto [left, removed] = DeduplicateRolling(*cues);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].Text, "hello world");
  EXPECT_EQ(left[1].Text, "this is");
  ASSERT_EQ(left[1].lines.size(), 1u);
  ASSERT_EQ(left[1].Words.size(), 2u);
  EXPECT_EQ(left[1].Words[0], (Word{"this", 2010, 3000, false}));  // retimed from its own line
  EXPECT_EQ(removed, 4);

  // The original cues go in here, not the reduced list, which shows that BuildSegments removes the
  // repeats on its own. The two short groups that remain join into one.
  auto segs = mustBuild(*cues);
  EXPECT_THAT(texts(segs), ElementsAre("hello world this is"));
}

TEST(DeduplicateRolling, NothingRollingKeepsEverything) {
  auto cues = parse(kPlain, true);
  ASSERT_TRUE(cues.ok());
  auto [left, removed] = DeduplicateRolling(*cues);
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(removed, 0);
  // There is no sentence end and no pause between these cues, so their eight words form one group.
  auto segs = mustBuild(*cues);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].Text, "hello world hello world hello world this is");
}

TEST(DeduplicateRolling, RulesOfTheRepeat) {
  // An overlapping cue repeats the previous line: removed even without anchors.
  auto overlap = parse(
      "WEBVTT\n\n00:01.000 --> 00:03.000\nfirst line\n\n00:02.000 --> 00:04.000\nfirst line\nsecond line\n", true);
  ASSERT_TRUE(overlap.ok());
  // The second cue starts at 2000, before the first ends at 3000. The overlap suffices because a
  // new line follows the repeated one.
  auto [a, removedA] = DeduplicateRolling(*overlap);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].Text, "second line");
  EXPECT_EQ(removedA, 2);

  // More than 50 ms apart: not adjacent, nothing removed.
  auto apart = parse(
      "WEBVTT\n\n00:01.000 --> 00:02.000\na <00:01.500>b\n\n00:02.051 --> 00:04.000\na b\nc d\n", true);
  ASSERT_TRUE(apart.ok());
  // The inline time in the first cue would otherwise qualify the repeat; the 51 ms gap alone
  // prevents it.
  EXPECT_EQ(DeduplicateRolling(*apart).second, 0);

  // A cue with words and no parsed lines (speech recognition) is never changed.
  auto rolled = parse("WEBVTT\n\n00:01.000 --> 00:02.000\nhello <00:01.500>world\n", true);
  ASSERT_TRUE(rolled.ok());
  std::vector<Cue> cues = *rolled;
  // This cue would be dropped as a bare repeat after a rolling cue if it had parsed lines. Having
  // words but no lines is what protects it.
  cues.push_back(cueOf({{"hello", 2000, 2005}, {"world", 2005, 2010}}));
  auto [b, removedB] = DeduplicateRolling(cues);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(removedB, 0);

  // Without words or parsed lines the lines come from the text.
  Cue textOnly;
  // The spaces around the second line must be trimmed away. Words stay empty after trimming, so
  // their times can still be estimated later from the text that is left.
  textOnly.Text = "hello world\n  more words ";
  textOnly.StartMs = 2000;
  textOnly.EndMs = 3000;
  cues = *rolled;
  cues.push_back(textOnly);
  auto [c, removedC] = DeduplicateRolling(cues);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].Text, "more words");
  EXPECT_TRUE(c[1].Words.empty());
  EXPECT_EQ(removedC, 2);
}

// The repeat rule written the plain way (every candidate length, every line compared), to
// check the linear search against.
std::pair<std::vector<Cue>, int64_t> referenceDedup(std::vector<Cue> cues) {
  // Parsed lines are used as they are; otherwise the text is split at line breaks, spaces are
  // trimmed and blank lines dropped. The condition start <= size visits an empty last line once,
  // and start = nl + 1 then ends the loop.
  auto linesOf = [](const Cue& cue) {
    std::vector<cueLine> lines = cue.lines;
    if (lines.empty()) {
      std::string_view t = cue.Text;
      for (size_t start = 0; start <= t.size();) {
        size_t nl = std::min(t.find('\n', start), t.size());
        std::string line(t.substr(start, nl - start));
        while (!line.empty() && line.back() == ' ') line.pop_back();
        while (!line.empty() && line.front() == ' ') line.erase(0, 1);
        if (!line.empty()) lines.push_back({line, {}});
        start = nl + 1;
      }
    }
    return lines;
  };
  // Whether cue i's first c lines, free of anchors, are cue i-1's last c lines.
  auto repeats = [&](size_t i, size_t c) {
    // Comparison is with the previous cue as it came in, even if that cue was itself trimmed or
    // dropped; cues must therefore stay unmodified throughout. With previous lines a, b and
    // current lines b, c, a count of 1 compares the first b with the last line before it and
    // matches.
    if (i == 0) return false;
    const Cue& cue = cues[i];
    // Negative times never count as adjacent. The difference may itself be negative, so
    // overlapping cues qualify along with gaps of up to 50 ms.
    bool adjacent = cue.StartMs >= 0 && cues[i - 1].EndMs >= 0 && cue.StartMs - cues[i - 1].EndMs <= 50;
    bool eligible = !cue.lines.empty() || cue.Words.empty();
    auto lines = linesOf(cue), prev = linesOf(cues[i - 1]);
    if (!adjacent || !eligible || c > lines.size() || c > prev.size()) return false;
    for (size_t j = 0; j < c; ++j) {
      if (!lines[j].anchors.empty() || lines[j].text != prev[prev.size() - c + j].text) return false;
    }
    return true;
  };
  // Runs of at least three cues that each repeat, at least two of them adding lines, roll.
  std::vector<bool> chained(cues.size(), false);
  // The run covers cues i to j - 1, without the cue that first showed the lines. Four identical
  // chorus cues give three repeats but add nothing, so they do not roll; three repeats that each
  // add a line do.
  for (size_t i = 1; i < cues.size();) {
    size_t j = i, adding = 0;
    for (;; ++j) {
      if (j >= cues.size()) break;
      size_t m = linesOf(cues[j]).size(), largest = 0;
      for (size_t c = 1; c <= m; ++c) {
        if (repeats(j, c)) largest = c;
      }
      if (largest == 0) break;
      if (largest < m) ++adding;
    }
    if (j - i >= 3 && adding >= 2) {
      for (size_t q = i; q < j; ++q) chained[q] = true;
    }
    // Cue j ended the run because it repeats nothing, so it cannot begin another and is skipped.
    i = j + 1;
  }

  std::vector<Cue> out;
  int64_t removed = 0;
  int64_t prevEnd = 0;
  bool prevRolling = false;
  for (size_t i = 0; i < cues.size(); ++i) {
    Cue cue = cues[i];
    std::vector<cueLine> lines = linesOf(cue);
    const bool rolling = prevRolling || chained[i];
    size_t k = 0;
    // The longest repeat is tried first, but a shorter one may win. If both cues are "a", "a" and
    // overlap without rolling, a repeat of 2 would empty the cue and is refused, then a repeat of
    // 1 passes and one "a" stays.
    for (size_t c = lines.size(); c >= 1; --c) {
      if (!repeats(i, c)) continue;
      bool ok;
      if (c == lines.size()) {
        ok = rolling;
      } else {
        // A repeat that leaves lines behind needs one sign of rolling: an overlap, a rolling
        // state, or an inline time in the lines that remain.
        bool rest = false;
        for (size_t j = c; j < lines.size(); ++j) rest = rest || !lines[j].anchors.empty();
        ok = cue.StartMs < prevEnd || rolling || rest;
      }
      if (ok) {
        k = c;
        break;
      }
    }
    bool anchors = false;
    for (const auto& l : lines) anchors = anchors || !l.anchors.empty();
    // Rolling passes from cue to cue: inline times start it, and a removal keeps it going for the
    // next cue. A cue with neither ends it unless the next one belongs to a chained run.
    prevRolling = anchors || k > 0;
    prevEnd = cue.EndMs;
    for (size_t j = 0; j < k; ++j) {
      std::string_view t = lines[j].text;
      // Words are counted as spaces plus one, which relies on trimmed, non-empty lines with single
      // spaces between words.
      removed += static_cast<int64_t>(std::count(t.begin(), t.end(), ' ') + 1);
    }
    // Three outcomes: no repeat keeps the cue untouched, a partial repeat trims it, and a repeat
    // of all its lines adds nothing to the output.
    if (k == 0) {
      out.push_back(cue);
    } else if (k < lines.size()) {
      // This must be read before cue.lines is replaced below, since a text-only cue gains lines
      // there too. Only parsed cues get new word times.
      const bool parsed = !cue.lines.empty();
      lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(k));
      cue.Text.clear();
      for (size_t j = 0; j < lines.size(); ++j) cue.Text += (j ? "\n" : "") + lines[j].text;
      if (parsed) cue.Words = wordsForLines(lines, cue.StartMs, cue.EndMs);
      cue.lines = lines;
      out.push_back(cue);
    }
  }
  return {out, removed};
}

TEST(DeduplicateRolling, MatchesThePlainRuleOnRandomCues) {
  // The fixed seed makes a failing round repeatable. Taking the remainder directly avoids the
  // standard distributions, whose results may differ between libraries.
  std::mt19937 rng(7);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // "x y z" has the same words as "x y" followed by "z", so a search that compared words instead
  // of whole lines would give a different answer.
  const char* texts[] = {"x y", "z", "x y z", "w"};
  int dropped = 0, trimmed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<Cue> cues;
    int64_t t = pick(3) == 0 ? -5 : 0;
    for (int c = 0, n = 1 + pick(6); c < n; ++c) {
      Cue cue;
      // Steps fall on each side of the rule's limits: 60 is too far apart, -30 overlaps, and 0 to
      // 50 is adjacent. The start of -5 in some rounds brings in negative times as well.
      t += pick(4) == 0 ? 60 : pick(3) == 0 ? -30 : pick(51);
      cue.StartMs = t;
      cue.EndMs = t + (pick(3) == 0 ? 10 + pick(15) : 100 + pick(900));
      t = cue.EndMs;
      const int kind = pick(5);  // 0: words without lines; 1: text only; else parsed lines
      for (int l = 0, nl = pick(5); l < nl; ++l) {
        cueLine line{texts[pick(4)], {}};
        if (kind >= 2 && pick(4) == 0) line.anchors.push_back({line.text.size(), cue.StartMs});
        cue.lines.push_back(line);
      }
      for (size_t l = 0; l < cue.lines.size(); ++l) cue.Text += (l ? "\n" : "") + cue.lines[l].text;
      // Order matters: text and words are made from the lines before kinds 0 and 1 lose them on
      // the next step.
      if (kind == 0) cue.Words = wordsForLines(cue.lines, cue.StartMs, cue.EndMs);
      if (kind <= 1) cue.lines.clear();
      if (kind >= 2) cue.Words = wordsForLines(cue.lines, cue.StartMs, cue.EndMs);
      cues.push_back(cue);
    }
    auto [got, removed] = DeduplicateRolling(cues);
    auto [want, wantRemoved] = referenceDedup(cues);
    ASSERT_EQ(removed, wantRemoved) << "round " << round;
    // Fewer cues means at least one was dropped whole; the same number with words removed means
    // cues were just trimmed.
    if (removed > 0) (got.size() < cues.size() ? dropped : trimmed)++;
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].Text, want[i].Text) << "round " << round;
      ASSERT_EQ(got[i].Words, want[i].Words) << "round " << round;
      ASSERT_EQ(got[i].lines, want[i].lines) << "round " << round;
    }
  }
  // The random cues reach both outcomes often enough to mean something.
  EXPECT_GT(dropped, 10);
  EXPECT_GT(trimmed, 50);
}

// Every pair of line lists of up to six lines over two texts (so periodic lists, whose
// repeats overlap, are all there; six lines are the fewest where a wrong fallback of the
// linear search shows), with an anchor on no line, the first or the last, under each way a
// repeat may qualify: the borders the linear search walks must be the lengths the plain rule
// tries.
TEST(DeduplicateRolling, MatchesThePlainRuleOnAllSmallLineLists) {
  // Each bit pattern picks one of two texts per line, giving 1 + 2 + 4 + ... + 64 = 127 lists. The
  // texts differ in word count, so the removed total also depends on which lines went.
  std::vector<std::vector<std::string>> lists;
  for (int len = 0; len <= 6; ++len) {
    for (int bits = 0; bits < (1 << len); ++bits) {
      std::vector<std::string> l;
      for (int j = 0; j < len; ++j) l.push_back((bits >> j) & 1 ? "b c" : "a");
      lists.push_back(l);
    }
  }
  auto make = [](const std::vector<std::string>& texts, int64_t start, int64_t end, int anchored) {
    Cue c;
    c.StartMs = start;
    c.EndMs = end;
    for (size_t j = 0; j < texts.size(); ++j) {
      cueLine l{texts[j], {}};
      if (static_cast<int>(j) == anchored) l.anchors.push_back({0, start});
      c.lines.push_back(l);
      c.Text += (j ? "\n" : "") + texts[j];
    }
    c.Words = wordsForLines(c.lines, start, end);
    return c;
  };
  struct Setting {
    bool prevRolling;
    int64_t start, length;  // the previous cue runs from 1000 to 2000 ms
  };
  const Setting settings[] = {
      {true, 2000, 20},    // a bare repeat may go, and so may a leading one
      {false, 1990, 500},  // only a leading repeat, through the overlap
      {false, 2000, 500},  // only a leading repeat followed by an anchored line
  };
  int64_t removedTotal = 0;
  for (const Setting& set : settings) {
    for (const auto& prevTexts : lists) {
      // An empty previous cue has no line to hold the inline time that would make it rolling.
      if (set.prevRolling && prevTexts.empty()) continue;
      const Cue prev = make(prevTexts, 1000, 2000, set.prevRolling ? 0 : -1);
      for (const auto& texts : lists) {
        // An inline time on the first line blocks any repeat, while one on the last line can
        // qualify a repeat of the lines before it. Lists of zero or one line try the same value
        // twice, which does no harm.
        for (int anchored : {-1, 0, static_cast<int>(texts.size()) - 1}) {
          const std::vector<Cue> cues = {prev, make(texts, set.start, set.start + set.length, anchored)};
          auto [got, removed] = DeduplicateRolling(cues);
          auto [want, wantRemoved] = referenceDedup(cues);
          ASSERT_EQ(removed, wantRemoved);
          ASSERT_EQ(got.size(), want.size());
          ASSERT_EQ(got.back().Text, want.back().Text);
          ASSERT_EQ(got.back().Words, want.back().Words);
          removedTotal += removed;
        }
      }
    }
  }
  // Guards against a vacuous pass in which both versions never remove a word.
  EXPECT_GT(removedTotal, 0);
}

// UTF-16 bytes of `s`, with the byte-order mark first.
std::string utf16(std::u16string_view s, bool littleEndian, bool mark = true) {
  std::string out;
  // Splits one code unit into two bytes: U+00E9 becomes E9 00 in little-endian order and 00 E9 in
  // big-endian. Surrogates are written unchecked, so that a lone one can reach the parser.
  auto put = [&](char16_t c) {
    char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    out += littleEndian ? std::string{lo, hi} : std::string{hi, lo};
  };
  if (mark) put(u'\uFEFF');
  for (char16_t c : s) put(c);
  return out;
}

// Subtitle files in the shapes users bring: what each reads as (all segment texts joined by
// a space), or the error it gives.
TEST(Subtitles, AsUsersHaveThem) {
  // Older automatic captions: cues of three lines without inline times, each shown again by a
  // short cue, and rolling up a line at a time.
  const std::string olderRolling =
      "WEBVTT\n\n"
      "00:00:00.000 --> 00:00:02.000\nthe man who\ninspired the\ncharacter\n\n"
      "00:00:02.000 --> 00:00:02.300\nthe man who\ninspired the\ncharacter\n\n"
      "00:00:02.300 --> 00:00:04.000\ninspired the\ncharacter\nwas born in\n\n"
      "00:00:04.000 --> 00:00:04.150\ninspired the\ncharacter\nwas born in\n\n"
      "00:00:04.150 --> 00:00:06.000\ncharacter\nwas born in\na small town\n";
  // The same captions as a download tool writes them when asked for SubRip.
  const std::string convertedSrt =
      "1\n00:00:00,000 --> 00:00:02,000\nthe man who\ninspired the\ncharacter\n\n"
      "2\n00:00:02,000 --> 00:00:02,300\nthe man who\ninspired the\ncharacter\n\n"
      "3\n00:00:02,300 --> 00:00:04,000\ninspired the\ncharacter\nwas born in\n\n"
      "4\n00:00:04,000 --> 00:00:04,150\ninspired the\ncharacter\nwas born in\n\n"
      "5\n00:00:04,150 --> 00:00:06,000\ncharacter\nwas born in\na small town\n";
  // Each cue after the first repeats one line and adds one. That makes three repeats in a row, the
  // fewest that count as rolling without inline times.
  const std::string twoLineRolling =
      "1\n00:00:00,000 --> 00:00:01,000\nso today we\n\n"
      "2\n00:00:01,000 --> 00:00:02,000\nso today we\nare going to\n\n"
      "3\n00:00:02,000 --> 00:00:03,000\nare going to\ntalk about\n\n"
      "4\n00:00:03,000 --> 00:00:04,000\ntalk about\nrolling captions\n";
  const std::string spoken = "the man who inspired the character was born in a small town";
  // Ordinary subtitles that repeat a line by chance, or a chorus: every line was said.
  const std::string chance =
      "1\n00:00:01,000 --> 00:00:02,000\nHelp!\n\n"
      "2\n00:00:02,000 --> 00:00:03,000\nHelp!\nSomebody help me!\n\n"
      "3\n00:00:03,000 --> 00:00:05,000\nWhere are you?\n";
  const std::string chorus =
      "1\n00:00:01,000 --> 00:00:02,000\nNa na na\n\n2\n00:00:02,000 --> 00:00:03,000\nNa na na\n\n"
      "3\n00:00:03,000 --> 00:00:04,000\nNa na na\n\n4\n00:00:04,000 --> 00:00:05,000\nNa na na\n";
  const std::string wellFormed =
      "1\n00:00:01,000 --> 00:00:02,500\nI don\u2019t like the caf\u00E9.\n\n"
      "2\n00:00:02,500 --> 00:00:04,000\n<i>Neither do I,</i> she said.\n";
  const std::string wellFormedWords = "I don\u2019t like the caf\u00E9. Neither do I, she said.";
  const std::u16string wellFormed16 =
      u"1\n00:00:01,000 --> 00:00:02,500\nI don\u2019t like the caf\u00E9.\n\n"
      u"2\n00:00:02,500 --> 00:00:04,000\n<i>Neither do I,</i> she said.\n";
  // Byte 92 is the curly apostrophe and E9 is the accented e in Windows-1252; neither is valid
  // UTF-8 where it stands here. The line ends are CRLF, so both differences have to vanish for the
  // words to match.
  const std::string windows1252 =
      "1\r\n00:00:01,000 --> 00:00:02,500\r\nI don\x92t like the caf\xE9.\r\n\r\n"
      "2\r\n00:00:02,500 --> 00:00:04,000\r\n<i>Neither do I,</i> she said.\r\n";

  const struct {
    const char* name;
    std::string data;
    bool webvtt;
    std::string want;  // the words, or the error text
  } cases[] = {
      {"older rolling captions", olderRolling, true, spoken},
      {"rolling captions converted to SubRip", convertedSrt, false, spoken},
      {"two-line rolling captions in SubRip", twoLineRolling, false, "so today we are going to talk about rolling captions"},
      {"a line repeated by chance", chance, false, "Help! Help! Somebody help me! Where are you?"},
      {"a chorus", chorus, false, "Na na na Na na na Na na na Na na na"},
      {"well-formed UTF-8", wellFormed, false, wellFormedWords},
      {"Windows-1252", windows1252, false, wellFormedWords},
      {"UTF-16 little-endian with its mark", utf16(wellFormed16, true), false, wellFormedWords},
      {"UTF-16 big-endian with its mark", utf16(wellFormed16, false), false, wellFormedWords},
      {"UTF-16 without a mark", utf16(wellFormed16, true, false), false, "transcript.parse: line 1: unknown_encoding"},
      {"UTF-16 cut in a character", utf16(wellFormed16, true) + "x", false, "transcript.parse: line 1: invalid_utf16"},
      {"UTF-16 with a lone surrogate", utf16(u"1\n00:00:01,000 --> 00:00:02,000\n\xD800\n", true), false,
       "transcript.parse: line 1: invalid_utf16"},
      {"a byte no encoding we read has", "1\n00:00:01,000 --> 00:00:02,000\nab\x81\n", false,
       "transcript.parse: line 1: unknown_encoding"},
      {"direction marks and other invisible characters",
       "WEBVTT\n\n00:01.000 --> 00:03.000\n&lrm;Hello\u200F there,\uFEFF my \u200Bfriend&rlm;.\n\n"
       "00:03.000 --> 00:04.000\n&lrm;\n\n00:04.000 --> 00:06.000\nSee you\u2060 soon\u00AD.\n",
       true, "Hello there, my friend. See you soon."},
      {"markup-only cues are still refused", "WEBVTT\n\n00:01.000 --> 00:03.000\n&lrm;<i></i>\n", true,
       "transcript.parse: line 3: empty_cue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors from parsing and from building land in the same string as the text, so one comparison
    // serves both. Joining the segments with spaces keeps the expected words independent of where
    // segments are cut.
    auto cues = parse(c.data, c.webvtt);
    std::string got;
    if (!cues) {
      got = cues.error().text();
    } else {
      auto segs = BuildSegments(*cues);
      if (!segs) {
        got = segs.error().text();
      } else {
        for (const auto& seg : *segs) got += (got.empty() ? "" : " ") + seg.Text;
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Json, MemberNamesAndOmissions) {
  Segment s;
  s.Text = "Hi there.";
  s.StartMs = 10;
  s.EndMs = 20;
  s.Words = {Word{"Hi", 10, 15, true}, Word{"there.", 15, 20, false}};
  s.Index = 2;
  // "estimated" is written when true and left out when false. Empty ids are omitted, but "manual"
  // and "index" appear even when false or zero.
  EXPECT_EQ(toJson(s).dump(),
            R"({"text":"Hi there.","startMs":10,"endMs":20,"words":[{"text":"Hi","startMs":10,"endMs":15,"estimated":true},)"
            R"({"text":"there.","startMs":15,"endMs":20}],"manual":false,"index":2})");
  s.ID = "id1";
  s.SourceID = "src";
  s.Words.clear();
  s.Manual = true;
  EXPECT_EQ(toJson(s).dump(),
            R"({"id":"id1","sourceId":"src","text":"Hi there.","startMs":10,"endMs":20,"manual":true,"index":2})");
  Cue c;
  c.Text = "x";
  // Parsed lines never reach the JSON, and an empty word list is omitted, while zero times are
  // still written.
  c.lines = {cueLine{"x", {}}};
  EXPECT_EQ(toJson(c).dump(), R"({"text":"x","startMs":0,"endMs":0})");
}

TEST(Json, ReadsWhatItWrites) {
  auto cues = parse(kRolling, true);
  ASSERT_TRUE(cues.ok());
  auto segs = mustBuild(*cues);
  // Fills in members that BuildSegments leaves empty or false, so the round trip covers them too.
  segs[0].ID = "abc";
  segs[0].SourceID = "src";
  segs[0].Manual = true;
  auto text = json::write(toJson(segs));
  ASSERT_TRUE(text.ok());
  auto value = json::read(*text);
  ASSERT_TRUE(value.ok());
  auto back = segmentsFromJson(*value);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, segs);

  auto cueText = json::write(toJson(*cues));
  ASSERT_TRUE(cueText.ok());
  auto cuesBack = cuesFromJson(*json::read(*cueText));
  ASSERT_TRUE(cuesBack.ok());
  // Whole cues cannot be compared, because the lines are lost in JSON; the words and the absence
  // of lines are checked instead.
  ASSERT_EQ(cuesBack->size(), cues->size());
  EXPECT_EQ((*cuesBack)[2].Words, (*cues)[2].Words);
  EXPECT_TRUE((*cuesBack)[2].lines.empty());
}

TEST(Json, ClassicReadingRules) {
  // Member names match whatever their case, null stands for an empty list, and unknown members are
  // ignored.
  auto v = json::read(R"({"TEXT":"a b","startms":5,"EndMs":9,"words":null,"extra":[1]})");
  ASSERT_TRUE(v.ok());
  auto c = cueFromJson(*v);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Text, "a b");
  EXPECT_EQ(c->StartMs, 5);
  EXPECT_EQ(c->EndMs, 9);
  EXPECT_TRUE(c->Words.empty());

  struct Case {
    std::string json, want;
  } bad[] = {
      {R"({"text":"a","startMs":1.5})", "transcript.json: cue \"startMs\": want integer"},
      {R"({"text":"a","endMs":9223372036854775808})", "transcript.json: cue \"endMs\": want integer"},
      {R"({"text":7})", "transcript.json: cue \"text\": want string"},
      {R"({"words":[{"text":"a","estimated":1}]})", "transcript.json: word \"estimated\": want boolean"},
      {R"({"words":{}})", "transcript.json: cue \"words\": want list"},
      {R"([])", "transcript.json: cue: want object"},
  };
  // Each text is well-formed JSON, so reading succeeds and the error must come from the
  // conversion, naming the type, the member and what was wanted. The large endMs is 2^63, one more
  // than int64_t can hold.
  for (const auto& b : bad) {
    auto parsed = json::read(b.json);
    ASSERT_TRUE(parsed.ok()) << b.json;
    auto r = cueFromJson(*parsed);
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_EQ(r.error().text(), b.want);
  }
  EXPECT_FALSE(segmentsFromJson(json::Value("x")).ok());
  // A default-constructed value is accepted as a segment list, whereas a string is refused.
  EXPECT_TRUE(segmentsFromJson(json::Value()).ok());
}

}  // namespace
}  // namespace dovira::transcript
