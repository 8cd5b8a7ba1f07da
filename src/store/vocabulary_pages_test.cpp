/*
 * Tests the paged readers of saved vocabulary: the item listing, the sentences of one item and its
 * review candidates. The fixture writes item and occurrence rows with plain SQL, so a test can
 * pick times, snapshot sizes and stale flags freely. A test then reads a page, passes its
 * NextCursor back with the same options and compares ids and order. Other cases check that a
 * cursor is refused for a different query, and that pages end early at a byte budget, which the
 * detail:: variants take as an argument.
 */
#include <gtest/gtest.h>

#include "store/records_testutil.h"
#include "store/vocabulary.h"
#include "vocab/identity.h"

// The option records are built with their leading members only.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace dovira::store {
namespace {

using testing::makeSegment;
using testing::makeSource;

// Source "s1" is there from the start because occurrence() names it by default; a test adds
// segments and further sources itself.
class VocabularyPagesTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    put(makeSource("s1"));
  }
  // An item row written directly: the page readers only read.
  void item(const std::string& id, const std::string& key, int64_t createdAt, std::optional<int64_t> archivedAt = {},
            const std::string& language = "en") {
    // The key fills both surface and lookup key, and createdAt both time columns. A failed ASSERT
    // here leaves only this helper, not the test that called it.
    ASSERT_TRUE(db->execute(ctx,
                            "INSERT INTO vocab_item VALUES(?,?,?,?,1,'',?,?,?)",
                            {id, language, key, key, createdAt, createdAt, optional(archivedAt)})
                    .ok());
  }
  // An occurrence with a snapshot of `snapshotBytes` copies of `fill`; stale ones have no segment.
  void occurrence(const std::string& id, const std::string& vocabID, int64_t createdAt, bool stale,
                  const std::string& segment = "", int64_t snapshotBytes = 10, const std::string& fill = "a",
                  const std::string& source = "s1") {
    // hex() of n zero bytes gives 2n "0" characters, and replace() turns each into `fill`: 10
    // bytes means zeroblob(5), ten zeros, ten "a". An odd size is therefore rounded down. An empty
    // segment stores null for the source too. The text hash is taken from the id, not from the
    // snapshot, so rows with different ids get different hashes.
    auto r = db->execute(
        ctx,
        "INSERT INTO vocab_occurrence VALUES(?,?,?,?,?,1,1,'w',0,1,replace(hex(zeroblob(?)),'0',?),'t',?,?)",
        {id, vocabID, segment.empty() ? Arg() : Arg(segment), segment.empty() ? Arg() : Arg(source), sha256Hex(id), snapshotBytes / 2, fill, createdAt, stale});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // Fits pages whose items have an ID member. Review candidates carry a SegmentID instead and are
  // compared as whole records.
  template <class Page>
  std::vector<std::string> ids(const Page& p) {
    std::vector<std::string> out;
    for (const auto& it : p.Items) out.push_back(it.ID);
    return out;
  }
  // Every id over all pages of a listing, each page checked not to exceed `limit`.
  std::vector<std::string> walk(vocab::ListOptions opts, int64_t limit, int* pages = nullptr) {
    std::vector<std::string> all;
    // The bound on n ends the loop if a cursor never runs out. On a failed call the ids gathered
    // so far are returned, so the caller's comparison still runs.
    for (int n = 0;; ++n) {
      auto p = ListVocabulary(ctx, *db, opts);
      EXPECT_TRUE(p.ok()) << p.error().text();
      if (!p.ok() || n > 100) return all;
      EXPECT_LE(static_cast<int64_t>(p->Items.size()), limit);
      for (auto& id : ids(*p)) all.push_back(id);
      if (pages) *pages = n + 1;
      if (p->NextCursor.empty()) return all;
      // Only the cursor changes between calls, since it is valid just for the query that made it.
      // opts is a copy, so the caller's options stay as they were.
      opts.Cursor = p->NextCursor;
    }
  }
};

TEST_F(VocabularyPagesTest, PageSizesAndTheLastPage) {
  // Integer division gives neighbours the same time: i148 and i149 share 1024, while i150 stands
  // alone at 1025. The order of the first three ids thus tests both the time and the tie on id.
  for (int i = 0; i < 51; ++i) item("i" + std::to_string(100 + i), "w" + std::to_string(i), 1000 + i / 2);
  // Without a limit a page holds 50, so 51 items leave exactly one, the oldest, for the second
  // page.
  auto first = ListVocabulary(ctx, *db, {});
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->Items.size(), 50u);
  ASSERT_FALSE(first->NextCursor.empty());
  // Newest first, equal times by id descending.
  EXPECT_EQ(first->Items[0].ID, "i150");
  EXPECT_EQ(first->Items[1].ID, "i149");
  EXPECT_EQ(first->Items[2].ID, "i148");
  auto second = ListVocabulary(ctx, *db, {first->NextCursor});
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(ids(*second), std::vector<std::string>{"i100"});
  EXPECT_TRUE(second->NextCursor.empty());

  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded. With 50
  // items left, the full page must not hand out a cursor that leads to an empty one.
  ASSERT_FALSE(RemoveVocabulary(ctx, *db, "i100"));
  auto exact = ListVocabulary(ctx, *db, {});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Items.size(), 50u);
  EXPECT_TRUE(exact->NextCursor.empty());

  int pages = 0;
  // 50 items by 7 make seven full pages and one page with a single item, hence 8.
  EXPECT_EQ(walk({"", 7}, 7, &pages).size(), 50u);
  EXPECT_EQ(pages, 8);
  // 200 is the largest limit, accepted at the end of this test, so 201 is the first one refused.
  // All three readers share the rule; 0 is not an error but selects the default.
  for (int64_t bad : {201, -1}) {
    EXPECT_TRUE(is(ListVocabulary(ctx, *db, {"", bad}).error(), vocab::ErrLimit)) << bad;
    EXPECT_TRUE(is(VocabularyOccurrences(ctx, *db, "i101", {"", bad}).error(), vocab::ErrLimit)) << bad;
    EXPECT_TRUE(is(VocabularyReviewCandidates(ctx, *db, "i101", {"", bad}, 0).error(), vocab::ErrLimit)) << bad;
  }
  EXPECT_EQ(walk({"", 200}, 200).size(), 50u);
}

TEST_F(VocabularyPagesTest, FiltersQueryLanguageAndArchive) {
  // "rerun" contains "run", so the query cases show that a match may lie anywhere in the key.
  // "walk" is the one archived item, and the German "run" separates the language filter from the
  // query.
  item("a", "rerun", 1);
  item("b", "run", 2);
  item("c", "walk", 3, 10);
  item("d", "run", 4, {}, "de");
  using V = std::vector<std::string>;
  // The options are cursor, limit, query, language and archive filter, in that order. A blank
  // query selects everything, spaces and case around a word do not matter, and an empty archive
  // filter hides archived items.
  struct Case {
    vocab::ListOptions opts;
    V want;
  } cases[] = {
      {{"", 0, "   ", "", ""}, V{"d", "b", "a"}},
      {{"", 0, " RUN ", "", ""}, V{"d", "b", "a"}},
      {{"", 0, "RUN", "en", ""}, V{"b", "a"}},
      {{"", 0, "", "", "archived"}, V{"c"}},
      {{"", 0, "", "", "all"}, V{"d", "c", "b", "a"}},
      {{"", 0, "", "fr", "all"}, V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.opts, 50), c.want) << c.opts.Query << "|" << c.opts.Archived;

  // Sizes do not all fail alike: a language of 129 bytes is an invalid argument, while a query of
  // 8193 bytes is a limit error.
  struct Bad {
    vocab::ListOptions opts;
    Error want;
  } bad[] = {
      {{"", 0, "", "", "stale"}, vocab::ErrInvalidArgument},
      {{"", 0, "\xFF", "", ""}, vocab::ErrInvalidArgument},
      {{"", 0, "", std::string(129, 'e'), ""}, vocab::ErrInvalidArgument},
      {{"", 0, std::string(8193, 'q'), "", ""}, vocab::ErrLimit},
  };
  for (const auto& b : bad) EXPECT_TRUE(is(ListVocabulary(ctx, *db, b.opts).error(), b.want));
}

TEST_F(VocabularyPagesTest, CursorsWorkOnlyForTheQueryThatMadeThem) {
  for (int i = 0; i < 4; ++i) item("i" + std::to_string(i), "run" + std::to_string(i), i);
  // All four items match and the limit is 1, so a cursor is certain to come back.
  auto p = ListVocabulary(ctx, *db, {"", 1, "run", "en", ""});
  ASSERT_TRUE(p.ok());
  const std::string cur = p->NextCursor;
  ASSERT_FALSE(cur.empty());
  // The same query after defaults and normalization accepts it.
  EXPECT_TRUE(ListVocabulary(ctx, *db, {cur, 1, " RUN", "en", "active"}).ok());
  std::string edited = cur;
  // Picks a replacement that differs from the character in place, so the cursor really changes.
  edited[3] = edited[3] == 'A' ? 'B' : 'A';
  // The first three change one filter each and keep the cursor intact; the last two keep the query
  // and alter or lengthen the cursor.
  for (const vocab::ListOptions& o : std::vector<vocab::ListOptions>{
           {cur, 1, "run", "en", "archived"}, {cur, 1, "ru", "en", ""}, {cur, 1, "run", "", ""},
           {edited, 1, "run", "en", ""}, {cur + "0", 1, "run", "en", ""}}) {
    EXPECT_TRUE(is(ListVocabulary(ctx, *db, o).error(), vocab::ErrInvalidCursor)) << o.Cursor << " " << o.Archived;
  }
  // Nor on another kind of page.
  EXPECT_TRUE(is(VocabularyOccurrences(ctx, *db, "i0", {cur}).error(), vocab::ErrInvalidCursor));
  EXPECT_TRUE(is(VocabularyReviewCandidates(ctx, *db, "i0", {cur}, 0).error(), vocab::ErrInvalidCursor));
}

TEST_F(VocabularyPagesTest, SentencesFiltersAndOtherItemsCursor) {
  Source importing = makeSource("s2", 1000, "importing");
  put(importing);
  put({makeSegment("g1", "s1", 0), makeSegment("g2", "s2", 0)});
  item("i1", "w", 1);
  item("i2", "v", 1);
  // The falling times 40, 30 and 20 fix the expected order. The row of "i2" must never show up
  // among the sentences of "i1".
  occurrence("valid", "i1", 40, false, "g1");
  occurrence("not-ready", "i1", 30, false, "g2", 10, "a", "s2");
  occurrence("stale", "i1", 20, true);
  occurrence("other", "i2", 10, false, "g1");
  using V = std::vector<std::string>;
  // An empty filter means "all". The occurrence whose source is still importing is listed there,
  // but counts neither as valid nor as stale.
  for (auto [filter, want] : {std::pair{"", V{"valid", "not-ready", "stale"}}, std::pair{"all", V{"valid", "not-ready", "stale"}},
                              std::pair{"valid", V{"valid"}}, std::pair{"stale", V{"stale"}}}) {
    auto p = VocabularyOccurrences(ctx, *db, "i1", {"", 0, filter});
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(ids(*p), want) << filter;
  }
  EXPECT_TRUE(is(VocabularyOccurrences(ctx, *db, "i1", {"", 0, "fresh"}).error(), vocab::ErrInvalidArgument));
  EXPECT_TRUE(is(VocabularyOccurrences(ctx, *db, "missing", {}).error(), ErrNotFound));

  auto first = VocabularyOccurrences(ctx, *db, "i1", {"", 1, "all"});
  ASSERT_TRUE(first.ok());
  // The cursor is tied to the item and to the filter. The later call with an empty filter is
  // accepted because it is the same as "all".
  EXPECT_TRUE(is(VocabularyOccurrences(ctx, *db, "i2", {first->NextCursor, 1, "all"}).error(), vocab::ErrInvalidCursor));
  EXPECT_TRUE(is(VocabularyOccurrences(ctx, *db, "i1", {first->NextCursor, 1, "stale"}).error(), vocab::ErrInvalidCursor));
  auto second = VocabularyOccurrences(ctx, *db, "i1", {first->NextCursor, 1, ""});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ids(*second), V{"not-ready"});
}

// Sentence snapshots of 8 MiB: the 64 MiB budget holds seven of them whatever the limit.
TEST_F(VocabularyPagesTest, SentencePagesStopAtTheByteBudget) {
  item("i1", "w", 1);
  // Eight snapshots of 8388608 bytes are exactly 64 MiB, so the JSON around them leaves room for
  // just seven. Nine rows then split into 7 and 2. They are stale, so no segments are needed.
  for (int i = 0; i < 9; ++i) occurrence("o" + std::to_string(i), "i1", 100 - i, true, "", 8388608);
  std::vector<size_t> sizes;
  std::string cursor;
  for (int n = 0; n < 5; ++n) {
    auto p = VocabularyOccurrences(ctx, *db, "i1", {cursor, 200, ""});
    ASSERT_TRUE(p.ok()) << p.error().text();
    sizes.push_back(p->Items.size());
    // The budget applies to the page as JSON text, so the test measures what would be sent rather
    // than the raw snapshots.
    auto text = json::write(vocab::toJson(*p));
    ASSERT_TRUE(text.ok());
    EXPECT_LE(static_cast<int64_t>(text->size()), kSentencePageBudget);
    if (p->NextCursor.empty()) break;
    cursor = p->NextCursor;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{7, 2}));
}

// With a smaller budget: a row that does not fit starts the next page, and a row that alone
// would pass the budget fails the call when it opens a page.
TEST_F(VocabularyPagesTest, RowOverTheBudget) {
  item("i1", "w", 1);
  occurrence("small", "i1", 30, true, "", 10);
  occurrence("big", "i1", 20, true, "", 4000);
  occurrence("after", "i1", 10, true, "", 10);
  // The last argument replaces the normal budget. "small" fits in 2000 bytes, and "big" with its
  // 4000 is held back while the page still returns a cursor.
  auto first = detail::vocabularyOccurrences(ctx, *db, "i1", {}, 2000);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(ids(*first), std::vector<std::string>{"small"});
  ASSERT_FALSE(first->NextCursor.empty());
  // Now "big" opens the page. Returning an empty page with a cursor would make a reader loop, so
  // the call fails instead.
  auto second = detail::vocabularyOccurrences(ctx, *db, "i1", {first->NextCursor}, 2000);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(is(second.error(), vocab::ErrLimit));
  // Escaped characters count as sent: 300 "<" are 1800 bytes of JSON.
  item("i2", "v", 1);
  // Counted raw, the 300 bytes would fit easily. Escaped, they and the other fields pass 2000 but
  // stay below 3000.
  occurrence("esc", "i2", 10, true, "", 300, "<");
  EXPECT_TRUE(is(detail::vocabularyOccurrences(ctx, *db, "i2", {}, 2000).error(), vocab::ErrLimit));
  EXPECT_TRUE(detail::vocabularyOccurrences(ctx, *db, "i2", {}, 3000).ok());

  // The query matches only this item, so it opens the page and the item listing follows the same
  // rule.
  item("i3", std::string(100, 'k'), 5);
  EXPECT_TRUE(is(detail::listVocabulary(ctx, *db, {"", 0, "kkk"}, 200).error(), vocab::ErrLimit));
}

TEST_F(VocabularyPagesTest, ReviewCandidatesDueFirstAtTheFirstPagesInstant) {
  Source importing = makeSource("s2", 1000, "importing");
  put(importing);
  std::vector<Segment> segs;
  for (const char* id : {"due-a", "due-b", "later", "unscheduled", "stale-only", "moved"}) {
    // The size is read before the push, so the segments are numbered 0 to 5.
    segs.push_back(makeSegment(id, "s1", static_cast<int64_t>(segs.size())));
  }
  put(segs);
  put({makeSegment("not-ready", "s2", 0)});
  item("i1", "w", 1);
  occurrence("o1", "i1", 10, false, "due-a");
  occurrence("o2", "i1", 50, false, "due-a");  // newest occurrence of that segment counts
  occurrence("o3", "i1", 20, false, "due-b");
  occurrence("o4", "i1", 70, false, "later");
  occurrence("o5", "i1", 60, false, "unscheduled");
  occurrence("o6", "i1", 90, true, "stale-only");
  occurrence("o7", "i1", 90, false, "not-ready", 10, "a", "s2");
  // An occurrence saved while its segment belonged to another source.
  ASSERT_TRUE(db->execute(ctx,
                          "INSERT INTO vocab_occurrence VALUES('o8','i1','moved','s2',?,1,1,'w',0,1,'x','t',95,0)",
                          {std::string(64, 'a')})
                  .ok());
  // At the first instant, 1200, the times 1000 and 500 are due and 1500 is not. "unscheduled" gets
  // no state at all.
  ASSERT_FALSE(PutReviewState(ctx, *db, {"due-a", "review", 1000, 1, 0, 1, 5, {}}));
  ASSERT_FALSE(PutReviewState(ctx, *db, {"due-b", "review", 500, 1, 0, 1, 5, {}}));
  ASSERT_FALSE(PutReviewState(ctx, *db, {"later", "review", 1500, 1, 0, 1, 5, {}}));

  std::vector<vocab::ReviewCandidate> all;
  std::string cursor;
  int64_t now = 1200;
  for (int n = 0; n < 10; ++n) {
    // A limit of 1 makes each step depend on the cursor, which has to carry the instant of the
    // first page along with the position.
    auto p = VocabularyReviewCandidates(ctx, *db, "i1", {cursor, 1}, now);
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_LE(p->Items.size(), 1u);
    all.insert(all.end(), p->Items.begin(), p->Items.end());
    if (p->NextCursor.empty()) break;
    cursor = p->NextCursor;
    now = 2000;  // "later" falls due meanwhile, but stays among the not-due of this listing
  }
  // Due segments come first, and within each group the newest occurrence leads: "due-a" with 50
  // precedes "due-b" with 20 although the latter fell due earlier. Stale, not-ready and moved
  // occurrences yield no candidate.
  std::vector<vocab::ReviewCandidate> want = {
      {"due-a", "s1", 1000, 50, true},
      {"due-b", "s1", 500, 20, true},
      {"later", "s1", 1500, 70, false},
      {"unscheduled", "s1", std::nullopt, 60, false},
  };
  EXPECT_EQ(all, want);

  // A listing begun at 2000 judges afresh: "later" is now due, and its occurrence at 70 is the
  // newest of the due ones.
  auto fresh = VocabularyReviewCandidates(ctx, *db, "i1", {}, 2000);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Items.size(), 4u);
  EXPECT_TRUE(fresh->NextCursor.empty());
  EXPECT_TRUE(fresh->Items[0].Due);
  EXPECT_EQ(fresh->Items[0].SegmentID, "later");

  const std::string scope = vocab::CursorScope("review", "i1");
  // The scope is right in both calls, so only the last encoded value decides: 2 is refused and 1
  // accepted, even though no segment "x" exists.
  EXPECT_TRUE(is(VocabularyReviewCandidates(ctx, *db, "i1", {vocab::EncodeReviewCursor(scope, 5, "x", 1, 2)}, 0).error(),
                 vocab::ErrInvalidCursor));
  EXPECT_TRUE(VocabularyReviewCandidates(ctx, *db, "i1", {vocab::EncodeReviewCursor(scope, 5, "x", 1, 1)}, 0).ok());
  EXPECT_TRUE(is(VocabularyReviewCandidates(ctx, *db, "missing", {}, 0).error(), ErrNotFound));
}

}  // namespace
}  // namespace dovira::store
