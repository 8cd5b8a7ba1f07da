/*
 * Tests the replay from three sides. Recorded histories are run step by step through pythonNext,
 * then whole through Replay and ReplayJSONLine, and compared with the recorded cards. Small
 * hand-made histories pin the rules for order, hard waits and whole days. The rest checks which
 * error each kind of bad history, card, setting or line gives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "base/json.h"
#include "embed/fsrs_golden.h"
#include "scheduler/fsrs.h"
#include "scheduler/replay.h"
#include "scheduler/replay_json.h"

namespace dovira::scheduler {
namespace {

// The hand-made histories count from this fixed instant, so their expected due times are plain
// sums.
constexpr int64_t kT0 = 1'715'000'000'000;  // 2024-05-06T12:53:20Z

// The reference rounds stability and difficulty to 8 decimals; a last-digit difference of
// pow() between the two runtimes may show there.
void expectClose(double want, double got, const std::string& what) {
  // The allowance is relative plus absolute: at a wanted value of 1 it is 2.1e-8, at 100 it is
  // 1.2e-7.
  EXPECT_LE(std::fabs(want - got), 1e-9 * std::max(1.0, std::fabs(want)) + 2e-8) << what << " want " << want << " got " << got;
}

// One recorded history: the raw line feeds ReplayJSONLine, the parsed reviews feed Replay, and
// steps holds the expected card after each review in sorted order.
struct Golden {
  std::string line;
  std::vector<Review> reviews;  // as given (shuffled)
  json::Value steps;
};

// Reads the first embedded file as one JSON document per line and skips blank lines. A line that
// does not parse is recorded as a test failure and left out, so the other histories are still
// loaded.
std::vector<Golden> goldens() {
  std::vector<Golden> out;
  auto files = embed::fsrs_golden();
  std::istringstream in{std::string(files[0].data)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto doc = json::read(line);
    if (!doc) {
      ADD_FAILURE() << doc.error().text();
      continue;
    }
    Golden g;
    g.line = line;
    for (const auto& r : (*doc)["reviews"]) {
      g.reviews.push_back({r["id"].get<std::string>(), r["at"].get<int64_t>(), r["grade"].get<int64_t>()});
    }
    g.steps = (*doc)["steps"];
    out.push_back(std::move(g));
  }
  return out;
}

// Times, counters and the state name must match exactly; stability and difficulty go through
// expectClose. The ASSERT leaves just this function, before the dereference of an absent
// LastReview, so the caller has to look for failures itself.
void expectStep(const json::Value& want, const Card& got, const std::string& where) {
  EXPECT_EQ(want["state"].get<std::string>(), stateName(got.State)) << where;
  EXPECT_EQ(want["dueAt"].get<int64_t>(), got.Due) << where;
  ASSERT_TRUE(got.LastReview) << where;
  EXPECT_EQ(want["lastReviewAt"].get<int64_t>(), *got.LastReview) << where;
  EXPECT_EQ(want["reps"].get<int64_t>(), got.Reps) << where;
  EXPECT_EQ(want["lapses"].get<int64_t>(), got.Lapses) << where;
  EXPECT_EQ(want["scheduledDays"].get<int64_t>(), got.ScheduledDays) << where;
  EXPECT_EQ(want["learningSteps"].get<int64_t>(), got.LearningSteps) << where;
  expectClose(want["stability"].get<double>(), got.Stability, where + " stability");
  expectClose(want["difficulty"].get<double>(), got.Difficulty, where + " difficulty");
}

// Every step of every committed history agrees with the reference scheduler; the replay of the
// shuffled history and the JSON-lines form agree with its last step.
TEST(ReplayGolden, EveryStepMatchesTheReference) {
  auto all = goldens();
  // Keeps the test from passing on an empty or cut-down set of histories, where the loop below
  // would check little or nothing.
  ASSERT_GE(all.size(), 100u);
  for (size_t i = 0; i < all.size(); ++i) {
    const Golden& g = all[i];
    std::vector<Review> sorted = g.reviews;
    // The same order as in Replay, time and then ID, so that step k of the recording belongs to
    // the k-th sorted review.
    std::sort(sorted.begin(), sorted.end(), [](const Review& a, const Review& b) {
      return a.At != b.At ? a.At < b.At : a.ID < b.ID;
    });
    ASSERT_EQ(sorted.size(), g.steps.size());
    // Repeats Replay's loop by hand, because Replay shows just the final state and not the steps,
    // scheduled days or learning step in between.
    Card card = NewCard(sorted[0].At);
    for (size_t k = 0; k < sorted.size(); ++k) {
      std::string where = "history " + std::to_string(i) + " step " + std::to_string(k);
      auto next = pythonNext(replayScheduler(), sorted[k].At, card, static_cast<int>(sorted[k].Grade));
      ASSERT_TRUE(next) << where << ": " << next.error().text();
      expectStep(g.steps[k], *next, where);
      card = *next;
      // expectStep cannot stop this loop by itself, and each later step builds on the card that
      // has just failed.
      if (::testing::Test::HasFailure()) return;  // one broken history says enough
    }

    const json::Value& last = g.steps.back();
    // Gets the reviews in their recorded order and not the sorted copy, so Replay's own sorting is
    // tested too.
    auto st = Replay(g.reviews);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->State, last["state"].get<std::string>());
    EXPECT_EQ(st->DueAt, last["dueAt"].get<int64_t>());
    EXPECT_EQ(st->LastReviewAt, last["lastReviewAt"].get<int64_t>());
    EXPECT_EQ(st->Reps, last["reps"].get<int64_t>());
    EXPECT_EQ(st->Lapses, last["lapses"].get<int64_t>());

    auto line = ReplayJSONLine(g.line);
    ASSERT_TRUE(line) << line.error().text();
    auto doc = json::read(*line);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["dueAt"].get<int64_t>(), st->DueAt);
    EXPECT_EQ((*doc)["state"].get<std::string>(), st->State);
    // Exact equality on purpose: the numbers must survive being written as JSON and read back
    // without losing a digit.
    EXPECT_EQ((*doc)["stability"].get<double>(), st->Stability);
    EXPECT_EQ((*doc)["difficulty"].get<double>(), st->Difficulty);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Replay, RefusesBadHistories) {
  struct Case {
    const char* name;
    std::vector<Review> reviews;
    Error want;
  };
  // Each history breaks one rule, and where a second review is present the first one is valid, so
  // the check has to reach past the first element.
  const std::vector<Case> cases = {
      {"empty", {}, ErrEmptyHistory},
      {"repeated id", {{"a", kT0, 3}, {"a", kT0 + 1000, 3}}, ErrInvalidAttempt},
      {"empty id", {{"a", kT0, 3}, {"", kT0 + 1000, 3}}, ErrInvalidAttempt},
      {"grade 0", {{"a", kT0, 0}}, ErrInvalidAttempt},
      {"grade 5", {{"a", kT0, 3}, {"b", kT0 + 1, 5}}, ErrInvalidAttempt},
  };
  for (const auto& c : cases) {
    auto st = Replay(c.reviews);
    ASSERT_FALSE(st) << c.name;
    // Compares by error identity; the two checks after the loop pin the texts as well.
    EXPECT_TRUE(is(st.error(), c.want)) << c.name << ": " << st.error().text();
  }
  EXPECT_EQ(Replay({}).error().text(), "scheduler: empty history");
  EXPECT_EQ(Replay({{"a", kT0, 9}}).error().text(), "scheduler: invalid attempt");
}

TEST(Replay, SameMillisecondTakesIDOrder) {
  // "b" (again) after "a" (easy) is not "a" after "b": the ID decides, not the input order.
  auto forward = Replay({{"a", kT0, 4}, {"b", kT0, 1}});
  // The same two reviews in the other input order must give the same state, while swapped
  // exchanges the grades between the IDs and so changes which grade comes first.
  auto backward = Replay({{"b", kT0, 1}, {"a", kT0, 4}});
  auto swapped = Replay({{"b", kT0, 4}, {"a", kT0, 1}});
  ASSERT_TRUE(forward && backward && swapped);
  EXPECT_EQ(forward->Stability, backward->Stability);
  EXPECT_EQ(forward->Difficulty, backward->Difficulty);
  EXPECT_NE(forward->Difficulty, swapped->Difficulty);
}

TEST(Replay, HardWaitsOutsideReview) {
  // New card rated hard: 5.5 minutes (the reference would say 6).
  auto one = Replay({{"a", kT0, 2}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->State, "learning");
  // 330'000 ms is 5 * 60'000 + 30'000, counted from the review.
  EXPECT_EQ(one->DueAt, kT0 + 330'000);

  // Learning at its second step, rated hard: 10 minutes.
  auto second = Replay({{"a", kT0, 3}, {"b", kT0 + 60'000, 2}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->State, "learning");
  // The wait counts from the second review at kT0 + 60'000, not from the first.
  EXPECT_EQ(second->DueAt, kT0 + 60'000 + 600'000);

  // Learning again at its first step (after "again"), rated hard: 5.5 minutes.
  auto first = Replay({{"a", kT0, 1}, {"b", kT0 + 60'000, 2}});
  ASSERT_TRUE(first);
  // "Again" leaves the card at step 0, so although it is no longer new it gets the short wait and
  // not the 10 minutes of the case above.
  EXPECT_EQ(first->DueAt, kT0 + 60'000 + 330'000);

  // A lapse from review, then hard while relearning: 15 minutes.
  const int64_t lapse = kT0 + 10 * kDayMs;
  // The easy rating puts the card straight into review, so the "again" ten days later counts as a
  // lapse and starts relearning.
  auto relearn = Replay({{"a", kT0, 4}, {"b", lapse, 1}, {"c", lapse + 600'000, 2}});
  ASSERT_TRUE(relearn);
  EXPECT_EQ(relearn->State, "relearning");
  EXPECT_EQ(relearn->Lapses, 1);
  EXPECT_EQ(relearn->DueAt, lapse + 600'000 + 900'000);
}

TEST(Replay, ElapsedTimeCountsWholeDays) {
  // A day and 23 hours is one day: the memory state is that of exactly one day, and the review
  // interval runs from the review itself.
  const int64_t second = kT0 + 10 * kMinuteMs;
  // Two good ratings ten minutes apart bring the card into review; the third comes 24 hours later
  // here and 47 hours later in almostTwo, and 47 / 24 is 1 in whole days.
  auto oneDay = Replay({{"a", kT0, 3}, {"b", second, 3}, {"c", second + kDayMs, 3}});
  auto almostTwo = Replay({{"a", kT0, 3}, {"b", second, 3}, {"c", second + kDayMs + 23 * 3'600'000, 3}});
  ASSERT_TRUE(oneDay && almostTwo);
  EXPECT_EQ(oneDay->State, "review");
  EXPECT_EQ(oneDay->Stability, almostTwo->Stability);
  EXPECT_EQ(oneDay->Difficulty, almostTwo->Difficulty);
  // Due times differ because the last reviews differ, so the intervals are compared instead.
  EXPECT_EQ(almostTwo->DueAt - almostTwo->LastReviewAt, oneDay->DueAt - oneDay->LastReviewAt);
  EXPECT_EQ((oneDay->DueAt - oneDay->LastReviewAt) % kDayMs, 0);
}

TEST(FSRS, RefusesBadRatingsAndCards) {
  const FSRS& f = replayScheduler();
  EXPECT_TRUE(is(f.Next(NewCard(kT0), kT0, 0).error(), ErrInvalidRating));
  EXPECT_TRUE(is(f.Next(NewCard(kT0), kT0, 5).error(), ErrInvalidRating));
  Card broken = NewCard(kT0);
  broken.State = CardState::Review;
  broken.Stability = 2;
  broken.Difficulty = 0.5;  // below the model's range
  broken.LastReview = kT0 - kDayMs;
  EXPECT_TRUE(is(f.Next(broken, kT0, 3).error(), ErrInvalidCard));
  Card future = broken;
  // With the difficulty back in range, the last review lying two days after the time of the call
  // is what is left to refuse.
  future.Difficulty = 5;
  future.LastReview = kT0 + 2 * kDayMs;
  EXPECT_TRUE(is(f.Next(future, kT0, 3).error(), ErrInvalidCard));

  Settings fuzzy = DefaultSettings();
  fuzzy.EnableFuzz = true;
  EXPECT_TRUE(is(FSRS::Create(fuzzy).error(), ErrInvalidSettings));
}

TEST(ReplayJSONLine, RefusesMalformedLines) {
  // In turn: no document, an array at the top, reviews as an object, a numeric id, a fractional
  // time, and a time too large for 64 bits.
  for (const char* line : {"", "[]", "{\"reviews\":{}}", "{\"reviews\":[{\"id\":1,\"at\":1,\"grade\":3}]}",
                           "{\"reviews\":[{\"id\":\"a\",\"at\":1.5,\"grade\":3}]}",
                           "{\"reviews\":[{\"id\":\"a\",\"at\":99999999999999999999,\"grade\":3}]}"}) {
    auto out = ReplayJSONLine(line);
    ASSERT_FALSE(out) << line;
    EXPECT_TRUE(is(out.error(), ErrInvalidHistoryLine)) << line << ": " << out.error().text();
  }
  // A well-formed line with no reviews passes the shape checks, so the error comes from Replay;
  // the extra member does no harm.
  auto empty = ReplayJSONLine("{\"reviews\":[],\"other\":1}");
  EXPECT_TRUE(is(empty.error(), ErrEmptyHistory));
  // The capital R is deliberate input: the member lookup must accept "Reviews" for "reviews".
  auto ok = ReplayJSONLine("{\"Reviews\":[{\"id\":\"a\",\"at\":1715000000000,\"grade\":2}],\"segment\":\"x\"}");
  ASSERT_TRUE(ok) << ok.error().text();
  // Compares the whole text, which pins the order of the members and the form of the numbers; the
  // due time is the review plus 330'000 ms.
  EXPECT_EQ(*ok,
            "{\"dueAt\":1715000330000,\"lastReviewAt\":1715000000000,\"reps\":1,\"lapses\":0,\"stability\":1.2931,"
            "\"difficulty\":5.11217071,\"state\":\"learning\"}");
}

}  // namespace
}  // namespace dovira::scheduler
