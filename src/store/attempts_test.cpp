/*
 * Runs the stored functions for attempts, their mistakes, review states and word statistics
 * against a SQLite database that the fixture prepares. Rows go in through those functions or the
 * fixture's put, and come back through the getters and lists, with raw SQL counts where rows must
 * be absent. An Error converts to true on failure, so ASSERT_FALSE around a call means that it
 * succeeded.
 */
#include "store/attempts.h"

#include <gtest/gtest.h>

#include "store/records_testutil.h"

namespace dovira::store {
namespace {

using testing::makeAttempt;

class AttemptsTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    // Must follow the base SetUp, which comes first here. The tests then refer to the segments
    // s1-g0, s1-g1 and s1-g2.
    seedSource("s1", 3);
  }
};

TEST_F(AttemptsTest, AttemptsAndMistakesRoundTrip) {
  Attempt a = makeAttempt("a1", "s1-g0", 100, 2);
  a.Mode = "cloze";
  a.Replays = 3;
  a.HintsUsed = 1;
  a.Rate = 0.75;
  a.FinalGrade = 4;
  // Has the same creation time, 100, as a1 but is stored after it, so listing a0 first cannot come
  // from insertion order. The two reset hash fields must read back as absent.
  Attempt legacy = makeAttempt("a0", "s1-g0", 100);
  legacy.SegmentTextHash.reset();
  legacy.SegmentTextHashVersion.reset();
  // Listed out of order on purpose: positions 3, 3, 1 with ids m2, m1, m0. Sorting by position
  // puts m0 first, and the tie at 3 then puts m1 before m2.
  std::vector<Mistake> mistakes = {{"m2", "a1", "extra", 3, std::nullopt, "uh"},
                                   {"m1", "a1", "missing", 3, "the", std::nullopt},
                                   {"m0", "a1", "spelling", 1, "cat", "kat"}};
  put(a, mistakes);
  put(legacy);

  EXPECT_EQ(*GetAttempt(ctx, *db, "a1"), a);
  EXPECT_EQ(*GetAttempt(ctx, *db, "a0"), legacy);
  auto listed = ListAttempts(ctx, *db, "s1-g0", Page{});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "a0") << "same created_at: id ascending";

  auto ms = ListMistakes(ctx, *db, "a1", Page{});
  ASSERT_TRUE(ms.ok()) << ms.error().text();
  EXPECT_EQ(*ms, (std::vector<Mistake>{mistakes[2], mistakes[1], mistakes[0]})) << "by pos, then id";

  ASSERT_FALSE(DeleteAttempt(ctx, *db, "a1"));
  // Deleting the attempt must take its three mistakes with it.
  EXPECT_EQ(scalar("SELECT count(*) FROM mistake"), 0);
  EXPECT_TRUE(is(DeleteAttempt(ctx, *db, "a1"), ErrNotFound));
  EXPECT_TRUE(is(GetAttempt(ctx, *db, "a1").error(), ErrNotFound));
}

TEST_F(AttemptsTest, BadAttemptsStoreNothing) {
  // The only valid rows, one attempt and one mistake, are the baseline for the counts after the
  // loop.
  put(makeAttempt("a1", "s1-g0", 100), {{"m1", "a1", "spelling", 0, "a", "b"}});

  struct Case {
    const char* name;
    Attempt attempt;
    std::vector<Mistake> mistakes;
    Error want;  // empty: a database error
  };
  // Two cases pair a storable half with a bad one: a2 is sound but its mistake names a9, and m3 is
  // new but its attempt id is taken. Either would raise a count below if the halves were stored
  // separately.
  const std::vector<Case> cases = {
      {"mistake of another attempt", makeAttempt("a2", "s1-g0", 1), {{"m2", "a9", "extra", 0, {}, "x"}},
       ErrMistakeAttempt},
      {"empty attempt id", makeAttempt("", "s1-g0", 1), {}, ErrEmptyID},
      {"empty mistake id", makeAttempt("a2", "s1-g0", 1), {{"", "a2", "extra", 0, {}, "x"}}, ErrEmptyID},
      {"repeated attempt id", makeAttempt("a1", "s1-g0", 1), {{"m3", "a1", "extra", 0, {}, "x"}}, {}},
      {"unknown segment", makeAttempt("a2", "nowhere", 1), {}, {}},
  };
  for (const auto& c : cases) {
    Error e = CreateAttempt(ctx, *db, c.attempt, c.mistakes);
    if (c.want) {
      EXPECT_EQ(e, c.want) << c.name << ": " << e.text();
    } else {
      EXPECT_TRUE(isSqliteError(e)) << c.name << ": " << e.text();
    }
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM attempt"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM mistake"), 1);
  EXPECT_EQ(text("SELECT input FROM attempt"), "typed a1");
}

TEST_F(AttemptsTest, SetAttemptGrade) {
  put(makeAttempt("a1", "s1-g0", 100, 2));
  // The attempt exists, so only the grade can be at fault. 5 is refused here while 4 is accepted
  // below, which fixes the upper bound.
  for (int64_t bad : {0, 5, -1}) EXPECT_EQ(SetAttemptGrade(ctx, *db, "a1", bad), ErrInvalidGrade);
  EXPECT_EQ(SetAttemptGrade(ctx, *db, "nope", 3), ErrNotFound);
  ASSERT_FALSE(SetAttemptGrade(ctx, *db, "a1", 4));
  Attempt got = *GetAttempt(ctx, *db, "a1");
  EXPECT_EQ(got.FinalGrade, 4);
  // Setting the final grade must leave the suggested grade as it was stored.
  EXPECT_EQ(got.SuggestedGrade, 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM review_state"), 0) << "no review state is touched";
}

TEST_F(AttemptsTest, ReviewStates) {
  ReviewState a{"s1-g0", "review", 500, 3, 1, 2.5, 6.25, 400};
  ReviewState b{"s1-g1", "learning", 600, 1, 0, 0.5, 5, std::nullopt};
  ReviewState c{"s1-g2", "review", 700, 1, 0, 0.5, 5, 1};
  for (const auto& st : {a, b, c}) ASSERT_FALSE(PutReviewState(ctx, *db, st));
  EXPECT_EQ(*GetReviewState(ctx, *db, "s1-g1"), b);

  // A second put for the same segment replaces its row. The due time moves from 500 to 650, behind
  // s1-g1 at 600, and the cleared review time must overwrite the stored 400.
  a.State = "relearning";
  a.DueAt = 650;
  a.LastReviewAt.reset();
  ASSERT_FALSE(PutReviewState(ctx, *db, a));
  EXPECT_EQ(*GetReviewState(ctx, *db, "s1-g0"), a);

  auto due = ListDueReviews(ctx, *db, 650, Page{});
  ASSERT_TRUE(due.ok());
  ASSERT_EQ(due->size(), 2u) << "a card due exactly at the time is included";
  EXPECT_EQ((*due)[0].SegmentID, "s1-g1");
  EXPECT_EQ((*due)[1].SegmentID, "s1-g0");

  ASSERT_FALSE(DeleteReviewState(ctx, *db, "s1-g0"));
  EXPECT_EQ(DeleteReviewState(ctx, *db, "s1-g0"), ErrNotFound);
  EXPECT_EQ(GetReviewState(ctx, *db, "s1-g0").error(), ErrNotFound);
}

TEST_F(AttemptsTest, WordStatsAreIncrements) {
  // The first call creates the rows and the second adds to them; "twice" appears two times within
  // one list.
  ASSERT_FALSE(AddWordStats(ctx, *db, {{"the", 2, 5, 300}, {"notime", 0, 1, std::nullopt}, {"keep", 1, 1, 300}}));
  ASSERT_FALSE(AddWordStats(ctx, *db,
                            {{"the", 1, 1, 100}, {"notime", 1, 1, 100}, {"keep", 1, 1, std::nullopt},
                             {"twice", 1, 0, 5}, {"twice", 1, 0, 9}}));
  struct Want {
    const char* word;
    int64_t errors, seen;
    std::optional<int64_t> at;
  };
  // Counts add up and the latest time wins: "the" gets 2+1 errors, 5+1 seen and the later of 300
  // and 100. A missing time never replaces a known one, so "keep" stays at 300, and "twice" sums
  // its two entries to 2 errors at time 9.
  for (const Want& w : std::vector<Want>{{"the", 3, 6, 300}, {"notime", 1, 2, 100}, {"keep", 2, 2, 300},
                                         {"twice", 2, 0, 9}}) {
    auto got = GetWordStat(ctx, *db, w.word);
    ASSERT_TRUE(got.ok()) << w.word;
    EXPECT_EQ(*got, (WordStat{w.word, w.errors, w.seen, w.at})) << w.word;
  }

  // One bad stat refuses the whole list.
  EXPECT_EQ(AddWordStats(ctx, *db, {{"the", 1, 1, 1}, {"bad", -1, 0, 1}}), ErrInvalidWordStat);
  EXPECT_EQ(AddWordStats(ctx, *db, {{"", 1, 1, 1}}), ErrInvalidWordStat);
  EXPECT_EQ(AddWordStats(ctx, *db, {{"x", 0, -1, 1}}), ErrInvalidWordStat);
  // "the" stood before the bad entry in the refused list, so a total still at 3 shows that nothing
  // was applied.
  EXPECT_EQ(GetWordStat(ctx, *db, "the")->Errors, 3);

  auto list = ListWordStats(ctx, *db, Page{});
  ASSERT_TRUE(list.ok());
  std::vector<std::string> words;
  for (const auto& w : *list) words.push_back(w.Word);
  // Highest error count first: 3, then the tie of "keep" and "twice" at 2, then 1.
  EXPECT_EQ(words, (std::vector<std::string>{"the", "keep", "twice", "notime"}));
  ASSERT_FALSE(DeleteWordStat(ctx, *db, "the"));
  EXPECT_EQ(DeleteWordStat(ctx, *db, "the"), ErrNotFound);
  EXPECT_EQ(GetWordStat(ctx, *db, "the").error(), ErrNotFound);
}

}  // namespace
}  // namespace dovira::store
