// Graded dictation attempts, their mistakes, the per-segment review state (FSRS card) and the
// per-word statistics, with the statement builders the practice commit puts into its transaction.
//
// The plain writes here (`SetAttemptGrade`, `DeleteAttempt`, `PutReviewState`, ...) do not
// recompute review states; the practice flow goes through `CommitPractice` and `GradePractice`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/rows.h"

namespace dovira::store {

struct Attempt {
  // The text-hash identity of the segment's text when the attempt was made; absent for older
  // attempts. The version is present exactly when the hash is.
  std::optional<std::string> SegmentTextHash;
  std::optional<int64_t> SegmentTextHashVersion;
  std::string ID;
  std::string SegmentID;
  std::string Mode;  // "full", "cloze" or "progressive"
  std::string Input;
  std::optional<std::string> SessionID;
  double Accuracy = 0;
  double Rate = 0;
  int64_t Replays = 0;
  int64_t HintsUsed = 0;
  int64_t DurationMs = 0;  // as the page sent it; read through `DV_COUNTED_ANSWER_SQL` where it is added up
  int64_t SuggestedGrade = 0;
  int64_t FinalGrade = 0;
  int64_t CreatedAt = 0;

  friend bool operator==(const Attempt&, const Attempt&) = default;
};

// The most one answer counts for wherever answer times are added up or averaged: statistics, a
// session's receipt and a sentence's typical time in the day plan. Older pages sent the time a
// sentence sat open (a meal, a night), and such a value must not dominate a day's total or a
// plan estimate; the stored value is kept as sent. Three minutes is above any real answer to one
// sentence (a 20-second sentence heard four times at 0.75 speed is under two minutes, and the
// page stops counting after a minute without a key or a play) and well below the 10-minute cap
// of one plan item, so a single stale value cannot fill a day on its own.
inline constexpr int64_t kCountedAnswerMs = 180000;
#define DV_COUNTED_ANSWER_MS "180000"
namespace detail {
constexpr int64_t decimal(const char* s, int64_t v = 0) { return *s ? decimal(s + 1, v * 10 + (*s - '0')) : v; }
static_assert(decimal(DV_COUNTED_ANSWER_MS) == kCountedAnswerMs);
}  // namespace detail
// `duration_ms` of the attempt row named by `alias` ("a." or empty), as counted.
#define DV_COUNTED_ANSWER_SQL(alias) "min(max(" alias "duration_ms,0)," DV_COUNTED_ANSWER_MS ")"

struct Mistake {
  std::string ID;
  std::string AttemptID;
  std::string Type;
  int64_t Pos = 0;
  std::optional<std::string> Expected;  // absent for an extra word
  std::optional<std::string> Got;       // absent for a missing word

  friend bool operator==(const Mistake&, const Mistake&) = default;
};

struct ReviewState {
  std::string SegmentID;
  std::string State;  // "new", "learning", "review" or "relearning"
  int64_t DueAt = 0;
  int64_t Reps = 0;
  int64_t Lapses = 0;
  double Stability = 0;
  double Difficulty = 0;
  std::optional<int64_t> LastReviewAt;

  friend bool operator==(const ReviewState&, const ReviewState&) = default;
};

// Given to a write, an increment: the counts are added to the stored ones and the stored time
// becomes the later of the two.
struct WordStat {
  std::string Word;
  int64_t Errors = 0;
  int64_t Seen = 0;
  std::optional<int64_t> LastErrorAt;

  friend bool operator==(const WordStat&, const WordStat&) = default;
};

// The insert of the attempt followed by one insert per mistake, or the first record error
// (ErrEmptyID, ErrMistakeAttempt) and no statements.
Result<std::vector<Statement>> attemptStatements(const Attempt& attempt, const std::vector<Mistake>& mistakes);
// One upsert per stat, in order, or ErrInvalidWordStat and no statements.
Result<std::vector<Statement>> wordStatStatements(const std::vector<WordStat>& stats);

Error CreateAttempt(const Context& ctx, Store& s, const Attempt& attempt, const std::vector<Mistake>& mistakes);
Result<Attempt> GetAttempt(const Context& ctx, Store& s, const std::string& id);
// Newest created_at first, ties by id ascending.
Result<std::vector<Attempt>> ListAttempts(const Context& ctx, Store& s, const std::string& segmentID, const Page& page);
// By pos, then id.
Result<std::vector<Mistake>> ListMistakes(const Context& ctx, Store& s, const std::string& attemptID, const Page& page);
// Sets only the final grade (1..4); the review state is left as it is.
Error SetAttemptGrade(const Context& ctx, Store& s, const std::string& id, int64_t grade);
Error DeleteAttempt(const Context& ctx, Store& s, const std::string& id);

Error PutReviewState(const Context& ctx, Store& s, const ReviewState& state);
Result<ReviewState> GetReviewState(const Context& ctx, Store& s, const std::string& segmentID);
// Cards with due_at <= t, by due_at, then segment id.
Result<std::vector<ReviewState>> ListDueReviews(const Context& ctx, Store& s, int64_t t, const Page& page);
Error DeleteReviewState(const Context& ctx, Store& s, const std::string& segmentID);

Error AddWordStats(const Context& ctx, Store& s, const std::vector<WordStat>& stats);
Result<WordStat> GetWordStat(const Context& ctx, Store& s, const std::string& word);
// The statistics of those of `words` that have some, in no promised order.
Result<std::vector<WordStat>> WordStatsOf(const Context& ctx, Store& s, const std::vector<std::string>& words);
// Most errors first, ties by word ascending.
Result<std::vector<WordStat>> ListWordStats(const Context& ctx, Store& s, const Page& page);
Error DeleteWordStat(const Context& ctx, Store& s, const std::string& word);

namespace detail {
// The attempt columns in query order, and the decoder of a row of them.
extern const char* const kAttemptColumns;
Attempt decodeAttempt(Row& r);
}  // namespace detail

namespace detail {
// Decoders of rows of the mistake, review_state and word_stat columns in table order.
Mistake decodeMistake(Row& r);
ReviewState decodeReview(Row& r);
WordStat decodeWordStat(Row& r);
}  // namespace detail

}  // namespace dovira::store
