/*
 * Finds the learning day that holds an instant, through the C library's local time.
 * boundarySeconds does the core work: it finds the second at which a calendar date's day begins.
 * LearningDay calls it for today's date, for yesterday's when the instant comes before today's
 * start, and for the two dates after, so adjoining days share one edge. Milliseconds are floored
 * to seconds on the way in and scaled back on the way out.
 */
#include "scheduler/learning_day.h"

#include <cstdio>
#include <ctime>

namespace dovira::scheduler {

namespace {

// Rounds towards minus infinity, so instants before 1970 land in the right second: -1 ms gives
// -((1 + 999) / 1000) = -1, where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

std::tm localAt(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// The instant of a local calendar date and hour; the C library normalises days out of range
// and hours that a daylight-saving change skips.
int64_t localInstant(int year, int month, int mday, int hour) {
  std::tm tm{};
  tm.tm_year = year;
  tm.tm_mon = month;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

int64_t boundarySeconds(int64_t tSec, int hour) {
  std::tm date = localAt(tSec);
  int64_t c = localInstant(date.tm_year, date.tm_mon, date.tm_mday, hour);
  while (localAt(c).tm_hour < hour) c += 60;
  // Steps back to the earliest minute that qualifies: if 01:00 occurs twice and mktime chose the
  // second, this ends at the first.
  for (;;) {
    std::tm before = localAt(c - 60);
    if (before.tm_year != date.tm_year || before.tm_yday != date.tm_yday || before.tm_hour < hour) break;
    c -= 60;
  }
  return c;
}

}  // namespace

int64_t dayBoundary(int64_t tMs, int hour) { return boundarySeconds(floorDiv(tMs, 1000), hour) * 1000; }

Day LearningDay(int64_t nowMs, int dayStartHour) {
  std::tm now = localAt(floorDiv(nowMs, 1000));
  int year = now.tm_year, month = now.tm_mon, mday = now.tm_mday;
  int64_t noon = localInstant(year, month, mday, 12);
  int64_t start = boundarySeconds(noon, dayStartHour);
  if (nowMs < start * 1000) {
    // On the 1st, mday - 1 is 0, which mktime turns into the last day of the month before.
    noon = localInstant(year, month, mday - 1, 12);
    std::tm prev = localAt(noon);
    year = prev.tm_year, month = prev.tm_mon, mday = prev.tm_mday;
    start = boundarySeconds(noon, dayStartHour);
  }
  Day d;
  char label[32];
  std::snprintf(label, sizeof label, "%04d-%02d-%02d", year + 1900, month + 1, mday);
  d.Label = label;
  d.Start = start * 1000;
  d.End = boundarySeconds(localInstant(year, month, mday + 1, 12), dayStartHour) * 1000;
  d.NextEnd = boundarySeconds(localInstant(year, month, mday + 2, 12), dayStartHour) * 1000;
  return d;
}

}  // namespace dovira::scheduler
