// The practice commit: a new graded attempt, a regrade or the start-up repair written together
// with the segment's review state, which is always recomputed from its whole attempt history.
//
// Optimistic: each pass reads the history, projects it, and writes in one transaction whose
// guard statements assert that the history is still what was read; at most eight passes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/attempts.h"
#include "store/db.h"

namespace dovira::store {

// The review projection: a segment's attempt history (oldest first) to its review state. The
// store requires only that the result names the segment and has a non-empty State. A history
// that cannot be replayed gives an error wrapping ErrUnprojectableHistory.
using ProjectReview = std::function<Result<ReviewState>(const std::vector<Attempt>& history)>;

// The session part of a commit. Drafts are raw JSON text (empty for none, stored as NULL) and
// are compared with the stored draft as the exact text the store writes for them.
struct SessionProgress {
  std::string Before;  // the draft as the caller read it
  std::string Draft;   // the draft to store
  std::optional<int64_t> FinishedAt;  // set only when no finish time is stored yet
  int64_t CompletedBefore = 0;        // distinct segments attempted in the session, as read
};

// Stores the attempt with its mistakes and word-statistic increments and the segment's new
// review state; for an attempt with a session, the session's completed count too and, with a
// progress, its draft and finish time. Returns the stored review state.
// ErrSessionChanged when the session's draft or count differs from the progress (not retried);
// ErrTrainingHistoryChanged when the history changed under all eight passes.
Result<ReviewState> CommitPractice(const Context& ctx, Store& s, const Attempt& attempt,
                                   const std::vector<Mistake>& mistakes, const std::vector<WordStat>& stats,
                                   const ProjectReview& project, const std::optional<SessionProgress>& progress = {});

// Sets the attempt's final grade (1..4) and recomputes its segment's review state.
Result<ReviewState> GradePractice(const Context& ctx, Store& s, const std::string& attemptID, int64_t grade,
                                  const ProjectReview& project);

// The start-up repair: every segment with attempts and no review state, or a "new" one, gets the
// state its history projects to. Segments whose history cannot be projected are logged to
// standard error ("reason=review_history_invalid segment_id=%q") and skipped.
Error ScheduleLegacyPractice(const Context& ctx, Store& s, const ProjectReview& project);

// Test seam: called in every pass of a practice change between the read (and projection) and
// the guarded write, with the segment id and the pass number from 0. Tests use it to commit a
// competing attempt. Pass an empty function to remove it.
void TEST_SetPracticeWriteHook(std::function<void(const std::string& segmentID, int pass)> hook);

namespace detail {
// A text in double quotes with Go-style escapes (the log's "%q").
std::string quote(std::string_view s);
}  // namespace detail

}  // namespace dovira::store
