// The review projection the store's practice transactions call: a segment's stored attempts,
// replayed through FSRS, become its review state. Lives here so that the store never depends on
// the scheduler.
#pragma once

#include <vector>

#include "base/result.h"
#include "store/attempts.h"

namespace dovira::service {

// Every attempt counts with its final grade. A history the scheduler refuses (an invalid grade
// among them) fails with "store: unprojectable review history: <the replay's error>", which
// matches both store::ErrUnprojectableHistory and the replay's own error. The state names the
// segment of the first attempt. Used by the start-up repair of review states.
Result<store::ReviewState> projectReview(const std::vector<store::Attempt>& attempts);

// The same over the attempts whose final grade is 1 to 4 (in their order); with none left, the
// unprojectable-history error for an empty history. Used by submit and regrade.
Result<store::ReviewState> projectPracticeReview(const std::vector<store::Attempt>& attempts);

}  // namespace dovira::service
