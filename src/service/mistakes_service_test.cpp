/*
 * Tests the bound "Mistakes" object by calling its methods by name, without a bridge. The
 * fixture's injected queries return whatever the test has put in its fields and record how they
 * were called, while word statistics come from a real database in the base fixture. Tests
 * therefore fill the fields first, call, and then check both the JSON and, where it matters, what
 * reached the query. They cover near-sound marking, ordering, limits, error codes and empty
 * results.
 */
#include "service/mistakes_service.h"

#include <gtest/gtest.h>

#include "apperr/apperr.h"
#include "store/errors.h"
#include "store/records_testutil.h"

namespace dovira::service {
namespace {

// An error without a code yields a marker holding its text, so a failed comparison shows the real
// cause.
std::string codeOf(const Error& e) {
  const auto* c = as<apperr::Error>(e);
  return c ? c->Code : "<not coded: " + e.text() + ">";
}

// Fills the remaining members with fixed values, so that the exact JSON of a row can be written
// out in a test. Type "extra" gets position -1, all others 2.
MistakeRecord record(const std::string& id, const std::string& type, const std::string& expected,
                     const std::string& got) {
  MistakeRecord m;
  m.ID = id;
  m.AttemptID = "att-" + id;
  m.SegmentID = "seg";
  m.Type = type;
  m.Expected = expected;
  m.Got = got;
  m.Text = "The sentence.";
  m.SourceTitle = "Talk";
  m.SourceID = "src";
  m.Pos = type == "extra" ? -1 : 2;
  m.At = 1000;
  return m;
}

// The store's aggregate queries stand in as fixed answers here; the word statistics come from a
// real database.
class MistakesServiceTest : public store::testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    MistakeQueries q;
    // The lambdas capture `this` and read the fields at call time, so a test can change `details`,
    // `counts`, `pairs` or `failing` after SetUp. The filter is only recorded, never applied:
    // `details` comes back whole.
    q.Details = [this](const Context&, const std::string& type, const std::string& word)
        -> Result<std::vector<MistakeRecord>> {
      filters.emplace_back(type, word);
      if (failing) return store::ErrDatabaseClosed;
      return details;
    };
    q.TypeCounts = [this](const Context&) -> Result<std::vector<store::SessionMistakeCount>> { return counts; };
    q.SoundPairs = [this](const Context&) -> Result<std::vector<SoundPairRecord>> {
      ++pairReads;
      return pairs;
    };
    obj = NewMistakesService({*db, q});
  }

  Result<json::Value> call(const std::string& method, const json::Value& args) {
    for (const auto& m : obj.methods) {
      if (m.name == method) return m.fn(ctx, args);
    }
    ADD_FAILURE() << "no method " << method;
    // ADD_FAILURE does not leave the function, and the fatal ASSERT macros cannot be used where a
    // value is returned, so an error is handed back.
    return Error(newError("no method"));
  }

  std::vector<MistakeRecord> details;
  std::vector<store::SessionMistakeCount> counts;
  std::vector<SoundPairRecord> pairs;
  // The (type, word) pairs that reached the Details query, in call order.
  std::vector<std::pair<std::string, std::string>> filters;
  bool failing = false;
  // Counts SoundPairs reads, so a test can prove that a call was answered without one.
  int pairReads = 0;
  ServiceObject obj;
};

TEST_F(MistakesServiceTest, ListMarksNearSounds) {
  // Rows 2 and 5 hold the same words and differ only in type, so "split" alone must turn the mark
  // off. Row 1 has a sound type, but its words sound identical, which is not a near-sound
  // confusion.
  details = {record("1", "homophone", "their", "there"), record("2", "spelling", "ship", "sheep"),
             record("3", "missing", "ship", ""), record("4", "extra", "", "sheep"),
             record("5", "split", "ship", "sheep")};
  // "Type" is capitalised on purpose: member names are matched without regard to case.
  auto r = call("List", json::Value::array({{{"Type", "spelling"}, {"word", "ship"}}}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0], std::make_pair(std::string("spelling"), std::string("ship")));
  ASSERT_EQ(r->size(), 5u);
  std::vector<bool> near;
  for (const auto& item : *r) near.push_back(item["nearSound"].get<bool>());
  EXPECT_EQ(near, (std::vector<bool>{false, true, false, false, false}));
  // Compared as text, not as JSON values, so a change in the order of the members fails too.
  EXPECT_EQ(json::write((*r)[1]).valueOr(""),
            "{\"nearSound\":true,\"fixed\":false,\"text\":\"The sentence.\",\"sourceTitle\":\"Talk\",\"at\":1000,"
            "\"id\":\"2\",\"attemptId\":\"att-2\",\"segmentId\":\"seg\",\"sourceId\":\"src\",\"pos\":2,\"expected\":\"ship\",\"got\":\"sheep\","
            "\"type\":\"spelling\"}");

  // A null filter must reach the query as two empty strings.
  EXPECT_TRUE(call("List", json::Value::array({nullptr})));
  EXPECT_EQ(filters.back(), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(codeOf(call("List", json::Value::array({{{"type", 3}}})).error()), "invalid.argument");
  // From here the query fails with the store's closed-database error, which must come out as the
  // public code "store.io".
  failing = true;
  EXPECT_EQ(codeOf(call("List", json::Value::array({json::Value::object()})).error()), "store.io");
}

TEST_F(MistakesServiceTest, TopWordsSkipsWordsNeverWrong) {
  ASSERT_FALSE(store::AddWordStats(ctx, *db,
                                   {{"often", 0, 40, std::nullopt},
                                    {"ship", 3, 5, 7000},
                                    {"sheep", 3, 4, 9000},
                                    {"their", 1, 2, 100},
                                    {"oddcase", 1, 1, std::nullopt}}));
  auto all = call("TopWords", json::Value::array({10}));
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> words;
  for (const auto& w : *all) words.push_back(w["word"].get<std::string>());
  // "often" has no errors and is left out. Words with equal counts come in alphabetical order
  // here: "sheep" before "ship" at 3, "oddcase" before "their" at 1.
  EXPECT_EQ(words, (std::vector<std::string>{"sheep", "ship", "oddcase", "their"}));
  EXPECT_EQ((*all)[0], json::Value({{"word", "sheep"}, {"errors", 3}, {"seen", 4}, {"lastErrorAt", 9000}}));
  // "oddcase" was stored with no time for its last error; the page gets 0, not null.
  EXPECT_EQ((*all)[2]["lastErrorAt"], 0);

  auto two = call("TopWords", json::Value::array({2}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  // The nearest values outside the accepted range of 0 to 10000.
  for (int64_t bad : {10001, -1}) {
    EXPECT_EQ(codeOf(call("TopWords", json::Value::array({bad})).error()), "invalid.argument") << bad;
  }
  ASSERT_FALSE(db->Close());  // a limit of 0 reads nothing
  auto none = call("TopWords", json::Value::array({0}));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, json::Value::array());
}

TEST_F(MistakesServiceTest, SoundPairsKeepsNearSoundsInOrder) {
  // Given out of order on purpose. After the two drops, "ship/chip" leads with 5, and the three
  // pairs with a count of 2 fall back to the expected word: bed, sheep, ship. The `lastAt` times
  // play no part.
  pairs = {{"their", "there", 9, 10}, {"ship", "sheep", 2, 20}, {"bed", "bad", 2, 30},
           {"ship", "chip", 5, 40},   {"sheep", "ship", 2, 50}, {"cat", "elephant", 7, 60}};
  auto r = call("SoundPairs", json::Value::array({200}));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> got;
  for (const auto& p : *r) got.push_back(p["expected"].get<std::string>() + "/" + p["got"].get<std::string>());
  // "their"/"there" sound the same and "cat"/"elephant" not alike: both dropped.
  EXPECT_EQ(got, (std::vector<std::string>{"ship/chip", "bed/bad", "sheep/ship", "ship/sheep"}));
  EXPECT_EQ((*r)[1], json::Value({{"expected", "bed"}, {"got", "bad"}, {"count", 2}, {"lastAt", 30}}));

  auto cut = call("SoundPairs", json::Value::array({2}));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2u);

  // Refused limits and a limit of 0 must not run the query, so the read counter has to stay where
  // it was.
  const int reads = pairReads;
  EXPECT_EQ(codeOf(call("SoundPairs", json::Value::array({201})).error()), "invalid.argument");
  EXPECT_EQ(codeOf(call("SoundPairs", json::Value::array({-1})).error()), "invalid.argument");
  EXPECT_EQ(*call("SoundPairs", json::Value::array({0})), json::Value::array());
  EXPECT_EQ(pairReads, reads);
}

TEST_F(MistakesServiceTest, NothingRecordedGivesEmptyLists) {
  for (const auto& [method, args] : std::vector<std::pair<std::string, json::Value>>{
           {"List", json::Value::array({json::Value::object()})},
           {"ByType", json::Value::array()},
           {"TopWords", json::Value::array({100})},
           {"SoundPairs", json::Value::array({100})}}) {
    auto r = call(method, args);
    ASSERT_TRUE(r) << method << ": " << r.error().text();
    // No data must give an empty array, not null or an error, for each of the four methods.
    EXPECT_EQ(*r, json::Value::array()) << method;
  }
  // "missing" with 2 stays ahead of "spelling" with 5: `byType` keeps the store's order and does
  // not sort by count.
  counts = {{"missing", 2}, {"spelling", 5}};
  EXPECT_EQ(*call("ByType", json::Value::array()),
            json::Value({{{"type", "missing"}, {"count", 2}}, {{"type", "spelling"}, {"count", 5}}}));
}

}  // namespace
}  // namespace dovira::service
