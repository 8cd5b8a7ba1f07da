#include "service/today_service.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "apperr/apperr.h"
#include "platform/bridge/bridge.h"
#include "practice/analyze.h"
#include "scheduler/learning_day.h"
#include "service/practice_service.h"
#include "service/session_draft.h"
#include "store/records_testutil.h"

namespace dovira::service {
namespace {

using store::testing::makeSegment;
using store::testing::makeSource;

constexpr int64_t kNow = 1'715'331'600'000;  // 2024-05-10T09:00:00Z
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDayEnd = 1'715'400'000'000;  // 2024-05-11T04:00:00Z

std::string codeOf(const Error& e) {
  const auto* c = as<apperr::Error>(e);
  return c ? c->Code : "<not coded: " + e.text() + ">";
}

store::Segment timed(const std::string& id, const std::string& src, int idx, int64_t durationMs,
                     const std::string& text = "") {
  store::Segment s = makeSegment(id, src, idx, text);
  s.StartMs = 0;
  s.EndMs = durationMs;
  return s;
}

class TodayServiceTest : public store::testing::RecordsTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    RecordsTest::SetUp();
    cfg = settings::Defaults();
    today = NewTodayService({*db, domain, clock, [this] { return cfg; }});
    practice = NewPracticeService({*db, domain, clock, [this] { return cfg; }});
  }

  Result<json::Value> call(const ServiceObject& obj, const std::string& method, const json::Value& args) {
    for (const auto& m : obj.methods) {
      if (m.name == method) return m.fn(ctx, args);
    }
    ADD_FAILURE() << "no method " << method;
    return Error(newError("no method"));
  }
  json::Value plan() {
    auto r = call(today, "Plan", json::Value::array());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : json::Value();
  }
  json::Value planWith(int64_t budget) {
    auto r = call(today, "PlanWith", json::Value::array({{{"budgetMs", budget}}}));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : json::Value();
  }
  SessionDraft draftOf(const std::string& id) {
    auto s = store::GetDailySession(ctx, *db, id);
    EXPECT_TRUE(s);
    auto d = decodeSessionDraft(s ? s->Draft : "");
    EXPECT_TRUE(d);
    return d ? *d : SessionDraft{};
  }
  // A first start plans an empty day; then a source of `n` sentences of 10 s arrives and is taken
  // in with 8 minutes, the day's new-sentence limit being `n`. The session's id.
  std::string takeInAfterAnEmptyPlan(int n) {
    cfg.newLimit = n;
    const std::string id = plan()["id"].get<std::string>();
    put(makeSource("fresh", kNow));
    std::vector<store::Segment> segs;
    for (int i = 0; i < n; ++i) segs.push_back(timed("f" + std::to_string(i), "fresh", i, 10'000));
    put(segs);
    planWith(480'000);
    return id;
  }
  void review(const std::string& seg, int64_t due) {
    store::ReviewState st{seg, "review", due, 1, 0, 3, 5, due - 86'400'000};
    ASSERT_FALSE(store::PutReviewState(ctx, *db, st));
  }
  void answer(const std::string& seg, const std::string& typed = "words") {
    json::Value in = {{"mode", "full"}, {"input", typed}, {"rate", 1.0}, {"durationMs", 3000}};
    auto r = call(practice, "Submit", json::Value::array({seg, in}));
    ASSERT_TRUE(r) << r.error().text();
  }

  FakeClock clock{kNow};
  std::mutex domain;
  settings::Config cfg;
  ServiceObject today, practice;
};

TEST_F(TodayServiceTest, PlanTakesWhatIsDueBeforeTheDayEnds) {
  put(makeSource("src"));
  put({makeSegment("r-late", "src", 0), makeSegment("r-tomorrow", "src", 1), makeSegment("r-overdue", "src", 2),
       makeSegment("n-1", "src", 3), makeSegment("n-huge", "src", 4, std::string(8300, 'a')),
       makeSegment("n-2", "src", 5)});
  review("r-late", kNow + 14 * kHour);          // 23:00 today
  review("r-tomorrow", kDayEnd + 1);            // after the learning day
  review("r-overdue", kNow - 3 * 86'400'000);   // three days ago

  json::Value p = plan();
  EXPECT_EQ(p["day"], "2024-05-10");
  EXPECT_EQ(p["plannedReview"], 2);
  EXPECT_EQ(p["plannedNew"], 2);
  EXPECT_EQ(p["estimatedMs"], 4 * 15'000);
  EXPECT_EQ(p["fullEstimatedMs"], 4 * 15'000);
  EXPECT_EQ(p["budgetMs"], nullptr);
  SessionDraft d = draftOf(p["id"].get<std::string>());
  // The sentence too long to grade is never planned.
  EXPECT_EQ(d.Queue, (std::vector<std::string>{"r-overdue", "r-late", "n-1", "n-2"}));
  EXPECT_EQ((*d.Kinds)["r-late"], "review");
  EXPECT_EQ((*d.Kinds)["n-2"], "new");
  EXPECT_EQ(d.EndsAt, kDayEnd);
  EXPECT_EQ(d.TomorrowEndsAt, kDayEnd + 86'400'000);

  // Later calls the same day return the same session, whatever changed.
  cfg.newLimit = 0;
  clock.advance(kHour);
  EXPECT_EQ(plan(), p);
}

TEST_F(TodayServiceTest, OlderDraftGetsItsDayWindowOnce) {
  put(makeSource("src"));
  put({timed("g0", "src", 0, 4'000)});
  store::DailySession old;
  old.ID = "old";
  old.Day = "2024-05-10";
  old.PlannedReview = 1;
  old.StartedAt = kNow - kHour;
  old.Draft = R"({"Queue":["g0","gone"],"Kinds":{"g0":"review"},"EstimatedMs":99})";
  ASSERT_FALSE(store::PutDailySession(ctx, *db, old));

  json::Value p = plan();
  EXPECT_EQ(p["id"], "old");
  EXPECT_EQ(p["estimatedMs"], 17'000);  // from the duration alone; the vanished segment adds nothing
  SessionDraft d = draftOf("old");
  EXPECT_EQ(d.EndsAt, kDayEnd);
  EXPECT_EQ(d.TomorrowEndsAt, kDayEnd + 86'400'000);
  EXPECT_EQ(d.Kinds, (std::map<std::string, std::string>{{"g0", "new"}, {"gone", "new"}}));
  const std::string once = store::GetDailySession(ctx, *db, "old")->Draft;
  plan();
  EXPECT_EQ(store::GetDailySession(ctx, *db, "old")->Draft, once);
}

TEST_F(TodayServiceTest, NothingToDoStartsFinished) {
  seedSource("src", 3);
  cfg.reviewLimit = 0;
  cfg.newLimit = 0;
  json::Value p = plan();
  EXPECT_EQ(p["plannedReview"], 0);
  EXPECT_EQ(p["plannedNew"], 0);
  EXPECT_EQ(p["estimatedMs"], 0);
  auto s = store::GetDailySession(ctx, *db, p["id"].get<std::string>());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->FinishedAt, kNow);
  EXPECT_NE(s->Draft.find("\"Base\":[]"), std::string::npos);
  EXPECT_NE(s->Draft.find("\"Queue\":[]"), std::string::npos);
  EXPECT_NE(s->Draft.find("\"Kinds\":{}"), std::string::npos);
}

TEST_F(TodayServiceTest, BudgetCutsInPlanOrder) {
  put(makeSource("src"));
  // Estimates 59,000, 119,000 and 29,000 ms (three times the audio plus 5 s).
  put({timed("a", "src", 0, 18'000), timed("b", "src", 1, 38'000), timed("c", "src", 2, 8'000)});
  plan();
  json::Value cut = planWith(100'000);
  EXPECT_EQ(cut["budgetMs"], 100'000);
  EXPECT_EQ(cut["plannedNew"], 1);
  EXPECT_EQ(cut["cutNew"], 2);  // "c" would fit but comes after a cut
  EXPECT_EQ(cut["extraNew"], 0);
  EXPECT_EQ(cut["estimatedMs"], 59'000);
  EXPECT_EQ(cut["fullEstimatedMs"], 207'000);

  json::Value all = planWith(207'000);  // exactly the base: everything back, no room for extras
  EXPECT_EQ(all["plannedNew"], 3);
  EXPECT_EQ(all["cutNew"], 0);
  EXPECT_EQ(draftOf(all["id"].get<std::string>()).Queue, (std::vector<std::string>{"a", "b", "c"}));

  EXPECT_EQ(codeOf(call(today, "PlanWith", json::Value::array({{{"budgetMs", -1}}})).error()), "invalid.argument");
}

// A time shorter than the first sentence of the day keeps that sentence: a chosen time never
// leaves the day with nothing while sentences wait. Only a budget of nothing empties it.
TEST_F(TodayServiceTest, ShortTimeOverALongFirstSentenceKeepsPractice) {
  put(makeSource("src"));
  // A first sentence of 10 minutes (200 s of audio), then eight of 15 s.
  std::vector<store::Segment> segs = {timed("long", "src", 0, 200'000)};
  for (int i = 0; i < 8; ++i) segs.push_back(timed("n" + std::to_string(i), "src", i + 1, 2'000));
  put(segs);
  const std::string id = plan()["id"].get<std::string>();

  json::Value p = planWith(300'000);
  EXPECT_EQ(p["plannedNew"], 1) << p.dump();
  EXPECT_EQ(p["cutNew"], 8) << p.dump();
  EXPECT_EQ(draftOf(id).Queue, (std::vector<std::string>{"long"}));
  json::Value next = *call(today, "Next", json::Value::array({id}));
  EXPECT_EQ(next["done"], false);
  EXPECT_EQ(next["segmentId"], "long");

  // Once that sentence is answered the same time still leaves practice: the next waiting one.
  answer("long", "Sentence long.");
  p = planWith(300'000);
  EXPECT_EQ(p["plannedNew"], 2) << p.dump();
  EXPECT_EQ(draftOf(id).Queue, (std::vector<std::string>{"long", "n0"}));
  EXPECT_EQ((*call(today, "Next", json::Value::array({id})))["segmentId"], "n0");

  p = planWith(0);
  EXPECT_EQ(p["plannedNew"], 1) << "only the answered sentence stays: " << p.dump();
  EXPECT_EQ((*call(today, "Next", json::Value::array({id})))["done"], true);
}

int64_t plannedOf(const json::Value& p) { return p["plannedReview"].get<int64_t>() + p["plannedNew"].get<int64_t>(); }

// A planned source deleted while more time is chosen: the day is shaped again once, to the full
// time and the extra minutes as they now stand, and holds no fewer sentences than the full time.
TEST_F(TodayServiceTest, ADeletedSourceShapesTheDayAgainToTheSameChoice) {
  put(makeSource("a", 1000));
  put(makeSource("b", 2000));
  std::vector<store::Segment> segs;
  for (int i = 0; i < 3; ++i) segs.push_back(timed("a" + std::to_string(i), "a", i, 10'000));
  for (int i = 0; i < 20; ++i) segs.push_back(timed("b" + std::to_string(i), "b", i, 10'000));
  put(segs);
  json::Value first = plan();
  EXPECT_EQ(plannedOf(first), 10);
  planWith(first["fullEstimatedMs"].get<int64_t>() + 480'000);

  ASSERT_FALSE(store::DeleteSource(ctx, *db, "a"));
  json::Value more = plan();
  const int64_t full = more["fullEstimatedMs"].get<int64_t>();
  EXPECT_EQ(more["budgetMs"], full + 480'000) << more.dump();
  EXPECT_EQ(plannedOf(more), 10) << more.dump();
  EXPECT_EQ(plan(), more) << "shaped once";
  for (int64_t budget : {int64_t{300'000}, full}) {
    EXPECT_LE(plannedOf(planWith(budget)), plannedOf(more)) << budget;
  }
}

// A source imported while no time is chosen: the day takes it in as its full time, and the
// figures agree with the time choices.
TEST_F(TodayServiceTest, AnImportWithoutAChosenTimeShapesTheDayToTheFullTime) {
  put(makeSource("a", 1000));
  put({timed("a0", "a", 0, 10'000), timed("a1", "a", 1, 10'000), timed("a2", "a", 2, 10'000)});
  json::Value before = plan();
  EXPECT_EQ(plannedOf(before), 3);
  put(makeSource("late", kNow));
  std::vector<store::Segment> segs;
  for (int i = 0; i < 5; ++i) segs.push_back(timed("l" + std::to_string(i), "late", i, 10'000));
  put(segs);

  json::Value after = plan();
  EXPECT_EQ(after["budgetMs"], nullptr);
  EXPECT_EQ(plannedOf(after), 8) << after.dump();
  EXPECT_EQ(after["estimatedMs"], after["fullEstimatedMs"]) << after.dump();
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(plan(), after) << "shaped once";
}

TEST_F(TodayServiceTest, SpareTimeAddsExtrasFromStartedSources) {
  put(makeSource("src"));
  put({makeSegment("s0", "src", 0), makeSegment("s1", "src", 1), makeSegment("s2", "src", 2),
       makeSegment("s3", "src", 3), makeSegment("s4", "src", 4), makeSegment("s5", "src", 5)});
  put(store::testing::makeAttempt("old", "s0", kNow - 10 * 86'400'000));
  review("s0", kDayEnd + 30LL * 86'400'000);
  cfg.newLimit = 1;
  json::Value p = plan();
  EXPECT_EQ(p["plannedNew"], 1);
  // The base (15 s) fits and leaves 50 s: three extras of 15 s each, not a fourth.
  json::Value more = planWith(65'000);
  EXPECT_EQ(more["extraNew"], 3);
  EXPECT_EQ(more["plannedNew"], 4);
  EXPECT_EQ(more["estimatedMs"], 60'000);
  SessionDraft d = draftOf(p["id"].get<std::string>());
  EXPECT_EQ(d.Queue, (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  EXPECT_EQ((*d.Kinds)["s3"], "new");
  auto items = *call(today, "Items", json::Value::array({p["id"]}));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3]["state"], "extra");
  // Less time lets the extras go: they were never the day's.
  json::Value back = planWith(15'000);
  EXPECT_EQ(back["extraNew"], 0);
  EXPECT_EQ(back["cutNew"], 0);
  EXPECT_EQ(draftOf(p["id"].get<std::string>()).Queue, (std::vector<std::string>{"s1"}));
}

// A first start plans an empty day before anything is imported. That day was never practised:
// what is imported later that day is its day's work, taken in at once from a source nobody has
// begun, up to the day's new-sentence limit, as if it had come before the plan was made.
TEST_F(TodayServiceTest, AnEmptyDayTakesInWhatWasImportedSince) {
  cfg.newLimit = 3;
  json::Value empty = plan();
  ASSERT_EQ(empty["plannedNew"], 0);
  const std::string id = empty["id"].get<std::string>();
  ASSERT_TRUE(store::GetDailySession(ctx, *db, id)->FinishedAt) << "nothing to do: finished from the start";
  put(makeSource("fresh"));
  put({makeSegment("f0", "fresh", 0), makeSegment("f1", "fresh", 1), makeSegment("f2", "fresh", 2),
       makeSegment("f3", "fresh", 3), makeSegment("f4", "fresh", 4)});
  json::Value later = plan();
  EXPECT_EQ(later["id"], id);
  EXPECT_EQ(later["plannedNew"], 3) << later.dump();
  EXPECT_EQ(later["extraNew"], 0) << "the day's own, not extra time";
  EXPECT_EQ(later["budgetMs"], nullptr) << "no time was chosen";
  EXPECT_EQ(later["fullEstimatedMs"], 3 * 15'000);
  EXPECT_EQ(later["estimatedMs"], 3 * 15'000);
  EXPECT_EQ(draftOf(id).Queue, (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_EQ(plan(), later) << "shaped once";
  EXPECT_EQ(later["sourcesBegun"], false) << "extra time has no source to draw on yet";

  // The full time chosen holds the same day.
  json::Value taken = planWith(later["fullEstimatedMs"].get<int64_t>());
  EXPECT_EQ(taken["plannedNew"], 3);
  EXPECT_EQ(taken["extraNew"], 0);
  EXPECT_EQ(draftOf(id).Queue, (std::vector<std::string>{"f0", "f1", "f2"}));
  // The day started finished; now it runs and offers the first sentence taken in.
  auto next = call(today, "Next", json::Value::array({id}));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)["segmentId"], "f0");
  EXPECT_EQ((*next)["done"], false);

  // The shortest time cuts what does not fit, counted; the full time brings it back.
  json::Value shortDay = planWith(15'000);
  EXPECT_EQ(shortDay["plannedNew"], 1);
  EXPECT_EQ(shortDay["cutNew"], 2);
  EXPECT_FALSE(store::GetDailySession(ctx, *db, id)->FinishedAt) << "a sentence is still to do";
  json::Value back = planWith(3 * 15'000);
  EXPECT_EQ(back["cutNew"], 0);
  EXPECT_EQ(draftOf(id).Queue, (std::vector<std::string>{"f0", "f1", "f2"}));

  // Answered sentences count against the limit: the full day takes no more than it allows.
  answer("f0");
  EXPECT_EQ(plan()["sourcesBegun"], true);
  EXPECT_EQ(planWith(plan()["fullEstimatedMs"].get<int64_t>())["plannedNew"], 3);
  EXPECT_EQ(draftOf(id).Queue, (std::vector<std::string>{"f0", "f1", "f2"}));

  // A lower limit leaves the day what it took in: nothing leaves it without a word.
  cfg.newLimit = 0;
  json::Value none = planWith(plan()["fullEstimatedMs"].get<int64_t>());
  EXPECT_EQ(none["plannedNew"], 3);
}

// A day whose sources were all deleted before anything was answered ends empty; a source
// imported after that is taken in as on a day made empty. A day finished by answering keeps what
// the learner did: what arrives after it waits for a time to be chosen.
TEST_F(TodayServiceTest, ADayEndedWithNothingAnsweredTakesInWhatIsImportedNext) {
  cfg.newLimit = 2;
  auto source = [&](const std::string& id, int64_t createdAt) {
    put(makeSource(id, createdAt));
    put({timed(id + "0", id, 0, 10'000), timed(id + "1", id, 1, 10'000)});
  };
  source("gone", kNow - kHour);
  const std::string id = plan()["id"].get<std::string>();
  ASSERT_FALSE(store::DeleteSource(ctx, *db, "gone"));
  EXPECT_EQ(plannedOf(plan()), 0);
  ASSERT_EQ((*call(today, "Next", json::Value::array({id})))["done"], true);
  ASSERT_TRUE(store::GetDailySession(ctx, *db, id)->FinishedAt);

  source("next", kNow);
  json::Value p = plan();
  EXPECT_EQ(plannedOf(p), 2) << p.dump();
  EXPECT_EQ(draftOf(id).Queue, (std::vector<std::string>{"next0", "next1"}));
  EXPECT_FALSE(store::GetDailySession(ctx, *db, id)->FinishedAt);
  EXPECT_EQ((*call(today, "Next", json::Value::array({id})))["segmentId"], "next0");

  // Answered to the end, the day is finished by the learner: the next import leaves it so.
  answer("next0");
  answer("next1");
  ASSERT_EQ((*call(today, "Next", json::Value::array({id})))["done"], true);
  const std::optional<int64_t> finished = store::GetDailySession(ctx, *db, id)->FinishedAt;
  ASSERT_TRUE(finished);
  cfg.newLimit = 4;
  source("after", kNow + 1);
  p = plan();
  EXPECT_EQ(draftOf(id).Queue, (std::vector<std::string>{"next0", "next1"})) << p.dump();
  EXPECT_EQ(store::GetDailySession(ctx, *db, id)->FinishedAt, finished);
}

// A chosen full time is the choice of "all of today", whatever today holds: when the library
// changes, it follows the new full time instead of staying the old number of minutes.
TEST_F(TodayServiceTest, AChosenFullTimeFollowsTheLibrary) {
  put(makeSource("a", 1000));
  put({timed("a0", "a", 0, 10'000), timed("a1", "a", 1, 10'000)});
  json::Value first = plan();
  const int64_t oldFull = first["fullEstimatedMs"].get<int64_t>();
  planWith(oldFull);
  put(makeSource("late", kNow));
  put({timed("l0", "late", 0, 10'000), timed("l1", "late", 1, 10'000)});

  json::Value after = plan();
  EXPECT_GT(after["fullEstimatedMs"].get<int64_t>(), oldFull);
  EXPECT_EQ(after["budgetMs"], after["fullEstimatedMs"]) << after.dump();
  EXPECT_EQ(plannedOf(after), 4) << after.dump();
  EXPECT_EQ(after["cutNew"], 0) << after.dump();
}

// The day's plan is finished, but a missed sentence came back within minutes, a review due
// later today was left out by the review limit, and a source was imported after the plan was
// made. The summary counts them as today's, not tomorrow's, and replanning takes them in.
// What a finished day takes in again: the missed sentence, as a review; new sentences that came
// in, but none too long to grade; never a due review past the review limit, whatever the time.
TEST_F(TodayServiceTest, AFinishedDayTakesInWhatFellDueAgainAndWhatArrived) {
  put(makeSource("src"));
  put({makeSegment("a", "src", 0, "The ship sails."), makeSegment("b", "src", 1, "Go now."),
       makeSegment("r1", "src", 2), makeSegment("r2", "src", 3), makeSegment("t", "src", 4)});
  review("r1", kNow - kHour);
  review("r2", kNow + 10 * kHour);  // 19:00 today, beyond the review limit of 1
  review("t", kDayEnd + kHour);     // tomorrow
  cfg.reviewLimit = 1;
  cfg.newLimit = 5;
  const std::string id = plan()["id"].get<std::string>();
  ASSERT_EQ(draftOf(id).Queue, (std::vector<std::string>{"r1", "a", "b"}));
  answer("r1", "Sentence r1.");
  clock.advance(60'000);
  answer("a", "nothing like it");  // missed: comes back within minutes
  clock.advance(60'000);
  answer("b", "Go now.");
  ASSERT_TRUE((*call(today, "Next", json::Value::array({id})))["done"].get<bool>());
  const int64_t aDue = scalar("SELECT due_at FROM review_state WHERE segment_id='a'");
  ASSERT_LT(aDue, kDayEnd);

  put(makeSource("fresh", 5000));
  put({makeSegment("f0", "fresh", 0), makeSegment("f1", "fresh", 1)});
  store::Segment huge = makeSegment("fx", "fresh", 2);
  huge.Text = std::string(practice::kMaxSentenceBytes + 1, 'a');
  put({huge});
  json::Value s = *call(today, "Summary", json::Value::array({id}));
  EXPECT_EQ(s["tomorrowDue"], 2) << "what falls due on the next learning day, and the review past today's limit";
  EXPECT_EQ(s["todayDue"], 1) << "the missed sentence; the review past the limit waits";
  EXPECT_EQ(s["newWaiting"], 2) << "the two that can be graded";

  clock.set(aDue);
  json::Value more = planWith(draftOf(id).EstimatedMs + 480'000);
  SessionDraft d = draftOf(id);
  EXPECT_EQ(d.Queue, (std::vector<std::string>{"r1", "a", "b", "f0", "f1"}));
  EXPECT_EQ(more["plannedReview"], 1);
  EXPECT_EQ(more["plannedNew"], 4);
  EXPECT_EQ(more["extraNew"], 0) << "what came in is the day's own, within its limit";
  EXPECT_EQ(more["cutReview"].get<int64_t>() + more["cutNew"].get<int64_t>(), 0);
  EXPECT_FALSE(store::GetDailySession(ctx, *db, id)->FinishedAt) << "the day runs again";

  auto next = [&] { return *call(today, "Next", json::Value::array({id})); };
  EXPECT_EQ(next()["segmentId"], "a");
  EXPECT_EQ(next()["kind"], "review") << "answered today, it is no longer new";
  // The sentence taken in again holds an unfinished answer like any pending one.
  json::Value typing = {{"segmentId", "a"}, {"mode", "full"}, {"input", "The sh"}, {"rate", 1}};
  auto saved = call(today, "SaveDraft", json::Value::array({id, typing}));
  ASSERT_TRUE(saved) << saved.error().text();
  auto tape = [&] {
    std::vector<std::string> out;
    auto items = call(today, "Items", json::Value::array({id}));
    EXPECT_TRUE(items) << items.error().text();
    if (!items) return out;
    for (const auto& it : *items) {
      out.push_back(it["segmentId"].get<std::string>() + ":" + it["state"].get<std::string>() +
                    (it["done"].get<bool>() ? ":done" : "") + (it["takenAgain"].get<bool>() ? ":again" : ""));
    }
    return out;
  };
  EXPECT_EQ(tape(), (std::vector<std::string>{"r1:planned:done", "a:planned:again", "b:planned:done", "f0:planned",
                                              "f1:planned"}));
  answer("a", "The ship sails.");
  EXPECT_EQ(next()["segmentId"], "f0");
  answer("f0", "Sentence f0.");
  answer("f1", "Sentence f1.");
  EXPECT_TRUE(next()["done"].get<bool>());
  EXPECT_EQ(tape(), (std::vector<std::string>{"r1:planned:done", "a:planned:done:again", "b:planned:done",
                                              "f0:planned:done", "f1:planned:done"}));
  s = *call(today, "Summary", json::Value::array({id}));
  EXPECT_EQ(s["completed"], 5);
  EXPECT_EQ(s["newCount"], 4) << "the sentence taken again counts as what it was planned as";
  EXPECT_EQ(s["items"][1]["checks"], 2) << "both answers of the sentence belong to the day";
  EXPECT_EQ(s["newWaiting"], 0);
  EXPECT_EQ(s["todayDue"], 0);
}

// A review the plan never held, taken in while the review limit had room, stays on the day's tape
// once answered; missed, it is taken once more whatever time is chosen, as the user's own miss.
TEST_F(TodayServiceTest, AMissedSentenceComesBackWhateverTimeIsChosen) {
  put(makeSource("src"));
  put({makeSegment("r1", "src", 0), makeSegment("r2", "src", 1)});
  review("r1", kNow - kHour);
  cfg.reviewLimit = 2;
  cfg.newLimit = 0;
  const std::string id = plan()["id"].get<std::string>();
  ASSERT_EQ(draftOf(id).Queue, (std::vector<std::string>{"r1"}));
  review("r2", kNow - kHour);  // fell due after the plan was made
  const int64_t full = plan()["fullEstimatedMs"].get<int64_t>();
  EXPECT_EQ(full, 30'000) << "the full day holds the review the limit has room for";
  planWith(full);
  ASSERT_EQ(draftOf(id).Queue, (std::vector<std::string>{"r1", "r2"}));
  answer("r1", "Sentence r1.");
  clock.advance(60'000);
  answer("r2", "something else");  // missed: due again within minutes
  clock.set(scalar("SELECT due_at FROM review_state WHERE segment_id='r2'"));

  for (int64_t budget : {int64_t{0}, full, full + 480'000}) {
    json::Value p = planWith(budget);
    EXPECT_EQ(draftOf(id).Queue, (std::vector<std::string>{"r1", "r2"})) << budget;
    EXPECT_EQ(p["plannedReview"], 2) << budget;
    EXPECT_EQ(p["cutReview"], 0) << budget;
    auto items = *call(today, "Items", json::Value::array({id}));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]["segmentId"], "r2");
    EXPECT_FALSE(items[1]["done"].get<bool>()) << budget;
    EXPECT_TRUE(items[1]["takenAgain"].get<bool>()) << budget;
    EXPECT_EQ((*call(today, "Next", json::Value::array({id})))["segmentId"], "r2") << budget;
  }
}

// After a few days away: a review limit of 1, one review planned, five more overdue past the
// limit. The planned one, answered wrongly, falls due again within minutes: it is still today's
// (not tomorrow's), and the full time takes it in, whatever waits past the limit.
TEST_F(TodayServiceTest, AMissedSentenceIsStillTodaysPastTheReviewLimit) {
  put(makeSource("src"));
  for (int i = 0; i < 6; ++i) {
    put({makeSegment("r" + std::to_string(i), "src", i)});
    review("r" + std::to_string(i), kNow - (10 - i) * kHour);
  }
  cfg.reviewLimit = 1;
  cfg.newLimit = 0;
  const std::string id = plan()["id"].get<std::string>();
  ASSERT_EQ(draftOf(id).Queue, (std::vector<std::string>{"r0"}));
  answer("r0", "nothing like it");
  clock.set(scalar("SELECT due_at FROM review_state WHERE segment_id='r0'"));
  ASSERT_LT(clock.nowMs(), kDayEnd);
  json::Value s = *call(today, "Summary", json::Value::array({id}));
  EXPECT_EQ(s["todayDue"], 1);
  EXPECT_EQ(s["tomorrowDue"], 5) << "the five past the limit wait for tomorrow; the missed one is today's";
  planWith(plan()["fullEstimatedMs"].get<int64_t>());
  EXPECT_EQ((*call(today, "Next", json::Value::array({id})))["segmentId"], "r0");
  EXPECT_EQ((*call(today, "Summary", json::Value::array({id})))["todayDue"], 0);
}

// Reviews past the review limit are counted for tomorrow, with those falling due tomorrow.
TEST_F(TodayServiceTest, ReviewsPastTheLimitAreTomorrows) {
  put(makeSource("src"));
  for (int i = 0; i < 16; ++i) {
    put({makeSegment("r" + std::to_string(i), "src", i)});
    review("r" + std::to_string(i), i < 15 ? kNow - kHour - i : kDayEnd + kHour);
  }
  cfg.reviewLimit = 4;
  const std::string id = plan()["id"].get<std::string>();
  ASSERT_EQ(draftOf(id).Queue->size(), 4u);
  json::Value s = *call(today, "Summary", json::Value::array({id}));
  EXPECT_EQ(s["todayDue"], 0);
  EXPECT_EQ(s["tomorrowDue"], 11 + 1);
}

// Ten new sentences taken in, four answered, an answer typed and saved on the seventh: no time
// and then the longest again give the day back whole, and none is said to have come in.
TEST_F(TodayServiceTest, ATimeRoundTripWithASavedAnswerKeepsEverySentence) {
  const std::string id = takeInAfterAnEmptyPlan(10);
  ASSERT_EQ(draftOf(id).Queue->size(), 10u);
  for (int i = 0; i < 4; ++i) answer("f" + std::to_string(i), "Sentence f" + std::to_string(i) + ".");
  json::Value typing = {{"segmentId", "f6"}, {"mode", "full"}, {"input", "Sent"}, {"rate", 1}};
  ASSERT_TRUE(call(today, "SaveDraft", json::Value::array({id, typing})));
  auto tape = [&] {
    std::vector<std::string> out;
    const json::Value list = *call(today, "Items", json::Value::array({id}));
    for (const auto& it : list) out.push_back(it["segmentId"].get<std::string>() + ":" + it["state"].get<std::string>());
    return out;
  };
  planWith(480'000);
  const auto whole = tape();
  ASSERT_EQ(whole.size(), 10u);
  planWith(0);
  planWith(480'000);
  EXPECT_EQ(tape(), whole);
  json::Value s = *call(today, "Summary", json::Value::array({id}));
  EXPECT_EQ(s["newWaiting"], 0);
  EXPECT_EQ(s.value("cameIn", int64_t{0}), 0);
}

// Sentences of the plan cut by a short time and then practised from their source are done for the
// day: the full time does not bring them back to be asked again, nor counts them as cut or owed.
// A cut review practised elsewhere and missed falls due again today and stays the day's.
TEST_F(TodayServiceTest, PlannedSentencesCutAndPractisedElsewhereAreDoneForTheDay) {
  put(makeSource("src"));
  put({timed("r1", "src", 0, 10'000), timed("r2", "src", 1, 10'000), timed("r3", "src", 2, 10'000),
       timed("a", "src", 3, 10'000), timed("b", "src", 4, 10'000)});
  for (const char* r : {"r1", "r2", "r3"}) review(r, kNow - kHour);
  const std::string id = plan()["id"].get<std::string>();
  ASSERT_EQ(draftOf(id).Queue, (std::vector<std::string>{"r1", "r2", "r3", "a", "b"}));
  const json::Value one = planWith(40'000);
  ASSERT_EQ(draftOf(id).Queue, (std::vector<std::string>{"r1"}));
  ASSERT_EQ(one["cutReview"], 2);
  ASSERT_EQ(one["cutNew"], 2);

  clock.advance(60'000);
  answer("r2", "Sentence r2.");      // right: due days from now
  answer("r3", "nothing like it");   // missed: due again within minutes
  answer("a", "Sentence a.");
  ASSERT_EQ(scalar("SELECT count(*) FROM attempt WHERE session_id IS NOT NULL"), 0) << "answered outside the day";
  ASSERT_LT(scalar("SELECT due_at FROM review_state WHERE segment_id='r3'"), kDayEnd);

  const json::Value full = planWith(plan()["fullEstimatedMs"].get<int64_t>());
  EXPECT_EQ(draftOf(id).Queue, (std::vector<std::string>{"r1", "r3", "b"}));
  EXPECT_EQ(full["cutReview"], 0);
  EXPECT_EQ(full["cutNew"], 0);
  EXPECT_EQ(full["fullEstimatedMs"], full["estimatedMs"]);
  std::vector<std::string> listed;
  const json::Value items = *call(today, "Items", json::Value::array({id}));
  for (const auto& it : items) {
    listed.push_back(it["segmentId"].get<std::string>() + ":" + it["state"].get<std::string>());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"r1:planned", "r3:planned", "b:planned"}));
  const json::Value s = *call(today, "Summary", json::Value::array({id}));
  EXPECT_EQ(s["todayDue"], 0);
  EXPECT_EQ(s["newWaiting"], 0);

  std::vector<std::string> asked;
  for (json::Value n = *call(today, "Next", json::Value::array({id})); !n["done"].get<bool>();
       n = *call(today, "Next", json::Value::array({id}))) {
    const std::string seg = n["segmentId"].get<std::string>();
    asked.push_back(seg + ":" + n["kind"].get<std::string>());
    answer(seg, "Sentence " + seg + ".");
    if (asked.size() > 5) break;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"r1:review", "r3:review", "b:new"}));
}

// A sentence missed in the session is taken once more; the plan shows that take at once in the
// time chosen, the list and the counts, not only in the full time. The full time and the extra
// minutes grow by the take and stay the option chosen; the shortest time stays what it was. No
// time chosen is the full time (the page shows that option chosen), with the same figures.
TEST_F(TodayServiceTest, AMissedSentenceShowsAtOnceInTheTimeChosen) {
  cfg.newLimit = 5;
  struct Case {
    const char* option;
    int64_t extra;  // over the full time; -1: the short time of 5 minutes
    bool chosen = true;
  };
  int day = 0;
  for (const Case& c : {Case{"full", 0}, Case{"more", 480'000}, Case{"short", -1}, Case{"none chosen", 0, false}}) {
    SCOPED_TRACE(c.option);
    clock.set(kNow + day * 24 * kHour);
    const std::string src = "src" + std::to_string(day++);
    put(makeSource(src, clock.nowMs()));
    std::vector<store::Segment> segs;
    for (int i = 0; i < 5; ++i) segs.push_back(timed(src + "-" + std::to_string(i), src, i, 30'000));
    put(segs);
    const int64_t full = plan()["fullEstimatedMs"].get<int64_t>();
    ASSERT_GT(full, 360'000);
    const int64_t budget = c.extra < 0 ? 300'000 : full + c.extra;
    if (c.chosen) planWith(budget);
    const std::string id = plan()["id"].get<std::string>();
    const std::string first = (*call(today, "Next", json::Value::array({id})))["segmentId"].get<std::string>();
    answer(first, "nothing like it");
    ASSERT_LT(scalar("SELECT due_at FROM review_state WHERE segment_id=?", {first}), kDayEnd + (day - 1) * 24 * kHour);

    const json::Value p = plan();
    const int64_t grown = p["fullEstimatedMs"].get<int64_t>();
    EXPECT_GT(grown, full);
    EXPECT_EQ(p["budgetMs"], c.extra < 0 ? 300'000 : grown + c.extra) << p.dump();
    if (c.extra == 0) EXPECT_EQ(p["estimatedMs"], grown) << "the headline is the full time chosen";
    int64_t again = 0, kept = 0;
    const json::Value items = *call(today, "Items", json::Value::array({id}));
    for (const auto& it : items) {
      if (it["state"] != "cut") ++kept;
      if (it["segmentId"] == first) {
        EXPECT_TRUE(it["takenAgain"].get<bool>()) << items.dump();
        EXPECT_FALSE(it["done"].get<bool>());
        ++again;
      }
    }
    EXPECT_EQ(again, 1);
    EXPECT_EQ(p["plannedNew"].get<int64_t>() + p["plannedReview"].get<int64_t>(), kept);
    EXPECT_EQ(plan(), p) << "asking again changes nothing";
    ASSERT_FALSE(store::DeleteSource(ctx, *db, src));
  }
}

// The plan's counts follow the day as it stands: a deleted source's sentences leave them at once.
TEST_F(TodayServiceTest, PlannedCountsLeaveWithADeletedSource) {
  put(makeSource("keep", 1000));
  put(makeSource("gone", 2000));
  put({makeSegment("k0", "keep", 0), makeSegment("k1", "keep", 1), makeSegment("g0", "gone", 0)});
  review("k1", kNow - kHour);
  json::Value p = plan();
  ASSERT_EQ(p["plannedReview"], 1);
  ASSERT_EQ(p["plannedNew"], 2);
  ASSERT_FALSE(store::DeleteSource(ctx, *db, "gone"));
  p = plan();
  EXPECT_EQ(p["plannedReview"], 1);
  EXPECT_EQ(p["plannedNew"], 1);
  ASSERT_FALSE(store::DeleteSource(ctx, *db, "keep"));
  p = plan();
  EXPECT_EQ(p["plannedReview"], 0);
  EXPECT_EQ(p["plannedNew"], 0);
}

// A first start plans an empty day; a source is imported and taken in, one sentence answered:
// the least time counts what it leaves out as cut, and the full time brings it back; the shortest
// time offered keeps what fits and leaves the day running.
TEST_F(TodayServiceTest, TheShortestTimeOnADayMadeEmptyKeepsTheDay) {
  const std::string id = takeInAfterAnEmptyPlan(8);
  ASSERT_EQ(draftOf(id).Queue->size(), 8u);
  answer("f0", "Sentence f0.");
  json::Value none = planWith(0);
  EXPECT_EQ(none["cutNew"], 7);
  EXPECT_EQ(none["fullEstimatedMs"], 8 * 35'000);
  EXPECT_EQ((*call(today, "Summary", json::Value::array({id})))["newWaiting"], 0) << "cut, not come in";

  json::Value shortDay = planWith(100'000);
  EXPECT_EQ(shortDay["plannedNew"], 2);
  EXPECT_EQ(shortDay["cutNew"], 6);
  EXPECT_FALSE(store::GetDailySession(ctx, *db, id)->FinishedAt);
  EXPECT_EQ((*call(today, "Next", json::Value::array({id})))["segmentId"], "f1");
  json::Value back = planWith(8 * 35'000);
  EXPECT_EQ(back["cutNew"], 0);
  EXPECT_EQ(back["plannedNew"], 8);
}

// Moving on from a sentence left unanswered (its answer shown, or skipped) offers the others
// first; it comes back after them, and is offered itself when nothing else is left.
TEST_F(TodayServiceTest, NextAfterASentenceLeftUnansweredMovesOn) {
  seedSource("src", 3);
  const std::string id = plan()["id"].get<std::string>();
  auto nextAfter = [&](const std::string& after) {
    auto r = call(today, "Next", json::Value::array({id, {{"after", after}}}));
    EXPECT_TRUE(r) << r.error().text();
    return r ? (*r)["segmentId"].get<std::string>() : "";
  };
  struct Case {
    const char* after;
    const char* want;
  };
  for (const Case& c : {Case{"src-g0", "src-g1"}, Case{"src-g2", "src-g0"}, Case{"elsewhere", "src-g0"}}) {
    EXPECT_EQ(nextAfter(c.after), c.want) << "after " << c.after;
  }
  // An unfinished answer kept for the sentence does not hold the session on it.
  json::Value typing = {{"segmentId", "src-g1"}, {"mode", "full"}, {"input", "Sen"}, {"rate", 1}};
  ASSERT_TRUE(call(today, "SaveDraft", json::Value::array({id, typing})));
  EXPECT_EQ(nextAfter("src-g1"), "src-g2");
  answer("src-g2");
  EXPECT_EQ(nextAfter("src-g2"), "src-g0") << "the queue goes on past an answered sentence";
  answer("src-g0");
  EXPECT_EQ(nextAfter("src-g1"), "src-g1") << "the last one left comes back";
  auto bad = call(today, "Next", json::Value::array({id, "src-g1"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), "invalid.argument");
}

// Today's and tomorrow's counts split at the day-start hour (4:00), not at midnight: a summary
// asked at 03:30 still belongs to the day that began the morning before.
TEST_F(TodayServiceTest, DueCountsSplitAtTheDayStartHour) {
  put(makeSource("src"));
  const std::vector<std::pair<const char*, int64_t>> due = {
      {"overdue", kNow - 3 * 86'400'000},          // today
      {"last-minute", kDayEnd - 1},                // 03:59:59.999 tomorrow morning: today
      {"day-start", kDayEnd},                      // 04:00: tomorrow
      {"tomorrow-last", kDayEnd + 86'400'000 - 1}, // tomorrow
      {"after", kDayEnd + 86'400'000},             // the day after tomorrow
  };
  int idx = 0;
  for (const auto& [seg, at] : due) {
    put({makeSegment(seg, "src", idx++)});
    review(seg, at);
  }
  cfg.reviewLimit = 3;
  clock.set(kDayEnd - 30 * 60'000);  // 03:30
  json::Value p = plan();
  EXPECT_EQ(p["day"], "2024-05-10");
  EXPECT_EQ(draftOf(p["id"].get<std::string>()).Queue, (std::vector<std::string>{"overdue", "last-minute"}));
  // One more falls due at the last moment of the day, after the plan: still today's.
  put({makeSegment("late", "src", idx++)});
  review("late", kDayEnd - 1);
  json::Value s = *call(today, "Summary", json::Value::array({p["id"]}));
  EXPECT_EQ(s["todayDue"], 1);
  EXPECT_EQ(s["tomorrowDue"], 2);
}

TEST_F(TodayServiceTest, NextSaveDraftAndResume) {
  seedSource("src", 3);
  const std::string id = plan()["id"].get<std::string>();
  auto next = [&] { return *call(today, "Next", json::Value::array({id})); };
  EXPECT_EQ(next(), json::Value({{"durationMs", 800}, {"segmentId", "src-g0"}, {"kind", "new"}, {"mode", "full"},
                                 {"done", false}}));

  json::Value saved = {{"segmentId", "src-g2"}, {"mode", "cloze"}, {"input", "half"}, {"replays", 2},
                       {"hintsUsed", 1}, {"rate", 1.5}, {"durationMs", 4000}, {"clozeMask", {1}}};
  auto ok = call(today, "SaveDraft", json::Value::array({id, saved}));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(next()["segmentId"], "src-g2");  // the unfinished answer's sentence comes first
  EXPECT_EQ(*call(today, "Resume", json::Value::array({id})), saved);

  const std::vector<std::pair<const char*, json::Value>> bad = {
      {"rate above 1.5", {{"segmentId", "src-g1"}, {"mode", "full"}, {"rate", 1.51}}},
      {"rate not a number", {{"segmentId", "src-g1"}, {"mode", "full"}, {"rate", "1"}}},
      {"input too long", {{"segmentId", "src-g1"}, {"mode", "full"}, {"rate", 1}, {"input", std::string(8193, 'a')}}},
      {"not queued", {{"segmentId", "elsewhere"}, {"mode", "full"}, {"rate", 1}}},
      {"negative mask", {{"segmentId", "src-g1"}, {"mode", "full"}, {"rate", 1}, {"clozeMask", {-1}}}},
  };
  for (const auto& [name, d] : bad) {
    auto r = call(today, "SaveDraft", json::Value::array({id, d}));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(codeOf(r.error()), "invalid.argument") << name;
  }

  answer("src-g2");  // clears the unfinished answer
  auto answered = call(today, "SaveDraft", json::Value::array({id, saved}));
  EXPECT_EQ(codeOf(answered.error()), "invalid.argument");
  json::Value fresh = *call(today, "Resume", json::Value::array({id}));
  EXPECT_EQ(fresh["segmentId"], "src-g0");
  EXPECT_EQ(fresh["mode"], "full");
  EXPECT_EQ(fresh["rate"], 1);
  EXPECT_EQ(fresh["clozeMask"], json::Value::array());

  clock.advance(60'000);
  answer("src-g0");
  clock.advance(60'000);
  answer("src-g1");  // the last pending one finishes the session
  auto s = store::GetDailySession(ctx, *db, id);
  EXPECT_EQ(s->FinishedAt, kNow + 120'000);
  EXPECT_TRUE(next()["done"].get<bool>());
  EXPECT_EQ((*call(today, "Resume", json::Value::array({id})))["segmentId"], "");
  EXPECT_EQ(codeOf(call(today, "Next", json::Value::array({"nope"})).error()), "invalid.argument");
}

// A planned sentence that a merge made too long to grade is passed over by Next, as plans
// leave such sentences out; with only such sentences left the session is complete.
TEST_F(TodayServiceTest, NextPassesOverSentencesTooLongToGrade) {
  seedSource("src", 3);
  const std::string id = plan()["id"].get<std::string>();
  ASSERT_EQ(draftOf(id).Queue->size(), 3u);
  auto grown = db->execute(ctx, "UPDATE segment SET text=? WHERE id='src-g0'",
                           {std::string(practice::kMaxSentenceBytes + 1, 'a')});
  ASSERT_TRUE(grown) << grown.error().text();
  auto next = [&] { return *call(today, "Next", json::Value::array({id})); };
  EXPECT_EQ(next()["segmentId"], "src-g1");
  clock.advance(60'000);
  answer("src-g1");
  EXPECT_EQ(next()["segmentId"], "src-g2");
  clock.advance(60'000);
  answer("src-g2");
  EXPECT_TRUE(next()["done"].get<bool>());
  EXPECT_TRUE(store::GetDailySession(ctx, *db, id)->FinishedAt);
}

TEST_F(TodayServiceTest, SessionExpiresAtItsDayEnd) {
  seedSource("src", 2);
  const std::string id = plan()["id"].get<std::string>();
  clock.set(kDayEnd + 5 * kHour);
  json::Value saved = {{"segmentId", "src-g0"}, {"mode", "full"}, {"rate", 1}};
  EXPECT_EQ(codeOf(call(today, "SaveDraft", json::Value::array({id, saved})).error()), "invalid.argument");
  auto s = store::GetDailySession(ctx, *db, id);
  EXPECT_EQ(s->FinishedAt, kDayEnd);  // finished at the day's end, not when noticed
  EXPECT_TRUE((*call(today, "Next", json::Value::array({id})))["done"].get<bool>());
  // The next day's plan is a new session.
  EXPECT_NE(plan()["id"], id);
}

TEST_F(TodayServiceTest, ItemsShowPlannedCutAndExtra) {
  put(makeSource("src"));
  put({makeSegment("s0", "src", 0), timed("s1", "src", 1, 8'000), makeSegment("s2", "src", 2),
       makeSegment("s3", "src", 3), makeSegment("s4", "src", 4)});
  put(store::testing::makeAttempt("old", "s0", kNow - 86'400'000));
  review("s0", kDayEnd + 30LL * 86'400'000);
  cfg.newLimit = 2;
  const std::string id = plan()["id"].get<std::string>();  // base: s1 (29 s), s2 (15 s)
  auto kinds = [&] {
    std::vector<std::string> out;
    auto items = call(today, "Items", json::Value::array({id}));
    EXPECT_TRUE(items) << items.error().text();
    if (!items) return out;
    for (const auto& it : *items) {
      out.push_back(it["segmentId"].get<std::string>() + ":" + it["state"].get<std::string>());
    }
    return out;
  };
  planWith(20'000);  // s1 does not fit but is kept, as nothing else is left to practise; s2 is cut
  EXPECT_EQ(kinds(), (std::vector<std::string>{"s1:planned", "s2:cut"}));
  // The sentence holding the unfinished answer is never cut.
  json::Value saved = {{"segmentId", "s2"}, {"mode", "full"}, {"rate", 1}};
  planWith(100'000);
  ASSERT_TRUE(call(today, "SaveDraft", json::Value::array({id, saved})));
  planWith(0);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"s1:cut", "s2:planned"}));
  planWith(29'000 + 15'000 + 30'000);  // room for two extras
  EXPECT_EQ(kinds(), (std::vector<std::string>{"s1:planned", "s2:planned", "s3:extra", "s4:extra"}));
  json::Value first = (*call(today, "Items", json::Value::array({id})))[0];
  EXPECT_EQ(first, json::Value({{"segmentId", "s1"}, {"sourceId", "src"}, {"sourceTitle", "Title of src"}, {"index", 2},
                                {"kind", "new"}, {"durationMs", 8000}, {"done", false}, {"state", "planned"},
                                {"takenAgain", false}, {"waiting", false}}));
  EXPECT_EQ(codeOf(call(today, "Items", json::Value::array({"nope"})).error()), "invalid.argument");
}

// A source whose file was gone at a start is not practised: the session passes over its
// sentences, and the day's items say which of them wait for it.
TEST_F(TodayServiceTest, ASourceThatCannotBePlayedLeavesItsSentencesWaitingInTheDay) {
  put(makeSource("a", 1000));
  put(makeSource("b", 2000));
  put({makeSegment("a0", "a", 0), makeSegment("a1", "a", 1), makeSegment("b0", "b", 0)});
  const std::string id = plan()["id"].get<std::string>();
  ASSERT_TRUE(*store::SetSourceStatus(ctx, *db, "a", "/audio/a.ogg", std::nullopt, "failed"));
  auto waiting = [&] {
    std::vector<std::string> out;
    auto items = call(today, "Items", json::Value::array({id}));
    EXPECT_TRUE(items) << items.error().text();
    if (!items) return out;
    for (const auto& it : *items) {
      if (it["waiting"].get<bool>()) out.push_back(it["segmentId"].get<std::string>());
    }
    return out;
  };
  auto next = [&] { return (*call(today, "Next", json::Value::array({id})))["segmentId"].get<std::string>(); };
  EXPECT_EQ(next(), "b0");
  answer("b0");
  // The last sentence that could be practised finishes the day; the source's still wait.
  EXPECT_EQ((*call(today, "Next", json::Value::array({id})))["done"], true);
  EXPECT_EQ(waiting(), (std::vector<std::string>{"a0", "a1"}));
}

TEST_F(TodayServiceTest, SummaryOfAnsweredSentences) {
  put(makeSource("src"));
  put({makeSegment("a", "src", 0, "The ship sails."), makeSegment("b", "src", 1, "Go now."),
       makeSegment("c", "src", 2, "Stay here.")});
  const std::string id = plan()["id"].get<std::string>();
  json::Value empty = *call(today, "Summary", json::Value::array({id}));
  EXPECT_EQ(empty["completed"], 0);
  EXPECT_EQ(empty["hardest"], nullptr);
  EXPECT_EQ(empty["mistakes"], json::Value::array());

  answer("a", "the sheep sails");
  for (int i = 0; i < 2; ++i) {
    clock.advance(60'000);
    answer("a", "The ship sails.");
  }
  clock.advance(60'000);
  answer("b", "go now");
  json::Value s = *call(today, "Summary", json::Value::array({id}));
  EXPECT_EQ(s["completed"], 2);
  EXPECT_EQ(s["items"], json::Value({{{"segmentId", "a"}, {"clean", false}, {"checks", 3}, {"hintsUsed", 0}},
                                     {{"segmentId", "b"}, {"clean", true}, {"checks", 1}, {"hintsUsed", 0}}}));
  EXPECT_EQ(s["durationMs"], 4 * 3000);
  EXPECT_EQ(s["newCount"], 2);
  EXPECT_EQ(s["reviewCount"], 0);
  EXPECT_EQ(s["nearSoundCount"], 1);
  EXPECT_EQ(s["hardest"]["segmentId"], "a");
  EXPECT_EQ(s["hardest"]["word"], "ship");
  EXPECT_EQ(s["hardest"]["got"], "sheep");
  EXPECT_EQ(s["hardest"]["checks"], 3);
  EXPECT_LT(s["accuracy"].get<double>(), 1.0);
  EXPECT_GT(s["accuracy"].get<double>(), 0.5);
  ASSERT_EQ(s["mistakes"].size(), 1u);
  EXPECT_EQ(s["mistakes"][0]["count"], 1);

  // Reviews due before the end of tomorrow's learning day count, later ones do not, nor one that
  // today's plan still holds.
  const int64_t tomorrowEnd = kDayEnd + 86'400'000;
  const int64_t before = s["tomorrowDue"].get<int64_t>();
  review("c", tomorrowEnd - 1);
  put(makeSource("other"));
  put({makeSegment("y", "other", 0), makeSegment("z", "other", 1)});
  review("y", tomorrowEnd - 1);
  review("z", tomorrowEnd);
  s = *call(today, "Summary", json::Value::array({id}));
  EXPECT_EQ(s["tomorrowDue"].get<int64_t>(), before + 1);
}

TEST_F(TodayServiceTest, ThroughTheBridge) {
  seedSource("src", 2);
  platform::Bridge bridge;
  for (const ServiceObject* obj : {&today, &practice}) {
    for (const auto& m : obj->methods) {
      bridge.bind(obj->name + "." + m.name, [fn = m.fn](const platform::CallContext&, const json::Value& args) {
        return fn(Context::background(), args);
      });
    }
  }
  auto p = bridge.callNow("Today.Plan", json::Value::array(), {});
  ASSERT_TRUE(p.ok) << p.error;
  const std::string id = json::read(p.resultJson)->at("id").get<std::string>();
  auto next = bridge.callNow("Today.Next", json::Value::array({id}), {});
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(json::read(next.resultJson)->at("segmentId"), "src-g0");
  json::Value in = {{"mode", "full"}, {"input", "sentence"}, {"rate", 1.0}};
  ASSERT_TRUE(bridge.callNow("Practice.Submit", json::Value::array({"src-g0", in}), {}).ok);
  auto resume = bridge.callNow("Today.Resume", json::Value::array({id}), {});
  ASSERT_TRUE(resume.ok) << resume.error;
  EXPECT_EQ(json::read(resume.resultJson)->at("segmentId"), "src-g1");
  auto summary = bridge.callNow("Today.Summary", json::Value::array({id}), {});
  ASSERT_TRUE(summary.ok) << summary.error;
  EXPECT_EQ(json::read(summary.resultJson)->at("completed"), 1);
  auto bad = bridge.callNow("Today.PlanWith", json::Value::array({{{"budgetMs", -5}}}), {});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.rfind("invalid.argument: ", 0), 0u) << bad.error;
}

}  // namespace
}  // namespace dovira::service
