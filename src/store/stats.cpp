/*
 * Builds the SQL for the mistake list, the counts, the pace samples and the statistics rows, runs
 * it through queryMany and decodes each row into a struct. The decoders read columns one after
 * another, so a column list and its decoder must change together. Time windows reach the SQL in
 * two halves that have to agree: valuesList writes three placeholders per window, and the
 * arguments are appended in the same order, three per window. No state is kept between calls.
 */
#include "store/stats.h"

#include "store/attempts.h"

namespace dovira::store {

namespace {

// "(?,?,?),(?,?,?),..." with one group per element.
std::string valuesList(size_t n) {
  std::string out;
  // A group has seven characters and a comma precedes all but the first, so n * 8 is enough: three
  // groups take 23 of 24. For n = 0 the result is empty, and SQLite rejects VALUES without a row.
  out.reserve(n * 8);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += "(?,?,?)";
  }
  return out;
}

// Appends label, start and end, the column order of the VALUES tables, to fill one "(?,?,?)" group
// per day. It adds to args without clearing it, so several lists can follow each other.
void dayArgs(const std::vector<StatsDay>& days, std::vector<Arg>& args) {
  for (const auto& d : days) {
    args.emplace_back(d.Day);
    args.emplace_back(d.Start);
    args.emplace_back(d.End);
  }
}

// The number of words of a mistake's expected text minus one: its blanks.
#define DV_EXTRA_WORDS(m) "(length(" m ".expected)-length(replace(" m ".expected,' ','')))"

// A mistake is fixed when a later full or progressive attempt of its segment has no mistake
// whose expected words overlap its own.
constexpr const char* kMistakeDetails =
    "SELECT m.id,m.attempt_id,a.segment_id,coalesce(m.expected,''),coalesce(m.got,''),m.type,s.text,src.title,"
    "s.source_id,m.pos,a.created_at,"
    "(coalesce(m.expected,'')<>'' AND m.pos>=0 AND EXISTS("
    "SELECT 1 FROM attempt b WHERE b.segment_id=a.segment_id AND b.rowid>a.rowid AND b.mode IN ('full','progressive') "
    "AND NOT EXISTS(SELECT 1 FROM mistake n WHERE n.attempt_id=b.id AND coalesce(n.expected,'')<>'' AND n.pos>=0 "
    "AND n.pos<=m.pos+" DV_EXTRA_WORDS("m") " AND m.pos<=n.pos+" DV_EXTRA_WORDS("n") "))) "
    "FROM mistake m JOIN attempt a ON a.id=m.attempt_id JOIN segment s ON s.id=a.segment_id "
    "JOIN source src ON src.id=s.source_id ";

// The filters, each only when given: a type reads only the mistakes of that type (by its index).
constexpr const char* kMistakeOfType = "m.type=?1";
// ?2 appears several times but is bound once. Blanks are put around both texts so that only whole
// words match: ' look up ' contains ' up ' but not ' loo '. A NULL side makes its comparison NULL,
// which does not match.
constexpr const char* kMistakeOfWord =
    "(m.expected=?2 OR m.got=?2 OR (m.type='split' AND "
    "(instr(' '||m.expected||' ',' '||?2||' ')>0 OR instr(' '||m.got||' ',' '||?2||' ')>0)))";
// The two ids break ties, so the order is the same on each run even for attempts of the same time
// or mistakes at the same position.
constexpr const char* kMistakeOrder = " ORDER BY a.created_at DESC,a.id,m.pos,m.id";

#undef DV_EXTRA_WORDS

// The calls must follow the SELECT list of kMistakeDetails. Absent words arrive as '' because the
// query wraps them in coalesce.
MistakeDetail decodeDetail(Row& r) {
  MistakeDetail d;
  d.ID = r.text();
  d.AttemptID = r.text();
  d.SegmentID = r.text();
  d.Expected = r.text();
  d.Got = r.text();
  d.Type = r.text();
  d.Text = r.text();
  d.SourceTitle = r.text();
  d.SourceID = r.text();
  d.Pos = r.integer();
  d.At = r.integer();
  // Computed by the query from word spans: a text with k blanks covers pos to pos + k, and two
  // spans overlap when each starts no later than the other ends. "look up" at 3 covers 3 and 4, so
  // a later mistake at 4 overlaps and one at 5 does not. "Later" compares rowid, not created_at.
  d.Fixed = r.boolean();
  return d;
}

}  // namespace

namespace detail {

// Joins all kinds of rows with UNION ALL, so each part must deliver the same seven columns, kind
// and day first, on which the final ORDER BY sorts. The LEFT JOINs in "daily" keep a day without
// attempts as a row of zeros. A streak day is the date after adding the zone offset and taking off
// the day start: 01:30 UTC with offset 3600 and hour 4 becomes 22:30 of the day before.
Statement statsQuery(const std::vector<StatsDay>& chart, const std::vector<StatsDay>& future,
                     const std::vector<StatsZone>& zones, int64_t dayStartHour) {
  Statement st;
  st.sql =
      "WITH chart(day,start_ms,end_ms) AS (VALUES " + valuesList(chart.size()) +
      "),future(day,start_ms,end_ms) AS (VALUES " + valuesList(future.size()) +
      "),zones(start_ms,end_ms,offset_seconds) AS (VALUES " + valuesList(zones.size()) +
      "),"
      // Per chart day and segment: attempts, time, the first attempt and whether the segment was
      // new that day.
      "per_segment AS (SELECT c.day AS day,count(*) AS n,sum(" DV_COUNTED_ANSWER_SQL("a.") ") AS dur,min(a.rowid) AS first,"
      "NOT EXISTS(SELECT 1 FROM attempt p WHERE p.segment_id=a.segment_id AND p.created_at<c.start_ms) AS fresh "
      "FROM chart c JOIN attempt a ON a.created_at>=c.start_ms AND a.created_at<c.end_ms GROUP BY c.day,a.segment_id),"
      "daily AS (SELECT c.day AS day,count(p.n) AS sentences,coalesce(sum(p.n),0) AS attempts,"
      "coalesce(sum(p.dur),0) AS dur,coalesce(sum(p.fresh),0) AS fresh,coalesce(avg(f.accuracy),0.0) AS accuracy "
      "FROM (SELECT DISTINCT day FROM chart) c LEFT JOIN per_segment p ON p.day=c.day "
      "LEFT JOIN attempt f ON f.rowid=p.first GROUP BY c.day) "
      "SELECT 'totals','',(SELECT count(*) FROM review_state),(SELECT count(*) FROM attempt),"
      "(SELECT coalesce(sum(" DV_COUNTED_ANSWER_SQL("") "),0) FROM attempt),(SELECT count(*) FROM source),0.0 "
      "UNION ALL SELECT 'daily',day,sentences,attempts,dur,fresh,accuracy FROM daily "
      "UNION ALL SELECT 'forecast',f.day,(SELECT count(*) FROM review_state r JOIN segment g ON g.id=r.segment_id "
      "JOIN source src ON src.id=g.source_id WHERE src.status='ready' AND r.due_at<f.end_ms AND "
      "(f.day=(SELECT min(day) FROM future) OR r.due_at>=f.start_ms)),0,0,0,0.0 FROM future f "
      "UNION ALL SELECT 'stages',state,count(*),0,0,0,0.0 FROM review_state GROUP BY state "
      "UNION ALL SELECT DISTINCT 'streak',date(a.created_at/1000.0+z.offset_seconds-?,'unixepoch'),0,0,0,0,0.0 "
      "FROM zones z JOIN attempt a ON a.created_at>=z.start_ms AND a.created_at<z.end_ms "
      "ORDER BY 1,2";
  st.args.reserve(3 * (chart.size() + future.size() + zones.size()) + 1);
  // The placeholders are positional, so the order must be that of the SQL text: chart, future,
  // zones, then the shift. Chart and future have the same type, so the compiler would not notice a
  // swap.
  dayArgs(chart, st.args);
  dayArgs(future, st.args);
  for (const auto& z : zones) {
    st.args.emplace_back(z.Start);
    st.args.emplace_back(z.End);
    st.args.emplace_back(z.OffsetSeconds);
  }
  // Seconds, because the SQL subtracts it from a time in seconds: hour 4 gives 14400.
  st.args.emplace_back(dayStartHour * 3600);
  return st;
}

}  // namespace detail

Result<std::vector<MistakeDetail>> MistakeDetails(const Context& ctx, Store& s, const std::string& type,
                                                  const std::string& word) {
  std::string sql = kMistakeDetails;
  std::vector<Arg> args;
  if (!type.empty()) {
    // kMistakeDetails ends with a blank, so WHERE can follow directly.
    sql += std::string("WHERE ") + kMistakeOfType;
    args.emplace_back(type);
  }
  if (!word.empty()) {
    // With both filters the text reads WHERE m.type=?1 AND (...). With the word alone ?1 is
    // missing from it, but SQLite takes the highest number as the parameter count, so two values
    // are still needed.
    sql += std::string(type.empty() ? "WHERE " : " AND ") + kMistakeOfWord;
    if (type.empty()) args.emplace_back(type);  // ?1 unused, but numbered before ?2
    args.emplace_back(word);
  }
  return queryMany(ctx, s, decodeDetail, sql + kMistakeOrder, args);
}

Result<std::vector<SessionMistakeCount>> MistakeTypeCounts(const Context& ctx, Store& s) {
  return queryMany(
      ctx, s,
      [](Row& r) {
        SessionMistakeCount c;
        c.Type = r.text();
        c.Count = r.integer();
        return c;
      },
      "SELECT type,count(*) FROM mistake GROUP BY type ORDER BY type");
}

// The NOT NULL tests leave out mistakes with only one side, which would otherwise form groups with
// a NULL word.
Result<std::vector<SoundPairCount>> SoundPairCounts(const Context& ctx, Store& s) {
  return queryMany(
      ctx, s,
      [](Row& r) {
        SoundPairCount c;
        c.Expected = r.text();
        c.Got = r.text();
        c.Count = r.integer();
        c.LastAt = r.integer();
        return c;
      },
      "SELECT m.expected,m.got,count(*),max(a.created_at) FROM mistake m JOIN attempt a ON a.id=m.attempt_id "
      "WHERE m.type IN ('spelling','homophone','unknown_word','connected_speech') AND m.expected IS NOT NULL "
      "AND m.got IS NOT NULL GROUP BY m.expected,m.got");
}

Result<std::vector<PaceSample>> PaceSamples(const Context& ctx, Store& s, const std::vector<StatsDay>& weeks) {
  // An empty list would produce VALUES without a row, which is a syntax error.
  if (weeks.empty()) return std::vector<PaceSample>{};
  std::vector<Arg> args;
  dayArgs(weeks, args);
  // "firsts" picks the lowest rowid per week and segment, and the outer query joins that attempt
  // back to read its accuracy. An attempt in two overlapping windows counts in both.
  return queryMany(
      ctx, s,
      [](Row& r) {
        PaceSample p;
        p.Week = r.text();
        p.Text = r.text();
        p.StartMs = r.integer();
        p.EndMs = r.integer();
        p.Accuracy = r.real();
        return p;
      },
      "WITH weeks(week,start_ms,end_ms) AS (VALUES " + valuesList(weeks.size()) +
          "),firsts AS (SELECT w.week AS week,min(a.rowid) AS first FROM weeks w JOIN attempt a "
          "ON a.created_at>=w.start_ms AND a.created_at<w.end_ms GROUP BY w.week,a.segment_id) "
          "SELECT f.week,g.text,g.start_ms,g.end_ms,a.accuracy FROM firsts f JOIN attempt a ON a.rowid=f.first "
          "JOIN segment g ON g.id=a.segment_id ORDER BY f.week,g.id",
      args);
}

Result<std::optional<int64_t>> FirstStatsAttempt(const Context& ctx, Store& s) {
  // min() without GROUP BY yields one row even for an empty table. That row holds NULL, which is
  // read as an empty optional.
  auto rows = queryMany(ctx, s, [](Row& r) { return r.optionalInt(); }, "SELECT min(created_at) FROM attempt");
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<int64_t>{};
  return rows->front();
}

Result<std::vector<StatsRow>> Stats(const Context& ctx, Store& s, const std::vector<StatsDay>& chart,
                                    const std::vector<StatsDay>& future, const std::vector<StatsZone>& zones,
                                    int64_t dayStartHour) {
  Statement st = detail::statsQuery(chart, future, zones, dayStartHour);
  // One decoder serves all kinds because the parts of the UNION have the same columns; what A to D
  // mean depends on Kind.
  return queryMany(
      ctx, s,
      [](Row& r) {
        StatsRow row;
        row.Kind = r.text();
        row.Day = r.text();
        row.A = r.integer();
        row.B = r.integer();
        row.C = r.integer();
        row.D = r.integer();
        row.Accuracy = r.real();
        return row;
      },
      st.sql, st.args);
}

}  // namespace dovira::store
