// FSRS-6, the spaced-repetition model: from a card's memory state and a rating, the card's next
// stability, difficulty, state and due time, with short-term learning steps. The arithmetic
// follows the published FSRS-6 formulas and, step for step, the rounding and learning-step rules
// of the maintainers' TypeScript scheduler (ts-fsrs 5.4.2), so that both give the same cards.
//
// Pure and immutable once made; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dovira::scheduler {

enum class CardState { New = 0, Learning = 1, Review = 2, Relearning = 3 };

// "new", "learning", "review", "relearning"; "unknown" for any other value.
std::string_view stateName(CardState state);

inline constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;
inline constexpr int64_t kMinuteMs = 60LL * 1000;

struct Card {
  int64_t Due = 0;  // Unix ms
  double Stability = 0;
  double Difficulty = 0;
  int64_t ScheduledDays = 0;
  int64_t Reps = 0;
  int64_t Lapses = 0;
  CardState State = CardState::New;
  std::optional<int64_t> LastReview;  // Unix ms
  // Index of the (re)learning step the card is at.
  int64_t LearningSteps = 0;

  friend bool operator==(const Card&, const Card&) = default;
};

// A new card due at `due`, everything else zero.
Card NewCard(int64_t due);

struct Settings {
  double RequestRetention = 0.9;
  int64_t MaximumInterval = 36500;
  std::array<double, 21> W{};
  bool EnableShortTerm = true;
  bool EnableFuzz = false;
  std::vector<int64_t> LearningSteps;    // minutes
  std::vector<int64_t> RelearningSteps;  // minutes
};

// The FSRS-6 default parameters, retention 0.9, at most 36,500 days, short-term on, fuzz off,
// learning steps 1 and 10 minutes, one relearning step of 10 minutes.
Settings DefaultSettings();

extern const Error ErrInvalidSettings;  // "fsrs: invalid settings"
extern const Error ErrInvalidRating;    // "fsrs: invalid rating"
extern const Error ErrInvalidCard;      // "fsrs: invalid card"

class FSRS {
 public:
  // Refuses parameters that are not finite, a retention outside (0, 1], a maximum below 1,
  // negative steps, and the switches this implementation does not offer (fuzz on, short-term
  // off).
  static Result<FSRS> Create(const Settings& settings);

  // The card after a review at `now` (Unix ms) with `rating` 1 (again) to 4 (easy).
  // ErrInvalidRating for another rating; ErrInvalidCard for a reviewed card whose memory state
  // is out of range or whose last review lies on a later calendar day than `now`.
  Result<Card> Next(const Card& card, int64_t now, int rating) const;

  const Settings& settings() const { return s_; }
  double decay() const { return decay_; }  // -w[20]

 private:
  explicit FSRS(Settings s);

  struct Memory {
    double Difficulty;
    double Stability;
  };
  struct StepInfo {
    int64_t minutes = 0;
    int64_t nextStep = 0;
  };

  double initStability(int g) const;
  double initDifficulty(int g) const;
  double forgettingCurve(double elapsedDays, double stability) const;
  int64_t nextInterval(double stability) const;
  double nextDifficulty(double d, int g) const;
  double nextRecallStability(double d, double s, double r, int g) const;
  double nextForgetStability(double d, double s, double r) const;
  double nextShortTermStability(double s, int g) const;
  Result<Memory> nextMemory(Memory m, double t, int g, std::optional<double> r) const;
  StepInfo learningStep(CardState state, int64_t curStep, int g) const;
  void applyLearningSteps(Card& next, const Card& current, int g, CardState toState, int64_t now,
                          int64_t elapsedDays) const;

  Settings s_;
  double decay_;
  double factor_;            // rounded to 8 decimals, as the forgetting curve uses it
  double intervalModifier_;  // rounded to 8 decimals
};

}  // namespace dovira::scheduler
