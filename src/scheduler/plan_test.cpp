/*
 * Checks the time estimate at its limits and the plan's order, cuts and totals, including limits
 * larger than the input and below zero.
 */
#include "scheduler/plan.h"

#include <gtest/gtest.h>

namespace dovira::scheduler {
namespace {

TEST(EstimateMs, TypicalTimeElseAudioLength) {
  struct Case {
    int64_t typical, duration, want;
  };
  // The cases sit on both sides of the limits: 3 * 3'333 + 5'000 = 14'999 rises to 15'000, 3 *
  // 198'333 + 5'000 = 599'999 stays, and 198'334 gives 600'002, cut to 600'000. A typical time of
  // -5 counts as unknown.
  for (const Case& c : {Case{1, 0, 15'000}, Case{700'000, 0, 600'000}, Case{20'000, 100'000, 20'000},
                        Case{0, 4'000, 17'000}, Case{0, 0, 15'000}, Case{0, -50, 15'000}, Case{0, 3'333, 15'000},
                        Case{0, 198'333, 599'999}, Case{0, 198'334, 600'000}, Case{-5, 10'000'000, 600'000}}) {
    EXPECT_EQ(EstimateMs({"x", 0, c.duration, c.typical}), c.want) << c.typical << " " << c.duration;
  }
}

TEST(BuildPlan, ReviewsByDueThenNewInOrder) {
  const std::vector<Candidate> reviews = {{"r-b", 500, 4'000, 0}, {"r-c", 100, 0, 0}, {"r-a", 500, 0, 30'000}};
  const std::vector<Candidate> news = {{"n-2", 0, 0, 0}, {"n-1", 0, 4'000, 0}, {"n-3", 0, 0, 0}};
  Plan p = BuildPlan(reviews, news, 2, 2);
  EXPECT_EQ(p.Items, (std::vector<PlannedItem>{{"r-c", "review"}, {"r-a", "review"}, {"n-2", "new"}, {"n-1", "new"}}));
  EXPECT_EQ(p.ReviewCount, 2);
  EXPECT_EQ(p.NewCount, 2);
  // In plan order: r-c has no audio and gets the minimum, r-a its typical time, n-2 the minimum,
  // n-1 3 * 4'000 + 5'000.
  EXPECT_EQ(p.EstimatedMs, 15'000 + 30'000 + 15'000 + 17'000);
  EXPECT_EQ(reviews[0].ID, "r-b");  // the input is left alone

  Plan all = BuildPlan(reviews, news, 100, 100);
  EXPECT_EQ(all.Items.size(), 6u);
  EXPECT_EQ(all.Items[2], (PlannedItem{"r-b", "review"}));

  Plan none = BuildPlan(reviews, news, -1, -3);
  EXPECT_TRUE(none.Items.empty());
  EXPECT_EQ(none.ReviewCount + none.NewCount + none.EstimatedMs, 0);
}

}  // namespace
}  // namespace dovira::scheduler
