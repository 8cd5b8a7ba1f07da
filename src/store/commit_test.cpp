/*
 * Runs commit, regrade and the legacy repair against a store and checks both the returned result
 * and the rows left behind. Projections come from the shared helpers or from lambdas that break
 * one rule on purpose; given a vector, historyProjection records the histories it was asked to
 * project. Races are made repeatable with the write hook, which runs after the history is read and
 * before the transaction, so a write made there defeats that very pass. One test uses two real
 * threads instead, and the last one covers the quoting of log values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/practice.h"
#include "store/records_testutil.h"

namespace dovira::store {
namespace {

using testing::failingProjection;
using testing::historyProjection;
using testing::makeAttempt;

class CommitTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    // Gives the tests four segments, s1-g0 to s1-g3, for their attempts to refer to.
    seedSource("s1", 4);
  }
  // A running session "sess" with a draft that the JSON writer escapes.
  DailySession startSession() {
    // Returns the session as read back, not as built, because the draft guard compares against the
    // stored text.
    DailySession d;
    d.ID = "sess";
    d.Day = "2026-12-14";
    d.PlannedReview = 1;
    d.PlannedNew = 2;
    // Numbers, escapes and a broken byte: the stored form must read back as the same bytes.
    d.Draft = std::string(R"({"ID":"sess","Queue":["s1-g0","s1-g1"],"Note":"<b> & é \u2028 )") + "\xff" +
              R"(","N":[0.1,1e21,-0.0,1.5e-7,12345678901234567890,3.0]})";
    d.StartedAt = 1;
    EXPECT_FALSE(PutDailySession(ctx, *db, d));
    auto read = GetDailySession(ctx, *db, "sess");
    EXPECT_TRUE(read.ok()) << read.error().text();
    return read.ok() ? *read : d;
  }
  // A table name cannot be bound as a parameter, so it is joined into the SQL; pass fixed names
  // only.
  int64_t count(const char* table) { return scalar(std::string("SELECT count(*) FROM ") + table); }
};

TEST_F(CommitTest, CommitStoresEverythingAndProjectsTheWholeHistory) {
  // Collects one history per projection call over both commits: seen[0] belongs to the first and
  // seen[1] to the second.
  std::vector<std::vector<Attempt>> seen;
  Attempt first = makeAttempt("a1", "s1-g0", 1000, 3);
  auto st = CommitPractice(ctx, *db, first, {{"m1", "a1", "spelling", 0, "cat", "kat"}},
                           {{"cat", 1, 1, 1000}, {"sat", 0, 1, std::nullopt}}, historyProjection(&seen));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->Reps, 1);
  EXPECT_EQ(*GetReviewState(ctx, *db, "s1-g0"), *st);
  EXPECT_EQ(count("mistake"), 1);
  EXPECT_EQ(GetWordStat(ctx, *db, "cat")->Errors, 1);

  // An older attempt stored meanwhile comes first in the history; the new one is last.
  put(makeAttempt("a0", "s1-g0", 500, 1));
  Attempt second = makeAttempt("a2", "s1-g0", 2000, 4);
  st = CommitPractice(ctx, *db, second, {}, {{"cat", 0, 1, std::nullopt}}, historyProjection(&seen));
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> order;
  for (const auto& a : seen[1]) order.push_back(a.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(seen[1].back(), second);
  EXPECT_EQ(*GetReviewState(ctx, *db, "s1-g0"), *st);
  // Goes from 1 to 3 in one commit: a0 was stored without touching the review state, so only a
  // projection of the whole history can count it.
  EXPECT_EQ(st->Reps, 3);
  // The lapse comes from a0, the one attempt graded 1.
  EXPECT_EQ(st->Lapses, 1);
  EXPECT_EQ(count("review_state"), 1);
  // Statistics add up: errors 1+0, seen 1+1. The second one carries no time, so 1000 stays.
  EXPECT_EQ(*GetWordStat(ctx, *db, "cat"), (WordStat{"cat", 1, 2, 1000}));
}

// The cases use the same attempt ID, which works because a refused commit leaves no row behind to
// collide with the next.
TEST_F(CommitTest, RefusalsStoreNothing) {
  const Attempt a = makeAttempt("a1", "s1-g0", 1000);
  // A usable state in every respect but the segment, which is not the attempt's.
  auto wrongSegment = [](const std::vector<Attempt>&) -> Result<ReviewState> {
    return ReviewState{"s1-g1", "review", 1, 1, 0, 1, 1, std::nullopt};
  };
  // The right segment with an empty state, to reach the other half of the projection check.
  auto noState = [](const std::vector<Attempt>& h) -> Result<ReviewState> {
    return ReviewState{h.back().SegmentID, "", 1, 1, 0, 1, 1, std::nullopt};
  };
  Attempt withSession = a;
  withSession.SessionID = "sess";

  EXPECT_EQ(CommitPractice(ctx, *db, a, {}, {}, nullptr).error(), ErrProjectionRequired);
  EXPECT_EQ(CommitPractice(ctx, *db, a, {}, {}, wrongSegment).error(), ErrInvalidProjection);
  EXPECT_EQ(CommitPractice(ctx, *db, a, {}, {}, noState).error(), ErrInvalidProjection);
  auto failed = CommitPractice(ctx, *db, a, {}, {}, failingProjection());
  EXPECT_TRUE(is(failed.error(), ErrUnprojectableHistory)) << failed.error().text();
  EXPECT_EQ(CommitPractice(ctx, *db, a, {{"m", "other", "extra", 0, {}, "x"}}, {}, historyProjection()).error(),
            ErrMistakeAttempt);
  EXPECT_EQ(CommitPractice(ctx, *db, a, {}, {{"w", -1, 0, {}}}, historyProjection()).error(), ErrInvalidWordStat);
  // The attempt has no session here, so progress of any content is refused before a statement is
  // built.
  EXPECT_EQ(CommitPractice(ctx, *db, a, {}, {}, historyProjection(), SessionProgress{}).error(),
            ErrInvalidSessionProgress);
  // A session that does not exist fails on the attempt's reference to it.
  EXPECT_TRUE(isSqliteError(CommitPractice(ctx, *db, withSession, {}, {}, historyProjection()).error()));
  for (const char* t : {"attempt", "mistake", "word_stat", "review_state"}) EXPECT_EQ(count(t), 0) << t;
}

TEST_F(CommitTest, SessionProgressIsGuarded) {
  DailySession sess = startSession();
  ASSERT_FALSE(sess.Draft.empty());
  auto inSession = [](const std::string& id, const std::string& seg, int64_t at) {
    Attempt a = makeAttempt(id, seg, at);
    a.SessionID = "sess";
    return a;
  };
  // The draft as read back is the exact stored text, so it passes the guard.
  SessionProgress p{sess.Draft, R"({"ID":"sess","Queue":["s1-g1"]})", std::nullopt, 0};
  // Expects the untouched draft and a count of 0, as no attempt of the session is stored yet.
  auto st = CommitPractice(ctx, *db, inSession("a1", "s1-g0", 10), {}, {}, historyProjection(), p);
  ASSERT_TRUE(st.ok()) << st.error().text();
  auto now = *GetDailySession(ctx, *db, "sess");
  EXPECT_EQ(now.Completed, 1);
  EXPECT_EQ(now.Draft, p.Draft);
  EXPECT_FALSE(now.FinishedAt);

  struct Case {
    const char* name;
    SessionProgress progress;
  };
  // After the first commit the values that pass are now.Draft and 1. Each case has one of the two
  // wrong, so either guard is shown to fail on its own.
  const std::vector<Case> stale = {
      {"stale draft", {sess.Draft, "{}", std::nullopt, 1}},
      {"stale count", {now.Draft, "{}", std::nullopt, 0}},
      {"stale null draft", {"", "{}", std::nullopt, 1}},
  };
  for (const auto& c : stale) {
    // Carries a mistake and a word statistic as well, so the counts below show that the whole
    // commit was rolled back and not just the attempt.
    auto r = CommitPractice(ctx, *db, inSession("a2", "s1-g1", 20), {{"m", "a2", "extra", 0, {}, "x"}},
                            {{"w", 1, 1, 1}}, historyProjection(), c.progress);
    EXPECT_EQ(r.error(), ErrSessionChanged) << c.name << ": " << r.error().text();
  }
  // The one attempt is a1 from the accepted commit. With a2 absent, its ID is free for the commit
  // that follows.
  EXPECT_EQ(count("attempt"), 1);
  EXPECT_EQ(count("mistake"), 0);
  EXPECT_EQ(count("word_stat"), 0);
  EXPECT_EQ(GetDailySession(ctx, *db, "sess")->Draft, now.Draft);

  // With a session and no progress: the count moves, the draft stays.
  ASSERT_TRUE(CommitPractice(ctx, *db, inSession("a2", "s1-g1", 20), {}, {}, historyProjection()).ok());
  now = *GetDailySession(ctx, *db, "sess");
  EXPECT_EQ(now.Completed, 2);
  EXPECT_EQ(now.Draft, p.Draft);

  // A finish time is stored once and then kept.
  SessionProgress finish{now.Draft, R"({"done":true})", 5000, 2};
  // Two segments are complete before this commit, so CompletedBefore is 2; s1-g2 makes it 3.
  ASSERT_TRUE(CommitPractice(ctx, *db, inSession("a3", "s1-g2", 30), {}, {}, historyProjection(), finish).ok());
  now = *GetDailySession(ctx, *db, "sess");
  EXPECT_EQ(now.FinishedAt, 5000);
  EXPECT_EQ(now.Completed, 3);
  SessionProgress again{now.Draft, R"({"done":2})", 9000, 3};
  // Repeats s1-g2, so the count is 3 both before and after. The new draft is stored although the
  // session is already finished, while the offered 9000 is not.
  ASSERT_TRUE(CommitPractice(ctx, *db, inSession("a4", "s1-g2", 40), {}, {}, historyProjection(), again).ok());
  now = *GetDailySession(ctx, *db, "sess");
  EXPECT_EQ(now.FinishedAt, 5000);
  EXPECT_EQ(now.Completed, 3) << "a second attempt of a segment adds nothing";
  EXPECT_EQ(now.Draft, R"({"done":2})");
}

TEST_F(CommitTest, CompetingAttemptMakesTheNextPassSucceed) {
  std::vector<std::vector<Attempt>> seen;
  std::vector<int> passes;
  TEST_SetPracticeWriteHook([&](const std::string& seg, int pass) {
    passes.push_back(pass);
    // Pass 0 read no attempts, so the rival makes the count guard see 1<>0. The hook does nothing
    // on pass 1, which reads the rival and commits.
    if (pass == 0) {
      put(makeAttempt("rival", seg, 1500));
    }
  });
  auto st = CommitPractice(ctx, *db, makeAttempt("mine", "s1-g0", 2000), {}, {}, historyProjection(&seen));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(passes, (std::vector<int>{0, 1}));
  // One projection per pass: the first saw only the new attempt, the second saw the rival followed
  // by the new one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].size(), 2u) << "the second pass projects the rival too";
  EXPECT_EQ(st->Reps, 2);
  EXPECT_EQ(*GetReviewState(ctx, *db, "s1-g0"), *st);
}

TEST_F(CommitTest, EightChangedPassesGiveUp) {
  // A state already exists: the guards must still fail on the state column, not the key.
  ASSERT_TRUE(CommitPractice(ctx, *db, makeAttempt("a0", "s1-g0", 1), {}, {}, historyProjection()).ok());
  int calls = 0;
  // Adds a rival after every read, so the stored count is one ahead each time: pass 0 reads one
  // attempt and its guard finds two. The pass number keeps the IDs distinct.
  TEST_SetPracticeWriteHook([&](const std::string& seg, int pass) {
    ++calls;
    put(makeAttempt("rival" + std::to_string(pass), seg, 100 + pass));
  });
  auto st = CommitPractice(ctx, *db, makeAttempt("mine", "s1-g0", 2000), {{"m", "mine", "extra", 0, {}, "x"}},
                           {{"w", 1, 1, 1}}, historyProjection());
  EXPECT_EQ(st.error(), ErrTrainingHistoryChanged);
  // The hook runs once per pass, so this pins the limit: the ninth round returns before it reaches
  // the hook.
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(GetAttempt(ctx, *db, "mine").error(), ErrNotFound);
  EXPECT_EQ(count("mistake"), 0);
  EXPECT_EQ(count("word_stat"), 0);
  // Eight rivals are stored by now, but the state still counts a0 alone, since none of the passes
  // got to write it.
  EXPECT_EQ(GetReviewState(ctx, *db, "s1-g0")->Reps, 1);

  // A regrade by another writer is a change of history as well.
  TEST_SetPracticeWriteHook([&](const std::string&, int pass) {
    if (pass == 0) {
      // Leaves the number of attempts as it was, so the count guard stays quiet and only the guard
      // that compares final_grade can notice.
      ASSERT_FALSE(SetAttemptGrade(ctx, *db, "a0", 1));
    }
  });
  st = CommitPractice(ctx, *db, makeAttempt("mine", "s1-g0", 2000), {}, {}, historyProjection());
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The second pass read a0 with its new grade of 1, which counts as a lapse.
  EXPECT_EQ(st->Lapses, 1);
}

TEST_F(CommitTest, ConcurrentCommitsKeepTheStateInStepWithTheHistory) {
  // Two writers on one segment: every pass that loses the race is redone, so the stored state
  // always reflects every stored attempt. Giving up after eight lost passes is allowed.
  std::atomic<int> stored{0};
  auto writer = [&](const std::string& tag) {
    for (int i = 0; i < 15; ++i) {
      // The tag keeps the IDs of the two writers apart, while their times coincide, so reads also
      // depend on the id as tie-break.
      auto st = CommitPractice(ctx, *db, makeAttempt(tag + std::to_string(i), "s1-g0", 100 + i), {}, {},
                               historyProjection());
      if (st.ok()) {
        ++stored;
      } else {
        // Losing eight passes in a row is the one failure accepted here; an error of another kind
        // fails the test.
        EXPECT_EQ(st.error(), ErrTrainingHistoryChanged) << st.error().text();
      }
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  EXPECT_GT(stored.load(), 0);
  // A commit that gave up must have left no attempt, and a successful one exactly one; the next
  // line asks the same of the review state.
  EXPECT_EQ(scalar("SELECT count(*) FROM attempt"), stored.load());
  EXPECT_EQ(GetReviewState(ctx, *db, "s1-g0")->Reps, stored.load());
}

TEST_F(CommitTest, GradePractice) {
  ASSERT_TRUE(CommitPractice(ctx, *db, makeAttempt("a1", "s1-g0", 10, 3), {}, {}, historyProjection()).ok());
  ASSERT_TRUE(CommitPractice(ctx, *db, makeAttempt("a2", "s1-g0", 20, 3), {}, {}, historyProjection()).ok());

  // 5 and 0 lie just outside the accepted range of 1 to 4.
  EXPECT_EQ(GradePractice(ctx, *db, "a1", 5, historyProjection()).error(), ErrInvalidGrade);
  EXPECT_EQ(GradePractice(ctx, *db, "a1", 0, historyProjection()).error(), ErrInvalidGrade);
  EXPECT_EQ(GradePractice(ctx, *db, "nope", 2, historyProjection()).error(), ErrNotFound);
  // The attempt exists and the grade is valid, so the missing projection is the only reason left
  // to refuse.
  EXPECT_EQ(GradePractice(ctx, *db, "a1", 2, nullptr).error(), ErrProjectionRequired);

  std::vector<std::vector<Attempt>> seen;
  auto st = GradePractice(ctx, *db, "a2", 1, historyProjection(&seen));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(GetAttempt(ctx, *db, "a2")->FinalGrade, 1);
  // A regrade writes the final grade alone; the suggested one keeps its 3.
  EXPECT_EQ(GetAttempt(ctx, *db, "a2")->SuggestedGrade, 3);
  EXPECT_EQ(st->State, "relearning");
  EXPECT_EQ(*GetReviewState(ctx, *db, "s1-g0"), *st);
  ASSERT_EQ(seen.size(), 1u);
  // Index 1 is a2, which sorts after a1 by its time of 20.
  EXPECT_EQ(seen[0][1].FinalGrade, 1) << "the projection sees the new grade";

  // The attempt deleted between the read and the write: the next pass no longer finds it.
  TEST_SetPracticeWriteHook([&](const std::string&, int pass) {
    if (pass == 0) {
      // The count guard sees 1<>2 and fails pass 0. Pass 1 reads a2 alone, and the build returns
      // ErrNotFound without a further try.
      ASSERT_FALSE(DeleteAttempt(ctx, *db, "a1"));
    }
  });
  EXPECT_EQ(GradePractice(ctx, *db, "a1", 4, historyProjection()).error(), ErrNotFound);
  // The failed regrade wrote nothing, so the state is still the one stored by the regrade of a2.
  EXPECT_EQ(GetReviewState(ctx, *db, "s1-g0")->Reps, 2);
}

TEST_F(CommitTest, LegacyRepairSchedulesWhatItCanAndLogsTheRest) {
  put(makeAttempt("a1", "s1-g0", 10));
  put(makeAttempt("a2", "s1-g0", 20));
  put(makeAttempt("b1", "s1-g1", 10));
  put(makeAttempt("c1", "s1-g2", 10));
  put(makeAttempt("d1", "s1-g3", 10));
  // The two stored states separate the cases: s1-g2 is still 'new' and qualifies for repair, s1-g3
  // has a real state and does not.
  ASSERT_FALSE(PutReviewState(ctx, *db, {"s1-g2", "new", 0, 0, 0, 0, 0, std::nullopt}));
  ASSERT_FALSE(PutReviewState(ctx, *db, {"s1-g3", "review", 77, 1, 0, 1, 1, std::nullopt}));
  // The projection refuses the history of one segment.
  std::vector<std::string> projected;
  ProjectReview project = [&](const std::vector<Attempt>& h) -> Result<ReviewState> {
    // Recorded before the refusal, so the list also shows the segment whose history is rejected.
    // Taking front() relies on the repair not projecting an empty history.
    projected.push_back(h.front().SegmentID);
    if (h.front().SegmentID == "s1-g1") return wrap(ErrUnprojectableHistory, "bad");
    return historyProjection()(h);
  };

  ::testing::internal::CaptureStderr();
  Error e = ScheduleLegacyPractice(ctx, *db, project);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(e) << e.text();
  // The order comes from the query. s1-g2 follows the refused s1-g1, so the refusal did not stop
  // the repair, and s1-g3 was not listed.
  EXPECT_EQ(projected, (std::vector<std::string>{"s1-g0", "s1-g1", "s1-g2"}));
  EXPECT_EQ(log, "reason=review_history_invalid segment_id=\"s1-g1\"\n");
  EXPECT_EQ(GetReviewState(ctx, *db, "s1-g0")->Reps, 2);
  // Still without a state, so the last call below finds this segment again and gets as far as the
  // projection check; with nothing to repair it would return no error.
  EXPECT_EQ(GetReviewState(ctx, *db, "s1-g1").error(), ErrNotFound);
  EXPECT_EQ(GetReviewState(ctx, *db, "s1-g2")->State, "review");
  EXPECT_EQ(GetReviewState(ctx, *db, "s1-g3")->DueAt, 77) << "a real state is left alone";

  // Any other failure ends the repair.
  EXPECT_EQ(ScheduleLegacyPractice(ctx, *db, nullptr), ErrProjectionRequired);
}

TEST(QuoteTest, EscapesLikeTheLogFormat) {
  EXPECT_EQ(detail::quote("s1"), "\"s1\"");
  // Quote, backslash, newline and tab have short escapes; 0x01 and 0x7f have none and become two
  // hex digits.
  EXPECT_EQ(detail::quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(detail::quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // 0xff cannot start a sequence, and 0xc3 needs a second byte that the text no longer has.
  EXPECT_EQ(detail::quote("bad\xff\xc3"), "\"bad\\xff\\xc3\"");
  // Bytes that never start a sequence stay escaped even when continuation bytes follow.
  EXPECT_EQ(detail::quote("x\xf8\x80\x80"), "\"x\\xf8\\x80\\x80\"");
  // After 0xff is escaped, each 0xbf is looked at as a lead byte, fails too and is escaped on its
  // own.
  EXPECT_EQ(detail::quote("\xff\xbf\xbf\xbf"), "\"\\xff\\xbf\\xbf\\xbf\"");
}

}  // namespace
}  // namespace dovira::store
