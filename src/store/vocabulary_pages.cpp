// The paged readers of the vocabulary. Item and sentence pages read one row per query, so a
// page never holds more than it will send plus the one row that shows where the next begins.
#include <functional>

#include "base/utf8.h"
#include "practice/grading_text.h"
#include "store/vocabulary.h"
#include "vocab/identity.h"

namespace dovira::store {

namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;
constexpr size_t kMaxLanguageBytes = 128;
constexpr size_t kMaxQueryBytes = 8192;
// {"items":[],"nextCursor":""}
constexpr int64_t kEmptyPageBytes = 28;

// Sizes outside the range are refused, not clamped: 201 or -1 gives ErrLimit.
Result<int64_t> pageLimit(int64_t limit) {
  if (limit == 0) return kDefaultLimit;
  if (limit < 1 || limit > kMaxLimit) return vocab::ErrLimit;
  return limit;
}

template <class T>
struct Budgeted {
  std::vector<T> items;
  // Stays empty when the listing has ended.
  std::string next;
};

// Fills a page row by row. `fetch` reads the first row after the position (none on the first
// call when there is no cursor); `sortKey` gives a row's position.
template <class T>
Result<Budgeted<T>> fillPage(const Context& ctx, Store& s, const std::string& scope, const vocab::Cursor& start,
                             int64_t limit, int64_t budget, const std::string& select,
                             const std::vector<Arg>& baseArgs, T (*decode)(Row&),
                             std::pair<int64_t, std::string> (*position)(const T&)) {
  Budgeted<T> page;
  // An empty ID in the start cursor marks the first page, which gets no position bound.
  bool hasPos = !start.ID.empty();
  int64_t posAt = start.At;
  std::string posID = start.ID;
  int64_t sum = 0;
  // The cursor names the last row sent, and the next page starts strictly after it. The two zeros
  // fill the instant and priority fields, which only the review listing uses.
  auto cursorAfter = [&](const T& row) {
    auto [at, id] = position(row);
    return vocab::EncodeReviewCursor(scope, at, id, 0, 0);
  };
  for (;;) {
    std::vector<Arg> args = baseArgs;
    std::string sql = select;
    if (hasPos) {
      // Appended with AND, so select must already hold a WHERE condition. The pair compares by
      // time, then id: after (100,"b") come (100,"a") and (99,"z"), but not (100,"c"). The id
      // breaks ties, so rows with equal times are neither skipped nor repeated.
      sql += " AND (created_at,id)<(?,?)";
      args.emplace_back(posAt);
      args.emplace_back(posID);
    }
    sql += " ORDER BY created_at DESC,id DESC LIMIT 1";
    auto rows = queryMany(ctx, s, decode, sql, args);
    if (!rows) return rows.error();
    if (rows->empty()) return page;
    T& row = rows->front();
    // Tested after the fetch, so a cursor is given only when a further row exists. With limit 2
    // and exactly two rows, the third query finds nothing and next stays empty. The limit is at
    // least 1, so back() has a row.
    if (static_cast<int64_t>(page.items.size()) >= limit) {
      page.next = cursorAfter(page.items.back());
      return page;
    }
    auto text = json::write(vocab::toJson(row));
    if (!text) return text.error();
    // Adds the JSON of the rows held, this row, one comma per row held, the cursor needed if the
    // page ended here, and the empty frame. With two rows of 100 bytes held, a third of 100 and a
    // cursor of 40, that is 200+100+2+40+28=370.
    const int64_t size = sum + static_cast<int64_t>(text->size()) + static_cast<int64_t>(page.items.size()) +
                         static_cast<int64_t>(cursorAfter(row).size()) + kEmptyPageBytes;
    if (size > budget) {
      // An empty page could offer no cursor past this row, so the caller gets an error instead of
      // a listing that cannot advance.
      if (page.items.empty()) return vocab::ErrLimit;
      page.next = cursorAfter(page.items.back());
      return page;
    }
    // Only row JSON accumulates; commas, cursor and frame are counted afresh for each candidate.
    sum += static_cast<int64_t>(text->size());
    // The position must be taken before the row is moved into the page, since the move may empty
    // its id.
    std::tie(posAt, posID) = position(row);
    hasPos = true;
    page.items.push_back(std::move(row));
  }
}

// Both position functions must return the columns that fillPage sorts by, in the same order.
std::pair<int64_t, std::string> itemPosition(const vocab::Item& it) { return {it.CreatedAt, it.ID}; }
std::pair<int64_t, std::string> occurrencePosition(const vocab::Occurrence& o) { return {o.CreatedAt, o.ID}; }

}  // namespace

namespace detail {

Result<vocab::ItemPage> listVocabulary(const Context& ctx, Store& s, const vocab::ListOptions& opts, int64_t budget) {
  DV_ASSIGN_OR_RETURN(int64_t limit, pageLimit(opts.Limit));
  if (!validUtf8(opts.Query) || !validUtf8(opts.Language) ||
      opts.Language.size() > kMaxLanguageBytes) {
    return vocab::ErrInvalidArgument;
  }
  if (opts.Query.size() > kMaxQueryBytes) return vocab::ErrLimit;
  // The search text goes through the same normalization as the stored keys, so both sides of the
  // match have the same form. Its length is checked again because normalizing may change it.
  const std::string query = vocab::LookupKey(opts.Query);
  if (query.size() > kMaxQueryBytes) return vocab::ErrLimit;
  const std::string archived = opts.Archived.empty() ? "active" : opts.Archived;
  std::string select = std::string("SELECT ") + kItemColumns + " FROM vocab_item WHERE ";
  if (archived == "active") {
    select += "archived_at IS NULL";
  } else if (archived == "archived") {
    select += "archived_at IS NOT NULL";
  } else if (archived == "all") {
    // A condition that is always true keeps the WHERE clause valid for the parts appended with
    // AND.
    select += "1";
  } else {
    return vocab::ErrInvalidArgument;
  }
  // Built from the resolved values, so a cursor from a listing with no archive filter also fits
  // one that asks for "active".
  const std::string scope = vocab::CursorScope("items", std::vector<std::string>{query, opts.Language, archived});
  DV_ASSIGN_OR_RETURN(vocab::Cursor cursor, vocab::DecodeCursor(opts.Cursor, scope));

  std::vector<Arg> args;
  if (!query.empty()) {
    // instr finds the query anywhere in the key and treats % and _ as plain characters, unlike
    // LIKE.
    select += " AND instr(lookup_key,?)>0";
    args.emplace_back(query);
  }
  if (!opts.Language.empty()) {
    select += " AND language=?";
    args.emplace_back(opts.Language);
  }
  DV_ASSIGN_OR_RETURN(auto page, fillPage<vocab::Item>(ctx, s, scope, cursor, limit, budget, select, args,
                                                       decodeItem, itemPosition));
  return vocab::ItemPage{std::move(page.items), std::move(page.next)};
}

Result<vocab::SentencePage> vocabularyOccurrences(const Context& ctx, Store& s, const std::string& vocabID,
                                                  const vocab::SentenceOptions& opts, int64_t budget) {
  DV_ASSIGN_OR_RETURN(int64_t limit, pageLimit(opts.Limit));
  const std::string filter = opts.Filter.empty() ? "all" : opts.Filter;
  std::string select = std::string("SELECT ") + kOccurrenceColumns + " FROM vocab_occurrence WHERE vocab_id=?";
  if (filter == "valid") {
    // An occurrence with a NULL source_id matches no source and is therefore not valid.
    select += " AND stale=0 AND EXISTS(SELECT 1 FROM source WHERE id=source_id AND status='ready')";
  } else if (filter == "stale") {
    select += " AND stale=1";
  } else if (filter != "all") {
    return vocab::ErrInvalidArgument;
  }
  const std::string scope = vocab::CursorScope("sentences", std::vector<std::string>{vocabID, filter});
  DV_ASSIGN_OR_RETURN(vocab::Cursor cursor, vocab::DecodeCursor(opts.Cursor, scope));
  // Tells a missing item, which is an error, from an item without occurrences, which gives an
  // empty page.
  if (auto item = GetVocabulary(ctx, s, vocabID); !item) return item.error();
  DV_ASSIGN_OR_RETURN(auto page, fillPage<vocab::Occurrence>(ctx, s, scope, cursor, limit, budget, select, {vocabID},
                                                             decodeOccurrence, occurrencePosition));
  return vocab::SentencePage{std::move(page.items), std::move(page.next)};
}

}  // namespace detail

Result<vocab::ItemPage> ListVocabulary(const Context& ctx, Store& s, const vocab::ListOptions& opts) {
  return detail::listVocabulary(ctx, s, opts, kItemPageBudget);
}

Result<vocab::SentencePage> VocabularyOccurrences(const Context& ctx, Store& s, const std::string& vocabID,
                                                  const vocab::SentenceOptions& opts) {
  return detail::vocabularyOccurrences(ctx, s, vocabID, opts, kSentencePageBudget);
}

Result<vocab::ReviewPage> VocabularyReviewCandidates(const Context& ctx, Store& s, const std::string& vocabID,
                                                     const vocab::ReviewOptions& opts, int64_t now) {
  DV_ASSIGN_OR_RETURN(int64_t limit, pageLimit(opts.Limit));
  const std::string scope = vocab::CursorScope("review", vocabID);
  DV_ASSIGN_OR_RETURN(vocab::Cursor cursor, vocab::DecodeCursor(opts.Cursor, scope));
  const bool hasPos = !opts.Cursor.empty();
  // The query below yields only priorities 0 and 1, so no cursor made here carries another value.
  if (hasPos && cursor.Priority != 0 && cursor.Priority != 1) return vocab::ErrInvalidCursor;
  // Every page of one listing splits due and not-due segments at the first page's instant.
  const int64_t asOf = hasPos ? cursor.AsOf : now;
  if (auto item = GetVocabulary(ctx, s, vocabID); !item) return item.error();

  // Grouping folds several occurrences in one segment into one candidate with the newest save
  // time. The LEFT JOIN keeps segments without a review state; their NULL due_at fails the
  // comparison, so they get priority 1. Occurrences whose segment now belongs to another source
  // are left out. The outer SELECT lets the position filter use the computed columns.
  std::string sql =
      "SELECT segment_id,source_id,due_at,collected_at,priority FROM (SELECT o.segment_id AS segment_id,"
      "g.source_id AS source_id,r.due_at AS due_at,max(o.created_at) AS collected_at,"
      "CASE WHEN r.due_at<=? THEN 0 ELSE 1 END AS priority "
      "FROM vocab_occurrence o JOIN segment g ON g.id=o.segment_id JOIN source src ON src.id=g.source_id "
      "LEFT JOIN review_state r ON r.segment_id=g.id "
      "WHERE o.vocab_id=? AND o.stale=0 AND o.source_id=g.source_id AND src.status='ready' "
      "GROUP BY o.segment_id,g.source_id,r.due_at)";
  // asOf comes first because the CASE placeholder precedes the one for vocab_id in the text.
  std::vector<Arg> args = {asOf, vocabID};
  if (hasPos) {
    // Priority ascends while time and id descend, so one row comparison cannot express the
    // position. After priority 0, time 50, id "b" come (0,50,"a"), (0,40,"x") and all rows of
    // priority 1.
    sql += " WHERE priority>? OR (priority=? AND (collected_at,segment_id)<(?,?))";
    args.insert(args.end(), {Arg(cursor.Priority), Arg(cursor.Priority), Arg(cursor.At), Arg(cursor.ID)});
  }
  sql += " ORDER BY priority,collected_at DESC,segment_id DESC LIMIT ?";
  // One extra row shows whether another page follows.
  args.emplace_back(limit + 1);
  // Keeps the numeric priority beside the candidate, because the next cursor needs it.
  struct Row5 {
    vocab::ReviewCandidate c;
    int priority = 0;
  };
  DV_ASSIGN_OR_RETURN(auto rows, queryMany(
                                     ctx, s,
                                     [](Row& r) {
                                       Row5 out;
                                       out.c.SegmentID = r.text();
                                       out.c.SourceID = r.text();
                                       out.c.DueAt = r.optionalInt();
                                       out.c.CollectedAt = r.integer();
                                       out.priority = static_cast<int>(r.integer());
                                       out.c.Due = out.priority == 0;
                                       return out;
                                     },
                                     sql, args));
  vocab::ReviewPage page;
  if (static_cast<int64_t>(rows.size()) > limit) {
    // With limit 50 and 51 rows, the extra one is dropped and the cursor names the 50th. It is
    // encoded before the loop below moves the candidates, and their ids, out of rows.
    rows.resize(limit);
    const Row5& last = rows.back();
    page.NextCursor = vocab::EncodeReviewCursor(scope, last.c.CollectedAt, last.c.SegmentID, asOf, last.priority);
  }
  page.Items.reserve(rows.size());
  for (auto& r : rows) page.Items.push_back(std::move(r.c));
  return page;
}

}  // namespace dovira::store
