// Read-only aggregates of attempts and mistakes for the mistakes screen, the statistics
// overview and the weekly pace. Time windows are the caller's: it knows the user's learning day
// and time zone and passes half-open spans of Unix ms, which each query turns into a VALUES
// table. Every operation is one query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/rows.h"
#include "store/sessions.h"

namespace dovira::store {

// A labelled half-open span [Start, End) of Unix ms: a chart day, a future day or a pace week.
struct StatsDay {
  std::string Day;
  int64_t Start = 0;
  int64_t End = 0;
};

// A half-open span [Start, End) in which the local time zone is `OffsetSeconds` east of UTC.
struct StatsZone {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t OffsetSeconds = 0;
};

struct MistakeDetail {
  std::string ID;
  std::string AttemptID;
  std::string SegmentID;
  std::string Expected;  // empty when absent
  std::string Got;       // empty when absent
  std::string Type;
  std::string Text;  // the segment's current text
  std::string SourceTitle;
  // The source that holds the segment: the page opens the sentence without searching the library.
  std::string SourceID;
  int64_t Pos = 0;
  int64_t At = 0;  // the attempt's created_at
  // A later full or progressive attempt of the segment had no mistake on these expected words.
  bool Fixed = false;

  friend bool operator==(const MistakeDetail&, const MistakeDetail&) = default;
};

struct SoundPairCount {
  std::string Expected;
  std::string Got;
  int64_t Count = 0;
  int64_t LastAt = 0;  // created_at of the newest such mistake's attempt

  friend bool operator==(const SoundPairCount&, const SoundPairCount&) = default;
};

struct PaceSample {
  std::string Week;  // the label as given
  std::string Text;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  double Accuracy = 0;

  friend bool operator==(const PaceSample&, const PaceSample&) = default;
};

// One row of `Stats`. By kind:
//   "totals"   (one; Day empty): A review states, B attempts, C sum of counted answer times (`DV_COUNTED_ANSWER_SQL`), D sources.
//   "daily"    (per chart day): A sentences practised, B attempts, C their counted answer times, D new
//              sentences (no attempt before the day), Accuracy = mean of each sentence's first
//              attempt that day (0 without attempts).
//   "forecast" (per future day): A reviews due that day in ready sources; the future day with the
//              smallest label also counts everything overdue.
//   "stages"   (per review state present; Day = the state): A its number of review states.
//   "streak"   (per learning day "YYYY-MM-DD" with an attempt in one of the zones).
// Unused columns are 0.
struct StatsRow {
  std::string Kind;
  std::string Day;
  int64_t A = 0;
  int64_t B = 0;
  int64_t C = 0;
  int64_t D = 0;
  double Accuracy = 0;

  friend bool operator==(const StatsRow&, const StatsRow&) = default;
};

// Every mistake with its attempt, segment and source, newest attempt first (then attempt id,
// pos, mistake id). An empty filter means none. `word` matches expected or got exactly, and for
// a "split" mistake also a whole blank-separated word inside either.
Result<std::vector<MistakeDetail>> MistakeDetails(const Context& ctx, Store& s, const std::string& type,
                                                  const std::string& word);
// All mistakes counted by type, in type order.
Result<std::vector<SessionMistakeCount>> MistakeTypeCounts(const Context& ctx, Store& s);
// Spelling, homophone, unknown-word and connected-speech mistakes with both words, grouped by
// (expected, got). No order is promised.
Result<std::vector<SoundPairCount>> SoundPairCounts(const Context& ctx, Store& s);
// Per week and segment, the week's first attempt (by insertion); by week label, then segment
// id. No weeks: an empty list without touching the database.
Result<std::vector<PaceSample>> PaceSamples(const Context& ctx, Store& s, const std::vector<StatsDay>& weeks);
// The earliest attempt's created_at; none without attempts.
Result<std::optional<int64_t>> FirstStatsAttempt(const Context& ctx, Store& s);
// The rows above ordered by kind, then day. Each list needs at least one element; an empty one
// fails with the database's syntax error.
Result<std::vector<StatsRow>> Stats(const Context& ctx, Store& s, const std::vector<StatsDay>& chart,
                                    const std::vector<StatsDay>& future, const std::vector<StatsZone>& zones,
                                    int64_t dayStartHour);

namespace detail {
// The statement behind `Stats`.
Statement statsQuery(const std::vector<StatsDay>& chart, const std::vector<StatsDay>& future,
                     const std::vector<StatsZone>& zones, int64_t dayStartHour);
}  // namespace detail

}  // namespace dovira::store
