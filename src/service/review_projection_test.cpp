/*
 * Checks the projection at two levels. The plain tests build attempts in memory and compare the
 * projected state with a direct scheduler replay of the same ids, times and grades, so they pin
 * the mapping and the error wrapping rather than the scheduler's arithmetic. The fixture test
 * hands projectReview to the store's repair and reads the outcome back from the database.
 */
#include "service/review_projection.h"

#include <gtest/gtest.h>

#include "scheduler/replay.h"
#include "store/errors.h"
#include "store/practice.h"
#include "store/records_testutil.h"

namespace dovira::service {
namespace {

constexpr int64_t kT0 = 1'715'000'000'000;
// A day in milliseconds, 24 * 60 * 60 * 1000; on the same scale the 600'000 used below is ten
// minutes.
constexpr int64_t kDay = 86'400'000;

store::Attempt attempt(const std::string& id, int64_t at, int64_t grade, const std::string& segment = "seg") {
  store::Attempt a;
  a.ID = id;
  a.SegmentID = segment;
  a.CreatedAt = at;
  a.FinalGrade = grade;
  a.SuggestedGrade = 3;  // never read: the final grade counts
  return a;
}

TEST(ReviewProjection, ReplaysFinalGrades) {
  std::vector<store::Attempt> history = {attempt("a", kT0, 3), attempt("b", kT0 + 600'000, 3),
                                         attempt("c", kT0 + 3 * kDay, 1)};
  auto st = projectReview(history);
  ASSERT_TRUE(st) << st.error().text();
  // The expected values come from the scheduler itself, so a change in its weights does not break
  // this test, while a field copied wrongly does.
  auto want = scheduler::Replay({{"a", kT0, 3}, {"b", kT0 + 600'000, 3}, {"c", kT0 + 3 * kDay, 1}});
  ASSERT_TRUE(want);
  EXPECT_EQ(st->SegmentID, "seg");
  // The grade 1 on day three is the single lapse and leaves the segment relearning; all three
  // attempts still count as reps.
  EXPECT_EQ(st->State, "relearning");
  EXPECT_EQ(st->State, want->State);
  EXPECT_EQ(st->DueAt, want->DueAt);
  EXPECT_EQ(st->Reps, 3);
  EXPECT_EQ(st->Lapses, 1);
  EXPECT_EQ(st->Stability, want->Stability);
  EXPECT_EQ(st->Difficulty, want->Difficulty);
  EXPECT_EQ(st->LastReviewAt, kT0 + 3 * kDay);

  // Regrading the first attempt changes the projection of the whole history.
  history[0].FinalGrade = 1;
  auto regraded = projectReview(history);
  ASSERT_TRUE(regraded);
  EXPECT_NE(regraded->Difficulty, st->Difficulty);
}

TEST(ReviewProjection, UngradedAttempts) {
  struct Case {
    const char* name;
    std::vector<store::Attempt> history;
    bool practice;  // projectPracticeReview, else projectReview
    std::string wantText;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"invalid grade fails the plain projection", {attempt("a", kT0, 3), attempt("b", kT0 + 1, 0)}, false,
       "store: unprojectable review history: scheduler: invalid attempt"},
      {"grade 5 likewise", {attempt("a", kT0, 5)}, false,
       "store: unprojectable review history: scheduler: invalid attempt"},
      {"practice projection skips them", {attempt("a", kT0, 3), attempt("b", kT0 + 1, 0), attempt("c", kT0 + 2, 5)},
       true, ""},
      {"nothing graded left", {attempt("a", kT0, 0), attempt("b", kT0 + 1, 5)}, true,
       "store: unprojectable review history: scheduler: empty history"},
  };
  for (const auto& c : cases) {
    auto st = c.practice ? projectPracticeReview(c.history) : projectReview(c.history);
    if (c.wantText.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().text();
      // Of the grades 3, 0 and 5 only the 3 is replayed, hence one rep.
      EXPECT_EQ(st->Reps, 1) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.wantText) << c.name;
    EXPECT_TRUE(is(st.error(), store::ErrUnprojectableHistory)) << c.name;
    // Either cause will do here, because the cases differ in it; the exact text compared above
    // already tells which one each case expects.
    EXPECT_TRUE(is(st.error(), scheduler::ErrInvalidAttempt) || is(st.error(), scheduler::ErrEmptyHistory)) << c.name;
  }
}

// The start-up repair with the real projection: a segment with attempts and no review state gets
// its replayed state; one whose history holds an ungraded attempt is skipped, not failed.
class LegacyRepairTest : public store::testing::RecordsTest {};

TEST_F(LegacyRepairTest, SchedulesFromHistory) {
  seedSource("src", 2);
  put(store::testing::makeAttempt("a1", "src-g0", kT0, 3));
  put(store::testing::makeAttempt("a2", "src-g0", kT0 + 2 * kDay, 4));
  // The only attempt of src-g1 has grade 0, so projectReview refuses that segment's history.
  put(store::testing::makeAttempt("b1", "src-g1", kT0, 0));
  // A false result means no error: the refused src-g1 must not make the whole repair fail, nor
  // keep src-g0 from getting its state.
  ASSERT_FALSE(store::ScheduleLegacyPractice(ctx, *db, projectReview));
  auto st = store::GetReviewState(ctx, *db, "src-g0");
  ASSERT_TRUE(st) << st.error().text();
  auto want = scheduler::Replay({{"a1", kT0, 3}, {"a2", kT0 + 2 * kDay, 4}});
  ASSERT_TRUE(want);
  EXPECT_EQ(st->DueAt, want->DueAt);
  EXPECT_EQ(st->State, "review");
  // The skipped segment stays without a review state instead of getting an empty or default one.
  EXPECT_TRUE(is(store::GetReviewState(ctx, *db, "src-g1").error(), store::ErrNotFound));
}

}  // namespace
}  // namespace dovira::service
