/*
 * Runs ReplaceSegments and ApplySegmentEdit against a test database, from accepted rewrites
 * through refusals to the size limit. Most tests seed a source, read its list with stored(), alter
 * a copy and pass it back, then read again, so a refusal is checked for what it left in place as
 * well as for its error. Malformed arguments must give an ErrInvalid code, while stored rows that
 * forbid the write must give ErrSegmentConflict. The guard tables share one database between their
 * cases, so their loops restore the first list before each case.
 */
#include <gtest/gtest.h>

#include "store/records_testutil.h"
#include "store/sources.h"

namespace dovira::store {
namespace {

using testing::makeAttempt;
using testing::makeSegment;
using testing::makeSource;

class SegmentsTest : public testing::RecordsTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. A
  // failed read is recorded as a failure and gives an empty list.
  std::vector<Segment> stored(const std::string& src) {
    auto got = ListSegments(ctx, *db, src, Page{1000, 0});
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : std::vector<Segment>{};
  }
  std::vector<std::string> ids(const std::string& src) {
    std::vector<std::string> out;
    for (const auto& g : stored(src)) out.push_back(g.ID);
    return out;
  }
  // A ten-segment source "s1" with segments "s1-g0".."s1-g9".
  void seedTen() { seedSource("s1", 10); }
};

// Restores the rule that index equals position after a list was cut or reordered. Without it
// ReplaceSegments would refuse the list as invalid before reaching the guard under test.
std::vector<Segment> renumbered(std::vector<Segment> segs) {
  for (size_t i = 0; i < segs.size(); ++i) segs[i].Index = static_cast<int64_t>(i);
  return segs;
}

TEST_F(SegmentsTest, ReplacingWithTheStoredListChangesNothing) {
  seedTen();
  // Segment s1-g3 gets an attempt with a mistake, a review state and a vocabulary occurrence, so
  // the checks below watch several kinds of rows that depend on a segment.
  put(makeAttempt("a1", "s1-g3", 10), {{"m1", "a1", "missing", 1, "x", std::nullopt}});
  ASSERT_FALSE(PutReviewState(ctx, *db, {"s1-g3", "review", 99, 1, 0, 1, 5, 10}));
  ASSERT_TRUE(db->execute(ctx,
                          "INSERT INTO vocab_item(id,language,surface,lookup_key,lookup_normalization_version,note,"
                          "created_at,updated_at) VALUES('v','en','x','x',1,'',1,1)")
                  .ok());
  ASSERT_TRUE(db->execute(ctx,
                          "INSERT INTO vocab_occurrence(id,vocab_id,segment_id,source_id,segment_text_hash,"
                          "segment_text_hash_version,tokenization_version,surface,token_start,token_end,"
                          "sentence_snapshot,source_title_snapshot,created_at) VALUES('o','v','s1-g3','s1',?,1,1,'x',"
                          "0,1,'','',1)",
                          {sha256Hex("x")})
                  .ok());
  std::vector<Segment> before = stored("s1");

  Error e = ReplaceSegments(ctx, *db, "s1", before);
  ASSERT_FALSE(e) << e.text();
  // The upserts write back the same values and the flipped indexes return to 0 to 9, so the whole
  // list compares equal.
  EXPECT_EQ(stored("s1"), before);
  EXPECT_EQ(scalar("SELECT count(*) FROM attempt"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM mistake"), 1);
  EXPECT_EQ(scalar("SELECT due_at FROM review_state"), 99);
  // ReplaceSegments has no statement on vocab_occurrence, so this watches a side effect of the
  // rewrite: the flag must stay 0 while the text is the same.
  EXPECT_EQ(scalar("SELECT stale FROM vocab_occurrence"), 0);

  // A new text for the practised segment keeps its history and marks its vocabulary stale.
  before[3].Text = "Retranscribed.";
  e = ReplaceSegments(ctx, *db, "s1", before);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(scalar("SELECT count(*) FROM attempt"), 1);
  EXPECT_EQ(scalar("SELECT stale FROM vocab_occurrence"), 1);
}

TEST_F(SegmentsTest, ReplacementGuards) {
  seedTen();
  put(makeSource("other"));
  put({makeSegment("x0", "other", 0)});
  // Index 2 becomes manual, 5 attempted and 7 scheduled; these are the protected positions that
  // the cases below aim at.
  Segment manual = makeSegment("s1-g2", "s1", 2);
  manual.Manual = true;
  put({manual});
  put(makeAttempt("a1", "s1-g5", 10));
  ASSERT_FALSE(PutReviewState(ctx, *db, {"s1-g7", "learning", 99, 1, 0, 1, 5, 10}));
  const std::vector<Segment> original = stored("s1");

  struct Case {
    const char* name;
    std::function<std::vector<Segment>(std::vector<Segment>)> edit;
    bool ok;
  };
  // The inner lambda copies `i`, since the outer call has ended by the time the case runs.
  auto without = [](size_t i) {
    return [i](std::vector<Segment> v) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      return renumbered(v);
    };
  };
  // `ok` false means the guard inside the transaction must refuse. The edited lists are well
  // formed, so the input checks let them through.
  const std::vector<Case> cases = {
      {"drop a segment without history", without(0), true},
      {"drop the practised segment", without(5), false},
      {"drop the scheduled segment", without(7), false},
      {"drop the manual segment", without(2), false},
      {"change the manual segment's text",
       [](std::vector<Segment> v) {
         v[2].Text = "Other words.";
         return v;
       },
       false},
      {"clear the manual flag",
       [](std::vector<Segment> v) {
         // The flag is compared too, so a manual segment cannot be made plain first and changed
         // afterwards.
         v[2].Manual = false;
         return v;
       },
       false},
      {"give the manual segment words",
       [](std::vector<Segment> v) {
         // An empty word list is expected to differ from what is stored; `words IS NOT ?` sees the
         // difference even when the stored value is NULL.
         v[2].Words = std::vector<Word>{};
         return v;
       },
       false},
      {"move the manual segment only",
       [](std::vector<Segment> v) {
         // The manual segment goes from index 2 to 1 with its content untouched. The guard does
         // not compare indexes, so this is accepted.
         std::swap(v[1], v[2]);
         return renumbered(v);
       },
       true},
      {"take an id of another source",
       [](std::vector<Segment> v) {
         // Id x0 is stored under "other". Without the source check, the upsert would overwrite
         // that source's row.
         v[0].ID = "x0";
         return v;
       },
       false},
      {"change a plain segment",
       [](std::vector<Segment> v) {
         // Index 5 is the attempted segment: history protects it from being dropped, not from a
         // new text or difficulty.
         v[5].Text = "New text.";
         v[5].Difficulty = 0.5;
         return v;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original segmentation.
    Error reset = ReplaceSegments(ctx, *db, "s1", original);
    // The reset passes the same guards. It succeeds because no accepted case changes the manual
    // segment beyond its index.
    ASSERT_FALSE(reset) << reset.text();
    std::vector<Segment> next = c.edit(original);
    for (auto& g : next) g.SourceID = "s1";
    Error e = ReplaceSegments(ctx, *db, "s1", next);
    if (c.ok) {
      ASSERT_FALSE(e) << e.text();
      EXPECT_EQ(stored("s1"), next);
    } else {
      EXPECT_TRUE(is(e, ErrSegmentConflict)) << e.text();
      EXPECT_EQ(e, ErrSegmentConflict);
      // The guards run first and the transaction is undone as a whole, so the list must read
      // exactly as before.
      EXPECT_EQ(stored("s1"), original);
    }
  }
  // Checked after the loop, so it also covers the case that tried to take x0.
  EXPECT_EQ(ids("other"), std::vector<std::string>{"x0"});
}

TEST_F(SegmentsTest, ReplacementEdgeCases) {
  // A missing source is a conflict, not an error of the input.
  EXPECT_EQ(ReplaceSegments(ctx, *db, "ghost", {makeSegment("n0", "ghost", 0)}), ErrSegmentConflict);

  seedSource("s1", 3);
  seedSource("s2", 2);
  put(makeAttempt("a1", "s2-g1", 10));
  // An empty list deletes every segment of a source without history.
  ASSERT_FALSE(ReplaceSegments(ctx, *db, "s1", {}));
  EXPECT_TRUE(ids("s1").empty());
  // Segment s2-g1 has an attempt, and with an empty list it counts as dropped.
  EXPECT_EQ(ReplaceSegments(ctx, *db, "s2", {}), ErrSegmentConflict);
  EXPECT_EQ(ids("s2").size(), 2u);

  // A negative index left by an interrupted renumbering blocks the replacement.
  ASSERT_TRUE(db->execute(ctx, "UPDATE segment SET idx=-5 WHERE id='s2-g0'").ok());
  // Both stored ids are listed, so nothing would be dropped and it is the index guard that has to
  // refuse.
  std::vector<Segment> two = {makeSegment("s2-g0", "s2", 0), makeSegment("s2-g1", "s2", 1)};
  EXPECT_EQ(ReplaceSegments(ctx, *db, "s2", two), ErrSegmentConflict);
}

// Each list breaks one input rule, so the error must be the invalid-argument one and the stored
// list must stay as seeded.
TEST_F(SegmentsTest, InvalidReplacementsRunNothing) {
  seedSource("s1", 2);
  auto seg = [](const std::string& id, int64_t idx) { return makeSegment(id, "s1", idx); };
  struct Case {
    const char* name;
    std::string source;
    std::vector<Segment> list;
  };
  Segment badRange = seg("a", 0);
  // Start equal to end is the boundary case of the range check, which wants start strictly below
  // end.
  badRange.EndMs = badRange.StartMs;
  Segment negative = seg("a", 0);
  negative.StartMs = -1;
  Segment foreign = makeSegment("a", "s2", 0);
  const std::vector<Case> cases = {
      {"empty source id", "", {}},
      {"gap in indexes", "s1", {seg("a", 0), seg("b", 2)}},
      {"repeated id", "s1", {seg("a", 0), seg("a", 1)}},
      {"empty id", "s1", {seg("", 0)}},
      {"wrong source", "s1", {foreign}},
      {"empty time range", "s1", {badRange}},
      {"negative start", "s1", {negative}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceSegments(ctx, *db, c.source, c.list), ErrInvalidSegmentReplacement) << c.name;
  }
  std::vector<Segment> tooMany;
  // The `<=` builds one segment more than the limit, with ids and indexes otherwise valid, so the
  // size alone is at fault.
  for (int64_t i = 0; i <= kMaxSegmentsPerSource; ++i) tooMany.push_back(seg("n" + std::to_string(i), i));
  EXPECT_EQ(ReplaceSegments(ctx, *db, "s1", tooMany), ErrInvalidSegmentReplacement);
  EXPECT_EQ(ids("s1"), (std::vector<std::string>{"s1-g0", "s1-g1"}));
}

// Runs a merge and then a split on its result, to show the tail moving down by one and back up by
// one.
TEST_F(SegmentsTest, MergeAndSplitRenumberTheRest) {
  seedTen();
  std::vector<Segment> before = stored("s1");

  // Merge 3 and 4 into one new segment at 3.
  Segment merged = makeSegment("m", "s1", 3, "Merged.");
  // The merged segment spans both old ones, from the start of the first to the end of the second.
  merged.StartMs = before[3].StartMs;
  merged.EndMs = before[4].EndMs;
  Error e = ApplySegmentEdit(ctx, *db, "s1", {before[3], before[4]}, {merged});
  ASSERT_FALSE(e) << e.text();
  auto after = stored("s1");
  // Ten segments less two plus one is nine, and s1-g5 moves from index 5 to 4.
  ASSERT_EQ(after.size(), 9u);
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Index, static_cast<int64_t>(i));
  EXPECT_EQ(after[3].ID, "m");
  EXPECT_TRUE(after[3].Manual) << "an edit's segments are manual";
  EXPECT_EQ(after[4].ID, "s1-g5");
  EXPECT_EQ(after[8].ID, "s1-g9");

  // Split the one now at 5 (formerly 6) into two, reusing its id for the first part.
  Segment first = after[5];
  // The cut at 300 ms has to fall inside the segment, or the second part would have an empty or
  // reversed range and be refused.
  first.EndMs = first.StartMs + 300;
  Segment second = makeSegment("split-b", "s1", 6);
  second.StartMs = first.EndMs;
  second.EndMs = after[5].EndMs;
  e = ApplySegmentEdit(ctx, *db, "s1", {after[5]}, {first, second});
  ASSERT_FALSE(e) << e.text();
  // The new part takes index 6 and pushes s1-g7 to s1-g9 up to 7, 8 and 9.
  EXPECT_EQ(ids("s1"), (std::vector<std::string>{"s1-g0", "s1-g1", "s1-g2", "m", "s1-g5", "s1-g6", "split-b",
                                                 "s1-g7", "s1-g8", "s1-g9"}));
  auto last = stored("s1");
  for (size_t i = 0; i < last.size(); ++i) EXPECT_EQ(last[i].Index, static_cast<int64_t>(i));
}

TEST_F(SegmentsTest, EditsRefuseWhatChangedSinceTheRead) {
  seedTen();
  put(makeSource("s2"));
  put({makeSegment("elsewhere", "s2", 0)});
  const std::vector<Segment> before = stored("s1");
  Segment fresh = makeSegment("fresh", "s1", 4);

  struct Case {
    const char* name;
    // Runs after `before` was read and ahead of the edit, in the place of another writer's commit.
    std::function<void()> meanwhile;
    std::vector<Segment> oldRun;
    Segment replacement;
  };
  // Well formed for s1 at index 4, but its id is stored under s2, so the guard on new ids has to
  // catch it.
  Segment taken = fresh;
  taken.ID = "elsewhere";
  const std::vector<Case> cases = {
      {"text changed", [&] { ASSERT_TRUE(db->execute(ctx, "UPDATE segment SET text='x' WHERE id='s1-g4'").ok()); },
       {before[4]}, fresh},
      {"attempted", [&] { put(makeAttempt("a1", "s1-g4", 10)); }, {before[4]}, fresh},
      {"scheduled", [&] { ASSERT_FALSE(PutReviewState(ctx, *db, {"s1-g4", "new", 0, 0, 0, 0, 0, std::nullopt})); },
       {before[4]}, fresh},
      {"new id belongs to another source", [] {}, {before[4]}, taken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error reset = ReplaceSegments(ctx, *db, "s1", before);
    ASSERT_FALSE(reset) << reset.text();
    // History from an earlier case would refuse the next edit for the wrong reason, so it is
    // cleared before `meanwhile` runs.
    ASSERT_FALSE(db->execute(ctx, "DELETE FROM attempt").error());
    ASSERT_FALSE(db->execute(ctx, "DELETE FROM review_state").error());
    c.meanwhile();
    // Taken after the outside change, so the comparison shows what the refused edit did and
    // nothing else.
    auto snapshot = stored("s1");
    EXPECT_EQ(ApplySegmentEdit(ctx, *db, "s1", c.oldRun, {c.replacement}), ErrSegmentConflict);
    EXPECT_EQ(stored("s1"), snapshot);
  }
}

TEST_F(SegmentsTest, InvalidEditsRunNothing) {
  seedSource("s1", 3);
  const std::vector<Segment> before = stored("s1");
  Segment n = makeSegment("n", "s1", 1);
  Segment nWrongIndex = makeSegment("n", "s1", 2);
  Segment nBadRange = n;
  nBadRange.EndMs = nBadRange.StartMs;
  // Both runs sit one past the highest allowed base and agree with each other, so the base check
  // is the one that refuses.
  Segment farOld = makeSegment("far", "s1", kMaxSegmentsPerSource + 1);
  Segment farNew = makeSegment("n", "s1", kMaxSegmentsPerSource + 1);
  struct Case {
    const char* name;
    std::string source;
    std::vector<Segment> oldRun, newRun;
  };
  // A repeated new id still carries the right indexes 1 and 2, and the non-consecutive old run 0,
  // 2 fails at its second segment.
  const std::vector<Case> cases = {
      {"empty source", "", {before[1]}, {n}},
      {"empty old run", "s1", {}, {n}},
      {"empty new run", "s1", {before[1]}, {}},
      {"non-consecutive old run", "s1", {before[0], before[2]}, {makeSegment("n", "s1", 0)}},
      {"new index off the base", "s1", {before[1]}, {nWrongIndex}},
      {"bad new range", "s1", {before[1]}, {nBadRange}},
      {"repeated new id", "s1", {before[1]}, {n, makeSegment("n", "s1", 2)}},
      {"base beyond the limit", "s1", {farOld}, {farNew}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplySegmentEdit(ctx, *db, c.source, c.oldRun, c.newRun), ErrInvalidSegmentEdit) << c.name;
  }
  EXPECT_EQ(stored("s1"), before);
}

}  // namespace
}  // namespace dovira::store

namespace dovira::store {
namespace {

// Works at the exact limit. It counts with SQL because the fixture's stored() asks for a page of
// 1000.
TEST_F(SegmentsTest, LimitsOfTenThousandSegments) {
  put(makeSource("big"));
  std::vector<Segment> full;
  for (int64_t i = 0; i < kMaxSegmentsPerSource; ++i) full.push_back(makeSegment("b" + std::to_string(i), "big", i));
  Error e = ReplaceSegments(ctx, *db, "big", full);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(scalar("SELECT count(*) FROM segment WHERE source_id='big'"), kMaxSegmentsPerSource);

  // A split would make 10,001: refused. A merge at the highest base index is fine.
  Segment a = makeSegment("split-a", "big", 5), b = makeSegment("split-b", "big", 6);
  // 10,000 less one plus two is 10,001, over the limit. The arguments are valid, so the answer is
  // a conflict rather than an invalid edit.
  EXPECT_EQ(ApplySegmentEdit(ctx, *db, "big", {full[5]}, {a, b}), ErrSegmentConflict);
  Segment merged = makeSegment("merged", "big", kMaxSegmentsPerSource - 2);
  // Replaces indexes 9,998 and 9,999 by one segment at 9,998. No tail follows, so the shift has no
  // rows to move.
  e = ApplySegmentEdit(ctx, *db, "big", {full[kMaxSegmentsPerSource - 2], full[kMaxSegmentsPerSource - 1]}, {merged});
  ASSERT_FALSE(e) << e.text();
  // Now 9,999: the split fits exactly.
  e = ApplySegmentEdit(ctx, *db, "big", {full[5]}, {a, b});
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(scalar("SELECT count(*) FROM segment WHERE source_id='big'"), kMaxSegmentsPerSource);
  // With 10,000 rows a highest index of 9,999 fits a list without gaps. The split at 5 has pushed
  // "merged" from 9,998 up to it.
  EXPECT_EQ(scalar("SELECT max(idx) FROM segment WHERE source_id='big'"), kMaxSegmentsPerSource - 1);
  EXPECT_EQ(text("SELECT id FROM segment WHERE source_id='big' AND idx=?", {kMaxSegmentsPerSource - 1}), "merged");
}

}  // namespace
}  // namespace dovira::store
