/*
 * Builds a day's plan in one pass: reviews are ordered by due time and cut to their limit, new
 * candidates are cut in the order given, and the estimate of each item taken is added to the
 * total. It keeps no state, so equal inputs give equal plans.
 */
#include "scheduler/plan.h"

#include <algorithm>

namespace dovira::scheduler {

int64_t EstimateMs(const Candidate& c) {
  if (c.TypicalMs > 0) return std::clamp(c.TypicalMs, kMinEstimateMs, kMaxEstimateMs);
  // Clamped before the multiplication, so a huge length cannot overflow 3 * d; 4'000 ms gives
  // 17'000.
  const int64_t d = std::clamp<int64_t>(c.DurationMs, 0, kMaxEstimateMs);
  return std::clamp(3 * d + 5'000, kMinEstimateMs, kMaxEstimateMs);
}

Plan BuildPlan(const std::vector<Candidate>& reviews, const std::vector<Candidate>& news, int64_t reviewLimit,
               int64_t newLimit) {
  // Sorting pointers leaves the caller's vector in its order and copies no candidates.
  std::vector<const Candidate*> sorted;
  sorted.reserve(reviews.size());
  for (const auto& c : reviews) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Candidate* a, const Candidate* b) {
    return a->DueAt != b->DueAt ? a->DueAt < b->DueAt : a->ID < b->ID;
  });
  Plan p;
  p.ReviewCount = std::clamp<int64_t>(reviewLimit, 0, static_cast<int64_t>(sorted.size()));
  p.NewCount = std::clamp<int64_t>(newLimit, 0, static_cast<int64_t>(news.size()));
  p.Items.reserve(static_cast<size_t>(p.ReviewCount + p.NewCount));
  for (int64_t i = 0; i < p.ReviewCount; ++i) {
    p.Items.push_back({sorted[static_cast<size_t>(i)]->ID, "review"});
    p.EstimatedMs += EstimateMs(*sorted[static_cast<size_t>(i)]);
  }
  for (int64_t i = 0; i < p.NewCount; ++i) {
    p.Items.push_back({news[static_cast<size_t>(i)].ID, "new"});
    p.EstimatedMs += EstimateMs(news[static_cast<size_t>(i)]);
  }
  return p;
}

}  // namespace dovira::scheduler
