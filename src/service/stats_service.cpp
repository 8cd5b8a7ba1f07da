/*
 * Builds the statistics screen's data: learning days and weeks are laid out as time spans, the
 * store counts or samples practice within them, and the results are shaped into JSON. Calendar
 * steps are made on day numbers and only then turned into instants, so a day with a clock change
 * keeps its real length. The overview also passes the store the spans of constant UTC offset that
 * cover the history, and gets the streaks from the active days it returns.
 */
#include "service/stats_service.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include "practice/normalize.h"
#include "scheduler/learning_day.h"
#include "service/errors.h"
#include "service/method_args.h"

namespace dovira::service {

namespace {

// Counts today, so the forecast ends six days ahead.
constexpr int kForecastDays = 7;
constexpr int64_t kPaceBucketSamples = 8;
// Offsets change at most a few times a year; no zone changes twice within this step.
constexpr int64_t kZoneStepSeconds = 3600;

// Rounds down for negative `a` too, where C++ division rounds towards zero: -1 ms belongs to
// second -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

int64_t offsetAt(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// A calendar date; `plus` moves it by whole days.
struct Date {
  int year = 1970, month = 1, day = 1;  // month 1 to 12

  // Tests only that three numbers were read, not that they form a real date. `out` may be partly
  // overwritten on failure.
  static bool parse(const std::string& label, Date* out) {
    return std::sscanf(label.c_str(), "%4d-%2d-%2d", &out->year, &out->month, &out->day) == 3;
  }
  // Days since 1970-01-01 of the proleptic Gregorian calendar.
  int64_t number() const {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    int64_t y = year - (month <= 2 ? 1 : 0);
    // An era is 400 years, or 146097 days, after which the calendar repeats. The shift by 399
    // makes the division round down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  }
  // The inverse of number(): 0 gives era 4, year 369 of it and day 306 counted from March, which
  // is 1970-01-01.
  static Date fromNumber(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    Date d;
    d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    d.year = static_cast<int>(yoe + era * 400 + (d.month <= 2 ? 1 : 0));
    return d;
  }
  Date plus(int64_t days) const { return fromNumber(number() + days); }
  // 0 for Sunday.
  int weekday() const { return static_cast<int>(((number() % 7) + 7 + 4) % 7); }
  std::string label() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
  }
};

// The learning day of a calendar date: the one that holds its last second in local time.
scheduler::Day learningDayOf(const Date& d, int hour) {
  // The last second lies after the day-start hour. With a start at 4, midnight would still belong
  // to the previous learning day.
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // Lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  return scheduler::LearningDay(static_cast<int64_t>(std::mktime(&tm)) * 1000, hour);
}

store::StatsDay statsDayOf(const Date& d, int hour) {
  scheduler::Day day = learningDayOf(d, hour);
  return {day.Label, day.Start, day.End};
}

class Stats {
 public:
  explicit Stats(StatsDeps deps) : d(std::move(deps)) {}

  Result<json::Value> overview(const Context& ctx, int64_t days) {
    if (days < 1 || days > 365) return publicError("invalid.argument");
    std::lock_guard<std::mutex> lock(d.domain);
    const int hour = static_cast<int>(d.settings().dayStartHour);
    const int64_t now = d.clock.nowMs();
    const scheduler::Day today = scheduler::LearningDay(now, hour);
    Date date;
    if (!Date::parse(today.Label, &date)) return publicError("internal");

    std::vector<store::StatsDay> chart, future;
    // Oldest first and ending today: 7 days on 2024-04-03 start at 2024-03-28.
    for (int64_t k = -(days - 1); k <= 0; ++k) chart.push_back(statsDayOf(date.plus(k), hour));
    for (int k = 0; k < kForecastDays; ++k) future.push_back(statsDayOf(date.plus(k), hour));

    auto first = store::FirstStatsAttempt(ctx, d.db);
    if (!first) return mapError(first.error());
    // The zones must reach back to the first attempt, since totals and streaks cover more than the
    // chart. Without an attempt before today, today's start is enough.
    int64_t from = *first && **first < today.Start ? **first : today.Start;
    std::vector<store::StatsZone> zones = statsZones(from, today.End);
    auto rows = store::Stats(ctx, d.db, chart, future, zones, hour);
    if (!rows) return mapError(rows.error());

    json::Value totals = {{"sentences", 0}, {"attempts", 0}, {"durationMs", 0}, {"sources", 0}};
    json::Value daily = json::Value::array(), forecast = json::Value::array();
    json::Value stages = {{"learning", 0}, {"review", 0}, {"relearning", 0}};
    std::vector<std::string> active;
    // One list carries all the results; `Kind` decides what A to D mean, and for "stages" the
    // `Day` field holds the stage's name.
    for (const store::StatsRow& r : *rows) {
      if (r.Kind == "totals") {
        totals = {{"sentences", r.A}, {"attempts", r.B}, {"durationMs", r.C}, {"sources", r.D}};
      } else if (r.Kind == "daily") {
        // D is the part of A that is new, so the rest are reviews: A = 1 with D = 0 gives one
        // review sentence.
        daily.push_back({{"day", r.Day},
                         {"sentences", r.A},
                         {"attempts", r.B},
                         {"accuracy", r.Accuracy},
                         {"durationMs", r.C},
                         {"reviewSentences", r.A - r.D},
                         {"newSentences", r.D}});
      } else if (r.Kind == "forecast") {
        forecast.push_back({{"day", r.Day}, {"due", r.A}});
      } else if (r.Kind == "stages") {
        if (stages.contains(r.Day)) stages[r.Day] = r.A;
      } else if (r.Kind == "streak") {
        active.push_back(r.Day);
      }
    }
    auto [current, longest] = statsStreak(active, today.Label);
    json::Value out = json::Value::object();
    out["streak"] = {{"current", current}, {"longest", longest}};
    out["totals"] = std::move(totals);
    out["daily"] = std::move(daily);
    out["forecast"] = std::move(forecast);
    out["stages"] = std::move(stages);
    return out;
  }

  Result<json::Value> pace(const Context& ctx, int64_t weeks) {
    if (weeks < 1 || weeks > 52) return publicError("invalid.argument");
    std::lock_guard<std::mutex> lock(d.domain);
    const int hour = static_cast<int>(d.settings().dayStartHour);
    Date today;
    if (!Date::parse(scheduler::LearningDay(d.clock.nowMs(), hour).Label, &today)) return publicError("internal");
    // Before the day-start hour on a Monday the learning day is still Sunday, so the week too
    // is still the one before.
    const Date monday = today.plus(-((today.weekday() + 6) % 7));

    std::vector<store::StatsDay> spans;
    for (int64_t k = -(weeks - 1); k <= 0; ++k) {
      Date m = monday.plus(7 * k);
      // The end is the next Monday's own start, not 168 hours later, so weeks with a clock change
      // still meet without a gap or an overlap.
      spans.push_back({m.label(), learningDayOf(m, hour).Start, learningDayOf(m.plus(7), hour).Start});
    }
    auto samples = store::PaceSamples(ctx, d.db, spans);
    if (!samples) return mapError(samples.error());

    struct Tally {
      int64_t total = 0, clean = 0;
    };
    std::map<std::string, std::map<int64_t, Tally>> tally;
    const practice::NormalizeFlags flags{.foldCase = false, .dropPunctuation = true, .nfkc = true};
    for (const store::PaceSample& s : *samples) {
      // Skips reversed and empty spans, which also keeps the division below from dividing by zero.
      if (s.StartMs < 0 || s.StartMs >= s.EndMs) continue;
      const int64_t words = static_cast<int64_t>(practice::NormalizeTokens(s.Text, flags).size());
      if (words == 0) continue;
      // Words per minute rounded down to a multiple of ten; dividing before the last factor does
      // the rounding. 12 words in 4000 ms give 72000 / 4000 = 18, so 180.
      const int64_t bucket = words * 6000 / (s.EndMs - s.StartMs) * 10;
      Tally& t = tally[s.Week][bucket];
      ++t.total;
      if (s.Accuracy == 1.0) ++t.clean;
    }

    json::Value out = json::Value::array();
    for (const store::StatsDay& w : spans) {
      json::Value rate = nullptr;
      auto it = tally.find(w.Day);
      if (it != tally.end()) {
        // Buckets come in ascending order, so the fastest one that qualifies wins. It needs 8
        // samples, 90% of them perfect: 9 of 10 pass, 8 of 9 do not (80 < 81). With none, the rate
        // stays null.
        for (const auto& [bucket, t] : it->second) {
          if (t.total >= kPaceBucketSamples && 10 * t.clean >= 9 * t.total) rate = bucket;
        }
      }
      out.push_back({{"week", w.Day}, {"wpm", rate}});
    }
    return out;
  }

 private:
  StatsDeps d;
};

}  // namespace

std::vector<store::StatsZone> statsZones(int64_t fromMs, int64_t toMs) {
  std::vector<store::StatsZone> out;
  // Each turn emits one span and starts the next where it ended, so the spans join up exactly.
  while (fromMs < toMs) {
    const int64_t start = floorDiv(fromMs, 1000);
    const int64_t offset = offsetAt(start);
    const int64_t limit = floorDiv(toMs - 1, 1000) + 1;  // the first whole second at or after toMs
    // Step ahead to a second with another offset, then narrow to the first such second.
    int64_t lo = start, hi = start;
    bool changed = false;
    while (hi < limit) {
      lo = hi;
      hi = std::min(hi + kZoneStepSeconds, limit);
      if (offsetAt(hi) != offset) {
        changed = true;
        break;
      }
    }
    int64_t end = toMs;
    if (changed) {
      // `lo` keeps the old offset and `hi` a different one throughout, so once they are a second
      // apart `hi` is the moment of change.
      while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        (offsetAt(mid) == offset ? lo : hi) = mid;
      }
      // `hi` may be the whole second after `toMs`, hence the cap.
      end = std::min(hi * 1000, toMs);
    }
    out.push_back({fromMs, end, offset});
    fromMs = end;
  }
  return out;
}

std::pair<int64_t, int64_t> statsStreak(const std::vector<std::string>& activeDays, const std::string& today) {
  int64_t current = 0, longest = 0;
  int64_t previous = 0;
  bool any = false;
  for (const std::string& label : activeDays) {
    Date d;
    if (!Date::parse(label, &d)) continue;
    const int64_t n = d.number();
    // A gap restarts the run. So would a repeated day, so each label should come once.
    if (!any || n - 1 != previous) current = 0;
    ++current;
    longest = std::max(longest, current);
    previous = n;
    any = true;
  }
  Date t;
  // A run ending 2024-04-02 still counts on the 3rd; on the 4th `current` becomes 0 while
  // `longest` stays.
  if (any && Date::parse(today, &t) && previous != t.number() && previous != t.number() - 1) current = 0;
  if (!any) current = 0;
  return {current, longest};
}

ServiceObject NewStatsService(StatsDeps deps) {
  // Both methods share this object and keep it alive for as long as either is held.
  auto s = std::make_shared<Stats>(std::move(deps));
  ServiceObject obj{"Stats", {}};
  obj.methods.push_back({"Overview", [s](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 1));
                           DV_ASSIGN_OR_RETURN(int64_t days, args::integer(a[0]));
                           return s->overview(ctx, days);
                         }});
  obj.methods.push_back({"Pace", [s](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 1));
                           DV_ASSIGN_OR_RETURN(int64_t weeks, args::integer(a[0]));
                           return s->pace(ctx, weeks);
                         }});
  return obj;
}

}  // namespace dovira::service
