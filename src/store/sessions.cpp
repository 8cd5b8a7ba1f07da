/*
 * Stores daily sessions and works out from segments, attempts and review states what a day can
 * offer and what a session has achieved. Candidate queries feed the planning, and the plan is kept
 * in the session row as a JSON draft. Progress and replanning are written as a compare and set:
 * the UPDATE names the values the caller read, and a row that no longer matches gives
 * ErrSessionChanged. Drafts pass through draftArg both when stored and when compared, because the
 * comparison is on the bound value. The summary and item snapshots use one statement each, so
 * their parts come from the same state of the database.
 */
#include "store/sessions.h"

#include <cmath>

#include "store/attempts.h"

namespace dovira::store {

namespace detail {

// Parsing and writing the draft again removes differences of layout, so `draft IS ?` can match a
// text that was spaced differently. Invalid JSON is an error here, before any statement runs.
Result<Arg> draftArg(std::string_view raw) {
  if (raw.empty()) return Arg();
  auto v = json::read(raw);
  if (!v) return v.error();
  return jsonValue(*v);
}

}  // namespace detail

namespace {

// decodeSession reads these by position and both INSERTs bind in this order, so a change here has
// to be made in all three.
constexpr const char* kSessionColumns = "id,day,planned_review,planned_new,completed,draft,started_at,finished_at";

// A JSON column kept as text in the store's own form; NULL stays empty.
std::string rawJSON(Row& r) {
  std::string out;
  r.json([&](const json::Value& v) -> Error {
    auto text = json::write(v);
    if (!text) return text.error();
    // A JSON null is treated like a missing value, so callers have a single empty form to test
    // for.
    out = *text == "null" ? std::string() : std::move(*text);
    return {};
  });
  return out;
}


// Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. Infinity and NaN give 0, since converting them
// to an integer is undefined in C++.
int64_t truncated(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::trunc(v));
}

// Reads by position, so ReviewCandidates and kNewCandidates must select id, due time, length and
// typical time in this order.
PlanCandidate decodeCandidate(Row& r) {
  PlanCandidate c;
  c.ID = r.text();
  c.DueAt = r.integer();
  c.DurationMs = r.integer();
  c.TypicalMs = truncated(r.real());
  return c;
}

// The mean of the counted durations of the segment's 20 latest attempts that have one, or 0.
constexpr const char* kTypicalMs =
    "coalesce((SELECT avg(d) FROM (SELECT " DV_COUNTED_ANSWER_SQL("") " AS d FROM attempt WHERE segment_id=s.id AND duration_ms>0 "
    "ORDER BY created_at DESC, id DESC LIMIT 20)),0)";

// The two zeros stand for the due time and the typical time, which a segment with neither review
// state nor attempts cannot have. The text ends inside WHERE so that inSourceOrder can append its
// source filter.
constexpr const char* kNewCandidates =
    "SELECT s.id,0,s.end_ms-s.start_ms,0 FROM segment s JOIN source src ON src.id=s.source_id "
    "WHERE src.status='ready' AND NOT EXISTS(SELECT 1 FROM attempt a WHERE a.segment_id=s.id) "
    "AND NOT EXISTS(SELECT 1 FROM review_state r WHERE r.segment_id=s.id)";

// The ids settle ties, so rows with equal times or indexes come in the same order on each call.
// The LIMIT parameter is the last one bound.
constexpr const char* kNewOrder = " ORDER BY src.created_at, src.id, s.idx, s.id LIMIT ?";

// The ready sources in the order their new sentences are taken (and only those of which some
// sentence has been answered, when `begunOnly`). The begun ones are found from the answers.
Result<std::vector<std::string>> sourcesInOrder(const Context& ctx, Store& s, bool begunOnly) {
  std::string sql = "SELECT id FROM source WHERE status='ready'";
  if (begunOnly) {
    // SQLite does not reorder a CROSS JOIN, so it starts from the attempts and looks up the
    // segment of each, instead of walking the segments first.
    sql += " AND id IN (SELECT DISTINCT s2.source_id FROM attempt a2 CROSS JOIN segment s2 ON s2.id=a2.segment_id)";
  }
  // Must agree with the leading keys of kNewOrder. Otherwise the joined batches of inSourceOrder
  // would not be in the order of a single sort.
  sql += " ORDER BY created_at, id";
  return queryMany(ctx, s, [](Row& r) { return r.text(); }, sql);
}

// The first `limit` rows (all of them when negative) of `select` in the new sentences' order
// (`kNewOrder`). Sorting every new sentence of the library before the limit costs what the
// library holds, so the rows are taken source by source instead: from the first source, then
// from the next two, four, ... in their order, until the limit is reached. Each batch is sorted
// alone, and the batches follow one another in that order, so the rows are those of one sort.
// `select` ends inside its WHERE clause, with `args` for its parameters.
template <class T, class F>
Result<std::vector<T>> inSourceOrder(const Context& ctx, Store& s, F&& decode, const std::string& select,
                                     std::vector<Arg> args, bool begunOnly, int64_t limit) {
  // Caps the source ids, and with them the parameters, of one statement.
  constexpr size_t kMaxBatch = 256;
  std::vector<T> out;
  if (limit == 0) return out;
  DV_ASSIGN_OR_RETURN(auto sources, sourcesInOrder(ctx, s, begunOnly));
  // With five sources the batches hold 1, 2 and 2. A small limit often ends after the first
  // source, while a long search still needs few statements.
  size_t batch = 1;
  for (size_t at = 0; at < sources.size() && (limit < 0 || static_cast<int64_t>(out.size()) < limit);) {
    const size_t n = std::min(batch, sources.size() - at);
    std::string sql = select + " AND s.source_id IN (";
    // Parameters go in the order of the text: those of `select`, then the source ids, then the
    // limit. The copy keeps `args` intact for the next batch.
    std::vector<Arg> all = args;
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ",?" : "?";
      all.emplace_back(sources[at + i]);
    }
    sql += std::string(")") + kNewOrder;
    // Asks just for what is still wanted: with a limit of 10 and 7 rows found, it binds 3. SQLite
    // reads a negative LIMIT as no limit.
    all.emplace_back(limit < 0 ? int64_t{-1} : limit - static_cast<int64_t>(out.size()));
    DV_ASSIGN_OR_RETURN(auto rows, queryMany(ctx, s, decode, sql, all));
    for (auto& r : rows) out.push_back(std::move(r));
    at += n;
    batch = std::min(batch * 2, kMaxBatch);
  }
  return out;
}

// Zero changed rows means that the WHERE clause no longer matched. A session id that does not
// exist gives the same error.
Error sessionChangedUnlessOne(const Result<WriteResult>& r) {
  if (!r) return r.error();
  return r->changes == 1 ? Error() : ErrSessionChanged;
}

// JSON members built by SQLite, read by name as the classic reader does.
Error need(const json::Value& obj, const char* name, std::string& out) {
  const auto* v = json::field(obj, name);
  // A missing member and a null both leave `out` as it was, so the record keeps its default. A
  // value of another type is an error that names the member.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return newError(std::string(name) + ": want a string");
  out = v->get<std::string>();
  return {};
}
Error need(const json::Value& obj, const char* name, int64_t& out) {
  const auto* v = json::field(obj, name);
  if (!v || v->is_null()) return {};
  // A number written with a fraction, such as 2.0, is refused even though its value is whole.
  if (!v->is_number_integer()) return newError(std::string(name) + ": want an integer");
  out = v->get<int64_t>();
  return {};
}
Error need(const json::Value& obj, const char* name, double& out) {
  const auto* v = json::field(obj, name);
  if (!v || v->is_null()) return {};
  // Accepts integers as well, so an accuracy that arrives as 1 decodes like 1.0.
  if (!v->is_number()) return newError(std::string(name) + ": want a number");
  out = v->get<double>();
  return {};
}
Error need(const json::Value& obj, const char* name, bool& out) {
  const auto* v = json::field(obj, name);
  if (!v || v->is_null()) return {};
  // Takes JSON true and false but not 0 and 1, which is why SessionItems builds 'Done' with
  // json('true') and json('false').
  if (!v->is_boolean()) return newError(std::string(name) + ": want a boolean");
  out = v->get<bool>();
  return {};
}

// Appends one record for each array element. A null list adds nothing, and a null element adds a
// record with default values so that the count is kept. The first element that fails ends the
// decoding, with the earlier ones already in `out`.
template <class T, class F>
Error decodeList(const json::Value& v, std::vector<T>& out, F&& fields) {
  if (v.is_null()) return {};
  if (!v.is_array()) return newError("want an array");
  for (const auto& item : v) {
    T rec;
    if (!item.is_null()) {
      if (!item.is_object()) return newError("want an object");
      DV_RETURN_IF_ERROR(fields(item, rec));
    }
    out.push_back(std::move(rec));
  }
  return {};
}

}  // namespace

Result<DailySession> GetDailySession(const Context& ctx, Store& s, const std::string& id) {
  return queryOne(ctx, s, detail::decodeSession, std::string("SELECT ") + kSessionColumns + " FROM daily_session WHERE id=?",
                  {id});
}

Result<DailySession> GetDailySessionByDay(const Context& ctx, Store& s, const std::string& day) {
  return queryOne(ctx, s, detail::decodeSession, std::string("SELECT ") + kSessionColumns + " FROM daily_session WHERE day=?",
                  {day});
}

// Returns true when the row was inserted and false when the day already has a session, which is
// left untouched. Of two callers creating the same day, one gets true. The conflict clause names
// the day alone, so a repeated id on another day is an error, not false.
Result<bool> CreateDailySession(const Context& ctx, Store& s, const DailySession& d) {
  auto draft = detail::draftArg(d.Draft);
  if (!draft) return wrap(draft.error(), "store: draft");
  auto r = s.execute(ctx,
                     std::string("INSERT INTO daily_session(") + kSessionColumns +
                         ") VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(day) DO NOTHING",
                     {d.ID, d.Day, d.PlannedReview, d.PlannedNew, d.Completed, *draft, optional(d.StartedAt),
                      optional(d.FinishedAt)});
  if (!r) return r.error();
  return r->changes == 1;
}

// Overwrites the whole row of this id without looking at what is stored. Code that must not lose a
// concurrent change goes through UpdateSessionProgress or ReplanSession. A day held by a session
// with another id is not covered by the conflict clause and fails.
Error PutDailySession(const Context& ctx, Store& s, const DailySession& d) {
  DV_RETURN_IF_ERROR(requireID(d.ID));
  auto draft = detail::draftArg(d.Draft);
  if (!draft) return wrap(draft.error(), "store: draft");
  auto r = s.execute(ctx,
                     std::string("INSERT INTO daily_session(") + kSessionColumns +
                         ") VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET day=excluded.day,"
                         "planned_review=excluded.planned_review,planned_new=excluded.planned_new,"
                         "completed=excluded.completed,draft=excluded.draft,started_at=excluded.started_at,"
                         "finished_at=excluded.finished_at",
                     {d.ID, d.Day, d.PlannedReview, d.PlannedNew, d.Completed, *draft, optional(d.StartedAt),
                      optional(d.FinishedAt)});
  return r ? Error() : r.error();
}

Error DeleteDailySession(const Context& ctx, Store& s, const std::string& id) {
  return s.changeOne(ctx, "DELETE FROM daily_session WHERE id=?", {id});
}

// The bound is exclusive: a review due exactly at `dueBefore` is left out. Segments of sources
// that are not ready are skipped though their review state remains. Equal due times are ordered by
// id, so the cut at the limit is repeatable.
Result<std::vector<PlanCandidate>> ReviewCandidates(const Context& ctx, Store& s, int64_t dueBefore, int64_t limit) {
  return queryMany(ctx, s, decodeCandidate,
                   std::string("SELECT s.id,r.due_at,s.end_ms-s.start_ms,") + kTypicalMs +
                       " FROM review_state r JOIN segment s ON s.id=r.segment_id JOIN source src ON "
                       "src.id=s.source_id WHERE r.due_at<? AND src.status='ready' ORDER BY r.due_at, s.id LIMIT ?",
                   {dueBefore, limit});
}

// Takes from any ready source, oldest first; a negative limit returns the whole list.
Result<std::vector<PlanCandidate>> NewCandidates(const Context& ctx, Store& s, int64_t limit) {
  return inSourceOrder<PlanCandidate>(ctx, s, decodeCandidate, kNewCandidates, {}, false, limit);
}

// Differs from NewCandidates in one flag: it keeps to sources in which some segment has been
// attempted.
Result<std::vector<PlanCandidate>> ExtraNewCandidates(const Context& ctx, Store& s, int64_t limit) {
  return inSourceOrder<PlanCandidate>(ctx, s, decodeCandidate, kNewCandidates, {}, true, limit);
}

namespace {

// The first parameter of any query built on this is the text limit. The cast to BLOB makes
// length() count bytes: "é" in UTF-8 counts 2, not 1. The fourth column, read as Fresh, needs both
// no attempt and no review state.
constexpr const char* kDaySegmentColumns =
    "SELECT s.id,src.status='ready',length(CAST(s.text AS BLOB))<=?,"
    "NOT EXISTS(SELECT 1 FROM attempt a WHERE a.segment_id=s.id) AND r.segment_id IS NULL,"
    "s.end_ms-s.start_ms,";

// Reads by position in the order of daySelect. DueAt stays empty for a segment without review
// state and LastAnsweredAt for one without attempts, so neither is mistaken for time 0.
DaySegment decodeDaySegment(Row& r) {
  DaySegment d;
  d.ID = r.text();
  d.Ready = r.integer() != 0;
  d.Practicable = r.integer() != 0;
  d.Fresh = r.integer() != 0;
  d.DurationMs = r.integer();
  d.TypicalMs = truncated(r.real());
  d.DueAt = r.optionalInt();
  d.SourceCreatedAt = r.integer();
  d.LastAnsweredAt = r.optionalInt();
  return d;
}

// The LEFT JOIN keeps segments that have no review state. Callers add their own WHERE clause and
// may use the aliases s, src and r in it.
std::string daySelect() {
  return std::string(kDaySegmentColumns) + kTypicalMs +
         ",r.due_at,src.created_at,(SELECT max(created_at) FROM attempt a WHERE a.segment_id=s.id) FROM segment s JOIN source src ON src.id=s.source_id LEFT JOIN review_state r ON "
         "r.segment_id=s.id";
}

// Keeps the order of the rows. With rows a, b, c, skip {a} and limit 2, the result is b, c;
// callers therefore fetch as many extra rows as there are ids to skip.
std::vector<DaySegment> withoutSkipped(std::vector<DaySegment> rows, const std::set<std::string>& skip, int64_t limit) {
  std::vector<DaySegment> out;
  for (auto& d : rows) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (!skip.count(d.ID)) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Describes the given segments even when their source is not ready or their text too long, and
// leaves that to the flags. Ids not stored are missing from the result, and its order is not that
// of `ids`, so callers match by id.
Result<std::vector<DaySegment>> DaySegments(const Context& ctx, Store& s, const std::vector<std::string>& ids,
                                            int64_t maxTextBytes) {
  // Bounds the parameters of one statement: 1,200 ids run as 500, 500 and 200.
  constexpr size_t kChunk = 500;
  std::vector<DaySegment> out;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    const size_t n = std::min(kChunk, ids.size() - at);
    std::string sql = daySelect() + " WHERE s.id IN (";
    // The text limit comes first because its parameter stands in the column list, ahead of the
    // ids.
    std::vector<Arg> args{maxTextBytes};
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ",?" : "?";
      args.emplace_back(ids[at + i]);
    }
    sql += ")";
    DV_ASSIGN_OR_RETURN(auto rows, queryMany(ctx, s, decodeDaySegment, sql, args));
    for (auto& d : rows) out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<DaySegment>> DayReviewCandidates(const Context& ctx, Store& s, int64_t dueBefore,
                                                    int64_t maxTextBytes, const std::set<std::string>& skip,
                                                    int64_t limit) {
  // Besides saving a query, this keeps a negative limit from reaching SQLite, where it would mean
  // no limit.
  if (limit <= 0) return std::vector<DaySegment>{};
  // The text limit is bound twice, for the column and for the filter. `r.due_at<?` is not true for
  // NULL, so segments kept by the LEFT JOIN without a review state drop out. At most skip.size()
  // rows can be removed afterwards, so the larger LIMIT still leaves enough.
  DV_ASSIGN_OR_RETURN(auto rows,
                      queryMany(ctx, s, decodeDaySegment,
                                daySelect() +
                                    " WHERE r.due_at<? AND src.status='ready' AND length(CAST(s.text AS BLOB))<=? "
                                    "ORDER BY r.due_at, s.id LIMIT ?",
                                {maxTextBytes, dueBefore, maxTextBytes, limit + static_cast<int64_t>(skip.size())}));
  return withoutSkipped(std::move(rows), skip, limit);
}

Result<std::vector<DaySegment>> DayNewCandidates(const Context& ctx, Store& s, int64_t maxTextBytes, bool begunOnly,
                                                 const std::set<std::string>& skip, int64_t limit) {
  if (limit <= 0) return std::vector<DaySegment>{};
  // Repeats in WHERE the tests behind the Ready, Practicable and Fresh columns, so the rows have
  // these three flags set. It ends inside WHERE, as inSourceOrder requires.
  const std::string sql = daySelect() +
                          " WHERE src.status='ready' AND r.segment_id IS NULL AND NOT EXISTS(SELECT 1 FROM attempt a "
                          "WHERE a.segment_id=s.id) AND length(CAST(s.text AS BLOB))<=?";
  // The sum is positive here, so inSourceOrder cannot take it for its unlimited case.
  DV_ASSIGN_OR_RETURN(auto rows, inSourceOrder<DaySegment>(ctx, s, decodeDaySegment, sql, {maxTextBytes, maxTextBytes}, begunOnly,
                                               limit + static_cast<int64_t>(skip.size())));
  return withoutSkipped(std::move(rows), skip, limit);
}

// Returns those of the given segments that still wait for an answer in this session. Segments that
// are no longer stored or whose source is not ready are left out, just like answered ones.
Result<std::set<std::string>> PendingSessionSegments(const Context& ctx, Store& s, const std::string& sessionID,
                                                     const std::vector<std::string>& segmentIDs,
                                                     const std::map<std::string, int64_t>& answeredBefore) {
  constexpr size_t kChunk = 500;
  std::set<std::string> out;
  for (size_t at = 0; at < segmentIDs.size(); at += kChunk) {
    const size_t n = std::min(kChunk, segmentIDs.size() - at);
    std::string sql =
        "SELECT s.id,(SELECT count(*) FROM attempt a WHERE a.session_id=? AND a.segment_id=s.id) FROM segment s "
        "JOIN source src ON src.id=s.source_id WHERE src.status='ready' AND s.id IN (";
    // The session id is bound first, since the attempt count stands in the column list ahead of
    // the IN clause.
    std::vector<Arg> args{sessionID};
    args.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ",?" : "?";
      args.emplace_back(segmentIDs[at + i]);
    }
    sql += ")";
    DV_ASSIGN_OR_RETURN(auto rows, queryMany(ctx, s, [](Row& r) {
                          std::pair<std::string, int64_t> p;
                          p.first = r.text();
                          p.second = r.integer();
                          return p;
                        }, sql, args));
    for (auto& [id, attempts] : rows) {
      auto allowed = answeredBefore.find(id);
      // An id missing from `answeredBefore` counts as 0, so a single attempt settles it. With 1
      // recorded there, one attempt leaves the segment pending and a second one settles it.
      if (attempts <= (allowed == answeredBefore.end() ? 0 : allowed->second)) out.insert(std::move(id));
    }
  }
  return out;
}

// Segments without an attempt in the session are absent from the map, so a lookup that finds
// nothing means 0.
Result<std::map<std::string, int64_t>> SessionAttemptCounts(const Context& ctx, Store& s, const std::string& sessionID) {
  DV_ASSIGN_OR_RETURN(auto rows, queryMany(
                                     ctx, s,
                                     [](Row& r) {
                                       std::pair<std::string, int64_t> p;
                                       p.first = r.text();
                                       p.second = r.integer();
                                       return p;
                                     },
                                     "SELECT segment_id,count(*) FROM attempt WHERE session_id=? GROUP BY segment_id",
                                     {sessionID}));
  return std::map<std::string, int64_t>(rows.begin(), rows.end());
}

// One attempt is enough for a segment to be listed, whatever its accuracy.
Result<std::vector<std::string>> CompletedSessionSegments(const Context& ctx, Store& s, const std::string& sessionID) {
  return queryMany(
      ctx, s, [](Row& r) { return r.text(); },
      "SELECT DISTINCT segment_id FROM attempt WHERE session_id=? ORDER BY segment_id", {sessionID});
}

// Counts segments, not attempts: three checks of one segment and one of another give 2.
// ReplanSession compares its `completed` with this same count.
Result<int64_t> SessionCompletedCount(const Context& ctx, Store& s, const std::string& sessionID) {
  return queryOne(
      ctx, s, [](Row& r) { return r.integer(); }, "SELECT count(DISTINCT segment_id) FROM attempt WHERE session_id=?",
      {sessionID});
}

// Stores a new draft provided that the stored one still equals `before`. With a segment id, it
// also requires that this segment is still open, so a step cannot be applied twice or to a
// finished session. Whatever the failed condition, the caller gets ErrSessionChanged and has to
// read again.
Error UpdateSessionProgress(const Context& ctx, Store& s, const std::string& sessionID, const std::string& before,
                            const std::string& draft, std::optional<int64_t> finishedAt,
                            const std::string& segmentID, int64_t answeredBefore) {
  DV_ASSIGN_OR_RETURN(Arg draftValue, detail::draftArg(draft));
  DV_ASSIGN_OR_RETURN(Arg beforeValue, detail::draftArg(before));
  // IS lets an absent draft match an absent one, which = would not. coalesce keeps the first
  // finishing time: with 100 stored, a later 200 is ignored.
  std::string sql = "UPDATE daily_session SET draft=?,finished_at=coalesce(finished_at,?) WHERE id=? AND draft IS ?";
  std::vector<Arg> args{draftValue, optional(finishedAt), sessionID, beforeValue};
  // No more than `answeredBefore` attempts may exist: with 1, the update passes at one attempt and
  // fails once a second is stored. The segment must also still exist in a ready source.
  if (!segmentID.empty()) {
    sql +=
        " AND finished_at IS NULL AND (SELECT count(*) FROM attempt WHERE session_id=? AND segment_id=?)<=? AND "
        "EXISTS(SELECT 1 FROM segment s JOIN source src ON src.id=s.source_id WHERE s.id=? AND src.status='ready')";
    // Follows the order of the appended conditions; the segment id is needed twice, for the count
    // and for the source check.
    args.insert(args.end(), {sessionID, segmentID, answeredBefore, segmentID});
  }
  return sessionChangedUnlessOne(s.execute(ctx, sql, args));
}

// Replaces the plan if the row still holds the fields of `current` named in the WHERE clause.
// `completed` is written and also checked against the attempts, so an answer stored since the
// caller counted refuses the replan.
Error ReplanSession(const Context& ctx, Store& s, const DailySession& current, const DailySession& next,
                    int64_t completed) {
  DV_ASSIGN_OR_RETURN(Arg nextDraft, detail::draftArg(next.Draft));
  DV_ASSIGN_OR_RETURN(Arg currentDraft, detail::draftArg(current.Draft));
  // finished_at is overwritten here, not merged as in UpdateSessionProgress, so a `next` without
  // one reopens the session. The start time is compared but not changed.
  return sessionChangedUnlessOne(s.execute(
      ctx,
      "UPDATE daily_session SET planned_review=?,planned_new=?,draft=?,finished_at=?,completed=? WHERE id=? AND "
      "day=? AND draft IS ? AND planned_review=? AND planned_new=? AND finished_at IS ? AND started_at IS ? AND "
      "(SELECT count(DISTINCT segment_id) FROM attempt WHERE session_id=?)=?",
      {next.PlannedReview, next.PlannedNew, nextDraft, optional(next.FinishedAt), completed, current.ID, current.Day,
       currentDraft, current.PlannedReview, current.PlannedNew, optional(current.FinishedAt),
       optional(current.StartedAt), current.ID, completed}));
}

// Returns the draft together with details of the segments it names. UNION drops repeated ids, so a
// segment both in the base and in the queue appears once. Deleted segments are missing, and no
// order is set, so callers join the items to the draft by id. A session without a draft gives an
// empty list.
Result<SessionItemsSnapshot> SessionItems(const Context& ctx, Store& s, const std::string& sessionID) {
  // The ids of the draft's base, again and extra items and of its queue; member names are exact here.
  constexpr const char* sql =
      "SELECT d.draft,(SELECT json_group_array(json_object('SegmentID',s.id,'SourceID',s.source_id,'SourceTitle',"
      "src.title,'Index',s.idx,'DurationMs',max(0,s.end_ms-s.start_ms),'Done',CASE WHEN EXISTS(SELECT 1 FROM "
      "attempt a WHERE a.session_id=d.id AND a.segment_id=s.id) THEN json('true') ELSE json('false') END,"
      "'Attempts',(SELECT count(*) FROM attempt a WHERE a.session_id=d.id AND a.segment_id=s.id))) "
      "FROM segment s JOIN source src ON src.id=s.source_id WHERE s.id IN ("
      "SELECT json_extract(b.value,'$.ID') FROM json_each(d.draft,'$.Base') b "
      "UNION SELECT json_extract(e.value,'$.ID') FROM json_each(d.draft,'$.Extras') e "
      "UNION SELECT json_extract(a.value,'$.ID') FROM json_each(d.draft,'$.Again') a "
      "UNION SELECT q.value FROM json_each(d.draft,'$.Queue') q)) "
      "FROM daily_session d WHERE d.id=?";
  return queryOne(
      ctx, s,
      [](Row& r) {
        SessionItemsSnapshot snap;
        // Columns are read from left to right, so the draft has to be taken before the list.
        snap.Draft = rawJSON(r);
        r.json([&](const json::Value& v) {
          return decodeList(v, snap.Items, [](const json::Value& o, SessionPlanItem& it) -> Error {
            DV_RETURN_IF_ERROR(need(o, "SegmentID", it.SegmentID));
            DV_RETURN_IF_ERROR(need(o, "SourceID", it.SourceID));
            DV_RETURN_IF_ERROR(need(o, "SourceTitle", it.SourceTitle));
            DV_RETURN_IF_ERROR(need(o, "Index", it.Index));
            DV_RETURN_IF_ERROR(need(o, "DurationMs", it.DurationMs));
            DV_RETURN_IF_ERROR(need(o, "Attempts", it.Attempts));
            return need(o, "Done", it.Done);
          });
        });
        return snap;
      },
      sql, {sessionID});
}

// Checks, hints and time add up the attempts of a segment in this session, while accuracy, word
// and mistake count come from the first one. A segment checked three times thus shows Checks 3
// with the accuracy of its first try. The first result column lists the mistakes of all attempts,
// and the count by type covers first attempts alone. An unknown session id finds no row in
// daily_session.
Result<SessionSummarySnapshot> SessionSummary(const Context& ctx, Store& s, const std::string& sessionID,
                                              int64_t dayEnd, int64_t tomorrowEnd) {
  // Per sentence of the session: its first attempt (smallest rowid), checks, hints and time.
  constexpr const char* sql =
      "WITH firsts AS (SELECT g.segment_id,g.first_rowid,g.checks,g.hints,g.dur,a.id AS attempt_id,"
      "a.accuracy AS accuracy FROM (SELECT segment_id,min(rowid) AS first_rowid,count(*) AS checks,"
      "sum(hints_used) AS hints,sum(" DV_COUNTED_ANSWER_SQL("") ") AS dur FROM attempt WHERE session_id=? GROUP BY segment_id) g "
      "JOIN attempt a ON a.rowid=g.first_rowid) "
      "SELECT "
      "(SELECT json_group_array(json_object('Type',m.type,'Expected',coalesce(m.expected,''),'Got',"
      "coalesce(m.got,''))) FROM attempt a JOIN mistake m ON m.attempt_id=a.id WHERE a.session_id=?),"
      "(SELECT json_group_array(json_object('SegmentID',f.segment_id,'Text',coalesce(f.text,''),'Word',f.word,"
      "'Got',f.got,'Checks',f.checks,'HintsUsed',f.hints,'DurationMs',f.dur,'MistakeCount',f.mistakes,"
      "'DueAt',f.due,'Accuracy',f.accuracy)) FROM (SELECT x.segment_id,x.checks,x.hints,x.dur,x.accuracy,"
      "(SELECT text FROM segment WHERE id=x.segment_id) AS text,"
      "coalesce((SELECT m.expected FROM mistake m WHERE m.attempt_id=x.attempt_id ORDER BY m.pos,m.id LIMIT 1),'') "
      "AS word,"
      "coalesce((SELECT m.got FROM mistake m WHERE m.attempt_id=x.attempt_id ORDER BY m.pos,m.id LIMIT 1),'') AS got,"
      "(SELECT count(*) FROM mistake m WHERE m.attempt_id=x.attempt_id) AS mistakes,"
      "coalesce((SELECT due_at FROM review_state WHERE segment_id=x.segment_id),0) AS due "
      "FROM firsts x ORDER BY x.first_rowid) f),"
      "(SELECT json_group_array(json_object('Type',t.type,'Count',t.n)) FROM (SELECT m.type,count(*) AS n FROM "
      "firsts x JOIN mistake m ON m.attempt_id=x.attempt_id GROUP BY m.type ORDER BY n DESC,m.type) t),"
      "(SELECT count(*) FROM review_state r JOIN segment s ON s.id=r.segment_id JOIN source src ON "
      "src.id=s.source_id WHERE src.status='ready' AND r.due_at<?),"
      "(SELECT count(*) FROM review_state r JOIN segment s ON s.id=r.segment_id JOIN source src ON "
      "src.id=s.source_id WHERE src.status='ready' AND r.due_at>=? AND r.due_at<?),"
      "d.draft FROM daily_session d WHERE d.id=?";
  return queryOne(
      ctx, s,
      [](Row& r) {
        // The decoding must follow the SELECT: three lists, two counts, then the draft.
        SessionSummarySnapshot snap;
        r.json([&](const json::Value& v) {
          return decodeList(v, snap.SoundMistakes, [](const json::Value& o, SessionSoundMistake& m) -> Error {
            DV_RETURN_IF_ERROR(need(o, "Type", m.Type));
            DV_RETURN_IF_ERROR(need(o, "Expected", m.Expected));
            return need(o, "Got", m.Got);
          });
        });
        r.json([&](const json::Value& v) {
          return decodeList(v, snap.Details, [](const json::Value& o, SessionDetail& d) -> Error {
            // Text is empty when the segment is no longer stored, and DueAt is 0 when it has no
            // review state; the SQL turns both NULLs into these values.
            DV_RETURN_IF_ERROR(need(o, "SegmentID", d.SegmentID));
            DV_RETURN_IF_ERROR(need(o, "Text", d.Text));
            DV_RETURN_IF_ERROR(need(o, "Word", d.Word));
            DV_RETURN_IF_ERROR(need(o, "Got", d.Got));
            DV_RETURN_IF_ERROR(need(o, "Checks", d.Checks));
            DV_RETURN_IF_ERROR(need(o, "HintsUsed", d.HintsUsed));
            DV_RETURN_IF_ERROR(need(o, "DurationMs", d.DurationMs));
            DV_RETURN_IF_ERROR(need(o, "MistakeCount", d.MistakeCount));
            DV_RETURN_IF_ERROR(need(o, "DueAt", d.DueAt));
            return need(o, "Accuracy", d.Accuracy);
          });
        });
        r.json([&](const json::Value& v) {
          return decodeList(v, snap.Mistakes, [](const json::Value& o, SessionMistakeCount& m) -> Error {
            DV_RETURN_IF_ERROR(need(o, "Type", m.Type));
            return need(o, "Count", m.Count);
          });
        });
        // Today's count includes overdue reviews, as it has no lower bound. A review due exactly
        // at dayEnd belongs to tomorrow, so none is counted in both.
        snap.TodayDue = r.integer();
        snap.TomorrowDue = r.integer();
        snap.Draft = rawJSON(r);
        return snap;
      },
      sql, {sessionID, sessionID, dayEnd, dayEnd, tomorrowEnd, sessionID});
}

// Keeps an attempt only when the session has no earlier one, by rowid, for the same segment. If
// one segment scored 0.5 and then 1.0 and another 1.0, the result is Completed 2 and Accuracy
// 0.75. Without attempts the average is NULL and becomes 0.
Result<SessionTotals> GetSessionTotals(const Context& ctx, Store& s, const std::string& sessionID) {
  return queryOne(
      ctx, s,
      [](Row& r) {
        SessionTotals t;
        t.Completed = r.integer();
        t.Accuracy = r.real();
        return t;
      },
      "SELECT count(*),coalesce(avg(a.accuracy),0) FROM attempt a WHERE a.session_id=? AND NOT EXISTS(SELECT 1 "
      "FROM attempt b WHERE b.session_id=a.session_id AND b.segment_id=a.segment_id AND b.rowid<a.rowid)",
      {sessionID});
}

// Counts mistakes of first attempts, by the same rule as GetSessionTotals, so repeating a segment
// does not raise the numbers. The most frequent type comes first and equal counts are ordered by
// type.
Result<std::vector<SessionMistakeCount>> SessionMistakes(const Context& ctx, Store& s, const std::string& sessionID) {
  return queryMany(
      ctx, s,
      [](Row& r) {
        SessionMistakeCount m;
        m.Type = r.text();
        m.Count = r.integer();
        return m;
      },
      "SELECT m.type,count(*) AS n FROM attempt a JOIN mistake m ON m.attempt_id=a.id WHERE a.session_id=? AND NOT "
      "EXISTS(SELECT 1 FROM attempt b WHERE b.session_id=a.session_id AND b.segment_id=a.segment_id AND "
      "b.rowid<a.rowid) GROUP BY m.type ORDER BY n DESC, m.type",
      {sessionID});
}

// Sorted by id alone, unlike sourcesInOrder, so this is not the order in which new sentences are
// taken.
Result<std::vector<std::string>> ReadySourceIDs(const Context& ctx, Store& s) {
  return queryMany(ctx, s, [](Row& r) { return r.text(); }, "SELECT id FROM source WHERE status='ready' ORDER BY id", {});
}

// Uses the same condition as the first due count in SessionSummary. It applies no text limit, so
// it can exceed the number of segments DayReviewCandidates would offer.
Result<int64_t> CountDueReviews(const Context& ctx, Store& s, int64_t dueBefore) {
  return queryOne(
      ctx, s, [](Row& r) { return r.integer(); },
      "SELECT count(*) FROM review_state r JOIN segment s ON s.id=r.segment_id JOIN source src ON "
      "src.id=s.source_id WHERE src.status='ready' AND r.due_at<?",
      {dueBefore});
}

namespace detail {

// Reads in the order of kSessionColumns. The draft goes through rawJSON, so a stored NULL arrives
// as an empty string, the form that draftArg takes back.
DailySession decodeSession(Row& r) {
  DailySession d;
  d.ID = r.text();
  d.Day = r.text();
  d.PlannedReview = r.integer();
  d.PlannedNew = r.integer();
  d.Completed = r.integer();
  d.Draft = rawJSON(r);
  d.StartedAt = r.optionalInt();
  d.FinishedAt = r.optionalInt();
  return d;
}

}  // namespace detail

}  // namespace dovira::store
