/*
 * Maps stored attempts to the scheduler's reviews, replays them and copies the result field by
 * field into a review state. The practice variant only filters first and then calls the plain one,
 * so a change to the mapping or to the error wrapping reaches both.
 */
#include "service/review_projection.h"

#include "scheduler/replay.h"
#include "store/errors.h"

namespace dovira::service {

namespace {

// Both the store's sentinel and the scheduler's error stay recognisable to callers.
class UnprojectableError final : public ErrorNode {
 public:
  explicit UnprojectableError(Error cause) : cause_(std::move(cause)) {}
  std::string text() const override { return store::ErrUnprojectableHistory.text() + ": " + cause_.text(); }
  // Lists both errors side by side, since neither contains the other: is() on the wrapper has to
  // match each of them.
  std::vector<Error> unwrap() const override { return {store::ErrUnprojectableHistory, cause_}; }

 private:
  Error cause_;
};

}  // namespace

Result<store::ReviewState> projectReview(const std::vector<store::Attempt>& attempts) {
  std::vector<scheduler::Review> reviews;
  reviews.reserve(attempts.size());
  for (const auto& a : attempts) reviews.push_back({a.ID, a.CreatedAt, a.FinalGrade});
  auto replayed = scheduler::Replay(reviews);
  // Must stay ahead of front() below, which is undefined on an empty vector; an empty history
  // leaves here as an error.
  if (!replayed) return makeError<UnprojectableError>(replayed.error());
  store::ReviewState st;
  st.SegmentID = attempts.front().SegmentID;  // a replay never succeeds on no attempts
  st.State = replayed->State;
  st.DueAt = replayed->DueAt;
  st.Reps = replayed->Reps;
  st.Lapses = replayed->Lapses;
  st.Stability = replayed->Stability;
  st.Difficulty = replayed->Difficulty;
  st.LastReviewAt = replayed->LastReviewAt;
  return st;
}

Result<store::ReviewState> projectPracticeReview(const std::vector<store::Attempt>& attempts) {
  std::vector<store::Attempt> graded;
  graded.reserve(attempts.size());
  for (const auto& a : attempts) {
    // Grades 3, 0, 5 leave just the 3, where projectReview would refuse the whole history.
    if (a.FinalGrade >= 1 && a.FinalGrade <= 4) graded.push_back(a);
  }
  return projectReview(graded);
}

}  // namespace dovira::service
