/*
 * Turns attempts, mistakes, review states and word statistics into SQL and rows back into structs.
 * The two statement builders check their records and return a list without touching the database;
 * CreateAttempt and AddWordStats run such a list as one transaction, so a bad record is reported
 * before anything is written. Reads pair a SELECT with a decoder that takes columns by position,
 * so the two must change together. Paged lists first get limit and offset from the page and return
 * its error without querying.
 */
#include "store/attempts.h"

#include <algorithm>

namespace dovira::store {

namespace detail {

// One order serves three places: the SELECT, the INSERT in attemptStatements with its 15
// placeholders and values, and the reads in decodeAttempt. A new column has to be added to all of
// them at the same position.
const char* const kAttemptColumns =
    "id,segment_id,session_id,mode,input,accuracy,replays,hints_used,rate,duration_ms,suggested_grade,final_grade,"
    "created_at,segment_text_hash,segment_text_hash_version";

// The reads follow kAttemptColumns, not the order of the struct's fields, which differs. Swapping
// two reads of the same type would still compile and silently exchange their values.
Attempt decodeAttempt(Row& r) {
  Attempt a;
  a.ID = r.text();
  a.SegmentID = r.text();
  a.SessionID = r.optionalText();
  a.Mode = r.text();
  a.Input = r.text();
  a.Accuracy = r.real();
  a.Replays = r.integer();
  a.HintsUsed = r.integer();
  a.Rate = r.real();
  a.DurationMs = r.integer();
  a.SuggestedGrade = r.integer();
  a.FinalGrade = r.integer();
  a.CreatedAt = r.integer();
  a.SegmentTextHash = r.optionalText();
  a.SegmentTextHashVersion = r.optionalInt();
  return a;
}

}  // namespace detail

namespace {

// Shared by the review_state SELECTs and the upsert in PutReviewState; decodeReview reads in this
// order.
constexpr const char* kReviewColumns = "segment_id,due_at,stability,difficulty,reps,lapses,state,last_review_at";




// The tail is pasted into the SQL as it stands, so it should hold only fixed text, with values
// bound through placeholders.
std::string attemptSelect(const char* rest) {
  return std::string("SELECT ") + detail::kAttemptColumns + " FROM attempt " + rest;
}

}  // namespace

// The attempt's insert goes first, ahead of the mistakes that refer to it by attempt_id. Two
// mistakes therefore give three statements, and no mistakes give one.
Result<std::vector<Statement>> attemptStatements(const Attempt& a, const std::vector<Mistake>& mistakes) {
  DV_RETURN_IF_ERROR(requireID(a.ID));
  std::vector<Statement> list;
  list.reserve(mistakes.size() + 1);
  list.push_back({std::string("INSERT INTO attempt(") + detail::kAttemptColumns +
                      ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  {a.ID, a.SegmentID, optional(a.SessionID), a.Mode, a.Input, a.Accuracy, a.Replays, a.HintsUsed,
                   a.Rate, a.DurationMs, a.SuggestedGrade, a.FinalGrade, a.CreatedAt, optional(a.SegmentTextHash),
                   optional(a.SegmentTextHashVersion)}});
  for (const auto& m : mistakes) {
    DV_RETURN_IF_ERROR(requireID(m.ID));
    // Without this check a mistake carrying another attempt's id would be filed under that
    // attempt.
    if (m.AttemptID != a.ID) return ErrMistakeAttempt;
    list.push_back({"INSERT INTO mistake(id,attempt_id,pos,expected,got,type) VALUES(?,?,?,?,?,?)",
                    {m.ID, m.AttemptID, m.Pos, optional(m.Expected), optional(m.Got), m.Type}});
  }
  return list;
}

// Each stat becomes its own upsert, so a word listed twice is counted twice: with no stored row,
// errors 1 and seen 2 followed by errors 0 and seen 3 end as errors 1 and seen 5. An empty list
// gives no statements.
Result<std::vector<Statement>> wordStatStatements(const std::vector<WordStat>& stats) {
  std::vector<Statement> list;
  list.reserve(stats.size());
  for (const auto& w : stats) {
    // Zero counts pass; a negative one would lower the stored totals, since the upsert adds.
    if (w.Word.empty() || w.Errors < 0 || w.Seen < 0) return ErrInvalidWordStat;
    // NULL on either side yields the other side; max() alone would give NULL.
    list.push_back({"INSERT INTO word_stat(word,errors,seen,last_error_at) VALUES(?,?,?,?) ON CONFLICT(word) DO "
                    "UPDATE SET errors=errors+excluded.errors,seen=seen+excluded.seen,last_error_at=CASE "
                    "WHEN last_error_at IS NULL THEN excluded.last_error_at WHEN excluded.last_error_at IS NULL "
                    "THEN last_error_at ELSE max(last_error_at,excluded.last_error_at) END",
                    {w.Word, w.Errors, w.Seen, optional(w.LastErrorAt)}});
  }
  return list;
}

Error CreateAttempt(const Context& ctx, Store& s, const Attempt& attempt, const std::vector<Mistake>& mistakes) {
  auto list = attemptStatements(attempt, mistakes);
  if (!list) return list.error();
  return s.transaction(ctx, *list);
}

Result<Attempt> GetAttempt(const Context& ctx, Store& s, const std::string& id) {
  return queryOne(ctx, s, detail::decodeAttempt, attemptSelect("WHERE id=?"), {id});
}

Result<std::vector<Attempt>> ListAttempts(const Context& ctx, Store& s, const std::string& segmentID, const Page& page) {
  DV_ASSIGN_OR_RETURN(auto lim, page.args());
  // The id settles ties in created_at, so that rows made at the same time keep their order from
  // one page to the next.
  return queryMany(ctx, s, detail::decodeAttempt,
                   attemptSelect("WHERE segment_id=? ORDER BY created_at DESC, id LIMIT ? OFFSET ?"),
                   {segmentID, lim.first, lim.second});
}

Result<std::vector<Mistake>> ListMistakes(const Context& ctx, Store& s, const std::string& attemptID, const Page& page) {
  DV_ASSIGN_OR_RETURN(auto lim, page.args());
  return queryMany(ctx, s, detail::decodeMistake,
                   "SELECT id,attempt_id,pos,expected,got,type FROM mistake WHERE attempt_id=? ORDER BY pos, id "
                   "LIMIT ? OFFSET ?",
                   {attemptID, lim.first, lim.second});
}

Error SetAttemptGrade(const Context& ctx, Store& s, const std::string& id, int64_t grade) {
  // A default Attempt holds grade 0, which is outside the accepted range and cannot be set through
  // here.
  if (grade < 1 || grade > 4) return ErrInvalidGrade;
  return s.changeOne(ctx, "UPDATE attempt SET final_grade=? WHERE id=?", {grade, id});
}

Error DeleteAttempt(const Context& ctx, Store& s, const std::string& id) {
  return s.changeOne(ctx, "DELETE FROM attempt WHERE id=?", {id});
}

// Unlike the word statistics, a second write replaces the whole state instead of adding to it. An
// absent LastReviewAt therefore clears a stored time.
Error PutReviewState(const Context& ctx, Store& s, const ReviewState& st) {
  auto r = s.execute(ctx,
                     std::string("INSERT INTO review_state(") + kReviewColumns +
                         ") VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(segment_id) DO UPDATE SET due_at=excluded.due_at,"
                         "stability=excluded.stability,difficulty=excluded.difficulty,reps=excluded.reps,"
                         "lapses=excluded.lapses,state=excluded.state,last_review_at=excluded.last_review_at",
                     {st.SegmentID, st.DueAt, st.Stability, st.Difficulty, st.Reps, st.Lapses, st.State,
                      optional(st.LastReviewAt)});
  return r ? Error() : r.error();
}

Result<ReviewState> GetReviewState(const Context& ctx, Store& s, const std::string& segmentID) {
  return queryOne(ctx, s, detail::decodeReview,
                  std::string("SELECT ") + kReviewColumns + " FROM review_state WHERE segment_id=?", {segmentID});
}

// The bound includes t itself: a card due at 100 is listed for t = 100 but not for t = 99. The
// longest overdue cards come first.
Result<std::vector<ReviewState>> ListDueReviews(const Context& ctx, Store& s, int64_t t, const Page& page) {
  DV_ASSIGN_OR_RETURN(auto lim, page.args());
  return queryMany(ctx, s, detail::decodeReview,
                   std::string("SELECT ") + kReviewColumns +
                       " FROM review_state WHERE due_at<=? ORDER BY due_at, segment_id LIMIT ? OFFSET ?",
                   {t, lim.first, lim.second});
}

Error DeleteReviewState(const Context& ctx, Store& s, const std::string& segmentID) {
  return s.changeOne(ctx, "DELETE FROM review_state WHERE segment_id=?", {segmentID});
}

Error AddWordStats(const Context& ctx, Store& s, const std::vector<WordStat>& stats) {
  auto list = wordStatStatements(stats);
  if (!list) return list.error();
  return s.transaction(ctx, *list);
}

Result<WordStat> GetWordStat(const Context& ctx, Store& s, const std::string& word) {
  return queryOne(ctx, s, detail::decodeWordStat, "SELECT word,errors,seen,last_error_at FROM word_stat WHERE word=?", {word});
}

// Looks the words up in groups to bound the number of placeholders in one query: 1200 words make
// queries of 500, 500 and 200. Words without a row are simply missing from the result, and an
// empty list runs no query. A word repeated within a group comes back once, but one repeated in
// different groups comes back once for each group.
Result<std::vector<WordStat>> WordStatsOf(const Context& ctx, Store& s, const std::vector<std::string>& words) {
  constexpr size_t kChunk = 500;
  std::vector<WordStat> out;
  for (size_t at = 0; at < words.size(); at += kChunk) {
    // The loop condition keeps n at 1 or more, so the IN list is never empty.
    const size_t n = std::min(kChunk, words.size() - at);
    std::string sql = "SELECT word,errors,seen,last_error_at FROM word_stat WHERE word IN (";
    std::vector<Arg> args;
    args.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // Only placeholders are added to the text, such as ?,?,? for three words; the words
      // themselves are bound.
      sql += i ? ",?" : "?";
      args.emplace_back(words[at + i]);
    }
    sql += ")";
    // A failing group ends the call with its error, and rows gathered from earlier groups are
    // dropped.
    DV_ASSIGN_OR_RETURN(auto rows, queryMany(ctx, s, detail::decodeWordStat, sql, args));
    for (auto& w : rows) out.push_back(std::move(w));
  }
  return out;
}

Result<std::vector<WordStat>> ListWordStats(const Context& ctx, Store& s, const Page& page) {
  DV_ASSIGN_OR_RETURN(auto lim, page.args());
  return queryMany(ctx, s, detail::decodeWordStat,
                   "SELECT word,errors,seen,last_error_at FROM word_stat ORDER BY errors DESC, word LIMIT ? OFFSET ?",
                   {lim.first, lim.second});
}

Error DeleteWordStat(const Context& ctx, Store& s, const std::string& word) {
  return s.changeOne(ctx, "DELETE FROM word_stat WHERE word=?", {word});
}

namespace detail {

// Expected and Got are both nullable text side by side, so exchanging their reads would go
// unnoticed by the compiler.
Mistake decodeMistake(Row& r) {
  Mistake m;
  m.ID = r.text();
  m.AttemptID = r.text();
  m.Pos = r.integer();
  m.Expected = r.optionalText();
  m.Got = r.optionalText();
  m.Type = r.text();
  return m;
}

ReviewState decodeReview(Row& r) {
  ReviewState s;
  s.SegmentID = r.text();
  s.DueAt = r.integer();
  s.Stability = r.real();
  s.Difficulty = r.real();
  s.Reps = r.integer();
  s.Lapses = r.integer();
  s.State = r.text();
  s.LastReviewAt = r.optionalInt();
  return s;
}

// Three queries rely on this column order: GetWordStat, WordStatsOf and ListWordStats. A NULL
// last_error_at becomes an absent time, not 0.
WordStat decodeWordStat(Row& r) {
  WordStat w;
  w.Word = r.text();
  w.Errors = r.integer();
  w.Seen = r.integer();
  w.LastErrorAt = r.optionalInt();
  return w;
}

}  // namespace detail

}  // namespace dovira::store
