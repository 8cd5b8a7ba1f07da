/*
 * Fills a store with sources, segments, attempts and mistakes, runs the statistics queries on it
 * and compares the rows with values worked out by hand. The order of the attempt() calls is part
 * of each test: the queries take "first" and "later" from insertion order in some places and from
 * created_at in others, so several tests store attempts out of time order to tell the two apart.
 * Attempts are also placed exactly on the edges of windows, or one millisecond before them, to pin
 * down that the start belongs to a window and the end does not.
 */
#include "store/stats.h"

#include <gtest/gtest.h>

#include "store/records_testutil.h"

namespace dovira::store {
namespace {

using testing::makeAttempt;
using testing::makeSegment;
using testing::makeSource;

// Milliseconds, the unit of created_at and of the windows; only zone offsets are in seconds.
constexpr int64_t kHour = 3600 * 1000;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kMar10 = 1773100800000;  // 2026-03-10 00:00 UTC

// An absent word (nullopt) and an empty one are different inputs here, and the tests use both.
// Leaving out got stores it as absent.
Mistake mk(const std::string& id, const std::string& attempt, const std::string& type, int64_t pos,
           std::optional<std::string> expected, std::optional<std::string> got = std::nullopt) {
  return Mistake{id, attempt, type, pos, std::move(expected), std::move(got)};
}

// Adds short helpers to the shared records fixture, whose ctx and db the tests use.
class StatsTest : public testing::RecordsTest {
 protected:
  // Stores an attempt together with its mistakes. What is not set here comes from makeAttempt,
  // including the answer time, which adds up to 4000 per attempt in the statistics expected below.
  void attempt(const std::string& id, const std::string& seg, int64_t at, const std::string& mode = "full",
               const std::vector<Mistake>& mistakes = {}, double accuracy = 0.75) {
    Attempt a = makeAttempt(id, seg, at);
    a.Mode = mode;
    a.Accuracy = accuracy;
    put(a, mistakes);
  }
  // Keyed by mistake id, so that the check does not depend on the order of the rows.
  std::map<std::string, bool> fixedByID(const std::vector<MistakeDetail>& ds) {
    std::map<std::string, bool> out;
    for (const auto& d : ds) out[d.ID] = d.Fixed;
    return out;
  }
};

// Each case is its own segment: a first full attempt with a mistake on "look up" at position 3
// (positions 3 and 4), then the later attempts of the case.
TEST_F(StatsTest, FixedNeedsALaterFullOrProgressiveAttemptWithoutAnOverlappingMistake) {
  struct Later {
    std::string mode;
    std::vector<std::pair<int64_t, std::string>> mistakes;  // pos, expected
    // Added to 1000, the time of the first attempt; a negative value stamps the later attempt
    // before it.
    int64_t at = 0;
  };
  // A later mistake spoils its attempt if it starts at 4 or before and ends at 3 or after. "x" at
  // 5 starts too late to matter, while "x" at 4 overlaps. In the last case the first later attempt
  // repeats the mistake, but a single later attempt without an overlap is enough.
  struct Case {
    std::string name;
    std::vector<Later> later;
    bool fixed;
  } cases[] = {
      {"clean-full", {{"full", {}, 100}}, true},
      {"one-word-after-span", {{"full", {{5, "x"}}, 100}}, true},
      {"one-word-inside-span", {{"full", {{4, "x"}}, 100}}, false},
      {"span-reaching-in", {{"full", {{1, "a b c"}}, 100}}, false},  // covers 1..3
      {"span-ending-before", {{"full", {{0, "a b c"}}, 100}}, true},  // covers 0..2
      {"cloze-never-fixes", {{"cloze", {}, 100}}, false},
      {"progressive-fixes", {{"progressive", {}, 100}}, true},
      {"extra-word-elsewhere-ignored", {{"full", {{3, ""}}, 100}}, true},
      // Later means inserted later: an attempt stamped earlier but stored afterwards counts.
      {"by-insertion-not-time", {{"full", {}, -100}}, true},
      {"no-later-attempt", {}, false},
      {"one-later-clean-is-enough", {{"full", {{3, "look"}}, 100}, {"full", {}, 200}}, true},
  };
  put(makeSource("s1"));
  int n = 0;
  for (const auto& c : cases) {
    std::string seg = "g-" + c.name;
    put({makeSegment(seg, "s1", n++, "We look up the words again.")});
    // The mistake under test is the only one of type "spelling" in its case. The later ones are
    // "missing", so the type filter in the query below returns just the mistakes to check.
    attempt(c.name + "-a0", seg, 1000, "full", {mk(c.name + "-m", c.name + "-a0", "spelling", 3, "look up", "lookup")});
    int k = 1;
    for (const auto& l : c.later) {
      std::string id = c.name + "-a" + std::to_string(k++);
      std::vector<Mistake> ms;
      int j = 0;
      for (const auto& [pos, exp] : l.mistakes) {
        // An empty text in the table becomes an absent expected word, as an extra word has none.
        ms.push_back(mk(id + "-m" + std::to_string(j++), id, "missing", pos,
                        exp.empty() ? std::nullopt : std::optional<std::string>(exp)));
      }
      // Stored after the first attempt and in list order, which is what makes it "later" for the
      // query whatever its time.
      attempt(id, seg, 1000 + l.at, l.mode, ms);
    }
  }
  auto got = MistakeDetails(ctx, *db, "spelling", "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto fixed = fixedByID(*got);
  for (const auto& c : cases) EXPECT_EQ(fixed[c.name + "-m"], c.fixed) << c.name;
}

TEST_F(StatsTest, ExtraWordAndEmptyExpectedNeverFixed) {
  seedSource("s1", 1);
  // Three mistakes without a usable span: an absent expected word, an empty one, and a position
  // below 0.
  attempt("a0", "s1-g0", 10, "full",
          {mk("extra", "a0", "extra", 2, std::nullopt, "the"), mk("empty", "a0", "missing", 1, ""),
           mk("neg", "a0", "missing", -1, "word")});
  // A later full attempt without mistakes, which would fix any ordinary mistake. Only the query's
  // conditions on expected and pos keep the three unfixed.
  attempt("a1", "s1-g0", 20);
  auto got = MistakeDetails(ctx, *db, "", "");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  for (const auto& d : *got) {
    EXPECT_FALSE(d.Fixed) << d.ID;
    // Where the sentence is, so that the page opens it without searching the library.
    EXPECT_EQ(d.SegmentID + "/" + d.SourceID, "s1-g0/s1") << d.ID;
  }
}

TEST_F(StatsTest, MistakeDetailsFiltersAndOrder) {
  put(makeSource("s1"));
  put({makeSegment("g1", "s1", 0, "Look up here."), makeSegment("g2", "s1", 1, "Other text.")});
  // "m-split" and "m-spell" expect the same "look up", so a search for "up" must tell them apart
  // by type alone.
  attempt("a1", "g1", 100, "full",
          {mk("m-split", "a1", "split", 0, "look up", "lookup"), mk("m-spell", "a1", "spelling", 1, "look up", "lookap"),
           mk("m-got", "a1", "homophone", 2, "hear", "up")});
  // "m-b" is stored before "m-a" at the same position, so finding "m-a" first shows that the id
  // breaks the tie.
  attempt("a2", "g2", 200, "full", {mk("m-b", "a2", "missing", 1, "other"), mk("m-a", "a2", "missing", 1, "text")});

  // Returns the ids in result order. A failed query is recorded and gives an empty list, as a
  // fatal ASSERT cannot be used in a lambda that returns a value.
  auto ids = [&](const std::string& type, const std::string& word) {
    std::vector<std::string> out;
    auto got = MistakeDetails(ctx, *db, type, word);
    EXPECT_TRUE(got.ok()) << got.error().text();
    if (got.ok()) {
      for (const auto& d : *got) out.push_back(d.ID);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Newest attempt first, then pos, then id.
  EXPECT_EQ(ids("", ""), (V{"m-a", "m-b", "m-split", "m-spell", "m-got"}));
  // "up" is a whole word of the split mistake only, and the exact "got" of the homophone.
  EXPECT_EQ(ids("", "up"), (V{"m-split", "m-got"}));
  EXPECT_EQ(ids("", "look up"), (V{"m-split", "m-spell"}));
  // Matches the got text of the split mistake as a whole; the spelling mistake has "lookap".
  EXPECT_EQ(ids("", "lookup"), (V{"m-split"}));
  // Part of a word matches nothing, not even in a split mistake.
  EXPECT_EQ(ids("", "loo"), V{});
  // Both filters must hold. The only spelling mistake expects "look up", and single words are
  // looked up inside split mistakes only.
  EXPECT_EQ(ids("spelling", "up"), V{});
  EXPECT_EQ(ids("missing", ""), (V{"m-a", "m-b"}));

  auto all = MistakeDetails(ctx, *db, "homophone", "");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  // Every field is compared here. Fixed is false because a1 is the only attempt of g1; a2 belongs
  // to another segment.
  MistakeDetail want{"m-got", "a1", "g1", "hear", "up", "homophone", "Look up here.", "Title of s1", "s1", 2, 100, false};
  EXPECT_EQ(all->front(), want);
}

TEST_F(StatsTest, TypeCountsAndSoundPairs) {
  seedSource("s1", 2);
  // Mistake 2 has a type that is not used for sound pairs and mistake 3 has no got word, so
  // neither forms a pair, but both appear in the counts by type.
  attempt("a1", "s1-g0", 100, "full",
          {mk("1", "a1", "spelling", 0, "their", "there"), mk("2", "a1", "missing", 1, "the"),
           mk("3", "a1", "homophone", 2, "to", std::nullopt)});
  // Repeats the pair "their" and "there" in a newer attempt, which must give one row with count 2
  // and the newer time, 300.
  attempt("a2", "s1-g1", 300, "full",
          {mk("4", "a2", "spelling", 0, "their", "there"), mk("5", "a2", "connected_speech", 1, "want to", "wanna"),
           mk("6", "a2", "extra", 2, std::nullopt, "uh")});
  auto counts = MistakeTypeCounts(ctx, *db);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (std::vector<SessionMistakeCount>{
                         {"connected_speech", 1}, {"extra", 1}, {"homophone", 1}, {"missing", 1}, {"spelling", 2}}));
  auto pairs = SoundPairCounts(ctx, *db);
  ASSERT_TRUE(pairs.ok());
  // SoundPairCounts promises no order, so the test makes one before comparing.
  std::sort(pairs->begin(), pairs->end(), [](auto& a, auto& b) { return a.Expected < b.Expected; });
  EXPECT_EQ(*pairs, (std::vector<SoundPairCount>{{"their", "there", 2, 300}, {"want to", "wanna", 1, 300}}));
}

TEST_F(StatsTest, PaceSamplesTakeEachWeeksFirstAttemptPerSegment) {
  // No weeks: no query at all, so even a closed store answers.
  {
    // Takes the store out of the fixture and closes it, so that any query on it would fail.
    Store closed = std::move(*db);
    ASSERT_FALSE(closed.Close());
    auto none = PaceSamples(ctx, closed, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // The rest of the test needs a live store, so one is opened and put back behind db.
    auto s = Store::Open(ctx, dir / "dovira.db");
    ASSERT_TRUE(s.ok());
    *db = std::move(*s);
  }
  seedSource("s1", 2);
  // The last millisecond of week 1, still inside the window. It is inserted before "w1-first",
  // which has the earlier time.
  attempt("w1-late", "s1-g1", 7 * kDay - 1, "full", {}, 0.5);
  attempt("w1-first", "s1-g1", 1 * kDay, "full", {}, 0.1);  // inserted later: not first
  attempt("w1-g0", "s1-g0", 0, "full", {}, 0.2);
  attempt("w2-g1", "s1-g1", 7 * kDay, "full", {}, 0.9);  // the end of week 1 is excluded
  // The weeks are passed newest first, so the rising labels in the result come from the query's
  // own sorting.
  auto got = PaceSamples(ctx, *db, {{"2026-W02", 7 * kDay, 14 * kDay}, {"2026-W01", 0, 7 * kDay}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (PaceSample{"2026-W01", "Sentence s1-g0.", 0, 800, 0.2}));
  EXPECT_EQ((*got)[1].Week, "2026-W01");
  // 0.5 belongs to "w1-late". Had the query gone by created_at, it would be 0.1.
  EXPECT_EQ((*got)[1].Accuracy, 0.5);
  EXPECT_EQ((*got)[2], (PaceSample{"2026-W02", "Sentence s1-g1.", 1000, 1800, 0.9}));
}

TEST_F(StatsTest, FirstAttempt) {
  auto none = FirstStatsAttempt(ctx, *db);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  seedSource("s1", 1);
  // The earlier time is stored second: here created_at decides, unlike in the pace samples, where
  // insertion order does.
  attempt("a1", "s1-g0", 500);
  attempt("a2", "s1-g0", 200);
  auto got = FirstStatsAttempt(ctx, *db);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::optional<int64_t>(200));
}

TEST_F(StatsTest, StatsRowsOverChartForecastAndStreakWindows) {
  put(makeSource("s1"));
  // The source is not ready, so the review of its segment must stay out of the forecast. It still
  // counts in the stages and totals, which do not look at the source's status.
  put(makeSource("s2", 1000, "importing"));
  put({makeSegment("old", "s1", 0), makeSegment("new", "s1", 1), makeSegment("due", "s1", 2),
       makeSegment("tomorrow", "s1", 3), makeSegment("hidden", "s2", 0)});
  const int64_t day = kMar10 + 4 * kHour;  // a learning day from 04:00 UTC to 04:00 the next day
  // "old" was practised the day before and twice today; "new" only today, at the very start.
  attempt("y1", "old", day - 1, "full", {}, 0.1);
  attempt("t1", "old", day + 10, "full", {}, 0.6);
  // The second attempt at "old" that day raises the attempts and the time but not the accuracy,
  // which takes only the first one.
  attempt("t2", "old", day + 20, "full", {}, 0.2);
  attempt("t3", "new", day, "full", {}, 1.0);
  attempt("later", "new", day + kDay, "full", {}, 0.3);  // the day's end is excluded
  ASSERT_FALSE(PutReviewState(ctx, *db, {"old", "review", day + kDay - 3 * kDay, 1, 0, 1, 5, {}}));      // overdue
  ASSERT_FALSE(PutReviewState(ctx, *db, {"due", "learning", day + kDay + 5, 1, 0, 1, 5, {}}));          // tomorrow
  ASSERT_FALSE(PutReviewState(ctx, *db, {"tomorrow", "review", day + 2 * kDay + 5, 1, 0, 1, 5, {}}));   // in two days
  ASSERT_FALSE(PutReviewState(ctx, *db, {"hidden", "review", day - kDay, 1, 0, 1, 5, {}}));             // not ready

  // Given out of order to show that the result is sorted by label. No attempt falls on 2026-03-08,
  // which must still appear, with zeros.
  std::vector<StatsDay> chart = {{"2026-03-09", day - kDay, day}, {"2026-03-10", day, day + kDay},
                                 {"2026-03-08", day - 2 * kDay, day - kDay}};
  // The later day comes first, so the overdue review has to go to the smallest label and not to
  // the first element.
  std::vector<StatsDay> future = {{"2026-03-12", day + 2 * kDay, day + 3 * kDay},
                                  {"2026-03-11", day + kDay, day + 2 * kDay}};
  // One zone at UTC+1 over all attempts.
  std::vector<StatsZone> zones = {{day - kDay, day + 2 * kDay, 3600}};
  auto got = Stats(ctx, *db, chart, future, zones, 4);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Kinds sort as text, from "daily" to "totals". The accuracy of 2026-03-10 is (0.6 + 1.0) / 2 =
  // 0.8. The totals ignore the windows: they include the attempt "later", which lies outside all
  // chart days, and so reach 5 attempts and 5 * 4000 = 20000.
  std::vector<StatsRow> want = {
      {"daily", "2026-03-08", 0, 0, 0, 0, 0},
      {"daily", "2026-03-09", 1, 1, 4000, 1, 0.1},
      // "old" (reviewed, first attempt 0.6) and "new" (new, 1.0): two sentences, three attempts.
      {"daily", "2026-03-10", 2, 3, 12000, 1, 0.8},
      // The first future day counts the overdue review of "old" too; "hidden" is in no ready source.
      {"forecast", "2026-03-11", 2, 0, 0, 0, 0},
      {"forecast", "2026-03-12", 1, 0, 0, 0, 0},
      {"stages", "learning", 1, 0, 0, 0, 0},
      {"stages", "review", 3, 0, 0, 0, 0},
      // Local time = UTC+1, day start 04:00 local = 03:00 UTC: y1 (03:59:59 UTC) is already the
      // 10th; "later" (04:00 UTC on the 11th) the 11th.
      {"streak", "2026-03-10", 0, 0, 0, 0, 0},
      {"streak", "2026-03-11", 0, 0, 0, 0, 0},
      {"totals", "", 4, 5, 20000, 2, 0},
  };
  EXPECT_EQ(*got, want);
}

TEST_F(StatsTest, StreakShiftsByTheDayStartHour) {
  seedSource("s1", 1);
  // 02:30 local at UTC+1 on 2026-03-10 is 01:30 UTC.
  attempt("a", "s1-g0", kMar10 + 90 * 60 * 1000);
  // The date is taken from UTC time plus offset minus start hour. Hour 4 at UTC+1 gives 01:30 + 1
  // h - 4 h = 22:30 on the 9th; hour 2 gives 00:30 on the 10th. At offset 0, hour 3 falls back to
  // the 9th and hour 1 stays on the 10th.
  struct Case {
    int64_t hour;
    int64_t offset;
    std::string day;
  } cases[] = {{4, 3600, "2026-03-09"}, {0, 3600, "2026-03-10"}, {2, 3600, "2026-03-10"}, {3, 0, "2026-03-09"},
               {1, 0, "2026-03-10"}};
  for (const auto& c : cases) {
    // Stats needs at least one element in each list, so chart and future get a span of one
    // millisecond that contains no attempt.
    auto got = Stats(ctx, *db, {{"d", 0, 1}}, {{"f", 0, 1}}, {{kMar10 - kDay, kMar10 + kDay, c.offset}}, c.hour);
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::vector<std::string> streak;
    for (const auto& r : *got) {
      if (r.Kind == "streak") streak.push_back(r.Day);
    }
    EXPECT_EQ(streak, std::vector<std::string>{c.day}) << c.hour << " " << c.offset;
  }
  // An attempt outside every zone is no streak day.
  auto got = Stats(ctx, *db, {{"d", 0, 1}}, {{"f", 0, 1}}, {{0, kMar10, 0}}, 4);
  ASSERT_TRUE(got.ok());
  // The zone ends at kMar10, ninety minutes before the attempt, so the join finds nothing and the
  // kind is missing from the result altogether.
  for (const auto& r : *got) EXPECT_NE(r.Kind, "streak");
}

TEST_F(StatsTest, EmptyListsFailWithTheDatabaseError) {
  // Only the chart is empty. Its VALUES table then has no row, and the error must be the one
  // SQLite reports for that text.
  auto got = Stats(ctx, *db, {}, {{"f", 0, 1}}, {{0, 1, 0}}, 4);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(isSqliteError(got.error())) << got.error().text();
}

}  // namespace
}  // namespace dovira::store
