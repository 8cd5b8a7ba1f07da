/*
 * Rebuilds a card's state by folding its sorted reviews through pythonNext, starting from a new
 * card dated at the first review. pythonNext lets the FSRS scheduler compute the next card and
 * then replaces the due time where its own rules differ. The first bad review or scheduler error
 * ends the replay, with no partial state returned.
 */
#include "scheduler/replay.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <set>

namespace dovira::scheduler {

const Error ErrEmptyHistory = newError("scheduler: empty history");
const Error ErrInvalidAttempt = newError("scheduler: invalid attempt");

const FSRS& replayScheduler() {
  // Built on the first call and shared by later ones; the unchecked dereference relies on Create
  // accepting the default settings.
  static const FSRS fsrs = *FSRS::Create(DefaultSettings());
  return fsrs;
}

namespace {

// Python's round(): the nearest integer, halves to the even one.
double roundHalfEven(double x) {
  double r = std::round(x);  // halves away from zero
  // For 2.5, std::round gives 3, but 2 * round(1.25) gives 2; for 3.5, 2 * round(1.75) gives 4.
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2 * std::round(x / 2);
  return r;
}

}  // namespace

Result<Card> pythonNext(const FSRS& fsrs, int64_t t, Card card, int rating) {
  const bool wasNew = card.State == CardState::New;
  const int64_t steps = static_cast<int64_t>(fsrs.settings().LearningSteps.size());
  // Taken from the card before the review, since Next may move it to another step.
  const int64_t remainingSteps = steps - card.LearningSteps;
  if (card.LastReview) {
    // Division drops the part day: after 47 hours days is 1, and the scheduler sees a last review
    // exactly 24 hours ago.
    int64_t days = (t - *card.LastReview) / kDayMs;
    card.LastReview = t - days * kDayMs;
  }
  DV_ASSIGN_OR_RETURN(Card next, fsrs.Next(card, t, rating));

  if (next.State == CardState::Review) {
    const double decay = fsrs.decay();
    const double factor = std::pow(0.9, 1 / decay) - 1;
    // The same factor divides and multiplies, so the interval is the stability in days, apart from
    // floating-point rounding.
    double days = roundHalfEven(next.Stability / factor * (std::pow(0.9, 1 / decay) - 1));
    days = std::clamp(days, 1.0, static_cast<double>(fsrs.settings().MaximumInterval));
    next.ScheduledDays = static_cast<int64_t>(days);
    next.Due = t + next.ScheduledDays * kDayMs;
  } else if (rating == 2) {
    if (next.State == CardState::Relearning) {
      next.Due = t + 15 * kMinuteMs;
    } else if (!wasNew && remainingSteps != steps) {
      // remainingSteps differs from steps just when the card had left step 0.
      next.Due = t + 10 * kMinuteMs;
    } else {
      next.Due = t + 5 * kMinuteMs + 30'000;
    }
  }
  return next;
}

Result<State> Replay(const std::vector<Review>& reviews) {
  if (reviews.empty()) return ErrEmptyHistory;
  std::vector<Review> sorted = reviews;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Review& a, const Review& b) {
    if (a.At != b.At) return a.At < b.At;
    return a.ID < b.ID;
  });
  const FSRS& fsrs = replayScheduler();
  Card card = NewCard(sorted.front().At);
  std::set<std::string_view> seen;
  for (const Review& r : sorted) {
    // The set holds views into the strings of sorted, which must therefore stay unchanged during
    // the loop.
    if (r.ID.empty() || !seen.insert(r.ID).second || r.Grade < 1 || r.Grade > 4) return ErrInvalidAttempt;
    auto next = pythonNext(fsrs, r.At, card, static_cast<int>(r.Grade));
    if (!next) return wrap(next.error(), "scheduler: replay " + r.ID);
    card = *next;
  }
  State out;
  out.DueAt = card.Due;
  out.LastReviewAt = card.LastReview.value_or(0);
  out.Reps = card.Reps;
  out.Lapses = card.Lapses;
  out.Stability = card.Stability;
  out.Difficulty = card.Difficulty;
  out.State = std::string(stateName(card.State));
  return out;
}

}  // namespace dovira::scheduler
