// The learning day: practice after midnight but before the day-start hour still counts for the
// previous date. Every part of the program that groups practice by day computes it here, so
// they all agree where a day begins. Times are Unix ms read in the process's local time zone
// (TZ; UTC when none is set).
#pragma once

#include <cstdint>
#include <string>

namespace dovira::scheduler {

struct Day {
  std::string Label;    // "YYYY-MM-DD"
  int64_t Start = 0;    // the day is [Start, End)
  int64_t End = 0;      // the start of the next learning day
  int64_t NextEnd = 0;  // the end of the next learning day
};

// The learning day of `nowMs` with the day starting at `dayStartHour` (0 to 23): it begins at
// the earliest minute of its calendar date whose local hour is at least that hour, so it lasts
// 23 to 25 hours across daylight-saving changes.
Day LearningDay(int64_t nowMs, int dayStartHour);

// The start of the learning day that begins on the local calendar date of `tMs`.
int64_t dayBoundary(int64_t tMs, int hour);

}  // namespace dovira::scheduler
