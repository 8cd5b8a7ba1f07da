/*
 * Computes a card's next memory state and due time from a rating. Create checks the settings, and
 * the constructor derives from them the decay and two factors that the later formulas share;
 * nothing changes them afterwards. Next counts the calendar days since the last review and has
 * nextMemory work out the new difficulty and stability. Then either the learning steps or the
 * spacing between hard, good and easy sets the state and due time, and both read the new stability
 * for day-long intervals.
 */
#include "scheduler/fsrs.h"

#include <algorithm>
#include <cmath>

namespace dovira::scheduler {

const Error ErrInvalidSettings = newError("fsrs: invalid settings");
const Error ErrInvalidRating = newError("fsrs: invalid rating");
const Error ErrInvalidCard = newError("fsrs: invalid card");

namespace {

// Limits for stability after a repeat review; kSMin is also the lowest stability nextMemory
// accepts. Intervals have their own limit in MaximumInterval.
constexpr double kSMin = 0.001;
constexpr double kSMax = 36500;

// The formulas read these by position: 0 to 3 initial stability, 4 and 5 initial difficulty, 6 and
// 7 difficulty change, 8 to 10 with 15 and 16 recall, 11 to 14 forgetting, 17 to 19 same-day
// reviews, 20 decay.
constexpr std::array<double, 21> kDefaultW = {0.212,  1.2931, 2.3065, 8.2956, 6.4133, 0.8334, 3.0194,
                                              0.001,  1.8722, 0.1666, 0.796,  1.4835, 0.0614, 0.2629,
                                              1.6483, 0.6014, 1.8729, 0.5425, 0.0912, 0.0658, 0.1542};

// JavaScript's Math.round: the nearest integer, halves towards +infinity.
double jsRound(double x) {
  // std::round would take -2.5 to -3; here the floor is -3, the rest is 0.5, and the result is -2.
  double f = std::floor(x);
  return x - f >= 0.5 ? f + 1 : f;
}

// The reference scheduler keeps every memory quantity to 8 decimals; doing the same keeps
// long histories from drifting apart.
double round8(double x) { return jsRound(x * 1e8) / 1e8; }

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Whole UTC calendar days between two instants, as the reference counts elapsed days.
int64_t calendarDays(int64_t from, int64_t to) {
  // Integer division truncates towards zero, so negative times are rounded down by hand: -1 ms
  // belongs to day -1, not day 0.
  auto day = [](int64_t ms) { return ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs); };
  // Two minutes across midnight UTC count as one day, and the result is negative when `to` falls
  // on an earlier day.
  return day(to) - day(from);
}

}  // namespace

std::string_view stateName(CardState state) {
  switch (state) {
    case CardState::New: return "new";
    case CardState::Learning: return "learning";
    case CardState::Review: return "review";
    case CardState::Relearning: return "relearning";
  }
  return "unknown";
}

// Zero stability together with zero difficulty is what nextMemory reads as a card without memory
// yet.
Card NewCard(int64_t due) {
  Card c;
  c.Due = due;
  return c;
}

Settings DefaultSettings() {
  Settings s;
  // Settings starts with all-zero weights, which Create refuses because W[20] must be positive.
  s.W = kDefaultW;
  s.LearningSteps = {1, 10};
  s.RelearningSteps = {10};
  return s;
}

Result<FSRS> FSRS::Create(const Settings& settings) {
  for (double w : settings.W) {
    if (!std::isfinite(w)) return ErrInvalidSettings;
  }
  // Written as a negated condition so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(settings.RequestRetention > 0 && settings.RequestRetention <= 1)) return ErrInvalidSettings;
  // The decay is -W[20] and the constructor divides by it, so zero must not get through.
  if (settings.MaximumInterval < 1 || settings.W[20] <= 0) return ErrInvalidSettings;
  if (settings.EnableFuzz || !settings.EnableShortTerm) return ErrInvalidSettings;
  // A step of zero minutes passes; learningStep and applyLearningSteps treat it as leaving the
  // steps.
  for (int64_t m : settings.LearningSteps) {
    if (m < 0) return ErrInvalidSettings;
  }
  for (int64_t m : settings.RelearningSteps) {
    if (m < 0) return ErrInvalidSettings;
  }
  return FSRS(settings);
}

FSRS::FSRS(Settings s) : s_(std::move(s)) {
  // The order matters: factor_ needs decay_, and intervalModifier_ needs both. The factor is
  // chosen so that recall is about 0.9 when the elapsed days equal the stability. At a requested
  // retention of 0.9 the modifier is therefore about 1, and at 1 it is 0, which makes nextInterval
  // return one day.
  decay_ = -s_.W[20];
  factor_ = round8(std::exp(std::pow(decay_, -1) * std::log(0.9)) - 1);
  intervalModifier_ = round8((std::pow(s_.RequestRetention, 1 / decay_) - 1) / factor_);
}

double FSRS::initStability(int g) const { return std::max(s_.W[g - 1], 0.1); }

// Left unclamped on purpose of use: nextMemory clamps it for a first review, but nextDifficulty
// takes the raw value. With the default weights rating 1 gives 6.4133 and rating 4 about -4.77.
double FSRS::initDifficulty(int g) const { return round8(s_.W[4] - std::exp((g - 1) * s_.W[5]) + 1); }

double FSRS::forgettingCurve(double elapsedDays, double stability) const {
  return round8(std::pow(1 + factor_ * elapsedDays / stability, decay_));
}

int64_t FSRS::nextInterval(double stability) const {
  // The lower limit of one day is applied first; Create guarantees a maximum of at least 1, so the
  // result stays between the two.
  double ivl = std::min(std::max(1.0, jsRound(stability * intervalModifier_)), static_cast<double>(s_.MaximumInterval));
  return static_cast<int64_t>(ivl);
}

double FSRS::nextDifficulty(double d, int g) const {
  double delta = -s_.W[6] * (g - 3);
  // The change shrinks as difficulty nears 10. With default weights, d = 5 and rating 1 give a
  // delta of 6.0388, damped to about 3.35; the pull towards the easy value then leaves about 8.34.
  double next = d + round8(delta * (10 - d) / 9);  // linear damping
  double reverted = round8(s_.W[7] * initDifficulty(4) + (1 - s_.W[7]) * next);  // mean reversion
  return clamp(reverted, 1, 10);
}

double FSRS::nextRecallStability(double d, double s, double r, int g) const {
  const auto& w = s_.W;
  double hardPenalty = g == 2 ? w[15] : 1;
  double easyBonus = g == 4 ? w[16] : 1;
  // At r = 1 the growth term is zero and stability stays as it was; the lower the recall, the
  // larger the gain.
  double next =
      s * (1 + std::exp(w[8]) * (11 - d) * std::pow(s, -w[9]) * (std::exp((1 - r) * w[10]) - 1) * hardPenalty * easyBonus);
  return round8(clamp(next, kSMin, kSMax));
}

double FSRS::nextForgetStability(double d, double s, double r) const {
  const auto& w = s_.W;
  double next = w[11] * std::pow(d, -w[12]) * (std::pow(s + 1, w[13]) - 1) * std::exp((1 - r) * w[14]);
  return round8(clamp(next, kSMin, kSMax));
}

double FSRS::nextShortTermStability(double s, int g) const {
  const auto& w = s_.W;
  double sinc = std::pow(s, -w[19]) * std::exp(w[17] * (g - 3 + w[18]));
  // A passing rating on the same day must not lower stability. With default weights, s = 2.3065
  // and rating 3 give about 0.9945, which is lifted to 1. Rating 1 is left alone and may lower it.
  if (g >= 2) sinc = std::max(sinc, 1.0);
  return round8(clamp(s * sinc, kSMin, kSMax));
}

Result<FSRS::Memory> FSRS::nextMemory(Memory m, double t, int g, std::optional<double> r) const {
  if (t < 0) return ErrInvalidCard;
  // Both must be zero to count as a first review; a card with only one of them zero fails the
  // range check below.
  if (m.Difficulty == 0 && m.Stability == 0) {
    return Memory{clamp(initDifficulty(g), 1, 10), initStability(g)};
  }
  // NaN passes the two less-than tests, so the isfinite checks are needed as well.
  if (m.Difficulty < 1 || m.Stability < kSMin || !std::isfinite(m.Difficulty) || !std::isfinite(m.Stability)) {
    return ErrInvalidCard;
  }
  double retr = r ? *r : forgettingCurve(t, m.Stability);
  double s;
  // A same-day review takes this branch for every rating, so even a failed one skips the
  // forgetting formula and the recall value goes unused.
  if (t == 0 && s_.EnableShortTerm) {
    s = nextShortTermStability(m.Stability, g);
  } else if (g == 1) {
    double afterFail = nextForgetStability(m.Difficulty, m.Stability, retr);
    double floor = round8(m.Stability / std::exp(s_.W[17] * s_.W[18]));
    // Here `floor` acts as an upper limit: a failure cannot leave more than the old stability
    // divided by exp(w17 * w18). With default weights a stability of 10 drops to about 9.52 at
    // most.
    s = std::min(std::max(floor, kSMin), afterFail);
  } else {
    s = nextRecallStability(m.Difficulty, m.Stability, retr, g);
  }
  return Memory{nextDifficulty(m.Difficulty, g), s};
}

// The learning-step table of the reference scheduler: where a rating moves a card that is in
// (re)learning, or lapses from review. Zero minutes means the rating leaves the steps.
FSRS::StepInfo FSRS::learningStep(CardState state, int64_t curStep, int g) const {
  const auto& steps =
      state == CardState::Relearning || state == CardState::Review ? s_.RelearningSteps : s_.LearningSteps;
  int64_t n = static_cast<int64_t>(steps.size());
  // An index past the end can occur when a card was saved under a longer step list; the card then
  // leaves the steps.
  if (n == 0 || curStep >= n) return {};
  if (state == CardState::Review) {
    if (g != 1) return {};
    return {steps[std::max<int64_t>(0, curStep)], 0};
  }
  switch (g) {
    case 1: return {steps[0], 0};
    case 2: {
      // Steps of 1 and 10 minutes give 5.5, rounded to 6; a single step of 10 gives 15. The card
      // stays on its step.
      double hard = n == 1 ? steps[0] * 1.5 : (steps[0] + steps[1]) / 2.0;
      return {static_cast<int64_t>(jsRound(hard)), curStep};
    }
    case 3:
      // With steps 1 and 10, good at step 0 leads to 10 minutes at step 1, and good at step 1
      // leaves the steps.
      if (curStep + 1 >= 0 && curStep + 1 < n && steps[curStep + 1] != 0) return {steps[curStep + 1], curStep + 1};
      return {};
    default: return {};
  }
}

void FSRS::applyLearningSteps(Card& next, const Card& current, int g, CardState toState, int64_t now,
                              int64_t elapsedDays) const {
  // Reads the state and step from before the rating; `next` must already hold the new stability,
  // which the interval below is based on.
  StepInfo info = learningStep(current.State, current.LearningSteps, g);
  int64_t minutes = std::max<int64_t>(0, info.minutes);
  int64_t nextStep = std::max<int64_t>(0, info.nextStep);
  if (minutes > 0 && minutes < 1440) {
    next.LearningSteps = nextStep;
    next.ScheduledDays = 0;
    next.State = toState;
    next.Due = now + minutes * kMinuteMs;
    return;
  }
  next.State = CardState::Review;
  // A step of a day or more puts the card in Review but keeps its step index; 2880 minutes count
  // as 2 scheduled days.
  if (minutes >= 1440) {
    next.LearningSteps = nextStep;
    next.Due = now + minutes * kMinuteMs;
    next.ScheduledDays = minutes / 1440;
    return;
  }
  (void)elapsedDays;  // only interval fuzz would use it
  next.LearningSteps = 0;
  int64_t ivl = nextInterval(next.Stability);
  next.ScheduledDays = ivl;
  next.Due = now + ivl * kDayMs;
}

Result<Card> FSRS::Next(const Card& card, int64_t now, int rating) const {
  if (rating < 1 || rating > 4) return ErrInvalidRating;
  if (card.State != CardState::New && card.State != CardState::Learning && card.State != CardState::Review &&
      card.State != CardState::Relearning) {
    return ErrInvalidCard;
  }
  int64_t elapsed = 0;
  // A new card, or one without a last review, counts as zero days elapsed.
  if (card.State != CardState::New && card.LastReview) {
    elapsed = calendarDays(*card.LastReview, now);
  }
  Card current = card;
  current.LastReview = now;
  current.Reps += 1;

  // Works on a fresh copy of `current` each time, so the hard, good and easy candidates do not
  // affect one another.
  auto withMemory = [&](int g, std::optional<double> r) -> Result<Card> {
    DV_ASSIGN_OR_RETURN(Memory m, nextMemory({current.Difficulty, current.Stability}, static_cast<double>(elapsed), g, r));
    Card c = current;
    c.Difficulty = m.Difficulty;
    c.Stability = m.Stability;
    return c;
  };

  if (card.State != CardState::Review) {
    DV_ASSIGN_OR_RETURN(Card next, withMemory(rating, std::nullopt));
    CardState to = card.State == CardState::New ? CardState::Learning : card.State;
    applyLearningSteps(next, current, rating, to, now, elapsed);
    return next;
  }

  double r = forgettingCurve(static_cast<double>(elapsed), current.Stability);
  if (rating == 1) {
    DV_ASSIGN_OR_RETURN(Card again, withMemory(1, r));
    applyLearningSteps(again, current, 1, CardState::Relearning, now, elapsed);
    // Only a failure in Review counts as a lapse; failing again while relearning does not.
    again.Lapses += 1;
    return again;
  }
  // Hard, good and easy are spaced against each other: hard never after good, good and easy
  // each at least a day after the one below.
  DV_ASSIGN_OR_RETURN(Card hard, withMemory(2, r));
  // All three candidates are computed whatever the rating, since each interval depends on its
  // neighbours.
  DV_ASSIGN_OR_RETURN(Card good, withMemory(3, r));
  DV_ASSIGN_OR_RETURN(Card easy, withMemory(4, r));
  int64_t hardIvl = nextInterval(hard.Stability);
  int64_t goodIvl = nextInterval(good.Stability);
  // The order of these adjustments matters, as each uses the one before: raw intervals of 5, 5 and
  // 5 days become 5, 6 and 7.
  hardIvl = std::min(hardIvl, goodIvl);
  goodIvl = std::max(goodIvl, hardIvl + 1);
  int64_t easyIvl = std::max(nextInterval(easy.Stability), goodIvl + 1);
  Card& chosen = rating == 2 ? hard : rating == 3 ? good : easy;
  int64_t ivl = rating == 2 ? hardIvl : rating == 3 ? goodIvl : easyIvl;
  chosen.ScheduledDays = ivl;
  chosen.Due = now + ivl * kDayMs;
  chosen.State = CardState::Review;
  // Clears an index that a day-long step may have left on a Review card.
  chosen.LearningSteps = 0;
  return chosen;
}

}  // namespace dovira::scheduler
