/*
 * Exercises the walk against a database filled by the test fixture, turning each visit into a text
 * event so that one list comparison checks sections, rows and their order together. The tests
 * cover an empty database, one with rows in all nine sections, a visitor that refuses, a row that
 * cannot be decoded, and a large table. An Error tests true when it holds a failure, so
 * EXPECT_FALSE on a walk means it ran to the end.
 */
#include "store/walk.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "store/records_testutil.h"
#include "store/vocabulary.h"
#include "vocab/identity.h"

namespace dovira::store {
namespace {

using testing::makeAttempt;
using testing::makeSegment;
using testing::makeSource;

const std::vector<std::string> kSectionNames = {"Sources", "Segments", "Attempts",   "Mistakes",   "Reviews",
                                                "Words",   "Sessions", "Vocabulary", "Occurrences"};

// The key of a record as the walk orders it.
std::string keyOf(const LearningRecord& rec) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        // A review state is keyed by its segment and a word statistic by the word itself. The last
        // branch needs an ID member, so a new record type without one fails to compile here.
        if constexpr (std::is_same_v<T, ReviewState>) return r.SegmentID;
        else if constexpr (std::is_same_v<T, WordStat>) return r.Word;
        else return r.ID;
      },
      rec);
}

class WalkTest : public testing::RecordsTest {
 protected:
  // "Section" for a section start, "Section:key" for a row.
  std::vector<std::string> events;
  LearningDataVisit recorder(const std::string& failAt = "", Error fail = {}) {
    // The arguments are copied into the visitor because they may be temporaries, but the fixture
    // is held by pointer and must outlive it.
    return [this, failAt, fail](std::string_view section, const LearningRecord* rec) -> Error {
      std::string ev(section);
      if (rec) ev += ":" + keyOf(*rec);
      // The check comes before the push, so the refused event is missing from the list and the
      // last entry is the one before it.
      if (ev == failAt) return fail;
      events.push_back(ev);
      return {};
    };
  }
};

TEST_F(WalkTest, EmptyDatabaseVisitsEverySectionOnce) {
  EXPECT_FALSE(WalkLearningData(ctx, *db, recorder()));
  EXPECT_EQ(events, kSectionNames);
}

TEST_F(WalkTest, EveryTableInKeyOrderWithItsRecords) {
  Source src = makeSource("s1");
  put(src);
  Segment seg = makeSegment("g2", "s1", 1);
  seg.Words = std::vector<Word>{{"Sentence", 0, 300}};
  // g2 is stored before g1, and a2 before a1 below, so a walk in insertion order would fail the
  // comparison.
  put({seg, makeSegment("g1", "s1", 0, "Look up.")});
  put(makeAttempt("a2", "g1", 20), {Mistake{"m1", "a2", "spelling", 0, "look", "luk"}});
  put(makeAttempt("a1", "g2", 10));
  ASSERT_FALSE(PutReviewState(ctx, *db, {"g2", "review", 5, 1, 0, 1, 5, {}}));
  // "10" sorts before "9" because keys compare as bytes, not numbers, and "apple" before "apples"
  // because a prefix comes first.
  ASSERT_FALSE(AddWordStats(ctx, *db, {{"9", 1, 1, {}}, {"10", 1, 1, {}}, {"apples", 0, 1, {}}, {"apple", 0, 1, {}}}));
  DailySession session{"d1", "2026-03-10", 1, 2, 0, R"({"ID":"d1"})", 7, {}};
  ASSERT_FALSE(PutDailySession(ctx, *db, session));
  vocab::AddInput in{"g1", vocab::TextHash("Look up."), 1, 1, 1, 0, 2, ""};
  ASSERT_TRUE(AddVocabulary(ctx, *db, in, "v1", "o1", 30).ok());

  std::vector<LearningRecord> records;
  ASSERT_FALSE(WalkLearningData(ctx, *db, [&](std::string_view section, const LearningRecord* rec) -> Error {
    events.push_back(rec ? std::string(section) + ":" + keyOf(*rec) : std::string(section));
    if (rec) records.push_back(*rec);
    return {};
  }));
  std::vector<std::string> want = {"Sources",  "Sources:s1",  "Segments",    "Segments:g1", "Segments:g2",
                                   "Attempts", "Attempts:a1", "Attempts:a2", "Mistakes",    "Mistakes:m1",
                                   "Reviews",  "Reviews:g2",  "Words",       "Words:10",    "Words:9",
                                   "Words:apple", "Words:apples", "Sessions", "Sessions:d1", "Vocabulary",
                                   "Vocabulary:v1", "Occurrences", "Occurrences:o1"};
  EXPECT_EQ(events, want);
  // One source, two segments, two attempts, one mistake, one review, four words, one session, one
  // item and one occurrence make 14; the indexes below follow from that order.
  ASSERT_EQ(records.size(), 14u);
  EXPECT_EQ(std::get<Source>(records[0]), src);
  EXPECT_EQ(std::get<Segment>(records[2]), seg);
  EXPECT_EQ(std::get<Attempt>(records[4]), makeAttempt("a2", "g1", 20));
  EXPECT_EQ(std::get<Mistake>(records[5]), (Mistake{"m1", "a2", "spelling", 0, "look", "luk"}));
  EXPECT_EQ(std::get<DailySession>(records[11]), session);
  // The item holds only the chosen words, without the full stop, while the occurrence keeps the
  // whole sentence.
  EXPECT_EQ(std::get<vocab::Item>(records[12]).Surface, "Look up");
  EXPECT_EQ(std::get<vocab::Occurrence>(records[13]).SentenceSnapshot, "Look up.");
}

TEST_F(WalkTest, AFailingVisitStopsAtOnceWithItsError) {
  seedSource("s1", 1);
  put(makeAttempt("a1", "s1-g0", 10), {Mistake{"m1", "a1", "missing", 0, "x", {}}});
  const Error stop = newError("export: disk full");
  // Here the visitor refuses a section start, so the stored mistake m1 must not be visited either.
  Error got = WalkLearningData(ctx, *db, recorder("Mistakes", stop));
  EXPECT_TRUE(is(got, stop));
  EXPECT_EQ(events, (std::vector<std::string>{"Sources", "Sources:s1", "Segments", "Segments:s1-g0", "Attempts",
                                              "Attempts:a1"}));
  events.clear();
  // The same error given on a row also stops the walk: only the section start "Attempts" was
  // recorded before it.
  EXPECT_TRUE(is(WalkLearningData(ctx, *db, recorder("Attempts:a1", stop)), stop));
  EXPECT_EQ(events.back(), "Attempts");
}

TEST_F(WalkTest, DamagedJSONEndsTheWalkAfterEarlierRows) {
  seedSource("s1", 3);
  // The middle segment is damaged by direct SQL, leaving a good row on either side of it.
  ASSERT_TRUE(db->execute(ctx, "UPDATE segment SET words='[{' WHERE id='s1-g1'").ok());
  Error got = WalkLearningData(ctx, *db, recorder());
  ASSERT_TRUE(got);
  EXPECT_NE(got.text().find("invalid JSON"), std::string::npos) << got.text();
  // The row before the damaged one was already handed over, and none after it was.
  EXPECT_EQ(events.back(), "Segments:s1-g0");
}

// The walk reads a row at a time: over 100,000 attempts the heap in use stays about where it was.
TEST_F(WalkTest, MemoryStaysFlatOverALargeTable) {
  seedSource("s1", 1);
  ASSERT_TRUE(db->execute(ctx,
                          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<99999) "
                          "INSERT INTO attempt(id,segment_id,mode,input,accuracy,replays,hints_used,rate,duration_ms,"
                          "suggested_grade,final_grade,created_at) SELECT printf('a%06d',i),'s1-g0','full',"
                          "printf('%.300c','x'),0.5,0,0,1,1000,3,3,i FROM n")
                  .ok());
  const size_t before = mallinfo2().uordblks;
  // Starting the peak at the baseline keeps the unsigned difference below from wrapping when the
  // heap shrinks.
  size_t peak = before;
  int64_t rows = 0;
  ASSERT_FALSE(WalkLearningData(ctx, *db, [&](std::string_view, const LearningRecord* rec) -> Error {
    if (rec && std::holds_alternative<Attempt>(*rec)) {
      ++rows;
      // Sampling every 1000th row gives 100 readings spread over the table.
      if (rows % 1000 == 0) peak = std::max(peak, static_cast<size_t>(mallinfo2().uordblks));
    }
    return {};
  }));
  EXPECT_EQ(rows, 100000);
  // The attempts' inputs alone are 30 MB.
  EXPECT_LT(peak - before, size_t{8} << 20) << "grew by " << (peak - before);
}

}  // namespace
}  // namespace dovira::store
