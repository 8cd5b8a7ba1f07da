#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transcript/text.h"
#include "transcript/transcript.h"

namespace dovira::transcript {
namespace {

using ::testing::ElementsAre;

// The parse error's line and code, or "ok".
std::string failure(std::string_view data, bool webvtt) {
  auto r = parse(data, webvtt);
  if (r) return "ok";
  const auto* pe = as<ParseError>(r.error());
  if (!pe) return "not a ParseError: " + r.error().text();
  return std::to_string(pe->Line) + ":" + pe->Code;
}

std::vector<Cue> mustParse(std::string_view data, bool webvtt) {
  auto r = parse(data, webvtt);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r ? *r : std::vector<Cue>{};
}

std::vector<std::string> texts(const std::vector<Cue>& cues) {
  std::vector<std::string> out;
  for (const auto& c : cues) out.push_back(c.Text);
  return out;
}

TEST(Timestamp, Grammar) {
  struct Case {
    std::string text;
    bool webvtt;
    std::optional<int64_t> want;
  } cases[] = {
      {"00:01:02,500", false, 62500},
      {"01:02.500", true, 62500},
      {"100:00:00.000", true, 360000000},
      {"00:00:00,000", false, 0},
      {"99:59:59,999", false, 359999999},
      {"59:59.999", true, 3599999},
      {"60:00.000", true, std::nullopt},
      {"00:0a:02,500", false, std::nullopt},
      {"00:01:02,5a0", false, std::nullopt},
      {"00.01:02,500", false, std::nullopt},
      {"0:01:02,500", false, std::nullopt},    // hours need two digits
      {"00:1:02,500", false, std::nullopt},    // minutes exactly two
      {"00:01:02,50", false, std::nullopt},    // three fraction digits
      {"00:01:02,5000", false, std::nullopt},
      {"00:01:60,000", false, std::nullopt},   // seconds below 60
      {"00:60:00,000", false, std::nullopt},
      {"01:02,500", false, std::nullopt},      // two fields only in WebVTT
      {"00:01:02.500", false, std::nullopt},   // wrong separator
      {"00:01:02,500", true, std::nullopt},
      {"00:01:02,500,1", false, std::nullopt},
      {"+0:01:02,500", false, std::nullopt},
      {" 00:01:02,500", false, std::nullopt},
      {"00:01:0\xD9\xA3,500", false, std::nullopt},  // an Arabic-Indic digit
      {"00::02,500", false, std::nullopt},
      {"00:00:00:00,000", false, std::nullopt},
      {"1:01:02.500", true, std::nullopt},
      {"2562047788015:12:55.807", true, INT64_MAX},
      {"2562047788015:12:55.808", true, std::nullopt},  // one past the largest int64
      {"99999999999999999999:00:00,000", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp(c.text, c.webvtt), c.want) << c.text << " webvtt=" << c.webvtt;
  }
}

TEST(Timing, Lines) {
  auto t = timing("00:01.000 --> 00:02.000 align:start position:0%", true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->start, 1000);
  EXPECT_EQ(t->end, 2000);
  t = timing("  00:00:01,000-->00:00:02,000  ", false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->end, 2000);
  EXPECT_FALSE(timing("00:01.000 --> 00:01.000", true));  // start must be before end
  EXPECT_FALSE(timing("00:02.000 --> 00:01.000", true));
  EXPECT_FALSE(timing("00:01.000 --> 00:02.000 --> 00:03.000", true));
  EXPECT_FALSE(timing("00:01.000 -> 00:02.000", true));
  EXPECT_FALSE(timing("00:01.000 -->", true));
  EXPECT_FALSE(timing("x 00:01.000 --> 00:02.000", true));
}

TEST(Parse, InputPreparation) {
  const std::string plain = "1\n00:00:01,000 --> 00:00:02,000\nHello there\n\n2\n00:00:03,000 --> 00:00:04,000\nAgain\n";
  const std::string dressed = "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello there\r\n\r\n2\r\n"
                              "00:00:03,000 --> 00:00:04,000\r\nAgain\r\n";
  auto a = mustParse(plain, false);
  auto b = mustParse(dressed, false);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].Text, b[i].Text);
    EXPECT_EQ(a[i].StartMs, b[i].StartMs);
    EXPECT_EQ(a[i].EndMs, b[i].EndMs);
    EXPECT_EQ(a[i].Words, b[i].Words);
  }
  // Lone carriage returns end lines too.
  EXPECT_THAT(texts(mustParse("1\r00:00:01,000 --> 00:00:02,000\rA\rB\r", false)), ElementsAre("A\nB"));

  EXPECT_TRUE(mustParse("", false).empty());
  EXPECT_EQ(failure("", true), "1:missing_webvtt_header");
  EXPECT_EQ(failure(std::string(kMaxSubtitleBytes + 1, ' '), false), "1:input_too_large");
  EXPECT_EQ(failure(std::string(kMaxSubtitleBytes, ' '), false), "ok");
}

TEST(Parse, WebvttHeader) {
  const std::string cue = "\n\n00:01.000 --> 00:02.000\nhi\n";
  EXPECT_EQ(failure("WEBVTT - Title" + cue, true), "ok");
  EXPECT_EQ(failure("WEBVTT" + cue, true), "ok");
  EXPECT_EQ(failure("WEBVTT\tx" + cue, true), "ok");
  EXPECT_EQ(failure("\xEF\xBB\xBFWEBVTT" + cue, true), "ok");
  EXPECT_EQ(failure("WEBVTTX" + cue, true), "1:missing_webvtt_header");
  EXPECT_EQ(failure(" WEBVTT" + cue, true), "1:missing_webvtt_header");
  EXPECT_EQ(failure("webvtt" + cue, true), "1:missing_webvtt_header");

  auto cues = mustParse("WEBVTT\nKind: captions\nLanguage: en\n\n00:01.000 --> 00:02.000\nhi\n", true);
  EXPECT_THAT(texts(cues), ElementsAre("hi"));
  // A timing line straight after the header line starts the first cue.
  cues = mustParse("WEBVTT\n00:01.000 --> 00:02.000\nfirst\n\n00:03.000 --> 00:04.000\nsecond\n", true);
  EXPECT_THAT(texts(cues), ElementsAre("first", "second"));
}

TEST(Parse, WebvttSkippedBlocks) {
  auto cues = mustParse(
      "WEBVTT\n\nNOTE a comment\n   \n00:00.500 --> 00:00.900\nstill the note\n\n"
      "STYLE\n::cue { color: red }\n\nREGION\nid:r1\n\nNOTE\tx\n\nNOTE\n\n"
      "00:01.000 --> 00:02.000\nhi\n",
      true);
  EXPECT_THAT(texts(cues), ElementsAre("hi"));
  // "NOTES" opens no block: it is a cue identifier.
  cues = mustParse("WEBVTT\n\nNOTES\n00:01.000 --> 00:02.000\nhi\n", true);
  EXPECT_THAT(texts(cues), ElementsAre("hi"));
  // In SubRip the same words are identifiers.
  cues = mustParse("NOTE\n00:00:01,000 --> 00:00:02,000\nhi\n", false);
  EXPECT_THAT(texts(cues), ElementsAre("hi"));
}

TEST(Parse, BlockFailures) {
  const char* timing = "00:00:01,000 --> 00:00:02,000";
  struct Case {
    std::string data;
    bool webvtt;
    std::string want;
  } cases[] = {
      {"1", false, "1:missing_timing"},
      {"1\n00:00:01,000 --> 00:00:02,000\nok\n\n2", false, "5:missing_timing"},
      {"1\n", false, "2:invalid_timing"},  // the empty last line is taken as the timing line
      {"1\n00:00:02,000 --> 00:00:02,000\nx\n", false, "2:invalid_timing"},
      {"1\n00:00:01,000 --> 00:00:02,000 --> 00:00:03,000\nx\n", false, "2:invalid_timing"},
      {"1\nnot a timing\nx\n", false, "2:invalid_timing"},
      {"\n\n1\n" + std::string(timing) + "\n<i></i>\n", false, "4:empty_cue"},
      {"1\n" + std::string(timing) + "\n{\\an8}\n", false, "2:empty_cue"},
      {"1\n" + std::string(timing) + "\n<br>\n", false, "2:empty_cue"},
      {"WEBVTT\n\n00:01.000 --> 00:03.000\nhi <00:00:04.000>there\n", true, "4:invalid_inline_timestamp"},
      {"WEBVTT\n\n00:01.000 --> 00:03.000\nhi <00:00:00.500>there\n", true, "4:invalid_inline_timestamp"},
      {"WEBVTT\n\n00:01.000 --> 00:03.000\na <00:02.000>b <00:01.500>c\n", true, "4:invalid_inline_timestamp"},
      {"WEBVTT\n\n00:01.000 --> 00:03.000\nline\n<1>x\n", true, "5:invalid_inline_timestamp"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.data, c.webvtt), c.want) << c.data;
}

TEST(Parse, CueShapes) {
  // A cue with no text lines, or only spaces, is skipped.
  EXPECT_TRUE(mustParse("1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\n   \n", false).empty());
  // No blank line between two cues: the second's number and timing become text of the first.
  auto cues = mustParse("1\n00:00:01,000 --> 00:00:02,000\nfirst\n2\n00:00:03,000 --> 00:00:04,000\nsecond\n", false);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].Text, "first\n2\n00:00:03,000 --> 00:00:04,000\nsecond");
  // A SubRip sequence "number" may be any text, and a cue may have none.
  cues = mustParse("intro\n00:00:01,000 --> 00:00:02,000\na\n\n00:00:03,000 --> 00:00:04,000\nb\n", false);
  EXPECT_THAT(texts(cues), ElementsAre("a", "b"));
  // Lines of spaces belong to the cue and do not end it.
  cues = mustParse("1\n00:00:01,000 --> 00:00:02,000\none\n   \ntwo\n", false);
  EXPECT_THAT(texts(cues), ElementsAre("one\ntwo"));
  ASSERT_EQ(cues[0].lines.size(), 2u);
}

TEST(CleanLines, TagsEntitiesAndStyleCodes) {
  struct Case {
    std::string raw;
    bool webvtt;
    std::vector<std::string> want;
  } cases[] = {
      {"a < b", false, {"a < b"}},
      {"x <3 y", false, {"x <3 y"}},
      {"<b>bold</b> &amp; co", false, {"bold & co"}},
      {"line one<br>line two", false, {"line one", "line two"}},
      {"one<BR/>two</br>three<br />four", false, {"one", "two", "three", "four"}},
      {"<br>only", false, {"only"}},
      {"{\\an8}Top {\\i1}text{\\i0}", false, {"Top text"}},
      {"{\\an8 {x}y}", false, {"{\\an8 {x}y}"}},  // a brace inside: no style code
      {"{no backslash}", false, {"{no backslash}"}},
      {"{\\a{\\b}c", false, {"{\\ac"}},
      {"<v Roger Bates>Hi <c.yellow.bg>there</c><!-- note -->", true, {"Hi there"}},
      {"<font color=\"red\">red</font> <lang en>x</lang>", false, {"red x"}},
      {"<>empty tag", false, {"<>empty tag"}},
      {"< b>spaced", false, {"< b>spaced"}},
      {"a <b <i>c</i>", false, {"a <b c"}},  // a "<" before the ">": text up to the next "<"
      {"<i never closed", false, {"<i never closed"}},
      {"x <00:00:01.500> y", false, {"x <00:00:01.500> y"}},  // SubRip keeps it as text
      {"&lt;i&gt; stays text", false, {"<i> stays text"}},
      {"&am<i></i>p; split", false, {"&amp; split"}},  // each stretch decodes on its own
      {"<I>caps</I>", false, {"caps"}},
      {"   ", false, {}},
      {"<b>  </b>", false, {}},
  };
  for (const auto& c : cases) {
    auto r = cleanLines(c.raw, 0, 10000, c.webvtt, 1);
    ASSERT_TRUE(r.ok()) << c.raw;
    std::vector<std::string> got;
    for (const auto& l : *r) got.push_back(l.text);
    EXPECT_EQ(got, c.want) << c.raw;
  }
}

TEST(CleanLines, CharacterReferences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;&nbsp;", "&<>\"'\u00A0"},
      {"&AMP; &copy &copy; &notit; &notin;", "& \u00A9 \u00A9 \u00ACit; \u2209"},
      {"&ampx &amp", "&x &"},
      {"&unknown; & &; &#; &#x; &#xZ", "&unknown; & &; &#; &#x; &#xZ"},
      {"&#65;&#x42;&#X43;&#68", "ABCD"},
      {"&#0; &#xD800; &#x110000; &#99999999999999;", "\uFFFD \uFFFD \uFFFD \uFFFD"},
      {"&#128; &#x9F; &#x81;", "\u20AC \u0178 \u0081"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&NotNestedGreaterGreater;", "\u2AA2\u0338"},
      {"&nbsp;x", "\u00A0x"},
  };
  for (const auto& c : cases) {
    std::string out;
    text::appendDecoded(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  // Decoded white space at the ends of a line is trimmed like any other.
  auto r = cleanLines("&nbsp;word&#32;", 0, 1000, false, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].text, "word");
}

TEST(CleanLines, InlineTimestampsBecomeAnchors) {
  auto r = cleanLines("  <c>hello</c> <00:00:01.500>big<00:01.800> world ", 1000, 3000, true, 7);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].text, "hello big world");
  EXPECT_THAT((*r)[0].anchors, ElementsAre(anchor{6, 1500}, anchor{9, 1800}));

  // Anchors at the trimmed ends are clamped into the line; equal times are allowed.
  r = cleanLines("<00:00:01.000> x <00:00:01.000>  ", 1000, 3000, true, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT((*r)[0].anchors, ElementsAre(anchor{0, 1000}, anchor{1, 1000}));

  // A line break starts a new line; the anchor after it sits at offset 0 of that line.
  r = cleanLines("one<br><00:00:02.000>two", 1000, 3000, true, 1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].anchors.empty());
  EXPECT_THAT((*r)[1].anchors, ElementsAre(anchor{0, 2000}));

  // The cue's bounds are inclusive.
  EXPECT_TRUE(cleanLines("<00:00:01.000>a<00:00:03.000>", 1000, 3000, true, 1).ok());
  auto bad = cleanLines("<1:00.000>a", 1000, 3000, true, 9);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "transcript.parse: line 9: invalid_inline_timestamp");
}

TEST(Estimate, SpreadsByCodePoints) {
  auto w = estimate("one two three", 0, 1100, false);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], (Word{"one", 0, 300, true}));
  EXPECT_EQ(w[1], (Word{"two", 300, 600, true}));
  EXPECT_EQ(w[2], (Word{"three", 600, 1100, true}));
  w = estimate("one two three", 0, 1300, false);
  EXPECT_EQ(w[0].EndMs, 354);
  EXPECT_EQ(w[1].EndMs, 709);
  EXPECT_EQ(w[2].EndMs, 1300);

  // Code points, not bytes; any Unicode white space separates.
  w = estimate("\u00e9t\u00e9\u3000ab", 100, 600, false);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].EndMs, 400);
  // A single word keeps exact times unless forced.
  EXPECT_FALSE(estimate("solo", 0, 10, false)[0].Estimated);
  EXPECT_TRUE(estimate("solo", 0, 10, true)[0].Estimated);
  EXPECT_TRUE(estimate(" \t\u00A0", 0, 10, true).empty());
  // The widest range does not overflow.
  w = estimate("a b", INT64_MIN, INT64_MAX, false);
  EXPECT_EQ(w[0].EndMs, -1);
  EXPECT_EQ(w[1].EndMs, INT64_MAX);
}

TEST(WordsForLines, AnchorsAndClosingTimes) {
  // No anchors: one spread over the whole cue, all estimated.
  auto w = wordsForLines({{"ab cd", {}}, {"ef", {}}}, 0, 600);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2], (Word{"ef", 400, 600, true}));

  // hello <1500> big <1800> world, cue 1000..3000.
  w = wordsForLines({{"hello big world", {{6, 1500}, {9, 1800}}}}, 1000, 3000);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], (Word{"hello", 1000, 1500, false}));
  EXPECT_EQ(w[1], (Word{"big", 1500, 1800, false}));  // one word between two anchors: exact
  EXPECT_EQ(w[2], (Word{"world", 1800, 3000, false}));

  // The next line opens with an anchor: this line closes there. A line without anchors in
  // an anchored cue is spread and estimated, restarting from the cue start.
  w = wordsForLines({{"one two", {}}, {"three", {{0, 2000}}}}, 1000, 3000);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], (Word{"one", 1000, 1500, true}));
  EXPECT_EQ(w[1], (Word{"two", 1500, 2000, true}));
  EXPECT_EQ(w[2], (Word{"three", 2000, 3000, false}));

  // ...but not when that anchor is earlier than this line's last anchor.
  w = wordsForLines({{"a b", {{2, 2500}}}, {"c", {{0, 2000}}}}, 1000, 3000);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1], (Word{"b", 2500, 3000, false}));

  // A word cut by an anchor becomes two words.
  w = wordsForLines({{"hello", {{3, 1000}}}}, 0, 2000);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].Text, "hel");
  EXPECT_EQ(w[1].Text, "lo");
}

TEST(Parse, WordsFromAFile) {
  auto cues = mustParse(
      "WEBVTT\n\n00:00:01.000 --> 00:00:03.000 align:start\n<v Ann>hello <00:00:01.500><c>big</c> world\n", true);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].Text, "hello big world");
  ASSERT_EQ(cues[0].Words.size(), 3u);
  EXPECT_EQ(cues[0].Words[0], (Word{"hello", 1000, 1500, false}));
  EXPECT_EQ(cues[0].Words[1], (Word{"big", 1500, 2062, true}));  // 3 of 8 code points
  EXPECT_EQ(cues[0].Words[2], (Word{"world", 2062, 3000, true}));
}

}  // namespace
}  // namespace dovira::transcript
