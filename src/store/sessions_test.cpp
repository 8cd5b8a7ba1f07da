/*
 * Checks the daily-session store calls against a database by writing rows, calling one query or
 * update, and comparing the exact rows, order and error that come back. The fixture's helpers seed
 * ready sources with numbered sentences, then add attempts tied to a session and review states
 * with a due time; those three kinds of row decide what counts as due, new, pending or completed.
 * Times are small made-up integers, so each boundary can be hit exactly. Later steps in a test
 * often build on rows left by earlier ones, so the order of statements inside a test matters.
 */
#include "store/sessions.h"

#include <gtest/gtest.h>

#include "store/records_testutil.h"
#include "store/stats.h"

namespace dovira::store {
namespace {

using testing::makeAttempt;
using testing::makeSegment;
using testing::makeSource;

// Completed and FinishedAt keep their defaults, so a session built here is unfinished. An empty
// draft stands for no draft and is stored as SQL NULL, which SessionRows checks.
DailySession makeSession(const std::string& id, const std::string& day, const std::string& draft = "") {
  DailySession d;
  d.ID = id;
  d.Day = day;
  d.PlannedReview = 2;
  d.PlannedNew = 3;
  d.Draft = draft;
  d.StartedAt = 100;
  return d;
}

class SessionsTest : public testing::RecordsTest {
 protected:
  // Attempts made without a time all share 10, so a test that depends on time order has to pass
  // its own.
  Attempt inSession(const std::string& id, const std::string& seg, const std::string& session, int64_t at = 10) {
    Attempt a = makeAttempt(id, seg, at);
    a.SessionID = session;
    return a;
  }
  // Only the sentence and its due time vary between tests. The ASSERT returns from this helper
  // alone, so after a failed write the calling test still runs on.
  void review(const std::string& seg, int64_t due) {
    ASSERT_FALSE(PutReviewState(ctx, *db, {seg, "review", due, 1, 0, 1, 5, std::nullopt}));
  }
  // Keeps the order of the result, so comparing with a vector checks sorting as well as content. A
  // failed result is reported and gives an empty list, because reading its value would not be
  // valid.
  std::vector<std::string> ids(const Result<std::vector<PlanCandidate>>& r) {
    EXPECT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& c : *r) out.push_back(c.ID);
    }
    return out;
  }
};

TEST_F(SessionsTest, SessionRows) {
  DailySession d = makeSession("s1", "2026-12-14", R"({"Queue":["a"],"Note":"<&>"})");
  auto created = CreateDailySession(ctx, *db, d);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_TRUE(*created);
  // A second session for a taken day is not an error: the call succeeds and its value says that
  // nothing was created.
  auto second = CreateDailySession(ctx, *db, makeSession("s2", "2026-12-14"));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second) << "one session per day";
  // The draft is kept in the writer's own form, which reads back as itself, so it compares
  // equal when bound again.
  EXPECT_EQ(text("SELECT draft FROM daily_session"), R"({"Queue":["a"],"Note":"\u003c\u0026\u003e"})");
  // Switches the expected row to the escaped spelling, since the row read back carries that text
  // and not the one passed in.
  d.Draft = R"({"Queue":["a"],"Note":"\u003c\u0026\u003e"})";
  EXPECT_EQ(*GetDailySessionByDay(ctx, *db, "2026-12-14"), d);

  // Putting an id that exists overwrites its row, and clearing the draft must leave a real NULL in
  // the column, not an empty string.
  d.Draft.clear();
  d.FinishedAt = 500;
  d.Completed = 4;
  ASSERT_FALSE(PutDailySession(ctx, *db, d));
  EXPECT_EQ(*GetDailySession(ctx, *db, "s1"), d);
  EXPECT_EQ(scalar("SELECT draft IS NULL FROM daily_session"), 1);

  EXPECT_EQ(PutDailySession(ctx, *db, makeSession("", "2026-12-15")), ErrEmptyID);
  // Invalid JSON is refused before anything is stored, so the lookup of s3 below finds no row.
  // Comparing rfind(prefix, 0) with 0 tests that the text starts with the prefix and leaves the
  // parser's own wording open.
  Error bad = PutDailySession(ctx, *db, makeSession("s3", "2026-12-15", "{broken"));
  EXPECT_EQ(bad.text().rfind("store: draft: ", 0), 0u) << bad.text();
  EXPECT_EQ(GetDailySession(ctx, *db, "s3").error(), ErrNotFound);

  // Writes the column with plain SQL because PutDailySession would refuse such a draft. Reading
  // must then fail with an error that names the column, and not hand out a session with an
  // unreadable draft.
  ASSERT_TRUE(db->execute(ctx, "UPDATE daily_session SET draft='{x' WHERE id='s1'").ok());
  auto broken = GetDailySession(ctx, *db, "s1");
  EXPECT_EQ(broken.error().text().rfind("store: column 6: invalid JSON", 0), 0u) << broken.error().text();

  // The second delete finds no row and says so, which shows that deleting is not silently
  // repeatable.
  ASSERT_FALSE(DeleteDailySession(ctx, *db, "s1"));
  EXPECT_EQ(DeleteDailySession(ctx, *db, "s1"), ErrNotFound);
  EXPECT_EQ(GetDailySessionByDay(ctx, *db, "2026-12-14").error(), ErrNotFound);
}

TEST_F(SessionsTest, PlanCandidates) {
  // Source b goes in first but has the later time, so a result in insertion order would fail the
  // checks for new sentences.
  seedSource("b", 3, 2000);
  seedSource("a", 3, 1000);
  put(makeSource("q", 500, "importing"));
  put({makeSegment("q-g0", "q", 0)});
  review("q-g0", 10);        // not ready: never a candidate
  review("a-g0", 50);
  review("b-g2", 50);
  review("a-g1", 100);       // due exactly at dueBefore: not yet
  put(makeAttempt("x", "b-g1", 10));  // attempted but not scheduled: neither kind

  // Both sentences are due at 50, so this also fixes the order of a tie. Raising the limit to 101
  // makes a-g1 due as well, yet a count of 1 still returns the earliest, a-g0.
  EXPECT_EQ(ids(ReviewCandidates(ctx, *db, 100, 10)), (std::vector<std::string>{"a-g0", "b-g2"}));
  EXPECT_EQ(ids(ReviewCandidates(ctx, *db, 101, 1)), (std::vector<std::string>{"a-g0"}));
  // In source a the first two sentences are scheduled, which leaves a-g2; in b the second was
  // attempted and the third scheduled, which leaves b-g0. An attempt is what starts a source, so
  // a, with review states alone, gives nothing to the extra candidates.
  EXPECT_EQ(ids(NewCandidates(ctx, *db, 10)), (std::vector<std::string>{"a-g2", "b-g0"}));
  EXPECT_EQ(ids(ExtraNewCandidates(ctx, *db, 10)), (std::vector<std::string>{"b-g0"}))
      << "only sources the user has started";
  EXPECT_EQ(ids(NewCandidates(ctx, *db, 1)), (std::vector<std::string>{"a-g2"}));
  EXPECT_EQ(*CountDueReviews(ctx, *db, 100), 2);

  auto c = ReviewCandidates(ctx, *db, 100, 10);
  EXPECT_EQ((*c)[0], (PlanCandidate{"a-g0", 50, 800, 0}));
}

// The new sentences as one sort of the whole library gives them: every ready source's
// unanswered, unscheduled sentences by source time, source id, index and id.
std::vector<std::string> newInOneSort(Store& db, const std::string& where, std::vector<Arg> args) {
  // SQLite reads a negative LIMIT as no limit. It has to be appended last, because the
  // placeholders inside the caller's condition come before the one for LIMIT.
  args.emplace_back(int64_t{-1});
  // The caller's condition is pasted into the WHERE clause, so it must be empty or begin with AND.
  // Being one plain sort, the query serves as the reference that the store's own candidate queries
  // are held to.
  auto rows = db.query(Context::background(),
                       "SELECT s.id FROM segment s JOIN source src ON src.id=s.source_id LEFT JOIN review_state r ON "
                       "r.segment_id=s.id WHERE src.status='ready' AND r.segment_id IS NULL AND NOT EXISTS(SELECT 1 "
                       "FROM attempt a WHERE a.segment_id=s.id)" +
                           where + " ORDER BY src.created_at, src.id, s.idx, s.id LIMIT ?",
                       args);
  EXPECT_TRUE(rows.ok()) << rows.error().text();
  std::vector<std::string> out;
  if (rows.ok()) {
    for (const auto& r : rows->rows) out.push_back(std::get<std::string>(r[0]));
  }
  return out;
}

TEST_F(SessionsTest, NewSentencesComeInTheOrderOfOneSortOfTheLibrary) {
  // Twelve sources, several sharing a time (their ids decide, against the order they were
  // added in), one still importing, one whose every sentence was answered; ids that sort
  // against the sentences' order; answered, scheduled and over-long sentences here and there.
  struct Src {
    const char* id;
    int64_t at;
    const char* status;
    int sentences;
  } sources[] = {{"m", 300, "ready", 3},     {"c", 300, "ready", 2},  {"k", 100, "ready", 4},
                 {"x", 100, "importing", 3}, {"b", 100, "ready", 1},  {"done", 50, "ready", 2},
                 {"q", 700, "ready", 5},     {"e", 400, "ready", 0},  {"f", 400, "ready", 3},
                 {"g", 900, "ready", 2},     {"a", 900, "ready", 4},  {"h", 20, "ready", 3}};
  for (const auto& src : sources) {
    put(makeSource(src.id, src.at, src.status));
    std::vector<Segment> segs;
    // Source m gets zm0, am1, zm2: sorted by id, am1 would lead, while by index zm0 does. A query
    // that orders by id too early therefore shows up.
    for (int i = 0; i < src.sentences; ++i) {
      // "z..." first: ids against the order of the sentences.
      segs.push_back(makeSegment(std::string(i % 2 ? "a" : "z") + src.id + std::to_string(i), src.id, i));
    }
    put(segs);
  }
  // At 300 bytes the sentence is over the limit of 200 used below, so it belongs to the full list
  // but not to the short ones.
  put({makeSegment("long-k", "k", 9, std::string(300, 'w'))});
  put(makeAttempt("t1", "zdone0", 10));
  put(makeAttempt("t2", "adone1", 11));
  put(makeAttempt("t3", "zq2", 12));
  put(makeAttempt("t4", "ag1", 13));
  put(makeAttempt("t5", "ax1", 14));  // a begun source that is not ready
  // A scheduled sentence is no longer new although nobody answered it. The review state on ak3
  // also does not make source k a begun one.
  review("zm0", 40);
  review("ak3", 40);

  // Begun means that at least one sentence of the source has an attempt, which holds here for
  // done, q, g and x. Source done has nothing left to offer and x is not ready, so q and g remain.
  const std::string begun =
      " AND src.id IN (SELECT DISTINCT s2.source_id FROM attempt a2 JOIN segment s2 ON s2.id=a2.segment_id)";
  const auto all = newInOneSort(*db, "", {});
  const auto allBegun = newInOneSort(*db, begun, {});
  // Casting to BLOB makes length count bytes instead of characters, so text outside ASCII reaches
  // the limit sooner.
  const auto shortOnes = newInOneSort(*db, " AND length(CAST(s.text AS BLOB))<=?", {int64_t{200}});
  const auto shortBegun = newInOneSort(*db, " AND length(CAST(s.text AS BLOB))<=?" + begun, {int64_t{200}});
  // The ready sources hold 30 sentences with the long one; six are answered or scheduled, which
  // leaves 24. Of the begun sources, q still has four and g one. Fixed sizes keep the comparisons
  // below from passing on empty lists.
  ASSERT_EQ(all.size(), 24u);
  ASSERT_EQ(allBegun.size(), 5u);
  // Clamps the count to the size of the list, so a limit beyond the end expects the whole list and
  // not an invalid range.
  auto head = [](const std::vector<std::string>& v, int64_t n) {
    return std::vector<std::string>(v.begin(), v.begin() + std::min<int64_t>(n, static_cast<int64_t>(v.size())));
  };
  auto dayIDs = [](const Result<std::vector<DaySegment>>& r) {
    EXPECT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& d : *r) out.push_back(d.ID);
    }
    return out;
  };
  // Runs from zero to past the 24 candidates, so the cut falls once at every position, including
  // between sources that share a time, and the case of running out is covered too.
  for (int64_t limit = 0; limit <= 26; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    EXPECT_EQ(ids(NewCandidates(ctx, *db, limit)), head(all, limit));
    EXPECT_EQ(ids(ExtraNewCandidates(ctx, *db, limit)), head(allBegun, limit));
    EXPECT_EQ(dayIDs(DayNewCandidates(ctx, *db, 200, false, {}, limit)), head(shortOnes, limit));
    EXPECT_EQ(dayIDs(DayNewCandidates(ctx, *db, 200, true, {}, limit)), head(shortBegun, limit));
    // Left out: the first, one in the middle and one that is not a candidate at all.
    const std::set<std::string> skip{shortOnes[0], shortOnes[11], "zm0"};
    // Skipped ids must be left out before the limit applies: with limit 1 the expected answer is
    // ah1, the one after the skipped zh0, and not an empty list. Skipping zm0, which is already
    // scheduled, must change nothing.
    std::vector<std::string> rest;
    for (const auto& id : shortOnes) {
      if (!skip.count(id)) rest.push_back(id);
    }
    EXPECT_EQ(dayIDs(DayNewCandidates(ctx, *db, 200, false, skip, limit)), head(rest, limit));
  }
  // A negative limit asks for all candidates.
  EXPECT_EQ(ids(NewCandidates(ctx, *db, -1)), all);
  // Source h has the earliest time of all, 20, so its first sentence leads. A length bound of 1000
  // shuts out none of the sentences here.
  auto first = DayNewCandidates(ctx, *db, 1000, false, {}, 1);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].ID, "zh0");
  EXPECT_TRUE((*first)[0].Fresh);
  EXPECT_EQ((*first)[0].SourceCreatedAt, 20);
}

TEST_F(SessionsTest, TypicalTimeIsTheMeanOfTheLatestTwentyTimedAttempts) {
  seedSource("a", 2);
  review("a-g0", 1);
  review("a-g1", 1);
  // 25 attempts: the oldest five are slow and fall out of the window; one untimed one is skipped.
  std::vector<Statement> bulk;
  // Attempt i is answered at time i, so the five slow ones are the oldest. A window that took in
  // even one of them would push the mean far above the expected value.
  for (int i = 0; i < 25; ++i) {
    Attempt a = makeAttempt("t" + std::to_string(100 + i), "a-g0", i);
    a.DurationMs = i < 5 ? 100000 : (i % 2 ? 2000 : 3001);
    bulk.push_back(attemptStatements(a, {})->front());
  }
  // The newest attempt of all, but without a duration. If it took a place in the window, the
  // twenty would add up to 48010 and the result would be 2400.
  Attempt untimed = makeAttempt("t999", "a-g0", 999);
  untimed.DurationMs = 0;
  bulk.push_back(attemptStatements(untimed, {})->front());
  // The one answer of a-g1 has no duration, so there is nothing to average and the typical time
  // must come out as 0.
  Attempt zero = makeAttempt("z", "a-g1", 1);
  zero.DurationMs = 0;
  bulk.push_back(attemptStatements(zero, {})->front());
  ASSERT_FALSE(db->transaction(ctx, bulk));

  // The twenty counted durations add up to 50010; the fraction of their mean is dropped, since the
  // field holds whole milliseconds.
  auto c = ReviewCandidates(ctx, *db, 10, 10);
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_EQ(c->size(), 2u);
  // i = 5..24: ten of 2000 and ten of 3001, mean 2500.5.
  EXPECT_EQ((*c)[0].TypicalMs, 2500);
  EXPECT_EQ((*c)[1].TypicalMs, 0);
}

// A time stored from a sentence left open over a meal or a night counts as one bounded answer
// wherever answer times are averaged or added up, while the row keeps what was sent.
TEST_F(SessionsTest, StoredAnswerTimesCountAtMostTheBound) {
  seedSource("a", 3);
  ASSERT_FALSE(PutDailySession(ctx, *db, makeSession("s", "2026-12-14")));
  constexpr int64_t kNight = 14 * 3600 * 1000 + 4 * 60 * 1000;
  constexpr int64_t kMeal = 45 * 60 * 1000;
  struct Case {
    const char* id;
    const char* segment;
    int64_t durationMs;
  } cases[] = {
      {"n", "a-g0", kNight},                   // alone on its sentence
      {"m1", "a-g1", kMeal}, {"m2", "a-g1", 5000},  // beside a short answer
      {"b", "a-g2", kCountedAnswerMs},         // exactly at the bound
  };
  // All four attempts are at time 20, inside the range from 0 to 100 that the statistics below
  // cover.
  for (const auto& c : cases) {
    Attempt a = inSession(c.id, c.segment, "s", 20);
    a.DurationMs = c.durationMs;
    put(a);
  }
  for (const char* seg : {"a-g0", "a-g1", "a-g2"}) review(seg, 1);

  // The bound belongs to the queries that add up or average; reading the attempt itself must
  // return the full time.
  auto got = GetAttempt(ctx, *db, "n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->DurationMs, kNight) << "the stored value stays as sent";

  auto c = ReviewCandidates(ctx, *db, 10, 10);
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::map<std::string, int64_t> typical;
  // On a-g1 each answer is cut to the bound before averaging. Cutting only the finished mean would
  // let the long answer hide the short one and give the bound itself.
  for (const auto& x : *c) typical[x.ID] = x.TypicalMs;
  EXPECT_EQ(typical, (std::map<std::string, int64_t>{
                         {"a-g0", kCountedAnswerMs}, {"a-g1", (kCountedAnswerMs + 5000) / 2}, {"a-g2", kCountedAnswerMs}}));

  auto sum = SessionSummary(ctx, *db, "s", 100, 200);
  ASSERT_TRUE(sum.ok()) << sum.error().text();
  std::map<std::string, int64_t> spent;
  // Here the answers to one sentence are added, so a-g1 may exceed the bound: the limit applies to
  // a single answer and not to a sentence.
  for (const auto& d : sum->Details) spent[d.SegmentID] = d.DurationMs;
  EXPECT_EQ(spent, (std::map<std::string, int64_t>{
                       {"a-g0", kCountedAnswerMs}, {"a-g1", kCountedAnswerMs + 5000}, {"a-g2", kCountedAnswerMs}}));

  auto rows = Stats(ctx, *db, {{"d", 0, 100}}, {{"f", 100, 200}}, {{0, 100, 0}}, 4);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  // The night, the meal and the answer exactly at the bound count as one bound each, and the short
  // answer adds its 5000.
  const int64_t total = 3 * kCountedAnswerMs + 5000;
  for (const auto& r : *rows) {
    if (r.Kind == "totals" || r.Kind == "daily") EXPECT_EQ(r.C, total) << r.Kind;
  }
}

TEST_F(SessionsTest, ProgressQueries) {
  seedSource("a", 3);
  // A sentence of a source that is not ready must never be reported as pending, whatever its
  // answers.
  put(makeSource("q", 1, "failed"));
  put({makeSegment("q-g0", "q", 0)});
  ASSERT_FALSE(PutDailySession(ctx, *db, makeSession("s", "2026-12-14")));
  ASSERT_FALSE(PutDailySession(ctx, *db, makeSession("other", "2026-12-13")));
  put(inSession("x1", "a-g1", "s"));
  put(inSession("x2", "a-g1", "s"));
  // Answers belong to one session: a-g0 was answered in the other one and so stays pending in s.
  put(inSession("x3", "a-g0", "other"));

  std::vector<std::string> many;
  // Builds a list of more than a thousand ids with the real ones near the start, in the middle and
  // at the end, so a lookup that reads only part of a long list would miss some. The repeated a-g2
  // must not appear twice.
  for (int i = 0; i < 1001; ++i) many.push_back("unknown" + std::to_string(i));
  many[3] = "a-g0";
  many[600] = "a-g1";
  many[1000] = "a-g2";
  many.push_back("a-g2");
  many.push_back("q-g0");
  auto pending = PendingSessionSegments(ctx, *db, "s", many);
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  EXPECT_EQ(*pending, (std::set<std::string>{"a-g0", "a-g2"}));
  EXPECT_TRUE(PendingSessionSegments(ctx, *db, "s", {})->empty());
  // A sentence taken in again after two answers is pending until it is answered a third time.
  const std::vector<std::string> answered{"a-g1", "q-g0"};
  // The map gives the number of answers a sentence had when it was taken in again; it is done once
  // it has more. With 2 recorded and 2 stored, a-g1 is still pending; with 1 recorded, the second
  // answer settles it. An entry does not bring back q-g0, whose source failed.
  EXPECT_EQ(*PendingSessionSegments(ctx, *db, "s", answered, {{"a-g1", 2}, {"q-g0", 0}}),
            std::set<std::string>{"a-g1"});
  EXPECT_TRUE(PendingSessionSegments(ctx, *db, "s", answered, {{"a-g1", 1}})->empty());
  EXPECT_EQ(*SessionAttemptCounts(ctx, *db, "s"), (std::map<std::string, int64_t>{{"a-g1", 2}}));

  // Two answers to a-g1 make one completed sentence, so completion counts distinct sentences and
  // not attempts.
  EXPECT_EQ(*CompletedSessionSegments(ctx, *db, "s"), std::vector<std::string>{"a-g1"});
  EXPECT_EQ(*SessionCompletedCount(ctx, *db, "s"), 1);
  // An unknown session counts as zero here and is not an error.
  EXPECT_EQ(*SessionCompletedCount(ctx, *db, "none"), 0);
}

TEST_F(SessionsTest, UpdateSessionProgressIsCompareAndSet) {
  seedSource("a", 3);
  const std::string d0 = R"({"v":0})";
  ASSERT_FALSE(PutDailySession(ctx, *db, makeSession("s", "2026-12-14", d0)));
  put(inSession("x1", "a-g1", "s"));

  struct Case {
    const char* name;
    std::string before, segment;
  };
  // Each case breaks one condition while the rest hold, so a check that went missing is reported
  // by its name. An empty expected draft means that the column must be NULL, and an empty segment
  // means that no sentence is checked.
  for (const Case& c : std::vector<Case>{{"stale draft", R"({"v":9})", ""},
                                         {"null before a draft", "", ""},
                                         {"answered segment", d0, "a-g1"},
                                         {"unknown segment", d0, "nope"}}) {
    EXPECT_EQ(UpdateSessionProgress(ctx, *db, "s", c.before, "{}", std::nullopt, c.segment), ErrSessionChanged)
        << c.name;
  }
  // None of the refused updates may have touched the row.
  EXPECT_EQ(GetDailySession(ctx, *db, "s")->Draft, d0);
  // Taken in again after its one answer, the answered segment may hold the unfinished answer.
  ASSERT_FALSE(UpdateSessionProgress(ctx, *db, "s", d0, R"({"v":0.5})", std::nullopt, "a-g1", 1));
  // Puts the first draft back, because every later update names the draft it expects to find.
  ASSERT_FALSE(UpdateSessionProgress(ctx, *db, "s", R"({"v":0.5})", d0, std::nullopt, ""));

  ASSERT_FALSE(UpdateSessionProgress(ctx, *db, "s", d0, R"({"v":1})", std::nullopt, "a-g0"));
  // Expects the draft that the call before it wrote, and sets the finish time in the same update.
  ASSERT_FALSE(UpdateSessionProgress(ctx, *db, "s", R"({"v":1})", R"({"v":2})", 700, ""));
  EXPECT_EQ(GetDailySession(ctx, *db, "s")->FinishedAt, 700);
  // Finished: a segment is refused, a plain draft change keeps the finish time.
  EXPECT_EQ(UpdateSessionProgress(ctx, *db, "s", R"({"v":2})", R"({"v":3})", std::nullopt, "a-g2"),
            ErrSessionChanged);
  // The call offers 900, but the session already finished at 700 and the first finish time stays.
  ASSERT_FALSE(UpdateSessionProgress(ctx, *db, "s", R"({"v":2})", R"({"v":3})", 900, ""));
  auto now = *GetDailySession(ctx, *db, "s");
  EXPECT_EQ(now.FinishedAt, 700);
  EXPECT_EQ(now.Draft, R"({"v":3})");
  // An unknown session looks the same as a changed one: no row meets the conditions, so the error
  // is not ErrNotFound.
  EXPECT_EQ(UpdateSessionProgress(ctx, *db, "nope", "", "{}", std::nullopt, ""), ErrSessionChanged);
}

TEST_F(SessionsTest, ReplanSessionIsCompareAndSet) {
  seedSource("a", 3);
  ASSERT_FALSE(PutDailySession(ctx, *db, makeSession("s", "2026-12-14", R"({"v":0})")));
  put(inSession("x1", "a-g1", "s"));
  DailySession current = *GetDailySession(ctx, *db, "s");
  DailySession next = current;
  next.PlannedReview = 7;
  next.PlannedNew = 1;
  next.Draft = R"({"v":1})";
  next.FinishedAt = 99;
  // A replan must not move a session to another id or day. The row expected further down is built
  // from the current one, so either of these values leaking into it would fail the test.
  next.ID = "ignored";
  next.Day = "ignored";

  // With a-g2 answered, two sentences are completed, and a caller that still passes 1 planned on
  // an outdated count.
  put(inSession("x2", "a-g2", "s"));
  EXPECT_EQ(ReplanSession(ctx, *db, current, next, 1), ErrSessionChanged) << "one more segment answered";
  // The count is right this time, but the planned number differs from the stored row, which is
  // enough to refuse.
  DailySession stale = current;
  stale.PlannedNew = 9;
  EXPECT_EQ(ReplanSession(ctx, *db, stale, next, 2), ErrSessionChanged);
  EXPECT_EQ(*GetDailySession(ctx, *db, "s"), current);

  ASSERT_FALSE(ReplanSession(ctx, *db, current, next, 2));
  DailySession want = current;
  want.PlannedReview = 7;
  want.PlannedNew = 1;
  want.Draft = next.Draft;
  want.FinishedAt = 99;
  // The accepted call also stores the completed count it was checked against.
  want.Completed = 2;
  EXPECT_EQ(*GetDailySession(ctx, *db, "s"), want);
  // Finished may become unfinished again.
  DailySession reopen = want;
  reopen.FinishedAt.reset();
  ASSERT_FALSE(ReplanSession(ctx, *db, want, reopen, 2));
  EXPECT_FALSE(GetDailySession(ctx, *db, "s")->FinishedAt);
}

TEST_F(SessionsTest, SessionItems) {
  seedSource("a", 3);
  ASSERT_FALSE(PutDailySession(
      ctx, *db,
      makeSession("s", "2026-12-14",
                  R"({"Base":[{"ID":"a-g0"},{"ID":"gone"}],"Extras":[{"ID":"a-g2"}],"Queue":["a-g0","a-g1"],)"
                  R"("queue":["a-g9"]})")));
  // The draft names a-g1 only under Queue, so a lower-case queue key taken for the same list would
  // lose it. The id gone has no sentence behind it and is dropped, and a-g0, named in two lists,
  // must come back once.
  put(inSession("x", "a-g1", "s"));
  auto snap = SessionItems(ctx, *db, "s");
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(snap->Draft, GetDailySession(ctx, *db, "s")->Draft);
  auto items = snap->Items;
  // Sorted here so that the checks do not depend on the order in which the items are returned.
  std::sort(items.begin(), items.end(), [](auto& x, auto& y) { return x.SegmentID < y.SegmentID; });
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (SessionPlanItem{"a-g0", "a", "Title of a", 0, 800, false, 0}));
  // The last two values follow the one answer given in this session: a-g0 has false and 0, a-g1
  // has true and 1.
  EXPECT_EQ(items[1], (SessionPlanItem{"a-g1", "a", "Title of a", 1, 800, true, 1}));
  EXPECT_EQ(items[2].SegmentID, "a-g2");

  // A missing draft, null lists and absent lists all mean an empty plan and not an error. The
  // answer to a-g1 is still stored, so items come from the draft alone.
  for (const char* draft : {"", R"({"Base":null,"Queue":null})", "{}"}) {
    ASSERT_FALSE(PutDailySession(ctx, *db, makeSession("s", "2026-12-14", draft)));
    auto empty = SessionItems(ctx, *db, "s");
    ASSERT_TRUE(empty.ok()) << draft << ": " << empty.error().text();
    EXPECT_TRUE(empty->Items.empty()) << draft;
  }
  EXPECT_EQ(SessionItems(ctx, *db, "nope").error(), ErrNotFound);
}

TEST_F(SessionsTest, SessionSummaryAndTotals) {
  seedSource("a", 3);
  put(makeSource("q", 1, "importing"));
  put({makeSegment("q-g0", "q", 0)});
  ASSERT_FALSE(PutDailySession(ctx, *db, makeSession("s", "2026-12-14", R"({"v":1})")));
  ASSERT_FALSE(PutDailySession(ctx, *db, makeSession("empty", "2026-12-13")));

  // a-g2 is answered first, then a-g0 twice; the first answer of each counts.
  Attempt first2 = inSession("z-first", "a-g2", "s", 50);
  first2.Accuracy = 0.5;
  first2.HintsUsed = 1;
  first2.DurationMs = 1000;
  put(first2, {{"m2", "z-first", "homophone", 4, "there", "their"},
               {"m1", "z-first", "missing", 2, "the", std::nullopt},
               {"m3", "z-first", "missing", 7, "on", std::nullopt}});
  // Both the time, 10 against 50, and the id sort before the attempt stored above. The details
  // still expect a-g2 first, so the order stored decides, and the even earlier third attempt does
  // not replace this one as the first answer.
  Attempt first0 = inSession("b-first", "a-g0", "s", 10);
  first0.Accuracy = 1;
  first0.DurationMs = 2000;
  put(first0);
  Attempt again0 = inSession("a-again", "a-g0", "s", 5);
  again0.Accuracy = 0.25;
  again0.HintsUsed = 2;
  again0.DurationMs = 500;
  // A mistake on a repeated answer reaches SoundMistakes, which then holds 3 + 1 entries, but not
  // the counted mistakes, which come from first answers.
  put(again0, {{"m9", "a-again", "extra", 0, std::nullopt, "uh"}});
  put(inSession("o", "a-g1", "empty"));
  review("a-g2", 40);
  review("q-g0", 1);
  review("a-g1", 100);  // the first instant of the following day

  // Reviews due before 100 count for today and those from 100 up to 200 for tomorrow, so a-g2
  // falls in the first and a-g1 in the second.
  auto sum = SessionSummary(ctx, *db, "s", 100, 200);
  ASSERT_TRUE(sum.ok()) << sum.error().text();
  ASSERT_EQ(sum->Details.size(), 2u);
  // The word shown is "the" from m1, although another mistake was stored before it. The 40 is the
  // due time set above.
  EXPECT_EQ(sum->Details[0], (SessionDetail{"a-g2", "Sentence a-g2.", "the", "", 1, 1, 1000, 3, 40, 0.5}));
  // Hints and durations add up over both answers, 2000 + 500 giving 2500, while accuracy and
  // mistakes are those of the first. No review state exists, so the due time is 0.
  EXPECT_EQ(sum->Details[1], (SessionDetail{"a-g0", "Sentence a-g0.", "", "", 2, 2, 2500, 0, 0, 1}));
  EXPECT_EQ(sum->Mistakes, (std::vector<SessionMistakeCount>{{"missing", 2}, {"homophone", 1}}));
  EXPECT_EQ(sum->SoundMistakes.size(), 4u) << "every mistake of every attempt";
  EXPECT_EQ(sum->TodayDue, 1) << "reviews of ready sources only";
  EXPECT_EQ(sum->TomorrowDue, 1) << "only what falls due on the following day";
  EXPECT_EQ(sum->Draft, R"({"v":1})");

  // Accuracy is the mean of the first answers, (0.5 + 1) / 2 = 0.75; the repeat with 0.25 is left
  // out.
  EXPECT_EQ(*GetSessionTotals(ctx, *db, "s"), (SessionTotals{2, 0.75}));
  EXPECT_EQ(*SessionMistakes(ctx, *db, "s"), sum->Mistakes);

  auto none = SessionSummary(ctx, *db, "other-day", 100, 200);
  EXPECT_EQ(none.error(), ErrNotFound);
  // Removes the only answer of the session called empty, so its summary must succeed with empty
  // lists. The due counts stay at 1, as they cover the library and not the session.
  ASSERT_FALSE(DeleteAttempt(ctx, *db, "o"));
  auto empty = SessionSummary(ctx, *db, "empty", 100, 200);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->Details.empty());
  EXPECT_TRUE(empty->Mistakes.empty());
  EXPECT_TRUE(empty->SoundMistakes.empty());
  EXPECT_EQ(empty->TodayDue, 1);
  EXPECT_EQ(empty->TomorrowDue, 1);
  EXPECT_TRUE(empty->Draft.empty());
  // With no answers the accuracy is 0 rather than the outcome of a division by zero.
  EXPECT_EQ(*GetSessionTotals(ctx, *db, "empty"), (SessionTotals{0, 0}));
}

}  // namespace
}  // namespace dovira::store
