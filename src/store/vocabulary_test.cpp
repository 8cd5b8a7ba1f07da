/*
 * Tests saving, updating and removing vocabulary against a real store. The fixture puts three
 * sentences in place, and input() builds a request that is valid for the sentence as it stands at
 * that moment. Tests then alter the request or the sentence and pass it to AddVocabulary, reading
 * the rows back to see what was written. The order matters where a sentence is edited: a request
 * built before the edit carries the old text hash and must be refused.
 */
#include "store/vocabulary.h"

#include <gtest/gtest.h>

#include "store/records_testutil.h"
#include "vocab/identity.h"

namespace dovira::store {
namespace {

using testing::makeAttempt;
using testing::makeSegment;
using testing::makeSource;
using vocab::TextHash;

// Holds the sentences that the token numbers in the tests refer to. Changing a text shifts those
// numbers and the hashes computed from it.
class VocabularyTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    put(makeSource("s1"));
    put({makeSegment("g1", "s1", 0, "Run home, then look up!"), makeSegment("g2", "s1", 1, "They run and rerun."),
         makeSegment("g3", "s1", 2, "The \xC2\xBD cup")});
  }
  void TearDown() override {
    // The hook is not part of the fixture object, so one left in place would run in the saves of
    // later tests, with references to locals that are gone.
    TEST_SetVocabularySaveHook({});
    RecordsTest::TearDown();
  }

  // Selects the words from `start` up to but not including `end`. The hash comes from the stored
  // text, so a request goes out of date as soon as the segment is edited.
  vocab::AddInput input(const std::string& seg, int64_t start, int64_t end, const std::string& note = "") {
    auto g = GetSegment(ctx, *db, seg);
    EXPECT_TRUE(g.ok());
    vocab::AddInput in;
    in.SegmentID = seg;
    in.SegmentTextHash = g.ok() ? TextHash(g->Text) : "";
    in.SegmentTextHashVersion = in.TokenizationVersion = in.LookupNormalizationVersion = 1;
    in.TokenStart = start;
    in.TokenEnd = end;
    in.Note = note;
    return in;
  }
  // After a failure the test goes on with an empty item, so its later checks report as well.
  vocab::Item add(const vocab::AddInput& in, const std::string& item, const std::string& occ, int64_t now = 100) {
    auto got = AddVocabulary(ctx, *db, in, item, occ, now);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : vocab::Item{};
  }
  // The condition is pasted into the SQL as it is; the default "1" is true for each row and counts
  // them all.
  int64_t occurrences(const std::string& where = "1") { return scalar("SELECT count(*) FROM vocab_occurrence WHERE " + where); }
};

TEST_F(VocabularyTest, SavingTwiceKeepsOneItemAndOneOccurrence) {
  vocab::Item first = add(input("g1", 0, 1, "first note"), "i1", "o1");
  EXPECT_EQ(first, (vocab::Item{"i1", "en", "Run", "run", 1, "first note", 100, 100, {}}));
  // Different ids, another note and a later time change nothing: the stored item comes back with
  // its first note and with 100 as its update time.
  vocab::Item again = add(input("g1", 0, 1, "other note"), "i2", "o2", 200);
  EXPECT_EQ(again, first);
  EXPECT_EQ(occurrences(), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM vocab_item"), 1);
}

TEST_F(VocabularyTest, OneItemPerKeyAndLanguageAndOccurrenceSnapshots) {
  add(input("g1", 0, 1), "i1", "o1");
  // "run" in another sentence joins the item that "Run" made.
  vocab::Item joined = add(input("g2", 1, 2), "i2", "o2");
  EXPECT_EQ(joined.ID, "i1");
  EXPECT_EQ(joined.Surface, "Run");
  EXPECT_EQ(occurrences("vocab_id='i1'"), 2);
  // The same word from a German source is another item.
  Source de = makeSource("s2");
  de.Language = "de";
  put(de);
  put({makeSegment("d1", "s2", 0, "run")});
  // Getting "i3" back shows that a new row was made, since a match would have returned "i1".
  EXPECT_EQ(add(input("d1", 0, 1), "i3", "o3").ID, "i3");

  // Reads the row through the store's own column list and decoder, so the two are tested together.
  auto occ = queryOne(ctx, *db, detail::decodeOccurrence,
                      std::string("SELECT ") + detail::kOccurrenceColumns + " FROM vocab_occurrence WHERE id='o2'");
  ASSERT_TRUE(occ.ok()) << occ.error().text();
  // The occurrence keeps the word as this sentence spells it, "run", while its item shows "Run".
  // Sentence and source title are copied at the time of saving.
  EXPECT_EQ(*occ, (vocab::Occurrence{"o2", "i1", "g2", "s1", TextHash("They run and rerun."), 1, 1, "run", 1, 2,
                                     "They run and rerun.", "Title of s1", 100, false}));
}

TEST_F(VocabularyTest, SurfaceSpansTheTextBetweenSelectedWords) {
  // Tokens of "Run home, then look up!": Run home then look up.
  vocab::Item it = add(input("g1", 1, 3), "i1", "o1");
  EXPECT_EQ(it.Surface, "home, then");
  EXPECT_EQ(it.LookupKey, "home, then");
  // A whole group of the "½" token (tokens 1 to 4) is one selection.
  EXPECT_EQ(add(input("g3", 1, 4), "i2", "o2").Surface, "\xC2\xBD");
}

TEST_F(VocabularyTest, SavingIntoAnArchivedItemKeepsItArchived) {
  add(input("g1", 0, 1), "i1", "o1");
  // Of the three values the note is left alone and the item is archived at 150. The save at 200
  // adds its occurrence but must not move or clear that time.
  ASSERT_FALSE(UpdateVocabulary(ctx, *db, {"i1", std::nullopt, true}, 150));
  vocab::Item it = add(input("g2", 1, 2), "i2", "o2", 200);
  EXPECT_EQ(it.ArchivedAt, std::optional<int64_t>(150));
  EXPECT_EQ(occurrences("vocab_id='i1'"), 2);
}

TEST_F(VocabularyTest, EditedSentenceMakesOccurrencesStaleAndTheNewTextSavesBesideThem) {
  add(input("g1", 0, 1), "i1", "o1");
  // Taken before the edit on purpose, so it holds the hash of the old sentence.
  vocab::AddInput old = input("g1", 0, 1);
  put({makeSegment("g1", "s1", 0, "Run away, then look up!")});
  EXPECT_EQ(occurrences("stale=1"), 1);
  EXPECT_TRUE(is(AddVocabulary(ctx, *db, old, "i1", "o9", 200).error(), vocab::ErrSentenceChanged));
  // The word and its position are unchanged, yet the new text has another hash, so this is a
  // second occurrence beside the stale one and not a repeat of it.
  add(input("g1", 0, 1), "i1", "o2", 300);
  EXPECT_EQ(occurrences("vocab_id='i1' AND stale=0"), 1);
  EXPECT_EQ(occurrences("vocab_id='i1'"), 2);
}

TEST_F(VocabularyTest, RefusedSavesWriteNothing) {
  Source importing = makeSource("s3", 1000, "importing");
  put(importing);
  put({makeSegment("q1", "s3", 0, "Queued text.")});
  std::string upper = TextHash("Run home, then look up!");
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Wrong in two ways, too long and not UTF-8, to pin down which check comes first.
  const std::string badUtf8Long = std::string(9000, 'a') + "\xFF";

  // `change` spoils one thing in a request that is otherwise valid, so the expected error can only
  // come from that.
  struct Case {
    std::string name;
    std::function<void(vocab::AddInput&, std::string& item, std::string& occ)> change;
    Error want;
  } cases[] = {
      {"no segment id", [](auto& in, auto&, auto&) { in.SegmentID.clear(); }, vocab::ErrInvalidArgument},
      {"no item id", [](auto&, auto& item, auto&) { item.clear(); }, vocab::ErrInvalidArgument},
      {"no occurrence id", [](auto&, auto&, auto& occ) { occ.clear(); }, vocab::ErrInvalidArgument},
      {"bad utf8 note beats length", [&](auto& in, auto&, auto&) { in.Note = badUtf8Long; }, vocab::ErrInvalidArgument},
      {"hash version 2", [](auto& in, auto&, auto&) { in.SegmentTextHashVersion = 2; }, vocab::ErrUnsupportedVersion},
      {"tokenization 0", [](auto& in, auto&, auto&) { in.TokenizationVersion = 0; }, vocab::ErrUnsupportedVersion},
      {"lookup version 2", [](auto& in, auto&, auto&) { in.LookupNormalizationVersion = 2; }, vocab::ErrUnsupportedVersion},
      {"note 8193 bytes", [](auto& in, auto&, auto&) { in.Note = std::string(8193, 'n'); }, vocab::ErrLimit},
      {"upper-case hash", [&](auto& in, auto&, auto&) { in.SegmentTextHash = upper; }, vocab::ErrInvalidTextHash},
      {"short hash", [](auto& in, auto&, auto&) { in.SegmentTextHash.pop_back(); }, vocab::ErrInvalidTextHash},
      {"hash of other text", [](auto& in, auto&, auto&) { in.SegmentTextHash = TextHash("Run home."); },
       vocab::ErrSentenceChanged},
      {"missing segment", [](auto& in, auto&, auto&) { in.SegmentID = "nope"; }, vocab::ErrSentenceChanged},
      {"source importing",
       [](auto& in, auto&, auto&) {
         // The hash matches the queued text, so the refusal is due to the source still importing
         // and not to a wrong hash.
         in.SegmentID = "q1";
         in.SegmentTextHash = TextHash("Queued text.");
       },
       vocab::ErrSentenceChanged},
      {"empty range", [](auto& in, auto&, auto&) { in.TokenEnd = in.TokenStart; }, vocab::ErrInvalidTokenRange},
      {"negative start", [](auto& in, auto&, auto&) { in.TokenStart = -1; }, vocab::ErrInvalidTokenRange},
      {"past the end", [](auto& in, auto&, auto&) { in.TokenEnd = 6; }, vocab::ErrInvalidTokenRange},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that no change carries over. The sentence has five words, so 5
    // is the last valid end and the case with 6 goes one past it.
    vocab::AddInput in = input("g1", 0, 1);
    std::string item = "i1", occ = "o1";
    c.change(in, item, occ);
    auto got = AddVocabulary(ctx, *db, in, item, occ, 100);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(is(got.error(), c.want)) << c.name << ": " << got.error().text();
  }
  // A range that cuts the "½" group at either end.
  for (auto [start, end] : {std::pair{2, 4}, std::pair{1, 3}, std::pair{0, 2}}) {
    // The group is words 1 to 3 and may only be taken whole: 2-4 starts inside it, while 1-3 and
    // 0-2 end inside it.
    EXPECT_TRUE(is(AddVocabulary(ctx, *db, input("g3", start, end), "i1", "o1", 100).error(),
                   vocab::ErrInvalidTokenRange))
        << start << "-" << end;
  }
  // Checked once after all cases, since a single row left by any of them would show here.
  EXPECT_EQ(scalar("SELECT count(*) FROM vocab_item"), 0);
  EXPECT_EQ(occurrences(), 0);
}

// The checks read the sentence before the transaction; a change in between is caught by the
// guard inside it and nothing is written.
TEST_F(VocabularyTest, SentenceChangedAfterTheChecksIsRefused) {
  // Title and language count as changes too: the title is copied into the occurrence and the
  // language decides which item the word joins.
  struct Case {
    std::string name;
    std::string sql;
  } cases[] = {
      {"text edited", "UPDATE segment SET text='Run far.' WHERE id='g1'"},
      {"source not ready", "UPDATE source SET status='importing' WHERE id='s1'"},
      {"title changed", "UPDATE source SET title='New' WHERE id='s1'"},
      {"language changed", "UPDATE source SET language='fr' WHERE id='s1'"},
      {"segment deleted", "DELETE FROM segment WHERE id='g1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters or deletes the shared rows, so the fixture is set up again before the next
    // one.
    TearDown();
    SetUp();
    // Must come before the hook is set and the sentence changed, so that the request passes the
    // first checks and reaches the guard.
    vocab::AddInput in = input("g1", 0, 1);
    TEST_SetVocabularySaveHook([&](const std::string&) { ASSERT_TRUE(db->execute(ctx, c.sql).ok()); });
    auto got = AddVocabulary(ctx, *db, in, "i1", "o1", 100);
    // The hook refers to this round's case and is removed before anything else is saved.
    TEST_SetVocabularySaveHook({});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(is(got.error(), vocab::ErrSentenceChanged)) << got.error().text();
    EXPECT_EQ(scalar("SELECT count(*) FROM vocab_item"), 0);
    EXPECT_EQ(occurrences(), 0);
  }
}

TEST_F(VocabularyTest, UpdateArchivesOnceAndChangesNotes) {
  add(input("g1", 0, 1, "n"), "i1", "o1");
  auto get = [&] {
    auto it = GetVocabulary(ctx, *db, "i1");
    EXPECT_TRUE(it.ok());
    return it.ok() ? *it : vocab::Item{};
  };
  ASSERT_FALSE(UpdateVocabulary(ctx, *db, {"i1", std::nullopt, true}, 200));
  // Archiving an archived item keeps the first time, 200, but still moves the update time to 300.
  ASSERT_FALSE(UpdateVocabulary(ctx, *db, {"i1", std::nullopt, true}, 300));
  EXPECT_EQ(get().ArchivedAt, std::optional<int64_t>(200));
  EXPECT_EQ(get().UpdatedAt, 300);
  ASSERT_FALSE(UpdateVocabulary(ctx, *db, {"i1", "new note", false}, 400));
  EXPECT_EQ(get().ArchivedAt, std::nullopt);
  EXPECT_EQ(get().Note, "new note");
  // An empty note erases the text, whereas a missing one leaves it. The missing archive flag
  // likewise keeps the state as it was.
  ASSERT_FALSE(UpdateVocabulary(ctx, *db, {"i1", "", std::nullopt}, 500));
  EXPECT_EQ(get().Note, "");
  EXPECT_EQ(get().ArchivedAt, std::nullopt);
  // Nothing to change: only a read.
  ASSERT_FALSE(UpdateVocabulary(ctx, *db, {"i1", std::nullopt, std::nullopt}, 600));
  EXPECT_EQ(get().UpdatedAt, 500);

  // Even an update with nothing to change has to find the item.
  EXPECT_TRUE(is(UpdateVocabulary(ctx, *db, {"nope", std::nullopt, std::nullopt}, 1), ErrNotFound));
  EXPECT_TRUE(is(UpdateVocabulary(ctx, *db, {"nope", std::nullopt, true}, 1), ErrNotFound));
  EXPECT_TRUE(is(UpdateVocabulary(ctx, *db, {"i1", std::string(8193, 'x'), std::nullopt}, 1), vocab::ErrLimit));
  // A lone 0xC3 begins a two-byte character that never ends, so the note is not valid UTF-8.
  EXPECT_TRUE(is(UpdateVocabulary(ctx, *db, {"i1", std::string("\xC3"), std::nullopt}, 1), vocab::ErrInvalidArgument));
  // The refused calls used time 1, so 500 shows that none of them touched the item.
  EXPECT_EQ(get().UpdatedAt, 500);
}

TEST_F(VocabularyTest, RemoveAndClearOccurrence) {
  add(input("g1", 0, 1), "i1", "o1");
  add(input("g2", 3, 4), "i2", "o2");  // "rerun"
  // Item and occurrence must belong together: "o2" exists, but under "i2", and so it is kept.
  EXPECT_TRUE(is(ClearVocabularyOccurrence(ctx, *db, "i1", "o2"), ErrNotFound));
  EXPECT_EQ(occurrences(), 2);
  EXPECT_FALSE(ClearVocabularyOccurrence(ctx, *db, "i2", "o2"));
  EXPECT_EQ(occurrences(), 1);
  // Removing the item takes its remaining occurrence along, which brings the count from 1 to 0.
  EXPECT_FALSE(RemoveVocabulary(ctx, *db, "i1"));
  EXPECT_EQ(occurrences(), 0);
  EXPECT_TRUE(is(RemoveVocabulary(ctx, *db, "i1"), ErrNotFound));
  EXPECT_TRUE(is(GetVocabulary(ctx, *db, "i1").error(), ErrNotFound));
}

TEST_F(VocabularyTest, CheckedOccurrenceNeedsAnAttemptOnTheSavedText) {
  add(input("g1", 0, 1), "i1", "o1");
  EXPECT_TRUE(is(GetCheckedVocabularyOccurrence(ctx, *db, "i1", "o1").error(), ErrNotFound));
  // Neither an attempt on other text nor one without a hash is enough. Both are stored first, so
  // the lookup has to pass over them and then find the exact one.
  Attempt other = makeAttempt("a1", "g1", 10);
  other.SegmentTextHash = TextHash("Another text.");
  put(other);
  Attempt noHash = makeAttempt("a2", "g1", 20);
  noHash.SegmentTextHash.reset();
  noHash.SegmentTextHashVersion.reset();
  put(noHash);
  EXPECT_TRUE(is(GetCheckedVocabularyOccurrence(ctx, *db, "i1", "o1").error(), ErrNotFound));
  Attempt exact = makeAttempt("a3", "g1", 30);
  exact.SegmentTextHash = TextHash("Run home, then look up!");
  put(exact);
  auto got = GetCheckedVocabularyOccurrence(ctx, *db, "i1", "o1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->ID, "o1");
  // The attempt fits, but the occurrence is not one of this item's, which is reported as not
  // found.
  EXPECT_TRUE(is(GetCheckedVocabularyOccurrence(ctx, *db, "other", "o1").error(), ErrNotFound));
  // Staleness is no part of the test: the attempt was made on the saved text.
  ASSERT_TRUE(db->execute(ctx, "UPDATE segment SET text='Edited.' WHERE id='g1'").ok());
  EXPECT_EQ(occurrences("stale=1"), 1);
  EXPECT_TRUE(GetCheckedVocabularyOccurrence(ctx, *db, "i1", "o1").ok());
}

}  // namespace
}  // namespace dovira::store
