#include "service/practice_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "apperr/apperr.h"
#include "platform/bridge/bridge.h"
#include "scheduler/learning_day.h"
#include "scheduler/replay.h"
#include "service/session_draft.h"
#include "store/records_testutil.h"
#include "store/sqlite.h"
#include "vocab/identity.h"

namespace dovira::service {
namespace {

using store::testing::makeSegment;
using store::testing::makeSource;

constexpr int64_t kNow = 1'715'342'400'000;  // 2024-05-10T12:00:00Z
constexpr int64_t kDay = 86'400'000;

std::string codeOf(const Error& e) {
  const auto* c = as<apperr::Error>(e);
  return c ? c->Code : "<not coded: " + e.text() + ">";
}

json::Value answer(const std::string& input, json::Value extra = json::Value::object()) {
  json::Value in = {{"mode", "full"}, {"input", input}, {"replays", 0}, {"hintsUsed", 0},
                    {"rate", 1.0},    {"durationMs", 5000}, {"clozeMask", nullptr}};
  for (auto& [k, v] : extra.items()) in[k] = v;
  return in;
}

class PracticeServiceTest : public store::testing::RecordsTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    RecordsTest::SetUp();
    cfg = settings::Defaults();
    obj = NewPracticeService({*db, domain, clock, [this] { return cfg; }});
    put(makeSource("src"));
    put({makeSegment("ship", "src", 0, "The ship sails into the harbour."),
         makeSegment("nums", "src", 1, "21 dogs and 30 cats"),
         makeSegment("stop", "src", 2, "Don't stop now"),
         makeSegment("seven", "src", 3, "One two three four five six seven.")});
  }

  Result<json::Value> call(const std::string& method, const json::Value& args) {
    for (const auto& m : obj.methods) {
      if (m.name == method) return m.fn(ctx, args);
    }
    ADD_FAILURE() << "no method " << method;
    return Error(newError("no method"));
  }
  Result<json::Value> submit(const std::string& segment, const json::Value& input) {
    return call("Submit", json::Value::array({segment, input}));
  }

  std::vector<store::Mistake> mistakesOf(const std::string& attemptID) {
    auto m = store::ListMistakes(ctx, *db, attemptID, {1000, 0});
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : std::vector<store::Mistake>{};
  }

  // Today's session with the given queue and unfinished answer, as the day plan writes it.
  void makeSession(const std::vector<std::string>& queue, const std::string& draftSegment = "",
                   int64_t endsAt = 0) {
    scheduler::Day day = scheduler::LearningDay(clock.nowMs(), 4);
    SessionDraft d;
    d.Queue = queue;
    d.Draft.SegmentID = draftSegment;
    d.Draft.Mode = draftSegment.empty() ? "" : "full";
    d.EndsAt = endsAt ? endsAt : day.End;
    d.TomorrowEndsAt = day.NextEnd;
    store::DailySession s;
    s.ID = "sess";
    s.Day = day.Label;
    s.PlannedNew = static_cast<int64_t>(queue.size());
    s.Draft = *encodeSessionDraft(d);
    s.StartedAt = clock.nowMs();
    auto made = store::CreateDailySession(ctx, *db, s);
    ASSERT_TRUE(made && *made);
  }

  FakeClock clock{kNow};
  std::mutex domain;
  settings::Config cfg;
  ServiceObject obj;
};

// An answer through Submit leaves the attempt, its mistakes, the word statistics and an FSRS
// due time in the database.
TEST_F(PracticeServiceTest, SubmitStoresTheGradedAttempt) {
  auto r = submit("ship", answer("the shp sails in to the harbour"));
  ASSERT_TRUE(r) << r.error().text();
  const json::Value& res = *r;
  const std::string attemptID = res["attemptId"].get<std::string>();

  auto attempt = store::GetAttempt(ctx, *db, attemptID);
  ASSERT_TRUE(attempt) << attempt.error().text();
  EXPECT_EQ(attempt->Input, "the shp sails in to the harbour");
  EXPECT_EQ(attempt->CreatedAt, kNow);
  EXPECT_EQ(attempt->FinalGrade, res["suggestedGrade"].get<int64_t>());
  EXPECT_EQ(attempt->SegmentTextHash, vocab::TextHash("The ship sails into the harbour."));
  EXPECT_FALSE(attempt->SessionID);
  EXPECT_DOUBLE_EQ(attempt->Accuracy, res["accuracy"].get<double>());
  EXPECT_LT(res["accuracy"].get<double>(), 1.0);

  // "into" typed as two words is one split mistake (two steps), "shp" a misspelling.
  auto mistakes = mistakesOf(attemptID);
  ASSERT_EQ(mistakes.size(), 2u);
  EXPECT_EQ(mistakes[0].Pos, 1);
  EXPECT_EQ(mistakes[0].Type, "spelling");
  EXPECT_EQ(mistakes[0].Expected, "ship");
  EXPECT_EQ(mistakes[0].Got, "shp");
  EXPECT_EQ(mistakes[1].Pos, 3);
  EXPECT_EQ(mistakes[1].Type, "split");
  EXPECT_EQ(mistakes[1].Expected, "into");
  EXPECT_EQ(mistakes[1].Got, "in to");

  int splits = 0;
  for (const auto& op : res["ops"]) splits += op["mistakeType"] == "split" ? 1 : 0;
  EXPECT_EQ(splits, 2);
  EXPECT_EQ(res["ops"][0], json::Value({{"kind", "equal"}, {"expected", "the"}, {"got", "the"}, {"expectedIdx", 0},
                                         {"gotIdx", 0}, {"mistakeType", ""}}));

  auto the = store::GetWordStat(ctx, *db, "the");
  ASSERT_TRUE(the);
  EXPECT_EQ(the->Seen, 2);
  EXPECT_EQ(the->Errors, 0);
  auto ship = store::GetWordStat(ctx, *db, "ship");
  ASSERT_TRUE(ship);
  EXPECT_EQ(ship->Errors, 1);
  EXPECT_EQ(ship->LastErrorAt, kNow);

  auto review = store::GetReviewState(ctx, *db, "ship");
  ASSERT_TRUE(review) << review.error().text();
  auto want = scheduler::Replay({{attemptID, kNow, attempt->FinalGrade}});
  ASSERT_TRUE(want);
  EXPECT_EQ(review->DueAt, want->DueAt);
  EXPECT_EQ(res["dueAt"].get<int64_t>(), want->DueAt);
  EXPECT_EQ(review->State, want->State);
}

// A word the learner has seen often is no unknown word: the kind of a mistake follows the
// statistics of the sentence's own words, as normalised for grading, among many others.
TEST_F(PracticeServiceTest, MistakeKindsFollowTheStatisticsOfTheSentencesWords) {
  put({makeSegment("eight", "src", 4, "One two three four five six eight.")});
  auto statements = [&](const std::string& seg) {
    const uint64_t before = store::sqlite::TEST_statementsRun();
    auto r = submit(seg, answer("one two three four five six"));
    EXPECT_TRUE(r) << r.error().text();
    return store::sqlite::TEST_statementsRun() - before;
  };
  const uint64_t few = statements("seven");
  std::vector<store::WordStat> known;
  for (int i = 0; i < 2500; ++i) known.push_back({"filler" + std::to_string(i), 1, 4, std::nullopt});
  // Seen often enough to be known: the written word, and the spelled-out number of "30".
  known.push_back({"harbour", 0, 5, std::nullopt});
  known.push_back({"thirty", 0, 5, std::nullopt});
  ASSERT_FALSE(store::AddWordStats(ctx, *db, known));
  clock.advance(60'000);
  EXPECT_EQ(statements("eight"), few) << "a submit reads the statistics of its own words only";

  struct Case {
    const char* name;
    const char* segment;
    json::Value in;
    const char* expected;
    const char* type;
  } cases[] = {
      {"known word", "ship", answer("the ship sails into the dock"), "harbour", "spelling"},
      {"known word in a blank", "ship", answer("[\"dock\"]", {{"mode", "cloze"}, {"clozeMask", {5}}}), "harbour",
       "spelling"},
      {"known number in a blank", "nums", answer("[\"dock\"]", {{"mode", "cloze"}, {"clozeMask", {3}}}), "thirty",
       "spelling"},
      {"word never seen", "nums", answer("twenty one dogs and thirty bird"), "cats", "unknown_word"},
  };
  for (const auto& c : cases) {
    clock.advance(60'000);
    auto r = submit(c.segment, c.in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    bool found = false;
    for (const auto& m : mistakesOf((*r)["attemptId"].get<std::string>())) {
      if (m.Expected != c.expected) continue;
      found = true;
      EXPECT_EQ(m.Type, c.type) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(PracticeServiceTest, PerfectAndExtraAnswers) {
  auto r = submit("ship", answer("The ship sails into the harbour."));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["accuracy"].get<double>(), 1.0);
  EXPECT_EQ((*r)["suggestedGrade"].get<int>(), 4);
  for (const auto& op : (*r)["ops"]) EXPECT_EQ(op["kind"], "equal");
  EXPECT_TRUE(mistakesOf((*r)["attemptId"].get<std::string>()).empty());
  EXPECT_EQ(store::GetWordStat(ctx, *db, "sails")->Seen, 1);

  clock.advance(60'000);
  auto extra = submit("ship", answer("the ship sails into the big harbour"));
  ASSERT_TRUE(extra) << extra.error().text();
  auto mistakes = mistakesOf((*extra)["attemptId"].get<std::string>());
  ASSERT_EQ(mistakes.size(), 1u);
  EXPECT_EQ(mistakes[0].Type, "extra");
  EXPECT_EQ(mistakes[0].Pos, -1);
  EXPECT_EQ(mistakes[0].Got, "big");
  auto big = store::GetWordStat(ctx, *db, "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Seen, 1);
  EXPECT_EQ(big->Errors, 1);
  EXPECT_EQ(store::GetWordStat(ctx, *db, "sails")->Seen, 2);
}

// Bad input is refused before anything is read: with the database closed, a read would fail
// with "store.io" instead.
TEST_F(PracticeServiceTest, RefusesBadInputWithoutReading) {
  ASSERT_FALSE(db->Close());
  const std::vector<std::pair<const char*, json::Value>> cases = {
      {"too long", answer(std::string(65537, 'a'))},
      {"unknown mode", answer("x", {{"mode", "dictation"}})},
      {"slow", answer("x", {{"rate", 0.49}})},
      {"fast", answer("x", {{"rate", 1.51}})},
      {"rate missing", answer("x", {{"rate", nullptr}})},
      {"rate a string", answer("x", {{"rate", "1"}})},
      {"negative duration", answer("x", {{"durationMs", -1}})},
      {"negative replays", answer("x", {{"replays", -1}})},
      {"negative hints", answer("x", {{"hintsUsed", -2}})},
      {"fractional replays", answer("x", {{"replays", 1.5}})},
      {"not an object", json::Value::array()},
  };
  for (const auto& [name, in] : cases) {
    auto r = submit("ship", in);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(codeOf(r.error()), "invalid.argument") << name;
  }
  auto missingArg = call("Submit", json::Value::array({"ship"}));
  EXPECT_EQ(codeOf(missingArg.error()), "invalid.argument");
  // The largest accepted input does read (and so meets the closed database).
  auto atLimit = submit("ship", answer(std::string(65536, 'a'), {{"rate", 1.5}}));
  EXPECT_EQ(codeOf(atLimit.error()), "store.io");
}

TEST_F(PracticeServiceTest, RefusesSegmentsThatCannotBePractised) {
  put(makeSource("busy", 1000, "importing"));
  put({makeSegment("busy-0", "busy", 0, "Still importing.")});
  // Longer than one sentence may be (a merge can store it): refused, nothing stored.
  put({makeSegment("huge", "src", 9, std::string(8200, 'a'))});
  for (const char* seg : {"nope", "busy-0", "huge"}) {
    auto r = submit(seg, answer("anything"));
    ASSERT_FALSE(r) << seg;
    EXPECT_EQ(codeOf(r.error()), "invalid.argument") << seg;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM attempt"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM word_stat"), 0);
}

TEST_F(PracticeServiceTest, ClozeCountsInTheSentence) {
  // "21" becomes "twenty one", so the fourth written word "30" is the fifth normalised one.
  auto right = submit("nums", answer("[\"thirty\"]", {{"mode", "cloze"}, {"clozeMask", {3}}}));
  ASSERT_TRUE(right) << right.error().text();
  ASSERT_EQ((*right)["ops"].size(), 1u);
  EXPECT_EQ((*right)["ops"][0]["kind"], "equal");
  EXPECT_EQ((*right)["ops"][0]["expectedIdx"], 4);
  EXPECT_EQ((*right)["ops"][0]["gotIdx"], 0);

  clock.advance(60'000);
  auto wrong = submit("nums", answer("[\"13 <b>&\"]", {{"mode", "cloze"}, {"clozeMask", {3}}}));
  ASSERT_TRUE(wrong) << wrong.error().text();
  const std::string id = (*wrong)["attemptId"].get<std::string>();
  auto mistakes = mistakesOf(id);
  ASSERT_EQ(mistakes.size(), 4u);  // three extra pieces at -1, then the blank's word
  EXPECT_EQ(mistakes[3].Pos, 4);
  EXPECT_EQ(mistakes[3].Expected, "thirty");
  EXPECT_EQ(mistakes[3].Got, "thirteen");
  // The answers are stored as a compact JSON list with HTML-safe escapes.
  EXPECT_EQ(store::GetAttempt(ctx, *db, id)->Input, "[\"13 \\u003cb\\u003e\\u0026\"]");

  const std::vector<std::pair<const char*, json::Value>> bad = {
      {"not JSON", answer("thirty", {{"mode", "cloze"}, {"clozeMask", {3}}})},
      {"not strings", answer("[30]", {{"mode", "cloze"}, {"clozeMask", {3}}})},
      {"no mask", answer("[\"thirty\"]", {{"mode", "cloze"}, {"clozeMask", json::Value::array()}})},
      {"mask out of range", answer("[\"thirty\"]", {{"mode", "cloze"}, {"clozeMask", {9}}})},
      {"answers and mask differ", answer("[\"a\",\"b\"]", {{"mode", "cloze"}, {"clozeMask", {3}}})},
  };
  for (const auto& [name, in] : bad) {
    auto r = submit("nums", in);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(codeOf(r.error()), "invalid.argument") << name;
  }
}

// With every word revealed the page checks an answer with nothing typed: it is graded, not
// refused, and every word counts as missed at its place in the sentence.
TEST_F(PracticeServiceTest, NothingTypedWithEveryWordRevealed) {
  const std::vector<std::pair<const char*, json::Value>> cases = {
      {"full", answer("", {{"hintsUsed", 6}})},
      {"cloze", answer("[\"\",\"\"]", {{"mode", "cloze"}, {"clozeMask", {1, 5}}, {"hintsUsed", 2}})},
  };
  const std::vector<std::vector<int>> places = {{0, 1, 2, 3, 4, 5}, {1, 5}};
  for (size_t c = 0; c < cases.size(); ++c) {
    const auto& [name, in] = cases[c];
    clock.advance(60'000);
    auto r = submit("ship", in);
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    EXPECT_EQ((*r)["accuracy"].get<double>(), 0.0) << name;
    std::vector<int> missed;
    for (const auto& op : (*r)["ops"]) {
      EXPECT_EQ(op["kind"], "missing") << name;
      missed.push_back(op["expectedIdx"].get<int>());
    }
    EXPECT_EQ(missed, places[c]) << name;
    auto stored = store::GetAttempt(ctx, *db, (*r)["attemptId"].get<std::string>());
    ASSERT_TRUE(stored) << name;
    EXPECT_EQ(stored->HintsUsed, in["hintsUsed"].get<int64_t>()) << name;
  }
}

TEST_F(PracticeServiceTest, SetGradeReprojects) {
  auto r = submit("ship", answer("The ship sails into the harbour."));
  ASSERT_TRUE(r);
  const std::string id = (*r)["attemptId"].get<std::string>();
  auto regraded = call("SetGrade", json::Value::array({id, 1}));
  ASSERT_TRUE(regraded) << regraded.error().text();
  EXPECT_EQ((*regraded)["dueAt"].get<int64_t>(), kNow + 60'000);  // "again": the first learning step
  EXPECT_NE((*regraded)["dueAt"], (*r)["dueAt"]);
  EXPECT_EQ(store::GetReviewState(ctx, *db, "ship")->DueAt, kNow + 60'000);
  EXPECT_EQ(store::GetAttempt(ctx, *db, id)->FinalGrade, 1);

  for (const auto& args : {json::Value::array({id, 0}), json::Value::array({id, 5}),
                           json::Value::array({"unknown", 3}), json::Value::array({id, "3"})}) {
    auto bad = call("SetGrade", args);
    ASSERT_FALSE(bad) << args.dump();
    EXPECT_EQ(codeOf(bad.error()), "invalid.argument") << args.dump();
  }
}

TEST_F(PracticeServiceTest, AnswersJoinTodaysSession) {
  makeSession({"ship", "stop"}, "ship");

  auto first = submit("ship", answer("The ship sails into the harbour."));
  ASSERT_TRUE(first) << first.error().text();
  auto a1 = store::GetAttempt(ctx, *db, (*first)["attemptId"].get<std::string>());
  EXPECT_EQ(a1->SessionID, "sess");
  auto s = store::GetDailySession(ctx, *db, "sess");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Completed, 1);
  EXPECT_FALSE(s->FinishedAt);
  auto d = decodeSessionDraft(s->Draft);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Draft, AnswerDraft{});  // the unfinished answer of that sentence is gone
  EXPECT_EQ(d->Queue, (std::vector<std::string>{"ship", "stop"}));

  // A sentence outside the queue is practised outside the session.
  clock.advance(60'000);
  auto outside = submit("seven", answer("one two three"));
  ASSERT_TRUE(outside);
  EXPECT_FALSE(store::GetAttempt(ctx, *db, (*outside)["attemptId"].get<std::string>())->SessionID);

  // The last pending sentence finishes the session at the answer's time.
  clock.advance(60'000);
  auto last = submit("stop", answer("don't stop now"));
  ASSERT_TRUE(last) << last.error().text();
  s = store::GetDailySession(ctx, *db, "sess");
  EXPECT_EQ(s->Completed, 2);
  EXPECT_EQ(s->FinishedAt, kNow + 120'000);
}

// A session changed between the read and the commit (a draft saved meanwhile) is read again and
// the answer still joins it, keeping the other writer's change.
TEST_F(PracticeServiceTest, SessionChangedMeanwhileIsReadAgain) {
  makeSession({"ship", "stop"});
  int changes = 0;
  store::TEST_SetPracticeWriteHook([&](const std::string&, int pass) {
    if (pass != 0 || changes++ > 0) return;
    auto s = store::GetDailySession(ctx, *db, "sess");
    SessionDraft d = *decodeSessionDraft(s->Draft);
    d.Draft.SegmentID = "stop";
    d.Draft.Mode = "cloze";
    ASSERT_FALSE(store::UpdateSessionProgress(ctx, *db, "sess", s->Draft, *encodeSessionDraft(d), std::nullopt, ""));
  });
  auto r = submit("ship", answer("the ship"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(changes, 2);  // the first round met the change, the second went through
  EXPECT_EQ(store::GetAttempt(ctx, *db, (*r)["attemptId"].get<std::string>())->SessionID, "sess");
  auto d = decodeSessionDraft(store::GetDailySession(ctx, *db, "sess")->Draft);
  EXPECT_EQ(d->Draft.SegmentID, "stop");
  EXPECT_EQ(scalar("SELECT count(*) FROM attempt"), 1);
}

// A history that changes under every pass of a regrade gives up with "store.io".
TEST_F(PracticeServiceTest, RegradeOfAHistoryThatKeepsChanging) {
  auto r = submit("ship", answer("the ship"));
  ASSERT_TRUE(r);
  int added = 0;
  store::TEST_SetPracticeWriteHook([&](const std::string& segment, int) {
    put(store::testing::makeAttempt("other" + std::to_string(added++), segment, kNow + 1000 * added));
  });
  auto g = call("SetGrade", json::Value::array({(*r)["attemptId"], 2}));
  ASSERT_FALSE(g);
  EXPECT_EQ(codeOf(g.error()), "store.io");
  EXPECT_EQ(added, 8);
}

// The answer says where the attempt counts, as stored: in the session or outside any, and on
// which learning day (the page's own clock and zone cannot tell).
TEST_F(PracticeServiceTest, AnswerAfterTheSessionEnded) {
  // The session's day ended a minute ago (as stored in its draft): the answer is kept outside
  // it and the session is finished at its day's end.
  makeSession({"ship"}, "", kNow - 60'000);
  auto r = submit("ship", answer("the ship"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(store::GetAttempt(ctx, *db, (*r)["attemptId"].get<std::string>())->SessionID);
  EXPECT_EQ((*r)["sessionId"], json::Value(nullptr));
  EXPECT_EQ((*r)["day"], json::Value(scheduler::LearningDay(kNow, 4).Label));
  auto s = store::GetDailySession(ctx, *db, "sess");
  EXPECT_EQ(s->FinishedAt, kNow - 60'000);
  EXPECT_EQ(s->Completed, 0);
}

TEST_F(PracticeServiceTest, TheAnswerSaysWhetherTheAttemptJoinedTheSession) {
  makeSession({"ship"});
  const json::Value today(scheduler::LearningDay(kNow, 4).Label);
  struct Case {
    const char* segment;
    const char* typed;
    json::Value sessionId;
  };
  const Case cases[] = {{"stop", "don't stop", nullptr}, {"ship", "the ship", "sess"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    auto r = submit(c.segment, answer(c.typed));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["sessionId"], c.sessionId);
    EXPECT_EQ((*r)["day"], today);
    auto stored = store::GetAttempt(ctx, *db, (*r)["attemptId"].get<std::string>())->SessionID;
    EXPECT_EQ(stored ? json::Value(*stored) : json::Value(nullptr), c.sessionId);
  }
}

TEST_F(PracticeServiceTest, ClozeLayout) {
  auto call2 = [&](const std::string& seg, json::Value ratio) { return call("Cloze", json::Value::array({seg, ratio})); };
  for (const json::Value& ratio : {json::Value(1.2), json::Value(-0.1), json::Value("0.5")}) {
    auto r = call2("ship", ratio);
    ASSERT_FALSE(r) << ratio.dump();
    EXPECT_EQ(codeOf(r.error()), "invalid.argument");
  }
  EXPECT_EQ(codeOf(call2("nope", 0.5).error()), "invalid.argument");

  auto none = call2("ship", 0);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE((*none)["mask"].empty());
  std::string rebuilt;
  for (const auto& w : (*none)["words"]) rebuilt += w["before"].get<std::string>() + w["text"].get<std::string>();
  EXPECT_EQ(rebuilt + (*none)["tail"].get<std::string>(), "The ship sails into the harbour.");

  put({makeSegment("ten", "src", 10, "one two three four five six seven eight nine ten")});
  auto three = call2("ten", 0.3);
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)["mask"], json::Value({0, 1, 2}));

  // "½" is one written word of three tokens: none of them can be blanked, so the choice widens
  // until as many blankable words as were asked for are found.
  put({makeSegment("half", "src", 11, "½ cup of tea")});
  auto widened = call2("half", 0.3);
  ASSERT_TRUE(widened) << widened.error().text();
  EXPECT_EQ((*widened)["words"].size(), 6u);
  EXPECT_EQ((*widened)["mask"], json::Value({3, 4}));
}

TEST_F(PracticeServiceTest, Hints) {
  struct Case {
    const char* segment;
    int level;
    std::string want;
  };
  for (const Case& c : {Case{"seven", 1, "7"}, Case{"stop", 2, "D s n"}, Case{"stop", 3, "Don't stop now"}}) {
    auto r = call("Hint", json::Value::array({c.segment, c.level}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, json::Value(c.want)) << c.segment << " " << c.level;
  }
  for (const auto& args : {json::Value::array({"stop", 0}), json::Value::array({"stop", 4}),
                           json::Value::array({"stop", 4294967297LL}), json::Value::array({"nope", 1})}) {
    auto r = call("Hint", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(codeOf(r.error()), "invalid.argument") << args.dump();
  }
}

// The page's road: "Practice.Submit" through the bridge stores the attempt and schedules the
// segment; a refused call reaches the page as the coded error's text.
TEST_F(PracticeServiceTest, SubmitThroughTheBridge) {
  platform::Bridge bridge;
  for (const auto& m : obj.methods) {
    bridge.bind(obj.name + "." + m.name, [fn = m.fn](const platform::CallContext&, const json::Value& args) {
      return fn(Context::background(), args);
    });
  }
  auto out = bridge.callNow("Practice.Submit", json::Value::array({"ship", answer("the ship sails")}), {});
  ASSERT_TRUE(out.ok) << out.error;
  auto res = json::read(out.resultJson);
  ASSERT_TRUE(res);
  auto review = store::GetReviewState(ctx, *db, "ship");
  ASSERT_TRUE(review);
  EXPECT_EQ((*res)["dueAt"].get<int64_t>(), review->DueAt);
  EXPECT_GT(review->DueAt, kNow);
  EXPECT_TRUE(store::GetAttempt(ctx, *db, (*res)["attemptId"].get<std::string>()));

  auto refused = bridge.callNow("Practice.SetGrade", json::Value::array({"nope", 3}), {});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.rfind("invalid.argument: ", 0), 0u) << refused.error;
}

}  // namespace
}  // namespace dovira::service
