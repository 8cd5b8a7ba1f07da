/*
 * Exercises joining, cutting and carrying over transcript segments on small hand-made inputs,
 * comparing texts, times, numbering and refusal codes. The inputs come from two builders: seg
 * gives segments whose word timings agree with their text, which the validation in Merge and Split
 * demands, and span gives bare time ranges for Reconcile. Results are reduced before comparison,
 * errors to their code string and segment lists to pairs of ID and start. The refusal cases mostly
 * start from a valid segment and spoil one property.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transcript/transcript.h"

namespace dovira::transcript {
namespace {

// A segment whose words are its text's fields, 100 ms each from `start`.
Segment seg(std::string text, int64_t index, int64_t start, std::string source = "src") {
  Segment s;
  s.ID = "id" + std::to_string(index);
  s.SourceID = std::move(source);
  s.Text = std::move(text);
  s.Index = index;
  s.StartMs = start;
  int64_t t = start;
  std::string_view rest = s.Text;
  // Repeated spaces give empty fields, which are skipped. "Hi there," from 1000 gets words at 1000
  // to 1100 and 1100 to 1200, and ends at 1200; a blank text ends where it starts.
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    std::string_view w = rest.substr(0, sp);
    if (!w.empty()) {
      s.Words.push_back(Word{std::string(w), t, t + 100, false});
      t += 100;
    }
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  s.EndMs = t;
  return s;
}

std::string code(const Error& e) {
  if (!e) return "ok";
  const auto* v = as<ValidationError>(e);
  // An error of another type shows its whole text in the failed comparison instead of a null
  // dereference.
  return v ? v->Code : "other: " + e.text();
}

TEST(Merge, Neighbours) {
  Segment a = seg("Hi there,", 3, 1000);
  Segment b = seg("how are you?", 4, 1300);
  // Later than the last word's end of 1600, so the merged end must come from the segment and not
  // from its words.
  b.EndMs = 1800;
  auto r = Merge({a, b});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Text, "Hi there, how are you?");
  EXPECT_EQ(r->Index, 3);
  EXPECT_EQ(r->StartMs, 1000);
  EXPECT_EQ(r->EndMs, 1800);
  EXPECT_TRUE(r->Manual);
  EXPECT_TRUE(r->ID.empty());
  EXPECT_EQ(r->SourceID, "src");
  ASSERT_EQ(r->Words.size(), 5u);
  EXPECT_EQ(r->Words[2].Text, "how");
  EXPECT_TRUE(validateCue(r->Text, r->StartMs, r->EndMs, r->Words).ok());

  // The end is the largest end, also when a later segment ends earlier.
  Segment c = seg("and more", 5, 1400);
  // c starts at 1400, inside b, and ends at 1600: overlap is no obstacle as long as the starts do
  // not go backwards.
  r = Merge({a, b, c});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->EndMs, 1800);
}

TEST(Merge, WordlessSegmentsGetEstimatedWords) {
  Segment a = seg("Hi there,", 3, 1000);
  Segment b;
  b.SourceID = "src";
  b.Text = "how are you?";
  b.Index = 4;
  b.StartMs = 1200;
  b.EndMs = 2400;
  auto r = Merge({a, b});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Words.size(), 5u);
  // Words that already have timings pass through; the estimate is made for the wordless segment
  // alone.
  EXPECT_FALSE(r->Words[0].Estimated);
  // Spaces do not count: "how", "are" and "you?" share the 1200 ms as 3, 3 and 4, so "how" gets
  // 360 ms.
  EXPECT_EQ(r->Words[2], (Word{"how", 1200, 1560, true}));  // 3 of 10 code points
  EXPECT_EQ(r->Words[4].EndMs, 2400);
}

TEST(Merge, Refusals) {
  Segment a = seg("Hi there,", 3, 1000);
  // `far` skips index 4, while `early` has the right index but starts before `a`; both conditions
  // lead to the same code.
  Segment far = seg("how are you?", 5, 1300);
  Segment other = seg("how are you?", 4, 1300, "other");
  Segment early = seg("how are you?", 4, 900);
  Segment empty = seg("   ", 4, 1300);
  // A blank text leaves a zero-length range, so it is widened here to have the text refused and
  // not the range.
  empty.EndMs = 1400;
  Segment mismatch = seg("how are you?", 4, 1300);
  // Same number of words, but the last two now disagree in the text and the word list.
  mismatch.Text = "how are they?";
  EXPECT_EQ(code(Merge({}).error()), "merge_requires_neighbors");
  EXPECT_EQ(code(Merge({a}).error()), "merge_requires_neighbors");
  EXPECT_EQ(code(Merge({a, far}).error()), "nonadjacent_segments");
  EXPECT_EQ(code(Merge({a, other}).error()), "different_sources");
  EXPECT_EQ(code(Merge({a, early}).error()), "nonadjacent_segments");
  EXPECT_EQ(code(Merge({a, empty}).error()), "empty_cue");
  EXPECT_EQ(code(Merge({a, mismatch}).error()), "word_text_mismatch");
  // The first segment is checked too.
  Segment badFirst = a;
  badFirst.StartMs = -5;
  EXPECT_EQ(code(Merge({badFirst, seg("how are you?", 4, 1300)}).error()), "invalid_cue_range");
  // The source is checked before adjacency.
  Segment otherFar = seg("x y", 9, 1300, "other");
  EXPECT_EQ(code(Merge({a, otherFar}).error()), "different_sources");
}

TEST(Split, KeepsPunctuationAndSpacing) {
  Segment s = seg("Hello, world. How are you?", 7, 1000);
  auto r = Split(s, 2);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& [first, second] = *r;
  EXPECT_EQ(first.Text, "Hello, world.");
  EXPECT_EQ(second.Text, " How are you?");
  EXPECT_EQ(first.Index, 7);
  EXPECT_EQ(second.Index, 8);
  EXPECT_TRUE(first.Manual && second.Manual);
  EXPECT_TRUE(first.ID.empty() && second.ID.empty());
  EXPECT_EQ(first.SourceID, "src");
  EXPECT_EQ(second.SourceID, "src");
  // Two words of 100 ms each go to the first part, so the parts meet at 1200.
  EXPECT_EQ(first.StartMs, 1000);
  EXPECT_EQ(first.EndMs, 1200);
  EXPECT_EQ(second.StartMs, 1200);
  EXPECT_EQ(second.EndMs, 1500);
  EXPECT_EQ(first.Words.size(), 2u);
  EXPECT_EQ(second.Words.size(), 3u);

  // Runs of white space of any kind stay with the second part.
  Segment odd;
  // The no-break space takes two bytes in UTF-8 and is white space too, so the cut falls before
  // it.
  odd.Text = "one\u00A0 two\tthree";
  odd.StartMs = 0;
  odd.EndMs = 900;
  r = Split(odd, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first.Text, "one");
  EXPECT_EQ(r->second.Text, "\u00A0 two\tthree");
  EXPECT_TRUE(r->first.Words[0].Estimated);  // a wordless segment is estimated first
  // 900 * 3 / 11 is 245.45, rounded down.
  EXPECT_EQ(r->first.EndMs, 245);  // 3 of 11 code points over 900 ms
}

TEST(Split, Refusals) {
  Segment s = seg("Hello, world. How are you?", 7, 1000);
  EXPECT_EQ(code(Split(s, 0).error()), "split_word_out_of_range");
  EXPECT_EQ(code(Split(s, -1).error()), "split_word_out_of_range");
  // All five words would go to the first part; 4 is the largest cut that leaves one for the
  // second.
  EXPECT_EQ(code(Split(s, 5).error()), "split_word_out_of_range");
  EXPECT_TRUE(Split(s, 4).ok());
  Segment bad = s;
  // Differs from the text in case alone, which is enough for a mismatch.
  bad.Words[1].Text = "World.";
  EXPECT_EQ(code(Split(bad, 2).error()), "word_text_mismatch");
  bad = s;
  bad.EndMs = bad.StartMs;
  EXPECT_EQ(code(Split(bad, 2).error()), "invalid_cue_range");
}

Segment span(int64_t start, int64_t end, bool manual, std::string id = "") {
  Segment s;
  s.ID = std::move(id);
  // Reconcile looks at the times and the Manual flag, so one fixed text will do and the ID tells
  // the segments apart.
  s.Text = "t";
  s.StartMs = start;
  s.EndMs = end;
  s.Manual = manual;
  return s;
}

std::vector<std::pair<std::string, int64_t>> idsAndStarts(const std::vector<Segment>& segs) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (size_t i = 0; i < segs.size(); ++i) {
    // Checks the numbering from 0 on each call, so the tests need to compare only IDs and starts.
    EXPECT_EQ(segs[i].Index, static_cast<int64_t>(i));
    out.emplace_back(segs[i].ID, segs[i].StartMs);
  }
  return out;
}

TEST(Reconcile, ManualSegmentsWin) {
  using P = std::pair<std::string, int64_t>;
  std::vector<Segment> stored = {span(0, 900, false, "old"), span(1000, 3000, true, "m1")};
  // Both fresh segments last 2000 ms. "keep" shares exactly 1000 ms with m1 and stays, "drop"
  // shares 1100 and goes; "old" is not manual and is not carried over.
  auto out = Reconcile(stored, {span(2000, 4000, false, "keep"), span(1900, 3900, false, "drop")});
  EXPECT_THAT(idsAndStarts(out), ::testing::ElementsAre(P{"m1", 1000}, P{"keep", 2000}));

  // Equal starts: the manual segment stays ahead; a fresh segment with a bad range stays.
  out = Reconcile({span(1000, 1100, true, "m")},
                  {span(5000, 6000, false, "late"), span(1000, 5000, false, "same"), span(-10, 1050, false, "neg"),
                   span(1050, 1050, false, "empty")});
  // "same" shares 100 of its 4000 ms with m, far below half, so both remain at 1000.
  EXPECT_THAT(idsAndStarts(out), ::testing::ElementsAre(P{"neg", -10}, P{"m", 1000}, P{"same", 1000},
                                                        P{"empty", 1050}, P{"late", 5000}));

  // Without manual segments: the fresh ones sorted by start and renumbered.
  out = Reconcile({span(0, 10, false, "gone")}, {span(300, 400, false, "b"), span(100, 200, false, "a")});
  EXPECT_THAT(idsAndStarts(out), ::testing::ElementsAre(P{"a", 100}, P{"b", 300}));

  // Exactly half is not more than half; an odd length's half rounds down.
  out = Reconcile({span(0, 51, true, "m")}, {span(0, 102, false, "half"), span(0, 101, false, "odd")});
  // The manual segment covers 51 ms of each. Half of 102 is 51, not exceeded; half of 101 rounds
  // to 50, exceeded, so "odd" is dropped.
  EXPECT_THAT(idsAndStarts(out), ::testing::ElementsAre(P{"m", 0}, P{"half", 0}));
}

}  // namespace
}  // namespace dovira::transcript
