/*
 * Runs the record operations on sources and segments against a real SQLite database and checks
 * both what they return and what the tables then hold. Tests seed rows through the fixture's
 * helpers, call one operation, then read back through the store or with plain SQL, so a fault in
 * the decoders can't hide one in the writes. An Error is true when something failed, so
 * ASSERT_FALSE around a write means it must succeed. Several tests walk a table of cases over one
 * shared database, where the order of the cases matters.
 */
#include "store/sources.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "store/records_testutil.h"
#include "store/sqlite.h"

namespace dovira::store {
namespace {

using testing::makeAttempt;
using testing::makeSegment;
using testing::makeSource;

class SourcesTest : public testing::RecordsTest {};

TEST_F(SourcesTest, PutSourceIsAnUpsertThatKeepsSegmentsAndHistory) {
  Source src = makeSource("s1");
  src.ExternalID = "yt-123";
  src.VideoPath = "/v.mp4";
  put(src);
  put({makeSegment("g0", "s1", 0)});
  put(makeAttempt("a1", "g0", 10));

  // One optional field is cleared, one set and one left alone, so the second write must both store
  // NULL over an old value and fill a column that was NULL.
  src.Title = "New title";
  src.ExternalID.reset();
  src.Channel = "A channel";
  put(src);
  auto got = GetSource(ctx, *db, "s1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, src);
  EXPECT_EQ(scalar("SELECT count(*) FROM source"), 1);
  // The segment and its attempt must survive the second write. Replacing the row by delete and
  // insert would fire the schema's cascades and leave both counts at 0.
  EXPECT_EQ(scalar("SELECT count(*) FROM segment WHERE source_id='s1'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM attempt"), 1);
  EXPECT_EQ(scalar("SELECT external_id IS NULL FROM source"), 1) << "an absent external id is stored as NULL";

  EXPECT_TRUE(is(PutSource(ctx, *db, makeSource("")), ErrEmptyID));
  EXPECT_TRUE(is(GetSource(ctx, *db, "nope").error(), ErrNotFound));
}

// A status change touches the status alone, and only of the row it was meant for: the audio it
// was read with, and the status it expects when it names one.
TEST_F(SourcesTest, SetSourceStatusWritesOnlyTheStatusOfTheRowItMeans) {
  Source src = makeSource("s1", 1000, "failed");
  src.AudioPath = "/a/audio.ogg";
  put(src);
  // Another writer's edit since the caller read the row.
  ASSERT_TRUE(db->execute(ctx, "UPDATE source SET title='Renamed' WHERE id='s1'"));
  struct Case {
    const char* name;
    std::string id, audio;
    std::optional<std::string> from;
    bool changed;
    std::string status;
  } cases[] = {
      {"another audio", "s1", "/b/audio.ogg", std::nullopt, false, "failed"},
      {"another status", "s1", "/a/audio.ogg", std::string("importing"), false, "failed"},
      {"no such row", "s2", "/a/audio.ogg", std::nullopt, false, "failed"},
      {"the row, from its status", "s1", "/a/audio.ogg", std::string("failed"), true, "ready"},
      {"the row, whatever its status", "s1", "/a/audio.ogg", std::nullopt, true, "failed"},
  };
  for (const auto& c : cases) {
    // A case that must change nothing still asks for "ready", which differs from the stored
    // "failed", so a write that slipped through would show. The last two cases build on each
    // other: the fourth moves the row from failed to ready, the fifth moves it back with no
    // expected status.
    const std::string to = c.changed ? c.status : "ready";
    auto r = SetSourceStatus(ctx, *db, c.id, c.audio, c.from, to);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.changed) << c.name;
    // Reads s1 even in the case that names s2, to show that a miss doesn't touch another row.
    auto got = GetSource(ctx, *db, "s1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, c.status) << c.name;
    EXPECT_EQ(got->Title, "Renamed") << c.name;
  }
  // The call for the missing s2 must not have inserted it.
  EXPECT_EQ(scalar("SELECT count(*) FROM source"), 1);
}

TEST_F(SourcesTest, ListSourcesNewestFirstTiesByIdAndPaged) {
  std::vector<Statement> bulk;
  for (int i = 0; i < 105; ++i) {
    char id[8];
    // Zero padding makes the text order of the ids the same as their numeric order, which the tie
    // checks below rely on.
    std::snprintf(id, sizeof id, "s%03d", i);
    // Pairs share a creation time, so the tie order shows.
    bulk.push_back({"INSERT INTO source(id,kind,title,duration_ms,audio_path,audio_format,transcript_origin,status,"
                    "created_at) VALUES(?,'local','t',1,'a','ogg','file','ready',?)",
                    {std::string(id), int64_t{i / 2}}});
  }
  ASSERT_FALSE(db->transaction(ctx, bulk));

  // 105 rows are stored and a default page returns 100 of them, so the limit is seen to cut. Row
  // 104 is alone at created_at 52 and comes first.
  auto first = ListSources(ctx, *db, Page{});
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->size(), 100u);
  EXPECT_EQ((*first)[0].ID, "s104");
  EXPECT_EQ((*first)[1].ID, "s102") << "created_at 51 holds s102 and s103, id ascending";
  EXPECT_EQ((*first)[2].ID, "s103");

  // Skips 103 of the 105 rows and takes 2. What is left is the oldest pair, s000 and s001 at
  // created_at 0, again with ids ascending.
  auto page = ListSources(ctx, *db, Page{2, 103});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, "s000");
  EXPECT_EQ((*page)[1].ID, "s001");

  // One past the largest limit, a negative limit and a negative offset are refused, not clamped;
  // the limit of 1000 just below is still accepted.
  for (Page bad : {Page{1001, 0}, Page{-1, 0}, Page{10, -1}}) {
    EXPECT_TRUE(is(ListSources(ctx, *db, bad).error(), ErrInvalidPage));
  }
  EXPECT_TRUE(ListSources(ctx, *db, Page{1000, 0}).ok());
}

TEST_F(SourcesTest, SegmentWordsKeepAbsentEmptyAndListApart) {
  put(makeSource("s1"));
  Segment none = makeSegment("g0", "s1", 0);
  Segment empty = makeSegment("g1", "s1", 1);
  empty.Words = std::vector<Word>{};
  Segment words = makeSegment("g2", "s1", 2, "Hello <you> & me");
  words.Words = std::vector<Word>{{"Hello", 1200, 1480}, {"<you>", 1500, 1700}};
  words.Difficulty = 0.25;
  words.Manual = true;
  put({none, empty, words});

  EXPECT_EQ(scalar("SELECT words IS NULL FROM segment WHERE id='g0'"), 1);
  EXPECT_EQ(text("SELECT words FROM segment WHERE id='g1'"), "[]");
  EXPECT_EQ(text("SELECT words FROM segment WHERE id='g2'"),
            R"([{"t":"Hello","s":1200,"e":1480},{"t":"\u003cyou\u003e","s":1500,"e":1700}])");
  for (const Segment& want : {none, empty, words}) {
    auto got = GetSegment(ctx, *db, want.ID);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want);
  }

  // Cuts the JSON short behind the store's back, since its own writes encode the list themselves.
  ASSERT_TRUE(db->execute(ctx, "UPDATE segment SET words='[{\"t\":' WHERE id='g1'").ok());
  auto broken = GetSegment(ctx, *db, "g1");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text().rfind("store: column 7: invalid JSON", 0), 0u) << broken.error().text();
  EXPECT_FALSE(ListSegments(ctx, *db, "s1", Page{}).ok()) << "a list never returns part of its rows";
}

TEST_F(SourcesTest, PutSegmentsIsAllOrNothing) {
  put(makeSource("s1"));
  put({makeSegment("g0", "s1", 0)});

  // An empty id is refused before anything runs.
  Error e = PutSegments(ctx, *db, {makeSegment("g1", "s1", 1), makeSegment("", "s1", 2)});
  EXPECT_TRUE(is(e, ErrEmptyID));
  // A taken index and a missing source fail inside the transaction and roll it back.
  e = PutSegments(ctx, *db, {makeSegment("g1", "s1", 1), makeSegment("g2", "s1", 0)});
  EXPECT_TRUE(isSqliteError(e)) << e.text();
  e = PutSegments(ctx, *db, {makeSegment("g1", "s1", 1), makeSegment("g3", "nowhere", 0)});
  EXPECT_TRUE(isSqliteError(e)) << e.text();
  // Each refused batch began with a valid g1, so a count of 1 proves that g1 was never kept,
  // whichever way the batch failed.
  EXPECT_EQ(scalar("SELECT count(*) FROM segment"), 1);

  // An existing id is overwritten in place.
  Segment moved = makeSegment("g0", "s1", 5, "Changed.");
  put({moved});
  EXPECT_EQ(*GetSegment(ctx, *db, "g0"), moved);
}

// The whole library's counts are kept between listings; every kind of change, and a read of
// another database, is seen at the next one.
TEST_F(SourcesTest, TheLibrarysCountsAreReadAgainAfterEveryChange) {
  seedSource("s1", 4);
  seedSource("s2", 2);
  using Counts = std::map<std::string, std::pair<int64_t, int64_t>>;
  // Reports with ADD_FAILURE because the ASSERT macros return without a value, which a lambda
  // returning Counts can't do.
  auto counts = [&](Store& s) {
    auto got = CountSegments(ctx, s);
    Counts out;
    if (!got) {
      ADD_FAILURE() << got.error().text();
      return out;
    }
    for (const auto& [id, c] : *got) out[id] = {c.Segments, c.Learned};
    return out;
  };
  EXPECT_EQ(counts(*db), (Counts{{"s1", {4, 0}}, {"s2", {2, 0}}}));
  // The counter covers every connection of the process, so nothing else may run statements between
  // this read and the check.
  const uint64_t before = sqlite::TEST_statementsRun();
  EXPECT_EQ(counts(*db), (Counts{{"s1", {4, 0}}, {"s2", {2, 0}}}));
  EXPECT_EQ(sqlite::TEST_statementsRun(), before) << "an unchanged library was read again";

  struct Case {
    const char* change;
    std::function<void()> run;
    Counts want;
  };
  // Each case starts from the state the one before left, so the expected counts accumulate. In the
  // failed transaction s1-g9 goes in first, then s1-gx hits index 0, already taken by s1-g0; the
  // counts must stay at 4 and 1.
  std::vector<Case> cases{
      {"an answer", [&] { put(makeAttempt("a1", "s1-g0", 5)); }, {{"s1", {4, 1}}, {"s2", {2, 0}}}},
      {"a new sentence", [&] { put({makeSegment("s2-g2", "s2", 2)}); }, {{"s1", {4, 1}}, {"s2", {3, 0}}}},
      {"a transaction that failed and was rolled back",
       [&] { EXPECT_TRUE(PutSegments(ctx, *db, {makeSegment("s1-g9", "s1", 9), makeSegment("s1-gx", "s1", 0)})); },
       {{"s1", {4, 1}}, {"s2", {3, 0}}}},
      {"a statement of its own",
       [&] { ASSERT_TRUE(db->execute(ctx, "DELETE FROM segment WHERE id='s2-g0'").ok()); },
       {{"s1", {4, 1}}, {"s2", {2, 0}}}},
      {"a source deleted with its sentences and answers",
       [&] { ASSERT_TRUE(db->execute(ctx, "DELETE FROM source WHERE id='s1'").ok()); },
       {{"s2", {2, 0}}}},
  };
  for (const Case& c : cases) {
    c.run();
    EXPECT_EQ(counts(*db), c.want) << c.change;
  }

  // Another database in the same process has counts of its own.
  auto other = Store::Open(ctx, dir / "other.db");
  ASSERT_TRUE(other.ok()) << other.error().text();
  ASSERT_FALSE(PutSource(ctx, *other, makeSource("o1", 1)));
  ASSERT_FALSE(PutSegments(ctx, *other, {makeSegment("o1-g0", "o1", 0)}));
  EXPECT_EQ(counts(*other), (Counts{{"o1", {1, 0}}}));
  // Counting the first database again right after the other one shows that neither is given the
  // counts kept for the other.
  EXPECT_EQ(counts(*db), (Counts{{"s2", {2, 0}}}));
  EXPECT_FALSE(other->Close());
}

TEST_F(SourcesTest, ListSegmentsAndNeighbours) {
  seedSource("s1", 4);
  seedSource("s2", 2);
  auto list = ListSegments(ctx, *db, "s1", Page{2, 1});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "s1-g1");
  EXPECT_EQ((*list)[1].ID, "s1-g2");

  struct Case {
    int64_t idx;
    std::vector<std::string> want;
  };
  // Index 0 has no left neighbour and 3 has no right one, while 9 has neither and gives an empty
  // list, not an error. Source s2 also has a segment at index 1, which must not appear.
  for (const Case& c : std::vector<Case>{{0, {"s1-g1"}}, {2, {"s1-g1", "s1-g3"}}, {3, {"s1-g2"}}, {9, {}}}) {
    auto got = TranslationNeighbours(ctx, *db, "s1", c.idx);
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::vector<std::string> ids;
    for (const auto& g : *got) ids.push_back(g.ID);
    EXPECT_EQ(ids, c.want) << "idx " << c.idx;
  }
  // At these two values idx + 1 or idx - 1 doesn't fit in 64 bits, yet the call must still
  // succeed.
  EXPECT_TRUE(TranslationNeighbours(ctx, *db, "s1", INT64_MAX).ok());
  EXPECT_TRUE(TranslationNeighbours(ctx, *db, "s1", INT64_MIN).ok());
}

TEST_F(SourcesTest, DeletesCascadeToPracticeHistory) {
  seedSource("s1", 2);
  seedSource("s2", 1);
  put(makeAttempt("a1", "s1-g0", 10), {{"m1", "a1", "spelling", 0, "cat", "kat"}});
  put(makeAttempt("a2", "s2-g0", 10));
  ASSERT_FALSE(PutReviewState(ctx, *db, {"s1-g0", "review", 5, 1, 0, 1, 5, 10}));
  ASSERT_FALSE(PutReviewState(ctx, *db, {"s2-g0", "review", 5, 1, 0, 1, 5, 10}));

  EXPECT_TRUE(is(DeleteSource(ctx, *db, "nope"), ErrNotFound));
  ASSERT_FALSE(DeleteSource(ctx, *db, "s1"));
  // Of three segments, two attempts, one mistake and two review states, only what belongs to s2
  // remains. The mistake hangs on attempt a1, so it goes two levels below the segment.
  EXPECT_EQ(scalar("SELECT count(*) FROM segment"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM attempt"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM mistake"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM review_state"), 1);

  // Already removed together with its source, so a second delete finds no row.
  EXPECT_TRUE(is(DeleteSegment(ctx, *db, "s1-g0"), ErrNotFound));
  ASSERT_FALSE(DeleteSegment(ctx, *db, "s2-g0"));
  EXPECT_EQ(scalar("SELECT count(*) FROM attempt"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM review_state"), 0);
  // Deleting its last segment leaves source s2 in place; the cascade runs only downwards.
  EXPECT_EQ(scalar("SELECT count(*) FROM source"), 1);
}

}  // namespace
}  // namespace dovira::store
