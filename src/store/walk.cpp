/*
 * Walks the stored learning data table by table and hands each record to a visitor. A table of
 * sections supplies names, columns and decoders, and one loop turns them into queries that fetch a
 * single row at a time, continuing after the last key.
 */
#include "store/walk.h"

#include "store/vocabulary.h"

namespace dovira::store {

namespace {

struct Section {
  const char* name;
  const char* table;
  const char* key;
  const char* columns;
  LearningRecord (*decode)(Row&);
};

// Gives decoders with different result types one signature, so that they fit in the section table.
template <auto Decode>
LearningRecord as(Row& r) {
  return LearningRecord(Decode(r));
}

// Columns must stand in the order in which the decoder reads them. Tables come after those they
// refer to, such as segments after sources.
const Section kSections[] = {
    {"Sources", "source", "id",
     "id,kind,external_id,title,channel,duration_ms,language,audio_path,audio_format,video_path,thumb_path,"
     "transcript_origin,status,created_at",
     as<detail::decodeSource>},
    {"Segments", "segment", "id", "id,source_id,idx,start_ms,end_ms,text,words,difficulty,manual",
     as<detail::decodeSegment>},
    {"Attempts", "attempt", "id",
     "id,segment_id,session_id,mode,input,accuracy,replays,hints_used,rate,duration_ms,suggested_grade,final_grade,"
     "created_at,segment_text_hash,segment_text_hash_version",
     as<detail::decodeAttempt>},
    {"Mistakes", "mistake", "id", "id,attempt_id,pos,expected,got,type", as<detail::decodeMistake>},
    {"Reviews", "review_state", "segment_id",
     "segment_id,due_at,stability,difficulty,reps,lapses,state,last_review_at", as<detail::decodeReview>},
    {"Words", "word_stat", "word", "word,errors,seen,last_error_at", as<detail::decodeWordStat>},
    {"Sessions", "daily_session", "id", "id,day,planned_review,planned_new,completed,draft,started_at,finished_at",
     as<detail::decodeSession>},
    {"Vocabulary", "vocab_item", "id",
     "id,language,surface,lookup_key,lookup_normalization_version,note,created_at,updated_at,archived_at",
     as<detail::decodeItem>},
    {"Occurrences", "vocab_occurrence", "id",
     "id,vocab_id,segment_id,source_id,segment_text_hash,segment_text_hash_version,tokenization_version,surface,"
     "token_start,token_end,sentence_snapshot,source_title_snapshot,created_at,stale",
     as<detail::decodeOccurrence>},
};

}  // namespace

Error WalkLearningData(const Context& ctx, Store& s, const LearningDataVisit& visit) {
  for (const Section& sec : kSections) {
    // A null record announces the section, even when its table is empty.
    if (Error e = visit(sec.name, nullptr)) return e;
    // The key is selected twice: once in front for paging, then again among the decoder's columns.
    const std::string head = std::string("SELECT ") + sec.key + "," + sec.columns + " FROM " + sec.table;
    const std::string first = head + " ORDER BY " + sec.key + " LIMIT 1";
    const std::string next = head + " WHERE " + sec.key + ">? ORDER BY " + sec.key + " LIMIT 1";
    std::string last;
    // The first query has no lower bound, so even an empty key would be visited.
    for (bool isFirst = true;; isFirst = false) {
      auto rows = isFirst ? s.query(ctx, first) : s.query(ctx, next, {last});
      if (!rows) return rows.error();
      if (rows->rows.empty()) break;
      Row row(rows->rows.front());
      // Must precede decoding, as it moves the row on to the decoder's first column.
      last = row.text();
      LearningRecord rec = sec.decode(row);
      if (row.err()) return row.err();
      // Frees the raw row before the visitor runs.
      rows->rows.clear();
      if (Error e = visit(sec.name, &rec)) return e;
    }
  }
  return {};
}

}  // namespace dovira::store
