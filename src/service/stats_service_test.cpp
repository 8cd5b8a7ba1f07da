#include "service/stats_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "apperr/apperr.h"
#include "store/records_testutil.h"

namespace dovira::service {
namespace {

using store::testing::makeAttempt;
using store::testing::makeSegment;
using store::testing::makeSource;

constexpr int64_t kHour = 3'600'000;

// Runs the test in a given time zone and puts the old one back.
class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~InZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Unix ms of a local wall-clock time in the current zone.
int64_t local(int y, int mo, int d, int h, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

std::string codeOf(const Error& e) {
  const auto* c = as<apperr::Error>(e);
  return c ? c->Code : "<not coded: " + e.text() + ">";
}

TEST(StatsStreak, Runs) {
  struct Case {
    std::vector<std::string> days;
    std::string today;
    int64_t current, longest;
  };
  const Case cases[] = {
      {{}, "2024-04-03", 0, 0},
      {{"2024-04-01", "2024-04-02"}, "2024-04-03", 2, 2},             // ends yesterday: still current
      {{"2024-04-01", "2024-04-02", "2024-04-03"}, "2024-04-03", 3, 3},  // ends today
      {{"2024-04-01", "2024-04-02"}, "2024-04-04", 0, 2},             // a whole day missed
      {{"2024-03-01", "2024-03-02", "2024-03-03", "2024-04-02"}, "2024-04-03", 1, 3},
      {{"2024-02-28", "2024-02-29", "2024-03-01"}, "2024-03-01", 3, 3},  // a leap day
      {{"2024-12-31", "2025-01-01"}, "2025-01-02", 2, 2},               // a new year
      {{"2024-04-01", "2024-04-03"}, "2024-04-03", 1, 1},
  };
  for (const auto& c : cases) {
    auto [current, longest] = statsStreak(c.days, c.today);
    EXPECT_EQ(current, c.current) << ::testing::PrintToString(c.days) << " on " << c.today;
    EXPECT_EQ(longest, c.longest) << ::testing::PrintToString(c.days) << " on " << c.today;
  }
}

TEST(StatsZones, OneSpanPerOffset) {
  {
    InZone zone("Europe/Berlin");
    // Clocks go forward at 2024-03-31T01:00Z and back at 2024-10-27T01:00Z.
    const int64_t from = 1'711'756'800'123;  // 2024-03-30T00:00:00.123Z
    const int64_t spring = 1'711'846'800'000;
    const int64_t autumn = 1'729'990'800'000;
    const int64_t to = autumn + 5 * kHour;
    auto zones = statsZones(from, to);
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_EQ(zones[0].Start, from);
    EXPECT_EQ(zones[0].End, spring);
    EXPECT_EQ(zones[0].OffsetSeconds, 3600);
    EXPECT_EQ(zones[1].Start, spring);
    EXPECT_EQ(zones[1].End, autumn);
    EXPECT_EQ(zones[1].OffsetSeconds, 7200);
    EXPECT_EQ(zones[2].Start, autumn);
    EXPECT_EQ(zones[2].End, to);
    EXPECT_EQ(zones[2].OffsetSeconds, 3600);

    // A window ending at the change itself is one span.
    auto before = statsZones(from, spring);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].End, spring);
    EXPECT_TRUE(statsZones(to, to).empty());
    EXPECT_TRUE(statsZones(to, from).empty());
  }
  {
    InZone zone("America/New_York");
    const int64_t from = 1'709'251'200'000;  // 2024-03-01T00:00Z
    auto zones = statsZones(from, from + 20 * 24 * kHour);
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].OffsetSeconds, -5 * 3600);
    EXPECT_EQ(zones[0].End, 1'710'054'000'000);  // 2024-03-10T07:00Z
    EXPECT_EQ(zones[1].OffsetSeconds, -4 * 3600);
  }
  {
    InZone zone("UTC");
    auto zones = statsZones(0, 400LL * 24 * kHour);
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].OffsetSeconds, 0);
  }
}

class StatsServiceTest : public store::testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    cfg = settings::Defaults();
    stats = NewStatsService({*db, domain, clock, [this] { return cfg; }});
  }
  Result<json::Value> call(const std::string& method, const json::Value& args) {
    for (const auto& m : stats.methods) {
      if (m.name == method) return m.fn(ctx, args);
    }
    ADD_FAILURE() << "no method " << method;
    return Error(newError("no method"));
  }
  json::Value overview(int days) {
    auto r = call("Overview", json::Value::array({days}));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : json::Value();
  }
  void attempt(const std::string& id, const std::string& seg, int64_t at, double accuracy = 0.75) {
    store::Attempt a = makeAttempt(id, seg, at);
    a.Accuracy = accuracy;
    put(a);
  }

  FakeClock clock{0};
  std::mutex domain;
  settings::Config cfg;
  ServiceObject stats;
};

TEST_F(StatsServiceTest, ArgumentsOutsideTheirRangeAreRefused) {
  for (const json::Value& days : {json::Value(0), json::Value(366), json::Value(-1), json::Value("7"), json::Value(1.5)}) {
    auto r = call("Overview", json::Value::array({days}));
    ASSERT_FALSE(r) << days;
    EXPECT_EQ(codeOf(r.error()), "invalid.argument") << days;
  }
  for (const json::Value& weeks : {json::Value(0), json::Value(53), json::Value(-1), json::Value(nullptr)}) {
    auto r = call("Pace", json::Value::array({weeks}));
    ASSERT_FALSE(r) << weeks;
    EXPECT_EQ(codeOf(r.error()), "invalid.argument") << weeks;
  }
  EXPECT_FALSE(call("Overview", json::Value::array()));
}

TEST_F(StatsServiceTest, EmptyHistory) {
  InZone zone("UTC");
  clock.set(1'715'331'600'000);  // 2024-05-10T09:00Z
  put(makeSource("src"));
  json::Value o = overview(1);
  EXPECT_EQ(o["streak"], json::Value({{"current", 0}, {"longest", 0}}));
  EXPECT_EQ(o["totals"], json::Value({{"sentences", 0}, {"attempts", 0}, {"durationMs", 0}, {"sources", 1}}));
  ASSERT_EQ(o["daily"].size(), 1u);
  EXPECT_EQ(o["daily"][0], json::Value({{"day", "2024-05-10"},
                                         {"sentences", 0},
                                         {"attempts", 0},
                                         {"accuracy", 0.0},
                                         {"durationMs", 0},
                                         {"reviewSentences", 0},
                                         {"newSentences", 0}}));
  ASSERT_EQ(o["forecast"].size(), 7u);
  EXPECT_EQ(o["forecast"][0]["day"], "2024-05-10");
  EXPECT_EQ(o["forecast"][6]["day"], "2024-05-16");
  EXPECT_EQ(o["stages"], json::Value({{"learning", 0}, {"review", 0}, {"relearning", 0}}));
}

// Practice around the spring change in Berlin with the day starting at 4: each attempt lands on
// its local learning day, in the chart and in the streak.
TEST_F(StatsServiceTest, OverviewAcrossADaylightSavingChange) {
  InZone zone("Europe/Berlin");
  put(makeSource("src"));
  put({makeSegment("a", "src", 0), makeSegment("b", "src", 1), makeSegment("c", "src", 2)});
  // An earlier run: 10 and 11 March; the attempt at 03:30 on the 12th still belongs to the 11th.
  attempt("e1", "a", local(2024, 3, 10, 12));
  attempt("e2", "a", local(2024, 3, 11, 12));
  attempt("e3", "a", local(2024, 3, 12, 3, 30));
  // The current run, 30 March to 2 April; 31 March only by an attempt at 04:30 summer time
  // (02:30 UTC), and 1 April only by one at 01:30 on the 2nd.
  attempt("r1", "b", local(2024, 3, 30, 12), 1.0);
  attempt("r2", "b", local(2024, 3, 31, 4, 30), 0.5);
  attempt("r3", "c", local(2024, 4, 2, 1, 30));
  attempt("r4", "b", local(2024, 4, 2, 12));
  ASSERT_FALSE(store::PutReviewState(ctx, *db, {"b", "review", local(2024, 4, 4, 12), 2, 0, 3, 5, 0}));
  ASSERT_FALSE(store::PutReviewState(ctx, *db, {"c", "learning", local(2024, 3, 20, 12), 1, 0, 1, 5, 0}));
  clock.set(local(2024, 4, 3, 10));

  json::Value o = overview(7);
  EXPECT_EQ(o["streak"], json::Value({{"current", 4}, {"longest", 4}}));
  EXPECT_EQ(o["totals"], json::Value({{"sentences", 2}, {"attempts", 7}, {"durationMs", 28000}, {"sources", 1}}));
  ASSERT_EQ(o["daily"].size(), 7u);
  EXPECT_EQ(o["daily"][0]["day"], "2024-03-28");
  auto day = [&](int i) { return o["daily"][i]; };
  EXPECT_EQ(day(2)["day"], "2024-03-30");
  EXPECT_EQ(day(2)["newSentences"], 1);
  EXPECT_EQ(day(2)["accuracy"], 1.0);
  EXPECT_EQ(day(3)["day"], "2024-03-31");
  EXPECT_EQ(day(3)["sentences"], 1);
  EXPECT_EQ(day(3)["newSentences"], 0);
  EXPECT_EQ(day(3)["reviewSentences"], 1) << "practised again the next day";
  EXPECT_EQ(day(3)["accuracy"], 0.5);
  EXPECT_EQ(day(4)["day"], "2024-04-01");
  EXPECT_EQ(day(4)["sentences"], 1) << "01:30 belongs to the day before";
  EXPECT_EQ(day(4)["newSentences"], 1);
  EXPECT_EQ(day(5)["attempts"], 1);
  EXPECT_EQ(day(6), json::Value({{"day", "2024-04-03"},
                                  {"sentences", 0},
                                  {"attempts", 0},
                                  {"accuracy", 0.0},
                                  {"durationMs", 0},
                                  {"reviewSentences", 0},
                                  {"newSentences", 0}}));
  // Today counts the overdue review; "b" is due the next day.
  EXPECT_EQ(o["forecast"][0], json::Value({{"day", "2024-04-03"}, {"due", 1}}));
  EXPECT_EQ(o["forecast"][1], json::Value({{"day", "2024-04-04"}, {"due", 1}}));
  EXPECT_EQ(o["forecast"][2]["due"], 0);
  EXPECT_EQ(o["stages"], json::Value({{"learning", 1}, {"review", 1}, {"relearning", 0}}));

  // Two days later without practice the streak is over; the best run stays.
  clock.set(local(2024, 4, 5, 10));
  EXPECT_EQ(overview(1)["streak"], json::Value({{"current", 0}, {"longest", 4}}));
}

TEST_F(StatsServiceTest, PaceBuckets) {
  InZone zone("Europe/Berlin");
  put(makeSource("src"));
  int n = 0;
  // `count` sentences of 12 words spoken in `spanMs` (180 wpm in 4000 ms), `clean` of them
  // answered perfectly, first attempted at `at`.
  auto sample = [&](int count, int clean, int64_t spanMs, int64_t at) {
    for (int i = 0; i < count; ++i) {
      std::string id = "s" + std::to_string(n++);
      store::Segment g = makeSegment(id, "src", n, "One, two three four five six seven eight nine ten eleven twelve.");
      g.StartMs = 1000;
      g.EndMs = 1000 + spanMs;
      put({g});
      attempt(id + "-1", id, at + i, i < clean ? 1.0 : 0.9);
      attempt(id + "-2", id, at + 1000 + i, i < clean ? 0.9 : 1.0);  // later attempts in the week don't count
    }
  };
  // The week of 25 March: seven perfect at 180 wpm (not enough), nine of which eight perfect at 150.
  sample(7, 7, 4000, local(2024, 3, 26, 12));
  sample(9, 8, 4800, local(2024, 3, 27, 12));
  // The week of 1 April: 150 and 180 qualify, 240 has many imperfect samples. Part of the 180
  // samples come on Monday 8 April at 01:00, before the day starts: still this week.
  sample(10, 9, 4800, local(2024, 4, 2, 12));
  sample(5, 5, 4000, local(2024, 4, 3, 12));
  sample(3, 3, 4000, local(2024, 4, 8, 1));
  sample(10, 2, 3000, local(2024, 4, 4, 12));
  // A sentence without words and one with a reversed span are skipped.
  store::Segment empty = makeSegment("empty", "src", 100, "...");
  empty.StartMs = 0;
  empty.EndMs = 100;
  store::Segment reversed = makeSegment("reversed", "src", 101, "Backwards words here.");
  reversed.StartMs = 5000;
  reversed.EndMs = 4000;
  put({empty, reversed});
  attempt("empty-1", "empty", local(2024, 4, 2, 12), 1.0);
  attempt("reversed-1", "reversed", local(2024, 4, 2, 12), 1.0);

  clock.set(local(2024, 4, 8, 2));  // Monday 02:00, the day starting at 4
  auto r = call("Pace", json::Value::array({3}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, json::Value::array({{{"week", "2024-03-18"}, {"wpm", nullptr}},
                                    {{"week", "2024-03-25"}, {"wpm", nullptr}},
                                    {{"week", "2024-04-01"}, {"wpm", 180}}}));

  // One more perfect sample makes the 180 bucket of the earlier week qualify; from 04:00 on
  // Monday the current week is a new one.
  sample(1, 1, 4000, local(2024, 3, 28, 12));
  clock.set(local(2024, 4, 8, 4));
  auto later = call("Pace", json::Value::array({1}));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, json::Value::array({{{"week", "2024-04-08"}, {"wpm", nullptr}}}));
  auto two = call("Pace", json::Value::array({3}));
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0], json::Value({{"week", "2024-03-25"}, {"wpm", 180}}));
}

}  // namespace
}  // namespace dovira::service
