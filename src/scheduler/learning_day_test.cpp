#include "scheduler/learning_day.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace dovira::scheduler {
namespace {

// Runs the test body in a given time zone and puts the old one back.
class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~InZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Unix ms of a local wall-clock time in the current zone (first occurrence when repeated).
int64_t local(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

constexpr int64_t kHour = 3'600'000;

TEST(LearningDay, BeforeTheStartHourIsThePreviousDay) {
  InZone zone("Europe/Berlin");
  Day d = LearningDay(local(2024, 5, 10, 3, 59), 4);
  EXPECT_EQ(d.Label, "2024-05-09");
  EXPECT_EQ(d.Start, local(2024, 5, 9, 4, 0));
  EXPECT_EQ(d.End, local(2024, 5, 10, 4, 0));
  EXPECT_EQ(d.NextEnd, local(2024, 5, 11, 4, 0));

  Day at = LearningDay(local(2024, 5, 10, 4, 0), 4);  // a boundary starts its own day
  EXPECT_EQ(at.Label, "2024-05-10");
  EXPECT_EQ(at.Start, local(2024, 5, 10, 4, 0));

  Day midnight = LearningDay(local(2024, 1, 1, 0, 30), 0);
  EXPECT_EQ(midnight.Label, "2024-01-01");
  EXPECT_EQ(midnight.Start, local(2024, 1, 1, 0, 0));

  Day yearEnd = LearningDay(local(2025, 1, 1, 1, 0), 4);  // across a year and a month
  EXPECT_EQ(yearEnd.Label, "2024-12-31");
}

TEST(LearningDay, DaylightSavingDaysLast23Or25Hours) {
  InZone zone("America/New_York");
  // 10 March 2024: 02:00 jumps to 03:00. With the day starting at 2, it starts at 03:00.
  Day spring = LearningDay(local(2024, 3, 10, 12, 0), 2);
  EXPECT_EQ(spring.Label, "2024-03-10");
  EXPECT_EQ(spring.Start, local(2024, 3, 10, 3, 0));
  EXPECT_EQ(spring.End - spring.Start, 23 * kHour);
  EXPECT_EQ(spring.End, local(2024, 3, 11, 2, 0));

  // 3 November 2024: 01:00 to 02:00 repeats. With the day starting at 1, it starts at the first
  // 01:00, and lasts 25 hours.
  Day fall = LearningDay(local(2024, 11, 3, 12, 0), 1);
  EXPECT_EQ(fall.Start, local(2024, 11, 3, 0, 0) + kHour);
  Day before = LearningDay(local(2024, 11, 2, 12, 0), 1);
  EXPECT_EQ(fall.Start - before.Start, 24 * kHour);
  EXPECT_EQ(fall.End - fall.Start, 25 * kHour);
  EXPECT_EQ(fall.NextEnd - fall.End, 24 * kHour);
}

TEST(LearningDay, NoZoneIsUTC) {
  InZone zone("UTC");
  Day d = LearningDay(1'715'306'340'000, 4);  // 2024-05-10T01:59:00Z
  EXPECT_EQ(d.Label, "2024-05-09");
  EXPECT_EQ(d.Start, 1'715'227'200'000);  // 2024-05-09T04:00:00Z
  EXPECT_EQ(d.End - d.Start, 24 * kHour);
}

}  // namespace
}  // namespace dovira::scheduler
