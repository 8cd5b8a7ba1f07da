/*
 * Stores sources and their sentences, called segments, in SQLite: writes that insert or overwrite
 * by id, single and paged reads, deletes, and counts of segments and learned segments per source.
 * Two column lists fix the order in which values are bound on writing and read back by the
 * decoders, so lists, placeholders and decoders have to change together. Word timings travel as a
 * JSON array in one column, written by wordsArg and checked by decodeWords. Counts for the whole
 * library are kept in memory for each connection and reused only while the process-wide change
 * mark has not moved.
 */
#include "store/sources.h"

#include <limits>
#include <mutex>
#include <tuple>

namespace dovira::store {

namespace {

// PutSource binds its values and decodeSource reads its columns by position in this order. A new
// column also needs a placeholder and an entry in the update list of PutSource.
constexpr const char* kSourceColumns =
    "id,kind,external_id,title,channel,duration_ms,language,audio_path,audio_format,video_path,thumb_path,"
    "transcript_origin,status,created_at";
// The same holds for PutSegments and decodeSegment: a swapped pair of integer columns would raise
// no error and would simply mix up the values.
constexpr const char* kSegmentColumns = "id,source_id,idx,start_ms,end_ms,text,words,difficulty,manual";


// Turns the JSON of the words column into a list. JSON null leaves the output unset, which is
// different from an empty array, which gives a list with no words. On an error the output is
// untouched, because it is assigned only after the last item has passed.
Error decodeWords(const json::Value& v, std::optional<std::vector<Word>>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return newError("words: want an array");
  std::vector<Word> words;
  words.reserve(v.size());
  for (const auto& item : v) {
    // A null item becomes a default word instead of being dropped, so the words after it keep
    // their positions.
    if (item.is_null()) {
      words.emplace_back();
      continue;
    }
    if (!item.is_object()) return newError("words: want an object");
    Word w;
    // A missing or null key keeps the default of the field; only a value of the wrong type is an
    // error.
    if (const auto* t = json::field(item, "t"); t && !t->is_null()) {
      if (!t->is_string()) return newError("words: \"t\": want a string");
      w.Text = t->get<std::string>();
    }
    for (auto [key, target] : {std::pair{"s", &w.StartMs}, std::pair{"e", &w.EndMs}}) {
      const auto* n = json::field(item, key);
      if (!n || n->is_null()) continue;
      // Numbers with a fraction or exponent are refused, so 12.0 fails as well as 12.5.
      if (!n->is_number_integer()) return newError(std::string("words: \"") + key + "\": want an integer");
      // JSON integers may be unsigned and larger than int64_t can hold. 9223372036854775808, one
      // past the maximum, would turn negative in the conversion below.
      if (n->is_number_unsigned() && n->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return newError(std::string("words: \"") + key + "\": out of range");
      }
      *target = n->get<int64_t>();
    }
    words.push_back(std::move(w));
  }
  out = std::move(words);
  return {};
}


// The argument is the tail of the statement and must start at WHERE or a later clause.
std::string segmentSelect(const char* rest) { return std::string("SELECT ") + kSegmentColumns + " FROM segment " + rest; }

}  // namespace

namespace detail {

// The inverse of decodeWords, with the same three keys. Absent words give a default Arg while an
// empty list gives an empty JSON array, so the two can be told apart when read back.
Result<Arg> wordsArg(const std::optional<std::vector<Word>>& words) {
  if (!words) return Arg();
  json::Value list = json::Value::array();
  for (const auto& w : *words) {
    json::Value o = json::Value::object();
    o["t"] = w.Text;
    o["s"] = w.StartMs;
    o["e"] = w.EndMs;
    list.push_back(std::move(o));
  }
  return jsonValue(list);
}

}  // namespace detail

// Inserts the source or overwrites every column of the row with that id, so a caller that wants to
// change one field must pass the others as they are. The conflict clause updates the row in place;
// SQLite's REPLACE would delete it first, which can set off foreign-key actions on rows that refer
// to it.
Error PutSource(const Context& ctx, Store& s, const Source& src) {
  DV_RETURN_IF_ERROR(requireID(src.ID));
  std::string sql = std::string("INSERT INTO source(") + kSourceColumns +
                    ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET kind=excluded.kind,"
                    "external_id=excluded.external_id,title=excluded.title,channel=excluded.channel,"
                    "duration_ms=excluded.duration_ms,language=excluded.language,audio_path=excluded.audio_path,"
                    "audio_format=excluded.audio_format,video_path=excluded.video_path,thumb_path=excluded.thumb_path,"
                    "transcript_origin=excluded.transcript_origin,status=excluded.status,created_at=excluded.created_at";
  auto r = s.execute(ctx, sql,
                     {src.ID, src.Kind, optional(src.ExternalID), src.Title, optional(src.Channel), src.DurationMs,
                      src.Language, src.AudioPath, src.AudioFormat, optional(src.VideoPath), optional(src.ThumbPath),
                      src.TranscriptOrigin, src.Status, src.CreatedAt});
  return r ? Error() : r.error();
}

Result<Source> GetSource(const Context& ctx, Store& s, const std::string& id) {
  return queryOne(ctx, s, detail::decodeSource, std::string("SELECT ") + kSourceColumns + " FROM source WHERE id=?", {id});
}

// Changes the status only if the row still has the given audio path and, when from is set, that
// status. The test and the write are one statement, so no other writer can get in between. False
// means that no row matched and does not tell which condition failed: moving from importing to
// ready gives false if the row already says failed.
Result<bool> SetSourceStatus(const Context& ctx, Store& s, const std::string& id, const std::string& audioPath,
                             const std::optional<std::string>& from, const std::string& to) {
  std::string sql = "UPDATE source SET status=? WHERE id=? AND audio_path=?";
  std::vector<Arg> args{to, id, audioPath};
  if (from) {
    // Appended at the end, so the new placeholder lines up with the argument added after the other
    // three.
    sql += " AND status=?";
    args.emplace_back(*from);
  }
  DV_ASSIGN_OR_RETURN(WriteResult w, s.execute(ctx, sql, args));
  return w.changes > 0;
}

Result<std::vector<Source>> ListSources(const Context& ctx, Store& s, const Page& page) {
  DV_ASSIGN_OR_RETURN(auto lim, page.args());
  // Newest first. The id settles equal times; without it, rows that share a time could be repeated
  // or missed from one page to the next.
  return queryMany(ctx, s, detail::decodeSource,
                   std::string("SELECT ") + kSourceColumns + " FROM source ORDER BY created_at DESC, id LIMIT ? OFFSET ?",
                   {lim.first, lim.second});
}

Error DeleteSource(const Context& ctx, Store& s, const std::string& id) {
  return s.changeOne(ctx, "DELETE FROM source WHERE id=?", {id});
}

// All ids are checked and all words encoded before the database is touched, and the rows then go
// in as one transaction, so a bad segment cannot leave half a list behind.
Error PutSegments(const Context& ctx, Store& s, const std::vector<Segment>& segments) {
  for (const auto& g : segments) DV_RETURN_IF_ERROR(requireID(g.ID));
  std::vector<Statement> list;
  list.reserve(segments.size());
  const std::string sql = std::string("INSERT INTO segment(") + kSegmentColumns +
                          ") VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET source_id=excluded.source_id,"
                          "idx=excluded.idx,start_ms=excluded.start_ms,end_ms=excluded.end_ms,text=excluded.text,"
                          "words=excluded.words,difficulty=excluded.difficulty,manual=excluded.manual";
  for (const auto& g : segments) {
    DV_ASSIGN_OR_RETURN(Arg words, detail::wordsArg(g.Words));
    list.push_back({sql,
                    {g.ID, g.SourceID, g.Index, g.StartMs, g.EndMs, g.Text, std::move(words), optional(g.Difficulty),
                     g.Manual}});
  }
  return s.transaction(ctx, list);
}

Result<Segment> GetSegment(const Context& ctx, Store& s, const std::string& id) {
  return queryOne(ctx, s, detail::decodeSegment, segmentSelect("WHERE id=?"), {id});
}

Result<std::vector<Segment>> ListSegments(const Context& ctx, Store& s, const std::string& sourceID,
                                          const Page& page) {
  DV_ASSIGN_OR_RETURN(auto lim, page.args());
  // The id after idx keeps the paging steady if two segments share an index.
  return queryMany(ctx, s, detail::decodeSegment, segmentSelect("WHERE source_id=? ORDER BY idx, id LIMIT ? OFFSET ?"),
                   {sourceID, lim.first, lim.second});
}

namespace {

// The whole library's counts as last read, kept until anything in this process may have changed
// a database: a big library's sentences cost a pass over their index at every listing otherwise.
struct KeptCounts {
  struct Entry {
    // The value of sqlite::changeMark() at which the counts were read; they are valid for that
    // value only.
    uint64_t mark = 0;
    std::map<std::string, SegmentCounts> counts;
  };
  // Guards the map. It is held for lookups and stores but not while counting, so a slow count does
  // not hold up other threads.
  std::mutex mu;
  // By connection: every open and close moves the mark, so an entry never outlives its own.
  std::map<const sqlite::Connection*, Entry> byConnection;
};

KeptCounts& keptCounts() {
  // Allocated once and never freed, so the object still exists for a thread that asks for counts
  // while the process shuts down. The language makes the first call safe against concurrent
  // callers.
  static KeptCounts* k = new KeptCounts();
  return *k;
}

// Declared ahead because CountSegments calls it before its definition.
Result<std::map<std::string, SegmentCounts>> countSegments(const Context& ctx, Store& s,
                                                           const std::optional<std::string>& sourceID);

}  // namespace

// Answers from the kept counts when it can and otherwise counts and keeps the result. A request
// for one source, or a store without a connection, goes straight to the query.
Result<std::map<std::string, SegmentCounts>> CountSegments(const Context& ctx, Store& s,
                                                           const std::optional<std::string>& sourceID) {
  sqlite::Connection* conn = s.connection();
  if (sourceID || !conn) return countSegments(ctx, s, sourceID);
  KeptCounts& kept = keptCounts();
  // Read before the query, so a change made during the count leaves the mark different from this
  // value and the result is returned but not kept.
  const uint64_t before = sqlite::changeMark();
  // Inside a transaction the connection sees its own uncommitted rows, which a rollback may undo.
  // Such counts are neither taken from the map nor put into it.
  const bool settled = !conn->inTransaction();
  if (settled) {
    std::lock_guard lock(kept.mu);
    auto it = kept.byConnection.find(conn);
    if (it != kept.byConnection.end() && it->second.mark == before) return it->second.counts;
  }
  auto counts = countSegments(ctx, s, sourceID);
  // Kept only when nothing may have changed around the read: otherwise it may already be stale.
  if (counts && settled && !conn->inTransaction() && sqlite::changeMark() == before) {
    std::lock_guard lock(kept.mu);
    // Entries with another mark no longer describe the database. Dropping them here also removes
    // those of closed connections, so the map does not grow.
    std::erase_if(kept.byConnection, [&](const auto& e) { return e.second.mark != before; });
    kept.byConnection[conn] = {before, *counts};
  }
  return counts;
}

namespace {

// Adds up two grouped queries: segments for each source, and distinct segments with at least one
// attempt. A source without segments has no entry in the result, so callers must treat a missing
// id as zero.
Result<std::map<std::string, SegmentCounts>> countSegments(const Context& ctx, Store& s,
                                                           const std::optional<std::string>& sourceID) {
  // One statement, so that both counts come from one state of the database. The learned ones are
  // found from the attempts: a library's sentences far outnumber its answers.
  // For the whole library the attempts lead (each finds its segment by key); for one source, its
  // own segments do.
  const char* mine = sourceID ? " WHERE source_id=?1" : "";
  // SQLite does not reorder a CROSS JOIN, so attempt stays the outer table for the whole library.
  // The plain JOIN leaves the planner free to start from the segments of the one source.
  const char* join = sourceID ? " JOIN " : " CROSS JOIN ";
  const char* mineJoined = sourceID ? " WHERE g.source_id=?1" : "";
  std::vector<Arg> args;
  // Both halves name the parameter ?1, so a single argument serves the two conditions.
  if (sourceID) args.emplace_back(*sourceID);
  DV_ASSIGN_OR_RETURN(auto rows,
                      queryMany(
                          ctx, s,
                          [](Row& r) {
                            std::tuple<std::string, int64_t, int64_t> t;
                            std::get<0>(t) = r.text();
                            std::get<1>(t) = r.integer();
                            std::get<2>(t) = r.integer();
                            return t;
                          },
                          std::string("SELECT source_id,count(*),0 FROM segment") + mine +
                              " GROUP BY source_id UNION ALL SELECT g.source_id,0,count(DISTINCT a.segment_id) FROM "
                              "attempt a" +
                              join + "segment g ON g.id=a.segment_id" + mineJoined + " GROUP BY g.source_id",
                          args));
  std::map<std::string, SegmentCounts> out;
  // A source can have one row from each half, and adding merges them: (a, 3, 0) and (a, 0, 2)
  // become 3 segments, 2 of them learned. A segment answered twice counts once because of the
  // DISTINCT.
  for (auto& [id, segments, learned] : rows) {
    SegmentCounts& c = out[id];
    c.Segments += segments;
    c.Learned += learned;
  }
  return out;
}

}  // namespace

Error DeleteSegment(const Context& ctx, Store& s, const std::string& id) {
  return s.changeOne(ctx, "DELETE FROM segment WHERE id=?", {id});
}

// Returns the segments directly before and after the given index in the same source: 5 asks for 4
// and 6. Where a neighbour does not exist, the result is just shorter.
Result<std::vector<Segment>> TranslationNeighbours(const Context& ctx, Store& s, const std::string& sourceID,
                                                   int64_t idx) {
  // Computed here rather than in SQL, where an overflowing idx would turn into a real number.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  std::vector<Arg> args{sourceID};
  std::string cond;
  // At the smallest value idx - 1 would overflow, which is undefined for signed integers, so that
  // side is left out; the largest value is treated likewise. No index is both, so the condition is
  // not empty.
  if (idx != kMin) {
    cond = "idx=?";
    args.emplace_back(idx - 1);
  }
  if (idx != kMax) {
    cond += cond.empty() ? "idx=?" : " OR idx=?";
    args.emplace_back(idx + 1);
  }
  // The parentheses matter, since AND binds tighter than OR: without them the second index would
  // match segments of every source.
  return queryMany(ctx, s, detail::decodeSegment, segmentSelect(("WHERE source_id=? AND (" + cond + ") ORDER BY idx").c_str()),
                   args);
}

namespace detail {

// Each read takes the next column of the row, so these lines must stay in the order of
// kSourceColumns.
Source decodeSource(Row& r) {
  Source s;
  s.ID = r.text();
  s.Kind = r.text();
  s.ExternalID = r.optionalText();
  s.Title = r.text();
  s.Channel = r.optionalText();
  s.DurationMs = r.integer();
  s.Language = r.text();
  s.AudioPath = r.text();
  s.AudioFormat = r.text();
  s.VideoPath = r.optionalText();
  s.ThumbPath = r.optionalText();
  s.TranscriptOrigin = r.text();
  s.Status = r.text();
  s.CreatedAt = r.integer();
  return s;
}

Segment decodeSegment(Row& r) {
  Segment g;
  g.ID = r.text();
  g.SourceID = r.text();
  g.Index = r.integer();
  g.StartMs = r.integer();
  g.EndMs = r.integer();
  g.Text = r.text();
  // Columns after this one depend on it being read even when the words are null, as the reads go
  // by position.
  r.json([&](const json::Value& v) { return decodeWords(v, g.Words); });
  g.Difficulty = r.optionalReal();
  g.Manual = r.boolean();
  return g;
}

}  // namespace detail

}  // namespace dovira::store
