/*
 * Exercises the Vocabulary object through its method table, the way a binding would, against a
 * test database. A fake clock and a counting identifier source make ids and timestamps exact, so
 * expected values can be worked out by hand. The fixture stores two sentences and leaves word
 * meanings unset; the cases then compare JSON replies or public error codes. Within a test the
 * calls build on each other, since they share the database, clock and counter.
 */
#include "service/vocabulary_service.h"

#include <gtest/gtest.h>

#include <string>

#include "apperr/apperr.h"
#include "store/errors.h"
#include "store/records_testutil.h"
#include "vocab/errors.h"
#include "vocab/identity.h"

namespace dovira::service {
namespace {

using store::testing::makeSegment;
using store::testing::makeSource;

// An error without a code becomes a marked string holding its text, so a failed comparison shows
// what actually came back.
std::string codeOf(const Error& e) {
  const auto* c = as<apperr::Error>(e);
  return c ? c->Code : "<not coded: " + e.text() + ">";
}

class VocabularyServiceTest : public store::testing::RecordsTest {
 protected:
  void SetUp() override {
    // The base goes first, because the lines after it already use its database.
    RecordsTest::SetUp();
    put(makeSource("src"));
    put({makeSegment("seg", "src", 0, "I can't go home now."), makeSegment("other", "src", 1, "Another line here.")});
    // The lambda and the references to `domain` and `clock` point into the fixture. The counter is
    // raised before use, so the first identifier is "id1".
    obj = NewVocabularyService({*db, domain, clock, [this]() -> Result<std::string> {
                                  return "id" + std::to_string(++ids);
                                }, std::nullopt});
  }
  Result<json::Value> call(const std::string& method, json::Value args) {
    for (const auto& m : obj.methods) {
      if (m.name == method) return m.fn(ctx, args);
    }
    // An unknown name marks the test failed but still returns an error, so the caller has a result
    // to look at.
    ADD_FAILURE() << "no method " << method;
    return Error(newError("no method"));
  }
  // The hash comes from the text passed in, not from the stored sentence, so a test can act as a
  // page that still shows older wording. The token range is half-open: 1 to 2 selects one token.
  json::Value addInput(const std::string& segment, const std::string& text, int64_t start, int64_t end) {
    return {{"segmentId", segment},    {"segmentTextHash", vocab::TextHash(text)},
            {"segmentTextHashVersion", 1}, {"tokenizationVersion", 1},
            {"lookupNormalizationVersion", 1}, {"tokenStart", start},
            {"tokenEnd", end}};
  }

  FakeClock clock{1'700'000'000'000};
  std::mutex domain;
  int ids = 0;
  // Declared last and therefore destroyed first, while the clock, mutex and counter it refers to
  // still exist.
  ServiceObject obj;
};

TEST_F(VocabularyServiceTest, MethodTableOrder) {
  std::vector<std::string> names;
  for (const auto& m : obj.methods) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Add", "CancelExplain", "ClearOccurrence", "Context", "Explain",
                                             "ExplainStatus", "Get", "List", "Remove", "ReviewCandidates",
                                             "Sentences", "Update"}));
}

TEST_F(VocabularyServiceTest, AddListUpdateAndRemove) {
  auto empty = call("List", json::Value::array({json::Value::object()}));
  ASSERT_TRUE(empty);
  // The exact text pins an empty array and an empty cursor, not null, for a list without items.
  EXPECT_EQ(json::write(*empty).value(), R"({"items":[],"nextCursor":""})");

  auto in = addInput("seg", "I can't go home now.", 1, 2);
  in["note"] = "a contraction";
  auto item = call("Add", json::Value::array({in}));
  ASSERT_TRUE(item) << item.error().text();
  // This Add drew "id1" for the item and "id2" for the occurrence.
  EXPECT_EQ((*item)["id"], "id1");
  EXPECT_EQ((*item)["surface"], "can't");
  EXPECT_EQ((*item)["lookupKey"], "can't");
  EXPECT_EQ((*item)["note"], "a contraction");
  EXPECT_EQ((*item)["createdAt"], 1'700'000'000'000);
  EXPECT_TRUE((*item)["archivedAt"].is_null());

  // The same word from another sentence adds an occurrence to the same item.
  clock.advance(10);
  auto again = call("Add", json::Value::array({addInput("seg", "I can't go home now.", 1, 2)}));
  ASSERT_TRUE(again);
  // The call used up "id3" and "id4", yet the item found by its word keeps "id1".
  EXPECT_EQ((*again)["id"], "id1");
  // Draws "id5" and "id6", which makes "Another" the item "id5" used further down.
  ASSERT_TRUE(call("Add", json::Value::array({addInput("other", "Another line here.", 0, 1)})));
  ASSERT_TRUE(call("Add", json::Value::array({addInput("other", "Another line here.", 1, 2)})));

  // Three items exist by now: "can't", "Another" and "line". A limit of 2 gives a page of two with
  // a cursor, then a page of one without.
  auto page = call("List", json::Value::array({{{"limit", 2}}}));
  ASSERT_TRUE(page);
  ASSERT_EQ((*page)["items"].size(), 2u);
  std::string cursor = (*page)["nextCursor"];
  ASSERT_FALSE(cursor.empty());
  auto rest = call("List", json::Value::array({{{"limit", 2}, {"cursor", cursor}}}));
  ASSERT_TRUE(rest);
  ASSERT_EQ((*rest)["items"].size(), 1u);
  EXPECT_EQ((*rest)["nextCursor"], "");
  // The list limit is judged below the service and reported as "vocab.limit", while Context
  // refuses its own 201 as "vocab.invalid".
  EXPECT_EQ(codeOf(call("List", json::Value::array({{{"limit", 201}}})).error()), "vocab.limit");
  EXPECT_EQ(codeOf(call("List", json::Value::array({{{"limit", 1}, {"cursor", "garbage"}}})).error()), "vocab.cursor");

  clock.advance(100);
  ASSERT_TRUE(call("Update", json::Value::array({{{"id", "id1"}, {"note", "new"}, {"archived", true}}})));
  auto got = call("Get", json::Value::array({"id1"}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["note"], "new");
  // The start time plus the advances of 10 and 100 gives the ending 110.
  EXPECT_EQ((*got)["archivedAt"], 1'700'000'000'110);
  // Neither member: only checks that the item exists.
  EXPECT_TRUE(call("Update", json::Value::array({{{"id", "id1"}}})));
  EXPECT_EQ(codeOf(call("Update", json::Value::array({{{"id", "nope"}}})).error()), "vocab.not_found");

  auto sentences = call("Sentences", json::Value::array({"id1", json::Value::object()}));
  ASSERT_TRUE(sentences) << sentences.error().text();
  // Both Adds of "can't" named the same tokens of the same sentence, so one occurrence is
  // expected, not two.
  ASSERT_EQ((*sentences)["items"].size(), 1u);
  std::string occ = (*sentences)["items"][0]["id"];
  EXPECT_EQ((*sentences)["items"][0]["sentenceSnapshot"], "I can't go home now.");
  EXPECT_EQ(codeOf(call("Sentences", json::Value::array({"id1", {{"filter", "odd"}}})).error()), "vocab.invalid");
  auto review = call("ReviewCandidates", json::Value::array({"id1", json::Value::object()}));
  ASSERT_TRUE(review);
  ASSERT_EQ((*review)["items"].size(), 1u);
  // Nothing has been practised in this fixture, so the sentence has no due time.
  EXPECT_TRUE((*review)["items"][0]["dueAt"].is_null());

  // An occurrence of another item is not this item's.
  EXPECT_EQ(codeOf(call("ClearOccurrence", json::Value::array({"id5", occ})).error()), "vocab.not_found");
  EXPECT_TRUE(call("ClearOccurrence", json::Value::array({"id1", occ})));
  EXPECT_EQ(codeOf(call("Remove", json::Value::array({"unknown"})).error()), "vocab.not_found");
  // The item outlives its last occurrence: clearing that left something for Remove to find.
  EXPECT_TRUE(call("Remove", json::Value::array({"id1"})));
  EXPECT_EQ(codeOf(call("Get", json::Value::array({"id1"})).error()), "vocab.not_found");
}

TEST_F(VocabularyServiceTest, AddRefusals) {
  std::string upper = vocab::TextHash("I can't go home now.");
  // The cast matters because `toupper` is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto withHash = addInput("seg", "I can't go home now.", 1, 2);
  withHash["segmentTextHash"] = upper;
  // The same digest in upper case is refused as malformed, before any question of whether the
  // sentence has changed.
  EXPECT_EQ(codeOf(call("Add", json::Value::array({withHash})).error()), "vocab.hash");

  auto v2 = addInput("seg", "I can't go home now.", 1, 2);
  v2["tokenizationVersion"] = 2;
  EXPECT_EQ(codeOf(call("Add", json::Value::array({v2})).error()), "vocab.version");
  // An end before the start is a range error, although both positions exist in the sentence.
  EXPECT_EQ(codeOf(call("Add", json::Value::array({addInput("seg", "I can't go home now.", 2, 1)})).error()),
            "vocab.range");
  auto typed = addInput("seg", "I can't go home now.", 1, 2);
  // A numeric string is not converted; decoding stops it before the store is reached.
  typed["tokenStart"] = "1";
  EXPECT_EQ(codeOf(call("Add", json::Value::array({typed})).error()), "vocab.invalid");

  // The sentence is edited after the page read it.
  put({makeSegment("seg", "src", 0, "I cannot go home now.")});
  // The hash is well formed but belongs to the earlier wording, which separates "vocab.stale" from
  // "vocab.hash".
  EXPECT_EQ(codeOf(call("Add", json::Value::array({addInput("seg", "I can't go home now.", 1, 2)})).error()),
            "vocab.stale");
  // None of the refusals above may leave a row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vocab_item"), 0);
}

// Covers each sentinel once, one of them wrapped, then two errors outside the table that fall
// through to the general mapping.
TEST_F(VocabularyServiceTest, VocabErrorTable) {
  struct Case {
    Error err;
    std::string code;
  } cases[] = {
      {vocab::ErrInvalidArgument, "vocab.invalid"},
      {vocab::ErrInvalidTextHash, "vocab.hash"},
      {vocab::ErrUnsupportedVersion, "vocab.version"},
      {wrap(vocab::ErrSentenceChanged, "save"), "vocab.stale"},
      {vocab::ErrInvalidTokenRange, "vocab.range"},
      {vocab::ErrLimit, "vocab.limit"},
      {vocab::ErrInvalidCursor, "vocab.cursor"},
      {store::ErrNotFound, "vocab.not_found"},
      {store::ErrDatabaseClosed, "store.io"},
      {newError("vocab: invalid argument"), "internal"},  // same words, not the sentinel
  };
  for (const auto& c : cases) EXPECT_EQ(codeOf(vocabError(c.err)), c.code) << c.err.text();
  // No error must stay no error, since callers use the result as a condition.
  EXPECT_FALSE(vocabError({}));
  EXPECT_EQ(vocabError(vocab::ErrLimit).text(),
            "vocab.limit: This selection or page exceeds the vocabulary size limit.");
}

TEST_F(VocabularyServiceTest, ContextWindows) {
  std::string text;
  // Builds "t0 t1 ... t249", so each token's text names its own index.
  for (int i = 0; i < 250; ++i) text += (i ? " t" : "t") + std::to_string(i);
  put({makeSegment("long", "src", 2, text)});

  // Without a limit the sentence comes back whole but untokenized.
  auto bare = call("Context", json::Value::array({"long", json::Value::object()}));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["text"], text);
  EXPECT_EQ((*bare)["segmentTextHash"], vocab::TextHash(text));
  EXPECT_EQ((*bare)["segmentTextHashVersion"], 1);
  EXPECT_EQ((*bare)["lookupNormalizationVersion"], 1);
  EXPECT_EQ((*bare)["tokens"], json::Value::array());
  EXPECT_TRUE((*bare)["tokenCount"].is_null());
  EXPECT_TRUE((*bare)["nextToken"].is_null());

  // The cases sit on the edges of a 250-token sentence. Start 250 is an empty success and 251 a
  // range error; limit 200 passes and 201 does not; start 245 with limit 10 would end at 255 and
  // is cut to 250, leaving 5 tokens.
  struct Case {
    json::Value opts;
    std::string code;  // empty: success
    size_t tokens = 0;
    json::Value next = nullptr;
  } cases[] = {
      {{{"tokenLimit", 200}}, "", 200, 200},
      {{{"tokenLimit", 200}, {"tokenStart", 200}}, "", 50, nullptr},
      {{{"tokenLimit", 200}, {"tokenStart", 250}}, "", 0, nullptr},
      {{{"tokenLimit", 200}, {"tokenStart", 251}}, "vocab.range"},
      {{{"tokenLimit", 201}}, "vocab.invalid"},
      {{{"tokenStart", 5}}, "vocab.invalid"},
      {{{"tokenLimit", 5}, {"tokenStart", -1}}, "vocab.invalid"},
      {{{"tokenLimit", -1}}, "vocab.invalid"},
      {{{"tokenLimit", 10}, {"tokenStart", 245}}, "", 5, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("Context", json::Value::array({"long", c.opts}));
    if (!c.code.empty()) {
      EXPECT_EQ(codeOf(r.error()), c.code) << c.opts.dump();
      continue;
    }
    ASSERT_TRUE(r) << c.opts.dump();
    EXPECT_EQ((*r)["tokens"].size(), c.tokens) << c.opts.dump();
    // The count describes the whole sentence, whatever window was asked for.
    EXPECT_EQ((*r)["tokenCount"], 250) << c.opts.dump();
    EXPECT_EQ((*r)["nextToken"], c.next) << c.opts.dump();
  }
  auto first = call("Context", json::Value::array({"long", {{"tokenLimit", 200}, {"tokenStart", 200}}}));
  // Indexes count from the start of the sentence, not of the window, and a token on its own forms
  // a group one wide.
  EXPECT_EQ((*first)["tokens"][0], (json::Value{{"index", 200}, {"text", "t200"}, {"groupStart", 200}, {"groupEnd", 201}}));

  // A group of tokens sharing one span: the later members have no text.
  put({makeSegment("half", "src", 3, "The \u00bd cup")});
  auto half = call("Context", json::Value::array({"half", {{"tokenLimit", 10}}}));
  ASSERT_TRUE(half);
  // "The" is token 0, and the fraction takes positions 1 to 3 as one group ending before 4. Index
  // 2 lies inside it, so its text is empty while its group still gives the full range to select.
  EXPECT_EQ((*half)["tokens"][2], (json::Value{{"index", 2}, {"text", ""}, {"groupStart", 1}, {"groupEnd", 4}}));
  EXPECT_EQ(codeOf(call("Context", json::Value::array({"missing", json::Value::object()})).error()), "vocab.not_found");
}

TEST_F(VocabularyServiceTest, WordMeaningsWithoutARuntime) {
  // The empty object is no valid request, but the missing word-meaning setup is reported first.
  EXPECT_EQ(codeOf(call("Explain", json::Value::array({json::Value::object()})).error()),
            "word_meaning.not_implemented");
  EXPECT_EQ(codeOf(call("ExplainStatus", json::Value::array({"r1"})).error()), "word_meaning.not_implemented");
  EXPECT_EQ(codeOf(call("CancelExplain", json::Value::array({"r1"})).error()), "word_meaning.not_implemented");
}

}  // namespace
}  // namespace dovira::service
