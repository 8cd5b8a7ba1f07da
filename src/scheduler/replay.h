// Replay of a segment's graded history through FSRS-6: the review state is never kept
// incrementally but recomputed from every graded attempt, oldest first, whenever one is added
// or regraded. The same history always gives the same state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "scheduler/fsrs.h"

namespace dovira::scheduler {

struct Review {
  std::string ID;  // the attempt's identifier
  int64_t At = 0;  // Unix ms
  int64_t Grade = 0;  // 1 again, 2 hard, 3 good, 4 easy
};

struct State {
  int64_t DueAt = 0;
  int64_t LastReviewAt = 0;
  int64_t Reps = 0;
  int64_t Lapses = 0;
  double Stability = 0;
  double Difficulty = 0;
  std::string State;  // "new", "learning", "review", "relearning"
};

extern const Error ErrEmptyHistory;    // "scheduler: empty history"
extern const Error ErrInvalidAttempt;  // "scheduler: invalid attempt"

// The review state after every review, taken in order of time and then of ID (byte order),
// whatever order they are given in. ErrEmptyHistory for no reviews; ErrInvalidAttempt for an
// empty or repeated ID or a grade outside 1 to 4; a scheduler failure as
// "scheduler: replay <id>: <error>".
Result<State> Replay(const std::vector<Review>& reviews);

// The fixed scheduler of every replay (the defaults of fsrs.h).
const FSRS& replayScheduler();

// One step of a replay: the scheduler's next card with the corrections that make replays
// stable. Elapsed time counts in whole 24-hour days (not calendar dates, which would depend on
// the time of day), a card in review is due a whole number of days out, rounded half to even,
// and a "hard" rating outside review waits 5.5, 10 or 15 minutes by the card's learning step.
Result<Card> pythonNext(const FSRS& fsrs, int64_t t, Card card, int rating);

}  // namespace dovira::scheduler
