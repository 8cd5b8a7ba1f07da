// The day plan's core: which of the review and new candidates a day's session takes, and how
// long one sentence is expected to take. Free of storage; the day-plan service feeds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovira::scheduler {

// One segment that could be practised.
struct Candidate {
  std::string ID;
  int64_t DueAt = 0;       // 0 for a new segment
  int64_t DurationMs = 0;  // the audio's length; may be 0 or negative for a malformed segment
  int64_t TypicalMs = 0;   // the user's typical answer time for it; 0 when unknown

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct PlannedItem {
  std::string ID;
  std::string Kind;  // "review" or "new"

  friend bool operator==(const PlannedItem&, const PlannedItem&) = default;
};

struct Plan {
  std::vector<PlannedItem> Items;  // all reviews, then all new items
  int64_t ReviewCount = 0;
  int64_t NewCount = 0;
  int64_t EstimatedMs = 0;
};

inline constexpr int64_t kMinEstimateMs = 15'000;
inline constexpr int64_t kMaxEstimateMs = 600'000;

// The planned practice time of one sentence: the typical answer time when known, else three
// times the audio plus 5 s; always within 15 s to 10 min.
int64_t EstimateMs(const Candidate& c);

// Reviews by due time (ties by id, byte order) up to `reviewLimit`, then new candidates in the
// given order up to `newLimit`; negative limits take nothing.
Plan BuildPlan(const std::vector<Candidate>& reviews, const std::vector<Candidate>& news, int64_t reviewLimit,
               int64_t newLimit);

}  // namespace dovira::scheduler
